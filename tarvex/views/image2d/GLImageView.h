#pragma once

#include "TarvexExport.h"
#include "views/MyCamera.h"
#include "views/gl/TextOverlay.h"

#include <QOpenGLWidget>
#include <QString>

#include <vector>

class QOpenGLFramebufferObject;
class QOpenGLShaderProgram;

// The 2-D image view: one flat 8-bit picture (grey, RGB or BGR), optionally tinted red by an
// 8-bit mask, with its size written in the lower left corner. A plain QOpenGLWidget with its
// own camera in parallel projection: a right drag zooms, a middle drag pans, R refits the
// picture; the wheel does nothing.
//
// Pixels: rows tightly packed, the first row at the smallest y and shown at the top; pixel
// (i, j) is centred at (i * spacingX, j * spacingY) millimetres.
//
// GL objects exist from initializeGL on. Calls that need them before the view has a context
// (never shown yet) only log a line; setImageSize still stores the size, and the storage is
// made when the context arrives. Every upload makes the view's context current and releases
// it afterwards. GUI thread only.
//
// The two shared programs (0 image, 1 overlay text) are built by the first view that
// initialises while the table is empty and deleted by the last view destroyed. A failed
// program leaves its entry null and is logged; drawing skips what it would draw. Several
// live views use one table, so their contexts must share (Qt::AA_ShareOpenGLContexts, set
// by the application before it starts, or one top-level window).
class TARVEX_EXPORT GLImageView : public QOpenGLWidget
{
    Q_OBJECT
public:
    static std::vector<QOpenGLShaderProgram*> shaderPrograms;
    static int numOfInstance;

    explicit GLImageView(QWidget* parent = nullptr);
    ~GLImageView() override;

    // Fixes size and layout of the picture; colourOrder 1 means RGB, any other value BGR
    // (three channels only). Width or height <= 0 empties the view. A side beyond the
    // driver's largest texture, a channel count other than 1 or 3, or a non-positive
    // spacing is refused with a log line and empties the view too. Resets the camera.
    void setImageSize(int width, int height, int channels, float spacingX, float spacingY, int colourOrder);
    // Streams exactly getByteSize() bytes (null: zeros) through the alternating pixel
    // buffers into the picture; the mask tint goes off. The caller guarantees the size.
    // The buffers get their storage with the first frame after a size change, never per frame.
    void updateImage(const char* pixels);
    // Uploads getByteSize() bytes of picture straight from `pixels` (null: picture kept)
    // and, with a non-null mask of width x height bytes, the mask, turning the tint on;
    // a null mask turns it off.
    void updateImageAndMask(const char* pixels, const char* mask);
    void annotationOnOff(bool on);

    int getImageWidth() const { return imageWidth; }
    int getImageHeight() const { return imageHeight; }
    int getChannels() const { return channels; }
    // 1 RGB, 2 BGR (as given to setImageSize), 0 grey.
    int getColourOrder() const { return colourOrder; }
    float getSpacingX() const { return spacingX; }
    float getSpacingY() const { return spacingY; }
    int getByteSize() const { return byteSize; }
    bool isMaskOn() const { return maskOn; }
    bool isAnnotationOn() const { return textOn; }
    bool hasContext() const { return glReady; }
    // The largest texture side of the driver once initialised, else 0.
    int maxTextureSize() const { return maxTexture; }
    MyCamera& getCamera() { return camera; }

    // Fits the whole picture into the view, first row at the top. Nothing without a picture.
    void resetCamera();

    // Overlay text at anchor 0..7 (see gltext::anchorBaseline) or at the relative position
    // (x, y) in 0..1 of the widget; rgba null means opaque white. UTF-8, drawn by code point as
    // TextOverlay draws. Call from paintGL only.
    void renderText(const char* text, int anchor, int size, const float* rgba);
    void renderText(const char* text, float x, float y, int size, const float* rgba);

protected:
    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

    void cleanUp();
    // Makes the image-sized RGB32F frame buffer anew when there is none or its size differs.
    // Nothing draws into it; it is made only on request (8000 x 6000 would take 770 MB).
    void createFrameBuffer(int width, int height);
    void loadShaders(const QString& prefix);
    static QString getShaderContents(const QString& path);
    void updateAndFetch(void (*fill)(char*));

private:
    void allocateStorage();
    void drawText(const glview::GlyphLines& lines, float penX, float penY, int size, const float* rgba);
    bool programUsable(int index) const;

    MyCamera camera;
    int imageWidth = 0;
    int imageHeight = 0;
    int channels = 0;
    int colourOrder = 0;
    float spacingX = 1.f;
    float spacingY = 1.f;
    unsigned uploadFormat = 0;
    int byteSize = 0;

    unsigned imageTex = 0;
    unsigned maskTex = 0;
    unsigned quadBuffer = 0;
    unsigned pixelBuffers[2] = {0, 0};
    int pixelBufferBytes = 0; // storage size of each pixel buffer
    int currentPixelBuffer = 0;
    bool textOn = true;
    bool maskOn = false;
    bool glReady = false;
    int maxTexture = 0;

    void* ftLibrary = nullptr;
    void* ftFace = nullptr;
    unsigned glyphTex = 0;
    unsigned glyphBuffer = 0;
    QOpenGLFramebufferObject* frameBuffer = nullptr;

    int pressX = 0;
    int pressY = 0;
    int dragMode = 0;
};
