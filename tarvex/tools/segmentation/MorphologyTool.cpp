/*
 * Applies a morphology operation (dilate, erode, closing, opening or hole filling) to one label of
 * the current mask and adds the result as a new mask. The label comes from the spin box, which
 * starts at the current mask's label and changes to a voxel's label whenever a voxel is picked in
 * the 3-D view or any slice view. Those picking connections are kept and cut in the destructor.
 */
#include "tools/segmentation/MorphologyTool.h"

#include "ui_MorphologyTool.h"

#include "log/Log.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "tools/processing/Segmentation.h"
#include "tools/segmentation/MaskHandOver.h"
#include "views/GLContextWnd.h"

#include "itkImage.h"

MorphologyTool::MorphologyTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::MorphologyTool)
{
    ui->setupUi(this);
    connect(ui->pushButton, &QPushButton::clicked, this, &MorphologyTool::apply);
    // With no current mask, the spin box keeps the form's own starting value.
    if (view && view->getCurrentMask())
        ui->spinBox->setValue(view->getCurrentMask()->getLabel());
    // Picking is followed in the 3-D view and the three slice views. Missing views are skipped.
    std::vector<GLContextWnd*> views = {view};
    for (int o = 0; o < 3; ++o)
        views.push_back(sliceView(o));
    for (GLContextWnd* v : views)
        if (v)
            pickings.push_back(connect(v, &GLContextWnd::selectVoxel, this, &MorphologyTool::onPicking));
}

MorphologyTool::~MorphologyTool()
{
    for (const QMetaObject::Connection& c : pickings)
        disconnect(c);
    delete ui;
}

void MorphologyTool::onPicking(const int* ijk)
{
    if (!view || !ijk || !view->getCurrentMask())
        return;
    // A pick anywhere selects the label under that voxel as the one to operate on, including 0 for
    // background.
    ui->spinBox->setValue(view->getCurrentMask()->getVoxelLabel(ijk[0], ijk[1], ijk[2]));
}

void MorphologyTool::apply()
{
    const BusyCursor busy;
    VolumeMask* source = view ? view->getCurrentMask() : nullptr;
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    if (!source || !volume)
        return;
    const short g = short(ui->spinBox->value());
    const int r = ui->spinBox_radius->value();
    // Dilate is the default, used when none of the other radios is checked.
    segmentation::MorphologyOp op = segmentation::MorphologyOp::Dilate;
    if (ui->radioButton_erode->isChecked())
        op = segmentation::MorphologyOp::Erode;
    else if (ui->radioButton_closing->isChecked())
        op = segmentation::MorphologyOp::Closing;
    else if (ui->radioButton_opening->isChecked())
        op = segmentation::MorphologyOp::Opening;
    else if (ui->radioButton_hole->isChecked())
        op = segmentation::MorphologyOp::FillHoles;
    QString error;
    // `r` is the structuring radius from the form. On refusal, error holds the reason for the log
    // line.
    std::unique_ptr<VolumeMask> result = segmentation::morphologyMask(*source, op, g, r, &error);
    if (!result) {
        LOG << QStringLiteral("Morphology on label %1 refused, no mask added: %2").arg(g).arg(error);
        return;
    }
    handOverMask(volume, std::move(result));
}
