#pragma once

#include "TarvexExport.h"

#include <QDialog>

#include <functional>

class Scene;

// Base of every image-processing tool dialog. A tool deletes itself when closed
// (Qt::WA_DeleteOnClose, so closing emits QObject::destroyed) and remembers the interaction
// mode it asked the main window for.
//
// The process-wide label counter `cInd` starts at 0; every new mask label that the views'
// labelling actions hand out comes from generateNextLabel(). GUI thread only.
class TARVEX_EXPORT ToolWidget : public QDialog
{
    Q_OBJECT
public:
    // Builds the dialog with `parent` and no window flags, stores `interactionMode` and asks
    // for that mode through the installed mode handler (the main window's).
    ToolWidget(QWidget* parent, int interactionMode);
    ~ToolWidget() override;

    int getInteractionMode() const { return interactionMode; }

    // Who switches the interaction mode when a tool is built: the main window installs
    // itself for its lifetime (TarvexGUI::setInteractionMode); an empty handler (the default)
    // leaves the mode alone.
    static void setModeRequestHandler(std::function<void(int)> handler);

    // Increments cInd and returns the new value: the first call gives 1.
    static int generateNextLabel();
    static int cInd;

protected:
    Scene* scene = nullptr;

private:
    int interactionMode = 0;
};
