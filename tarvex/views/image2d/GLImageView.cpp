/*
 * Shows one 2-D picture or camera frame as a textured quad seen through a camera, with an optional
 * size caption drawn with FreeType. setImageSize checks and records the layout, and once a context
 * exists allocateStorage fills the quad and texture storage; initializeGL does that later for a
 * size given earlier. updateImage streams through two pixel buffers in turn, while
 * updateImageAndMask copies straight from memory and switches the mask on. paintGL draws the
 * picture with program 0 and the caption with program 1, from a static table the first view to
 * initialise loads and the last to go deletes.
 */
#include <GL/glew.h>

#include "views/image2d/GLImageView.h"

#include "log/Log.h"
#include "views/GLTextLayout.h"
#include "views/gl/TextOverlay.h"

#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>

// Slot 0 draws the picture, slot 1 the text; a slot stays null when its program failed to build.
std::vector<QOpenGLShaderProgram*> GLImageView::shaderPrograms;
int GLImageView::numOfInstance = 0;

namespace {

// Sets the same filter for min and mag and the same wrap on both axes, and leaves no texture
// bound.
GLuint createTexture2D(GLenum filter, GLenum wrap)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLint(wrap));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLint(wrap));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(filter));
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

} // namespace

GLImageView::GLImageView(QWidget* parent)
    : QOpenGLWidget(parent)
{
    camera.setProjectionMode(1);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // Counted at construction, not in initializeGL, so a view never shown still counts.
    ++numOfInstance;
}

GLImageView::~GLImageView()
{
    // Decremented before cleanUp, so the last view sees 0 there and deletes the shared programs.
    --numOfInstance;
    cleanUp();
}

