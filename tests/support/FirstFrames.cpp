#include "support/FirstFrames.h"

#include "support/LeakTracking.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLWidget>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <link.h>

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

    // Mesa unloads its DRI driver when the display connection closes, before the leak check at
    // exit: blocks the driver keeps for good would then come from an unknown module, which no
    // suppression can name. Keeping the loaded driver mapped until exit lets lsan.supp name it.
    void keepGlDriverLoaded()
    {
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void*) {
                const char* name = info->dlpi_name;
                const size_t n = name ? std::strlen(name) : 0;
                if (n > 7 && std::strcmp(name + n - 7, "_dri.so") == 0)
                    dlopen(name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
                return 0;
            },
            nullptr);
    }

} // namespace

bool drawFirstFramesUntracked()
{
    LeakTrackingPause pause;
    FirstFrameWidget widget;
    widget.resize(32, 32);
    QSignalSpy swapped(&widget, &QOpenGLWidget::frameSwapped);
    widget.show();
    const bool drawn = QTest::qWaitFor([&] { return swapped.count() >= 2; }, 30000);
    keepGlDriverLoaded();
    if (!drawn)
        std::fprintf(stderr, "no GL frame was drawn on this display: %s\n",
            widget.isValid() ? "the widget never swapped" : "no GL context");
    return drawn;
}

} // namespace tarvex::test
