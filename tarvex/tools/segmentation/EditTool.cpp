/*
 * Mask painting panel: the constructor wires the brush form and "Label:", may add an empty mask to
 * the current volume, claims the views' brush state and publishes a first brush. publishBrush
 * turns the settings plus the label into a Mask brush each time a widget changes, and the
 * destructor resets the brush only if this tool still holds it.
 */
#include "tools/segmentation/EditTool.h"

#include "ui_EditTool.h"

#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "tools/segmentation/MaskHandOver.h"
#include "views/GLContextWnd.h"

#include "itkImage.h"

#include <memory>

EditTool::EditTool(QWidget* parent)
    : ToolWidget(parent, SegmentationMode)
    , ui(new Ui::EditTool)
{
    ui->setupUi(this);
    connectBrushForm(this, ui->comboBox, ui->doubleSpinBox, ui->checkBox, settings, [this] { publishBrush(); });
    // A label change publishes as well, so the brush always paints the label that is shown.
    connect(ui->spinBox_label, QOverload<int>::of(&QSpinBox::valueChanged), this, &EditTool::publishBrush);

    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    if (volume && volume->getImage() && !view->getCurrentMask()) {
        auto mask = std::make_unique<VolumeMask>();
        // The new label is shown in "Label:" before hand-over, so publishBrush reads the same
        // label the mask carries.
        const short label = short(generateNextLabel());
        mask->setLabel(label);
        ui->spinBox_label->setValue(label);
        mask->setMaskImage(zeroMaskImage(volume));
        handOverMask(volume, std::move(mask));
    } else if (view && view->getCurrentMask()) {
        ui->spinBox_label->setValue(view->getCurrentMask()->getLabel());
    }
    // Claiming must come before the first publishBrush, because publishBrush does nothing without
    // ownership.
    claimViewState(ViewState::Brush);
    publishBrush();
}

EditTool::~EditTool()
{
    // releaseViewState returns false once another tool has claimed the brush, and that tool's
    // brush is then left in place.
    if (releaseViewState(ViewState::Brush))
        GLContextWnd::setToolBrush(ToolBrush {});
    delete ui;
}

short EditTool::getLabel() const { return short(ui->spinBox_label->value()); }

void EditTool::publishBrush()
{
    // After another tool takes the brush state, widget changes here no longer overwrite its brush.
    if (!ownsViewState(ViewState::Brush))
        return;
    ToolBrush brush;
    brush.tool = BrushTool::Mask;
    brush.mask.sizeMm = settings.size;
    brush.mask.shape = settings.shape;
    brush.mask.label = getLabel();
    brush.mask.erase = settings.erase;
    GLContextWnd::setToolBrush(brush);
}
