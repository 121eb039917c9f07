/*
 * Drives the Lumetra tracker from a module panel: it connects, loads ROM files as tools and runs
 * per-tool actions from a tree context menu. Each tool is keyed by its integer port handle in
 * three maps (transforms, rawRecords, toolRecords) and in one tree row. Column 0 of that row holds
 * the handle in decimal, which rowOf() and handleOf() read back. Tools load only after
 * connectTracker() has succeeded, and unloading keeps the maps and rows in step with the handles
 * the tracker reports as enabled.
 */
#include "LumetraModule.h"

#include "Simulator.h"
#include "ToolRecords.h"
#include "TrackerProcess.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/pointsets/PointSetObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/ui/LastDirectory.h"
#include "views/editors/NodeSelector.h"
#include "ui_LumetraForm.h"

#include <QAction>
#include <QButtonGroup>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

namespace {

// Every call reaches the api of the object lumetraProcess() returns, so all methods share its
// connection.
CombinedApi& api() { return lumetraProcess()->api; }

// Decimal handle texts only: "12abc" and the like give 0, as the tracker library's own
// conversion does.
int handleOf(const QString& text)
{
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    return ok ? v : 0;
}

} // namespace

LumetraModule::LumetraModule(QWidget* parent)
    : ModuleWidget(parent)
    , ui(std::make_unique<Ui_LumetraModule>())
{
    setupUi();
    moduleName = QStringLiteral("Lumetra");

    // The lambdas drop the clicked flag, which these slots do not take.
    connect(ui->pushButton_connect, &QPushButton::clicked, this, [this](bool) { connectTracker(); });
    connect(ui->pushButton_tracking, &QPushButton::clicked, this, &LumetraModule::onTrackingToggled);
    connect(ui->pushButton_attach, &QPushButton::clicked, this, &LumetraModule::onAttachToggled);
    connect(ui->pushButton_tool, &QPushButton::clicked, this, [this](bool) { loadTools(); });
    connect(ui->pushButton_collect, &QPushButton::clicked, this, [this](bool) { onCollectToggled(); });
    connect(ui->pushButton_ref, &QPushButton::clicked, this, [this](bool) { applyReference(); });
    connect(ui->treeWidget, &QWidget::customContextMenuRequested, this, &LumetraModule::prepareMenu);
    connect(&trackingTimer, &QTimer::timeout, this, &LumetraModule::onTimer);
}

void LumetraModule::setupUi()
{
    ui->setupUi(this);
    ui->lineEdit_ip->setText(QString::fromLatin1(trackersim::kDefaultHost));
    // Once or continuous, one at a time.
    modeGroup = new QButtonGroup(this);
    modeGroup->addButton(ui->radioButton_once);
    modeGroup->addButton(ui->radioButton_continuous);
    // Sets widths for columns 0 to 4; column 5, which holds the node selectors, keeps its default
    // width.
    const int widths[] = {50, 120, 150, 100, 200};
    for (int c = 0; c < 5; ++c)
        ui->treeWidget->setColumnWidth(c, widths[c]);
}

LumetraModule::~LumetraModule()
{
    // Port handles are freed and tracking stopped only when a connection was made.
    if (connected) {
        api().stopTracking();
        freeAllTools();
    }
}

void LumetraModule::checkResult(std::string operation, int result)
{
    // Only negative results count as failures, so a valid handle or zero passes silently.
    if (result < 0)
        LOG << QStringLiteral("%1 failed: %2")
                   .arg(QString::fromStdString(operation), QString::fromStdString(CombinedApi::errorToString(result)));
}

int LumetraModule::connectTracker()
{
    LumetraProcess& process = *lumetraProcess();
    if (process.api.connect(ui->lineEdit_ip->text().toStdString()) != 0) {
        LOG << "Connection Failure!";
        ui->pushButton_connect->setText(QStringLiteral("Connect"));
        connected = false;
        if (tracking)
            haltTracking("the connection failed");
        return -1;
    }
    ui->pushButton_connect->setText(QStringLiteral("Connected"));
    LOG << "Lumetra connected";
    connected = true;
    // A new connection also halts any tracking that was running on the old one.
    if (tracking)
        haltTracking("the connection was replaced");
    process.connectWait(1000);
    LOG << process.api.getUserParameter("Features.Firmware.Version");

    // "G.003": the letter, a separator, then the number. A shorter text carries no number.
    const std::string revision = process.api.getApiRevision();
    // Shorter texts are skipped: substr(2, 3) throws for a one-character text and gives an empty
    // text for two characters. "G.003" gives "003", and 3 > 2, so bx2 is set; nothing here clears
    // it again.
    if (revision.size() >= 3) {
        const int number = process.api.stringToInt(revision.substr(2, 3));
        if (revision[0] == 'G' && number > 2) {
            process.bx2 = true;
            LOG << "support bx2";
        }
    }
    // The result of initialize() is only logged; the method returns 1 either way.
    checkResult("capi.initialize()", process.api.initialize());
    return 1;
}

