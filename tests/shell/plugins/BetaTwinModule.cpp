// Test plug-in: a second module named "Beta", for the rule on modules of the same name.
#include "shell/modules/ModuleWidget.h"

class BetaTwinModule : public ModuleWidget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ModuleWidget_iid FILE "beta_twin.json")
    Q_INTERFACES(ModuleWidget)
public:
    BetaTwinModule() { moduleName = QStringLiteral("Beta"); }
};

#include "BetaTwinModule.moc"
