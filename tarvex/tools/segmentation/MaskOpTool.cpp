/*
 * Combines two masks of the current volume through segmentation::combineMasks. Two combo boxes
 * list the followed volume's masks, each item carrying the mask's address as an integer. follow
 * fills the lists and subscribes to the volume's maskAdd and maskDelete. A change of the view's
 * current volume clears the lists, unsubscribes from the old volume and follows the new one. apply
 * checks that both chosen masks still belong to the volume before reading them, and hands the
 * result over as a new mask.
 */
#include "tools/segmentation/MaskOpTool.h"

#include "ui_MaskOpTool.h"

#include "log/Log.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "tools/processing/Segmentation.h"
#include "tools/segmentation/MaskHandOver.h"
#include "views/GLContextWnd.h"

#include "itkImage.h"

#include <algorithm>
#include <cstdint>

MaskOpTool::MaskOpTool(QWidget* parent)
    : ToolWidget(parent, NormalMode)
    , ui(new Ui::MaskOpToolClass)
{
    ui->setupUi(this);
    if (view)
        connect(view, &GLContextWnd::currentViewChanged, this, &MaskOpTool::onCurrentViewChanged);
    connect(ui->pushButton, &QPushButton::clicked, this, &MaskOpTool::apply);
    if (view && view->getCurrentVolume())
        follow(view->getCurrentVolume());
    // activated fires only on a user's choice, not when items are added or removed, so rebuilding
    // the lists never changes the current mask.
    connect(ui->comboBox_Mask1, QOverload<int>::of(&QComboBox::activated), this, &MaskOpTool::onCurrentIndexChanged);
    connect(ui->comboBox_Mask2, QOverload<int>::of(&QComboBox::activated), this, &MaskOpTool::onCurrentIndexChanged);
}

MaskOpTool::~MaskOpTool() { delete ui; }

VolumeMask* MaskOpTool::maskOf(const QComboBox* list, int index)
{
    // An index outside the list gives null instead of reading user data that does not exist.
    if (index < 0 || index >= list->count())
        return nullptr;
    return reinterpret_cast<VolumeMask*>(list->itemData(index).value<qulonglong>());
}

void MaskOpTool::follow(VolumeObject* p)
{
    // followed is a QPointer, so it becomes null if the volume is destroyed, and
    // onCurrentViewChanged then skips the disconnect.
    followed = p;
    if (!p)
        return;
    for (VolumeMask* m : p->getMasks())
        addMask(m);
    connect(p, &VolumeObject::maskAdd, this, &MaskOpTool::addMask);
    connect(p, &VolumeObject::maskDelete, this, &MaskOpTool::removeMask);
}

void MaskOpTool::onCurrentIndexChanged(int cur)
{
    // `cur` is only checked for being nonnegative. The mask is looked up from the sending list's
    // current index.
    if (!view || !view->getCurrentVolume() || cur < 0)
        return;
    auto* list = qobject_cast<QComboBox*>(sender());
    if (!list)
        return;
    if (VolumeMask* m = maskOf(list, list->currentIndex()))
        view->setCurrentMask(m);
}

void MaskOpTool::onCurrentViewChanged(VolumeObject* p)
{
    // The lists are cleared before the old volume is dropped. When `p` is null they stay empty.
    ui->comboBox_Mask1->clear();
    ui->comboBox_Mask2->clear();
    if (followed) {
        disconnect(followed, &VolumeObject::maskAdd, this, &MaskOpTool::addMask);
        disconnect(followed, &VolumeObject::maskDelete, this, &MaskOpTool::removeMask);
    }
    follow(p);
}

void MaskOpTool::addMask(VolumeMask* mask)
{
    if (!mask)
        return;
    // Both lists get the same name and address, so removeMask can find the mask in each list by
    // its address.
    const QString name = tarvex::log::plainLine(QString::fromUtf8(mask->getName()));
    const QVariant address = QVariant::fromValue(qulonglong(reinterpret_cast<std::uintptr_t>(mask)));
    ui->comboBox_Mask1->addItem(name, address);
    ui->comboBox_Mask2->addItem(name, address);
}

void MaskOpTool::removeMask(VolumeMask* mask)
{
    const QVariant address = QVariant::fromValue(qulonglong(reinterpret_cast<std::uintptr_t>(mask)));
    for (QComboBox* list : {ui->comboBox_Mask1, ui->comboBox_Mask2}) {
        // Each list is searched on its own. A mask missing from a list is ignored there, and only
        // the first match is removed.
        const int index = list->findData(address);
        if (index >= 0)
            list->removeItem(index);
    }
}

void MaskOpTool::apply()
{
    const BusyCursor busy;
    VolumeObject* volume = view ? view->getCurrentVolume() : nullptr;
    if (!volume || ui->comboBox_Mask1->currentIndex() < 0 || ui->comboBox_Mask2->currentIndex() < 0)
        return;
    VolumeMask* a = maskOf(ui->comboBox_Mask1, ui->comboBox_Mask1->currentIndex());
    VolumeMask* b = maskOf(ui->comboBox_Mask2, ui->comboBox_Mask2->currentIndex());
    // One mask chosen in both lists gives no operation.
    if (!a || !b || a == b)
        return;
    // An item whose mask went without maskDelete (its volume was deleted) must not be read.
    const std::vector<VolumeMask*>& listed = volume->getMasks();
    if (std::find(listed.begin(), listed.end(), a) == listed.end() ||
        std::find(listed.begin(), listed.end(), b) == listed.end())
        return;
    QString error;
    // The operation combo's index goes unchanged to combineMasks as the operation selector.
    std::unique_ptr<VolumeMask> result = segmentation::combineMasks(*a, *b, ui->comboBox->currentIndex(), &error);
    if (!result) {
        LOG << QStringLiteral("Mask operation refused, no mask added: %1").arg(error);
        return;
    }
    // The result becomes a new mask of the volume. If the volume refuses it, handOverMask logs the
    // reason and deletes the mask.
    handOverMask(volume, std::move(result));
}
