#include <GL/glew.h>

#include "views/GLContextWnd.h"

#include "scene/annotations/AnnotationObject.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/model/Scene.h"
#include "scene/pointsets/PointSetObject.h"
#include "shell/log/Log.h"
#include "views/GLTextLayout.h"
#include "views/LabelColors.h"

#include <QColor>
#include <QFileInfo>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>
#include <QSurface>

#include <itkCovariantVector.h>
#include <itkImage.h>
#include <vtkColorTransferFunction.h>
#include <vtkPiecewiseFunction.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstring>

#define GLWND_WHERE (QStringLiteral("%1: %2").arg(QFileInfo(QStringLiteral(__FILE__)).fileName()).arg(__LINE__))

namespace {

// A 2-D texture clamped at its edges with the given filter, unbound again.
GLuint createClampedTexture2D(GLenum filter)
{
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLint(filter));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLint(filter));
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

constexpr int kTfEntries = 6001;
constexpr int kTfOffset = 3000;

constexpr unsigned kBoxIndices[36] = {0, 1, 4, 1, 5, 4, 4, 5, 6, 5, 7, 6, 7, 2, 6, 7, 3, 2,
                                      2, 3, 1, 0, 2, 1, 1, 3, 5, 3, 7, 5, 0, 4, 2, 4, 6, 2};

const GLenum kDrawBuffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};

bool programUsable(int index)
{
    QOpenGLShaderProgram* p = GLContextWnd::shaderPrograms.program(index);
    return p && p->isLinked();
}

} // namespace

// Makes a view's context current for a slot and afterwards puts back whatever context (and
// surface) was current before: slots run from inside other views' handlers and paints.
class GLContextWnd::ContextGuard
{
public:
    explicit ContextGuard(GLContextWnd* view)
        : previous(QOpenGLContext::currentContext())
        , previousSurface(previous ? previous->surface() : nullptr)
        , view(view)
    {
        view->makeCurrent();
    }
    ~ContextGuard()
    {
        if (previous && previousSurface) {
            if (QOpenGLContext::currentContext() != previous || previous->surface() != previousSurface)
                previous->makeCurrent(previousSurface);
        } else {
            view->doneCurrent();
        }
    }
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;

private:
    QOpenGLContext* previous;
    QSurface* previousSurface;
    GLContextWnd* view;
};

ShaderProgramTable GLContextWnd::shaderPrograms;

GLContextWnd::GLContextWnd(QWidget* parent)
    : QOpenGLWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_MouseTracking);
    setContextMenuPolicy(Qt::CustomContextMenu);
    // The main window (TarvexGUI::getInstance()) is taken here once the shell exists; until
    // then the view behaves as in the normal interaction mode with no tool open.
    if (Scene* scene = Scene::getInstance())
        cursor = scene->getCurosr3D();
    bbxBuffer[0] = QOpenGLBuffer(QOpenGLBuffer::VertexBuffer);
    bbxBuffer[1] = QOpenGLBuffer(QOpenGLBuffer::IndexBuffer);
}

GLContextWnd::~GLContextWnd()
{
    cleanup();
    volumeActors.clear();
    modelActors.clear();
    refViews.clear();
}

GLContextWnd* GLContextWnd::top()
{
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
    if (!glReady || !context())
        return;
    ContextGuard guard(this);
    for (auto& entry : modelActors)
        glDeleteBuffers(2, entry.second.data());
    modelActors.clear();
    for (auto& entry : volumeActors)
        glDeleteTextures(2, entry.second.data());
    volumeActors.clear();
    glDeleteTextures(4, multiSampleTex);
    std::fill(std::begin(multiSampleTex), std::end(multiSampleTex), 0u);
    glDeleteFramebuffers(1, &multiSampleFBO);
    multiSampleFBO = 0;
    delete resolveFBO;
    resolveFBO = nullptr;
    fbWidth = fbHeight = 0;
    frameBufferComplete = false;
    glDeleteTextures(1, &glyphTex);
    glDeleteBuffers(1, &glyphBuffer);
    glyphTex = glyphBuffer = 0;
    glDeleteTextures(1, &maskTex);
    maskTex = 0;
    glDeleteBuffers(1, &colorTableBuffer);
    glDeleteBuffers(1, &labelColorTableBuffer);
    colorTableBuffer = labelColorTableBuffer = 0;
    glDeleteTextures(1, &oitHeadTex);
    glDeleteTextures(1, &oitListTex);
    glDeleteBuffers(1, &oitClearBuffer);
    glDeleteBuffers(1, &oitListBuffer);
    glDeleteBuffers(1, &oitCounterBuffer);
    oitHeadTex = oitListTex = oitClearBuffer = oitListBuffer = oitCounterBuffer = 0;
    bbxBuffer[0].destroy();
    bbxBuffer[1].destroy();
    if (!masterView)
        shaderPrograms.clear();
    if (ftFace)
        FT_Done_Face(static_cast<FT_Face>(ftFace));
    if (ftLibrary)
        FT_Done_FreeType(static_cast<FT_Library>(ftLibrary));
    ftFace = ftLibrary = nullptr;
    glReady = false;
}

