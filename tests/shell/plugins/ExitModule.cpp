// Plug-in for the launcher test: quits the event loop with code 3 once it runs.
#include "shell/log/Log.h"
#include "shell/modules/ModuleWidget.h"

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
        QTimer::singleShot(0, this, &ExitModule::quitOnceLoopRuns);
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
};

#include "ExitModule.moc"
