#include "support/FirstFrames.h"

#include "support/Sanitizers.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QOpenGLWidget>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdio>

#if TARVEX_TEST_ASAN
#include <sanitizer/allocator_interface.h>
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

#if TARVEX_TEST_ASAN
    // Every block allocated on any thread while the first frames are drawn: the driver's own
    // threads (rasterizer, shader compiler) make one-time blocks then too, and pausing the leak
    // checker covers only the thread that asks. Written by the allocator's hook, which must not
    // allocate itself: a fixed table, filled once.
    constexpr size_t kMaxWarmUpBlocks = size_t(1) << 18;
    const void* warmUpBlocks[kMaxWarmUpBlocks];
    std::atomic<size_t> warmUpCount {0};
    std::atomic<bool> recording {false};

    void recordBlock(const volatile void* block, size_t)
    {
        if (!recording.load(std::memory_order_relaxed))
            return;
        const size_t i = warmUpCount.fetch_add(1, std::memory_order_relaxed);
        if (i < kMaxWarmUpBlocks)
            warmUpBlocks[i] = const_cast<const void*>(block);
    }
    void ignoreFree(const volatile void*) { }
#endif

} // namespace

void beginUntrackedWarmUp()
{
#if TARVEX_TEST_ASAN
    __sanitizer_install_malloc_and_free_hooks(recordBlock, ignoreFree);
    recording = true;
    __lsan_disable();
#endif
}

bool drawFirstFramesUntracked()
{
    FirstFrameWidget widget;
    widget.resize(32, 32);
    QSignalSpy swapped(&widget, &QOpenGLWidget::frameSwapped);
    widget.show();
    const bool drawn = QTest::qWaitFor([&] { return swapped.count() >= 2; }, 30000);
#if TARVEX_TEST_ASAN
    // The driver's threads finish the frames' work a little after the swap.
    QTest::qWait(200);
    recording = false;
    const size_t count = std::min(warmUpCount.load(), kMaxWarmUpBlocks);
    for (size_t i = 0; i < count; ++i)
        if (__sanitizer_get_ownership(warmUpBlocks[i]))
            __lsan_ignore_object(warmUpBlocks[i]);
    // The table itself must not keep anything reachable: a later block at a freed address
    // would pass for referenced.
    std::fill(warmUpBlocks, warmUpBlocks + count, nullptr);
    __lsan_enable();
#endif
    if (!drawn)
        std::fprintf(stderr, "no GL frame was drawn on this display: %s\n",
            widget.isValid() ? "the widget never swapped" : "no GL context");
    return drawn;
}

} // namespace tarvex::test