void GLContextWnd::initializeGL()
{
    glewExperimental = GL_TRUE;
    const GLenum glewStatus = glewInit();
    if (glewStatus != GLEW_OK) {
        LOG << "failed to initialize GLEW";
        return;
    }
    glGetError(); // glewInit may leave GL_INVALID_ENUM behind on some drivers

    if (!masterView) {
        LOG << QStringLiteral("OpenGL Version: %1").arg(reinterpret_cast<const char*>(glGetString(GL_VERSION)));
        const QString vendor = QString::fromLatin1(reinterpret_cast<const char*>(glGetString(GL_VENDOR)));
        if (vendor.contains(QLatin1String("NVIDIA")) || vendor.contains(QLatin1String("ATI")))
            LOG << "GPU detected";
        // The gradient mode (GPU gradients for those vendors, processor gradients otherwise)
        // is handed to the main window (TarvexGUI::setCPUGradMode) once the shell exists.

        glCreateBuffers(1, &colorTableBuffer);
        glNamedBufferData(colorTableBuffer, kTfEntries * 4 * sizeof(float), nullptr, GL_DYNAMIC_DRAW);
        glCreateBuffers(1, &labelColorTableBuffer);
        glNamedBufferData(labelColorTableBuffer, labelcolors::kCount * 4 * sizeof(float), nullptr, GL_STATIC_DRAW);
        if (void* p = glMapNamedBuffer(labelColorTableBuffer, GL_WRITE_ONLY)) {
            initLabelColorTable(static_cast<float*>(p));
            glUnmapNamedBuffer(labelColorTableBuffer);
        }
        bbxBuffer[0].create();
        bbxBuffer[0].setUsagePattern(QOpenGLBuffer::StaticDraw);
        bbxBuffer[0].bind();
        bbxBuffer[0].allocate(24 * sizeof(float));
        bbxBuffer[0].release();
        bbxBuffer[1].create();
        bbxBuffer[1].setUsagePattern(QOpenGLBuffer::StaticDraw);
        bbxBuffer[1].bind();
        bbxBuffer[1].allocate(kBoxIndices, sizeof(kBoxIndices));
        bbxBuffer[1].release();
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

    // Text.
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
    glyphTex = createClampedTexture2D(GL_LINEAR);
    glGenBuffers(1, &glyphBuffer);

    // Translucency resources; the 3-D view gives them their sizes.
    // The head pointers are integer texels: an integer texture with linear filtering is
    // incomplete and reads as 0, which would discard every translucent fragment.
    oitHeadTex = createClampedTexture2D(GL_NEAREST);
    glGenTextures(1, &oitListTex);
    glGenBuffers(1, &oitClearBuffer);
    glGenBuffers(1, &oitListBuffer);
    glCreateBuffers(1, &oitCounterBuffer);
    glNamedBufferData(oitCounterBuffer, 4, nullptr, GL_DYNAMIC_COPY);

    // Multisample frame buffer. llvmpipe offers 4 samples, not 8.
    GLint maxColor = 0, maxDepth = 0;
    glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &maxColor);
    glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &maxDepth);
    sampleCount = std::max(1, std::min({8, int(maxColor), int(maxDepth)}));
    glGenTextures(4, multiSampleTex);
    glGenFramebuffers(1, &multiSampleFBO);
    glReady = true;
    createFrameBuffer(camera.getWidth(), camera.getHeight());

    observeScene();
    resetCamera();
}

void GLContextWnd::resizeGL(int w, int h)
{
    if (!camera.isAutoMode())
        return;
    camera.setResolution(w, h);
    createFrameBuffer(camera.getWidth(), camera.getHeight());
}

