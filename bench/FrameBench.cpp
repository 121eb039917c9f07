// Frames of the GL view base under Xvfb at 800x800: an empty scene, then a scene with a 256³
// volume made current (its textures uploaded and its gradient computed), and a slice view
// (a ref view of the base view) showing the middle axial slice of a 512x512x400 volume with a
// labelled mask current, its letters, numbers, names and ruler on (no peer: a baseline). Reports the median
// frame time and the upload time. The peer of the empty frame is a bare QOpenGLWidget that
// clears the same multisampled attachments (colour, position and id, primitive, depth),
// resolves them into single-sample ones and blits the colour to the widget: the least any
// frame with picking attachments costs. llvmpipe's thread count is fixed (LP_NUM_THREADS,
// default 2) so that runs compare.
#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeMask.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "BenchSupport.h"

#include <GL/freeglut.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLWidget>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>
#include <itkImage.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Draws a frame on demand: paintGL itself, without waiting for the window system.
class BenchView : public GLContextWnd
{
public:
    using GLContextWnd::paintGL;
};

BenchView* gView = nullptr;

class BenchSliceView : public GLSliceWnd
{
public:
    using GLSliceWnd::paintGL;
};
BenchSliceView* gSlice = nullptr;
Scene* gScene = nullptr;

// The peer: the same four multisampled attachments cleared, resolved by blits, shown.
class PeerView : public QOpenGLWidget
{
public:
    using QOpenGLWidget::QOpenGLWidget;
    int samples = 4;
    void paintGL() override
    {
        const int w = width(), h = height();
        gl->glViewport(0, 0, w, h);
        gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, msFbo);
        gl->glDrawBuffers(3, kBuffers);
        gl->glClearColor(0, 0, 0, 0);
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, msFbo);
        gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, resolveFbo);
        for (int i = 0; i < 3; ++i) {
            gl->glReadBuffer(kBuffers[i]);
            gl->glDrawBuffers(1, &kBuffers[i]);
            gl->glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
        gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, resolveFbo);
        gl->glReadBuffer(GL_COLOR_ATTACHMENT0);
        gl->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
        gl->glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_LINEAR);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    }

protected:
    void initializeGL() override
    {
        gl = context()->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
        gl->initializeOpenGLFunctions();
        const int w = width(), h = height();
        const GLenum formats[4] = {GL_RGBA32F, GL_RGBA32F, GL_RG32F, GL_DEPTH_COMPONENT24};
        gl->glGenTextures(4, ms);
        gl->glGenTextures(4, single);
        gl->glGenFramebuffers(1, &msFbo);
        gl->glGenFramebuffers(1, &resolveFbo);
        for (int i = 0; i < 4; ++i) {
            gl->glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, ms[i]);
            gl->glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, samples, formats[i], w, h, GL_TRUE);
            gl->glBindTexture(GL_TEXTURE_2D, single[i]);
            gl->glTexStorage2D(GL_TEXTURE_2D, 1, formats[i], w, h);
        }
        gl->glBindFramebuffer(GL_FRAMEBUFFER, msFbo);
        for (int i = 0; i < 3; ++i)
            gl->glFramebufferTexture2D(GL_FRAMEBUFFER, kBuffers[i], GL_TEXTURE_2D_MULTISAMPLE, ms[i], 0);
        gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D_MULTISAMPLE, ms[3], 0);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, resolveFbo);
        for (int i = 0; i < 3; ++i)
            gl->glFramebufferTexture2D(GL_FRAMEBUFFER, kBuffers[i], GL_TEXTURE_2D, single[i], 0);
        gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, single[3], 0);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    }

private:
    static constexpr GLenum kBuffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    QOpenGLFunctions_4_5_Compatibility* gl = nullptr;
    GLuint ms[4] = {0, 0, 0, 0};
    GLuint single[4] = {0, 0, 0, 0};
    GLuint msFbo = 0;
    GLuint resolveFbo = 0;
};

PeerView* gPeer = nullptr;
double gOurEmptyMs = 0;
double gPeerMs = 0;

// One whole frame of `widget`: paintGL in its context, then wait until llvmpipe is done.
template <class Widget> double drawFrameMs(Widget* widget)
{
    widget->makeCurrent();
    QElapsedTimer timer;
    timer.start();
    widget->paintGL();
    widget->context()->functions()->glFinish();
    return timer.nsecsElapsed() / 1e6;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

VolumeObject* makeVolume(unsigned n)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{n, n, n}};
    image->SetRegions(size);
    image->Allocate();
    short* p = image->GetBufferPointer();
    // A ball of "bone" in "soft tissue", so the volume has structure and gradients.
    const double c = (n - 1) / 2.0;
    for (unsigned k = 0; k < n; ++k)
        for (unsigned j = 0; j < n; ++j)
            for (unsigned i = 0; i < n; ++i) {
                const double r2 = (i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c);
                *p++ = r2 < c * c * 0.4 ? 1200 : short(40 + (i + j + k) % 64);
            }
    auto* volume = new VolumeObject;
    volume->setImage(image);
    return volume;
}

