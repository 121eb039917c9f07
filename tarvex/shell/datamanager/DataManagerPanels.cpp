/*
 * Connects the Data Manager form's rendering, window/level, radiograph and ISO-material controls
 * to the volume the module's view currently holds, looking it up again through currentVolume on
 * every signal. In the other direction, fillFromVolume and refillWindowAndRadiograph copy a
 * volume's state into those controls with their signals blocked, so the handlers set up in
 * wireControls stay silent during a refill. probe writes a pick's coordinates, voxel indices,
 * value and mask label into the read-out fields. calDice reads the two selected mask rows by the
 * id text in column 0. loadVolumeLable asks for a label file and hands it to loadMaskFile, which
 * turns it into a mask of the volume.
 */
#include "shell/datamanager/DataManagerPanels.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/ui/LastDirectory.h"
#include "ui_DataManagerForm.h"
#include "shell/datamanager/LabelFileReader.h"
#include "shell/datamanager/ModelModule.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "tools/processing/VolumeProcessing.h"
#include "views/GLContextWnd.h"
#include "views/editors/MaterialPropertyWidget.h"
#include "views/editors/TransferFuncWidget.h"

#include <itkImage.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>

#include <cmath>
#include <memory>

namespace {

// Sets the value with the widget's signals blocked, so no wired handler sees the change; the
// blocker is released when the function returns.
template <class Widget, class Value> void setQuietly(Widget* w, Value v)
{
    const QSignalBlocker block(w);
    w->setValue(v);
}

// Hints go to the main window's status tip and are dropped silently when there is no GUI instance.
void showTip(const QString& text)
{
    if (TarvexGUI* gui = TarvexGUI::getInstance())
        gui->showTipMessage(text);
}

} // namespace

DataManagerPanels::DataManagerPanels(ModelModule* module, Ui_ModelModule* ui, MaterialPropertyWidget* isoMaterial)
    : module(module)
    , ui(ui)
    , isoMaterial(isoMaterial)
{ }

// Resolved on each call rather than cached, so a handler acts on whatever volume is current at
// that moment; null when the module has no view or the view has no current volume.
VolumeObject* DataManagerPanels::currentVolume() const
{
    GLContextWnd* view = module->getModuleView();
    return view ? view->getCurrentVolume() : nullptr;
}