std::string LumetraModule::toolInfoText(std::string portHandle)
{
    const PortHandleInfo info = api().portHandleInfo(portHandle);
    return info.getToolId() + " s/n:" + info.getSerialNumber();
}

void LumetraModule::loadTools()
{
    if (!connected)
        return;
    QFileDialog dialog(nullptr, QString(), QString(), QString());
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(QStringLiteral("ROM Files (*.rom)"));
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setDirectory(lastDirectory());
    if (dialog.exec() != QDialog::Accepted)
        return;
    rememberLastDirectory(dialog.directory().absolutePath());

    // Each file gets its own port handle, which keys the new transform and two empty records.
    for (const QString& file : dialog.selectedFiles()) {
        const QFileInfo info(file);
        const int handle = api().portHandleRequest("********", "*", "1", "00", "**");
        checkResult("capi.portHandleRequest()", handle);
        api().loadSromToPort(info.absoluteFilePath().toLocal8Bit().toStdString(), handle);
        auto* node = new RigidTransformObject(this);
        node->setName(info.baseName().toLocal8Bit().constData());
        transforms[handle] = node;
        rawRecords[handle] = ToolData();
        toolRecords[handle] = ToolData();
    }

    // Every handle the tracker reports as not enabled is initialized and enabled, not only those
    // requested above.
    for (const PortHandleInfo& found : api().portHandleSearchRequest(PortHandleSearchRequestOption::NotEnabled)) {
        const std::string text = found.getPortHandle();
        checkResult("capi.portHandleInitialize()", api().portHandleInitialize(text));
        checkResult("capi.portHandleEnable()", api().portHandleEnable(text, ToolTrackingPriority::Dynamic));
        // Converted through 16 bits to the same int key the maps use.
        const int handle = static_cast<uint16_t>(api().stringToInt(text));
        const auto node = transforms.find(handle);
        if (node == transforms.end()) {
            // A tool the tracker found by itself: enabled, but nothing here names or moves it.
            LOG << QStringLiteral("Lumetra: port handle %1 was not requested here; it is enabled without a row")
                       .arg(handle);
            continue;
        }
        // Column 0 gets the handle in decimal, which rowOf() and prepareMenu() read back.
        auto* row = new QTreeWidgetItem(ui->treeWidget);
        row->setText(0, QString::number(handle));
        row->setText(1, QString::fromLocal8Bit(node->second->getName()));
        row->setText(2, QString::fromStdString(toolInfoText(text)));
        ui->treeWidget->setItemWidget(row, 5, new NodeSelector(ui->treeWidget, 1));
    }
}

QTreeWidgetItem* LumetraModule::rowOf(int handle) const
{
    // Matches the exact text of column 0, so handle 1 does not find the row of handle 12; the
    // first match wins.
    const QList<QTreeWidgetItem*> rows = ui->treeWidget->findItems(QString::number(handle), Qt::MatchFixedString, 0);
    return rows.isEmpty() ? nullptr : rows.first();
}

RigidTransformObject* LumetraModule::transformFor(int handle, const char* action) const
{
    const auto it = transforms.find(handle);
    // A key holding null counts as missing too; each failure is logged with the action's name.
    if (it == transforms.end() || !it->second) {
        LOG << QStringLiteral("Lumetra: %1: port handle %2 has no transform")
                   .arg(QString::fromLatin1(action))
                   .arg(handle);
        return nullptr;
    }
    return it->second;
}

void LumetraModule::onAttachToggled(bool checked)
{
    // Only tools with a row and a selector whose current node is a point set are touched. A mesh
    // chosen later is not attached until the button is toggled again.
    for (const auto& [handle, node] : transforms) {
        QTreeWidgetItem* row = rowOf(handle);
        if (!row)
            continue;
        auto* selector = qobject_cast<NodeSelector*>(ui->treeWidget->itemWidget(row, 5));
        auto* mesh = selector ? dynamic_cast<PointSetObject*>(selector->getCurrentNode()) : nullptr;
        if (mesh)
            mesh->setTransformObject(checked ? node : nullptr);
    }
    ui->pushButton_attach->setText(checked ? QStringLiteral("Detach") : QStringLiteral("Attach"));
}

