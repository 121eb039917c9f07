// The tracker panel as a user meets it: the real "Lumetra" plug-in loaded by the main window
// from this program's own "plugins" folder, driven through its buttons, its table's context
// menu and file dialogs, with the tracker simulator behind it scripted per test.
#include "ServerKey.h"
#include "Simulator.h"
#include "TrackerProcess.h"

#include "scene/Scene.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "shell/modules/ModuleWidget.h"
#include "support/DialogAnswer.h"
#include "support/TestEnvironment.h"
#include "views/editors/NodeSelector.h"
#include "views/input/KeyState.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <QApplication>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using trackersim::PoseStep;
using trackersim::Script;
using trackersim::ScriptedTool;

PoseStep step(
    double x, double y, double z, double q0 = 1, double qx = 0, double qy = 0, double qz = 0, uint16_t status = 0)
{
    PoseStep s;
    s.t[0] = x;
    s.t[1] = y;
    s.t[2] = z;
    s.q[0] = q0;
    s.q[1] = qx;
    s.q[2] = qy;
    s.q[3] = qz;
    s.status = status;
    return s;
}

PoseStep missingStep()
{
    PoseStep s;
    s.status = 0x0100;
    s.fresh = false;
    return s;
}

// Waits, processing events, until `condition` holds or `timeoutMs` pass.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 60000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// Every line of "logger.txt", without number and time.
QStringList logLines()
{
    QStringList lines;
    QFile f("logger.txt");
    if (f.open(QIODevice::ReadOnly))
        for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
            if (line.contains(" : "))
                lines << line.section(" : ", 1);
    return lines;
}

// Three decimals; a value that rounds to zero without a sign.
QString fixed3(double v)
{
    const QString text = QString::number(v, 'f', 3);
    return text == "-0.000" ? "0.000" : text;
}

// The pose of `tool` in the frame of `ref`, computed with Eigen's quaternions.
Eigen::Matrix4d relativeMatrix(const Transform& ref, const Transform& tool)
{
    const Eigen::Quaterniond qr(ref.q0, ref.qx, ref.qy, ref.qz);
    const Eigen::Quaterniond q(tool.q0, tool.qx, tool.qy, tool.qz);
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = (qr.conjugate() * q).toRotationMatrix();
    m.topRightCorner<3, 1>() =
        qr.conjugate() * (Eigen::Vector3d(tool.tx, tool.ty, tool.tz) - Eigen::Vector3d(ref.tx, ref.ty, ref.tz));
    return m;
}

Eigen::Matrix4d rawMatrix(const Transform& tool)
{
    Transform identity;
    identity.status = 0;
    return relativeMatrix(identity, tool);
}

const Transform* recordOf(const std::vector<ToolData>& reply, int handle)
{
    for (const ToolData& d : reply)
        if (d.transform.toolHandle == handle)
            return &d.transform;
    return nullptr;
}

// Three tools: "tip" at (1, 2, 3), "probe" at (4, 5, 6), "ref" at the origin.
Script toolsScript();