void GLContextWnd::observeScene()
{
    Scene* scene = Scene::getInstance();
    if (masterView || !scene)
        return;
    connect(scene, &Scene::addPolyDataEvent, this, &GLContextWnd::addPolyDataObject, Qt::UniqueConnection);
    connect(scene, &Scene::deletePolyDataEvent, this, &GLContextWnd::removePolyDataObject, Qt::UniqueConnection);
    connect(scene, &Scene::addVolumeEvent, this, &GLContextWnd::addVolumeObject, Qt::UniqueConnection);
    connect(scene, &Scene::deleteVolumeEvent, this, &GLContextWnd::removeVolumeObject, Qt::UniqueConnection);
    connect(scene, &Scene::addAnnotationEvent, this, &GLContextWnd::addAnnotation, Qt::UniqueConnection);
    connect(scene, &Scene::deleteAnnotationEvent, this, &GLContextWnd::removeAnnotation, Qt::UniqueConnection);

    for (AnnotationObject* a : scene->getAnnotationCollection())
        if (a && !a->getParent())
            connect(a, &SceneObject::modified, this, &GLContextWnd::objectModified, Qt::UniqueConnection);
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
        if (!volumeActors.count(v)) {
            ContextGuard guard(this);
            generateOpenGLTexturesForVolumeData(v);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Master and ref views

void GLContextWnd::setMasterView(GLContextWnd* master)
{
    if (master == masterView || master == this)
        return;
    if (masterView) {
        disconnect(masterView, &QObject::destroyed, this, &GLContextWnd::onMasterViewDelete);
        disconnect(this, &QObject::destroyed, masterView, &GLContextWnd::onRefViewDelete);
        auto& refs = masterView->refViews;
        refs.erase(std::remove(refs.begin(), refs.end(), this), refs.end());
    }
    masterView = master;
    if (master) {
        master->refViews.push_back(this);
        connect(master, &QObject::destroyed, this, &GLContextWnd::onMasterViewDelete);
        connect(this, &QObject::destroyed, master, &GLContextWnd::onRefViewDelete);
    }
    if (!glReady)
        return;
    if (master)
        master->setCurrentVolume(master->getCurrentVolume());
    else
        setCurrentVolume(nullptr);
}

void GLContextWnd::addRefView(GLContextWnd* view)
{
    refViews.push_back(view);
}

void GLContextWnd::onMasterViewDelete()
{
    masterView = nullptr;
    update();
}

void GLContextWnd::onRefViewDelete()
{
    QObject* s = sender();
    refViews.erase(std::remove_if(refViews.begin(), refViews.end(),
                                  [s](GLContextWnd* v) { return static_cast<QObject*>(v) == s; }),
                   refViews.end());
}

void GLContextWnd::updateAllViews()
{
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
        if (!modelActors.count(obj)) {
            obj->transerseObjectTree([this](PointSetObject* o) {
                connect(o, &SceneObject::modified, this, &GLContextWnd::objectModified, Qt::UniqueConnection);
                connect(o, &PointSetObject::poseChanged, this, &GLContextWnd::objectModified, Qt::UniqueConnection);
                connect(o, &PointSetObject::polyDataModified, this, &GLContextWnd::polyDataModified,
                        Qt::UniqueConnection);
                connect(o, &PointSetObject::polyDataUpdated, this, &GLContextWnd::polyDataUpdated,
                        Qt::UniqueConnection);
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
    obj->transerseObjectTree([this](PointSetObject* o) {
        disconnect(o, &SceneObject::modified, this, &GLContextWnd::objectModified);
        disconnect(o, &PointSetObject::poseChanged, this, &GLContextWnd::objectModified);
        disconnect(o, &PointSetObject::polyDataModified, this, &GLContextWnd::polyDataModified);
        disconnect(o, &PointSetObject::polyDataUpdated, this, &GLContextWnd::polyDataUpdated);
    });
    if (glReady) {
        ContextGuard guard(this);
        obj->transerseObjectTree([this](PointSetObject* o) { deleteObjectBuffers(o); });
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
    connect(v, &VolumeObject::renderingSettingChanged, this, &GLContextWnd::transferFunctionChanged,
            Qt::UniqueConnection);
    v->transerseMasks([this](VolumeMask* m) { addVolumeMask(m); });
    if (glReady) {
        ContextGuard guard(this);
        if (!volumeActors.count(v))
            generateOpenGLTexturesForVolumeData(v);
    }
    setCurrentVolume(v);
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
    v->transerseMasks([this](VolumeMask* m) { removeVolumeMask(m); });
    if (glReady) {
        ContextGuard guard(this);
        deleteVolumeTextures(v);
    }
    // A removed volume must not stay behind as anybody's overlay (its textures are gone).
    clearOverlayVolume(v);
    if (v == currentVolume) {
        setCurrentVolume(nullptr);
        updateAllViews();
    }
}

void GLContextWnd::clearOverlayVolume(VolumeObject* v)
{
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

void GLContextWnd::objectModified()
{
    updateAllViews();
}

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
    if (!v || v != currentVolume)
        return;
    if (glReady) {
        ContextGuard guard(top());
        top()->writeBBXBuffer(v);
    }
    updateAllViews();
}

// ---------------------------------------------------------------------------------------
// Current volume and mask

void GLContextWnd::setCurrentVolume(VolumeObject* v)
{
    if (!glReady)
        return;
    if (currentMask) {
        currentMask = nullptr;
        update();
    }
    if (v != currentVolume) {
        VolumeObject* previous = currentVolume;
        if (previous && sliceMode) {
            const Eigen::Vector3d eye = camera.getEye();
            previous->saveCamPos(getViewOrientation(), eye.data(), camera.getPosOfParallelPlane());
        }
        currentVolume = v;
        if (cursor)
            cursor->setVolume(v);
        if (v) {
            std::copy(v->getSpacing(), v->getSpacing() + 3, spacing);
            std::copy(v->getOrigin(), v->getOrigin() + 3, origin);
            std::copy(v->getDims(), v->getDims() + 3, dims);
        }
        if (!masterView) {
            ContextGuard guard(this);
            glDeleteTextures(1, &maskTex);
            maskTex = 0;
            if (v) {
                writeBBXBuffer(v);
                fillTransferFunctionTable(v);
            }
        }
        emit currentViewChanged(v);
        if (v) {
            const double* saved = v->getSavedCamPos(getViewOrientation());
            if (previous && sliceMode && saved && saved[3] > 0) {
                camera.setEye(saved);
                camera.setPosOfParallelPlane(saved[3]);
            } else {
                resetCamera();
            }
            // The picking code moves the cursor and the slices together; here the cursor
            // alone takes the volume's saved position.
            if (cursor && !masterView)
                cursor->setPosition(v->getSavedCursorPos());
        }
    }
    for (GLContextWnd* r : refViews)
        r->setCurrentVolume(v);
}

void GLContextWnd::setCurrentMask(VolumeMask* m)
{
    while (glReady && m != currentMask) {
        currentMask = m;
        if (m && m->getRefVolume() == currentVolume) {
            if (!masterView) {
                // The one whole-image upload; ref views share this texture.
                ContextGuard guard(this);
                if (!maskTex) {
                    glGenTextures(1, &maskTex);
                    glBindTexture(GL_TEXTURE_3D, maskTex);
                    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
                    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
                    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_BORDER);
                    const GLint border[4] = {0, 0, 0, 0};
                    glTexParameterIiv(GL_TEXTURE_3D, GL_TEXTURE_BORDER_COLOR, border);
                    glTexStorage3D(GL_TEXTURE_3D, 1, GL_R16I, GLsizei(dims[0]), GLsizei(dims[1]), GLsizei(dims[2]));
                    testError(GLWND_WHERE);
                } else {
                    glBindTexture(GL_TEXTURE_3D, maskTex);
                }
                const VolumeImagePointer& image = m->getMaskImage();
                if (image)
                    glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, GLsizei(dims[0]), GLsizei(dims[1]), GLsizei(dims[2]),
                                    GL_RED_INTEGER, GL_SHORT, image->GetBufferPointer());
                glBindTexture(GL_TEXTURE_3D, 0);
            }
            update();
            emit currentMaskChanged(m);
            for (GLContextWnd* r : refViews)
                r->setCurrentMask(m);
            return;
        }
        if (!m)
            return;
        setCurrentVolume(m->getRefVolume());
    }
}

int GLContextWnd::xyz2ijkv(const double* xyz, int* ijk, int& value) const
{
    if (!currentVolume)
        return -1;
    return currentVolume->xyz2ijkv(xyz, ijk, value);
}

// ---------------------------------------------------------------------------------------
// Overlay and switches

void GLContextWnd::setOverlayVolume(VolumeObject* v)
{
    overlayVolume = v;
    for (GLContextWnd* r : refViews)
        r->overlayVolume = v;
    updateAllViews();
}

void GLContextWnd::setOverlayMatrix(const double* m16)
{
    if (!m16)
        return;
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
        camera.setAbsPosOfParallelPlane(std::fabs(camera.getAnchor().z()));
    } else {
        camera.setProjectionMode(0);
    }
    update();
}

void GLContextWnd::setVolumeRenderingMode(int m)
{
    if (currentVolume)
        currentVolume->setISORenderingMode(m == 0);
}

// ---------------------------------------------------------------------------------------
// Camera placement

void GLContextWnd::resetCamera()
{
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
        const double b[6] = {c[0], c[21], c[1], c[22], c[2], c[23]};
        merge(b);
    }
    if (!any)
        return;
    const double extent = std::max({joint[1] - joint[0], joint[3] - joint[2], joint[5] - joint[4]});
    camera.setAnchor(3.0 * extent);
    const Eigen::Vector3d centre((joint[0] + joint[1]) / 2, (joint[2] + joint[3]) / 2, (joint[4] + joint[5]) / 2);
    const Eigen::Matrix3d R = camera.getqc().toRotationMatrix();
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
        const double a = (v1 - v2).norm();
        const double b = (v2 - v3).norm();
        const double r = height() > 0 ? double(width()) / height() : 1.0;
        const double t = std::tan(camera.getFOV() * M_PI / 360.0);
        const double d = ((b > 0 && r < a / b) ? a / r : b) * 0.5 / t;
        const Eigen::Vector3d eye = centre + d * n;
        camera.setCameraPose(eye.data(), centre.data(), up.data());
        camera.setAbsPosOfParallelPlane(d);
    } else {
        const Eigen::Matrix3d R = camera.getqc().toRotationMatrix();
        if (std::fabs(R.col(2).dot(n) - 1.0) < 1e-9 && std::fabs(R.col(1).dot(up) - 1.0) < 1e-9)
            return;
        const Eigen::Vector3d pos(plane->getPosition());
        const Eigen::Vector3d eye = pos - camera.getAnchor().z() * n;
        camera.setCameraPose(eye.data(), pos.data(), up.data());
    }
    updateViewLables(plane);
}

void GLContextWnd::projectPointToSlice(double*) {}
void GLContextWnd::captureScreen() {}
void GLContextWnd::paintSurfModel() {}
void GLContextWnd::paintAnnotation() {}
void GLContextWnd::renderVolume() {}
void GLContextWnd::updateViewLables(Plane*) {}

// ---------------------------------------------------------------------------------------
// Lookups (always the top master's objects)

unsigned GLContextWnd::getShaderProgram(int index) const
{
    return shaderPrograms.programId(index);
}

unsigned GLContextWnd::getBufferId(PointSetObject* obj, int index) const
{
    const auto& actors = top()->modelActors;
    auto it = actors.find(obj);
    if (it == actors.end() || index < 0 || index > 1)
        return 0;
    return it->second[index];
}

const unsigned* GLContextWnd::getCurrentTex() const
{
    const GLContextWnd* t = top();
    if (!currentVolume || !t->currentVolume)
        return nullptr;
    return getVolumeActor(t->currentVolume);
}

const unsigned* GLContextWnd::getVolumeActor(VolumeObject* v) const
{
    const auto& actors = top()->volumeActors;
    auto it = actors.find(v);
    return it == actors.end() ? nullptr : it->second.data();
}

unsigned GLContextWnd::getMaskTex() const
{
    return top()->maskTex;
}

unsigned GLContextWnd::getOverlayTex() const
{
    if (!overlayVolume)
        return 0;
    const unsigned* pair = getVolumeActor(overlayVolume);
    return pair ? pair[0] : 0;
}

unsigned GLContextWnd::getColorTableBuffer() const
{
    return top()->colorTableBuffer;
}

unsigned GLContextWnd::getLabelColorTableBuffer() const
{
    return top()->labelColorTableBuffer;
}

QOpenGLBuffer* GLContextWnd::getBBXBuffer()
{
    return top()->bbxBuffer;
}

// ---------------------------------------------------------------------------------------
// GPU copies

void GLContextWnd::initLabelColorTable(float* table)
{
    for (int vi = 0; vi < 10; ++vi)
        for (int si = 0; si < 10; ++si)
            for (int hi = 0; hi < 12; ++hi) {
                const QColor c = QColor::fromHsv(hi * 30, 255 - si * 25, 255 - vi * 25, 255);
                float* e = table + ((vi * 10 + si) * 12 + hi) * 4;
                e[0] = float(c.redF());
                e[1] = float(c.greenF());
                e[2] = float(c.blueF());
                e[3] = 0.0f;
            }
}

void GLContextWnd::getLabelColor(int label, float* rgb)
{
    if (!rgb)
        return;
    const int entry = labelcolors::entryIndex(label);
    GLContextWnd* t = top();
    if (entry < 0 || !t->glReady || !t->labelColorTableBuffer) {
        std::copy(labelcolors::kOutOfRange, labelcolors::kOutOfRange + 3, rgb);
        return;
    }
    ContextGuard guard(t);
    const void* p = glMapNamedBufferRange(t->labelColorTableBuffer, GLintptr(entry) * 4 * sizeof(float),
                                          3 * sizeof(float), GL_MAP_READ_BIT);
    if (!p) {
        std::copy(labelcolors::kOutOfRange, labelcolors::kOutOfRange + 3, rgb);
        return;
    }
    std::memcpy(rgb, p, 3 * sizeof(float));
    glUnmapNamedBuffer(t->labelColorTableBuffer);
}

void GLContextWnd::fillTransferFunctionTable(VolumeObject* v)
{
    if (!v || !colorTableBuffer || !v->getCtf() || !v->getOtf())
        return;
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, colorTableBuffer);
    auto* p = static_cast<float*>(glMapNamedBuffer(colorTableBuffer, GL_WRITE_ONLY));
    if (p) {
        for (int i = 0; i < kTfEntries; ++i) {
            double rgb[3];
            const double x = i - kTfOffset;
            v->getCtf()->GetColor(x, rgb);
            p[4 * i] = float(rgb[0]);
            p[4 * i + 1] = float(rgb[1]);
            p[4 * i + 2] = float(rgb[2]);
            p[4 * i + 3] = float(v->getOtf()->GetValue(x));
        }
        glUnmapNamedBuffer(colorTableBuffer);
    }
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
}

