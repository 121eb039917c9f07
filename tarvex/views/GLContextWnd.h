#pragma once

#include "TarvexExport.h"
#include "views/InteractionMode.h"
#include "views/MyCamera.h"
#include "views/ShaderProgramTable.h"
#include "views/gl/FrameTargets.h"
#include "views/gl/GpuCopies.h"
#include "views/gl/SharedContextWorker.h"
#include "views/gl/TextOverlay.h"
#include "views/input/PlacementHook.h"
#include "views/input/ToolBrush.h"

#include <QOpenGLBuffer>
#include <QOpenGLWidget>
#include <QString>
#include <QTimer>

#include <array>
#include <map>
#include <memory>
#include <vector>

class AnnotationObject;
class Contour;
class Cursor3D;
class Line3D;
class Plane;
class PointSetObject;
class QKeyEvent;
class QMenu;
class QMouseEvent;
class QOpenGLFramebufferObject;
class QResizeEvent;
class VolumeMask;
class VolumeObject;

namespace glview {
class ContextGuard;
}

// The OpenGL view base of the workstation: a QOpenGLWidget into which the scene objects draw
// themselves. One view (the 3-D view) is the MASTER: it alone observes the Scene, owns every
// GPU copy of scene data (buffers of poly data, volume and gradient textures, the mask
// texture, the box buffers, the transfer-function and label colour tables) and the shared
// shader-program table. Its REF views (the slice views) own only their frame buffers and
// text resources and look every shared GPU object up through the master. The views form one
// level: a ref view never has ref views of its own.
//
// Context. All views live in one top-level window and share GL objects (the application sets
// Qt::AA_ShareOpenGLContexts). Before a view was first shown (no GL context) the operations
// that need GL do nothing, as stated per operation. Every slot that touches GL makes the
// needed context current and afterwards restores whatever context was current before, so the
// slots may run from inside another view's paint or handler.
//
// Signals, in declaration order:
//  - currentViewChanged(v): once per view whose current volume changed (setCurrentVolume);
//  - currentMaskChanged(m): once per view whose current mask became the non-null `m`;
//    clearing the mask never signals;
//  - pickingObjectEvent, clickObjectEvent, selectVoxel: emitted by the picking code;
//  - gradientModeChosen(cpu): once, by a view without master when its context is first
//    initialised: true (gradients on the processor) unless the GL vendor is NVIDIA or ATI.
//    The main window follows it with its "CPU Grad" / "GPU Grad" pair.
//  - leaveModeRequested(): Esc outside normal mode with no button held and nothing drawn or
//    held; the main window returns to normal mode.
//
// Parts. The view keeps its topology (master and ref views), its current data and the frame
// sequence; it holds three parts by concern: the GPU copies of scene data (GpuCopies, filled
// in the master only), its frame targets (FrameTargets) and its overlay text (TextOverlay).
//
// Frame. Each frame is drawn into the multisample frame buffer of FrameTargets, resolved by
// the multisample-resolve program into the resolve frame buffer that picking reads, and
// blitted to the widget's defaultFramebufferObject(). An incomplete frame buffer is logged
// once when it is built and the view then draws nothing until a rebuild succeeds. A view
// draws nothing either while the shader-program table is empty (before the master
// initialised or after it cleaned up).
//
// Overlay text uses FreeType with the face "font/arial.ttf" relative to the working
// directory; without it the view works on and draws no text.
class TARVEX_EXPORT GLContextWnd : public QOpenGLWidget, public InteractionModes
{
    Q_OBJECT
public:
    explicit GLContextWnd(QWidget* parent = nullptr);
    ~GLContextWnd() override;

    // The programs every view draws with; built by the master's initializeGL and deleted by
    // the cleanup of a view without master.
    static ShaderProgramTable shaderPrograms;

    // ---- master and ref views ----
    // Links this view to `master` (null unlinks); see the class comment. With a GL context
    // the master re-applies its current volume so that the new ref view follows it.
    void setMasterView(GLContextWnd* master);
    void addRefView(GLContextWnd* view);
    GLContextWnd* getMasterView() const { return masterView; }
    const std::vector<GLContextWnd*>& getRefViews() const { return refViews; }