class LumetraTest : public testing::Test
{
protected:
    void SetUp() override
    {
        QLibrary library(QCoreApplication::applicationDirPath() + "/plugins/liblumetra.so");
        auto entry = reinterpret_cast<LumetraProcess* (*)()>(library.resolve("lumetraProcess"));
        ASSERT_TRUE(entry) << library.errorString().toStdString();
        process = entry();
        sim = &trackersim::simulatorOf(process->api);
        process->bx2 = false;
        process->ctrlLatch = 0;
        // Ctrl as the tests set it; platformCtrl is the query a user's run makes.
        platformCtrl = process->ctrlHeld;
        process->ctrlHeld = [] { return keystate::isDown(keystate::Control); };
        process->connectWait = [this](int ms) { waits.push_back(ms); };
        sim->setReadObserver(nullptr);
        sim->setScript(Script {});
        sim->clearCalls();
        keystate::clearAll();
        QSettings().remove("last_directory");

        log = std::make_unique<MsgLogger>(nullptr);
        scene = std::make_unique<Scene>(nullptr);
        gui = std::make_unique<TarvexGUI>();
        log.release(); // the window's splitter owns the log window now
        module = gui->getModule("Lumetra");
        ASSERT_TRUE(module) << "the Lumetra plug-in was not loaded";
        gui->activeModule("Lumetra");
        gui->resize(900, 600); // small views: every tick repaints all four on llvmpipe
        gui->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.get()));
        table = module->findChild<QTreeWidget*>("treeWidget");
        ASSERT_TRUE(table);
        ASSERT_TRUE(romDir.isValid());
        logMark = logLines().size();
    }

    void TearDown() override
    {
        sim->setReadObserver(nullptr);
        keystate::clearAll();
        gui.reset();
        scene.reset();
        if (process)
            process->ctrlHeld = platformCtrl;
    }

    QPushButton* button(const char* name) const { return module->findChild<QPushButton*>(name); }
    QLineEdit* edit(const char* name) const { return module->findChild<QLineEdit*>(name); }
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    QStringList newLog() const { return logLines().mid(logMark); }
    bool logged(const QString& line) const { return newLog().contains(line); }

    void connectWith(const Script& script)
    {
        sim->setScript(script);
        click("pushButton_connect");
        ASSERT_EQ(button("pushButton_connect")->text(), "Connected");
    }

    // Chooses `names` (made as files in romDir) in the "Load Tool" dialog.
    void loadRoms(const QStringList& names, tarvex::test::OpenDialogSeen* seen = nullptr)
    {
        QStringList quoted;
        for (const QString& name : names) {
            QFile f(romDir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("opaque tool definition");
            quoted << '"' + name + '"';
        }
        tarvex::test::OpenDialogSeen ignored;
        tarvex::test::answerOpenDialog(romDir.path(), quoted.join(' '), seen ? seen : &ignored);
        click("pushButton_tool");
    }

    // Cells as one text, for readable failures.
    static std::string joined(const QStringList& cells) { return cells.join(" | ").toStdString(); }

    QStringList column(int c) const
    {
        QStringList texts;
        for (int i = 0; i < table->topLevelItemCount(); ++i)
            texts << table->topLevelItem(i)->text(c);
        return texts;
    }

    QTreeWidgetItem* rowOf(int handle) const
    {
        for (int i = 0; i < table->topLevelItemCount(); ++i)
            if (table->topLevelItem(i)->text(0) == QString::number(handle))
                return table->topLevelItem(i);
        return nullptr;
    }

    // The text of a cell of the handle's row; a row that is not there fails the case instead of
    // ending the program.
    QString cell(int handle, int c) const
    {
        const QTreeWidgetItem* row = rowOf(handle);
        if (!row) {
            ADD_FAILURE() << "no row for handle " << handle;
            return QString();
        }
        return row->text(c);
    }

    // A mesh in the scene, chosen in the handle's row and attached with "Attach".
    MeshObject* attachMesh(int handle)
    {
        auto* mesh = new MeshObject(nullptr);
        scene->addPolyData(mesh, false);
        auto* selector = qobject_cast<NodeSelector*>(table->itemWidget(rowOf(handle), 5));
        EXPECT_TRUE(selector);
        if (selector)
            selector->setCurrentNode(mesh);
        if (!button("pushButton_attach")->isChecked())
            click("pushButton_attach");
        EXPECT_EQ(button("pushButton_attach")->text(), "Detach");
        return mesh;
    }

    void startTracking()
    {
        click("pushButton_tracking");
        ASSERT_TRUE(button("pushButton_tracking")->isChecked());
        ASSERT_EQ(button("pushButton_tracking")->text(), "Stop Tracking");
    }

    bool waitReads(uint64_t more)
    {
        const uint64_t target = sim->readCount() + more;
        return waitUntil([&] { return sim->readCount() >= target; });
    }

    // Right-clicks the row's handle cell and picks `choice` from the menu ("" closes it).
    QStringList menuOnRow(QTreeWidgetItem* row, const QString& choice)
    {
        QStringList entries;
        if (!row) {
            ADD_FAILURE() << "no such row to open a menu on";
            return entries;
        }
        // The view lays its rows out late (a zero timer after a change): on a busy machine a
        // row's place may not be known yet, and the click would find no row.
        table->doItemsLayout();
        table->scrollToItem(row);
        const QPoint pos = table->visualItemRect(row).center();
        if (!table->itemAt(pos)) {
            ADD_FAILURE() << "the row is not where the view draws it";
            return entries;
        }
        tarvex::test::answerNextMenu(choice, &entries);
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, table->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(table->viewport(), &event);
        // The menu runs inside sendEvent(): an answer still waiting would take the next menu.
        EXPECT_FALSE(entries.isEmpty()) << "no menu was shown on the row";
        return entries;
    }

    // The tracking-data reads the panel has asked for since the calls were last cleared.
    int trackingCalls() const
    {
        int n = 0;
        for (const std::string& call : sim->calls())
            n += call.rfind("getTrackingData", 0) == 0 ? 1 : 0;
        return n;
    }

    // Connect while tracking two tools (the second connection failing or not): tracking ends,
    // nothing of the old connection stays shown as seen, and it resumes only when asked.
    void connectAgainWhileTracking(bool fails)
    {
        Script s = toolsScript();
        if (fails)
            s.results["connect"] = {0, 5};
        connectWith(s);
        loadRoms({"probe.rom", "tip.rom"});
        MeshObject* mesh = attachMesh(1);
        startTracking();
        ASSERT_TRUE(waitUntil([&] { return column(3) == QStringList({"OK", "OK"}); }));
        ASSERT_EQ(column(4), QStringList({"(4.000, 5.000, 6.000)", "(1.000, 2.000, 3.000)"}));

        const int mark = logLines().size();
        sim->clearCalls();
        click("pushButton_connect");
        EXPECT_EQ(button("pushButton_connect")->text(), fails ? "Connect" : "Connected");
        EXPECT_FALSE(button("pushButton_tracking")->isChecked());
        EXPECT_EQ(button("pushButton_tracking")->text(), "Tracking");
        EXPECT_EQ(column(3), QStringList({"Missing", "Missing"}));
        EXPECT_EQ(column(4), QStringList({"(-,-, -)", "(-,-, -)"}));
        const QStringList lines = logLines().mid(mark);
        const QString stopped = QString("Lumetra: tracking stopped: %1; every tool shows as missing until tracking is "
                                        "started again")
                                    .arg(fails ? "the connection failed" : "the connection was replaced");
        ASSERT_TRUE(lines.contains(stopped)) << lines.join('\n').toStdString();
        EXPECT_LT(lines.indexOf(fails ? "Connection Failure!" : "Lumetra connected"), lines.indexOf(stopped));

        // The loop is over: no reads, the rows stay missing, "save pose" saves nothing.
        QTest::qWait(300);
        EXPECT_EQ(trackingCalls(), 0);
        EXPECT_EQ(column(3), QStringList({"Missing", "Missing"}));
        QFile::remove("pose.txt");
        menuOnRow(rowOf(1), "save pose");
        EXPECT_FALSE(QFile::exists("pose.txt"));

        if (fails) {
            // Not connected: "Tracking" does not start; a connection that comes up later does not
            // start it either.
            click("pushButton_tracking");
            EXPECT_FALSE(button("pushButton_tracking")->isChecked());
            click("pushButton_connect");
            ASSERT_EQ(button("pushButton_connect")->text(), "Connected");
            QTest::qWait(200);
            EXPECT_EQ(trackingCalls(), 0);
            EXPECT_EQ(column(3), QStringList({"Missing", "Missing"}));
            EXPECT_EQ(button("pushButton_tracking")->text(), "Tracking");
        }

        // Asked again: fresh poses, the attached mesh follows its tool again.
        sim->setPoses("probe", {step(7, 8, 9)});
        startTracking();
        EXPECT_TRUE(waitUntil([&] { return column(3) == QStringList({"OK", "OK"}); }));
        EXPECT_EQ(column(4), QStringList({"(7.000, 8.000, 9.000)", "(1.000, 2.000, 3.000)"}));
        auto* node = dynamic_cast<RigidTransformObject*>(mesh->getTfObject());
        ASSERT_TRUE(node);
        double p[3] = {0, 0, 0};
        node->getOffSet(p);
        EXPECT_EQ(p[0], 7);
        EXPECT_EQ(p[1], 8);
        EXPECT_EQ(p[2], 9);
        click("pushButton_tracking");
    }

    // "probe" (handle 1, the collection's target) and "ref" (handle 2, at (1, 1, 1)) are
    // tracked, one of them in only one reply of ten; "ref" is the reference when it is the one
    // left out. At every left-out tick the tool is missing however its record was stored: its
    // row reads "Missing", the probe's mesh keeps its last pose, no point is collected, and a
    // reference left out makes every tool missing.
    void leaveOutOfNineRepliesOfTen(const char* dropped)
    {
        const bool reference = QString(dropped) == "ref";
        Script s = toolsScript();
        s.tools["ref"].poses = {step(1, 1, 1)};
        PoseStep away = step(-50, -50, -50);
        away.inReply = false;
        std::vector<PoseStep> poses(10, away);
        poses[0] = s.tools[dropped].poses[0];
        s.tools[dropped].poses = poses;
        connectWith(s);
        loadRoms({"probe.rom", "ref.rom"});
        MeshObject* mesh = attachMesh(1);
        if (reference) {
            edit("lineEdit_ref")->setText("2");
            click("pushButton_ref");
        }
        module->findChild<QRadioButton*>("radioButton_continuous")->click();
        click("pushButton_collect");
        PointCloudObject* cloud = clouds().at(0);

        // Read k finds on screen what the tick of read k - 1 made of its reply.
        struct Shown
        {
            uint64_t tick;
            std::string states, texts; // the rows' cells, joined
            Eigen::Vector3d mesh;
        };
        std::vector<Shown> shown;
        const uint64_t ctrlDown = 5, ctrlUp = 35, last = 41; // Ctrl held at ticks 5..34
        sim->setReadObserver([&](uint64_t k, const std::vector<ToolData>&) {
            if (k == ctrlDown)
                keystate::setDown(keystate::Control, true);
            if (k == ctrlUp)
                keystate::setDown(keystate::Control, false);
            if (k > 0)
                shown.push_back(
                    {k - 1, joined(column(3)), joined(column(4)), mesh->getModelMatrix().topRightCorner<3, 1>()});
        });
        startTracking();
        ASSERT_TRUE(waitUntil([&] { return sim->readCount() > last; }));
        sim->setReadObserver(nullptr);
        click("pushButton_tracking");

        const QString probeAt = reference ? "(3.000, 4.000, 5.000)" : "(4.000, 5.000, 6.000)";
        const Eigen::Vector3d probePose = reference ? Eigen::Vector3d(3, 4, 5) : Eigen::Vector3d(4, 5, 6);
        const QString refAt = reference ? "(0.000, 0.000, 0.000)" : "(1.000, 1.000, 1.000)";
        for (const Shown& t : shown) {
            const bool seen = t.tick % 10 == 0;
            const QString unseen = "(-,-, -)";
            const QString state = seen ? "OK" : "Missing";
            if (reference) {
                EXPECT_EQ(t.states, joined({state, state})) << "tick " << t.tick;
                EXPECT_EQ(t.texts, joined({seen ? probeAt : unseen, seen ? refAt : unseen})) << "tick " << t.tick;
            } else {
                EXPECT_EQ(t.states, joined({state, "OK"})) << "tick " << t.tick;
                EXPECT_EQ(t.texts, joined({seen ? probeAt : unseen, refAt})) << "tick " << t.tick;
            }
            EXPECT_EQ(t.mesh, probePose) << "tick " << t.tick << ": the mesh keeps the last pose";
        }
        // Of the ticks 5..34 that saw Ctrl, 10, 20 and 30 saw the probe.
        ASSERT_EQ(cloud->getNumOfPoints(), 3u);
        for (unsigned i = 0; i < 3; ++i) {
            double p[3];
            ASSERT_EQ(cloud->getPoint(i, p), 1);
            EXPECT_EQ(Eigen::Vector3d(p[0], p[1], p[2]), probePose) << "point " << i;
        }
        EXPECT_FALSE(newLog().join('\n').contains("hold no tool")) << "other tools were in every reply";
    }

    std::vector<PointCloudObject*> clouds() const
    {
        std::vector<PointCloudObject*> out;
        for (PointSetObject* p : scene->getPolyDataCollection())
            if (auto* c = dynamic_cast<PointCloudObject*>(p); c && std::string(c->getName()) == "collect points")
                out.push_back(c);
        return out;
    }

    LumetraProcess* process = nullptr;
    std::function<bool()> platformCtrl;
    trackersim::Simulator* sim = nullptr;
    std::vector<int> waits;
    std::unique_ptr<MsgLogger> log;
    std::unique_ptr<Scene> scene;
    std::unique_ptr<TarvexGUI> gui;
    ModuleWidget* module = nullptr;
    QTreeWidget* table = nullptr;
    QTemporaryDir romDir;
    int logMark = 0;
};

