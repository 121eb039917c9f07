#pragma once

// A "Move It!" panel built in the test's own process over a fresh Scene, its channel bound to
// an ephemeral port of 127.0.0.1 with `peer` as the one allowed sender, and the two-joint
// robot of turnAndSlideUrdf() in the Scene (not yet chosen).

#include "BrennoModule.h"
#include "BrennoTestSupport.h"

#include "scene/Scene.h"
#include "scene/pointsets/PolylineObject.h"
#include "views/editors/NodeSelector.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QTest>
#include <QTreeWidget>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <memory>

class PanelFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        scene = std::make_unique<Scene>();
        robot = brennotest::loadRobot(brennotest::turnAndSlideUrdf(), QStringLiteral("turnslide.urdf")).release();
        scene->addPolyData(robot, false);
        module = std::make_unique<BrennoModule>(settingsFor(peer.port()));
    }
    void TearDown() override
    {
        module.reset();
        scene.reset();
    }

    static brenno::ControlSettings settingsFor(quint16 peerPort)
    {
        brenno::ControlSettings s;
        s.bindAddress = QStringLiteral("127.0.0.1");
        s.port = 0; // the kernel picks one
        s.peerAddress = QHostAddress(QHostAddress::LocalHost);
        s.peerPort = peerPort;
        return s;
    }

    NodeSelector* robotSelector() const { return module->findChild<QFrame*>("frame")->findChild<NodeSelector*>(); }
    NodeSelector* toolSelector() const { return module->findChild<QFrame*>("frame_2")->findChild<NodeSelector*>(); }
    QCheckBox* box(const char* name) const { return module->findChild<QCheckBox*>(name); }
    QDoubleSpinBox* spin(const char* name) const { return module->findChild<QDoubleSpinBox*>(name); }
    QUdpSocket* udp() const { return module->findChild<QUdpSocket*>(); }
    quint16 panelPort() const { return udp()->localPort(); }

    // The widget at (row, column) of a grid of the form ("gridLayout", "gridLayout_3").
    template <class T> T* cell(const char* grid, int row, int column) const
    {
        auto* g = module->findChild<QGridLayout*>(grid);
        QLayoutItem* item = g ? g->itemAtPosition(row, column) : nullptr;
        return item ? qobject_cast<T*>(item->widget()) : nullptr;
    }
    // x, y, z, A, B, C of a pose grid.
    std::vector<double> pose(const char* grid) const
    {
        std::vector<double> v;
        for (int i = 0; i < 6; ++i)
            v.push_back(cell<QDoubleSpinBox>(grid, i / 3, 2 * (i % 3) + 1)->value());
        return v;
    }

    void chooseRobot(MultiBodyObject* r = nullptr) { robotSelector()->setCurrentNode(r ? r : robot); }

    // Sends from `from` and waits until the panel has taken the datagram off its socket.
    bool sendAndSettle(brennotest::Peer& from, const QByteArray& datagram)
    {
        const ChannelStats& s = module->getChannelStats();
        const uint64_t before = s.fromPeer + s.foreign;
        from.send(datagram, panelPort());
        return QTest::qWaitFor([&] { return s.fromPeer + s.foreign > before; }, 5000);
    }

    std::unique_ptr<Scene> scene;
    MultiBodyObject* robot = nullptr; // owned by the Scene
    brennotest::Peer peer;
    std::unique_ptr<BrennoModule> module;
};