bool GLImageView::programUsable(int index) const
{
    // True only for a slot that exists and holds a linked program; loadShaders leaves failed slots
    // null.
    return index < int(shaderPrograms.size()) && shaderPrograms[size_t(index)] &&
           shaderPrograms[size_t(index)]->isLinked();
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void GLImageView::initializeGL()
{
    glewExperimental = GL_TRUE;
    if (glewInit() != GLEW_OK) {
        LOG << "failed to initialize GLEW in GLImageView";
        return;
    }
    glGetError(); // glewInit may leave GL_INVALID_ENUM behind on some drivers

    glGenBuffers(2, pixelBuffers);
    // GL_NEAREST shows each pixel as a sharp square when zoomed; an integer mask texture needs it
    // to be complete at all.
    imageTex = createTexture2D(GL_NEAREST, GL_CLAMP_TO_BORDER);
    maskTex = createTexture2D(GL_NEAREST, GL_CLAMP_TO_BORDER);
    glClearColor(0.f, 0.f, 0.f, 1.f);
    glClearDepth(1.0);
    // Tight rows: a 5-pixel RGB row is 15 bytes, which the default alignment of 4 would read as
    // 16.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glEnable(GL_DEPTH_TEST);

    glGenBuffers(1, &quadBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, quadBuffer);
    // Room for four vertices of five floats each, 80 bytes; allocateStorage fills it in.
    glBufferData(GL_ARRAY_BUFFER, 80, nullptr, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    GLint maxSide = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
    // setImageSize and the check below refuse any side larger than this.
    maxTexture = int(maxSide);

    // The first view to initialise builds the shared table; a view built while another one
    // lives finds it filled and uses it through the shared context group.
    if (shaderPrograms.empty())
        loadShaders(QStringLiteral(":/"));

    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) {
        LOG << "failed to initialize FT Library";
    } else {
        ftLibrary = lib;
        FT_Face face = nullptr;
        if (FT_New_Face(lib, "font/arial.ttf", 0, &face))
            LOG << "failed to load arial.ttf";
        else
            ftFace = face;
    }
    glyphTex = createTexture2D(GL_LINEAR, GL_CLAMP_TO_EDGE);
    glGenBuffers(1, &glyphBuffer);
    // From here on, storage and uploads go straight to GL; before this they are deferred or
    // dropped.
    glReady = true;

    // A size given before the view had a context gets its storage now.
    if (imageWidth > 0 && imageHeight > 0) {
        if (imageWidth > maxTexture || imageHeight > maxTexture) {
            LOG << QStringLiteral("GLImageView: image %1 x %2 exceeds the largest texture side %3")
                       .arg(imageWidth)
                       .arg(imageHeight)
                       .arg(maxTexture);
            // A refused size leaves the view empty, as setImageSize does.
            imageWidth = imageHeight = 0;
        } else {
            allocateStorage();
        }
    }
}

void GLImageView::cleanUp()
{
    if (!glReady || !context()) {
        // Never initialised: nothing of ours is on a GPU. The programs of a table whose last
        // view goes here still need deleting; Qt frees them with their share group.
        if (numOfInstance == 0) {
            for (QOpenGLShaderProgram* p : shaderPrograms)
                delete p;
            shaderPrograms.clear();
        }
        return;
    }
    // Made current because every delete below, the frame buffer object's among them, acts on this
    // view's context.
    makeCurrent();
    glDeleteTextures(1, &imageTex);
    glDeleteBuffers(1, &quadBuffer);
    glDeleteBuffers(2, pixelBuffers);
    pixelBufferBytes = 0;
    if (numOfInstance == 0) {
        for (QOpenGLShaderProgram* p : shaderPrograms)
            delete p;
        shaderPrograms.clear();
    }
    delete frameBuffer;
    frameBuffer = nullptr;
    glDeleteTextures(1, &glyphTex);
    glDeleteTextures(1, &maskTex);
    glDeleteBuffers(1, &glyphBuffer);
    // With names zeroed and glReady false, a second cleanUp takes the early branch.
    imageTex = maskTex = quadBuffer = glyphTex = glyphBuffer = 0;
    pixelBuffers[0] = pixelBuffers[1] = 0;
    if (ftFace)
        FT_Done_Face(static_cast<FT_Face>(ftFace));
    if (ftLibrary)
        FT_Done_FreeType(static_cast<FT_Library>(ftLibrary));
    ftFace = ftLibrary = nullptr;
    glReady = false;
    doneCurrent();
}

QString GLImageView::getShaderContents(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("wrong");
    return QString::fromLatin1(file.readAll());
}

void GLImageView::loadShaders(const QString& prefix)
{
    const char* sources[2][2] = {{"imageViewVertexShader", "imageViewFragShader"}, {"fontVertex", "fontFrag"}};
    // Both slots start null, so a program that fails to build leaves its slot null and
    // programUsable refuses it.
    shaderPrograms.assign(2, nullptr);
    for (int i = 0; i < 2; ++i) {
        auto* program = new QOpenGLShaderProgram;
        const QString vs =
            getShaderContents(QStringLiteral("%1shaders/%2.glsl").arg(prefix, QLatin1String(sources[i][0])));
        const QString fs =
            getShaderContents(QStringLiteral("%1shaders/%2.glsl").arg(prefix, QLatin1String(sources[i][1])));
        // Stops at the first failing step; the word getShaderContents returns for an unreadable
        // file does not compile, so it fails here too.
        const bool built = program->addShaderFromSourceCode(QOpenGLShader::Vertex, vs) &&
                           program->addShaderFromSourceCode(QOpenGLShader::Fragment, fs) && program->link();
        if (built) {
            shaderPrograms[size_t(i)] = program;
            continue;
        }
        if (i == 0)
            LOG << QStringLiteral("In GLImageView shader 0: %1").arg(program->log());
        else
            LOG << QStringLiteral("In GLImageView shader 1: %1").arg(program->log());
        delete program;
    }
}

void GLImageView::createFrameBuffer(int width, int height)
{
    if (!glReady || width <= 0 || height <= 0)
        return;
    // Kept while its size is unchanged; otherwise rebuilt with depth and a 32-bit float colour
    // texture.
    if (frameBuffer && frameBuffer->width() == width && frameBuffer->height() == height)
        return;
    makeCurrent();
    delete frameBuffer;
    frameBuffer =
        new QOpenGLFramebufferObject(width, height, QOpenGLFramebufferObject::Depth, GL_TEXTURE_2D, GL_RGB32F);
    doneCurrent();
}

// ---------------------------------------------------------------------------------------
// Picture

void GLImageView::setImageSize(int width, int height, int nChannels, float sx, float sy, int order)
{
    // Stored first and zeroed on each refusal, so a refused call leaves the view empty and later
    // uploads return at once.
    imageWidth = width;
    imageHeight = height;
    if (width <= 0 || height <= 0) {
        imageWidth = imageHeight = 0;
        update();
        return;
    }
    if ((nChannels != 1 && nChannels != 3) || !(sx > 0.f) || !(sy > 0.f)) {
        LOG << QStringLiteral("GLImageView: refused image layout (%1 channels, spacing %2 x %3)")
                   .arg(nChannels)
                   .arg(sx)
                   .arg(sy);
        imageWidth = imageHeight = 0;
        update();
        return;
    }
    // Checked only with a context, since maxTexture is read in initializeGL, which repeats the
    // check for a size given earlier.
    if (glReady && (width > maxTexture || height > maxTexture)) {
        LOG << QStringLiteral("GLImageView: image %1 x %2 exceeds the largest texture side %3")
                   .arg(width)
                   .arg(height)
                   .arg(maxTexture);
        imageWidth = imageHeight = 0;
        update();
        return;
    }
    spacingX = sx;
    spacingY = sy;
    channels = nChannels;
    // One channel gives order 0 and GL_RED; three with order 1 give RGB; three with any other
    // order give BGR.
    colourOrder = nChannels == 1 ? 0 : (order == 1 ? 1 : 2);
    // A 1920 x 1080 frame of three channels is 6220800 bytes, the length every upload reads from
    // the caller.
    byteSize = width * height * nChannels;
    uploadFormat = nChannels == 1 ? GL_RED : (order == 1 ? GL_RGB : GL_BGR);
    // A new layout shows no mask until updateImageAndMask supplies one.
    maskOn = false;

    if (glReady)
        allocateStorage();
    else
        LOG << "GLImageView: no GL context yet; the image storage follows when the view is shown";
    resetCamera();
    update();
}

void GLImageView::allocateStorage()
{
    makeCurrent();
    const float x0 = -spacingX / 2.f;
    const float y0 = -spacingY / 2.f;
    // Pixel centres lie at i times the spacing, so the quad reaches half a pixel beyond the outer
    // ones: width 4 at spacing 1 spans -0.5 to 3.5.
    const float x1 = (float(imageWidth) - 0.5f) * spacingX;
    const float y1 = (float(imageHeight) - 0.5f) * spacingY;
    // Four vertices of x, y, z and u, v in strip order, with texture corners (0,0), (1,0), (0,1),
    // (1,1).
    const float quad[20] = {x0, y0, 0.f, 0.f, 0.f, x1, y0, 0.f, 1.f, 0.f, x0, y1, 0.f, 0.f, 1.f, x1, y1, 0.f, 1.f, 1.f};
    glBindBuffer(GL_ARRAY_BUFFER, quadBuffer);
    glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof(quad), quad);
    glBindBuffer(GL_ARRAY_BUFFER, 0);

    // Unbound so the null data pointers below mean no data rather than an offset into a pixel
    // buffer.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, imageTex);
    // Three-channel storage for every layout; a one-channel picture arrives as GL_RED, and the
    // shader is told the channel count.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, imageWidth, imageHeight, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, maskTex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8UI, imageWidth, imageHeight, 0, GL_RED_INTEGER, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The pixel buffers get their frame-sized storage with the first streamed frame: a
    // still picture never streams, and two photo-sized buffers would only cost time.
    pixelBufferBytes = 0;
    currentPixelBuffer = 0;
    doneCurrent();
}