Script toolsScript()
{
    Script s;
    s.apiRevision = "H.001";
    s.tools["tip"] = ScriptedTool {"8700449", "4B11C0", {step(1, 2, 3)}, false};
    s.tools["probe"] = ScriptedTool {"8700340", "3A0B9C", {step(4, 5, 6)}, false};
    s.tools["ref"] = ScriptedTool {"8700302", "77F0", {step(0, 0, 0)}, false};
    return s;
}

// ---------------------------------------------------------------- connect

TEST_F(LumetraTest, FormStartsAsDesigned)
{
    EXPECT_EQ(module->getModuleName(), "Lumetra");
    EXPECT_EQ(module->objectName(), "Form");
    EXPECT_EQ(edit("lineEdit_ip")->text(), trackersim::kDefaultHost);
    EXPECT_EQ(button("pushButton_connect")->text(), "Connect Lumetra");
    EXPECT_EQ(edit("lineEdit_target")->text(), "1");
    EXPECT_EQ(edit("lineEdit_ref")->text(), "0");
    EXPECT_TRUE(module->findChild<QRadioButton*>("radioButton_once")->isChecked());
    EXPECT_EQ(module->findChild<QRadioButton*>("radioButton_continuous")->text(), "Conituous");
    QStringList headers;
    for (int c = 0; c < table->columnCount(); ++c)
        headers << table->headerItem()->text(c);
    EXPECT_EQ(headers, QStringList({"Handle", "Name", "S/N", "State", "Measurements", "Attachment", ""}));
    EXPECT_EQ(table->contextMenuPolicy(), Qt::CustomContextMenu);
}

TEST_F(LumetraTest, RevisionDecidesTheReplyFormatAndIsNeverUnset)
{
    const struct
    {
        const char* revision;
        bool bx2;
    } cases[] = {
        {"G.002", false}, {"H.005", false}, {"", false}, {"G", false}, {"G.", false}, {"G.003", true}, {"G.001", true}};
    for (const auto& c : cases) {
        Script s = toolsScript();
        s.apiRevision = c.revision;
        const int mark = logLines().size();
        waits.clear();
        connectWith(s);
        EXPECT_EQ(waits, std::vector<int> {1000}) << c.revision;
        const QStringList lines = logLines().mid(mark);
        ASSERT_GE(lines.size(), 2) << c.revision;
        EXPECT_EQ(lines[0], "Lumetra connected");
        EXPECT_EQ(lines[1], QString("tracker simulator ") + trackersim::kVersion);
        EXPECT_EQ(lines.contains("support bx2"), c.bx2 && QString(c.revision) == "G.003") << c.revision;
        EXPECT_EQ(process->bx2, c.bx2) << c.revision;

        // The tracking read follows the flag.
        startTracking();
        ASSERT_TRUE(waitReads(1));
        click("pushButton_tracking");
        std::string lastRead;
        for (const std::string& call : sim->calls())
            if (call.rfind("getTrackingData", 0) == 0)
                lastRead = call;
        EXPECT_EQ(lastRead,
            c.bx2 ? "getTrackingDataBX2(--6d=tools --3d=none --sensor=none --1d=none)" : "getTrackingDataBX(2049)")
            << c.revision;
    }
}

TEST_F(LumetraTest, AFailedConnectionIsReportedAndBlocksTheTools)
{
    Script s = toolsScript();
    s.results["connect"] = {5};
    sim->setScript(s);
    edit("lineEdit_ip")->setText("tracker-7");
    click("pushButton_connect");
    EXPECT_EQ(sim->calls().front(), "connect(tracker-7)");
    EXPECT_EQ(button("pushButton_connect")->text(), "Connect");
    EXPECT_TRUE(logged("Connection Failure!"));
    EXPECT_FALSE(logged("Lumetra connected"));
    EXPECT_TRUE(waits.empty());

    // Not connected: "Load Tool" opens no dialog, "Tracking" stays off.
    sim->clearCalls();
    click("pushButton_tool");
    click("pushButton_tracking");
    EXPECT_FALSE(button("pushButton_tracking")->isChecked());
    EXPECT_EQ(button("pushButton_tracking")->text(), "Tracking");
    EXPECT_TRUE(sim->calls().empty());
}

