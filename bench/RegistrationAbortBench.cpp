// Abort during a long registration: the time from pressing the shape-matching panel's "Abort" to
// the panel's next paint (its start button repainting with "ICP Start" or "CPD Start"), under
// Xvfb with the main window shown and the real "Pelorin" plug-in, copied into "plugins" beside
// this program (the main window loads it from there).
//
// Inputs: two icospheres (radius 50 and 46, the second moved by 3 along x and turned by 4
// degrees): non-rigid ICP on 40,962 vertices each (the panel's defaults but 999 iterations and
// tolerance 0), non-rigid CPD on 40,962 points each (the panel's defaults: fast Gauss transform
// and low-rank kernel on, 999 iterations, tolerance 0). Abort is pressed after a fixed delay
// (range(1) ms) into the run, so that it lands inside an iteration or the preparation.
//
// Peer: today's way of ending a run that the panel took before, on the same input and delay: a
// RegistrationWorker in this process asked to stop and waited for (QThread::wait without a
// bound), which is how long the window would stay frozen. Goal: Abort to repaint <= 1 s.
// Between samples the run let go is waited for (thread count back to before), outside the time.
// Counter peak_growth_MiB: the largest growth of the resident set from Start to the repaint.
//
// After the repaint the run let go may still be working. Counters settle_cpu_s and settle_rss_s:
// the longest time, over the samples, from Abort until the process's CPU use is back to its level
// before Start (its rate over a quarter-second window at most 0.15 cores above the idle rate
// measured before Start) and until its resident set is back within 64 MiB of its size before Start
// (room for the result clone the panel keeps). Goal: both <= 5 s. Counter run_ended_s: the
// longest time from Abort until the thread of the run let go has ended (thread count back).
// Counter rss_left_MiB: the largest resident growth left once CPU and memory are back (or at
// the limit of 300 s).
#include "PeakMemory.h"
#include "ViewBenchSupport.h"

#include "RegistrationWorker.h"
#include "ResultText.h"

#include "scene/Scene.h"
#include "scene/pointsets/ICOSphere.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "shell/modules/ModuleWidget.h"
#include "views/editors/NodeSelector.h"

#include <GL/freeglut.h>
#include <benchmark/benchmark.h>

#include <Eigen/Geometry>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include <sys/resource.h>