void GLContextWnd::transferFunctionChanged()
{
    auto* v = qobject_cast<VolumeObject*>(sender());
    if (!v)
        return;
    GLContextWnd* t = top();
    if (t->glReady) {
        ContextGuard guard(t);
        t->fillTransferFunctionTable(v);
    }
    updateAllViews();
}

void GLContextWnd::writeBBXBuffer(VolumeObject* v)
{
    if (!v || !bbxBuffer[0].isCreated())
        return;
    const double* c = v->getBBX();
    float corners[24];
    for (int i = 0; i < 24; ++i)
        corners[i] = float(c[i]);
    bbxBuffer[0].bind();
    bbxBuffer[0].write(0, corners, sizeof(corners));
    bbxBuffer[0].release();
}

void GLContextWnd::generateOpenGLBuffersForPolyData(PointSetObject* obj)
{
    if (!obj || obj->getRefObj())
        return;
    obj->transerseObjectTree([this](PointSetObject* o) {
        if (modelActors.count(o))
            return;
        std::array<unsigned, 2> ids{0, 0};
        glCreateBuffers(2, ids.data());
        if (o->getData())
            glNamedBufferData(ids[0], o->getDataSizeInBytes(), o->getData(), GL_STATIC_DRAW);
        if (o->getIndice())
            glNamedBufferData(ids[1], o->getIndiceSizeInBytes(), o->getIndice(), GL_STATIC_DRAW);
        modelActors[o] = ids;
    });
}

