/*
 * Holds a measuring segment as two points; the setters and translate each emit modified, adjust
 * routes a drag to one of them by comparing squared distances, and saveState/restoreState copy
 * both ends so a drag can be rewound to where it started.
 */
#include "scene/annotations/Line3D.h"

#include "scene/model/ItemDrawing.h"

#include <cmath>

namespace {
// Squared distance is enough to tell which end is nearer; distance() takes the root only for the
// reported length.
double squaredDistance(const double* a, const double* b)
{
    double s = 0;
    for (int i = 0; i < 3; ++i)
        s += (a[i] - b[i]) * (a[i] - b[i]);
    return s;
}
} // namespace

Line3D::Line3D(QObject* parent)
    : AnnotationObject(parent)
{
    type = "Line";
}

void Line3D::setPt1(double x, double y, double z)
{
    pt1[0] = x;
    pt1[1] = y;
    pt1[2] = z;
    emit modified();
}

void Line3D::setPt2(double x, double y, double z)
{
    pt2[0] = x;
    pt2[1] = y;
    pt2[2] = z;
    emit modified();
}

void Line3D::translate(double dx, double dy, double dz)
{
    const double d[3] = {dx, dy, dz};
    for (int a = 0; a < 3; ++a) {
        pt1[a] += d[a];
        pt2[a] += d[a];
    }
    emit modified();
}

double Line3D::distance() const { return std::sqrt(squaredDistance(pt1, pt2)); }

void Line3D::adjust(int kind, const double* from, const double* to, VolumeObject*, unsigned int)
{
    if (kind == 1) {
        // Example: pt1 (0, 0, 0), pt2 (10, 0, 0) and from (3, 0, 0) give 9 against 49, so pt1
        // moves to `to`.
        if (squaredDistance(pt1, from) <= squaredDistance(pt2, from))
            setPt1(to[0], to[1], to[2]);
        else
            setPt2(to[0], to[1], to[2]);
    } else if (kind == 3) {
        translate(to[0] - from[0], to[1] - from[1], to[2] - from[2]);
    }
}

void Line3D::saveState()
{
    stateSaved = true;
    for (int a = 0; a < 3; ++a) {
        savedPt1[a] = pt1[a];
        savedPt2[a] = pt2[a];
    }
}

void Line3D::restoreState()
{
    // Without an earlier save the points stay as they are instead of being zeroed.
    if (!stateSaved)
        return;
    for (int a = 0; a < 3; ++a) {
        pt1[a] = savedPt1[a];
        pt2[a] = savedPt2[a];
    }
}

void Line3D::drawSelf(GLContextWnd* view) { drawItem(itemDrawing().line, *this, view); }
