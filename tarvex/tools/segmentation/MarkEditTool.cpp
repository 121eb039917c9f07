/*
 * Mesh-marking panel: it wires the shared brush form, claims the views' brush state and publishes
 * a Mark brush whose size is int(settings.size) screen pixels, so 200.7 gives 200. The destructor
 * resets the brush only if this tool still owns it.
 */
#include "tools/segmentation/MarkEditTool.h"

#include "ui_MarkEditTool.h"

#include "views/GLContextWnd.h"

MarkEditTool::MarkEditTool(QWidget* parent)
    : ToolWidget(parent, MarkMode)
    , ui(new Ui::MarkEditToolClass)
{
    ui->setupUi(this);
    connectBrushForm(this, ui->comboBox, ui->doubleSpinBox, ui->checkBox, settings, [this] { publishBrush(); });
    // The claim must come first, because publishBrush does nothing without ownership.
    claimViewState(ViewState::Brush);
    publishBrush();
}

MarkEditTool::~MarkEditTool()
{
    // A tool that took the brush state later keeps its own brush.
    if (releaseViewState(ViewState::Brush))
        GLContextWnd::setToolBrush(ToolBrush {});
    delete ui;
}

void MarkEditTool::publishBrush()
{
    if (!ownsViewState(ViewState::Brush))
        return;
    ToolBrush brush;
    brush.tool = BrushTool::Mark;
    brush.mark.sizePx = int(settings.size);
    brush.mark.shape = settings.shape;
    brush.mark.erase = settings.erase;
    GLContextWnd::setToolBrush(brush);
}
