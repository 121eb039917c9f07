/*
 * Each node holds a local pose (position plus quaternion stored x, y, z, w) relative to an
 * optional parent node, and caches its global pose. update() rebuilds that cache lazily, only
 * while dirty. Setters and the parent's modified and destroyed signals set dirty and emit
 * modified, so a change spreads down through every descendant connected to this node. Readers of
 * the global pose must go through the getters, which call update() first.
 */
#include "scene/transforms/RigidTransformObject.h"

#include "log/Log.h"
#include "scene/math/QuaternionMath.h"

RigidTransformObject::RigidTransformObject(QObject* parent)
    : SceneObject(parent)
{
    type = "RTF";
}

// Detaching disconnects from the parent before destruction.
RigidTransformObject::~RigidTransformObject() { setParentTransform(nullptr); }

void RigidTransformObject::update()
{
    // Relies on the parent's modified signal having set dirty whenever any ancestor changed.
    if (!dirty)
        return;
    if (parentNode) {
        parentNode->update();
        // Global orientation is parent global times local, renormalised against drift. Global
        // position is the local position rotated by the parent and then offset by the parent's
        // position.
        quat::multiply(parentNode->globalQ, localQ, globalQ);
        quat::normalizeIfNonZero(globalQ);
        quat::rotate(parentNode->globalQ, localXYZ, globalXYZ);
        for (int i = 0; i < 3; ++i)
            globalXYZ[i] += parentNode->globalXYZ[i];
    } else {
        std::copy(localXYZ, localXYZ + 3, globalXYZ);
        std::copy(localQ, localQ + 4, globalQ);
    }
    dirty = false;
}

const double* RigidTransformObject::getGlobalXYZ()
{
    update();
    return globalXYZ;
}

const double* RigidTransformObject::getGlobalQ()
{
    update();
    return globalQ;
}

void RigidTransformObject::transformGlobalPoint(const double* in, double* out)
{
    update();
    double rotated[3];
    quat::rotate(globalQ, in, rotated);
    for (int i = 0; i < 3; ++i)
        out[i] = rotated[i] + globalXYZ[i];
}

// Maps the tool point through the global pose. After removeTCP it equals the global position.
void RigidTransformObject::getOffSet(double* out) { transformGlobalPoint(tcp, out); }

void RigidTransformObject::setXYZandQ(double x, double y, double z, double qx, double qy, double qz, double qw)
{
    localXYZ[0] = x;
    localXYZ[1] = y;
    localXYZ[2] = z;
    localQ[0] = qx;
    localQ[1] = qy;
    localQ[2] = qz;
    localQ[3] = qw;
    dirty = true;
    emit modified();
}

void RigidTransformObject::setXYZandQ(double* const xyz, double* const q)
{
    setXYZandQ(xyz[0], xyz[1], xyz[2], q[0], q[1], q[2], q[3]);
}

void RigidTransformObject::setMatrix(const Eigen::Matrix4d& T)
{
    // The scale in the 3x3 part is dropped by taking the nearest rotation. The position comes from
    // the fourth column.
    quat::fromRotationMatrix(quat::nearestRotation(T.topLeftCorner<3, 3>()), localQ);
    localXYZ[0] = T(0, 3);
    localXYZ[1] = T(1, 3);
    localXYZ[2] = T(2, 3);
    dirty = true;
    emit modified();
}

void RigidTransformObject::setParentTransform(RigidTransformObject* p)
{
    if (p == parentNode)
        return;
    // Walks p's ancestors. If this node is among them, the link would form a cycle and update()
    // would recurse without end.
    for (RigidTransformObject* a = p; a; a = a->parentNode) {
        if (a == this) {
            LOG << QStringLiteral("refused to make transform %1 a descendant of itself").arg(getName());
            return;
        }
    }
    // The old parent's signals must no longer mark this node dirty.
    if (parentNode) {
        disconnect(parentNode, &QObject::destroyed, this, &RigidTransformObject::onParentDelete);
        disconnect(parentNode, &SceneObject::modified, this, &RigidTransformObject::onParentModified);
    }
    parentNode = p;
    if (parentNode) {
        connect(parentNode, &QObject::destroyed, this, &RigidTransformObject::onParentDelete);
        connect(parentNode, &SceneObject::modified, this, &RigidTransformObject::onParentModified);
    }
    dirty = true;
    emit modified();
}

// No dirty flag and no signal: the tool point does not change the global pose.
void RigidTransformObject::setTCP(double* xyz) { std::copy(xyz, xyz + 3, tcp); }

void RigidTransformObject::removeTCP() { tcp[0] = tcp[1] = tcp[2] = 0; }

void RigidTransformObject::onParentDelete()
{
    // The parent is mid-destruction: only forget it, never call into it.
    parentNode = nullptr;
    dirty = true;
    emit modified();
}

void RigidTransformObject::onParentModified()
{
    // Re-emitting passes the change on to this node's own children.
    dirty = true;
    emit modified();
}
