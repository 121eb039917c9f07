#include "tools/segmentation/MarkEditTool.h"

#include "ui_MarkEditTool.h"

#include "views/GLContextWnd.h"

MarkEditTool::MarkEditTool(QWidget* parent)
    : ToolWidget(parent, MarkMode)
    , ui(new Ui::MarkEditToolClass)
{
    ui->setupUi(this);
    shape = 1;
    size = 200.0;
    erase = false;
    connect(ui->comboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int index) {
        shape = index;
        publishBrush();
    });
    connect(ui->doubleSpinBox, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this](double value) {
        size = value;
        publishBrush();
    });
    connect(ui->checkBox, &QCheckBox::toggled, this, [this](bool on) {
        erase = on;
        publishBrush();
    });
    claimViewState(ViewState::Brush);
    publishBrush();
}

MarkEditTool::~MarkEditTool()
{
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
    brush.mark.sizePx = int(size);
    brush.mark.shape = shape;
    brush.mark.erase = erase;
    GLContextWnd::setToolBrush(brush);
}
