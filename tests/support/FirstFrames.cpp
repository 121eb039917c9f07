#include "support/FirstFrames.h"

#include "support/LeakTracking.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLWidget>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <link.h>
#include <vector>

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

    bool isGlDriverPart(const char* name)
    {
        for (const char* part : {"_dri.so", "libLLVM", "libglapi", "libGLX_mesa", "libgallium"})
            if (std::strstr(name, part))
                return true;
        return false;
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
    if (!drawn)
        std::fprintf(stderr, "no GL frame was drawn on this display: %s\n",
            widget.isValid() ? "the widget never swapped" : "no GL context");
    return drawn;
}

void keepGlDriverDataReachable()
{
    // Held until exit, and reachable from here: the copies of the driver's writable segments.
    static std::vector<std::vector<char>> copies;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            if (!info->dlpi_name || !isGlDriverPart(info->dlpi_name))
                return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_W))
                    continue;
                const char* begin = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
                copies.emplace_back(begin, begin + segment.p_memsz);
            }
            return 0;
        },
        nullptr);
}

} // namespace tarvex::test
