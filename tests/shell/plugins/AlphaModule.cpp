// Test plug-in: a module named "Alpha" with two actions.
#include "shell/modules/ModuleWidget.h"

#include <QAction>

class AlphaModule : public ModuleWidget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ModuleWidget_iid FILE "alpha.json")
    Q_INTERFACES(ModuleWidget)
public:
    AlphaModule()
    {
        moduleName = QStringLiteral("Alpha");
        // Each name is both the action's shown text and its object name, so either finds the same
        // action.
        for (const char* name : {"Alpha One", "Alpha Two"}) {
            // Parented to the module, so Qt deletes the action together with it.
            auto* action = new QAction(QString::fromLatin1(name), this);
            action->setObjectName(QString::fromLatin1(name));
            actions.append(action);
        }
    }
};

#include "AlphaModule.moc"