void GLImageView::updateImage(const char* pixels)
{
    if (imageWidth <= 0 || imageHeight <= 0)
        return;
    if (!glReady) {
        LOG << "GLImageView: no GL context yet; frame dropped";
        return;
    }
    makeCurrent();
    maskOn = false;
    // Sized only when byteSize changes; the first frame after allocateStorage finds 0 and sizes
    // both buffers.
    if (pixelBufferBytes != byteSize) {
        // Once per size: later frames only overwrite this storage.
        for (GLuint buffer : pixelBuffers) {
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
            glBufferData(GL_PIXEL_UNPACK_BUFFER, byteSize, nullptr, GL_DYNAMIC_DRAW);
        }
        pixelBufferBytes = byteSize;
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pixelBuffers[currentPixelBuffer]);
    // Mapped for writing without invalidation: the storage is reused frame after frame (an
    // invalidated buffer may be handed fresh, untouched memory whose first writes fault).
    // The other buffer took the previous frame, so this one is rarely still in use.
    void* target = glMapBufferRange(GL_PIXEL_UNPACK_BUFFER, 0, byteSize, GL_MAP_WRITE_BIT);
    if (target) {
        // A null pointer uploads a black picture.
        if (pixels)
            std::memcpy(target, pixels, size_t(byteSize));
        else
            std::memset(target, 0, size_t(byteSize));
        glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
    } else {
        LOG << "GLImageView: could not map the pixel buffer";
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // A failed map uploads nothing and keeps the same buffer, so the old picture stays and the
    // next frame retries it.
    if (target)
        updateAndFetch(nullptr);
    doneCurrent();
    update();
}

void GLImageView::updateAndFetch(void (*fill)(char*))
{
    glBindTexture(GL_TEXTURE_2D, imageTex);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pixelBuffers[currentPixelBuffer]);
    // With the pixel buffer bound, the null pointer is offset 0 into it, so GL reads buffer memory
    // rather than client memory.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, imageWidth, imageHeight, uploadFormat, GL_UNSIGNED_BYTE, nullptr);
    // The buffers alternate: one frame uses buffer 0, the next buffer 1, then 0 again.
    const int next = 1 - currentPixelBuffer;
    if (fill) {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pixelBuffers[next]);
        // New storage before the callback fills it, so the write does not wait on that buffer's
        // earlier contents.
        glBufferData(GL_PIXEL_UNPACK_BUFFER, byteSize, nullptr, GL_DYNAMIC_DRAW);
        if (void* p = glMapBuffer(GL_PIXEL_UNPACK_BUFFER, GL_WRITE_ONLY)) {
            fill(static_cast<char*>(p));
            glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
        }
    }
    // Left bound, the buffer would turn the client pointers of later uploads into offsets.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    currentPixelBuffer = next;
}

