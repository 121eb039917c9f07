// Start-up and shut-down of the workstation against a bare Qt program, one fresh process per
// sample, the two alternating. Needs a display (Xvfb) and Mesa's llvmpipe with a fixed
// LP_NUM_THREADS (scripts/bench.sh sets both).
//
// Workstation: a copy of the launcher in a folder of its own whose "plugins" holds the
// benchmark plug-in (bench/startup/StartupBenchModule.cpp), which marks when all four views
// (3-D and three slices) have drawn once. Peer: bench/startup/BareStartup.cpp, a QMainWindow
// of the same size with one QOpenGLWidget of the same format, marking its first frame.
//
// Every counter is the median over the runs. StartUp: spawn to mark. Counters: launcher and
// bare milliseconds, their ratio (goal <= 5), the peak resident memory of each process when
// its start-up is complete (VmHWM, MiB) and their ratio,
// and the launcher's start-up split into library load (a bare process loading libTarvex),
// application and window construction (spawn to the plug-in, less the library load), window
// shown until the master view's context (GL init), programs and first master frame, and the
// slice views' first frames.
// ShutDown: the plug-in adds a 512 x 512 x 400 int16 volume, made current, and quits once it
// shows; the bare program holds the same voxel and gradient buffers. Quit mark to exit.
// Counters as above (goal <= 2).
#include "startup/StartupMarks.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cstdio>
#include <vector>

#ifndef TARVEX_STARTUP_LAUNCHER
#error "TARVEX_STARTUP_LAUNCHER names the copied launcher"
#endif

namespace {

struct Run
{
    bool ok = false;
    long long spawn = 0;
    long long exited = 0;
    QMap<QString, long long> marks;
    QString failure;
};

Run runChild(const QString& program, const QStringList& args, const QString& folder, const QString& benchMode)
{
    Run run;
    QProcess p;
    p.setWorkingDirectory(folder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARVEX_STARTUP_BENCH"), benchMode);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    run.spawn = startupbench::nowNs();
    p.start(program, args);
    if (!p.waitForStarted(30000)) {
        run.failure = QStringLiteral("did not start: ") + program;
        return run;
    }
    if (!p.waitForFinished(600000)) {
        p.kill();
        p.waitForFinished();
        run.failure = QStringLiteral("did not finish: ") + program;
        return run;
    }
    run.exited = startupbench::nowNs();
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.trimmed().split(' ');
        if (parts.size() == 2)
            run.marks.insert(QString::fromLatin1(parts[0]), parts[1].toLongLong());
    }
    run.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!run.ok)
        run.failure = QStringLiteral("exit code %1 of %2: %3")
                          .arg(p.exitCode())
                          .arg(program, QString::fromLocal8Bit(p.readAllStandardError().right(2000)));
    return run;
}

double ms(long long ns) { return double(ns) / 1e6; }

const QString kLauncher = QStringLiteral(TARVEX_STARTUP_LAUNCHER);
const QString kBare = QStringLiteral(TARVEX_STARTUP_BARE);
const QString kLibrary = QStringLiteral(TARVEX_STARTUP_LIBRARY);

QString launcherFolder() { return kLauncher.left(kLauncher.lastIndexOf(QLatin1Char('/'))); }

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_StartUp(benchmark::State& state)
{
    std::vector<double> launcher, bare, library, window, context, programs, frames, launcherPeak, barePeak;
    for (auto _ : state) {
        const Run a = runChild(kLauncher, {}, launcherFolder(), QStringLiteral("startup"));
        const Run b = runChild(kBare, {QStringLiteral("startup")}, launcherFolder(), QString());
        const Run l = runChild(kBare, {QStringLiteral("load"), kLibrary}, launcherFolder(), QString());
        if (!a.ok || !b.ok || !l.ok || !a.marks.contains("STARTED") || !b.marks.contains("STARTED")) {
            state.SkipWithError(qPrintable(a.failure + b.failure + l.failure + " (marks missing?)"));
            return;
        }
        const double t = ms(a.marks["STARTED"] - a.spawn);
        state.SetIterationTime(t / 1000);
        launcher.push_back(t);
        bare.push_back(ms(b.marks["STARTED"] - b.spawn));
        const double load = ms(l.marks["LOADED"] - l.marks["MAIN"]);
        library.push_back(load);
        window.push_back(ms(a.marks["PLUGIN"] - a.spawn) - load);
        context.push_back(ms(a.marks["GLINIT"] - a.marks["PLUGIN"]));
        programs.push_back(ms(a.marks["MASTERFRAME"] - a.marks["GLINIT"]));
        frames.push_back(ms(a.marks["STARTED"] - a.marks["MASTERFRAME"]));
        launcherPeak.push_back(double(a.marks.value("PEAKKB", -1)) / 1024.0);
        barePeak.push_back(double(b.marks.value("PEAKKB", -1)) / 1024.0);
    }
    if (launcher.empty())
        return;
    // Medians throughout: one slow spawn on a shared machine should not move the figures.
    state.counters["launcher_ms"] = median(launcher);
    state.counters["bare_ms"] = median(bare);
    state.counters["ratio"] = median(launcher) / median(bare);
    state.counters["launcher_peak_MiB"] = median(launcherPeak);
    state.counters["bare_peak_MiB"] = median(barePeak);
    state.counters["peak_ratio"] = median(launcherPeak) / median(barePeak);
    state.counters["lib_load_ms"] = median(library);
    state.counters["app_window_ms"] = median(window);
    state.counters["to_gl_init_ms"] = median(context);
    state.counters["programs_frame_ms"] = median(programs);
    state.counters["slice_frames_ms"] = median(frames);
}

void BM_ShutDown(benchmark::State& state)
{
    std::vector<double> launcher, bare;
    for (auto _ : state) {
        const Run a = runChild(kLauncher, {}, launcherFolder(), QStringLiteral("shutdown"));
        const Run b = runChild(kBare, {QStringLiteral("shutdown")}, launcherFolder(), QString());
        if (!a.ok || !b.ok || !a.marks.contains("QUIT") || !b.marks.contains("QUIT")) {
            state.SkipWithError(qPrintable(a.failure + b.failure + " (marks missing?)"));
            return;
        }
        const double t = ms(a.exited - a.marks["QUIT"]);
        state.SetIterationTime(t / 1000);
        launcher.push_back(t);
        bare.push_back(ms(b.exited - b.marks["QUIT"]));
    }
    if (launcher.empty())
        return;
    state.counters["launcher_ms"] = median(launcher);
    state.counters["bare_ms"] = median(bare);
    state.counters["ratio"] = median(launcher) / median(bare);
}

BENCHMARK(BM_StartUp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShutDown)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
