// Start-up and shut-down of the workstation against a bare Qt program, one fresh process per
// sample, the two alternating. Needs a display (Xvfb) and Mesa's llvmpipe with a fixed
// LP_NUM_THREADS (scripts/bench.sh sets both).
//
// Workstation: a copy of the launcher in a folder of its own whose "plugins" holds the
// benchmark plug-in (bench/startup/StartupBenchModule.cpp), which marks when all four views
// (3-D and three slices) have drawn once. Peer: bench/startup/BareStartup.cpp, a QMainWindow
// of the same size with one QOpenGLWidget of the same format, marking its first frame.
//
// StartUp: spawn to mark. Counters: launcher and bare milliseconds, their ratio (goal <= 5),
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

#include <cstdio>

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

double ms(long long ns)
{
    return double(ns) / 1e6;
}

const QString kLauncher = QStringLiteral(TARVEX_STARTUP_LAUNCHER);
const QString kBare = QStringLiteral(TARVEX_STARTUP_BARE);
const QString kLibrary = QStringLiteral(TARVEX_STARTUP_LIBRARY);

QString launcherFolder()
{
    return kLauncher.left(kLauncher.lastIndexOf(QLatin1Char('/')));
}

void BM_StartUp(benchmark::State& state)
{
    double launcher = 0, bare = 0, library = 0, window = 0, context = 0, programs = 0, frames = 0;
    int n = 0;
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
        launcher += t;
        bare += ms(b.marks["STARTED"] - b.spawn);
        const double load = ms(l.marks["LOADED"] - l.marks["MAIN"]);
        library += load;
        window += ms(a.marks["PLUGIN"] - a.spawn) - load;
        context += ms(a.marks["GLINIT"] - a.marks["PLUGIN"]);
        programs += ms(a.marks["MASTERFRAME"] - a.marks["GLINIT"]);
        frames += ms(a.marks["STARTED"] - a.marks["MASTERFRAME"]);
        ++n;
    }
    if (n == 0)
        return;
    state.counters["launcher_ms"] = launcher / n;
    state.counters["bare_ms"] = bare / n;
    state.counters["ratio"] = launcher / bare;
    state.counters["lib_load_ms"] = library / n;
    state.counters["app_window_ms"] = window / n;
    state.counters["to_gl_init_ms"] = context / n;
    state.counters["programs_frame_ms"] = programs / n;
    state.counters["slice_frames_ms"] = frames / n;
}

void BM_ShutDown(benchmark::State& state)
{
    double launcher = 0, bare = 0;
    int n = 0;
    for (auto _ : state) {
        const Run a = runChild(kLauncher, {}, launcherFolder(), QStringLiteral("shutdown"));
        const Run b = runChild(kBare, {QStringLiteral("shutdown")}, launcherFolder(), QString());
        if (!a.ok || !b.ok || !a.marks.contains("QUIT") || !b.marks.contains("QUIT")) {
            state.SkipWithError(qPrintable(a.failure + b.failure + " (marks missing?)"));
            return;
        }
        const double t = ms(a.exited - a.marks["QUIT"]);
        state.SetIterationTime(t / 1000);
        launcher += t;
        bare += ms(b.exited - b.marks["QUIT"]);
        ++n;
    }
    if (n == 0)
        return;
    state.counters["launcher_ms"] = launcher / n;
    state.counters["bare_ms"] = bare / n;
    state.counters["ratio"] = launcher / bare;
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