void GLImageView::updateImageAndMask(const char* pixels, const char* mask)
{
    if (imageWidth <= 0 || imageHeight <= 0)
        return;
    if (!glReady) {
        LOG << "GLImageView: no GL context yet; image dropped";
        return;
    }
    makeCurrent();
    // Unbound so the pointers below are read as client memory.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    if (pixels) {
        glBindTexture(GL_TEXTURE_2D, imageTex);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, imageWidth, imageHeight, uploadFormat, GL_UNSIGNED_BYTE, pixels);
    }
    if (mask) {
        glBindTexture(GL_TEXTURE_2D, maskTex);
        // Read as width x height single bytes; Composite2DView uploads only a mask of the
        // picture's own size.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, imageWidth, imageHeight, GL_RED_INTEGER, GL_UNSIGNED_BYTE, mask);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    // A null mask switches the tint off even when the picture was updated.
    maskOn = mask != nullptr;
    doneCurrent();
    update();
}

void GLImageView::annotationOnOff(bool on)
{
    textOn = on;
    update();
}

// ---------------------------------------------------------------------------------------
// Camera and drawing

void GLImageView::resetCamera()
{
    if (imageWidth <= 0 || imageHeight <= 0)
        return;
    const double w = double(imageWidth) * spacingX;
    const double h = double(imageHeight) * spacingY;
    // The quad reaches half a pixel beyond the first and last pixel centres: its middle is
    // half a pixel short of (w / 2, h / 2). Centring there shows the whole picture instead
    // of cutting half a pixel on one side and leaving a black strip on the other.
    const double c[3] = {(w - spacingX) / 2.0, (h - spacingY) / 2.0, 0.0};
    const double aspect = double(camera.getWidth()) / double(std::max(1, camera.getHeight()));
    // Worked: a 1000 x 500 picture at spacing 1 in an 800 x 600 view has w/h 2 above aspect 1.33,
    // so the width decides and shown is 1000 / 1.33, or 750.
    const double shown = (w / h > aspect) ? w / aspect : h;
    const double pi = std::acos(-1.0);
    // Distance at which a height of shown fills the vertical field of view, converted from
    // degrees.
    const double d = (shown / 2.0) / std::tan(camera.getFOV() / 2.0 * pi / 180.0);
    // The picture must lie between the clip planes: a large photo at 1 mm a pixel puts it
    // beyond the default far plane, a small camera frame at 0.01 mm before the near plane.
    // Keep it, and room to zoom both ways, inside.
    if (4.0 * d > camera.getFar() || d / 4.0 < camera.getNear())
        camera.setClips(std::min(camera.getNear(), d / 4.0), std::max(camera.getFar(), 4.0 * d));
    const double eye[3] = {c[0], c[1], -d};
    const double up[3] = {0.0, -1.0, 0.0};
    camera.setCameraPose(eye, c, up);
    camera.setAbsPosOfParallelPlane(d);
}