void GLContextWnd::deleteObjectBuffers(PointSetObject* obj)
{
    auto it = modelActors.find(obj);
    if (it == modelActors.end())
        return;
    glDeleteBuffers(2, it->second.data());
    modelActors.erase(it);
}

void GLContextWnd::deleteVolumeTextures(VolumeObject* v)
{
    auto it = volumeActors.find(v);
    if (it == volumeActors.end())
        return;
    glDeleteTextures(2, it->second.data());
    volumeActors.erase(it);
}

void GLContextWnd::generateOpenGLTexturesForVolumeData(VolumeObject* v)
{
    if (!v)
        return;
    const unsigned* d = v->getDims();
    const VolumeImagePointer& image = v->getImage();
    if (!image || d[0] == 0 || d[1] == 0 || d[2] == 0) {
        LOG << QStringLiteral("volume %1 has no image; no textures made").arg(QString::fromUtf8(v->getName()));
        return;
    }
    GLint max3D = 0;
    glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3D);
    if (GLint(d[0]) > max3D || GLint(d[1]) > max3D || GLint(d[2]) > max3D) {
        LOG << QStringLiteral("volume %1 of %2 x %3 x %4 voxels exceeds the largest 3-D texture (%5 a side); "
                              "it is not uploaded")
                   .arg(QString::fromUtf8(v->getName()))
                   .arg(d[0])
                   .arg(d[1])
                   .arg(d[2])
                   .arg(max3D);
        return;
    }
    std::array<unsigned, 2> tex{0, 0};
    glGenTextures(2, tex.data());
    glBindTexture(GL_TEXTURE_3D, tex[0]);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glTexStorage3D(GL_TEXTURE_3D, 1, GL_R16I, GLsizei(d[0]), GLsizei(d[1]), GLsizei(d[2]));
    testError(GLWND_WHERE);
    glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, GLsizei(d[0]), GLsizei(d[1]), GLsizei(d[2]), GL_RED_INTEGER, GL_SHORT,
                    image->GetBufferPointer());

    glBindTexture(GL_TEXTURE_3D, tex[1]);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8_SNORM, GLsizei(d[0]), GLsizei(d[1]), GLsizei(d[2]));
    testError(GLWND_WHERE);
    const VolumeGradientPointer& grad = v->getGrad();
    if (grad) {
        glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, GLsizei(d[0]), GLsizei(d[1]), GLsizei(d[2]), GL_RGB, GL_FLOAT,
                        grad->GetBufferPointer());
        glBindTexture(GL_TEXTURE_3D, 0);
    } else {
        glBindTexture(GL_TEXTURE_3D, 0);
        calculateVolumeGradients(tex.data(), d, v->getSpacing());
    }
    volumeActors[v] = tex;
}

