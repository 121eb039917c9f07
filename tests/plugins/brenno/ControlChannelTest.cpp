// The panel's UDP channel in this process, on 127.0.0.1: refused numbers, strangers, the
// bounded draining of a full socket and a paced flood.
#include "PanelFixture.h"
#include "LoaderTestSupport.h"

#include <QElapsedTimer>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Log lines a throttled event may give over `ms` milliseconds: one, and one more a second.
int allowedLines(qint64 ms) { return 1 + int(ms / 1000); }

} // namespace

class ControlChannel_ : public PanelFixture
{
protected:
    void SetUp() override
    {
        PanelFixture::SetUp();
        chooseRobot();
        box("checkBoxEC")->setChecked(true);
    }
    std::vector<double> joints() const { return brennotest::jointValues(*robot); }
    unsigned vertices() const
    {
        PolylineObject* path = module->getPath();
        return path ? path->getNumOfPoints() : 0;
    }
};

TEST_F(ControlChannel_, TheStartLineNamesTheBoundAddressAndThePeer)
{
    loadertest::LogCapture log;
    brennotest::Peer other;
    BrennoModule second(settingsFor(other.port()));
    const QString line = log.lines().filter("UDP control bound to").value(0);
    const quint16 port = second.findChild<QUdpSocket*>()->localPort();
    EXPECT_TRUE(
        line.startsWith(QStringLiteral("Move It!: UDP control bound to 127.0.0.1 port %1, peer 127.0.0.1 port %2; "
                                       "receive buffer ")
                            .arg(port)
                            .arg(other.port())))
        << line.toStdString();
}

// A set message with one bad field is refused whole; like any message that changes nothing it
// still records a vertex. A burst of them gives one log line.
TEST_F(ControlChannel_, ASetWithABadNumberMovesNoJointButRecords)
{
    box("checkBoxRP")->setChecked(true);
    ASSERT_TRUE(sendAndSettle(peer, "robot;0.5;50;x"));
    ASSERT_EQ(joints(), std::vector<double>({0.5, 50}));
    ASSERT_EQ(vertices(), 1u);

    loadertest::LogCapture log;
    QElapsedTimer elapsed;
    elapsed.start();
    const char* bad[] = {"robot;0,5;10;x", "robot;0.1;nan;x", "robot;inf;10;x", "robot;-inf;10;x", "robot;1e999;10;x",
        "robot;0.1;1,000;x"};
    unsigned expectedVertices = 1;
    for (const char* datagram : bad) {
        SCOPED_TRACE(datagram);
        ASSERT_TRUE(sendAndSettle(peer, datagram));
        EXPECT_EQ(joints(), std::vector<double>({0.5, 50}));
        EXPECT_EQ(vertices(), ++expectedVertices);
    }
    const int lines = log.count("set message(s) refused");
    EXPECT_GE(lines, 1) << log.dump();
    EXPECT_LE(lines, allowedLines(elapsed.elapsed())) << log.dump();
    EXPECT_TRUE(log.lines().filter("refused").value(0).contains("field 1 of the last")) << log.dump();
}

// Another port of the peer's address is a stranger: no reply, no joint change, no vertex.
TEST_F(ControlChannel_, StrangersGetNothingAndChangeNothing)
{
    box("checkBoxRP")->setChecked(true);
    brennotest::Peer stranger;
    loadertest::LogCapture log;
    QElapsedTimer elapsed;
    elapsed.start();
    for (const char* datagram : {"robot;x", "robot;1;100;x", "robot;1;100", "ROBOT;0"}) {
        SCOPED_TRACE(datagram);
        ASSERT_TRUE(sendAndSettle(stranger, datagram));
    }
    // A query of the peer, answered after the strangers' datagrams were dropped.
    peer.send("robot;x", panelPort());
    EXPECT_EQ(peer.receive(), QByteArray("0;0;\n"));
    EXPECT_FALSE(stranger.hasPending());
    EXPECT_EQ(joints(), std::vector<double>({0, 0}));
    EXPECT_EQ(vertices(), 0u);
    EXPECT_EQ(module->getChannelStats().foreign, 4u);
    const QStringList lines = log.lines().filter("from senders other than the peer dropped");
    ASSERT_GE(lines.size(), 1) << log.dump();
    EXPECT_LE(lines.size(), allowedLines(elapsed.elapsed())) << log.dump();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("the last from 127.0.0.1 port %1").arg(stranger.port())))
        << lines[0].toStdString();
}

// Without "peer_port" every port of the peer's address may talk, and each query is answered
// to exactly the port it came from.
TEST_F(ControlChannel_, AnyPortOfThePeerAddressGetsItsOwnAnswer)
{
    module.reset();
    module = std::make_unique<BrennoModule>(settingsFor(0));
    chooseRobot();
    box("checkBoxEC")->setChecked(true);
    robot->setJointVariable(1, 12.25);
    brennotest::Peer first, second;
    first.send("robot;x", panelPort());
    second.send("robot;y", panelPort());
    EXPECT_EQ(first.receive(), QByteArray("0;12.25;\n"));
    EXPECT_EQ(second.receive(), QByteArray("0;12.25;\n"));
    EXPECT_FALSE(first.hasPending());
    EXPECT_FALSE(peer.hasPending());
    EXPECT_EQ(module->getChannelStats().replies, 2u);
}