void GLImageView::resizeGL(int w, int h)
{
    glViewport(0, 0, w, h);
    // resetCamera reads this resolution for its aspect.
    camera.setResolution(w, h);
}

void GLImageView::paintGL()
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Cleared first, so an empty view shows black rather than the last frame.
    if (!glReady || imageWidth <= 0 || imageHeight <= 0)
        return;
    if (programUsable(0)) {
        glUseProgram(shaderPrograms[0]->programId());
        // Uniform locations: 0 the matrix, 1 the channel count, 2 the mask switch; texture unit 0
        // holds the picture and unit 1 the mask.
        glUniform1i(1, channels);
        glUniform1i(2, maskOn ? 1 : 0);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, imageTex);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, maskTex);
        const Eigen::Matrix4d m = camera.getCameraMatrix();
        // Uploaded as doubles in Eigen's default column-major order, which GL reads with transpose
        // off.
        glUniformMatrix4dv(0, 1, GL_FALSE, m.data());
        glBindBuffer(GL_ARRAY_BUFFER, quadBuffer);
        glEnableVertexAttribArray(0);
        glEnableVertexAttribArray(1);
        // A stride of 20 bytes matches allocateStorage's five floats a vertex, with texture
        // coordinates from byte 12.
        glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(0));
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(12));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDisableVertexAttribArray(0);
        glDisableVertexAttribArray(1);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glBindTexture(GL_TEXTURE_2D, 0);
        // Unit 1 was unbound above; unit 0 is made active again and unbound, leaving both empty.
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, 0);
        glUseProgram(0);
    }
    if (textOn) {
        const float cyan[4] = {0.f, 1.f, 1.f, 1.f};
        const QByteArray text = QStringLiteral("%1 x %2").arg(imageWidth).arg(imageHeight).toLatin1();
        // The caption holds only digits, spaces and x, which read the same as Latin-1 or UTF-8.
        renderText(text.constData(), 0, 16, cyan);
    }
}