void GLContextWnd::calculateVolumeGradients(const unsigned* textures, const unsigned* d, const double* sp)
{
    if (!textures || !d || !sp)
        return;
    // Border voxels (and whole thin volumes) are never written by the pass: they read as
    // "no gradient" instead of whatever the fresh storage held.
    const float zero[4] = {0, 0, 0, 0};
    glClearTexImage(textures[1], 0, GL_RGBA, GL_FLOAT, zero);
    if (d[2] <= 2 || d[1] < 3 || d[0] < 3)
        return;
    if (!programUsable(9)) {
        LOG << "volume gradients: program 9 is not available; gradients stay zero";
        return;
    }
    // Layered: the program addresses the whole 3-D image; a non-layered binding of a 3-D
    // texture exposes a single slice only and the pass would read and write nothing.
    glBindImageTexture(0, textures[0], 0, GL_TRUE, 0, GL_READ_ONLY, GL_R16I);
    glBindImageTexture(1, textures[1], 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA8_SNORM);
    const GLuint program = shaderPrograms.programId(9);
    glUseProgram(program);
    glUniform3f(0, float(sp[0]), float(sp[1]), float(sp[2]));
    glUniform3ui(1, d[0], d[1], d[2]);
    glDispatchCompute((d[0] + 11) / 14, (d[1] + 11) / 14, (d[2] - 1) / 2);
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
    glUseProgram(0);
    glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R16I);
    glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8_SNORM);
}

void GLContextWnd::volumeDataModified(uint i, uint j, uint k, uint width, uint height, uint depth, short* data)
{
    auto* m = qobject_cast<VolumeMask*>(sender());
    GLContextWnd* t = top();
    if (!m || m != t->currentMask || !data || !t->glReady || !t->maskTex)
        return;
    {
        ContextGuard guard(t);
        glBindTexture(GL_TEXTURE_3D, t->maskTex);
        glTexSubImage3D(GL_TEXTURE_3D, 0, GLint(i), GLint(j), GLint(k), GLsizei(width), GLsizei(height),
                        GLsizei(depth), GL_RED_INTEGER, GL_SHORT, data);
        glBindTexture(GL_TEXTURE_3D, 0);
        t->testError(GLWND_WHERE);
    }
    updateAllViews();
}

