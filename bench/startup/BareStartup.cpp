// The start-up benchmark's peer: a bare Qt program with a main window of the workstation's
// size holding one GL widget of the same surface format.
//   bare_startup startup            mark STARTED at the widget's first frame, quit
//   bare_startup shutdown           hold voxel and gradient buffers of a 512 x 512 x 400
//                                   volume, mark QUIT at the first frame, quit
//   bare_startup load <library>     mark MAIN, load the library, mark LOADED
#include "StartupMarks.h"

#include <QApplication>
#include <QMainWindow>
#include <QOpenGLWidget>
#include <QSurfaceFormat>
#include <QThread>
#include <QTimer>

#include <dlfcn.h>

#include <cstring>
#include <vector>

namespace {

void quitOnceLoopRuns()
{
    if (QThread::currentThread()->loopLevel() < 1) {
        QTimer::singleShot(10, &quitOnceLoopRuns);
        return;
    }
    QCoreApplication::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    const bool load = argc >= 3 && std::strcmp(argv[1], "load") == 0;
    if (load) {
        startupbench::mark("MAIN");
        void* library = dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL);
        startupbench::mark("LOADED");
        return library ? 0 : 1;
    }
    const bool shutdownRun = argc >= 2 && std::strcmp(argv[1], "shutdown") == 0;

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QSurfaceFormat format;
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    QSurfaceFormat::setDefaultFormat(format);
    QApplication app(argc, argv);

    std::vector<short> voxels;
    std::vector<float> gradient;
    if (shutdownRun) {
        using namespace startupbench;
        const size_t n = size_t(kNX) * kNY * kNZ;
        voxels.resize(n);
        gradient.resize(n * 3);
        for (size_t i = 0; i < n; ++i)
            voxels[i] = short((i * 7) % 2000 - 1000);
        for (size_t i = 0; i < gradient.size(); ++i)
            gradient[i] = float(i % 3);
    }

    QMainWindow window;
    window.resize(1656, 1034);
    auto* view = new QOpenGLWidget(&window);
    window.setCentralWidget(view);
    bool marked = false;
    QObject::connect(view, &QOpenGLWidget::frameSwapped, [&] {
        if (marked)
            return;
        marked = true;
        startupbench::mark(shutdownRun ? "QUIT" : "STARTED");
        if (!shutdownRun)
            startupbench::markPeakMemory();
        quitOnceLoopRuns();
    });
    window.show();
    return app.exec();
}
