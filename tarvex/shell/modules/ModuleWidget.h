#pragma once

#include "TarvexExport.h"

#include <QAction>
#include <QList>
#include <QString>
#include <QWidget>
#include <QtPlugin>

class GLContextWnd;
class Scene;
class TarvexGUI;

// Base of every panel shown in the main window's dock "Modules", built in or from a plug-in.
//
// A module is built on the GUI thread inside the main window's constructor, after the log, the
// scene and the main window exist; its constructor sets `moduleName` and may fill `actions`
// (owned by their Qt parents, never deleted here). The main window owns the module and deletes
// it in its destructor.
//
// Plug-in contract: a Qt plug-in whose metadata names the interface "orla.Tarvex.ModuleWidget"
// and carries a "MetaData" object with the strings "name", "author" and "version"; its root
// object is a ModuleWidget subclass (declare `Q_INTERFACES(ModuleWidget)`), created without a
// parent. Build it with `tarvex_add_module` (shell/modules/AddModule.cmake), which puts it
// into "plugins" beside the launcher.
class TARVEX_EXPORT ModuleWidget : public QWidget
{
    Q_OBJECT
public:
    explicit ModuleWidget(QWidget* parent = nullptr);
    ~ModuleWidget() override;

    // Shows this module in the main window's dock (its scroll area becomes the dock's widget)
    // and titles the dock with the module name. A closed dock stays closed here; the main
    // window's "Modules" menu entries show it again.
    virtual void activate();
    // A quarter of the primary screen's width by its full height.
    QSize sizeHint() const override;

    const QString& getModuleName() const { return moduleName; }
    const QList<QAction*>& getActions() const { return actions; }

protected:
    Scene* scene = nullptr;   // Scene::getInstance() at construction
    TarvexGUI* gui = nullptr; // TarvexGUI::getInstance() at construction
    // The 3-D view's GL view, the master of the slice views; null without a main window.
    GLContextWnd* glView = nullptr;
    QString moduleName = QStringLiteral("Module");
    QList<QAction*> actions;
};

#define ModuleWidget_iid "orla.Tarvex.ModuleWidget"
Q_DECLARE_INTERFACE(ModuleWidget, ModuleWidget_iid)