void GLContextWnd::polyDataModified(int buffer)
{
    auto* obj = qobject_cast<PointSetObject*>(sender());
    GLContextWnd* t = top();
    if (!obj || !t->glReady)
        return;
    auto it = t->modelActors.find(obj);
    if (it == t->modelActors.end())
        return;
    {
        ContextGuard guard(t);
        if ((buffer & 1) && obj->getData())
            glNamedBufferData(it->second[0], obj->getDataSizeInBytes(), obj->getData(), GL_STATIC_DRAW);
        if ((buffer & 2) && obj->getIndice())
            glNamedBufferData(it->second[1], obj->getIndiceSizeInBytes(), obj->getIndice(), GL_STATIC_DRAW);
    }
    updateAllViews();
}

void GLContextWnd::polyDataUpdated(int buffer, uint start, uint byteSize)
{
    auto* obj = qobject_cast<PointSetObject*>(sender());
    GLContextWnd* t = top();
    if (!obj || !t->glReady)
        return;
    auto it = t->modelActors.find(obj);
    if (it == t->modelActors.end())
        return;
    auto copyRange = [&](unsigned bufferId, const void* array, unsigned arrayBytes) {
        if (!array || start >= arrayBytes)
            return;
        GLint64 bufferBytes = 0;
        glGetNamedBufferParameteri64v(bufferId, GL_BUFFER_SIZE, &bufferBytes);
        if (GLint64(start) >= bufferBytes)
            return;
        GLint64 n = byteSize == 0 ? GLint64(arrayBytes - start) : GLint64(byteSize);
        n = std::min({n, GLint64(arrayBytes - start), bufferBytes - GLint64(start)});
        if (n <= 0)
            return;
        void* p = glMapNamedBufferRange(bufferId, start, n, GL_MAP_WRITE_BIT);
        if (!p)
            return;
        std::memcpy(p, static_cast<const char*>(array) + start, size_t(n));
        glUnmapNamedBuffer(bufferId);
    };
    {
        ContextGuard guard(t);
        if (buffer & 1)
            copyRange(it->second[0], obj->getData(), obj->getDataSizeInBytes());
        if (buffer & 2)
            copyRange(it->second[1], obj->getIndice(), obj->getIndiceSizeInBytes());
    }
    updateAllViews();
}

// ---------------------------------------------------------------------------------------
// Frame buffers and frame

void GLContextWnd::createFrameBuffer(int width, int height)
{
    if (!glReady || width <= 0 || height <= 0)
        return;
    if (fbWidth >= width && fbHeight >= height)
        return;
    const GLenum formats[4] = {GL_RGBA32F, GL_RGBA32F, GL_RG32F, GL_DEPTH_COMPONENT24};
    for (int i = 0; i < 4; ++i) {
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[i]);
        glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, sampleCount, formats[i], width, height, GL_TRUE);
    }
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);

    GLint previousDraw = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousDraw);
    bool complete = true;
    glBindFramebuffer(GL_FRAMEBUFFER, multiSampleFBO);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[3], 0);
    for (int i = 0; i < 3; ++i)
        glFramebufferTexture2D(GL_FRAMEBUFFER, kDrawBuffers[i], GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[i], 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        LOG << "multiSampleFBO Framebuffer Incomplete!";
        complete = false;
    }

    delete resolveFBO;
    resolveFBO = new QOpenGLFramebufferObject(width, height, QOpenGLFramebufferObject::Depth, GL_TEXTURE_2D,
                                              GL_RGBA32F);
    resolveFBO->addColorAttachment(width, height, GL_RGBA32F);
    resolveFBO->addColorAttachment(width, height, GL_RG32F);
    resolveFBO->bind();
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        LOG << "qFramebuffer Incomplete!";
        complete = false;
    }
    resolveFBO->release();
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previousDraw));
    fbWidth = width;
    fbHeight = height;
    frameBufferComplete = complete;
}

void GLContextWnd::paintBackground()
{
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
        if (!a || a->getParent() || static_cast<AnnotationObject*>(cursor) == a || !a->isVisible())
            continue;
        glDrawBuffers(a->isHiddingFromIDBuffer() ? 1 : 2, kDrawBuffers);
        a->drawSelf(this);
    }
}

