/*
 * Base widget for every OpenGL view. It runs the QOpenGLWidget lifecycle: initializeGL builds the
 * GL state, resizeGL sizes the frame, and paintGL draws background, volume, cursor, surfaces,
 * annotation models and text into the frame targets, then resolves and blits them to the widget.
 * Views form trees: a view without a master observes the scene, owns the GPU copies of volumes,
 * masks, point sets and tables, and loads the static shader table. Ref views look everything up
 * through top(). Changes to the current volume, mask and overlay are forwarded from master to ref
 * views, and updateAllViews repaints the root and its direct refs. Subclasses fill the empty
 * drawing hooks.
 */
#include <GL/glew.h>

#include "views/GLContextWnd.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/AnnotationObject.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "views/LabelColors.h"
#include "views/gl/ContextGuard.h"
#include "views/gl/GLHelpers.h"
#include "views/gl/GradientPlace.h"

// Qt's OpenGL headers that may follow <GL/glew.h>: none of them includes Qt's context or
// function headers, which are incompatible with GLEW (those live in gl/ContextGuard.cpp).
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>
#include <QResizeEvent>
#include <QWindow>

#include <itkImage.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

using namespace shaderprograms;

// Shared by all views. Only a view without a master loads it in initializeGL and clears it in
// cleanup, and paintGL draws nothing while it is empty.
ShaderProgramTable GLContextWnd::shaderPrograms;

GLContextWnd::GLContextWnd(QWidget* parent)
    : QOpenGLWidget(parent)
{
    // Strong focus lets the view take keys after a click or tab. Mouse tracking delivers move
    // events with no button held.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MouseTracking);
    // X11 delivers the context-menu event at the right PRESS: a menu opened there would come
    // up at every right-drag zoom and swallow the release. The views take no such event; their
    // release handlers request the menu after a right click without movement.
    setContextMenuPolicy(Qt::PreventContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &GLContextWnd::prepareMenu);
    // The timer drives continueStaging while staged volume uploads wait.
    connect(&stagingTimer, &QTimer::timeout, this, &GLContextWnd::continueStaging);
    // The main window (TarvexGUI::getInstance()) is taken here once the shell exists; until
    // then the view behaves as in the normal interaction mode with no tool open.
    if (Scene* scene = Scene::getInstance())
        cursor = scene->getCurosr3D();
    followSceneDeletions();
}

GLContextWnd::~GLContextWnd()
{
    // Releases the GL resources while the context can still be made current; cleanup does nothing
    // if that has already happened.
    cleanup();
    refViews.clear();
}

GLContextWnd* GLContextWnd::top()
{
    // Follows the master links to the root. Every GPU lookup below goes through it, so ref views
    // use the root's textures, buffers and tables.
    GLContextWnd* v = this;
    while (v->masterView)
        v = v->masterView;
    return v;
}

const GLContextWnd* GLContextWnd::top() const
{
    const GLContextWnd* v = this;
    while (v->masterView)
        v = v->masterView;
    return v;
}

// ---------------------------------------------------------------------------------------
// Lifecycle

void GLContextWnd::cleanup()
{
    // After the first call glReady is false, so repeated calls, including the one from the
    // destructor, return here.
    if (!glReady || !context())
        return;
    // The timer is stopped first, so continueStaging cannot run against GPU copies that are being
    // destroyed.
    stagingTimer.stop();
    ContextGuard guard(this);
    gpu.destroy();
    stagingWorker.reset();
    frame.destroy();
    text.destroy();
    if (!masterView)
        shaderPrograms.clear();
    glReady = false;
}

