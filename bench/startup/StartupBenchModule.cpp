// Plug-in of the start-up benchmark, loaded by a copy of the launcher. It prints marks while
// the workstation comes up (module built, master context, first master frame, all four views
// drawn) and then quits. With TARVEX_STARTUP_BENCH=shutdown it first adds a 512 x 512 x 400
// volume, waits until the views have drawn it, prints QUIT and quits: the parent times the
// shut-down from that mark to the process's exit.
#include "StartupMarks.h"

#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "shell/modules/ModuleWidget.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/panels/SliceViewer.h"

#include <QCoreApplication>
#include <QOpenGLWidget>
#include <QThread>
#include <QTimer>

#include <itkImage.h>

#include <set>

class StartupBenchModule : public ModuleWidget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ModuleWidget_iid FILE "startup.json")
    Q_INTERFACES(ModuleWidget)
public:
    StartupBenchModule()
    {
        moduleName = QStringLiteral("StartupBench");
        startupbench::mark("PLUGIN");
        shutdownRun = qgetenv("TARVEX_STARTUP_BENCH") == "shutdown";
        TarvexGUI* gui = TarvexGUI::getInstance();
        master = gui->getMasterGLWnd();
        connect(master, &GLContextWnd::gradientModeChosen, this, [] { startupbench::mark("GLINIT"); });
        views = {master};
        for (int o = 0; o < 3; ++o)
            views.push_back(gui->getSliceView(o)->getImageView());
        for (GLContextWnd* v : views)
            connect(v, &QOpenGLWidget::frameSwapped, this, [this, v] { swapped(v); });
    }

private:
    void swapped(GLContextWnd* v)
    {
        if (phase == 0) {
            if (v == master && drawn.empty())
                startupbench::mark("MASTERFRAME");
            drawn.insert(v);
            if (drawn.size() < views.size())
                return;
            startupbench::mark("STARTED");
            startupbench::markPeakMemory();
            phase = 1;
            if (!shutdownRun) {
                quitOnceLoopRuns();
                return;
            }
            QTimer::singleShot(0, this, &StartupBenchModule::addVolume);
        } else if (phase == 2 && v == master) {
            phase = 3;
            startupbench::mark("QUIT");
            quitOnceLoopRuns();
        }
    }
    void addVolume()
    {
        using namespace startupbench;
        auto image = VolumeImageType::New();
        VolumeImageType::SizeType size = {{kNX, kNY, kNZ}};
        image->SetRegions(size);
        image->Allocate();
        short* p = image->GetBufferPointer();
        for (size_t i = 0; i < size_t(kNX) * kNY * kNZ; ++i)
            p[i] = short((i * 7) % 2000 - 1000);
        auto* volume = new VolumeObject;
        volume->setImage(image);
        phase = 2;
        Scene::getInstance()->addVolume(volume); // made current and drawn by the master
    }
    // Start-up processes events before the launcher's loop runs; an exit() then is lost.
    void quitOnceLoopRuns()
    {
        if (QThread::currentThread()->loopLevel() < 1) {
            QTimer::singleShot(10, this, &StartupBenchModule::quitOnceLoopRuns);
            return;
        }
        QCoreApplication::exit(0);
    }

    bool shutdownRun = false;
    int phase = 0;
    GLContextWnd* master = nullptr;
    std::vector<GLContextWnd*> views;
    std::set<GLContextWnd*> drawn;
};

#include "StartupBenchModule.moc"
