// The robot-arm panel's UDP control under a steady stream, on 127.0.0.1 under Xvfb (Mesa's
// llvmpipe with a fixed LP_NUM_THREADS): the "Move It!" panel shows a 6-DoF arm (box links)
// in an 800x800 3-D view with "ExternalControl" and "Record Path" on. A sender thread bound to
// the peer port sends 1000 datagrams a second for 10 s: nine in ten set messages whose first
// joint carries a sequence number, one in ten queries.
//
// Reported: the handler time per datagram (taken off the socket to handled, reply included;
// median and p99), datagrams handled against sent and replies against queries, and the
// lateness of a 5 ms GUI timer (median and p99) idle and under the stream, beside the 3-D
// view's frame time. The peer, in this binary: a bare QUdpSocket receiver that runs the same
// parser on the same stream and only counts. Goal: no datagram of the peer dropped and a
// median handler time under 0.2 ms; the ratio of the median handler times is printed. The
// panel runs once more with the view hidden, to show what the frames add to the lateness.
#include "BrennoModule.h"
#include "ControlMessage.h"
#include "ViewBenchSupport.h"

#include "robotics/robot/MultiBodyObject.h"
#include "scene/pointsets/PolylineObject.h"
#include "views/editors/NodeSelector.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QFrame>
#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

#include <vtkCubeSource.h>
#include <vtkNew.h>
#include <vtkSTLWriter.h>
#include <vtkTriangleFilter.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr int kRate = 1000; // datagrams a second
constexpr int kSeconds = 10;
constexpr int kTimerMs = 5;

viewbench::BenchView* gView = nullptr;
MultiBodyObject* gRobot = nullptr;
std::map<std::string, double> gMedianHandlerUs;

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// A UDP socket of 127.0.0.1 for the sender thread, bound before the stream starts.
int boundSocket(quint16* port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

struct StreamCounts
{
    int sent = 0;
    int queries = 0;
    int replies = 0;
};

// Sends the stream from `fd` to `toPort` on a fixed schedule and counts the replies; sets
// `allSent` after the last datagram and reads replies on until `stop`.
StreamCounts sendStream(int fd, quint16 toPort, std::atomic<bool>& allSent, const std::atomic<bool>& stop)
{
    StreamCounts c;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char buffer[2048];
    auto readReplies = [&] {
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
            ++c.replies;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRate * kSeconds; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * (1000000 / kRate)));
        std::string datagram;
        if (i % 10 == 9) {
            datagram = "robot;x";
            ++c.queries;
        } else {
            std::ostringstream out;
            out.imbue(std::locale::classic());
            out << "robot;" << -2.5 + (i % 5000) * 0.001 << ";0.1;-0.2;0.3;-0.4;0.5;x";
            datagram = out.str();
        }
        if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
            ++c.sent;
        readReplies();
    }
    allSent = true;
    pollfd p {fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, 50);
        readReplies();
        if (stop && ready <= 0)
            break;
    }
    return c;
}

// The 5 ms timer's lateness, in milliseconds, over `ms` milliseconds of a plain event loop
// (QTest::qWait would sleep 10 ms between its turns), or until `until` holds.
std::vector<double> timerLateness(int ms, const std::function<bool()>& until = nullptr)
{
    std::vector<double> late;
    QElapsedTimer clock;
    QEventLoop loop;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(kTimerMs);
    qint64 last = -1;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0)
            late.push_back(std::max(0.0, (now - last) / 1e6 - kTimerMs));
        last = now;
        if (now / 1000000 >= ms || (until && until()))
            loop.quit();
    });
    clock.start();
    timer.start();
    loop.exec();
    timer.stop();
    return late;
}

void reportLatency(benchmark::State& state, const char* key, const std::vector<double>& late)
{
    state.counters[std::string(key) + "_med_ms"] = percentile(late, 0.5);
    state.counters[std::string(key) + "_p99_ms"] = percentile(late, 0.99);
    state.counters[std::string(key) + "_max_ms"] = percentile(late, 1.0);
}

