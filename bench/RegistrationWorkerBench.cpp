// The registration thread as the shape-matching panel drives it, under Xvfb with the main
// window (3-D view) shown: rigid CPD of 10,000 points onto 10,000 (the CPD benchmarks'
// surface, known pose, w = 0.1, DirectTree E step, 40 iterations), from start to the delivered
// end signal, every iteration shown on a clone in the scene as the panel does. Peer:
// cpd::Rigid::run on the same matrices with the same settings, in this process. The two sides
// run interleaved, round by round (each going first in every other round), so that a drift of
// the machine's load hits both alike. Goal: worker over peer (medians) <= 1.05.
//
// GUI responsiveness: the lateness of a 5 ms GUI timer, idle and during that run (median and
// p99, counters in ms), beside the 3-D view's median frame time. The main thread sleeps in its
// event loop between ticks, as the application's does, so the probe takes no core from the
// worker. Goal: p99 during the run <= 1.2 x the frame time. LP_NUM_THREADS is fixed (default 2)
// so that runs compare.
#include "ViewBenchSupport.h"
#include "CpdBenchSupport.h"

#include "RegistrationWorker.h"
#include "cpd/Rigid.h"

#include "scene/Scene.h"
#include "scene/pointsets/MeshObject.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "views/GLContextWnd.h"

#include <GL/freeglut.h>
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr Eigen::Index kPoints = 10000;
constexpr int kIterations = 40;

TarvexGUI* gui = nullptr;

struct Pair
{
    Eigen::MatrixXd fixed, moving;
};

const Pair& pair()
{
    static const Pair p = [] {
        Pair out;
        out.moving = 50.0 * cpdbench::surfaceSample(kPoints, 3);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 0.5).normalized()).toRotationMatrix();
        out.fixed =
            ((50.0 * cpdbench::surfaceSample(kPoints, 4) * R.transpose()).rowwise() + Eigen::RowVector3d(15, -10, 25))
                .eval();
        return out;
    }();
    return p;
}

MeshObject* cloudOf(const Eigen::MatrixXd& points)
{
    std::vector<float> xyz;
    xyz.reserve(size_t(points.size()));
    for (Eigen::Index i = 0; i < points.rows(); ++i)
        for (int k = 0; k < 3; ++k)
            xyz.push_back(float(points(i, k)));
    auto* mesh = new MeshObject;
    mesh->setTriangleMesh(xyz, {}, {}, {});
    return mesh;
}

// The matrices both sides register: the float vertices as the worker reads them.
Eigen::MatrixXd asStored(const Eigen::MatrixXd& m) { return m.cast<float>().cast<double>(); }

CPDParams settings(PointSetObject* fixed, PointSetObject* moving)
{
    CPDParams p;
    p.fixed = fixed;
    p.moving = moving;
    p.type = CPDParams::Rigid;
    p.maxIterations = kIterations;
    p.tolerance = 0.0;
    p.outlierWeight = 0.1;
    p.sigma2 = 0.0;
    p.scale = true;
    p.useFgt = true;
    p.fgtMethod = 0;
    return p;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Lateness of a 5 ms timer while `busy` holds (looked at on every tick), in ms. The main
// thread waits in an event loop between ticks.
std::vector<double> timerLateness(const std::function<bool()>& busy, int maxMs)
{
    std::vector<double> late;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer since;
    since.start();
    QEventLoop loop;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        late.push_back(std::max(0.0, double(since.nsecsElapsed()) / 1e6 - 5.0));
        since.restart();
        if (!busy() || clock.elapsed() >= maxMs)
            loop.quit();
    });
    timer.start();
    if (busy())
        loop.exec();
    return late;
}

// One run of the worker as the panel drives it, start to end signal, in seconds; the timer
// lateness during the run is added to `late`.
double workerRun(Scene* scene, MeshObject* fixed, MeshObject* moving, std::vector<double>& late)
{
    PointSetObject* clone = moving->clone();
    scene->addPolyData(clone, false);
    RegistrationWorker worker;
    // What the panel's iteration slot does with each record.
    QObject::connect(
        &worker, &RegistrationWorker::rigidCPDIterationFinished, clone, [fixed, clone](cpd::RigidResult r) {
            r.denormalize();
            clone->setMatrix(fixed->getModelMatrix());
            clone->updatePointData(r.points);
        });
    bool done = false;
    QObject::connect(&worker, &RegistrationWorker::regCPDFinished, clone, [&done] { done = true; });
    QObject::connect(&worker, &RegistrationWorker::registrationFailed, clone, [&done](const QString& why) {
        std::fprintf(stderr, "registration failed: %s\n", qPrintable(why));
        done = true;
    });
    QElapsedTimer clock;
    clock.start();
    worker.setMode(RegistrationWorker::CpdRun);
    worker.setCPDParams(settings(fixed, moving));
    worker.start();
    const std::vector<double> l = timerLateness([&] { return !done; }, 600000);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    late.insert(late.end(), l.begin(), l.end());
    worker.wait();
    scene->deletePolyData(clone);
    return seconds;
}

