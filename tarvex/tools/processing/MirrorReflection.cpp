/*
 * Reflects a point set about a world-space plane. The plane is moved into the set's own frame. The
 * set is cloned, a mesh's triangles are reversed, and each point is reflected and written back, so
 * the copy's pose is not touched here. The caller owns the returned copy.
 */
#include "tools/processing/MirrorReflection.h"

#include "log/Log.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointSetObject.h"

#include <Eigen/Dense>

#include <memory>

PointSetObject* mirrorReflection(PointSetObject* set, const double* point, const double* normal)
{
    if (!set || set->getNumOfPoints() == 0)
        return nullptr;
    const Eigen::Matrix4d& m = set->getModelMatrix();
    const Eigen::Matrix3d r = m.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = m.topRightCorner<3, 1>();
    Eigen::Vector3d n(normal[0], normal[1], normal[2]);
    // A zero normal stays zero, so every point maps to itself.
    if (n.squaredNorm() > 0)
        n.normalize();
    // The plane in the set's own frame; the pose is rigid, so R^T undoes its rotation.
    const Eigen::Vector3d q = r.transpose() * (Eigen::Vector3d(point[0], point[1], point[2]) - t);
    const Eigen::Vector3d mn = r.transpose() * n;

    std::unique_ptr<PointSetObject> copy(set->clone());
    if (!copy) {
        LOG << QString("Mirror: %1 cannot be copied; nothing mirrored").arg(QString::fromStdString(set->getName()));
        return nullptr;
    }
    // A reflection turns the faces inside out; reversing each triangle turns them back.
    if (auto* mesh = dynamic_cast<MeshObject*>(copy.get()))
        mesh->reverseOrderOfVertices();

    const unsigned count = copy->getNumOfPoints();
    const int stride = copy->getStride();
    const float* data = copy->getData();
    Eigen::MatrixXd reflected(count, 3);
    for (unsigned i = 0; i < count; ++i) {
        // Each point takes stride floats, and the first three are its coordinates.
        const float* v = data + size_t(i) * size_t(stride);
        const Eigen::Vector3d x(v[0], v[1], v[2]);
        // Example: q=(0,0,0), mn=(0,0,1), x=(1,2,3) gives (1,2,-3).
        reflected.row(i) = (x - 2.0 * (x - q).dot(mn) * mn).transpose();
    }
    copy->updatePointData(reflected);
    return copy.release();
}