// With the socket's signals blocked nothing but the channel itself can bring it back: one call
// takes 64 datagrams, the rest follow on later turns of the event loop, in order.
TEST_F(ControlChannel_, DrainingTakes64AtATimeAndComesBackByItself)
{
    box("checkBoxRP")->setChecked(true);
    udp()->blockSignals(true);
    const int count = 200;
    for (int i = 0; i < count; ++i)
        peer.send("robot;0;" + QByteArray::number(i) + ";x", panelPort());
    ASSERT_TRUE(QTest::qWaitFor([&] { return udp()->hasPendingDatagrams(); }, 5000));

    module->readDatagrams();
    EXPECT_EQ(module->getChannelStats().fromPeer, 64u);
    EXPECT_EQ(joints()[1], 63);

    ASSERT_TRUE(QTest::qWaitFor([&] { return module->getChannelStats().fromPeer == uint64_t(count); }, 10000))
        << module->getChannelStats().fromPeer;
    EXPECT_EQ(module->getChannelStats().largestBatch, 64);
    EXPECT_GE(module->getChannelStats().drainCalls, 4u);
    EXPECT_EQ(joints()[1], count - 1);
    // One vertex a message, in the order sent: the flange slides out by 1 mm each time.
    PolylineObject* path = module->getPath();
    ASSERT_TRUE(path);
    ASSERT_EQ(path->getNumOfPoints(), unsigned(count));
    for (unsigned i = 0; i < unsigned(count); ++i) {
        double xyz[3];
        ASSERT_TRUE(path->getPoint(i, xyz));
        EXPECT_FLOAT_EQ(xyz[0], 50 + i) << i;
    }
    udp()->blockSignals(false);
}

// After a burst longer than one batch, the queued turn may empty the socket before Qt
// delivers the read notification it already saw; that empty turn must still leave the socket
// listening, or every later datagram would wait forever.
TEST_F(ControlChannel_, AfterABurstLongerThanABatchTheNextDatagramIsStillHeard)
{
    uint64_t sent = 0;
    for (int burst : {65, 100, 129, 300}) {
        SCOPED_TRACE(burst);
        for (int i = 0; i < burst; ++i)
            peer.send("robot;0;" + QByteArray::number(i % 200) + ";x", panelPort());
        sent += uint64_t(burst);
        ASSERT_TRUE(QTest::qWaitFor([&] { return module->getChannelStats().fromPeer == sent; }, 10000))
            << module->getChannelStats().fromPeer << " of " << sent;
        for (int round = 0; round < 3; ++round) {
            peer.send("robot;x", panelPort());
            ++sent;
            EXPECT_EQ(peer.receive(), QByteArray("0;") + QByteArray::number((burst - 1) % 200) + ";\n");
        }
    }
}

// 5,000 set messages from another thread, paced to what the socket buffer holds: every one
// arrives, in order, in batches of at most 64 between which a 5 ms GUI timer keeps ticking.
TEST_F(ControlChannel_, AFloodIsHandledInOrderWithoutStallingTheGuiThread)
{
    module.reset();
    module = std::make_unique<BrennoModule>(settingsFor(0)); // any port of 127.0.0.1
    chooseRobot();
    box("checkBoxEC")->setChecked(true);
    box("checkBoxRP")->setChecked(true);
    const quint16 port = panelPort();

    const int count = 5000;
    const int window = 200; // far below what the granted receive buffer holds
    std::atomic<int> handled {0};
    std::vector<double> seen;
    seen.reserve(count);
    QObject::connect(robot, &SceneObject::modified, module.get(), [&] {
        seen.push_back(brennotest::jointValues(*robot)[1]);
        handled.fetch_add(1);
    });
    int ticksDuringFlood = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const int h = handled.load();
        if (h > 0 && h < count)
            ++ticksDuringFlood;
    });
    timer.start();

    std::atomic<bool> senderFailed {false};
    std::thread sender([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            while (i - handled.load() >= window && !senderFailed)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            const std::string datagram = "robot;0;" + std::to_string(i * 0.04) + ";x";
            if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
                ssize_t(datagram.size()))
                senderFailed = true;
        }
        ::close(fd);
    });
    const bool allHandled = QTest::qWaitFor([&] { return handled.load() == count; }, 120000);
    senderFailed = true; // releases a sender still waiting
    sender.join();
    timer.stop();

    ASSERT_TRUE(allHandled) << handled.load() << " of " << count;
    ASSERT_EQ(seen.size(), size_t(count));
    for (int i = 0; i < count; ++i)
        ASSERT_DOUBLE_EQ(seen[size_t(i)], std::stod(std::to_string(i * 0.04))) << i;
    EXPECT_LE(module->getChannelStats().largestBatch, 64);
    EXPECT_GT(ticksDuringFlood, 0);
    EXPECT_EQ(module->getPath()->getNumOfPoints(), unsigned(count));
}

// A port somebody else holds: one log line, and the panel works without the channel.
TEST_F(ControlChannel_, ATakenPortLogsABindFailureAndThePanelStillWorks)
{
    brennotest::Peer holder;
    brenno::ControlSettings s = settingsFor(peer.port());
    s.port = holder.port();
    loadertest::LogCapture log;
    module.reset();
    module = std::make_unique<BrennoModule>(s);
    EXPECT_EQ(log.count("udp bind failure!"), 1) << log.dump();
    EXPECT_EQ(log.count("UDP control bound"), 0) << log.dump();
    chooseRobot();
    cell<QDoubleSpinBox>("gridLayout", 3, 2)->setValue(20);
    EXPECT_EQ(joints(), std::vector<double>({0, 20}));
}

TEST_F(ControlChannel_, AnAddressThatIsNoAddressIsNotBoundAtAll)
{
    brenno::ControlSettings s = settingsFor(peer.port());
    s.bindAddress = QStringLiteral("abc");
    loadertest::LogCapture log;
    BrennoModule second(s);
    EXPECT_EQ(log.count("udp bind failure!"), 1) << log.dump();
    EXPECT_NE(second.findChild<QUdpSocket*>()->state(), QAbstractSocket::BoundState);
}