    // ---- current data ----
    // Makes `v` current here and in every ref view (null allowed); clears the current mask
    // (without signal) even when `v` already is current. Needs a GL context.
    void setCurrentVolume(VolumeObject* v);
    VolumeObject* getCurrentVolume() const { return currentVolume; }
    // Makes `m` current; a mask of another volume first makes that volume current
    // (currentViewChanged, then currentMaskChanged). The master uploads the whole label image
    // once; ref views only follow. Needs a GL context.
    void setCurrentMask(VolumeMask* m);
    VolumeMask* getCurrentMask() const { return currentMask; }
    // VolumeObject::xyz2ijkv of the current volume; -1 without one.
    int xyz2ijkv(const double* xyz, int* ijk, int& value) const;

    // ---- overlay and switches (each repaints all views) ----
    void setOverlayVolume(VolumeObject* v);
    VolumeObject* getOverlayVolume() const { return overlayVolume; }
    void setOverlayMatrix(const double* m16);
    const double* getOverlayMatrix() const { return overlayMatrix; }
    void setFusionRatio(float r);
    float getFusionRatio() const { return fusionRatio; }
    // Background gradient, three floats each in 0..1; a null `top` takes `bottom`.
    void setBKColor(const float* bottom, const float* top);
    void renderAnnotationOn();
    void renderAnnotationOff();
    bool isSliceModeOn() const { return sliceMode; }
    bool isVolumeRenderingOn() const { return volumeRenderingOn; }

    // ---- camera ----
    MyCamera& getCamera() { return camera; }
    // Looks along the plane's normal with its up vector; `fit` frames the plane's rectangle.
    void setCameraToViewPlane(Plane* plane, bool fit);

    // ---- picking and view input (views/input/GLViewInput.cpp) ----
    // The mouse mode every view reads at each event (views/InteractionMode.h).
    static int interactionMode();
    static void setInteractionMode(int mode);
    // The open tool's brush (BrushTool::None at start); the tools set it, the views read it.
    static const ToolBrush& toolBrush();
    static void setToolBrush(const ToolBrush& brush);
    // The maker of what a click places in SphereMode (empty at start); the placing tool sets
    // it, the views call it on a click (views/input/PlacementHook.h).
    static const PlacementHook& placementHook();
    static void setPlacementHook(PlacementHook hook);
    // What lies under widget pixel (x, y) in the last resolved frame: returns the object id
    // (0 nothing, or (x, y) outside the widget: then nothing is read or emitted) and writes
    // the primitive and the WORLD position (3 doubles; a point set's model position goes
    // through its model matrix, a Point3D gives its own position). `window` (w, h pixels)
    // lets a pick on background or on the current volume take the nearest other object.
    // Emits pickingObjectEvent for a non-zero id.
    uint pickObject(double* pos, int& primitiveID, int x, int y, int* window);
    // Moves the 3-D cursor to the centre of the current volume's voxel holding world point
    // `xyz`, stores it in the volume and emits selectVoxel; nothing outside the volume.
    void setCursorPos(const double* xyz);
    // What a press or an annotation mode holds (null when nothing): the annotation dragged
    // or being drawn, and the point set grabbed at the press.
    AnnotationObject* getAnnotationInHand() const { return input.annotationInHand; }
    PointSetObject* getObjectInHand() const { return input.objectInHand; }
    unsigned getHoverId() const { return input.hoverId; }

    // ---- context menu and labelling (views/menu/ViewContextMenu.cpp) ----
    // The menu of a right click at widget pixel `pos`, filled from what the last press
    // picked (nothing unless `pos` is the press position), not run; null when it would hold
    // no action. The caller owns it. prepareMenu (connected to customContextMenuRequested)
    // runs it modally at `pos` and deletes it.
    QMenu* buildContextMenu(const QPoint& pos);
    // A section plane through the drawn line and the viewing direction (the opposite
    // normal when `reverse`) on the current volume, added to the Scene; the main window's
    // 3-D view then looks at it (viewmenu::Services). Nothing without a current volume; a
    // line of no length or along the viewing axis adds nothing (log line).
    void cutPlane(Line3D* line, bool reverse);
    // Labels the voxels of the current volume inside the closed mesh `obj` (slice by slice:
    // the mesh is cut on the GPU, the rows filled on the CPU) into a new mask with the next
    // label, added to the volume, which makes it current. Nothing without a current volume,
    // for anything but a mesh with a GPU copy, or without a label source (log line).
    void labelRegionByContour(PointSetObject* obj);
    // Labels the voxels inside the contour: into the current mask with its label, else into
    // a new mask with the next label. Nothing without a current volume.
    void labelVoxelsInContour(Contour* contour);

