#include "EndedRuns.h"

#include "RegistrationWorker.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <vector>

#ifdef __linux__
#include <dlfcn.h>
#endif

namespace {

// GUI thread only, like every caller.
std::vector<RegistrationWorker*>& kept()
{
    static std::vector<RegistrationWorker*> workers;
    return workers;
}

QPointer<QTimer>& sweepTimer()
{
    static QPointer<QTimer> timer;
    return timer;
}

// Deletes the workers whose thread has finished. A poll rather than the finished signal: a
// thread may finish between the caller's last look and the connection, and its signal would be
// missed.
void sweep()
{
    auto& workers = kept();
    std::vector<RegistrationWorker*> done;
    for (RegistrationWorker* w : workers)
        if (w->isFinished())
            done.push_back(w);
    workers.erase(std::remove_if(workers.begin(), workers.end(),
                      [&done](RegistrationWorker* w) { return std::find(done.begin(), done.end(), w) != done.end(); }),
        workers.end());
    for (RegistrationWorker* w : done) {
        w->wait();
        delete w;
    }
    if (workers.empty() && sweepTimer())
        sweepTimer()->stop();
}

void waitAtExit() { EndedRuns::waitForAll(); }

// Post routines run when the application object is destroyed; the list is emptied then, so a
// later application object registers again.
void watch(QCoreApplication* app)
{
    static QPointer<QCoreApplication> watched;
    if (watched == app)
        return;
    watched = app;
    qAddPostRoutine(waitAtExit);
    auto* timer = new QTimer(app);
    timer->setInterval(100);
    QObject::connect(timer, &QTimer::timeout, timer, &sweep);
    sweepTimer() = timer;
}

// A thread let go runs code of the library that holds this file (the plug-in): mark the
// library never to be unmapped, whatever its loader does.
void pinOwnLibrary()
{
#ifdef __linux__
    static bool pinned = false;
    if (pinned)
        return;
    pinned = true;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&pinOwnLibrary), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
#endif
}

} // namespace

void EndedRuns::adopt(RegistrationWorker* worker)
{
    if (!worker)
        return;
    worker->requestStop();
    QCoreApplication* app = QCoreApplication::instance();
    if (!worker->isRunning() || !app) {
        worker->wait();
        delete worker;
        return;
    }
    pinOwnLibrary();
    watch(app);
    kept().push_back(worker);
    if (sweepTimer() && !sweepTimer()->isActive())
        sweepTimer()->start();
}

void EndedRuns::waitForAll()
{
    std::vector<RegistrationWorker*> workers;
    workers.swap(kept());
    for (RegistrationWorker* w : workers) {
        w->wait();
        delete w;
    }
    if (sweepTimer())
        sweepTimer()->stop();
}

int EndedRuns::pending() { return int(kept().size()); }