// A pose read over a connection that has since failed or been replaced is no current pose.
TEST_F(LumetraTest, AFailedConnectionStopsTrackingAndShowsEveryToolMissing) { connectAgainWhileTracking(true); }

TEST_F(LumetraTest, AReplacedConnectionStopsTrackingAndShowsEveryToolMissing) { connectAgainWhileTracking(false); }

// ---------------------------------------------------------------- tools

TEST_F(LumetraTest, LoadToolsMakesRowsInSearchOrder)
{
    connectWith(toolsScript());
    QSettings().setValue("last_directory", QDir::tempPath());
    tarvex::test::OpenDialogSeen seen;
    loadRoms({"tip.left.rom", "probe.rom"}, &seen);
    EXPECT_EQ(seen.filters, QStringList {"ROM Files (*.rom)"});
    EXPECT_TRUE(seen.existingFiles);
    EXPECT_TRUE(seen.detail);
    EXPECT_EQ(QDir(seen.directory), QDir(QDir::tempPath()));
    EXPECT_EQ(QDir(QSettings().value("last_directory").toString()), QDir(romDir.path()));

    EXPECT_EQ(column(0), QStringList({"1", "2"}));
    EXPECT_EQ(column(1), QStringList({"tip", "probe"}));
    EXPECT_EQ(column(2), QStringList({"8700449 s/n:4B11C0", "8700340 s/n:3A0B9C"}));
    for (int i = 0; i < 2; ++i) {
        auto* selector = qobject_cast<NodeSelector*>(table->itemWidget(table->topLevelItem(i), 5));
        ASSERT_TRUE(selector);
        EXPECT_EQ(selector->getType(), 1);
    }
    const std::vector<std::string>& calls = sim->calls();
    auto has = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) != calls.end(); };
    EXPECT_TRUE(has("portHandleRequest(********, *, 1, 00, **)"));
    EXPECT_TRUE(has("loadSromToPort(" + QDir(romDir.path()).absoluteFilePath("tip.left.rom").toStdString() + ", 1)"));
    EXPECT_TRUE(has("portHandleSearchRequest(2)"));
    EXPECT_TRUE(has("portHandleEnable(2, 68)"));
}

TEST_F(LumetraTest, FailedRequestsAndInitialisationsAreLoggedAndTheSequenceGoesOn)
{
    Script s = toolsScript();
    s.results["portHandleRequest"] = {-6};
    s.results["portHandleInitialize"] = {-9};
    connectWith(s);
    loadRoms({"tip.rom", "probe.rom"});
    EXPECT_TRUE(logged("capi.portHandleRequest() failed: tracker simulator: scripted failure"));
    // The first granted handle failed its initialisation: its row is made all the same,
    // and enabling it fails after that.
    EXPECT_TRUE(logged("capi.portHandleInitialize() failed: tracker simulator: error -9"));
    EXPECT_TRUE(logged("capi.portHandleEnable() failed: tracker simulator: port handle not initialised"));
    EXPECT_EQ(column(0), QStringList({"1"}));
    EXPECT_EQ(column(1), QStringList({"probe"}));

    // The next load finds the handle still waiting and gives it a further row.
    loadRoms({"ref.rom"});
    EXPECT_EQ(column(0), QStringList({"1", "1", "2"}));
}

TEST_F(LumetraTest, AHandleNobodyRequestedIsEnabledWithoutARow)
{
    Script s = toolsScript();
    s.tools["wired"] = ScriptedTool {"W-1", "W", {step(0, 0, 0)}, true};
    connectWith(s); // initialize() finds the wired tool: handle 1
    loadRoms({"probe.rom"});
    EXPECT_EQ(column(0), QStringList({"2"}));
    EXPECT_TRUE(logged("Lumetra: port handle 1 was not requested here; it is enabled without a row"));
    const std::vector<PortHandleInfo> enabled =
        process->api.portHandleSearchRequest(PortHandleSearchRequestOption::Enabled);
    EXPECT_EQ(enabled.size(), 2u);

    // Its records come and go without a row; the table's tool still tracks.
    startTracking();
    ASSERT_TRUE(waitUntil([&] { return cell(2, 4) == "(4.000, 5.000, 6.000)"; }));
}

// ---------------------------------------------------------------- tracking

TEST_F(LumetraTest, AttachedMeshFollowsTheRelativePoseEveryTick)
{
    Script s = toolsScript();
    std::vector<PoseStep> probe, ref;
    for (int k = 0; k < 7; ++k) {
        const double a = 0.4 * k;
        probe.push_back(step(10 * k, -3.5 + k, 200 - 2 * k, std::cos(a / 2), 0, std::sin(a / 2), 0));
        ref.push_back(step(-5, 2 * k, 30, std::cos(a / 3), std::sin(a / 3) * 0.6, 0, std::sin(a / 3) * 0.8));
    }
    s.tools["probe"].poses = probe;
    s.tools["ref"].poses = ref;
    connectWith(s);
    loadRoms({"probe.rom", "ref.rom"});
    ASSERT_EQ(column(0), QStringList({"1", "2"}));
    MeshObject* mesh = attachMesh(1);
    edit("lineEdit_ref")->setText("2");
    click("pushButton_ref");

    // At every read, the previous tick's results are on screen: compare them with that
    // tick's reply.
    std::vector<ToolData> previous;
    std::vector<uint64_t> reads;
    int checked = 0, wrong = 0;
    sim->setReadObserver([&](uint64_t k, const std::vector<ToolData>& reply) {
        reads.push_back(k);
        if (!previous.empty()) {
            const Transform* p = recordOf(previous, 1);
            const Transform* r = recordOf(previous, 2);
            const Eigen::Matrix4d want = relativeMatrix(*r, *p);
            const double error = (mesh->getModelMatrix() - want).cwiseAbs().maxCoeff();
            const QString text =
                QString("(%1, %2, %3)").arg(fixed3(want(0, 3)), fixed3(want(1, 3)), fixed3(want(2, 3)));
            if (error > 1e-9 || cell(1, 4) != text || cell(2, 4) != "(0.000, 0.000, 0.000)")
                ++wrong;
            ++checked;
        }
        previous = reply;
    });
    startTracking();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return clock.elapsed() >= 1000 && checked >= 10; }));
    sim->setReadObserver(nullptr);
    EXPECT_EQ(wrong, 0) << "of " << checked << " ticks";
    for (size_t i = 0; i < reads.size(); ++i)
        ASSERT_EQ(reads[i], i) << "one read per tick, in order";

    // Back to no reference: the next ticks show the tracker's own poses.
    edit("lineEdit_ref")->setText("0");
    click("pushButton_ref");
    sim->setPoses("probe", {step(2.5, -0.25, 100)});
    ASSERT_TRUE(waitUntil([&] { return cell(1, 4) == "(2.500, -0.250, 100.000)"; }));
    Transform raw;
    raw.status = 0;
    raw.tx = 2.5;
    raw.ty = -0.25;
    raw.tz = 100;
    EXPECT_LT((mesh->getModelMatrix() - rawMatrix(raw)).cwiseAbs().maxCoeff(), 1e-12);
}

