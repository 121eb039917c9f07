// The tracking loop of the tracker panel: polling every 20 ms, the reference tool, the table's
// state and measurement columns, the transform nodes and the point collection.
#include "LumetraModule.h"

#include "ToolRecords.h"
#include "TrackerProcess.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "ui_LumetraForm.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

namespace {

int numberOf(const QLineEdit* edit)
{
    bool ok = false;
    const int v = edit->text().toInt(&ok, 10);
    return ok ? v : 0;
}

} // namespace

void LumetraModule::onTrackingToggled(bool checked)
{
    if (!connected) {
        ui->pushButton_tracking->setChecked(false);
        return;
    }
    CombinedApi& api = lumetraProcess()->api;
    if (checked) {
        api.startTracking();
        tracking = true;
        repliesLost = false; // a silent tracker is reported anew in every tracking run
        ui->pushButton_tracking->setText(QStringLiteral("Stop Tracking"));
        trackingTimer.start(20);
    } else {
        api.stopTracking();
        tracking = false;
        trackingTimer.stop();
        ui->pushButton_tracking->setText(QStringLiteral("Tracking"));
    }
}

void LumetraModule::haltTracking(const char* why)
{
    trackingTimer.stop();
    tracking = false;
    ui->pushButton_tracking->setChecked(false);
    ui->pushButton_tracking->setText(QStringLiteral("Tracking"));
    repliesLost = false;
    // A pose the old connection gave is no current pose: until new readings come, nothing is
    // shown as seen, and no attached mesh or collected point follows it.
    markEveryRecordMissing();
    toolRecords = lumetra::relativeRecords(rawRecords, referenceHandle);
    Transform unseen;
    unseen.status = Transform::kMissingBit;
    for (int i = 0; i < ui->treeWidget->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = ui->treeWidget->topLevelItem(i);
        row->setText(3, QString::fromLatin1(lumetra::stateText(unseen)));
        row->setText(4, QString::fromStdString(lumetra::measurementText(unseen)));
    }
    LOG << QStringLiteral("Lumetra: tracking stopped: %1; every tool shows as missing until tracking is started "
                          "again")
               .arg(QString::fromLatin1(why));
}

void LumetraModule::markEveryRecordMissing()
{
    for (auto& [handle, record] : rawRecords) {
        record.transform.status |= Transform::kMissingBit;
        record.dataIsNew = 0;
    }
}

void LumetraModule::applyReference() { referenceHandle = numberOf(ui->lineEdit_ref); }

void LumetraModule::onCollectToggled()
{
    collecting = !collecting;
    targetHandle = numberOf(ui->lineEdit_target);
    if (collecting) {
        ui->pushButton_collect->setText(QStringLiteral("Stop Collecting"));
        auto* cloud = new PointCloudObject(nullptr);
        cloud->setName("collect points");
        scene->addPolyData(cloud, false);
        collectionCloud = cloud;
    } else {
        ui->pushButton_collect->setText(QStringLiteral("Start Collecting"));
    }
}

void LumetraModule::updateTrackingData()
{
    LumetraProcess& process = *lumetraProcess();
    const std::vector<ToolData> reply =
        process.bx2 ? process.api.getTrackingDataBX2("--6d=tools --3d=none --sensor=none --1d=none")
                    : process.api.getTrackingDataBX(0x0801);
    // Only what this reply holds is current. A handle it leaves out shows as missing for this
    // refresh, its last pose kept in the record (its node stays where it was, no point is
    // collected from it, and as reference it makes every tool missing), until a reply holds it
    // again.
    markEveryRecordMissing();
    for (const ToolData& record : reply)
        rawRecords[record.transform.toolHandle] = record;
    toolRecords = lumetra::relativeRecords(rawRecords, referenceHandle);

    // With tools loaded, a tracker that answers nothing (a failed read, a dropped link) is worth
    // one line when it falls silent and one when it speaks again, not one per tick.
    const bool silent = reply.empty() && !transforms.empty();
    if (silent && !repliesLost)
        LOG << "Lumetra: the tracker's replies hold no tool (a failed read or a dropped link); every tool "
               "shows as missing until they do again";
    else if (!silent && repliesLost)
        LOG << "Lumetra: the tracker's replies hold tools again";
    repliesLost = silent;
}

void LumetraModule::addTargetPoint()
{
    const auto node = transforms.find(targetHandle);
    if (node == transforms.end() || !node->second)
        return;
    if (!collectionCloud)
        return; // deleted from the scene while collecting: dropped until the next start
    double p[3];
    node->second->getOffSet(p);
    if (collectionCloud->getNumOfPoints() == 0)
        collectionCloud->setPointCloud(std::vector<double> {p[0], p[1], p[2]});
    else
        collectionCloud->addPoint(p[0], p[1], p[2]);
}

void LumetraModule::onTimer()
{
    updateTrackingData();

    for (const auto& [handle, record] : toolRecords) {
        QTreeWidgetItem* row = rowOf(handle);
        if (!row)
            continue;
        const Transform& t = record.transform;
        row->setText(3, QString::fromLatin1(lumetra::stateText(t)));
        row->setText(4, QString::fromStdString(lumetra::measurementText(t)));
        if (t.isMissing())
            continue;
        const auto node = transforms.find(handle);
        if (node != transforms.end() && node->second)
            node->second->setXYZandQ(t.tx, t.ty, t.tz, t.qx, t.qy, t.qz, t.q0);
    }

    // Ctrl as it is at this tick, not as key events left it: the panel rarely has the focus.
    const bool ctrlDown = lumetraProcess()->ctrlHeld();
    int& latch = lumetraProcess()->ctrlLatch;
    const auto target = toolRecords.find(targetHandle);
    const bool targetSeen = target != toolRecords.end() && !target->second.transform.isMissing();
    if (!ctrlDown) {
        latch = 0;
    } else if (latch == 0) {
        latch = 1;
        if (ui->radioButton_once->isChecked() && collecting && targetSeen)
            addTargetPoint();
    }
    if (ui->radioButton_continuous->isChecked() && ctrlDown && collecting && targetSeen)
        addTargetPoint();

    if (gui)
        gui->updateAllViews();
}