// Argument 1: the 3-D view is shown and redraws the arm as it moves; 0: the view is hidden,
// which tells the handler's share of the timer's lateness from the frames' share.
void panelStream(benchmark::State& state)
{
    const bool withView = state.range(0) != 0;
    gView->setVisible(withView);
    for (auto _ : state) {
        quint16 senderPort = 0;
        const int fd = boundSocket(&senderPort);
        brenno::ControlSettings settings;
        settings.port = 0;
        settings.peerPort = senderPort;
        auto* module = new BrennoModule(settings);
        module->resize(400, 714);
        module->show();
        module->findChild<QFrame*>("frame")->findChild<NodeSelector*>()->setCurrentNode(gRobot);
        module->findChild<QCheckBox*>("checkBoxEC")->setChecked(true);
        module->findChild<QCheckBox*>("checkBoxRP")->setChecked(true);
        std::vector<double> handlerUs;
        handlerUs.reserve(kRate * kSeconds);
        module->setDatagramTimingHook([&](int64_t ns) { handlerUs.push_back(ns / 1e3); });
        const quint16 port = module->findChild<QUdpSocket*>()->localPort();
        state.counters["rcvbuf_bytes"] =
            module->findChild<QUdpSocket*>()->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toDouble();

        std::vector<double> frames;
        for (int i = 0; withView && i < 20; ++i)
            frames.push_back(viewbench::drawFrameMs(gView));
        const std::vector<double> idle = timerLateness(2000);

        std::atomic<bool> allSent {false}, stop {false};
        StreamCounts counts;
        std::thread sender([&] { counts = sendStream(fd, port, allSent, stop); });
        const std::vector<double> loaded = timerLateness(kSeconds * 1000 + 5000, [&] { return allSent.load(); });
        // What is still queued is handled late, not lost: wait for it before counting.
        const ChannelStats& stats = module->getChannelStats();
        QElapsedTimer catchUp;
        catchUp.start();
        (void)QTest::qWaitFor([&] { return stats.fromPeer >= uint64_t(kRate * kSeconds); }, 20000);
        state.counters["catch_up_ms"] = catchUp.elapsed();
        stop = true;
        sender.join();
        ::close(fd);

        state.SetIterationTime(kSeconds);
        state.counters["sent"] = counts.sent;
        state.counters["handled"] = double(stats.fromPeer);
        state.counters["queries"] = counts.queries;
        state.counters["replies"] = counts.replies;
        state.counters["largest_batch"] = stats.largestBatch;
        state.counters["handler_med_us"] = percentile(handlerUs, 0.5);
        state.counters["handler_p99_us"] = percentile(handlerUs, 0.99);
        state.counters["frame_med_ms"] = viewbench::median(frames);
        state.counters["path_vertices"] = module->getPath() ? module->getPath()->getNumOfPoints() : 0;
        reportLatency(state, "timer_idle", idle);
        reportLatency(state, "timer_load", loaded);
        if (withView)
            gMedianHandlerUs["panel"] = percentile(handlerUs, 0.5);
        module->findChild<QCheckBox*>("checkBoxRP")->setChecked(false);
        delete module;
    }
}

// The peer: a bare socket that takes each datagram off and parses it, nothing more.
void bareSocketStream(benchmark::State& state)
{
    for (auto _ : state) {
        quint16 senderPort = 0;
        const int fd = boundSocket(&senderPort);
        QUdpSocket socket;
        socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 2 * 1024 * 1024);
        std::vector<double> handlerUs;
        handlerUs.reserve(kRate * kSeconds);
        uint64_t received = 0, sets = 0;
        QObject::connect(&socket, &QUdpSocket::readyRead, [&] {
            while (socket.hasPendingDatagrams()) {
                QElapsedTimer t;
                t.start();
                const QNetworkDatagram d = socket.receiveDatagram();
                const brenno::ControlMessage m = brenno::parseControlDatagram(d.data(), brenno::ChosenModels {6, -1});
                ++received;
                sets += m.kind == brenno::MessageKind::Set ? 1 : 0;
                handlerUs.push_back(t.nsecsElapsed() / 1e3);
            }
        });
        std::atomic<bool> allSent {false}, stop {false};
        StreamCounts counts;
        const quint16 port = socket.localPort();
        std::thread sender([&] { counts = sendStream(fd, port, allSent, stop); });
        const std::vector<double> loaded = timerLateness(kSeconds * 1000 + 5000, [&] { return allSent.load(); });
        (void)QTest::qWaitFor([&] { return received >= uint64_t(kRate * kSeconds); }, 20000);
        stop = true;
        sender.join();
        ::close(fd);
        state.SetIterationTime(kSeconds);
        state.counters["sent"] = counts.sent;
        state.counters["handled"] = double(received);
        state.counters["sets"] = double(sets);
        state.counters["handler_med_us"] = percentile(handlerUs, 0.5);
        state.counters["handler_p99_us"] = percentile(handlerUs, 0.99);
        reportLatency(state, "timer_load", loaded);
        gMedianHandlerUs["bare"] = percentile(handlerUs, 0.5);
    }
}