void GLImageView::renderText(const char* text, int anchor, int size, const float* rgba)
{
    if (!text || !*text || !ftFace || size <= 0)
        return;
    FT_Set_Pixel_Sizes(static_cast<FT_Face>(ftFace), FT_UInt(size), FT_UInt(size));
    const glview::GlyphLines lines = glview::glyphLines(ftFace, text);
    const std::vector<int> widths = glview::lineWidths(ftFace, lines);
    // glyphLines never returns an empty vector, so max_element has an element to return.
    const int blockWidth = *std::max_element(widths.begin(), widths.end());
    int x = 0, y = 0;
    if (!gltext::anchorBaseline(anchor, width(), height(), blockWidth, int(lines.size()), size, &x, &y))
        return;
    drawText(lines, float(x), float(y), size, rgba);
}

void GLImageView::renderText(const char* text, float x, float y, int size, const float* rgba)
{
    if (!text || !*text || !ftFace || size <= 0)
        return;
    FT_Set_Pixel_Sizes(static_cast<FT_Face>(ftFace), FT_UInt(size), FT_UInt(size));
    // Fractions of the widget's size become pixels: y 0.5 in a 600-pixel view puts the first
    // baseline at 300.
    drawText(glview::glyphLines(ftFace, text), x * float(width()), y * float(height()), size, rgba);
}

void GLImageView::drawText(
    const glview::GlyphLines& lines, float penStartX, float penStartY, int size, const float* rgba)
{
    if (!programUsable(1) || width() <= 0 || height() <= 0)
        return;
    glview::drawGlyphRun(ftFace, glyphTex, glyphBuffer, shaderPrograms[1]->programId(), lines, penStartX, penStartY,
        size, rgba, width(), height());
}

// ---------------------------------------------------------------------------------------
// Input

void GLImageView::mousePressEvent(QMouseEvent* event)
{
    // A second button during a drag is ignored, and any release ends the drag.
    if (dragMode != 0)
        return;
    pressX = event->x();
    pressY = event->y();
    // Each move restores this pose and applies the whole offset since the press, so moves do not
    // add up.
    camera.savePose();
    switch (event->button()) {
    case Qt::LeftButton:
        // The left button sets a mode that mouseMoveEvent acts on for none; only modes 2 and 3
        // move the camera.
        dragMode = 1;
        break;
    case Qt::RightButton:
        dragMode = 2;
        break;
    case Qt::MiddleButton:
        dragMode = 3;
        break;
    default:
        break;
    }
}

void GLImageView::mouseMoveEvent(QMouseEvent* event)
{
    if (height() <= 0 || width() <= 0)
        return;
    if (dragMode == 2) {
        camera.restorePose();
        // Right-drag zoom: moving the pointer up by the view's whole height adds five focal-plane
        // heights to the depth.
        camera.setAbsPosOfParallelPlane(
            camera.getFPDepth() + camera.getFPHeight() / height() * (pressY - event->y()) * 5.0);
        update();
    } else if (dragMode == 3) {
        const double fpWidth = camera.getFPWidth();
        const double fpHeight = camera.getFPHeight();
        camera.restorePose();
        // Middle-drag pan: the pointer's pixel offset since the press is scaled to focal-plane
        // units.
        camera.moveCameraFrame(
            fpWidth / width() * (pressX - event->x()), fpHeight / height() * (event->y() - pressY), 0.0);
        update();
    }
}

void GLImageView::mouseReleaseEvent(QMouseEvent*) { dragMode = 0; }

void GLImageView::keyPressEvent(QKeyEvent* event)
{
    // R fits the whole picture into view again.
    if (event->key() == Qt::Key_R) {
        resetCamera();
        update();
    }
}

void GLImageView::wheelEvent(QWheelEvent*) { }