void GLContextWnd::paintGL()
{
    testError(GLWND_WHERE);
    // Nothing to draw with: the master has not built the programs yet or has cleaned up, or
    // the frame buffers could not be completed (logged when they were built).
    if (!glReady || !frameBufferComplete || shaderPrograms.isEmpty() || !programUsable(7))
        return;
    const int cw = camera.getWidth();
    const int ch = camera.getHeight();
    glViewport(0, 0, cw, ch);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, multiSampleFBO);
    glDrawBuffers(3, kDrawBuffers);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    glDrawBuffers(1, kDrawBuffers);
    glDisable(GL_DEPTH_TEST);
    paintBackground();
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);

    glDrawBuffers(3, kDrawBuffers);
    renderVolume();
    if (cursor)
        cursor->drawSelf(this);
    paintSurfModel();
    paintAnnotationModel();
    if (annotationRenderingOn) {
        glDrawBuffers(1, kDrawBuffers);
        paintAnnotation();
    }

    // Resolve the samples into one value per pixel for colour, position-and-id, primitive.
    resolveFBO->bind();
    glDrawBuffers(3, kDrawBuffers);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDisable(GL_DEPTH_TEST);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[0]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[1]);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[2]);
    glUseProgram(shaderPrograms.programId(7));
    glUniform1i(0, sampleCount);
    glBegin(GL_QUADS);
    glVertex2f(-1.f, -1.f);
    glVertex2f(1.f, -1.f);
    glVertex2f(1.f, 1.f);
    glVertex2f(-1.f, 1.f);
    glEnd();
    glUseProgram(0);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
    glEnable(GL_DEPTH_TEST);

    // Inside a QOpenGLWidget the widget's own frame buffer is the target, never 0.
    const qreal dpr = devicePixelRatioF();
    const int ww = int(width() * dpr);
    const int wh = int(height() * dpr);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, resolveFBO->handle());
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBlitFramebuffer(0, 0, cw, ch, 0, 0, ww, wh, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
}

// ---------------------------------------------------------------------------------------
// Text

void GLContextWnd::renderText(const char* text, int anchor, int size, const float* rgba)
{
    if (!text || !*text || !ftFace || size <= 0)
        return;
    auto face = static_cast<FT_Face>(ftFace);
    FT_Set_Pixel_Sizes(face, FT_UInt(size), FT_UInt(size));
    std::vector<int> lineWidths(1, 0);
    for (const char* c = text; *c; ++c) {
        if (*c == '\n') {
            lineWidths.push_back(0);
            continue;
        }
        if (FT_Load_Char(face, FT_ULong(static_cast<unsigned char>(*c)), FT_LOAD_RENDER) == 0)
            lineWidths.back() += int(face->glyph->advance.x / 64);
    }
    const int blockWidth = *std::max_element(lineWidths.begin(), lineWidths.end());
    const int lines = int(lineWidths.size());
    int x = 0, y = 0;
    if (!gltext::anchorBaseline(anchor, width(), height(), blockWidth, lines, size, &x, &y))
        return;
    drawText(text, float(x), float(y), size, rgba);
}

void GLContextWnd::renderText(const char* text, float x, float y, int size, const float* rgba)
{
    if (!text || !*text || !ftFace || size <= 0)
        return;
    FT_Set_Pixel_Sizes(static_cast<FT_Face>(ftFace), FT_UInt(size), FT_UInt(size));
    drawText(text, x * width(), y * height(), size, rgba);
}

void GLContextWnd::drawText(const char* text, float penStartX, float penStartY, int size, const float* rgba)
{
    if (!programUsable(5) || width() <= 0 || height() <= 0)
        return;
    auto face = static_cast<FT_Face>(ftFace);
    const float W = float(width());
    const float H = float(height());
    const float white[4] = {1, 1, 1, 1};

    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(shaderPrograms.programId(5));
    glUniform4fv(0, 1, rgba ? rgba : white);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, glyphTex);
    glBindBuffer(GL_ARRAY_BUFFER, glyphBuffer);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(0));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));

    float penX = penStartX;
    float penY = penStartY;
    for (const char* c = text; *c; ++c) {
        if (*c == '\n') {
            penY -= float(size);
            penX = penStartX;
            continue;
        }
        if (FT_Load_Char(face, FT_ULong(static_cast<unsigned char>(*c)), FT_LOAD_RENDER) != 0)
            continue;
        const FT_GlyphSlot g = face->glyph;
        const int bw = int(g->bitmap.width);
        const int bh = int(g->bitmap.rows);
        if (bw > 0 && bh > 0) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, bw, bh, 0, GL_RED, GL_UNSIGNED_BYTE, g->bitmap.buffer);
            const float left = penX + float(g->bitmap_left);
            const float topEdge = penY + float(g->bitmap_top);
            const float right = left + float(bw);
            const float bottom = topEdge - float(bh);
            auto nx = [W](float px) { return 2.f * px / W - 1.f; };
            auto ny = [H](float py) { return 2.f * py / H - 1.f; };
            const float quad[16] = {nx(left),  ny(topEdge), 0.f, 0.f, nx(left),  ny(bottom), 0.f, 1.f,
                                    nx(right), ny(topEdge), 1.f, 0.f, nx(right), ny(bottom), 1.f, 1.f};
            glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_DYNAMIC_DRAW);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        }
        penX += float(g->advance.x / 64);
        penY += float(g->advance.y / 64);
    }

    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
}

void GLContextWnd::testError(const QString& where)
{
    const GLenum code = glGetError();
    if (code == GL_NO_ERROR)
        return;
    LOG << QStringLiteral("GL Error 0x%1 Captured in %2: %3").arg(QString::number(code, 16), where, gltext::errorName(code));
}
