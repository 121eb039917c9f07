/*
 * Builds the icosphere together with its fixed-order neighbour table and carries that table along
 * in clones, while the step operation does nothing. generateIcosphere has to run before the table
 * is read.
 */
#include "tools/brain/DeformableObject.h"

#include "log/Log.h"
#include "tools/brain/NeighbourTable.h"

DeformableObject::DeformableObject(QObject* parent)
    : ICOSphere(parent)
{
    type = "Deformable";
}

DeformableObject::~DeformableObject() = default;

PointSetObject* DeformableObject::clone()
{
    auto* copy = new DeformableObject;
    copyTo(copy);
    return copy;
}

void DeformableObject::copyTo(DeformableObject* other)
{
    ICOSphere::copyTo(other);
    other->tableWidth = tableWidth;
    // A clone of an object with no points gets an empty table, whatever the source's table holds.
    other->table = numOfPoints > 0 ? table : std::vector<int32_t>();
}

void DeformableObject::generateIcosphere(float r, int level)
{
    generateSphere(r, level);
    // The table is cleared first, so that a refused radius or level, or a failed build, leaves no
    // table from an earlier sphere.
    table.clear();
    if (numOfPoints == 0)
        return;
    std::vector<std::vector<uint32_t>> lists = getAdjacents();
    if (!neighbours::buildTable(data.get(), numOfPoints, getStride(), getAttribOffset(2), lists, tableWidth, table)) {
        LOG << QString("Deformable %1: a vertex has more than %2 neighbours; no neighbour table")
                   .arg(QString::fromUtf8(getName()))
                   .arg(tableWidth);
        return;
    }
}

void DeformableObject::iterate(GLContextWnd*, int) { }