TEST_F(LumetraTest, StateColumnFollowsTheStatusWord)
{
    connectWith(toolsScript());
    loadRoms({"probe.rom"});
    MeshObject* mesh = attachMesh(1);
    startTracking();
    const struct
    {
        uint16_t status;
        const char* state;
        const char* measurement;
    } cases[] = {{3, "POV", "(7.000, 8.000, 9.000)"}, {9, "OV", "(7.000, 8.000, 9.000)"},
        {14, "IF", "(7.000, 8.000, 9.000)"}, {0, "OK", "(7.000, 8.000, 9.000)"}, {0x0100, "Missing", "(-,-, -)"}};
    for (const auto& c : cases) {
        sim->setPoses("probe", {step(7, 8, 9, 1, 0, 0, 0, c.status)});
        ASSERT_TRUE(waitUntil([&] { return cell(1, 3) == c.state; })) << c.state;
        EXPECT_EQ(cell(1, 4), c.measurement) << c.state;
        // A missing tool's transform keeps its last pose.
        EXPECT_EQ(mesh->getModelMatrix()(0, 3), 7) << c.state;
    }
    sim->setPoses("probe", {step(-1, 0, 0, 1, 0, 0, 0, 0x0100)});
    ASSERT_TRUE(waitReads(3));
    EXPECT_EQ(mesh->getModelMatrix()(0, 3), 7);
}

TEST_F(LumetraTest, AnUnseenOrUnknownReferenceMakesEveryToolMissing)
{
    Script s = toolsScript();
    s.tools["ref"].poses = {missingStep()};
    connectWith(s);
    loadRoms({"probe.rom", "ref.rom"});
    MeshObject* mesh = attachMesh(1);
    startTracking();
    ASSERT_TRUE(waitUntil([&] { return cell(1, 3) == "OK"; }));
    const Eigen::Matrix4d before = mesh->getModelMatrix();
    for (const char* reference : {"2", "42", "x"}) {
        edit("lineEdit_ref")->setText(reference);
        click("pushButton_ref");
        const bool none = QString(reference) == "x"; // not a number: no reference
        ASSERT_TRUE(waitUntil([&] { return cell(1, 3) == (none ? "OK" : "Missing"); })) << reference;
        ASSERT_TRUE(waitReads(2));
        EXPECT_EQ(cell(1, 4), none ? "(4.000, 5.000, 6.000)" : "(-,-, -)") << reference;
        EXPECT_EQ(cell(2, 3), "Missing") << reference;
        EXPECT_EQ(mesh->getModelMatrix(), before) << reference;
        EXPECT_EQ(table->topLevelItemCount(), 2) << "no row is made for a typed handle";
    }
}

// Left out of every other reply, the tool is missing at those ticks; at the others its pose
// relative to the reference is the same every time, however often its stored record is derived
// again, and its mesh never moves.
TEST_F(LumetraTest, AToolLeftOutOfEveryOtherReplyIsMissingThenAndDoesNotDrift)
{
    Script s = toolsScript();
    PoseStep away = step(0, 0, 0);
    away.inReply = false;
    const double h = std::sqrt(0.5);
    s.tools["probe"].poses = {step(110, 20, 30, h, 0, 0, h), away};
    s.tools["ref"].poses = {step(100, 0, 0, h, 0, 0, h)};
    connectWith(s);
    loadRoms({"probe.rom", "ref.rom"});
    MeshObject* mesh = attachMesh(1);
    edit("lineEdit_ref")->setText("2");
    click("pushButton_ref");
    startTracking();
    ASSERT_TRUE(waitReads(2));
    std::vector<uint64_t> ticks;
    std::vector<std::string> states, texts;
    std::vector<double> xs;
    sim->setReadObserver([&](uint64_t k, const std::vector<ToolData>&) {
        ticks.push_back(k - 1); // what the tick of the read before made of its reply
        states.push_back(cell(1, 3).toStdString());
        texts.push_back(cell(1, 4).toStdString());
        xs.push_back(mesh->getModelMatrix()(0, 3));
    });
    ASSERT_TRUE(waitReads(12));
    sim->setReadObserver(nullptr);
    for (size_t i = 0; i < texts.size(); ++i) {
        const bool inReply = ticks[i] % 2 == 0;
        EXPECT_EQ(states[i], inReply ? "OK" : "Missing") << "tick " << ticks[i];
        EXPECT_EQ(texts[i], inReply ? "(20.000, -10.000, 30.000)" : "(-,-, -)") << "tick " << ticks[i];
        EXPECT_NEAR(xs[i], 20, 1e-12) << "tick " << ticks[i];
    }
}

TEST_F(LumetraTest, AToolInOneReplyOfTenIsMissingAtTheOthers) { leaveOutOfNineRepliesOfTen("probe"); }

TEST_F(LumetraTest, AReferenceInOneReplyOfTenMakesEveryToolMissingAtTheOthers) { leaveOutOfNineRepliesOfTen("ref"); }

// A reply without any tool while tools are loaded (a failed read, a dropped link): every tool is
// missing at that tick, and the log says so once when the replies go silent and once when they
// hold tools again, not at every tick.
TEST_F(LumetraTest, AnEmptyReplyMakesEveryToolMissingWithOneLinePerOutage)
{
    const QString lost = "Lumetra: the tracker's replies hold no tool (a failed read or a dropped link); every "
                         "tool shows as missing until they do again";
    const QString back = "Lumetra: the tracker's replies hold tools again";
    auto events = [&] {
        QStringList out;
        for (const QString& line : newLog())
            if (line == lost || line == back)
                out << line;
        return out;
    };
    Script s = toolsScript();
    s.outages = {{5, 12}, {20, 27}, {40, 100000}};
    connectWith(s);
    loadRoms({"probe.rom", "tip.rom"});
    MeshObject* mesh = attachMesh(1);
    module->findChild<QRadioButton*>("radioButton_continuous")->click();
    click("pushButton_collect");
    PointCloudObject* cloud = clouds().at(0);

    struct Shown
    {
        uint64_t tick;
        std::string states, texts; // the rows' cells, joined
        double x;
    };
    std::vector<Shown> shown;
    const uint64_t ctrlUp = 32; // Ctrl held at ticks 0..31
    sim->setReadObserver([&](uint64_t k, const std::vector<ToolData>&) {
        if (k == ctrlUp)
            keystate::setDown(keystate::Control, false);
        if (k > 0 && k <= 36)
            shown.push_back({k - 1, joined(column(3)), joined(column(4)), mesh->getModelMatrix()(0, 3)});
    });
    keystate::setDown(keystate::Control, true);
    startTracking();
    ASSERT_TRUE(waitUntil([&] { return sim->readCount() > 36; }));
    auto down = [](uint64_t j) { return (j >= 5 && j < 12) || (j >= 20 && j < 27); };
    for (const Shown& t : shown) {
        const bool silent = down(t.tick);
        EXPECT_EQ(t.states, silent ? "Missing | Missing" : "OK | OK") << "tick " << t.tick;
        EXPECT_EQ(t.texts, silent ? "(-,-, -) | (-,-, -)" : "(4.000, 5.000, 6.000) | (1.000, 2.000, 3.000)")
            << "tick " << t.tick;
        EXPECT_EQ(t.x, 4) << "tick " << t.tick << ": the mesh keeps the last pose";
    }
    EXPECT_EQ(cloud->getNumOfPoints(), 32u - 14u) << "no point from the 14 silent ticks that saw Ctrl";
    EXPECT_EQ(events(), QStringList({lost, back, lost, back}));

    // Silent from read 40 on: one more line, however many ticks pass; "save pose" saves nothing.
    ASSERT_TRUE(waitUntil([&] { return sim->readCount() > 50; }));
    sim->setReadObserver(nullptr);
    EXPECT_EQ(column(3), QStringList({"Missing", "Missing"}));
    EXPECT_EQ(events(), QStringList({lost, back, lost, back, lost}));
    QFile::remove("pose.txt");
    const int mark = logLines().size();
    menuOnRow(rowOf(1), "save pose");
    EXPECT_TRUE(logLines().mid(mark).contains("save failed"));
    EXPECT_FALSE(QFile::exists("pose.txt"));
    ASSERT_TRUE(waitReads(3));
    EXPECT_EQ(events().size(), 5);

    // Tracking started again while the tracker is still silent: said again, once.
    click("pushButton_tracking");
    startTracking();
    ASSERT_TRUE(waitReads(5));
    EXPECT_EQ(events(), QStringList({lost, back, lost, back, lost, lost}));

    // With no tool loaded, an empty reply is what is expected: nothing is said.
    click("pushButton_tracking");
    menuOnRow(rowOf(1), "Unload");
    menuOnRow(rowOf(2), "Unload");
    ASSERT_EQ(table->topLevelItemCount(), 0);
    startTracking();
    ASSERT_TRUE(waitReads(5));
    click("pushButton_tracking");
    EXPECT_EQ(events().size(), 6);
}

