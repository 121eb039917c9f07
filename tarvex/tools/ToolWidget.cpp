#include "tools/ToolWidget.h"

#include "scene/model/Scene.h"

int ToolWidget::cInd = 0;

namespace {
std::function<void(int)>& modeRequestHandler()
{
    static std::function<void(int)> handler;
    return handler;
}
} // namespace

void ToolWidget::setModeRequestHandler(std::function<void(int)> handler)
{
    modeRequestHandler() = std::move(handler);
}

ToolWidget::ToolWidget(QWidget* parent, int interactionMode)
    : QDialog(parent)
    , scene(Scene::getInstance())
    , interactionMode(interactionMode)
{
    setAttribute(Qt::WA_DeleteOnClose);
    if (modeRequestHandler())
        modeRequestHandler()(interactionMode);
}

ToolWidget::~ToolWidget() = default;

int ToolWidget::generateNextLabel()
{
    return ++cInd;
}
