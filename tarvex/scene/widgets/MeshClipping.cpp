// The part of MeshObject that links a mesh to its clipping plane. Connecting to the plane's
// destroyed signal needs the complete PlaneWidget type, so it lives beside the widgets rather
// than in the mesh's own file, which then needs no widget header.
#include "scene/pointsets/MeshObject.h"
#include "scene/widgets/PlaneWidget.h"

MeshObject::~MeshObject()
{
    if (clippingPlane)
        disconnect(clippingPlane, nullptr, this, nullptr);
    clippingPlane = nullptr;
}

void MeshObject::setClippingPlane(PlaneWidget* plane)
{
    if (plane == clippingPlane)
        return;
    if (clippingPlane)
        disconnect(clippingPlane, &QObject::destroyed, this, &MeshObject::onClippingPlaneDestroyed);
    clippingPlane = plane;
    if (clippingPlane)
        connect(clippingPlane, &QObject::destroyed, this, &MeshObject::onClippingPlaneDestroyed);
    emit modified();
}
