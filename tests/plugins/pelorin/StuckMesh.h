#pragma once

// A mesh standing for an engine call that no stop request can interrupt (a sparse factorisation
// on a large mesh). Its copies (clone() makes StuckMesh too, sharing the gate) block in
// updatePointData when it is called off the GUI thread, until the gate opens. Rigid ICP with
// normalisation makes exactly that call once, on the fixed copy's clone, before its first
// iteration; on the GUI thread the call goes straight through.
#include "robotics/registration/RegistrationFixtures.h"
#include "scene/pointsets/MeshObject.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace pelorintest {

struct Gate
{
    QSemaphore open;
    std::atomic<bool> entered {false}; // a thread is blocked (or was)
    std::atomic<bool> left {false};    // and has gone on
    void release() { open.release(1000); }
};

class StuckMesh : public MeshObject
{
public:
    explicit StuckMesh(std::shared_ptr<Gate> g)
        : gate(std::move(g))
    { }
    PointSetObject* clone() override
    {
        auto* copy = new StuckMesh(gate);
        copyTo(copy);
        return copy;
    }
    void updatePointData(const Eigen::MatrixXd& points) override
    {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
            gate->entered = true;
            gate->open.tryAcquire(1, 120000); // bounded: a failing test must not hang
            gate->left = true;
        }
        MeshObject::updatePointData(points);
    }

    std::shared_ptr<Gate> gate;
};

// Vertices only, like regtest::cloudOf.
inline std::unique_ptr<StuckMesh> stuckCloud(const regtest::Points& points, std::shared_ptr<Gate> gate)
{
    std::vector<float> xyz;
    for (const auto& p : points)
        for (int k = 0; k < 3; ++k)
            xyz.push_back(float(p[k]));
    auto mesh = std::make_unique<StuckMesh>(std::move(gate));
    mesh->setTriangleMesh(xyz, {}, {}, {});
    return mesh;
}

} // namespace pelorintest
