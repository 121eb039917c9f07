// The tracker panel's tick under Xvfb: the real "Lumetra" plug-in, loaded by the main window
// from this program's own "plugins" folder, with four tools and a reference in the tracker
// simulator, one mesh attached per tool and a 512x512x300 volume current in the four views.
//
//  - BM_TickHandler: the tick's own work (read, refresh relative to the reference, table
//    cells, transform nodes, collection), called directly with no event processing between
//    calls, so the repaint it asks for is only posted. Median and p99 against the 20 ms budget.
//  - BM_TickPeriodWithRepaint: the tracking timer running for a few seconds with the event
//    loop painting the views; the mean time between tracker reads.
//  - BM_PeerTimerPeriod (the peer): a bare 20 ms QTimer calling updateAllViews on the same
//    window for as long; the mean time between its calls.
// The ratio of the two periods is printed at the end (goal: at most 1.05). llvmpipe's thread
// count is fixed (LP_NUM_THREADS, default 2) so that runs compare.
#include "ViewBenchSupport.h"
#include "Simulator.h"
#include "TrackerProcess.h"

#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/ICOSphere.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "shell/modules/ModuleWidget.h"
#include "views/editors/NodeSelector.h"

#include <GL/freeglut.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLibrary>
#include <QLineEdit>
#include <QPushButton>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <benchmark/benchmark.h>
#include <itkImage.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double kBudgetMs = 20;
constexpr int kPeriodRunMs = 10000;

ModuleWidget* gModule = nullptr;
TarvexGUI* gGui = nullptr;
trackersim::Simulator* gSim = nullptr;
double gOurPeriodMs = 0, gPeerPeriodMs = 0;

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(std::ceil(p * double(v.size()))) - (p > 0 ? 1 : 0));
    return v[i];
}

double meanPeriod(const std::vector<qint64>& stampsNs)
{
    if (stampsNs.size() < 2)
        return 0;
    return double(stampsNs.back() - stampsNs.front()) / 1e6 / double(stampsNs.size() - 1);
}

QPushButton* button(const char* name) { return gModule->findChild<QPushButton*>(name); }

void BM_TickHandler(benchmark::State& state)
{
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        QMetaObject::invokeMethod(gModule, "onTimer", Qt::DirectConnection);
        const double elapsed = t.nsecsElapsed() / 1e6;
        ms.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
    }
    const double median = percentile(ms, 0.5), p99 = percentile(ms, 0.99);
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = p99;
    state.counters["p99_share_of_20ms"] = p99 / kBudgetMs;
    // Let the posted repaints happen before the next benchmark.
    QTest::qWait(200);
}

void BM_TickPeriodWithRepaint(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<qint64> stamps;
        QElapsedTimer clock;
        clock.start();
        gSim->setReadObserver([&](uint64_t, const std::vector<ToolData>&) { stamps.push_back(clock.nsecsElapsed()); });
        button("pushButton_tracking")->click();
        QTest::qWait(kPeriodRunMs);
        button("pushButton_tracking")->click();
        gSim->setReadObserver(nullptr);
        gOurPeriodMs = meanPeriod(stamps);
        state.SetIterationTime(gOurPeriodMs / 1000.0);
        state.counters["mean_period_ms"] = gOurPeriodMs;
        state.counters["ticks_per_s"] = gOurPeriodMs > 0 ? 1000.0 / gOurPeriodMs : 0;
    }
    QTest::qWait(200);
}

void BM_PeerTimerPeriod(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<qint64> stamps;
        QElapsedTimer clock;
        clock.start();
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] {
            stamps.push_back(clock.nsecsElapsed());
            gGui->updateAllViews();
        });
        timer.start(20);
        QTest::qWait(kPeriodRunMs);
        timer.stop();
        gPeerPeriodMs = meanPeriod(stamps);
        state.SetIterationTime(gPeerPeriodMs / 1000.0);
        state.counters["mean_period_ms"] = gPeerPeriodMs;
        state.counters["ticks_per_s"] = gPeerPeriodMs > 0 ? 1000.0 / gPeerPeriodMs : 0;
    }
    QTest::qWait(200);
}

VolumeObject* makeVolume()
{
    using Image = itk::Image<short, 3>;
    auto image = Image::New();
    Image::SizeType size = {{512, 512, 300}};
    image->SetRegions(size);
    image->Allocate();
    short* p = image->GetBufferPointer();
    for (unsigned z = 0; z < 300; ++z)
        for (unsigned y = 0; y < 512; ++y)
            for (unsigned x = 0; x < 512; ++x) {
                const int dx = int(x) - 256, dy = int(y) - 256, dz = int(z) - 150;
                *p++ = short((dx * dx + dy * dy + dz * dz) / 300 % 1500 - 1000);
            }
    auto* volume = new VolumeObject;
    volume->setImage(image);
    return volume;
}

