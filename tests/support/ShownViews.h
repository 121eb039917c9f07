#pragma once

// Shown GL views for widget tests: waiting until views have drawn, a lone 3-D view in a window
// of its own, and the main window with its views. A view that gets no GL context is a test
// failure, never a skip.
#include "scene/Scene.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "views/GL3DWnd.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/image2d/GLImageView.h"
#include "views/panels/SliceViewer.h"

#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tarvex::test {

// Ample for the first frames of a few views on llvmpipe under the sanitizers.
constexpr int kFirstFramesTimeoutMs = 30000;

// True once every view has drawn its first frame (it made its frame buffers then).
inline bool waitForFirstFrames(const std::vector<GLContextWnd*>& views, int timeoutMs = kFirstFramesTimeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            for (GLContextWnd* v : views)
                if (!v->getResolveFrameBuffer())
                    return false;
            return true;
        },
        timeoutMs);
}

// One 3-D view filling a new shown top-level `window` of width x height pixels. Null, with a
// test failure, when the window is not exposed or the view draws no frame.
inline GL3DWnd* showLone3DView(std::unique_ptr<QWidget>& window, int width, int height)
{
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new GL3DWnd(window.get());
    layout->addWidget(view);
    window->resize(width, height);
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get())) {
        ADD_FAILURE() << "the test window was not exposed";
        return nullptr;
    }
    if (!waitForFirstFrames({view})) {
        ADD_FAILURE() << "the 3-D view got no GL context";
        return nullptr;
    }
    return view;
}
inline GL3DWnd* showLone3DView(std::unique_ptr<QWidget>& window, int side)
{
    return showLone3DView(window, side, side);
}

// The main window over a fresh Scene, with a log window for its splitter, torn down in
// reverse. Built, not shown: call show() when the test wants the views.
struct MainWindowUnderTest
{
    MainWindowUnderTest()
    {
        if (!MsgLogger::getInstance())
            new MsgLogger(nullptr); // the window's splitter takes it
        // The views' interaction mode belongs to the process: a tool that an earlier test left
        // open in its own mode must not decide how this window's views take the mouse.
        GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
        scene = std::make_unique<Scene>(nullptr);
        gui = std::make_unique<TarvexGUI>();
    }
    ~MainWindowUnderTest()
    {
        gui.reset();
        scene.reset();
    }
    // Shows the window at width x height and waits until it is exposed. With `allViews` every
    // tab is shown once, as the application object does, and the 3-D view, the three slice
    // views and the 2-D view must have drawn. False, with a test failure, otherwise.
    bool show(int width, int height, bool allViews)
    {
        gui->resize(width, height);
        gui->show();
        if (allViews)
            gui->activeAllTabs();
        if (!QTest::qWaitForWindowExposed(gui.get())) {
            ADD_FAILURE() << "the main window was not exposed";
            return false;
        }
        if (allViews && !waitForViews()) {
            ADD_FAILURE() << "the main window's views got no GL context";
            return false;
        }
        return true;
    }
    bool waitForViews()
    {
        std::vector<GLContextWnd*> views = {gui->getMasterGLWnd()};
        for (int o = 0; o < 3; ++o)
            views.push_back(gui->getSliceView(o)->getImageView());
        return waitForFirstFrames(views) &&
               QTest::qWaitFor([this] { return gui->getImageView()->hasContext(); }, kFirstFramesTimeoutMs);
    }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<TarvexGUI> gui;
};

} // namespace tarvex::test