// The peer: the engine's own run on the same matrices, in seconds.
double peerRun(const Eigen::MatrixXd& fixed, const Eigen::MatrixXd& moving)
{
    QElapsedTimer clock;
    clock.start();
    cpd::Rigid rigid;
    auto fgt = std::make_unique<cpd::GaussTransformFgt>();
    fgt->method = cpd::DirectTreeMethod;
    fgt->epsilon = 1e-8;
    fgt->breakpoint = 0.5;
    rigid.gaussTransform = std::move(fgt);
    rigid.maxIterations = kIterations;
    rigid.tolerance = 0.0;
    rigid.outlierWeight = 0.1;
    rigid.scale = true;
    const cpd::RigidResult& r = rigid.run(fixed, moving);
    benchmark::DoNotOptimize(r.points.data());
    return double(clock.nsecsElapsed()) / 1e9;
}

double gWorkerOverPeer = 0.0;

// Each round runs both sides, the worker first in even rounds and the peer first in odd ones;
// the iteration time is the worker's.
void BM_WorkerAndPeerRigidCpd(benchmark::State& state)
{
    Scene* scene = Scene::getInstance();
    MeshObject* fixed = cloudOf(pair().fixed);
    MeshObject* moving = cloudOf(pair().moving);
    scene->addPolyData(fixed, false);
    scene->addPolyData(moving, false);
    const Eigen::MatrixXd fixedStored = asStored(pair().fixed), movingStored = asStored(pair().moving);
    std::vector<double> lateDuring, workerSeconds, peerSeconds;
    int round = 0;
    for (auto _ : state) {
        double worker = 0.0;
        if (round % 2 == 0) {
            worker = workerRun(scene, fixed, moving, lateDuring);
            peerSeconds.push_back(peerRun(fixedStored, movingStored));
        } else {
            peerSeconds.push_back(peerRun(fixedStored, movingStored));
            worker = workerRun(scene, fixed, moving, lateDuring);
        }
        workerSeconds.push_back(worker);
        state.SetIterationTime(worker);
        ++round;
    }
    const double workerMedian = percentile(workerSeconds, 0.5), peerMedian = percentile(peerSeconds, 0.5);
    state.counters["worker_median_ms"] = workerMedian * 1e3;
    state.counters["peer_median_ms"] = peerMedian * 1e3;
    gWorkerOverPeer = peerMedian > 0 ? workerMedian / peerMedian : 0.0;
    state.counters["worker_over_peer"] = gWorkerOverPeer;
    state.counters["late_median_ms"] = percentile(lateDuring, 0.5);
    state.counters["late_p99_ms"] = percentile(lateDuring, 0.99);
    scene->deletePolyData(fixed);
    scene->deletePolyData(moving);
}

void BM_IdleTimerLateness(benchmark::State& state)
{
    std::vector<double> late;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const auto l = timerLateness([] { return true; }, 2000);
        late.insert(late.end(), l.begin(), l.end());
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    state.counters["late_median_ms"] = percentile(late, 0.5);
    state.counters["late_p99_ms"] = percentile(late, 0.99);
}

// The 3-D view's frame with the two clouds in the scene, rendered and read back.
void BM_SceneFrame(benchmark::State& state)
{
    Scene* scene = Scene::getInstance();
    MeshObject* fixed = cloudOf(pair().fixed);
    MeshObject* moving = cloudOf(pair().moving);
    scene->addPolyData(fixed, false);
    scene->addPolyData(moving, false);
    GLContextWnd* view = gui->getMasterGLWnd();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // A grab renders one frame synchronously (and reads it back: an upper bound).
        benchmark::DoNotOptimize(view->grabFramebuffer());
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
    }
    scene->deletePolyData(fixed);
    scene->deletePolyData(moving);
}

} // namespace

BENCHMARK(BM_WorkerAndPeerRigidCpd)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_IdleTimerLateness)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SceneFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

int main(int argc, char** argv)
{
    viewbench::BenchApplication app(argc, argv);

    auto* log = new MsgLogger(nullptr);
    Scene scene;
    {
        TarvexGUI window;
        (void)log; // the window's splitter owns the log window
        gui = &window;
        window.resize(1200, 800);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) {
            std::fprintf(stderr, "registration_worker_bench: no display\n");
            return 1;
        }
        std::fprintf(stderr, "hardware threads: %u, LP_NUM_THREADS=%s\n", std::thread::hardware_concurrency(),
            qgetenv("LP_NUM_THREADS").constData());
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        if (gWorkerOverPeer > 0)
            std::printf("ratio worker / cpd::Rigid::run (medians of interleaved rounds): %.3f\n", gWorkerOverPeer);
        gui = nullptr;
    }
    return 0;
}