// ---------------------------------------------------------------- collecting

TEST_F(LumetraTest, OnceModeAddsOnePointPerPressOfCtrl)
{
    connectWith(toolsScript());
    loadRoms({"probe.rom"});
    startTracking();
    click("pushButton_collect");
    EXPECT_EQ(button("pushButton_collect")->text(), "Stop Collecting");
    ASSERT_EQ(clouds().size(), 1u);
    PointCloudObject* cloud = clouds()[0];
    QSignalSpy whole(cloud, &PointSetObject::polyDataModified);

    // Held over many reads, the key still adds one point (a tick repaints all four views, so a
    // loaded machine manages only a few reads a second).
    keystate::setDown(keystate::Control, true);
    ASSERT_TRUE(waitReads(20));
    EXPECT_EQ(cloud->getNumOfPoints(), 1u);
    ASSERT_GE(whole.count(), 1);
    EXPECT_EQ(whole.first().at(0).toInt(), 3) << "the first point goes in through setPointCloud";
    double p[3];
    ASSERT_EQ(cloud->getPoint(0, p), 1);
    EXPECT_EQ(p[0], 4);
    EXPECT_EQ(p[1], 5);
    EXPECT_EQ(p[2], 6);

    keystate::setDown(keystate::Control, false);
    ASSERT_TRUE(waitReads(2));
    sim->setPoses("probe", {step(-1, -2, -3)});
    keystate::setDown(keystate::Control, true);
    ASSERT_TRUE(waitReads(5));
    keystate::setDown(keystate::Control, false);
    ASSERT_EQ(cloud->getNumOfPoints(), 2u);
    ASSERT_EQ(cloud->getPoint(1, p), 1);
    EXPECT_EQ(p[2], -3);
}

TEST_F(LumetraTest, ContinuousModeAddsAPointEveryTickWhileCtrlIsDown)
{
    connectWith(toolsScript());
    loadRoms({"probe.rom"});
    module->findChild<QRadioButton*>("radioButton_continuous")->click();
    startTracking();
    click("pushButton_collect");
    PointCloudObject* cloud = clouds().at(0);
    // Ctrl goes down at the start of read `from` and up at read `to`: ticks from .. to-1 see it.
    const uint64_t from = sim->readCount() + 3, to = from + 17;
    sim->setReadObserver([&](uint64_t k, const std::vector<ToolData>&) {
        if (k == from)
            keystate::setDown(keystate::Control, true);
        if (k == to)
            keystate::setDown(keystate::Control, false);
    });
    ASSERT_TRUE(waitUntil([&] { return sim->readCount() > to + 2; }));
    sim->setReadObserver(nullptr);
    EXPECT_EQ(cloud->getNumOfPoints(), to - from);
}

// Ctrl is the keyboard's state at the tick, asked of the X server, not what key events left
// behind: a press that reached another window collects, a release that did leaves no Ctrl held.
TEST_F(LumetraTest, CtrlIsTheKeyboardsStateAtTheTick)
{
    process->ctrlHeld = platformCtrl;
    connectWith(toolsScript());
    loadRoms({"probe.rom"});
    startTracking();
    click("pushButton_collect");
    PointCloudObject* cloud = clouds().at(0);

    // Down as far as this application's key events go (the release went elsewhere), up on the
    // keyboard: nothing is collected.
    keystate::setDown(keystate::Control, true);
    ASSERT_TRUE(waitReads(5));
    EXPECT_EQ(cloud->getNumOfPoints(), 0u);
    keystate::clearAll();

    // Held on the server, whoever has the keyboard: one point (once mode), for as short a time
    // as it takes, as the server is shared with other programs.
    {
        ServerKeyHold ctrl;
        ASSERT_TRUE(ctrl.held()) << "no X server with the test extension on DISPLAY";
        EXPECT_TRUE(waitUntil([&] { return cloud->getNumOfPoints() > 0; }, 20000));
    }
    ASSERT_TRUE(waitReads(3));
    EXPECT_EQ(cloud->getNumOfPoints(), 1u);
    double p[3];
    ASSERT_EQ(cloud->getPoint(0, p), 1);
    EXPECT_EQ(p[0], 4);
    EXPECT_EQ(p[2], 6);
}

TEST_F(LumetraTest, AnUnseenTargetUsesUpThePress)
{
    Script s = toolsScript();
    std::vector<PoseStep> poses(10, missingStep());
    poses.resize(1000, step(4, 5, 6));
    s.tools["probe"].poses = poses;
    connectWith(s);
    loadRoms({"probe.rom"});
    click("pushButton_collect");
    PointCloudObject* cloud = clouds().at(0);
    // Held from before the first tick, which sees the tool missing.
    keystate::setDown(keystate::Control, true);
    startTracking();
    ASSERT_TRUE(waitUntil([&] { return cell(1, 3) == "OK"; }));
    ASSERT_TRUE(waitReads(5));
    EXPECT_EQ(cloud->getNumOfPoints(), 0u);
    keystate::setDown(keystate::Control, false);
    ASSERT_TRUE(waitReads(2));
    keystate::setDown(keystate::Control, true);
    ASSERT_TRUE(waitReads(2));
    EXPECT_EQ(cloud->getNumOfPoints(), 1u);
}