void GLContextWnd::initializeGL()
{
    // Lets GLEW load entry points that the driver does not advertise in its extension string. On
    // failure glReady stays false, and paintGL draws nothing.
    glewExperimental = GL_TRUE;
    const GLenum glewStatus = glewInit();
    if (glewStatus != GLEW_OK) {
        LOG << "failed to initialize GLEW";
        return;
    }
    glGetError(); // glewInit may leave GL_INVALID_ENUM behind on some drivers

    // Only a view without a master logs the version, chooses the gradient mode, creates the shared
    // tables and loads the shaders from the resource root.
    if (!masterView) {
        LOG << QStringLiteral("OpenGL Version: %1").arg(reinterpret_cast<const char*>(glGetString(GL_VERSION)));
        const QString vendor = QString::fromLatin1(reinterpret_cast<const char*>(glGetString(GL_VENDOR)));
        const bool gpuGradients = glview::gradientsOnTheCard(vendor);
        if (gpuGradients)
            LOG << "GPU detected";
        // The main window turns this into its gradient setting (TarvexGUI::setCPUGradMode).
        emit gradientModeChosen(!gpuGradients);

        gpu.createSharedTables();
        shaderPrograms.load(QStringLiteral(":/"), false);
    }

    glClearColor(0, 0, 0, 0);
    glClearDepth(1.0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();

    text.create();
    frame.create();
    glReady = true;
    // A view that follows its widget's size gets that size from resizeGL right after this:
    // buffers built now, at the camera's first size, would be dropped at once (hundreds of
    // megabytes of multisampled targets each time a view is made).
    if (!camera.isAutoMode())
        createFrameBuffer(camera.getWidth(), camera.getHeight());

    // Picks up the scene's existing objects, then fits the camera to them.
    observeScene();
    resetCamera();
}

void GLContextWnd::resizeGL(int w, int h)
{
    // A fixed-resolution camera ignores the widget size; its frame is stretched at the blit.
    if (!camera.isAutoMode())
        return;
    camera.setResolution(w, h);
    // Reads the size back from the camera rather than using w and h directly.
    createFrameBuffer(camera.getWidth(), camera.getHeight());
}

void GLContextWnd::observeScene()
{
    Scene* scene = Scene::getInstance();
    // Ref views never connect to the scene; the scene signals reach only the root, which updates
    // every view through updateAllViews.
    if (masterView || !scene)
        return;
    // Qt::UniqueConnection makes a second call to observeScene add no duplicate connections.
    connect(scene, &Scene::addPolyDataEvent, this, &GLContextWnd::addPolyDataObject, Qt::UniqueConnection);
    connect(scene, &Scene::deletePolyDataEvent, this, &GLContextWnd::removePolyDataObject, Qt::UniqueConnection);
    connect(scene, &Scene::addVolumeEvent, this, &GLContextWnd::addVolumeObject, Qt::UniqueConnection);
    connect(scene, &Scene::deleteVolumeEvent, this, &GLContextWnd::removeVolumeObject, Qt::UniqueConnection);
    connect(scene, &Scene::volumeVoxelsArriving, this, &GLContextWnd::stageVolumeVoxels, Qt::UniqueConnection);
    connect(scene, &Scene::addAnnotationEvent, this, &GLContextWnd::addAnnotation, Qt::UniqueConnection);
    connect(scene, &Scene::deleteAnnotationEvent, this, &GLContextWnd::removeAnnotation, Qt::UniqueConnection);

    for (AnnotationObject* a : scene->getAnnotationCollection())
        if (a && !a->getParent())
            connect(a, &SceneObject::modified, this, &GLContextWnd::objectModified, Qt::UniqueConnection);
    // Objects added before this view's context existed are adopted here, without a camera reset.
    for (PointSetObject* obj : scene->getPolyDataCollection())
        if (obj)
            addPolyDataObject(obj, false);
    for (VolumeObject* v : scene->getVolumeCollection()) {
        if (!v)
            continue;
        connect(v, &SceneObject::modified, this, &GLContextWnd::objectModified, Qt::UniqueConnection);
        connect(v, &VolumeObject::maskAdd, this, &GLContextWnd::addVolumeMask, Qt::UniqueConnection);
        connect(v, &VolumeObject::maskDelete, this, &GLContextWnd::removeVolumeMask, Qt::UniqueConnection);
        connect(v, &VolumeObject::bbxChanged, this, &GLContextWnd::volumeBBXModified, Qt::UniqueConnection);
        connect(v, &VolumeObject::renderingSettingChanged, this, &GLContextWnd::transferFunctionChanged,
            Qt::UniqueConnection);
        v->transerseMasks([this](VolumeMask* m) {
            connect(m, &VolumeMask::maskModified, this, &GLContextWnd::volumeDataModified, Qt::UniqueConnection);
        });
        // Textures are made only for volumes that do not have them yet.
        if (!gpu.volumeTextures(v)) {
            ContextGuard guard(this);
            generateOpenGLTexturesForVolumeData(v);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Master and ref views

void GLContextWnd::setMasterView(GLContextWnd* master)
{
    // Setting the current master again, or the view itself, changes nothing.
    if (master == masterView || master == this)
        return;
    // Unlinks from the old master in both directions and removes this view from its list of ref
    // views.
    if (masterView) {
        disconnect(masterView, &QObject::destroyed, this, &GLContextWnd::onMasterViewDelete);
        disconnect(this, &QObject::destroyed, masterView, &GLContextWnd::onRefViewDelete);
        auto& refs = masterView->refViews;
        refs.erase(std::remove(refs.begin(), refs.end(), this), refs.end());
    }
    masterView = master;
    if (master) {
        master->refViews.push_back(this);
        // The destroyed links keep each side from holding a pointer to a deleted view.
        connect(master, &QObject::destroyed, this, &GLContextWnd::onMasterViewDelete);
        connect(this, &QObject::destroyed, master, &GLContextWnd::onRefViewDelete);
    }
    if (!glReady)
        return;
    // setCurrentVolume forwards the volume to every ref view even when the master already has it,
    // which is how a newly attached view picks it up. It also clears the master's current mask. A
    // detached view loses its volume.
    if (master)
        master->setCurrentVolume(master->getCurrentVolume());
    else
        setCurrentVolume(nullptr);
}

// Only appends: it neither sets the view's master nor watches its destruction, and it adds the
// view again if it is already listed.
void GLContextWnd::addRefView(GLContextWnd* view) { refViews.push_back(view); }

void GLContextWnd::onMasterViewDelete()
{
    // With no master, the view becomes its own root for lookups.
    masterView = nullptr;
    update();
}

void GLContextWnd::onRefViewDelete()
{
    // destroyed is emitted from QObject's destructor, when the sender can no longer be cast to
    // GLContextWnd, so entries are matched by address as QObject.
    QObject* s = sender();
    refViews.erase(std::remove_if(refViews.begin(), refViews.end(),
                       [s](GLContextWnd* v) { return static_cast<QObject*>(v) == s; }),
        refViews.end());
}

void GLContextWnd::updateAllViews()
{
    // Only the root and its direct ref views are scheduled for a repaint.
    GLContextWnd* t = top();
    t->update();
    for (GLContextWnd* v : t->refViews)
        v->update();
}

// ---------------------------------------------------------------------------------------
// Scene observation

void GLContextWnd::addPolyDataObject(PointSetObject* obj, bool isResetCam)
{
    if (!glReady || !obj)
        return;
    {
        ContextGuard guard(this);
        // Connections and buffers are made once per top-level object. The connections cover every
        // node of the tree, so changes to any child reach the buffer-refresh slots.
        if (!gpu.hasPointSet(obj)) {
            obj->transerseObjectTree([this](PointSetObject* o) {
                connect(o, &SceneObject::modified, this, &GLContextWnd::objectModified, Qt::UniqueConnection);
                connect(o, &PointSetObject::poseChanged, this, &GLContextWnd::objectModified, Qt::UniqueConnection);
                connect(
                    o, &PointSetObject::polyDataModified, this, &GLContextWnd::polyDataModified, Qt::UniqueConnection);
                connect(
                    o, &PointSetObject::polyDataUpdated, this, &GLContextWnd::polyDataUpdated, Qt::UniqueConnection);
            });
            generateOpenGLBuffersForPolyData(obj);
        }
    }
    if (isResetCam)
        resetCamera();
    updateAllViews();
}

void GLContextWnd::removePolyDataObject(PointSetObject* obj)
{
    if (!obj)
        return;
    // Disconnects even without a context. Buffers are freed for every node of the tree, but only
    // while the context exists.
    obj->transerseObjectTree([this](PointSetObject* o) {
        disconnect(o, &SceneObject::modified, this, &GLContextWnd::objectModified);
        disconnect(o, &PointSetObject::poseChanged, this, &GLContextWnd::objectModified);
        disconnect(o, &PointSetObject::polyDataModified, this, &GLContextWnd::polyDataModified);
        disconnect(o, &PointSetObject::polyDataUpdated, this, &GLContextWnd::polyDataUpdated);
    });
    if (glReady) {
        ContextGuard guard(this);
        obj->transerseObjectTree([this](PointSetObject* o) { gpu.removePointSet(o); });
    }
    updateAllViews();
}

void GLContextWnd::addVolumeObject(VolumeObject* v)
{
    if (!v)
        return;
    connect(v, &SceneObject::modified, this, &GLContextWnd::objectModified, Qt::UniqueConnection);
    connect(v, &VolumeObject::maskAdd, this, &GLContextWnd::addVolumeMask, Qt::UniqueConnection);
    connect(v, &VolumeObject::maskDelete, this, &GLContextWnd::removeVolumeMask, Qt::UniqueConnection);
    connect(v, &VolumeObject::bbxChanged, this, &GLContextWnd::volumeBBXModified, Qt::UniqueConnection);
    connect(
        v, &VolumeObject::renderingSettingChanged, this, &GLContextWnd::transferFunctionChanged, Qt::UniqueConnection);
    // Masks are adopted before the volume's textures exist. The closing setCurrentVolume clears
    // currentMask whatever this did, so the new volume becomes current without a mask.
    v->transerseMasks([this](VolumeMask* m) { addVolumeMask(m); });
    if (glReady) {
        ContextGuard guard(this);
        if (!gpu.volumeTextures(v))
            generateOpenGLTexturesForVolumeData(v);
    }
    setCurrentVolume(v);
}

void GLContextWnd::stageVolumeVoxels(const VolumeImagePointer& image)
{
    // Only a ready root stages uploads. The worker is made once, on this view's context.
    if (!glReady || masterView)
        return;
    if (!stagingWorker)
        stagingWorker = std::make_unique<glview::SharedContextWorker>(context());
    {
        ContextGuard guard(this);
        gpu.stageVolume(image, *stagingWorker);
    }
    // Waiting for the volume, or for its loader to let the voxels go.
    constexpr int kPruneMs = 200;
    // Polls every 200 ms until nothing is left staged.
    if (gpu.hasStaged() && !stagingTimer.isActive())
        stagingTimer.start(kPruneMs);
}

void GLContextWnd::continueStaging()
{
    if (glReady) {
        ContextGuard guard(this);
        gpu.pruneStaged();
    }
    // Stops when nothing is left or when the context is gone.
    if (!glReady || !gpu.hasStaged())
        stagingTimer.stop();
}

void GLContextWnd::removeVolumeObject(VolumeObject* v)
{
    if (!v)
        return;
    disconnect(v, &SceneObject::modified, this, &GLContextWnd::objectModified);
    disconnect(v, &VolumeObject::maskAdd, this, &GLContextWnd::addVolumeMask);
    disconnect(v, &VolumeObject::maskDelete, this, &GLContextWnd::removeVolumeMask);
    disconnect(v, &VolumeObject::bbxChanged, this, &GLContextWnd::volumeBBXModified);
    disconnect(v, &VolumeObject::renderingSettingChanged, this, &GLContextWnd::transferFunctionChanged);
    // Masks are detached first, so none of them stays current.
    v->transerseMasks([this](VolumeMask* m) { removeVolumeMask(m); });
    if (glReady) {
        ContextGuard guard(this);
        gpu.removeVolume(v);
    }
    // A removed volume must not stay behind as anybody's overlay (its textures are gone).
    clearOverlayVolume(v);
    // Ref views lose the volume through the forwarding in setCurrentVolume.
    if (v == currentVolume) {
        setCurrentVolume(nullptr);
        updateAllViews();
    }
}

void GLContextWnd::clearOverlayVolume(VolumeObject* v)
{
    // Reaches only the root and its direct ref views.
    GLContextWnd* t = top();
    bool changed = false;
    if (t->overlayVolume == v) {
        t->overlayVolume = nullptr;
        changed = true;
    }
    for (GLContextWnd* r : t->refViews) {
        if (r->overlayVolume == v) {
            r->overlayVolume = nullptr;
            changed = true;
        }
    }
    if (changed)
        updateAllViews();
}

void GLContextWnd::addAnnotation(AnnotationObject* a)
{
    if (a)
        connect(a, &SceneObject::modified, this, &GLContextWnd::objectModified, Qt::UniqueConnection);
    updateAllViews();
}

void GLContextWnd::removeAnnotation(AnnotationObject* a)
{
    if (a)
        disconnect(a, &SceneObject::modified, this, &GLContextWnd::objectModified);
    updateAllViews();
}

void GLContextWnd::objectModified() { updateAllViews(); }

void GLContextWnd::addVolumeMask(VolumeMask* m)
{
    if (!m)
        return;
    connect(m, &VolumeMask::maskModified, this, &GLContextWnd::volumeDataModified, Qt::UniqueConnection);
    setCurrentMask(m);
}

void GLContextWnd::removeVolumeMask(VolumeMask* m)
{
    if (!m)
        return;
    disconnect(m, &VolumeMask::maskModified, this, &GLContextWnd::volumeDataModified);
    // Only the current mask is cleared. Ref views are reset directly, so no upload or signal
    // follows.
    if (m != currentMask)
        return;
    currentMask = nullptr;
    for (GLContextWnd* r : refViews)
        if (r->currentMask == m)
            r->currentMask = nullptr;
    updateAllViews();
}

void GLContextWnd::volumeBBXModified()
{
    auto* v = qobject_cast<VolumeObject*>(sender());
    // Only a change to the current volume's box is uploaded, into the root's box buffer.
    if (!v || v != currentVolume)
        return;
    if (glReady) {
        ContextGuard guard(top());
        top()->gpu.writeBoxCorners(v);
    }
    updateAllViews();
}

// ---------------------------------------------------------------------------------------
// Current volume and mask

void GLContextWnd::setCurrentVolume(VolumeObject* v)
{
    // Nothing happens before initializeGL; a view that gets its context later adopts a volume
    // through observeScene.
    if (!glReady)
        return;
    // Every call drops the current mask, even when the volume stays the same.
    if (currentMask) {
        currentMask = nullptr;
        update();
    }
    if (v != currentVolume) {
        VolumeObject* previous = currentVolume;
        // In slice mode, the outgoing volume keeps this view's eye and parallel-plane position for
        // the current orientation, so returning to it restores the view.
        if (previous && sliceMode) {
            const Eigen::Vector3d eye = camera.getEye();
            previous->saveCamPos(getViewOrientation(), eye.data(), camera.getPosOfParallelPlane());
        }
        currentVolume = v;
        if (cursor)
            cursor->setVolume(v);
        if (v) {
            // These copies feed the volume pass's uniforms and the mask upload's size.
            std::copy(v->getSpacing(), v->getSpacing() + 3, spacing);
            std::copy(v->getOrigin(), v->getOrigin() + 3, origin);
            std::copy(v->getDims(), v->getDims() + 3, dims);
        }
        // GPU state is written only by views without a master; ref views use the root's through
        // top().
        if (!masterView) {
            ContextGuard guard(this);
            gpu.dropMask();
            if (v) {
                gpu.writeBoxCorners(v);
                gpu.fillTransferFunctionTable(v);
            }
        }
        emit currentViewChanged(v);
        if (v) {
            const double* saved = v->getSavedCamPos(getViewOrientation());
            // A stored entry holds the eye in xyz and the parallel-plane position at index 3. It
            // is used only in slice mode, when switching from another volume, and when that
            // position is positive; otherwise the camera is fitted again.
            if (previous && sliceMode && saved && saved[3] > 0) {
                camera.setEye(saved);
                camera.setPosOfParallelPlane(saved[3]);
            } else {
                resetCamera();
            }
            setCursorPos(v->getSavedCursorPos());
        }
    }
    // Forwarded on every call, whether or not the volume changed.
    for (GLContextWnd* r : refViews)
        r->setCurrentVolume(v);
}

void GLContextWnd::setCurrentMask(VolumeMask* m)
{
    // A mask of another volume takes two rounds. With A current and mask m of B, the first round
    // sets m, sees no match and calls setCurrentVolume(B), which clears the mask. The second round
    // sets m again, now matches, and uploads.
    while (glReady && m != currentMask) {
        currentMask = m;
        if (m && m->getRefVolume() == currentVolume) {
            if (!masterView) {
                // The one whole-image upload; ref views share this texture.
                ContextGuard guard(this);
                const VolumeImagePointer& image = m->getMaskImage();
                // Uploads the whole mask at the current dims; a null image passes a null pointer.
                gpu.uploadMask(dims, image ? image->GetBufferPointer() : nullptr);
            }
            update();
            emit currentMaskChanged(m);
            for (GLContextWnd* r : refViews)
                r->setCurrentMask(m);
            return;
        }
        if (!m) {
            // The ref views show the master's mask: they drop it too.
            for (GLContextWnd* r : refViews)
                r->setCurrentMask(nullptr);
            update();
            return;
        }
        setCurrentVolume(m->getRefVolume());
    }
}

int GLContextWnd::xyz2ijkv(const double* xyz, int* ijk, int& value) const
{
    // -1 without a current volume; otherwise whatever the volume returns.
    if (!currentVolume)
        return -1;
    return currentVolume->xyz2ijkv(xyz, ijk, value);
}

// ---------------------------------------------------------------------------------------
// Overlay and switches

void GLContextWnd::setOverlayVolume(VolumeObject* v)
{
    overlayVolume = v;
    // The volume and the fusion ratio reach only direct ref views; the matrix goes down through
    // every level.
    for (GLContextWnd* r : refViews)
        r->overlayVolume = v;
    updateAllViews();
}

void GLContextWnd::setOverlayMatrix(const double* m16)
{
    if (!m16)
        return;
    // Sixteen doubles are copied as given.
    std::copy(m16, m16 + 16, overlayMatrix);
    for (GLContextWnd* r : refViews)
        r->setOverlayMatrix(m16);
    updateAllViews();
}

void GLContextWnd::setFusionRatio(float r)
{
    fusionRatio = r;
    for (GLContextWnd* v : refViews)
        v->fusionRatio = r;
    updateAllViews();
}

void GLContextWnd::setBKColor(const float* bottom, const float* top)
{
    if (!bottom)
        return;
    // A missing top colour makes the background flat.
    if (!top)
        top = bottom;
    std::copy(bottom, bottom + 3, bkBottom);
    std::copy(top, top + 3, bkTop);
    update();
}

void GLContextWnd::renderAnnotationOn()
{
    annotationRenderingOn = true;
    update();
}

void GLContextWnd::renderAnnotationOff()
{
    annotationRenderingOn = false;
    update();
}

void GLContextWnd::setVolumeRenderingOnOff(bool on)
{
    volumeRenderingOn = on;
    update();
}

void GLContextWnd::setProjectionMode(bool parallel)
{
    if (parallel) {
        camera.setProjectionMode(1);
        // The parallel plane goes to the anchor's depth. fabs is needed because a point in front
        // of the camera has negative z in the camera frame.
        camera.setAbsPosOfParallelPlane(std::fabs(camera.getAnchor().z()));
    } else {
        camera.setProjectionMode(0);
    }
    update();
}

void GLContextWnd::setVolumeRenderingMode(int m)
{
    // Mode 0 selects iso rendering and any other value turns it off. No repaint is requested here.
    if (currentVolume)
        currentVolume->setISORenderingMode(m == 0);
}

// ---------------------------------------------------------------------------------------
// Camera placement

void GLContextWnd::resetCamera()
{
    // Bounds are kept as xmin, xmax, ymin, ymax, zmin, zmax. The first box copies in, and later
    // boxes widen it.
    double joint[6] = {0, 0, 0, 0, 0, 0};
    bool any = false;
    auto merge = [&](const double* b) {
        if (!any) {
            std::copy(b, b + 6, joint);
            any = true;
            return;
        }
        for (int a = 0; a < 3; ++a) {
            joint[2 * a] = std::min(joint[2 * a], b[2 * a]);
            joint[2 * a + 1] = std::max(joint[2 * a + 1], b[2 * a + 1]);
        }
    };
    if (Scene* scene = Scene::getInstance()) {
        for (PointSetObject* obj : scene->getPolyDataCollection()) {
            double b[6];
            if (obj && obj->isVisible() && obj->getBoundsInWorld(b))
                merge(b);
        }
    }
    if (currentVolume) {
        const double* c = currentVolume->getBBX();
        // Volume corners 0 and 7 are taken as the minimum and maximum corners.
        const double b[6] = {c[0], c[21], c[1], c[22], c[2], c[23]};
        merge(b);
    }
    // With no visible object and no volume, the camera stays as it was.
    if (!any)
        return;
    const double extent = std::max({joint[1] - joint[0], joint[3] - joint[2], joint[5] - joint[4]});
    // The anchor gets 3 x the largest extent; bounds 0..200, 0..100 and 0..50 give 600.
    camera.setAnchor(3.0 * extent);
    const Eigen::Vector3d centre((joint[0] + joint[1]) / 2, (joint[2] + joint[3]) / 2, (joint[4] + joint[5]) / 2);
    const Eigen::Matrix3d R = camera.getqc().toRotationMatrix();
    // The centre is taken into the camera frame, and its difference from the anchor goes to
    // moveCameraFrame; an anchor already on the centre gets a zero move. The orientation is kept.
    const Eigen::Vector3d inCamera = R.transpose() * (centre - camera.getEye());
    const Eigen::Vector3d move = inCamera - camera.getAnchor();
    camera.moveCameraFrame(move.x(), move.y(), move.z());
}

void GLContextWnd::setCameraToViewPlane(Plane* plane, bool fit)
{
    if (!plane)
        return;
    const Eigen::Vector3d n(plane->getNormal());
    const Eigen::Vector3d up(plane->getUp());
    if (fit) {
        const Eigen::Vector3d v1(plane->getV1()), v2(plane->getV2()), v3(plane->getV3()), v4(plane->getV4());
        const Eigen::Vector3d centre = (v1 + v2 + v3 + v4) / 4.0;
        // a and b are the plane's side lengths along v1-v2 and v2-v3, and r is the widget's aspect
        // ratio.
        const double a = (v1 - v2).norm();
        const double b = (v2 - v3).norm();
        const double r = height() > 0 ? double(width()) / height() : 1.0;
        // The FOV is in degrees, so FOV x pi / 360 is half the angle in radians.
        const double t = std::tan(camera.getFOV() * M_PI / 360.0);
        // A plane wider than the window's aspect is fitted by width, otherwise by height. For a =
        // 200, b = 100, r = 1.5 and FOV 30: 200 / 1.5 = 133.3, and d = 66.7 / tan 15 degrees,
        // which is about 248.8.
        const double d = ((b > 0 && r < a / b) ? a / r : b) * 0.5 / t;
        // The eye sits on the normal's side, so the camera looks along -n at the plane.
        const Eigen::Vector3d eye = centre + d * n;
        camera.setCameraPose(eye.data(), centre.data(), up.data());
        camera.setAbsPosOfParallelPlane(d);
    } else {
        const Eigen::Matrix3d R = camera.getqc().toRotationMatrix();
        // If the camera's z axis already equals n and its y axis equals up, nothing moves. The
        // dot-product test assumes unit vectors.
        if (std::fabs(R.col(2).dot(n) - 1.0) < 1e-9 && std::fabs(R.col(1).dot(up) - 1.0) < 1e-9)
            return;
        const Eigen::Vector3d pos(plane->getPosition());
        // The anchor's z is negative in front of the camera, so the eye lands |z| along +n from
        // the plane's position, keeping the anchor depth.
        const Eigen::Vector3d eye = pos - camera.getAnchor().z() * n;
        camera.setCameraPose(eye.data(), pos.data(), up.data());
    }
    updateViewLables(plane);
}

// The default hooks do nothing; GL3DWnd overrides captureScreen, paintSurfModel, paintAnnotation
// and renderVolume.
void GLContextWnd::projectPointToSlice(double*) { }
void GLContextWnd::captureScreen() { }
void GLContextWnd::paintSurfModel() { }
void GLContextWnd::paintAnnotation() { }
void GLContextWnd::renderVolume() { }
void GLContextWnd::updateViewLables(Plane*) { }

// ---------------------------------------------------------------------------------------
// Lookups (always the top master's objects)

unsigned GLContextWnd::getShaderProgram(int index) const { return shaderPrograms.programId(index); }

// Returns 0 for a missing or unlinked program, and callers treat 0 as a reason to skip the pass.
unsigned GLContextWnd::usableProgram(int slot)
{
    QOpenGLShaderProgram* p = shaderPrograms.program(slot);
    return p && p->isLinked() ? p->programId() : 0u;
}

unsigned GLContextWnd::getBufferId(PointSetObject* obj, int index) const { return top()->gpu.bufferId(obj, index); }

const unsigned* GLContextWnd::getCurrentTex() const
{
    const GLContextWnd* t = top();
    // Both this view and the root need a current volume; the textures returned are the root's
    // current volume's.
    if (!currentVolume || !t->currentVolume)
        return nullptr;
    return getVolumeActor(t->currentVolume);
}

const unsigned* GLContextWnd::getVolumeActor(VolumeObject* v) const { return top()->gpu.volumeTextures(v); }

unsigned GLContextWnd::getMaskTex() const { return top()->gpu.maskTexture(); }

unsigned GLContextWnd::getOverlayTex() const
{
    if (!overlayVolume)
        return 0;
    const unsigned* pair = getVolumeActor(overlayVolume);
    // Only the first texture of the volume's pair is used.
    return pair ? pair[0] : 0;
}

unsigned GLContextWnd::getColorTableBuffer() const { return top()->gpu.colorTable(); }

unsigned GLContextWnd::getLabelColorTableBuffer() const { return top()->gpu.labelColorTable(); }

QOpenGLBuffer* GLContextWnd::getBBXBuffer() { return top()->gpu.boxBuffers(); }

// ---------------------------------------------------------------------------------------
// GPU copies

void GLContextWnd::initLabelColorTable(float* table) { GpuCopies::fillLabelColorTable(table); }

void GLContextWnd::getLabelColor(int label, float* rgb)
{
    if (!rgb)
        return;
    const int entry = labelcolors::entryIndex(label);
    GLContextWnd* t = top();
    // Falls back to the out-of-range colour for an unknown label, an unready root or a failed
    // read.
    if (entry >= 0 && t->glReady) {
        ContextGuard guard(t);
        if (t->gpu.readLabelColor(entry, rgb))
            return;
    }
    std::copy(labelcolors::kOutOfRange, labelcolors::kOutOfRange + 3, rgb);
}

void GLContextWnd::transferFunctionChanged()
{
    auto* v = qobject_cast<VolumeObject*>(sender());
    if (!v)
        return;
    GLContextWnd* t = top();
    if (t->glReady) {
        ContextGuard guard(t);
        // Refills the table for the sending volume whether or not it is current.
        t->gpu.fillTransferFunctionTable(v);
    }
    updateAllViews();
}

void GLContextWnd::generateOpenGLBuffersForPolyData(PointSetObject* obj) { gpu.addPointSet(obj); }

void GLContextWnd::generateOpenGLTexturesForVolumeData(VolumeObject* v) { gpu.addVolume(v, shaderPrograms); }

void GLContextWnd::calculateVolumeGradients(const unsigned* textures, const unsigned* d, const double* sp)
{
    const unsigned program = usableProgram(kVolumeGradient);
    // The gradient pass receives both the program and whether it is usable.
    gradientpass::run(program, program != 0, textures, d, sp);
}

void GLContextWnd::volumeDataModified(uint i, uint j, uint k, uint width, uint height, uint depth, short* data)
{
    auto* m = qobject_cast<VolumeMask*>(sender());
    GLContextWnd* t = top();
    // Only edits to the root's current mask reach its texture, and only the given region is
    // rewritten.
    if (!m || m != t->currentMask || !data || !t->glReady || !t->gpu.maskTexture())
        return;
    {
        ContextGuard guard(t);
        t->gpu.updateMaskRegion(i, j, k, width, height, depth, data);
        t->testError(TARVEX_GL_WHERE);
    }
    updateAllViews();
}

void GLContextWnd::polyDataModified(int buffer)
{
    auto* obj = qobject_cast<PointSetObject*>(sender());
    GLContextWnd* t = top();
    // Only objects that already have buffers in the root are refreshed.
    if (!obj || !t->glReady || !t->gpu.hasPointSet(obj))
        return;
    {
        ContextGuard guard(t);
        t->gpu.refillPointSet(obj, buffer);
    }
    updateAllViews();
}

void GLContextWnd::polyDataUpdated(int buffer, uint start, uint byteSize)
{
    auto* obj = qobject_cast<PointSetObject*>(sender());
    GLContextWnd* t = top();
    if (!obj || !t->glReady || !t->gpu.hasPointSet(obj))
        return;
    {
        ContextGuard guard(t);
        t->gpu.updatePointSetRange(obj, buffer, start, byteSize);
    }
    updateAllViews();
}

// ---------------------------------------------------------------------------------------
// Frame buffers and frame

void GLContextWnd::createFrameBuffer(int width, int height)
{
    if (!glReady)
        return;
    // Resizes to exactly the requested size; the GL3DWnd override only grows.
    frame.resize(width, height);
}

void GLContextWnd::paintBackground()
{
    // Program 0 uses the fixed pipeline, so the vertex colours blend from the bottom colour to the
    // top colour. Callers switch the depth test off around this.
    glUseProgram(0);
    glBegin(GL_QUADS);
    glColor3fv(bkBottom);
    glVertex2f(-1.f, -1.f);
    glVertex2f(1.f, -1.f);
    glColor3fv(bkTop);
    glVertex2f(1.f, 1.f);
    glVertex2f(-1.f, 1.f);
    glEnd();
}

void GLContextWnd::paintAnnotationModel()
{
    Scene* scene = Scene::getInstance();
    if (!scene)
        return;
    for (AnnotationObject* a : scene->getAnnotationCollection()) {
        // Children, the 3-D cursor (paintGL draws it separately) and hidden annotations are
        // skipped.
        if (!a || a->getParent() || static_cast<AnnotationObject*>(cursor) == a || !a->isVisible())
            continue;
        FrameTargets::selectOutputs(a->isHiddingFromIDBuffer() ? 1 : 2);
        a->drawSelf(this);
    }
}

void GLContextWnd::resizeEvent(QResizeEvent* event)
{
    const QWindow* shown = window()->windowHandle();
    // The flag holds only while QOpenGLWidget::resizeEvent runs, which is when resizeGL and a
    // repaint may follow.
    resizingUnseen = !shown || !shown->isExposed();
    QOpenGLWidget::resizeEvent(event);
    resizingUnseen = false;
}

void GLContextWnd::paintGL()
{
    if (frameUnseen())
        return;
    testError(TARVEX_GL_WHERE);
    // Nothing to draw with: the master has not built the programs yet or has cleaned up, or
    // the frame buffers could not be completed (logged when they were built).
    const unsigned resolveProgram = usableProgram(kMultisampleResolve);
    // Shown without a resize first: the buffers take the camera's size.
    if (glReady && frame.width() == 0)
        createFrameBuffer(camera.getWidth(), camera.getHeight());
    if (!glReady || !frame.isComplete() || shaderPrograms.isEmpty() || !resolveProgram)
        return;
    const int cw = camera.getWidth();
    const int ch = camera.getHeight();
    // The frame is drawn at the camera's size, not the widget's.
    glViewport(0, 0, cw, ch);
    frame.beginFrame();

    FrameTargets::selectOutputs(1);
    glDisable(GL_DEPTH_TEST);
    paintBackground();
    glEnable(GL_DEPTH_TEST);
    // Later passes use LEQUAL, so a surface at the same depth as earlier output still draws.
    glDepthFunc(GL_LEQUAL);

    FrameTargets::selectOutputs(3);
    renderVolume();
    if (cursor)
        cursor->drawSelf(this);
    paintSurfModel();
    paintAnnotationModel();
    if (annotationRenderingOn) {
        FrameTargets::selectOutputs(1);
        paintAnnotation();
    }

    frame.resolve(resolveProgram);

    // Inside a QOpenGLWidget the widget's own frame buffer is the target, never 0.
    const qreal dpr = devicePixelRatioF();
    // Stretches the camera frame to the widget's device pixels; an 800 x 600 widget at ratio 2
    // gets 1600 x 1200.
    frame.blitTo(defaultFramebufferObject(), cw, ch, int(width() * dpr), int(height() * dpr));
}

// ---------------------------------------------------------------------------------------
// Text

void GLContextWnd::renderText(const char* str, int anchor, int size, const float* rgba)
{
    // Text is placed by the widget's logical size, not the camera's.
    text.drawAnchored(str, anchor, size, rgba, width(), height(), usableProgram(kOverlayText));
}

void GLContextWnd::renderText(const char* str, float x, float y, int size, const float* rgba)
{
    text.drawAt(str, x, y, size, rgba, width(), height(), usableProgram(kOverlayText));
}

void GLContextWnd::testError(const QString& where) { glhelpers::logPendingError(where); }
