// The built plug-in file, loaded as the main window loads it, talking over 127.0.0.1 to this
// test: its settings file "../conf/brenno.ini" is written before the library loads, with an
// ephemeral port and this test's socket as the peer.
#include "BrennoTestSupport.h"
#include "LoaderTestSupport.h"

#include "scene/Scene.h"
#include "scene/pointsets/PolylineObject.h"
#include "shell/modules/ModuleWidget.h"
#include "support/TestEnvironment.h"
#include "views/editors/NodeSelector.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QTest>

using brennotest::kPi;

namespace {

// The settings and the peer named in them stay for the whole program (the panel's settings
// file is read once per process); everything else is made afresh for every test, so that no
// test sees what another left: its own scene and robot, a stranger, and a new instance of the
// plug-in's panel.
struct Suite
{
    QDir top;
    std::unique_ptr<brennotest::Peer> peer;
    quint16 panelPort = 0;
    std::unique_ptr<QPluginLoader> loader;
};
struct Loaded
{
    std::unique_ptr<Scene> scene;
    MultiBodyObject* robot = nullptr;
    std::unique_ptr<brennotest::Peer> stranger;
    QPointer<ModuleWidget> module;
};

Suite* suite = nullptr;

} // namespace

class PluginLoopback : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        suite = new Suite;
        suite->top = QDir(QString::fromStdString(tarvex::test::privateWorkingDirectory()));
        ASSERT_TRUE(suite->top.mkpath("conf") && suite->top.mkpath("work"));
        suite->peer = std::make_unique<brennotest::Peer>();
        suite->panelPort = brennotest::freePort();
        brennotest::writeFile(suite->top.filePath("conf/brenno.ini"),
            QStringLiteral("[host]\nip=127.0.0.1\nport=%1\npeer_ip=127.0.0.1\npeer_port=%2\n")
                .arg(suite->panelPort)
                .arg(suite->peer->port())
                .toUtf8());
        ASSERT_TRUE(QDir::setCurrent(suite->top.filePath("work")));
        suite->loader = std::make_unique<QPluginLoader>(QStringLiteral(BRENNO_PLUGIN_FILE));
    }
    static void TearDownTestSuite()
    {
        delete suite;
        suite = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(suite && suite->loader);
        loaded = std::make_unique<Loaded>();
        loaded->stranger = std::make_unique<brennotest::Peer>();
        loaded->scene = std::make_unique<Scene>();
        loaded->robot = brennotest::loadRobot(brennotest::turnAndSlideUrdf(), "turnslide.urdf").release();
        loaded->scene->addPolyData(loaded->robot, false);
        loaded->module = qobject_cast<ModuleWidget*>(suite->loader->instance());
        ASSERT_TRUE(loaded->module) << suite->loader->errorString().toStdString();
        // Nothing an earlier test left on the peer's socket.
        while (suite->peer->hasPending())
            suite->peer->receive();
    }
    void TearDown() override
    {
        if (loaded)
            delete loaded->module.data();
        loaded.reset();
    }

    std::unique_ptr<Loaded> loaded;

    ModuleWidget* module() const { return loaded->module; }
    QCheckBox* check(const char* name) const { return module()->findChild<QCheckBox*>(name); }
    QUdpSocket* udp() const { return module()->findChild<QUdpSocket*>(); }
    void chooseRobot() const
    {
        module()->findChild<QFrame*>("frame")->findChild<NodeSelector*>()->setCurrentNode(loaded->robot);
    }
    unsigned vertices() const
    {
        auto* path = qobject_cast<PolylineObject*>(loaded->scene->getPolyDataFromName("robot path"));
        return path ? path->getNumOfPoints() : 0;
    }
    // Waits until the panel has taken everything off its socket.
    bool settled() const
    {
        return QTest::qWaitFor([&] { return !udp()->hasPendingDatagrams(); }, 5000);
    }
};

TEST_F(PluginLoopback, LoadsAsTheMoveItModuleAndNamesItsChannel)
{
    const QJsonObject meta = suite->loader->metaData();
    EXPECT_EQ(meta.value("IID").toString(), "orla.Tarvex.ModuleWidget");
    EXPECT_EQ(meta.value("className").toString(), "BrennoModule");
    const QJsonObject data = meta.value("MetaData").toObject();
    EXPECT_EQ(data.value("name").toString(), "Brenno");
    EXPECT_EQ(data.value("author").toString(), "orla");
    EXPECT_EQ(data.value("version").toString(), "1.0.0");
    EXPECT_EQ(data.value("date").toString(), "2019/08/02");
    EXPECT_EQ(data.value("dependencies").toArray(), QJsonArray());
    EXPECT_EQ(module()->getModuleName(), "Move It!");
    // The same object on a second call while it lives.
    EXPECT_EQ(suite->loader->instance(), module());

    const std::string log = tarvex::test::readFile("logger.txt");
    EXPECT_NE(log.find(QStringLiteral("Move It!: UDP control bound to 127.0.0.1 port %1, peer 127.0.0.1 port %2;")
                           .arg(suite->panelPort)
                           .arg(suite->peer->port())
                           .toStdString()),
        std::string::npos)
        << log;
}

