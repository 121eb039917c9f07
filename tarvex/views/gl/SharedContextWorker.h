#pragma once

#include "TarvexExport.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QOffscreenSurface;
class QOpenGLContext;
class QThread;

namespace glview {

// A thread with a GL context of its own in the share group of a view's context, for GL work
// that takes long, so that the GUI thread goes on drawing meanwhile (a loading bar above
// all): drivers that keep textures in main memory write a new texture whole when it is made,
// which for a CT takes seconds on one core. Objects made there are the views' objects too; a
// job calls glFinish before it tells anyone of them, so that they are whole.
//
// Kept apart from the GLEW code: Qt's context header must not follow <GL/glew.h>.
class TARVEX_EXPORT SharedContextWorker
{
public:
    // GUI thread, with `share` alive; the context and its surface are made at once. When the
    // system gives none, valid() is false and nothing posted ever runs.
    explicit SharedContextWorker(QOpenGLContext* share);
    // Runs what was posted, then ends the thread. GUI thread.
    ~SharedContextWorker();
    SharedContextWorker(const SharedContextWorker&) = delete;
    SharedContextWorker& operator=(const SharedContextWorker&) = delete;

    bool valid() const { return thread != nullptr; }
    // Runs `work` on the thread after what was posted before, with true when its context is
    // current and false when the thread has none to work in, so that whoever waits for the
    // work is told either way. Any thread. Dropped when not valid().
    void post(std::function<void(bool contextCurrent)> work);

private:
    void run();

    std::unique_ptr<QOffscreenSurface> surface;
    QOpenGLContext* context = nullptr; // lives on the thread while it runs
    QThread* thread = nullptr;
    std::mutex m;
    std::condition_variable wake;
    std::deque<std::function<void(bool)>> queue;
    bool ending = false;
};

} // namespace glview