void DataManagerPanels::wireControls()
{
    QObject::connect(ui->actionDice, &QAction::hovered, module,
        [] { showTip(QStringLiteral("Calculate DICE coefficients between two selected volume masks")); });
    QObject::connect(ui->actionDice, &QAction::triggered, module, &ModelModule::calDice);

    // One index serves as the combo entry, the tab index and the view's rendering mode, so the
    // combo entries, the tabs and the view's modes must stay in the same order.
    QObject::connect(ui->ComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), module, [this](int i) {
        ui->tabWidget->setCurrentIndex(i);
        if (GLContextWnd* view = module->getModuleView())
            view->setVolumeRenderingMode(i);
    });
    QObject::connect(
        ui->comboBox, QOverload<int>::of(&QComboBox::activated), module, &ModelModule::volumeRenderingPresetChanged);
    // The spin box and slider mirror each other, and only the slider's handler writes to the
    // volume. Its echo back to the spin box sets the same value, and QSpinBox emits nothing for an
    // unchanged value, so the loop stops there.
    QObject::connect(ui->spinBoxISO, QOverload<int>::of(&QSpinBox::valueChanged), module,
        [this](int v) { ui->SliderWidget->setValue(v); });
    QObject::connect(ui->SliderWidget, &QSlider::valueChanged, module, [this](int v) {
        ui->spinBoxISO->setValue(v);
        if (VolumeObject* volume = currentVolume())
            volume->setISOValue(short(v));
    });

    // Both boxes share one handler that ignores the value passed in and reads both boxes, so a
    // change to either sends the full window/level pair.
    auto applyWindowLevel = [this](int) {
        if (VolumeObject* volume = currentVolume())
            volume->setWindowLevel(ui->spinBox_window->value(), ui->spinBox_level->value());
    };
    QObject::connect(ui->spinBox_window, QOverload<int>::of(&QSpinBox::valueChanged), module, applyWindowLevel);
    QObject::connect(ui->spinBox_level, QOverload<int>::of(&QSpinBox::valueChanged), module, applyWindowLevel);

    // The four radiograph parameters are likewise always sent together, as floats in the order I0,
    // muw, scale, noise, whichever box changed.
    auto applyDrrParam = [this](double) {
        if (VolumeObject* volume = currentVolume())
            volume->setDRRParam(float(ui->doubleSpinBox_I0->value()), float(ui->doubleSpinBox_muw->value()),
                float(ui->doubleSpinBox_scale->value()), float(ui->doubleSpinBox_noise->value()));
    };
    for (QDoubleSpinBox* box :
        {ui->doubleSpinBox_I0, ui->doubleSpinBox_muw, ui->doubleSpinBox_scale, ui->doubleSpinBox_noise})
        QObject::connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), module, applyDrrParam);

    auto applyDrrWL = [this](double) {
        if (VolumeObject* volume = currentVolume())
            volume->setDRRWL(float(ui->doubleSpinBox_w->value()), float(ui->doubleSpinBox_l->value()));
    };
    QObject::connect(ui->doubleSpinBox_w, QOverload<double>::of(&QDoubleSpinBox::valueChanged), module, applyDrrWL);
    QObject::connect(ui->doubleSpinBox_l, QOverload<double>::of(&QDoubleSpinBox::valueChanged), module, applyDrrWL);

    // Checked sends 0 and unchecked sends 1; refillWindowAndRadiograph shows isDRRDark() == 0 as
    // checked, so the two directions agree.
    QObject::connect(ui->checkBox_invert, &QCheckBox::toggled, module, [this](bool checked) {
        if (VolumeObject* volume = currentVolume())
            volume->DRRDarkOnOff(checked ? 0 : 1);
    });

    // Each material signal writes only its own property, and only while a current volume exists.
    QObject::connect(isoMaterial, &MaterialPropertyWidget::ambientChanged, module, [this](float v) {
        if (VolumeObject* volume = currentVolume())
            volume->setAmbient(v);
    });
    QObject::connect(isoMaterial, &MaterialPropertyWidget::diffuseChanged, module, [this](float v) {
        if (VolumeObject* volume = currentVolume())
            volume->setDiffuse(v);
    });
    QObject::connect(isoMaterial, &MaterialPropertyWidget::specularChanged, module, [this](float v) {
        if (VolumeObject* volume = currentVolume())
            volume->setSpecular(v);
    });
    QObject::connect(isoMaterial, &MaterialPropertyWidget::specularPowerChanged, module, [this](float v) {
        if (VolumeObject* volume = currentVolume())
            volume->setPower(v);
    });
    QObject::connect(isoMaterial, &MaterialPropertyWidget::colorChanged, module, [this](const float* c) {
        if (VolumeObject* volume = currentVolume())
            volume->setMaterialColor(c[0], c[1], c[2]);
    });
}

void DataManagerPanels::fillFromVolume(VolumeObject* volume)
{
    // With no volume, only the transfer-function editor is detached; every other control keeps the
    // values it showed last.
    if (!volume) {
        ui->graphicsView->setOtf(nullptr);
        ui->graphicsView->setCtf(nullptr);
        return;
    }
    setQuietly(ui->SliderWidget, int(volume->getISOValue()));
    setQuietly(ui->spinBoxISO, int(volume->getISOValue()));
    // ISO rendering on gives index 0, otherwise 1. For example, a volume in ISO mode selects combo
    // entry 0 and tab 0.
    const int method = volume->getISORendingMode() ? 0 : 1;
    {
        const QSignalBlocker block(ui->ComboBox);
        ui->ComboBox->setCurrentIndex(method);
    }
    // The combo's signals were blocked, so its handler neither switched the tab nor reset the
    // view's mode; the tab is set here by hand.
    ui->tabWidget->setCurrentIndex(method);
    {
        // The editor announces every value its setters change: filling it must not write the
        // two-decimal copies (and a capped power) back into the volume.
        const QSignalBlocker block(isoMaterial);
        isoMaterial->setColor(volume->getMaterialColor());
        isoMaterial->setAmbient(volume->getAmbient());
        isoMaterial->setDiffuse(volume->getDiffuse());
        isoMaterial->setSpecular(volume->getSpecular());
        isoMaterial->setPower(volume->getPower());
    }
    ui->graphicsView->setCtf(volume->getCtf());
    ui->graphicsView->setOtf(volume->getOtf());
    // The volume's row becomes current with the tree's signals blocked, so the tree's own
    // selection handling does not react to the refill.
    if (QTreeWidgetItem* row = ModelModule::findRow(ui->volumeTree, volume->getId(), true)) {
        const QSignalBlocker block(ui->volumeTree);
        ui->volumeTree->setCurrentItem(row);
    }
    refillWindowAndRadiograph(volume);
}

