#include "support/FirstFrames.h"

#include "support/Sanitizers.h"

#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLWidget>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>

#if TARVEX_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace tarvex::test {

namespace {

    // Clears and draws one triangle through the fixed-function path, as the views' first frames do.
    class FirstFrameWidget : public QOpenGLWidget
    {
    protected:
        void paintGL() override
        {
            auto* f = context()->versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
            if (!f || !f->initializeOpenGLFunctions())
                return;
            f->glClearColor(0.2f, 0.3f, 0.4f, 1.f);
            f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            f->glBegin(GL_TRIANGLES);
            f->glVertex2f(-1.f, -1.f);
            f->glVertex2f(3.f, -1.f);
            f->glVertex2f(-1.f, 3.f);
            f->glEnd();
            ++frames;
            if (frames < 2)
                update();
        }

    public:
        int frames = 0;
    };

} // namespace

void beginUntrackedWarmUp()
{
#if TARVEX_TEST_ASAN
    __lsan_disable();
#endif
}

bool drawFirstFramesUntracked()
{
    FirstFrameWidget widget;
    widget.resize(32, 32);
    QSignalSpy swapped(&widget, &QOpenGLWidget::frameSwapped);
    widget.show();
    // The second frame is asked for from the first; on a display stalled by other GL programs an
    // update can be lost with its expose, so one is asked for again every second until then.
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    const bool drawn = QTest::qWaitFor(
        [&] {
            if (swapped.count() >= 2)
                return true;
            if (sinceAsked.elapsed() > 1000) {
                widget.update();
                sinceAsked.restart();
            }
            return false;
        },
        30000);
#if TARVEX_TEST_ASAN
    __lsan_enable();
#endif
    if (!drawn)
        std::fprintf(stderr, "no GL frame was drawn on this display: %s\n",
            widget.isValid() ? "the widget never swapped" : "no GL context");
    return drawn;
}

} // namespace tarvex::test
