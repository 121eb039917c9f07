#include "tools/ToolWidget.h"

#include "scene/model/Scene.h"

int ToolWidget::cInd = 0;

ToolWidget::ToolWidget(QWidget* parent, int interactionMode)
    : QDialog(parent)
    , scene(Scene::getInstance())
    , interactionMode(interactionMode)
{
    setAttribute(Qt::WA_DeleteOnClose);
    // The main window (TarvexGUI::getInstance()) is asked to switch to `interactionMode` here
    // once the shell exists; until then tools run in the normal interaction mode.
}

ToolWidget::~ToolWidget() = default;

int ToolWidget::generateNextLabel()
{
    return ++cInd;
}