namespace {

TarvexGUI* gui = nullptr;
ModuleWidget* panel = nullptr;

enum class Method
{
    NonrigidIcp,
    NonrigidCpd
};

int threadCount() { return int(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// CPU time of the whole process (all threads), in seconds.
double processCpuSeconds()
{
    rusage use {};
    getrusage(RUSAGE_SELF, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

double residentBytes() { return double(peakmemory::statusKiB("VmRSS")) * 1024.0; }

// The process's CPU use, in cores, over `ms` milliseconds with events running.
double cpuRate(int ms)
{
    QElapsedTimer clock;
    clock.start();
    const double before = processCpuSeconds();
    QTest::qWait(ms);
    return (processCpuSeconds() - before) / (double(clock.nsecsElapsed()) / 1e9);
}

// The process at rest before Start, and how long it takes to come back to it.
struct Settling
{
    static constexpr int kWindowMs = 250;
    static constexpr double kCpuMargin = 0.15;               // cores
    static constexpr double kRssMargin = 64.0 * 1024 * 1024; // bytes
    static constexpr double kLimitS = 300.0;

    double idleRate = 0, rss = 0;

    void measureBaseline()
    {
        QTest::qWait(500); // what the previous sample left settles first
        idleRate = cpuRate(1000);
        rss = residentBytes();
    }

    // Seconds from `abortClock`'s start until the CPU rate and the resident set are back; the
    // resident growth left then. Events run meanwhile.
    void waitForRest(const QElapsedTimer& abortClock, double& cpuBackS, double& rssBackS, double& rssLeft) const
    {
        cpuBackS = rssBackS = -1;
        while (cpuBackS < 0 || rssBackS < 0) {
            const double rate = cpuRate(kWindowMs);
            const double now = double(abortClock.nsecsElapsed()) / 1e9;
            if (cpuBackS < 0 && rate <= idleRate + kCpuMargin)
                cpuBackS = now;
            if (rssBackS < 0 && residentBytes() <= rss + kRssMargin)
                rssBackS = now;
            if (now > kLimitS) {
                cpuBackS = cpuBackS < 0 ? now : cpuBackS;
                rssBackS = rssBackS < 0 ? now : rssBackS;
            }
        }
        rssLeft = residentBytes() - rss;
    }
};

// Waits (events running) until only `before` threads are left: the run let go has finished.
void waitForThreads(int before)
{
    QElapsedTimer guard;
    guard.start();
    while (threadCount() > before && guard.elapsed() < 600000)
        QTest::qWait(20);
}

struct Pair
{
    ICOSphere* fixed = nullptr;
    ICOSphere* moving = nullptr;
};

Pair makePair(int resolution)
{
    Pair p;
    p.fixed = new ICOSphere;
    p.fixed->generateSphere(50.f, resolution);
    p.fixed->setName("fixed");
    p.moving = new ICOSphere;
    p.moving->generateSphere(46.f, resolution);
    p.moving->setName("moving");
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(4.0 * EIGEN_PI / 180.0, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
    pose(0, 3) = 3.0;
    p.moving->setMatrix(pose);
    return p;
}

template <class W> W* child(const char* name) { return panel->findChild<W*>(name); }

// Paint events of one widget, counted; the first one ends `loop` when one is given, so that the
// main thread waits for it in its event loop instead of spinning.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    QEventLoop* loop = nullptr;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            ++paints;
            if (loop)
                loop->quit();
        }
        return false;
    }
};

void setUpPanel(Method method)
{
    if (method == Method::NonrigidIcp) {
        child<QTabWidget>("RegistrationMode")->setCurrentIndex(0);
        child<QComboBox>("comboBox_icp_type")->setCurrentIndex(1);
        child<QSpinBox>("spinBox_maxiter")->setValue(999);
        child<QDoubleSpinBox>("doubleSpinBox_eps")->setValue(0.0);
    } else {
        child<QTabWidget>("RegistrationMode")->setCurrentIndex(1);
        child<QComboBox>("comboBox_cpd_type")->setCurrentIndex(2);
        child<QSpinBox>("spinBox_cpd_iter")->setValue(999);
        child<QDoubleSpinBox>("doubleSpinBox_cpd_eps")->setValue(0.0);
    }
}

int resolutionOf(Method) { return 6; }

void BM_AbortToRepaint(benchmark::State& state, Method method)
{
    Scene* scene = Scene::getInstance();
    const Pair pair = makePair(resolutionOf(method));
    scene->addPolyData(pair.fixed, false);
    scene->addPolyData(pair.moving, false);
    const QList<NodeSelector*> selectors = panel->findChildren<NodeSelector*>();
    selectors[0]->setCurrentNode(pair.fixed);
    selectors[1]->setCurrentNode(pair.moving);
    setUpPanel(method);
    const bool icp = method == Method::NonrigidIcp;
    QPushButton* start = child<QPushButton>(icp ? "pushButton_ICPStart" : "pushButton_CPDStart");
    QPushButton* abort = child<QPushButton>(icp ? "pushButton_icp_abort" : "pushButton_cpd_abort");
    PaintCounter counter;
    start->installEventFilter(&counter);
    const int baseThreads = threadCount();
    double worstGrowth = 0.0, worstCpuBack = 0.0, worstRssBack = 0.0, worstRssLeft = 0.0, worstEnd = 0.0;
    Settling rest;
    for (auto _ : state) {
        state.PauseTiming();
        rest.measureBaseline();
        state.ResumeTiming();
        const double baseline = peakmemory::startPeak();
        start->click();
        QTest::qWait(int(state.range(1)));
        if (start->text() == (icp ? "ICP Start" : "CPD Start")) {
            state.SkipWithError("the run ended before the abort");
            break;
        }
        QCoreApplication::processEvents(); // nothing of the run stays queued for the sample
        counter.paints = 0;
        QElapsedTimer clock;
        clock.start();
        QEventLoop loop;
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        counter.loop = &loop;
        abort->click();
        if (counter.paints == 0)
            loop.exec();
        counter.loop = nullptr;
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        state.PauseTiming();
        worstGrowth = std::max(worstGrowth, peakmemory::peakSince(baseline));
        double cpuBack = 0, rssBack = 0, rssLeft = 0;
        rest.waitForRest(clock, cpuBack, rssBack, rssLeft);
        worstCpuBack = std::max(worstCpuBack, cpuBack);
        worstRssBack = std::max(worstRssBack, rssBack);
        worstRssLeft = std::max(worstRssLeft, rssLeft);
        waitForThreads(baseThreads);
        worstEnd = std::max(worstEnd, double(clock.nsecsElapsed()) / 1e9);
        if (PointSetObject* clone = scene->getPolyDataFromName("moving_clone"))
            scene->deletePolyData(clone);
        state.ResumeTiming();
    }
    start->removeEventFilter(&counter);
    state.counters["peak_growth_MiB"] = worstGrowth / (1024.0 * 1024.0);
    state.counters["settle_cpu_s"] = worstCpuBack;
    state.counters["settle_rss_s"] = worstRssBack;
    state.counters["rss_left_MiB"] = worstRssLeft / (1024.0 * 1024.0);
    state.counters["run_ended_s"] = worstEnd;
    scene->deletePolyData(pair.fixed);
    scene->deletePolyData(pair.moving);
}

void BM_StopAndWaitPeer(benchmark::State& state, Method method)
{
    const Pair pair = makePair(resolutionOf(method));
    std::unique_ptr<ICOSphere> fixed(pair.fixed), moving(pair.moving);
    for (auto _ : state) {
        RegistrationWorker worker;
        if (method == Method::NonrigidIcp) {
            NonrigidICPParams p;
            p.fixed = fixed.get();
            p.moving = moving.get();
            p.maxIterations = 999;
            p.tolerance = 0.0;
            p.linkedScaling = false;
            p.stiffness = stiffnessSchedule(2.0, 10.0, 4);
            p.levels = int(p.stiffness.size());
            worker.setMode(RegistrationWorker::NonrigidIcpRun);
            worker.setNonrigidICPParams(p);
        } else {
            CPDParams p;
            p.fixed = fixed.get();
            p.moving = moving.get();
            p.maxIterations = 999;
            p.tolerance = 0.0;
            worker.setMode(RegistrationWorker::CpdRun);
            worker.setCPDParams(p);
        }
        worker.start();
        QTest::qWait(int(state.range(1)));
        QElapsedTimer clock;
        clock.start();
        worker.requestStop();
        worker.wait();
        state.SetIterationTime(double(clock.nsecsElapsed()) / 1e9);
        QCoreApplication::processEvents();
    }
}

} // namespace

// Args: (vertices, ms into the run before Abort); the vertex count is informational.
BENCHMARK_CAPTURE(BM_AbortToRepaint, NonrigidIcp, Method::NonrigidIcp)
    ->Args({40962, 3000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_StopAndWaitPeer, NonrigidIcp, Method::NonrigidIcp)
    ->Args({40962, 3000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_AbortToRepaint, NonrigidCpd, Method::NonrigidCpd)
    ->Args({40962, 3000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_StopAndWaitPeer, NonrigidCpd, Method::NonrigidCpd)
    ->Args({40962, 3000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

int main(int argc, char** argv)
{
    viewbench::BenchApplication app(argc, argv);

    auto* log = new MsgLogger(nullptr);
    Scene scene;
    {
        TarvexGUI window;
        (void)log; // the window's splitter owns the log window
        gui = &window;
        panel = window.getModule("Pelorin");
        if (!panel) {
            std::fprintf(stderr, "registration_abort_bench: the Pelorin plug-in is not in \"plugins\"\n");
            return 1;
        }
        window.activeModule("Pelorin");
        window.resize(1200, 800);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) {
            std::fprintf(stderr, "registration_abort_bench: no display\n");
            return 1;
        }
        std::fprintf(stderr, "hardware threads: %u, LP_NUM_THREADS=%s\n", std::thread::hardware_concurrency(),
            qgetenv("LP_NUM_THREADS").constData());
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        gui = nullptr;
        panel = nullptr;
    }
    return 0;
}