// Each row is sent, then a query of the peer marks its end: whatever the row answered comes
// before the marker's answer, and a stranger's socket must still be empty then.
TEST_F(PluginLoopback, DatagramsFromThePeerAndFromAnotherPort)
{
    chooseRobot();
    check("checkBoxEC")->setChecked(true);
    check("checkBoxRP")->setChecked(true);
    const struct
    {
        const char* name;
        bool fromPeer;
        QByteArray datagram;
        QByteArray reply; // null: none
        std::vector<double> joints;
        unsigned vertices;
    } rows[] = {
        {"query at home", true, "robot;x", "0;0;\n", {0, 0}, 0},
        {"set", true, "robot;0.5;50;x", QByteArray(), {0.5, 50}, 1},
        {"query after set", true, "robot;anything", "0.5;50;\n", {0.5, 50}, 1},
        {"set beyond the limits", true, "robot;10;500;x", QByteArray(), {kPi, 200}, 2},
        {"query of clamped values", true, "robot;x", "3.14159;200;\n", {kPi, 200}, 2},
        {"set below the limits", true, "robot;-10;-5;x", QByteArray(), {-kPi, 0}, 3},
        {"values without closing field", true, "robot;0.25;20", QByteArray(), {-kPi, 0}, 4},
        {"values with trailing separator", true, "robot;0.25;20;", QByteArray(), {-kPi, 0}, 5},
        {"capital word", true, "ROBOT;0", QByteArray(), {-kPi, 0}, 6},
        {"decimal comma", true, "robot;0,5;20;x", QByteArray(), {-kPi, 0}, 7},
        {"empty datagram", true, "", QByteArray(), {-kPi, 0}, 7},
        {"separator only", true, ";", QByteArray(), {-kPi, 0}, 7},
        {"stranger's query", false, "robot;x", QByteArray(), {-kPi, 0}, 7},
        {"stranger's set", false, "robot;1;100;x", QByteArray(), {-kPi, 0}, 7},
        {"stranger's record", false, "ROBOT;0", QByteArray(), {-kPi, 0}, 7},
        {"small and plain values", true, "robot;1e-7;12.25;x", QByteArray(), {1e-7, 12.25}, 8},
        {"query in short forms", true, "robot;x", "1e-07;12.25;\n", {1e-7, 12.25}, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        brennotest::Peer& from = row.fromPeer ? *suite->peer : *loaded->stranger;
        from.send(row.datagram, suite->panelPort);
        if (!row.reply.isNull()) {
            EXPECT_EQ(from.receive(), row.reply);
        }
        suite->peer->send("robot;marker", suite->panelPort);
        const QByteArray marker = suite->peer->receive();
        ASSERT_FALSE(marker.isNull());
        EXPECT_TRUE(marker.endsWith(";\n")) << marker.toStdString();
        EXPECT_FALSE(loaded->stranger->hasPending());
        const std::vector<double> joints = brennotest::jointValues(*loaded->robot);
        ASSERT_EQ(joints.size(), 2u);
        EXPECT_NEAR(joints[0], row.joints[0], 1e-15);
        EXPECT_NEAR(joints[1], row.joints[1], 1e-15);
        EXPECT_EQ(vertices(), row.vertices);
    }
    check("checkBoxRP")->setChecked(false);
}

// Unchecked, the panel reads nothing: the first answer the peer gets is to the query sent
// after "ExternalControl" was checked again.
TEST_F(PluginLoopback, UncheckedExternalControlAnswersNothingAndMovesNothing)
{
    chooseRobot();
    check("checkBoxEC")->setChecked(true);
    suite->peer->send("robot;0;0;x", suite->panelPort);
    ASSERT_TRUE(settled());
    check("checkBoxEC")->setChecked(false);
    suite->peer->send("robot;x", suite->panelPort);
    suite->peer->send("robot;1;100;x", suite->panelPort);
    ASSERT_TRUE(settled());
    EXPECT_EQ(brennotest::jointValues(*loaded->robot), std::vector<double>({0, 0}));
    check("checkBoxEC")->setChecked(true);
    suite->peer->send("robot;x", suite->panelPort);
    EXPECT_EQ(suite->peer->receive(), QByteArray("0;0;\n"));
}

// A second instance of the plug-in while this test holds the port.
TEST_F(PluginLoopback, TakenPortLogsABindFailureAndThePanelStillWorks)
{
    delete loaded->module.data();
    brennotest::Peer holder(suite->panelPort);
    ASSERT_EQ(holder.port(), suite->panelPort);
    loadertest::LogCapture log;
    loaded->module = qobject_cast<ModuleWidget*>(suite->loader->instance());
    ASSERT_TRUE(loaded->module);
    EXPECT_EQ(log.count("udp bind failure!"), 1) << log.dump();
    chooseRobot();
    auto* grid = module()->findChild<QGridLayout*>("gridLayout");
    auto* slide = qobject_cast<QDoubleSpinBox*>(grid->itemAtPosition(3, 2)->widget());
    ASSERT_TRUE(slide);
    slide->setValue(42);
    EXPECT_EQ(brennotest::jointValues(*loaded->robot)[1], 42);
}
