// Plug-in for the launcher test: quits with code 3 once the main window's 3-D view has
// drawn its first frame.
#include "log/Log.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "shell/modules/ModuleWidget.h"
#include "views/GLContextWnd.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

class ExitModule : public ModuleWidget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ModuleWidget_iid FILE "exit.json")
    Q_INTERFACES(ModuleWidget)
public:
    ExitModule()
    {
        moduleName = QStringLiteral("Exit");
        TarvexGUI* gui = TarvexGUI::getInstance();
        GLContextWnd* master = gui ? gui->getMasterGLWnd() : nullptr;
        if (!master) {
            LOG << "exit module: no 3-D view";
            return;
        }
        connect(master, &QOpenGLWidget::frameSwapped, this, [this] {
            if (frameSeen)
                return;
            frameSeen = true;
            LOG << "exit module: first frame drawn";
            quitOnceLoopRuns();
        });
    }

private:
    // Start-up processes events before the launcher's event loop runs (the splash waits for the
    // window); an exit() then would be lost, so wait for the loop itself.
    void quitOnceLoopRuns()
    {
        if (QThread::currentThread()->loopLevel() < 1) {
            QTimer::singleShot(10, this, &ExitModule::quitOnceLoopRuns);
            return;
        }
        LOG << "exit module: quitting with 3";
        QCoreApplication::exit(3);
    }

    bool frameSeen = false;
};

#include "ExitModule.moc"