    // ---- services for drawing code (GPU objects always come from the top master) ----
    // GL name of program `index`; 0 outside the table or while it is empty.
    unsigned getShaderProgram(int index) const;
    // Buffer `index` (0 vertices, 1 indices) of `obj`'s copy; 0 when it has none.
    unsigned getBufferId(PointSetObject* obj, int index) const;
    // (volume texture, gradient texture) of the current volume; null without one.
    const unsigned* getCurrentTex() const;
    const unsigned* getVolumeActor(VolumeObject* v) const;
    const std::map<VolumeObject*, std::array<unsigned, 2>>& getVolumeActors() const { return gpu.volumes(); }
    // Textures staged for voxels still on their way (stageVolumeVoxels); null when none are.
    const unsigned* getStagedTextures(const VolumeImageType* image) const { return gpu.stagedTextures(image); }
    const std::map<PointSetObject*, std::array<unsigned, 2>>& getModelActors() const { return gpu.pointSetBuffers(); }
    unsigned getMaskTex() const;
    unsigned getOverlayTex() const;
    unsigned getColorTableBuffer() const;
    unsigned getLabelColorTableBuffer() const;
    // The pair (vertex buffer of the 8 box corners, index buffer of 36 indices).
    QOpenGLBuffer* getBBXBuffer();
    // Red, green, blue of `label` from the master's label table (labels 1..1200); any other
    // label gives labelcolors::kOutOfRange. Needs a GL context of the share group.
    void getLabelColor(int label, float* rgb);
    // The 1200 entries x 4 floats of the label colour table (Qt HSV wheel, see .cpp).
    static void initLabelColorTable(float* table);

    // ---- frame ----
    int getSampleCount() const { return frame.sampleCount(); }
    // The resolve frame buffer (colour, position-and-id, primitive); null before initializeGL.
    // Owned by the view.
    QOpenGLFramebufferObject* getResolveFrameBuffer() const { return frame.resolveFrameBuffer(); }
    bool isFrameBufferComplete() const { return frame.isComplete(); }
    int getFrameBufferWidth() const { return frame.width(); }
    int getFrameBufferHeight() const { return frame.height(); }

    // Overlay text, baseline anchored (0 bottom left, counter-clockwise to 7 left middle) or
    // at (x, y) as fractions of the widget from its bottom-left corner. Null rgba: white.
    void renderText(const char* text, int anchor, int size, const float* rgba);
    void renderText(const char* text, float x, float y, int size, const float* rgba);
    // Logs "GL Error 0x<code> Captured in <where>: <name>" when an error is pending.
    void testError(const QString& where);

