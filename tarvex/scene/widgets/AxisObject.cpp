/*
 * Builds one coloured arrow from a cylinder shaft and a cone head, both following the arrow's own
 * transform node. The constructor checks the axis and length, creates and colours both meshes,
 * then calls buildParts. buildParts regenerates the geometry and gives each part a fixed frame
 * that turns its source shape onto the chosen axis. setLength repeats that step after a valid
 * change.
 */
#include "scene/widgets/AxisObject.h"

#include "log/Log.h"
#include "scene/widgets/PrimitiveMeshes.h"

#include <cmath>

namespace {

Eigen::Quaterniond quarterTurn(const Eigen::Vector3d& axis, double sign = 1.0)
{
    // A quarter turn of sign times 90 degrees about axis, so a sign of -1 turns by -90 degrees.
    return Eigen::Quaterniond(Eigen::AngleAxisd(sign * M_PI / 2, axis));
}

} // namespace

AxisObject::AxisObject(int axisIndex, double len, QObject* parent)
    : WidgetObject(parent)
{
    type = "Axis";
    if (axisIndex < 0 || axisIndex > 2) {
        LOG << QString("AxisObject: axis %1 does not exist (0 x, 1 y, 2 z); using x").arg(axisIndex);
        axisIndex = 0;
    }
    axis = axisIndex;
    if (std::isfinite(len) && len > 0)
        length = len;
    // With the default length of 100 this gives a radius of about 3.33, replacing the field's
    // initial 5.
    radius = length / 30;

    shaft = new CylinderModule;
    shaft->setName("axis");
    head = new ConeModule;
    head->setName("head");
    const float colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // The axis has already been clamped to 0..2, so the row index is always in range.
    const float* c = colours[axis];
    shaft->setMaterialColor(c[0], c[1], c[2]);
    head->setMaterialColor(c[0], c[1], c[2]);
    buildParts();

    addBody(shaft);
    addBody(head);
    shaft->setTransformObject(getOwnTransform());
    head->setTransformObject(getOwnTransform());
}

void AxisObject::setLength(double len)
{
    if (!(std::isfinite(len) && len > 0)) {
        LOG << QString("AxisObject: length %1 must be positive; the arrow is left as it was").arg(len);
        return;
    }
    length = len;
    radius = length / 30;
    buildParts();
}

void AxisObject::buildParts()
{
    shaft->generateCylinder(radius, length);
    head->generateCone(2 * radius, 6 * radius);

    // The cylinder source stands along y, the cone source points along +x; both are centred
    // on the origin, so each part is turned onto the arrow's axis and moved out by half its
    // length.
    const Eigen::Vector3d X = Eigen::Vector3d::UnitX(), Y = Eigen::Vector3d::UnitY(), Z = Eigen::Vector3d::UnitZ();
    // The cone is centred at half its height of 6r, so its centre sits 3r past the shaft's end.
    // For a length of 100 and r ≈ 3.33, the centre is at 110 and the tip at 120.
    const double tipCentre = length + 3 * radius;
    switch (axis) {
    case 0:
        // Turning +90 degrees about z carries the cylinder's y-aligned height onto x; a cylinder
        // looks the same either way round.
        shaft->setFixedFrame(quarterTurn(Z), Eigen::Vector3d(length / 2, 0, 0));
        head->setFixedFrame(Eigen::Quaterniond::Identity(), Eigen::Vector3d(tipCentre, 0, 0));
        break;
    case 1:
        shaft->setFixedFrame(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, length / 2, 0));
        // Turning +90 degrees about z carries the cone's +x onto +y, so the tip points outward.
        head->setFixedFrame(quarterTurn(Z), Eigen::Vector3d(0, tipCentre, 0));
        break;
    default:
        shaft->setFixedFrame(quarterTurn(X), Eigen::Vector3d(0, 0, length / 2));
        // Turning -90 degrees about y maps +x to +z; a turn of +90 degrees would point the head
        // towards -z.
        head->setFixedFrame(quarterTurn(Y, -1), Eigen::Vector3d(0, 0, tipCentre));
        break;
    }
}