TEST_F(LumetraTest, EveryStartMakesANewCloudAndADeletedCloudIsLeftAlone)
{
    connectWith(toolsScript());
    loadRoms({"probe.rom"});
    module->findChild<QRadioButton*>("radioButton_continuous")->click();
    startTracking();
    click("pushButton_collect");
    click("pushButton_collect");
    EXPECT_EQ(button("pushButton_collect")->text(), "Start Collecting");
    click("pushButton_collect");
    ASSERT_EQ(clouds().size(), 2u);
    PointCloudObject* older = clouds()[0];
    PointCloudObject* newer = clouds()[1];
    keystate::setDown(keystate::Control, true);
    ASSERT_TRUE(waitReads(3));
    EXPECT_EQ(older->getNumOfPoints(), 0u);
    EXPECT_GE(newer->getNumOfPoints(), 2u);

    // The user deletes the cloud being filled: the ticks go on without it.
    scene->deletePolyData(newer);
    ASSERT_TRUE(waitReads(5));
    EXPECT_EQ(clouds().size(), 1u);
    EXPECT_EQ(older->getNumOfPoints(), 0u);
    click("pushButton_collect");
    click("pushButton_collect");
    ASSERT_EQ(clouds().size(), 2u);
    ASSERT_TRUE(waitReads(3));
    EXPECT_GE(clouds()[1]->getNumOfPoints(), 2u);
}

// ---------------------------------------------------------------- save pose

TEST_F(LumetraTest, SavePoseWritesSevenNumbersOrSaysWhyNot)
{
    connectWith(toolsScript());
    loadRoms({"probe.rom"});
    QFile::remove("pose.txt");

    // Not tracking: nothing happens, nothing is logged.
    menuOnRow(rowOf(1), "save pose");
    EXPECT_FALSE(QFile::exists("pose.txt"));
    EXPECT_FALSE(newLog().join('\n').contains("save"));

    startTracking();
    PoseStep stale = step(1, 2, 3);
    stale.fresh = false;
    const struct
    {
        const char* name;
        PoseStep pose;
        const char* file; // null: no file, "save failed"
    } cases[] = {
        {"identity at the origin", step(0, 0, 0), "0 0 0 0 0 0 1 "},
        {"small and large", step(1e-7, 2.5e6, -12.25, 0.5, 0.5, -0.5, 0.5), "1e-07 2.5e+06 -12.25 0.5 -0.5 0.5 0.5 "},
        {"missing", missingStep(), nullptr},
        {"stale", stale, nullptr},
    };
    for (const auto& c : cases) {
        QFile::remove("pose.txt");
        sim->setPoses("probe", {c.pose});
        const int mark = logLines().size();
        EXPECT_EQ(menuOnRow(rowOf(1), "save pose"), QStringList({"save pose", "Unload", "Load TCP", "Remove TCP"}));
        const QStringList lines = logLines().mid(mark);
        if (c.file) {
            EXPECT_EQ(QString::fromLatin1(tarvex::test::readFile("pose.txt").c_str()), c.file) << c.name;
            EXPECT_TRUE(lines.contains("save done")) << c.name;
        } else {
            EXPECT_FALSE(QFile::exists("pose.txt")) << c.name;
            EXPECT_TRUE(lines.contains("save failed")) << c.name;
            EXPECT_FALSE(lines.contains("save done")) << c.name;
        }
    }

    // A folder in the way: the failure is reported, not success.
    sim->setPoses("probe", {step(1, 2, 3)});
    ASSERT_TRUE(QDir().mkdir("pose.txt"));
    const int mark = logLines().size();
    menuOnRow(rowOf(1), "save pose");
    const QStringList lines = logLines().mid(mark);
    // The line gives the reason after the file's name.
    const QStringList failed = lines.filter(QStringLiteral("save failed: cannot write pose.txt: "));
    ASSERT_EQ(failed.size(), 1) << lines.join('\n').toStdString();
    EXPECT_GT(failed[0].size(), QStringLiteral("save failed: cannot write pose.txt: ").size());
    EXPECT_FALSE(lines.contains("save done"));
    QDir().rmdir("pose.txt");
}

// ---------------------------------------------------------------- TCP and menu

TEST_F(LumetraTest, LoadTcpTakesThreeNumbersOrKeepsTheOldPoint)
{
    connectWith(toolsScript());
    loadRoms({"probe.rom"});
    sim->setPoses("probe", {step(100, 0, 0)});
    startTracking();
    click("pushButton_collect");
    PointCloudObject* cloud = clouds().at(0);
    // One point per press: the tool-centre point's world position at that tick.
    auto collect = [&]() -> Eigen::Vector3d {
        const unsigned before = cloud->getNumOfPoints();
        keystate::setDown(keystate::Control, true);
        EXPECT_TRUE(waitUntil([&] { return cloud->getNumOfPoints() > before; }));
        keystate::setDown(keystate::Control, false);
        EXPECT_TRUE(waitReads(2));
        double p[3] = {0, 0, 0};
        cloud->getPoint(cloud->getNumOfPoints() - 1, p);
        return Eigen::Vector3d(p[0], p[1], p[2]);
    };
    const struct
    {
        const char* name;
        const char* text; // a file that cannot be read at all is the records test's
        Eigen::Vector3d tip;
    } cases[] = {
        {"three numbers", "1 2 3", {101, 2, 3}},
        {"two numbers", "1 2", {101, 2, 3}},
        {"decimal comma", "1,5 2 3", {101, 2, 3}},
        {"not a number", "nan 1 2", {101, 2, 3}},
        {"empty", "", {101, 2, 3}},
        {"another point", "-0.5\n0\n10", {99.5, 0, 10}},
    };
    int i = 0;
    for (const auto& c : cases) {
        const QString path = romDir.filePath(QString("tcp%1.txt").arg(i++));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.text);
        f.close();
        tarvex::test::OpenDialogSeen seen;
        tarvex::test::answerOpenDialog(romDir.path(), '"' + QFileInfo(path).fileName() + '"', &seen);
        const int mark = logLines().size();
        menuOnRow(rowOf(1), "Load TCP");
        EXPECT_EQ(seen.filters, QStringList {"Txt Files (*.txt)"}) << c.name;
        const bool good = QString(c.name) == "three numbers" || QString(c.name) == "another point";
        EXPECT_EQ(logLines().mid(mark).join('\n').contains("holds no tool-centre point"), !good) << c.name;
        EXPECT_LT((collect() - c.tip).norm(), 1e-9) << c.name;
    }
    menuOnRow(rowOf(1), "Remove TCP");
    EXPECT_LT((collect() - Eigen::Vector3d(100, 0, 0)).norm(), 1e-9);
}

