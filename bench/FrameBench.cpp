// Frames of the GL view base under Xvfb at 800x800: an empty scene, then a scene with a 256³
// volume made current (its textures uploaded and its gradient computed). Reports the median
// frame time and the upload time; there is no peer yet, these are the baseline numbers the
// volume rendering is measured against. llvmpipe's thread count is fixed (LP_NUM_THREADS,
// default 2) so that runs compare.
#include "scene/images/VolumeObject.h"
#include "scene/model/Scene.h"
#include "shell/MsgLogger.h"
#include "views/GLContextWnd.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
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
Scene* gScene = nullptr;

// One whole frame: paintGL in the view's context, then wait until llvmpipe is done.
double drawFrameMs()
{
    gView->makeCurrent();
    QElapsedTimer timer;
    timer.start();
    gView->paintGL();
    gView->context()->functions()->glFinish();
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

void framesOf(benchmark::State& state)
{
    std::vector<double> frames;
    for (auto _ : state) {
        const double ms = drawFrameMs();
        frames.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["median_frame_ms"] = median(frames);
}

void BM_EmptySceneFrame(benchmark::State& state)
{
    gScene->clearAllVolume();
    drawFrameMs();
    framesOf(state);
}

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
    drawFrameMs();
    framesOf(state);
}

} // namespace

BENCHMARK(BM_EmptySceneFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_VolumeUpload256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VolumeSceneFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
    gView = &view;
    gScene = &scene;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    scene.clearAllVolume();
    return 0;
}