void DataManagerPanels::refillWindowAndRadiograph(VolumeObject* volume)
{
    if (!volume)
        return;
    // Index 0 is the window and index 1 the level, the same order the window/level handler passes
    // to setWindowLevel.
    const int* wl = volume->getWindowLevel();
    setQuietly(ui->spinBox_window, wl[0]);
    setQuietly(ui->spinBox_level, wl[1]);
    const float* drr = volume->getDRRParam();
    setQuietly(ui->doubleSpinBox_I0, double(drr[0]));
    setQuietly(ui->doubleSpinBox_muw, double(drr[1]));
    setQuietly(ui->doubleSpinBox_scale, double(drr[2]));
    setQuietly(ui->doubleSpinBox_noise, double(drr[3]));
    const float* drrWL = volume->getDRRWL();
    setQuietly(ui->doubleSpinBox_w, double(drrWL[0]));
    setQuietly(ui->doubleSpinBox_l, double(drrWL[1]));
    // Blocked so that its toggled handler does not write the dark flag back to the volume.
    const QSignalBlocker block(ui->checkBox_invert);
    ui->checkBox_invert->setChecked(volume->isDRRDark() == 0);
}

void DataManagerPanels::selectMaskRow(VolumeMask* mask)
{
    if (!mask)
        return;
    if (QTreeWidgetItem* row = ModelModule::findRow(ui->volumeTree, mask->getId())) {
        const QSignalBlocker block(ui->volumeTree);
        ui->volumeTree->setCurrentItem(row);
    }
}

// Coordinates are shown with six significant digits. Voxel fields are filled only when the picked
// object is the view's current volume and xyz2ijkv does not return -1.
void DataManagerPanels::probe(unsigned id, int primitiveID, const double* pos)
{
    ui->lineEdit_X->setText(QString::number(pos[0], 'g', 6));
    ui->lineEdit_Y->setText(QString::number(pos[1], 'g', 6));
    ui->lineEdit_Z->setText(QString::number(pos[2], 'g', 6));
    ui->lineEdit_id->setText(QString::number(id));

    GLContextWnd* view = module->getModuleView();
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    int ijk[3] = {0, 0, 0};
    int value = 0;
    if (volume && volume->getId() == id && view->xyz2ijkv(pos, ijk, value) != -1) {
        ui->lineEdit_i->setText(QString::number(ijk[0]));
        ui->lineEdit_j->setText(QString::number(ijk[1]));
        ui->lineEdit_k->setText(QString::number(ijk[2]));
        ui->lineEdit_v->setText(QString::number(value));
        // The label is read from the view's current mask at the same voxel and is also shown as a
        // status tip.
        if (VolumeMask* mask = view->getCurrentMask()) {
            const short label = mask->getVoxelLabel(ijk[0], ijk[1], ijk[2]);
            ui->lineEdit_label->setText(QString::number(label));
            showTip(QStringLiteral("Label: %1").arg(label));
        } else {
            ui->lineEdit_label->setText(QStringLiteral("None"));
        }
        return;
    }
    // When the pick was not on the current volume, the indices and label read "None", and the
    // value field shows the picked primitive id instead.
    const QString none = QStringLiteral("None");
    ui->lineEdit_i->setText(none);
    ui->lineEdit_j->setText(none);
    ui->lineEdit_k->setText(none);
    ui->lineEdit_label->setText(none);
    ui->lineEdit_v->setText(QString::number(primitiveID));
}

