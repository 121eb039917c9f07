#pragma once

#include "TarvexExport.h"
#include "scene/pointsets/ICOSphere.h"

#include <cstdint>
#include <vector>

class GLContextWnd;

// An icosphere that also knows, for every vertex, its neighbours in a fixed order (type
// "Deformable"): row v of the neighbour table lists v's neighbours counter-clockwise about
// v's outward normal, -1 after the last of a vertex with five. The topology never changes
// after generateIcosphere, so neither does the table. iterate is the step operation of the
// kinds that move; here it does nothing.
class TARVEX_EXPORT DeformableObject : public ICOSphere
{
    Q_OBJECT
public:
    explicit DeformableObject(QObject* parent = nullptr);
    ~DeformableObject() override;

    // A new DeformableObject (no parent, caller owns it): the sphere and its table.
    PointSetObject* clone() override;

    // The sphere of ICOSphere::generateSphere and its neighbour table. Nothing is built for
    // a radius or level the sphere refuses. A vertex with more than six neighbours (never on
    // an icosphere) leaves the object without table, with a log line.
    void generateIcosphere(float radius, int level);
    int getMaxNumOfNb() const { return tableWidth; }
    // vertex count x getMaxNumOfNb() entries; empty before generateIcosphere.
    const std::vector<int32_t>& getNeighbourTable() const { return table; }

    virtual void iterate(GLContextWnd* view, int steps);

protected:
    void copyTo(DeformableObject* other);

    std::vector<int32_t> table;
    int tableWidth = 6;
};