// Times one frame of `widget` per iteration (after one frame not counted) and reports and
// returns their median.
template <class Widget> double framesOf(benchmark::State& state, Widget* widget)
{
    drawFrameMs(widget);
    std::vector<double> frames;
    for (auto _ : state) {
        const double ms = drawFrameMs(widget);
        frames.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    const double ms = median(frames);
    state.counters["median_frame_ms"] = ms;
    return ms;
}

void BM_EmptySceneFrame(benchmark::State& state)
{
    gScene->clearAllVolume();
    gOurEmptyMs = framesOf(state, gView);
}

void BM_PeerBareWidgetFrame(benchmark::State& state) { gPeerMs = framesOf(state, gPeer); }

void BM_VolumeUpload256(benchmark::State& state)
{
    std::vector<double> uploads;
    for (auto _ : state) {
        state.PauseTiming();
        gScene->clearAllVolume();
        VolumeObject* volume = makeVolume(256);
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        gScene->addVolume(volume); // the master uploads and makes it current
        gView->makeCurrent();
        gView->context()->functions()->glFinish();
        const double ms = timer.nsecsElapsed() / 1e6;
        uploads.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["median_upload_ms"] = median(uploads);
}

void BM_VolumeSceneFrame(benchmark::State& state)
{
    if (gScene->getVolumeCollection().empty())
        gScene->addVolume(makeVolume(256));
    framesOf(state, gView);
}

void BM_SliceViewFrame(benchmark::State& state)
{
    gScene->clearAllVolume();
    auto* volume = new VolumeObject;
    volume->setImage(benchsupport::makeCtLikeVolume(3));
    volume->setWindowLevel(400, 40);
    gScene->addVolume(volume);
    auto* mask = new VolumeMask;
    volume->addMask(mask);
    short* labels = mask->getMaskImage()->GetBufferPointer();
    const size_t n = size_t(benchsupport::NX) * benchsupport::NY * benchsupport::NZ;
    for (size_t v = 0; v < n; ++v) {
        const size_t x = v % benchsupport::NX, y = (v / benchsupport::NX) % benchsupport::NY;
        labels[v] = short((x / 64 + y / 64) % 4); // labels 0..3 in blocks
    }
    gView->setCurrentMask(mask);
    gSlice->setOrientation(2);
    gSlice->resetCamera();
    gSlice->setCursorPosInt(int(benchsupport::NZ / 2));
    framesOf(state, gSlice);
    state.counters["slice"] = gSlice->getCurrentSlice();
    gScene->clearAllVolume();
}

} // namespace

BENCHMARK(BM_EmptySceneFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PeerBareWidgetFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VolumeUpload256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VolumeSceneFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SliceViewFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("LP_NUM_THREADS"))
        qputenv("LP_NUM_THREADS", "2");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QSurfaceFormat format;
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    QSurfaceFormat::setDefaultFormat(format);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    glutInit(&argc, argv); // as the application object does; the cursor marker needs it

    // "logger.txt" and "font/arial.ttf" are relative to the working directory.
    QTemporaryDir work;
    QDir::setCurrent(work.path());
    QDir().mkpath("font");
    QFile::copy("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "font/arial.ttf");

    MsgLogger log;
    VolumeObject::calGradInCpuOnOff(false); // the gradient comes from the GPU pass
    Scene scene;
    BenchView view;
    view.resize(800, 800);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view) || !QTest::qWaitFor([&] { return view.getResolveFrameBuffer(); }, 10000)) {
        std::fprintf(stderr, "frame_bench: the view got no GL context (is a display set?)\n");
        return 1;
    }
    PeerView peer;
    peer.samples = view.getSampleCount();
    peer.resize(800, 800);
    peer.show();
    if (!QTest::qWaitForWindowExposed(&peer)) {
        std::fprintf(stderr, "frame_bench: the peer widget was not shown\n");
        return 1;
    }
    BenchSliceView slice;
    slice.setMasterView(&view);
    slice.resize(800, 800);
    slice.show();
    if (!QTest::qWaitForWindowExposed(&slice) ||
        !QTest::qWaitFor([&] { return slice.getResolveFrameBuffer(); }, 10000)) {
        std::fprintf(stderr, "frame_bench: the slice view got no GL context\n");
        return 1;
    }
    QTest::qWait(100);
    gSlice = &slice;
    gView = &view;
    gScene = &scene;
    gPeer = &peer;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gPeerMs > 0 && gOurEmptyMs > 0)
        std::printf("ratio empty frame / bare widget peer: %.2f\n", gOurEmptyMs / gPeerMs);
    scene.clearAllVolume();
    return 0;
}