QString DataManagerPanels::diceMessage(const QString& nameA, const QString& nameB, double value)
{
    // A NaN result stands for masks of different sizes. The multi-argument arg fills all
    // placeholders in one pass, so a name containing "%2" is not substituted again.
    if (std::isnan(value))
        return QStringLiteral("Dice between %1 and %2: the mask sizes differ").arg(nameA, nameB);
    return QStringLiteral("Dice between %1 and %2: %3").arg(nameA, nameB, QString::number(value, 'g', 6));
}

void DataManagerPanels::calDice()
{
    // Anything but two masks computes nothing; the status bar says what to select, so that the
    // click is not lost without a word.
    const QString howTo = QStringLiteral("Dice: select exactly two masks in the volume list (Ctrl+click)");
    // Rows carry the object id as text in column 0. Text that is not a number gives 0, and that id
    // is looked up like any other.
    const QList<QTreeWidgetItem*> selected = ui->volumeTree->selectedItems();
    Scene* scene = Scene::getInstance();
    if (selected.size() != 2 || !scene) {
        showTip(howTo);
        return;
    }
    // qobject_cast yields null for a volume that is not a mask, so selecting one plain volume and
    // one mask also ends with the hint.
    auto* a = qobject_cast<VolumeMask*>(scene->getVolumeFromId(selected[0]->text(0).toUInt()));
    auto* b = qobject_cast<VolumeMask*>(scene->getVolumeFromId(selected[1]->text(0).toUInt()));
    if (!a || !b) {
        showTip(howTo);
        return;
    }
    const double value = dice(a, b);
    QMessageBox box(QMessageBox::NoIcon, QString(),
        diceMessage(tarvex::log::plainLine(QString::fromUtf8(a->getName())),
            tarvex::log::plainLine(QString::fromUtf8(b->getName())), value),
        QMessageBox::Ok);
    // Names as the lists show them, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setObjectName(QStringLiteral("diceMessage"));
    box.exec();
}

void DataManagerPanels::loadVolumeLable(VolumeObject* volume)
{
    if (!volume)
        return;
    // Held weakly because the file dialog's nested event loop may run code that deletes the
    // volume.
    QPointer<VolumeObject> guarded(volume);
    QFileDialog dialog(
        nullptr, QStringLiteral("Load Mask"), lastDirectory(), QStringLiteral("Model Files (*.nii *.nii.gz)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().first();
    // The directory is remembered as soon as a file is chosen, even if loading it later fails.
    rememberLastDirectory(QFileInfo(path).absolutePath());
    // The dialog's event loop may have let a loader or plug-in delete the volume.
    if (!guarded)
        return;
    // The returned mask is not used here; failures show only through loadMaskFile's log line or
    // its silent null.
    loadMaskFile(guarded, path);
}

VolumeMask* DataManagerPanels::loadMaskFile(VolumeObject* volume, const QString& path)
{
    if (!volume)
        return nullptr;
    VolumeImagePointer image = readLabelImageFile(path);
    if (!image)
        return nullptr;
    const auto size = image->GetLargestPossibleRegion().GetSize();
    const unsigned* dims = volume->getDims();
    // All three extents must match. For example, a 512×512×99 file against a 512×512×100 volume
    // returns null before any mask is created.
    if (size[0] != dims[0] || size[1] != dims[1] || size[2] != dims[2])
        return nullptr;
    auto mask = std::make_unique<VolumeMask>();
    const QString fileName = QFileInfo(path).fileName();
    // The name is the file name up to its first dot, so "liver.nii.gz" becomes "liver".
    mask->setName(fileName.section(QLatin1Char('.'), 0, 0).toUtf8().constData());
    mask->setMaskImage(image);
    // Until release, the unique_ptr deletes the mask on every early return, including the
    // exception path.
    try {
        volume->addMask(mask.get());
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Load Mask: %1").arg(libraryMessage(e));
        return nullptr;
    }
    // addMask can return without attaching the mask; only a mask whose reference volume is this
    // volume is released and returned.
    if (mask->getRefVolume() != volume)
        return nullptr;
    return mask.release();
}
