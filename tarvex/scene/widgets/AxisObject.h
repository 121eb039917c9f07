#pragma once

#include "scene/widgets/WidgetObject.h"

class ConeModule;
class CylinderModule;

// One arrow of an axis frame (type "Axis"): a shaft (CylinderModule, body "axis") and a head
// (ConeModule, body "head") along the arrow's own x (axis 0, red), y (1, green) or z (2,
// blue) axis. Lengths in millimetres, in the arrow's own frame:
//   shaft: cylinder of radius r = length / 30 from 0 to length;
//   head:  cone of radius 2r and height 6r from length to length + 6r (the tip).
// Both parts follow the arrow's own transform node, so they move with the arrow's pose.
class TARVEX_EXPORT AxisObject : public WidgetObject
{
    Q_OBJECT
public:
    // axis 0, 1 or 2 (any other value is logged and taken as 0); a length that is not
    // positive and finite keeps the default 100.
    AxisObject(int axis, double length, QObject* parent = nullptr);

    double getRadius() const { return radius; }
    double getLength() const { return length; }
    int getAxis() const { return axis; }
    CylinderModule* getShaft() const { return shaft; }
    ConeModule* getHead() const { return head; }

    // New length and radius; both parts rebuilt and placed again (colours kept). A length
    // that is not positive and finite is logged and changes nothing.
    void setLength(double length);

private:
    void buildParts();

    CylinderModule* shaft = nullptr;
    ConeModule* head = nullptr;
    double radius = 5;
    double length = 100;
    int axis = 0;
};
