// A process that quits while a registration run it let go is stuck in a call that cannot be
// interrupted (run by RegistrationWorkerTest, which reads what it prints): the event loop ends
// at once; the application object's end waits for the run, deletes its worker, and only then
// does the process exit. Prints one line per step; exit code 0 when all went as it should.
#include "EndedRuns.h"
#include "RegistrationWorker.h"
#include "plugins/pelorin/StuckMesh.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <thread>

namespace {

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Joined when main's locals go, after the application object.
struct Joined
{
    std::thread thread;
    ~Joined()
    {
        if (thread.joinable())
            thread.join();
    }
};

} // namespace

int main(int argc, char** argv)
{
    Joined opener;
    QCoreApplication app(argc, argv);
    auto gate = std::make_shared<pelorintest::Gate>();
    const regtest::Points shape = regtest::spacedPoints(200, 60, 6);
    auto fixed = pelorintest::stuckCloud(shape, gate);
    auto moving = regtest::cloudOf(shape);
    auto* worker = new RegistrationWorker;
    QObject::connect(worker, &QObject::destroyed, [] { say("worker deleted"); });
    RigidICPParams p;
    p.fixed = fixed.get();
    p.moving = moving.get();
    p.normalized = true;
    worker->setMode(RegistrationWorker::RigidIcpRun);
    worker->setRigidICPParams(p);
    worker->start();
    QElapsedTimer guard;
    guard.start();
    while (!gate->entered && guard.elapsed() < 120000)
        QThread::msleep(5);
    if (!gate->entered) {
        say("the run never got stuck");
        return 1;
    }
    EndedRuns::adopt(worker);
    fixed.reset();
    moving.reset();
    opener.thread = std::thread([gate] {
        QThread::msleep(300);
        say("gate opened");
        gate->release();
    });
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    const int code = app.exec();
    say(EndedRuns::pending() == 1 ? "event loop ended, run pending" : "event loop ended");
    return code;
}
