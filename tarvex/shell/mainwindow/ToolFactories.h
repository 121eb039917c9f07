#pragma once

#include "TarvexExport.h"
#include "views/InteractionMode.h"

#include <QString>

#include <functional>
#include <vector>

class QWidget;
class ToolWidget;

// Which tool dialog each tool action of the main window opens. A tool class registers its
// factory here when it is built into the library; an action whose class has no factory stays
// disabled with the tool tip "<class> is not built yet", and triggering it does nothing.
//
// The factory builds the tool with the main window as parent (its constructor switches the
// main window to the tool's interaction mode); the main window then hosts it. An action that
// opens no dialog has a factory that does its work and returns null: "Reorient", built in,
// adds a reoriented copy of the 3-D view's current volume.
namespace ToolFactories {

using Factory = std::function<ToolWidget*(QWidget* mainWindow)>;

struct Entry
{
    QString actionName;                     // object name of the action, e.g. "actionThresholding"
    QString className;                      // the tool class it opens
    InteractionModes::InteractionMode mode; // the interaction mode the tool enters
};

// The 15 tool actions and the "Reorient" action (class "Reorient", NormalMode), in form order.
TARVEX_EXPORT const std::vector<Entry>& entries();

// Installs (or, with an empty function, removes) the factory of a tool action. A main window
// that already exists enables or disables the action at once.
TARVEX_EXPORT void setFactory(const QString& actionName, Factory factory);
// The factory of an action; empty while its class is not built.
TARVEX_EXPORT Factory factory(const QString& actionName);

// The tool tip of an action whose class is not built.
TARVEX_EXPORT QString notBuiltToolTip(const QString& className);

} // namespace ToolFactories