void writeBox(const std::string& path, double x, double y, double z)
{
    vtkNew<vtkCubeSource> cube;
    cube->SetXLength(x);
    cube->SetYLength(y);
    cube->SetZLength(z);
    cube->SetCenter(0, 0, z / 2);
    vtkNew<vtkTriangleFilter> triangles;
    triangles->SetInputConnection(cube->GetOutputPort());
    vtkNew<vtkSTLWriter> writer;
    writer->SetInputConnection(triangles->GetOutputPort());
    writer->SetFileTypeToBinary();
    writer->SetFileName(path.c_str());
    writer->Write();
}

// Six revolute joints (axes z, y, y, x, y, x), 0.15 m apart, each link a box mesh; a fixed
// flange at the end.
std::string writeArm()
{
    QDir().mkpath("meshes");
    std::ostringstream urdf;
    urdf.imbue(std::locale::classic());
    urdf << "<?xml version=\"1.0\"?>\n<robot name=\"arm6\">\n";
    const char* axes[6] = {"0 0 1", "0 1 0", "0 1 0", "1 0 0", "0 1 0", "1 0 0"};
    for (int i = 0; i <= 7; ++i) {
        const std::string name = i == 7 ? "flange" : "link" + std::to_string(i);
        writeBox("meshes/" + name + ".stl", 0.08, 0.08, 0.15);
        urdf << "  <link name=\"" << name << "\"><visual><geometry><mesh filename=\"meshes/" << name
             << ".stl\"/></geometry></visual></link>\n";
    }
    for (int i = 1; i <= 6; ++i)
        urdf << "  <joint name=\"joint" << i << "\" type=\"revolute\"><parent link=\"link" << i - 1
             << "\"/><child link=\"link" << i << "\"/><origin xyz=\"0 0 0.15\" rpy=\"0 0 0\"/><axis xyz=\""
             << axes[i - 1] << "\"/><limit lower=\"-3\" upper=\"3\" effort=\"1\" velocity=\"1\"/></joint>\n";
    urdf << "  <joint name=\"tip\" type=\"fixed\"><parent link=\"link6\"/><child link=\"flange\"/>"
            "<origin xyz=\"0 0 0.15\" rpy=\"0 0 0\"/></joint>\n</robot>\n";
    std::ofstream("arm6.urdf") << urdf.str();
    return QDir::current().absoluteFilePath("arm6.urdf").toStdString();
}

} // namespace

int main(int argc, char** argv)
{
    viewbench::BenchApplication app(argc, argv);

    MsgLogger log;
    Scene scene;
    viewbench::BenchView view;
    view.resize(800, 800);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view) || !QTest::qWaitFor([&] { return view.getResolveFrameBuffer(); }, 10000)) {
        std::fprintf(stderr, "udp_control_bench: the view got no GL context (is a display set?)\n");
        return 1;
    }
    auto* robot = new MultiBodyObject();
    if (!robot->loadURDFFile(writeArm().c_str())) {
        std::fprintf(stderr, "udp_control_bench: the arm was not read\n");
        return 1;
    }
    scene.addPolyData(robot);
    gRobot = robot;
    gView = &view;

    benchmark::RegisterBenchmark("udp_control/panel", panelStream)
        ->ArgName("view")
        ->Arg(1)
        ->Arg(0)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("udp_control/bare_socket", bareSocketStream)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gMedianHandlerUs["bare"] > 0)
        std::printf("ratio panel / bare socket (median handler time): %.2f (%.1f us / %.1f us)\n",
            gMedianHandlerUs["panel"] / gMedianHandlerUs["bare"], gMedianHandlerUs["panel"], gMedianHandlerUs["bare"]);
    scene.clearAllPolyData();
    return 0;
}