    // The texture names of `v` made and filled (volume as GL_R16I, gradient GL_RGBA8_SNORM),
    // stored as its actor. Needs the master's context current; a volume deeper than
    // GL_MAX_3D_TEXTURE_SIZE is refused with a log line and gets no actor.
    void generateOpenGLTexturesForVolumeData(VolumeObject* v);
    void generateOpenGLBuffersForPolyData(PointSetObject* obj);
    // The volume-gradient program over the whole volume; the gradient texture is zeroed first so that the
    // border voxels the pass does not reach read as "no gradient".
    void calculateVolumeGradients(const unsigned* textures, const unsigned* dims, const double* spacing);

signals:
    void currentViewChanged(VolumeObject* cur);
    void currentMaskChanged(VolumeMask* mask);
    void pickingObjectEvent(uint id, int primitiveID, const double* pos);
    void clickObjectEvent(uint id, int primitiveID, const double* pos);
    void selectVoxel(const int* ijk);
    void gradientModeChosen(bool cpu);
    void leaveModeRequested();

public slots:
    void prepareMenu(const QPoint& pos);
    void setVolumeRenderingOnOff(bool on);
    void updateAllViews();
    void setProjectionMode(bool parallel);
    void setVolumeRenderingMode(int m);
    void cleanup();
    void addPolyDataObject(PointSetObject* obj, bool isResetCam);
    void removePolyDataObject(PointSetObject* obj);
    void addVolumeObject(VolumeObject* v);
    void removeVolumeObject(VolumeObject* v);
    // Master: has a thread of its own make the textures of voxels whose volume is still being
    // prepared by its loader (Scene::volumeVoxelsArriving), so that a loading bar keeps moving;
    // the volume takes them over when it is added.
    void stageVolumeVoxels(const VolumeImagePointer& image);
    void addAnnotation(AnnotationObject* a);
    void removeAnnotation(AnnotationObject* a);
    void objectModified();
    void volumeBBXModified();
    void transferFunctionChanged();
    void volumeDataModified(uint i, uint j, uint k, uint width, uint height, uint depth, short* data);
    void polyDataModified(int buffer);
    void polyDataUpdated(int buffer, uint start, uint byteSize);
    void onRefViewDelete();
    void onMasterViewDelete();
    void addVolumeMask(VolumeMask* m);
    void removeVolumeMask(VolumeMask* m);

public:
    virtual void projectPointToSlice(double* p);
    virtual void resetCamera();
    virtual void captureScreen();
    virtual void paintSurfModel();
    virtual void paintAnnotation();
    virtual void paintBackground();
    virtual void renderVolume();
    virtual void createFrameBuffer(int width, int height);
    virtual void updateViewLables(Plane* plane);

protected:
    // ---- view input (views/input/GLViewInput.cpp) ----
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    struct InputState
    {
        int pressedButton = 0; // 0 none, 1 left, 2 right, 3 middle
        int pressX = 0, pressY = 0, moveX = 0, moveY = 0;
        unsigned pickedId = 0;
        int pickedPrimitive = 0;
        double pickedPos[3] = {0, 0, 0};
        double previousPickedPos[3] = {0, 0, 0};
        unsigned hoverId = 0;
        int hoverPrimitive = 0;
        double hoverPos[3] = {0, 0, 0};
        int windowLevel[2] = {0, 0};
        AnnotationObject* annotationInHand = nullptr;
        bool annotationBeingDrawn = false; // made by a click of an annotation mode
        int drawingMode = 0;               // the mode that made it
        PointSetObject* objectInHand = nullptr;
        PointSetObject* pickedBody = nullptr;
        bool selectedByPress = false;
        bool hiddenByPress = false;
        bool clickWithoutMove = false;
        int dragKind = 0;
    };
    InputState input;
    // Each view drops what it holds when the scene announces that object's deletion.
    void followSceneDeletions();

    void initializeGL() override;
    void resizeGL(int w, int h) override;
    void paintGL() override;
    void resizeEvent(QResizeEvent* event) override;
    // True inside a paint that nobody will see: Qt paints a GL widget on every resize, also
    // while its window is not on screen yet (the main window lays itself out several times
    // before it first shows), and the window's first exposure paints every view again anyway.
    bool frameUnseen() const { return resizingUnseen; }

    // Orientation under which a slice view saves its camera in the volume; 0 in the base.
    virtual int getViewOrientation() const { return 0; }
    void paintAnnotationModel();
    void observeScene();
    // The top of the master chain (this view when it has no master).
    GLContextWnd* top();
    const GLContextWnd* top() const;
    // Makes a view's context current; restores the previously current one when destroyed.
    using ContextGuard = glview::ContextGuard;

    MyCamera camera;
    GLContextWnd* masterView = nullptr;
    std::vector<GLContextWnd*> refViews;

    GpuCopies gpu; // filled in the top master only; ref views look it up through top()
    // Makes staged textures; after `gpu`, so that it ends (running what it was given) first.
    std::unique_ptr<glview::SharedContextWorker> stagingWorker;
    FrameTargets frame; // this view's own frame buffers and translucency lists
    TextOverlay text;   // this view's overlay text

    VolumeObject* currentVolume = nullptr;
    VolumeMask* currentMask = nullptr;
    unsigned dims[3] = {0, 0, 0};
    double spacing[3] = {0, 0, 0};
    double origin[3] = {0, 0, 0};
    VolumeObject* overlayVolume = nullptr;
    double overlayMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float fusionRatio = 0.5f;

    float bkBottom[3] = {0, 0, 0};
    float bkTop[3] = {0, 0, 0};
    bool volumeRenderingOn = false;
    bool sliceMode = false;
    bool annotationRenderingOn = true;
    bool mouseInside = false;
    bool glReady = false;
    bool resizingUnseen = false;
    // Lets go of staged textures whose voxels' loader let go (GpuCopies::pruneStaged).
    QTimer stagingTimer;

    Cursor3D* cursor = nullptr;

private:
    void clearOverlayVolume(VolumeObject* v);
    void continueStaging();
    // GL name of the program in `slot` when it is built and linked, 0 otherwise.
    static unsigned usableProgram(int slot);
};
