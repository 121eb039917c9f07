// Test plug-in: a module named "Beta" without actions and without "version" in its metadata.
#include "shell/modules/ModuleWidget.h"

class BetaModule : public ModuleWidget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ModuleWidget_iid FILE "beta.json")
    Q_INTERFACES(ModuleWidget)
public:
    BetaModule() { moduleName = QStringLiteral("Beta"); }
};

#include "BetaModule.moc"