trackersim::Script benchScript()
{
    trackersim::Script s;
    s.apiRevision = "G.003";
    const char* names[] = {"tool1", "tool2", "tool3", "tool4", "ref"};
    for (int i = 0; i < 5; ++i) {
        trackersim::ScriptedTool tool;
        tool.toolId = names[i];
        tool.serialNumber = std::to_string(1000 + i);
        for (int k = 0; k < 200; ++k) {
            const double a = 2 * M_PI * k / 200;
            trackersim::PoseStep step;
            step.t[0] = 40 * i + 30 * std::cos(a);
            step.t[1] = 30 * std::sin(a);
            step.t[2] = -1500;
            step.q[0] = std::cos(a / 2);
            step.q[2] = std::sin(a / 2);
            tool.poses.push_back(step);
        }
        s.tools[names[i]] = tool;
    }
    return s;
}

} // namespace

BENCHMARK(BM_TickHandler)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);
BENCHMARK(BM_TickPeriodWithRepaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeerTimerPeriod)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    viewbench::BenchApplication app(argc, argv);

    QLibrary library(QCoreApplication::applicationDirPath() + "/plugins/liblumetra.so");
    auto entry = reinterpret_cast<LumetraProcess* (*)()>(library.resolve("lumetraProcess"));
    if (!entry) {
        std::fprintf(
            stderr, "tracker_tick_bench: no plug-in beside the program: %s\n", qPrintable(library.errorString()));
        return 1;
    }
    LumetraProcess* process = entry();
    process->connectWait = [](int) {};
    gSim = &trackersim::simulatorOf(process->api);
    gSim->setScript(benchScript());

    auto* log = new MsgLogger(nullptr);
    auto* scene = new Scene(nullptr);
    auto* gui = new TarvexGUI();
    (void)log; // the window's splitter owns the log window
    gGui = gui;
    gModule = gui->getModule("Lumetra");
    if (!gModule) {
        std::fprintf(stderr, "tracker_tick_bench: the main window did not load the Lumetra plug-in\n");
        return 1;
    }
    gui->activeModule("Lumetra");
    gui->resize(1024, 768);
    gui->show();
    if (!QTest::qWaitForWindowExposed(gui)) {
        std::fprintf(stderr, "tracker_tick_bench: the window was not shown (is a display set?)\n");
        return 1;
    }
    scene->addVolume(makeVolume());

    button("pushButton_connect")->click();
    const QString roms = app.workPath();
    QStringList names;
    for (const char* n : {"tool1", "tool2", "tool3", "tool4", "ref"}) {
        QFile f(roms + "/" + n + ".rom");
        f.open(QIODevice::WriteOnly);
        f.write("rom");
        names << QString("\"%1.rom\"").arg(n);
    }
    // Answers the "Load Tool" dialog once it is up.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) {
                answer.stop();
                d->setDirectory(roms);
                d->findChild<QLineEdit*>("fileNameEdit")->setText(names.join(' '));
                QMetaObject::invokeMethod(d, "accept");
            }
    });
    answer.start(20);
    button("pushButton_tool")->click();
    auto* table = gModule->findChild<QTreeWidget*>("treeWidget");
    if (table->topLevelItemCount() != 5) {
        std::fprintf(stderr, "tracker_tick_bench: %d tool rows instead of 5\n", table->topLevelItemCount());
        return 1;
    }
    for (int i = 0; i < 4; ++i) {
        auto* mesh = new ICOSphere(nullptr);
        mesh->generateSphere(8, 3);
        scene->addPolyData(mesh, false);
        qobject_cast<NodeSelector*>(table->itemWidget(table->topLevelItem(i), 5))->setCurrentNode(mesh);
    }
    button("pushButton_attach")->click();
    gModule->findChild<QLineEdit*>("lineEdit_ref")->setText("5");
    button("pushButton_ref")->click();
    // The handler benchmark reads while the tracker is tracking, without the timer.
    process->api.startTracking();
    QTest::qWait(500);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gOurPeriodMs > 0 && gPeerPeriodMs > 0)
        std::printf(
            "tick period with repaint: %.2f ms (%.1f ticks/s, 20 ms %s); peer %.2f ms; ratio %.3f (goal <= 1.05)\n",
            gOurPeriodMs, 1000.0 / gOurPeriodMs, gOurPeriodMs <= 20.5 ? "met" : "not met", gPeerPeriodMs,
            gOurPeriodMs / gPeerPeriodMs);
    delete gui;
    delete scene;
    return 0;
}