void LumetraModule::prepareMenu(QPoint pos)
{
    QTreeWidgetItem* item = ui->treeWidget->itemAt(pos);
    if (!item)
        return;
    // The handle comes from the row's column 0 text; a text that is no decimal number gives handle
    // 0.
    const int handle = handleOf(item->text(0));
    // The menu lives on the stack: exec() blocks until an action runs or the menu closes, and the
    // connections go with it.
    QMenu menu(this);
    QAction* save = menu.addAction(QStringLiteral("save pose"));
    QAction* unload = menu.addAction(QStringLiteral("Unload"));
    QAction* tcp = menu.addAction(QStringLiteral("Load TCP"));
    QAction* noTcp = menu.addAction(QStringLiteral("Remove TCP"));
    connect(save, &QAction::triggered, this, [this, handle] { savePose(handle); });
    connect(unload, &QAction::triggered, this, [this, handle] {
        // Checked when the action fires, so no tool is unloaded while tracking.
        if (!tracking)
            unloadTool(handle);
    });
    connect(tcp, &QAction::triggered, this, [this, handle] { loadTCP(handle); });
    connect(noTcp, &QAction::triggered, this, [this, handle] { removeTCP(handle); });
    menu.exec(ui->treeWidget->mapToGlobal(pos));
}

void LumetraModule::savePose(int handle)
{
    if (!connected || !tracking)
        return;
    // Called before the record is looked up; the record must then hold new data and a present
    // transform.
    updateTrackingData();
    const auto record = toolRecords.find(handle);
    if (record == toolRecords.end() || !record->second.dataIsNew || record->second.transform.isMissing()) {
        LOG << "save failed";
        return;
    }
    std::string why;
    // The name is relative, so it is resolved against the process's working directory.
    if (!lumetra::writeTextFile("pose.txt", lumetra::poseFileText(record->second.transform), &why)) {
        LOG << "save failed: cannot write pose.txt: " + why;
        return;
    }
    LOG << "save done";
}

void LumetraModule::loadTCP(int handle)
{
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("Open TCP"), lastDirectory(), QStringLiteral("Txt Files (*.txt)"));
    if (file.isEmpty())
        return;
    // The directory is remembered before the handle is checked, so it is kept even when the handle
    // has no transform.
    rememberLastDirectory(QFileInfo(file).absolutePath());
    RigidTransformObject* node = transformFor(handle, "Load TCP");
    if (!node)
        return;
    double tcp[3];
    std::string why;
    if (!lumetra::readTcpFile(file.toLocal8Bit().toStdString(), tcp, &why)) {
        LOG << QStringLiteral("Lumetra: %1 holds no tool-centre point (%2); the old one is kept")
                   .arg(file, QString::fromStdString(why));
        return;
    }
    node->setTCP(tcp);
}

void LumetraModule::removeTCP(int handle)
{
    if (RigidTransformObject* node = transformFor(handle, "Remove TCP"))
        node->removeTCP();
}

void LumetraModule::unloadTool(int handle)
{
    // A handle the tracker does not report as enabled is left alone: its transform, records and
    // row all stay.
    for (const PortHandleInfo& found : api().portHandleSearchRequest(PortHandleSearchRequestOption::Enabled)) {
        if (api().stringToInt(found.getPortHandle()) != handle)
            continue;
        api().portHandleFree(found.getPortHandle());
        const auto node = transforms.find(handle);
        if (node == transforms.end())
            LOG << QStringLiteral("Lumetra: Unload: port handle %1 has no transform").arg(handle);
        else
            delete node->second; // attached meshes let go of it as it goes
        // Erasing a missing key does nothing, so all three maps are cleared whatever they held.
        transforms.erase(handle);
        rawRecords.erase(handle);
        toolRecords.erase(handle);
        // rowOf() returns null for a handle without a row, and deleting null does nothing.
        delete rowOf(handle);
        return;
    }
}

void LumetraModule::freeAllTools()
{
    // Does the same teardown as unloadTool() for every enabled handle; the destructor uses it.
    for (const PortHandleInfo& found : api().portHandleSearchRequest(PortHandleSearchRequestOption::Enabled)) {
        const int handle = api().stringToInt(found.getPortHandle());
        api().portHandleFree(found.getPortHandle());
        const auto node = transforms.find(handle);
        if (node != transforms.end())
            delete node->second;
        transforms.erase(handle);
        rawRecords.erase(handle);
        toolRecords.erase(handle);
        delete rowOf(handle);
    }
}
