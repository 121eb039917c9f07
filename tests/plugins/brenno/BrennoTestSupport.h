#pragma once

// Fixtures of the robot-arm panel tests: robots written as URDF text (links without
// meshes), and a UDP peer on 127.0.0.1 that sends to the panel and reads its replies.

#include "robotics/robot/MultiBodyObject.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>

namespace brennotest {

const double kPi = std::acos(-1.0);

inline void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// Two joints: "turn", revolute about z at 100 mm above the base, limited to ±pi; "slide",
// prismatic along x at 50 mm out, limited to [0, 0.2] m = [0, 200] mm. The flange is "link2":
// at turn q and slide d it sits at (cos q (50 + d), sin q (50 + d), 100) mm, rotated Rz(q).
inline std::string turnAndSlideUrdf()
{
    return R"(<?xml version="1.0"?>
<robot name="turnslide">
  <link name="base_link"/>
  <link name="link1"/>
  <link name="link2"/>
  <joint name="turn" type="revolute">
    <parent link="base_link"/><child link="link1"/>
    <origin xyz="0 0 0.1" rpy="0 0 0"/><axis xyz="0 0 1"/>
    <limit lower="-3.141592653589793" upper="3.141592653589793" effort="1" velocity="1"/>
  </joint>
  <joint name="slide" type="prismatic">
    <parent link="link1"/><child link="link2"/>
    <origin xyz="0.05 0 0" rpy="0 0 0"/><axis xyz="1 0 0"/>
    <limit lower="0" upper="0.2" effort="1" velocity="1"/>
  </joint>
</robot>
)";
}

// A chain of n revolute joints about z, each 0.1 m above the last, limited to ±3 rad, then a
// fixed joint to "flange".
inline std::string revoluteChainUrdf(int n, const std::string& name = "chain")
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\"?>\n<robot name=\"" << name << "\">\n  <link name=\"link0\"/>\n";
    for (int i = 1; i <= n; ++i)
        out << "  <link name=\"link" << i << "\"/>\n";
    out << "  <link name=\"flange\"/>\n";
    for (int i = 1; i <= n; ++i)
        out << "  <joint name=\"joint" << i << "\" type=\"revolute\"><parent link=\"link" << i - 1
            << "\"/><child link=\"link" << i << "\"/><origin xyz=\"0 0 0.1\" rpy=\"0 0 0\"/><axis xyz=\"0 0 1\"/>"
            << "<limit lower=\"-3\" upper=\"3\" effort=\"1\" velocity=\"1\"/></joint>\n";
    out << "  <joint name=\"tip\" type=\"fixed\"><parent link=\"link" << n
        << "\"/><child link=\"flange\"/><origin xyz=\"0.02 0 0.05\" rpy=\"0 0 0\"/></joint>\n</robot>\n";
    return out.str();
}

// A robot read from `urdf` (written into the working directory as `file`), or a failure.
inline std::unique_ptr<MultiBodyObject> loadRobot(const std::string& urdf, const QString& file)
{
    const QString path = QDir::current().absoluteFilePath(file);
    writeFile(path, QByteArray::fromStdString(urdf));
    auto robot = std::make_unique<MultiBodyObject>();
    const QByteArray p = QFile::encodeName(path);
    EXPECT_TRUE(robot->loadURDFFile(p.constData())) << file.toStdString();
    return robot;
}

inline std::vector<double> jointValues(const MultiBodyObject& robot)
{
    std::vector<double> v(size_t(robot.getDoFs()));
    robot.getJointVariable(v.data());
    return v;
}

// A UDP socket on 127.0.0.1 talking to the panel's port.
class Peer
{
public:
    explicit Peer(quint16 ownPort = 0)
    {
        EXPECT_TRUE(socket.bind(QHostAddress::LocalHost, ownPort)) << socket.errorString().toStdString();
    }
    quint16 port() const { return socket.localPort(); }
    void send(const QByteArray& datagram, quint16 to)
    {
        EXPECT_EQ(socket.writeDatagram(datagram, QHostAddress::LocalHost, to), datagram.size());
    }
    // The next datagram, waiting for it up to `ms`; a null array when none came.
    QByteArray receive(int ms = 5000)
    {
        if (!socket.hasPendingDatagrams()) {
            QSignalSpy ready(&socket, &QUdpSocket::readyRead);
            if (!socket.hasPendingDatagrams() && !ready.wait(ms) && !socket.hasPendingDatagrams())
                return QByteArray();
        }
        const QNetworkDatagram d = socket.receiveDatagram();
        return d.data().isNull() ? QByteArray("") : d.data();
    }
    bool hasPending() { return socket.hasPendingDatagrams(); }
    QUdpSocket socket;
};

// A free UDP port of 127.0.0.1 (free when this returns).
inline quint16 freePort()
{
    QUdpSocket s;
    EXPECT_TRUE(s.bind(QHostAddress(QHostAddress::LocalHost), 0));
    return s.localPort();
}

} // namespace brennotest