// A binary file is refused, and the refusal reaches the log file and the log pane as printable
// text: control bytes and NULs escaped, the field bounded.
TEST_F(LumetraTest, ABinaryTcpFileIsRefusedInPrintableText)
{
    connectWith(toolsScript());
    loadRoms({"probe.rom"});
    QByteArray bytes("\x7f"
                     "ELF\x02\x01\x01");
    bytes += QByteArray(8, '\0');
    bytes += "\x1b[31m\r\x07\xff\xfe";
    bytes += QByteArray(200, '\x01');
    const QString path = romDir.filePath("binary.txt");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    tarvex::test::OpenDialogSeen seen;
    tarvex::test::answerOpenDialog(romDir.path(), "\"binary.txt\"", &seen);
    const qint64 before = QFileInfo("logger.txt").size();
    menuOnRow(rowOf(1), "Load TCP");

    const QString expected = "Lumetra: " + path +
                             " holds no tool-centre point (\"\\x7FELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00"
                             "\\x00\\x00\\x00\\x1B[31m\" is not a finite number); the old one is kept";
    EXPECT_TRUE(newLog().contains(expected)) << newLog().join('\n').toStdString();
    QFile logFile("logger.txt");
    ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
    ASSERT_TRUE(logFile.seek(before));
    const QByteArray added = logFile.readAll();
    EXPECT_TRUE(added.contains("holds no tool-centre point"));
    for (const char c : added)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(static_cast<unsigned char>(c));

    auto* pane = MsgLogger::getInstance()->findChild<QTextEdit*>();
    ASSERT_TRUE(pane);
    ASSERT_TRUE(waitUntil([&] { return pane->toPlainText().contains(expected); }, 10000));
    for (const QString& line : pane->toPlainText().split('\n'))
        if (line.contains("binary.txt")) {
            for (const QChar c : line)
                EXPECT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7f) << "character " << c.unicode();
        }
}

TEST_F(LumetraTest, MenuEntriesAndUnloading)
{
    Script s = toolsScript();
    s.results["portHandleInitialize"] = {-9}; // handle 1 gets a second row at the next load
    connectWith(s);
    loadRoms({"probe.rom"});
    loadRoms({"tip.rom"});
    ASSERT_EQ(column(0), QStringList({"1", "1", "2"}));
    MeshObject* mesh = attachMesh(1);
    ASSERT_TRUE(mesh->getTfObject());

    // Nothing under the cursor: no menu (a menu would block here; a timer would close it). The
    // timer lives only as long as the event: left armed, it would close a later row's menu
    // whenever it fired.
    {
        bool menuShown = false;
        QTimer closer;
        closer.setSingleShot(true);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                menuShown = true;
                m->close();
            }
        });
        closer.start(2000);
        const QPoint empty(5, table->viewport()->height() - 5);
        ASSERT_EQ(table->itemAt(empty), nullptr);
        QContextMenuEvent event(QContextMenuEvent::Mouse, empty, table->viewport()->mapToGlobal(empty));
        QApplication::sendEvent(table->viewport(), &event);
        EXPECT_FALSE(menuShown);
    }

    // "Unload" while tracking does nothing.
    startTracking();
    EXPECT_EQ(menuOnRow(rowOf(1), "Unload"), QStringList({"save pose", "Unload", "Load TCP", "Remove TCP"}));
    EXPECT_EQ(column(0), QStringList({"1", "1", "2"}));
    click("pushButton_tracking");
    ASSERT_FALSE(button("pushButton_tracking")->isChecked());

    // Unloaded: one row of the handle and its transform go; the mesh stays, following nothing.
    sim->clearCalls();
    menuOnRow(rowOf(1), "Unload");
    EXPECT_EQ(column(0), QStringList({"1", "2"}));
    EXPECT_EQ(mesh->getTfObject(), nullptr);
    EXPECT_NE(std::find(scene->getPolyDataCollection().begin(), scene->getPolyDataCollection().end(), mesh),
        scene->getPolyDataCollection().end());
    EXPECT_EQ(sim->calls(), (std::vector<std::string> {"portHandleSearchRequest(4)", "portHandleFree(1)"}));

    // The row left behind has no transform: every entry that needs one says so.
    {
        const int mark = logLines().size();
        menuOnRow(rowOf(1), "Remove TCP");
        EXPECT_TRUE(logLines().mid(mark).contains("Lumetra: Remove TCP: port handle 1 has no transform"));
    }
    QFile tcp(romDir.filePath("tcp.txt"));
    ASSERT_TRUE(tcp.open(QIODevice::WriteOnly));
    tcp.write("1 2 3");
    tcp.close();
    tarvex::test::OpenDialogSeen seen;
    tarvex::test::answerOpenDialog(romDir.path(), "\"tcp.txt\"", &seen);
    const int mark = logLines().size();
    menuOnRow(rowOf(1), "Load TCP");
    EXPECT_TRUE(logLines().mid(mark).contains("Lumetra: Load TCP: port handle 1 has no transform"));
    // "Unload" on it: the tracker no longer reports the handle, nothing happens.
    menuOnRow(rowOf(1), "Unload");
    EXPECT_EQ(column(0), QStringList({"1", "2"}));
}

TEST_F(LumetraTest, DestructionStopsTrackingThenFreesTheTools)
{
    connectWith(toolsScript());
    loadRoms({"probe.rom", "tip.rom"});
    MeshObject* mesh = attachMesh(1);
    startTracking();
    ASSERT_TRUE(waitReads(1));
    sim->clearCalls();
    const unsigned meshId = mesh->getId();
    gui.reset();
    EXPECT_EQ(sim->calls(), (std::vector<std::string> {"stopTracking()", "portHandleSearchRequest(4)",
                                "portHandleFree(1)", "portHandleFree(2)"}));
    PointSetObject* still = scene->getPolyDataFromId(meshId);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->getTfObject(), nullptr);
}

// ---------------------------------------------------------------- the demo

TEST_F(LumetraTest, TheDemoScriptConnectsAndTracks)
{
    const QString demo = QStringLiteral(TARVEX_TRACKER_DEMO);
    sim->clearScript();
    qputenv(trackersim::kScriptVariable, demo.toLocal8Bit());
    click("pushButton_connect");
    qunsetenv(trackersim::kScriptVariable);
    ASSERT_EQ(button("pushButton_connect")->text(), "Connected");
    EXPECT_TRUE(logged("tracker simulator: script " + demo));
    EXPECT_TRUE(logged("support bx2"));

    tarvex::test::OpenDialogSeen seen;
    tarvex::test::answerOpenDialog(
        QFileInfo(demo).absolutePath(), "\"probe.rom\" \"tip.rom\" \"reference.rom\"", &seen);
    click("pushButton_tool");
    ASSERT_EQ(column(1), QStringList({"probe", "tip", "reference"}));
    edit("lineEdit_ref")->setText("3");
    click("pushButton_ref");
    startTracking();
    // The probe circles the reference at 50 mm.
    ASSERT_TRUE(waitReads(5));
    ASSERT_TRUE(waitUntil([&] { return cell(1, 3) == "OK"; }));
    const QStringList xyz = cell(1, 4).mid(1, cell(1, 4).size() - 2).split(", ");
    ASSERT_EQ(xyz.size(), 3);
    EXPECT_NEAR(std::hypot(xyz[0].toDouble(), xyz[1].toDouble()), 50, 0.01);
    EXPECT_EQ(xyz[2], "0.000");
    EXPECT_EQ(cell(3, 4), "(0.000, 0.000, 0.000)");
}

} // namespace
