#pragma once

#include "scene/model/SceneObject.h"

#include <Eigen/Core>

// A node of a tree of rigid frames (type "RTF"): a local position (mm) and orientation
// quaternion (x, y, z, w) relative to an optional parent node, a lazily recomputed global
// pose and a tool-centre point fixed in the node's frame.
//
// Every pose or parent change marks the node dirty and emits modified; a parent's modified
// marks the child dirty and makes it emit modified in turn, so one change dirties the whole
// subtree without computing anything. Global poses are computed at their first read, parent
// first. Nodes do not own their parent or children; the Qt parent owns the node.
//
// Quaternions are stored as given (never normalised) except the global orientation of a node
// with a parent, which is the normalised product parent ⊗ local.
class TARVEX_EXPORT RigidTransformObject : public SceneObject
{
    Q_OBJECT
public:
    explicit RigidTransformObject(QObject* parent = nullptr);
    ~RigidTransformObject() override;

    const double* getXYZ() const { return localXYZ; }
    const double* getQ() const { return localQ; }
    const double* getTCP() const { return tcp; }

    const double* getGlobalXYZ();
    const double* getGlobalQ();
    // World position of a point given in this node's frame.
    void transformGlobalPoint(const double* in, double* out);
    // World position of the tool-centre point.
    void getOffSet(double* out);

    void setXYZandQ(double x, double y, double z, double qx, double qy, double qz, double qw);
    void setXYZandQ(double* const xyz, double* const q);
    // Orientation from the upper-left 3x3, position from the last column. The 3x3 block is
    // made orthonormal first, so a uniformly scaled rotation keeps its exact rotation.
    void setMatrix(const Eigen::Matrix4d& T);

    // Keeps the local pose. Setting the current parent does nothing. A parent that would make
    // this node its own ancestor is refused with a log line (a cycle would recurse forever).
    void setParentTransform(RigidTransformObject* p);
    RigidTransformObject* getParentTransform() const { return parentNode; }

    // The tool-centre point changes no pose: nothing is marked dirty or signalled.
    void setTCP(double* xyz);
    void removeTCP();

    // Brings the cached global pose up to date (parent chain first).
    void update();

protected slots:
    void onParentDelete();
    void onParentModified();

private:
    RigidTransformObject* parentNode = nullptr;
    double localXYZ[3] = {0, 0, 0};
    double localQ[4] = {0, 0, 0, 1};
    double tcp[3] = {0, 0, 0};
    double globalXYZ[3] = {0, 0, 0};
    double globalQ[4] = {0, 0, 0, 1};
    bool dirty = false;
};
