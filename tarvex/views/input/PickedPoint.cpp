/*
 * Replaces a pixel's stored position with a world point. A point set's model matrix is applied to
 * it, a Point3D marker's position overwrites it, and any other id leaves it unchanged.
 */
#include "views/input/PickedPoint.h"

#include "scene/Scene.h"
#include "scene/annotations/Point3D.h"
#include "scene/pointsets/PointSetObject.h"

#include <Eigen/Core>

#include <algorithm>

void pickedPointToWorld(Scene* scene, unsigned id, double* xyz)
{
    if (!scene || id == 0 || !xyz)
        return;
    if (PointSetObject* obj = scene->getPolyDataFromId(id)) {
        // w is 1 so that the translation part of the matrix applies.
        const Eigen::Vector4d world = obj->getModelMatrix() * Eigen::Vector4d(xyz[0], xyz[1], xyz[2], 1.0);
        xyz[0] = world.x();
        xyz[1] = world.y();
        xyz[2] = world.z();
    } else if (auto* point = qobject_cast<Point3D*>(scene->getAnnotationFromId(id))) {
        std::copy(point->getPosition(), point->getPosition() + 3, xyz);
    }
}
