/*
 * Drives an intensity-range segmentation of the 3-D view's current volume, with a live preview in
 * the slice views. The slider sets the spin boxes. The spin boxes' slots move the slider with its
 * signals blocked, then rewrite the preview uniforms. The constructor claims the preview state
 * before its first write, and writePreview will not switch the preview on without that claim. The
 * destructor switches the preview off only when releaseViewState reports that this tool still held
 * it. accept passes the spin-box values to the static thresholding, which builds the mask and
 * hands it to handOverMask.
 */
#include "tools/segmentation/ThresholdingTool.h"

#include "ui_ThresholdingTool.h"

#include "log/Log.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "tools/processing/Segmentation.h"
#include "tools/segmentation/MaskHandOver.h"
#include "views/GLContextWnd.h"
#include "views/gl/ContextGuard.h"

#include "itkImage.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <memory>

namespace {
// Locations in the slice-image program (table slot 1).
constexpr int kSliceProgram = 1;
constexpr int kIsThresholdingLocation = 5;
constexpr int kThresholdLocation = 6;
} // namespace

ThresholdingTool::ThresholdingTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::ThresholdingDlg)
{
    ui->setupUi(this);
    // These values are set before any valueChanged or slider signal is connected, so none of these
    // calls writes the preview yet. The defaults are 330 to 3000 inside a slider span of -3000 to
    // 3000.
    ui->spinBoxL->setValue(330);
    ui->spinBoxH->setValue(3000);
    ui->rangeSlider->setMinimum(-3000);
    ui->rangeSlider->setMaximum(3000);
    ui->rangeSlider->setLowerValue(330);
    ui->rangeSlider->setUpperValue(3000);

    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &ThresholdingTool::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &ThresholdingTool::reject);
    connect(ui->spinBoxL, QOverload<int>::of(&QSpinBox::valueChanged), this, &ThresholdingTool::onLValueChanged);
    connect(ui->spinBoxH, QOverload<int>::of(&QSpinBox::valueChanged), this, &ThresholdingTool::onHValueChanged);
    connect(ui->rangeSlider, &RangeSlider::lowerValueChanged, ui->spinBoxL, &QSpinBox::setValue);
    connect(ui->rangeSlider, &RangeSlider::upperValueChanged, ui->spinBoxH, &QSpinBox::setValue);

    // Claimed before writePreview(true), which returns without touching GL unless ownsViewState
    // holds.
    claimViewState(ViewState::ThresholdPreview);
    writePreview(true);
}

ThresholdingTool::~ThresholdingTool()
{
    // A tool that replaced this one has already switched its own preview on.
    if (releaseViewState(ViewState::ThresholdPreview))
        writePreview(false);
    delete ui;
}

void ThresholdingTool::writePreview(bool on)
{
    if (!view || (on && !ownsViewState(ViewState::ThresholdPreview)))
        return;
    // Without a GL context no uniform is written, but the views are still asked to redraw below.
    if (view->context()) {
        glview::ContextGuard guard(view);
        const unsigned program = view->getShaderProgram(kSliceProgram);
        QOpenGLContext* context = QOpenGLContext::currentContext();
        if (program != 0 && context) {
            QOpenGLFunctions* gl = context->functions();
            // glUniform writes into the program that is in use, so the program is bound only
            // around the two writes and unbound right after.
            gl->glUseProgram(program);
            gl->glUniform1i(kIsThresholdingLocation, on ? 1 : 0);
            // When the preview is switched off, only location 5 is reset. The last range stays in
            // location 6.
            if (on)
                gl->glUniform3i(kThresholdLocation, ui->spinBoxL->value(), ui->spinBoxH->value(), cInd + 1);
            gl->glUseProgram(0);
        }
    }
    view->updateAllViews();
}

VolumeMask* ThresholdingTool::thresholding(VolumeObject* volume, std::vector<VolumeObject*>&, short lower, short upper)
{
    if (!volume || !volume->getImage())
        return nullptr;
    // The label is drawn before the run, so a refused range such as lower 500, upper 400 returns
    // null and the label is not given back.
    const short label = short(generateNextLabel());
    QString error;
    VolumeImagePointer labels = segmentation::threshold(volume->getImage(), lower, upper, label, &error);
    if (!labels) {
        LOG << QStringLiteral("Thresholding [%1, %2] refused, no mask added: %3").arg(lower).arg(upper).arg(error);
        return nullptr;
    }
    auto mask = std::make_unique<VolumeMask>();
    mask->setLabel(label);
    mask->setMaskImage(labels);
    // Ownership passes to handOverMask, and its result is what the caller gets.
    return handOverMask(volume, std::move(mask));
}

void ThresholdingTool::accept()
{
    const BusyCursor busy;
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    if (!volume)
        return;
    // thresholding never reads the list, so an empty one only fills the reference parameter.
    std::vector<VolumeObject*> unused;
    thresholding(volume, unused, short(ui->spinBoxL->value()), short(ui->spinBoxH->value()));
}

// Closes through QDialog's own reject, whereas accept leaves the dialog open.
void ThresholdingTool::reject() { QDialog::reject(); }

void ThresholdingTool::onLValueChanged(int value)
{
    // Blocking keeps setLowerValue from emitting lowerValueChanged back into spinBoxL. The earlier
    // blocked state is restored rather than forced off.
    const bool blocked = ui->rangeSlider->blockSignals(true);
    ui->rangeSlider->setLowerValue(value);
    ui->rangeSlider->blockSignals(blocked);
    writePreview(true);
}

void ThresholdingTool::onHValueChanged(int value)
{
    const bool blocked = ui->rangeSlider->blockSignals(true);
    ui->rangeSlider->setUpperValue(value);
    ui->rangeSlider->blockSignals(blocked);
    writePreview(true);
}
