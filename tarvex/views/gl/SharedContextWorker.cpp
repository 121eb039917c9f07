/*
 * Runs posted GL jobs in order on one thread whose context shares objects with a view's context.
 * The constructor makes surface, context and thread, or none of them when a step fails. post
 * appends to a queue under the mutex and wakes run, which takes one job at a time and calls it
 * outside the lock, so posting never waits for a job. The destructor sets ending and waits for the
 * thread.
 */
#include "views/gl/SharedContextWorker.h"

#include "log/Log.h"

#include <QCoreApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QThread>

namespace glview {

SharedContextWorker::SharedContextWorker(QOpenGLContext* share)
{
    if (!share)
        return;
    surface = std::make_unique<QOffscreenSurface>();
    surface->setFormat(share->format());
    surface->create();
    auto ctx = std::make_unique<QOpenGLContext>();
    ctx->setFormat(share->format());
    ctx->setShareContext(share);
    if (!surface->isValid() || !ctx->create() || !QOpenGLContext::areSharing(ctx.get(), share)) {
        LOG << "views: no second GL context; volume textures are made on the GUI thread";
        return;
    }
    context = ctx.release();
    thread = QThread::create([this] { run(); });
    thread->setObjectName(QStringLiteral("GL staging"));
    // Qt makes a context current only on the thread it belongs to, so it moves before run starts.
    context->moveToThread(thread);
    thread->start();
}

SharedContextWorker::~SharedContextWorker()
{
    if (!thread)
        return;
    {
        std::lock_guard<std::mutex> lock(m);
        ending = true;
    }
    wake.notify_all();
    thread->wait();
    delete thread;
    delete context; // handed back to this thread by run()
}

void SharedContextWorker::post(std::function<void(bool)> work)
{
    if (!thread || !work)
        return;
    {
        std::lock_guard<std::mutex> lock(m);
        queue.push_back(std::move(work));
    }
    wake.notify_one();
}

void SharedContextWorker::run()
{
    const bool current = context->makeCurrent(surface.get());
    if (!current)
        LOG << "views: the second GL context cannot be made current; volume textures are made on the GUI thread";
    for (;;) {
        std::function<void(bool)> work;
        {
            std::unique_lock<std::mutex> lock(m);
            wake.wait(lock, [this] { return ending || !queue.empty(); });
            // The loop leaves only on an empty queue, so ending still runs every job already
            // queued.
            if (queue.empty())
                break;
            work = std::move(queue.front());
            queue.pop_front();
        }
        // A job runs even when makeCurrent failed, told so by false, so whoever waits on it is
        // still answered.
        work(current);
    }
    if (current)
        context->doneCurrent();
    context->moveToThread(QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr);
}

} // namespace glview
