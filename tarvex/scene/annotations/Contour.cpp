/*
 * Keeps a polygon's control points as one flat list of doubles, three per point, which
 * addControlPoint extends and a kind-1 drag edits in place; saveState and restoreState copy the
 * whole list so a drag can be rewound to its start.
 */
#include "scene/annotations/Contour.h"

#include "scene/model/ItemDrawing.h"

Contour::Contour(QObject* parent)
    : AnnotationObject(parent)
{
    type = "Polygon";
}

void Contour::addControlPoint(const double* p)
{
    controlPoints.insert(controlPoints.end(), p, p + 3);
    emit modified();
}

void Contour::setClosedFlag(int closed)
{
    closedFlag = closed;
    emit modified();
}

void Contour::adjust(int kind, const double* from, const double* to, VolumeObject*, unsigned int)
{
    if (kind != 1)
        return;
    // Squared distances are compared, so no root is taken: a point 0.08 mm off along one axis
    // gives 0.0064, under 0.01, and moves.
    const double limit2 = 0.1 * 0.1;
    for (size_t n = 0; n + 2 < controlPoints.size(); n += 3) {
        double d2 = 0;
        for (int a = 0; a < 3; ++a) {
            const double d = controlPoints[n + a] - from[a];
            d2 += d * d;
        }
        if (d2 < limit2) {
            for (int a = 0; a < 3; ++a)
                controlPoints[n + a] = to[a];
            emit modified();
            return;
        }
    }
}

void Contour::saveState()
{
    stateSaved = true;
    savedControlPoints = controlPoints;
}

void Contour::restoreState()
{
    // Nothing remembered yet: keep the points rather than wipe them.
    if (!stateSaved)
        return;
    controlPoints = savedControlPoints;
}

void Contour::drawSelf(GLContextWnd* view) { drawItem(itemDrawing().contour, *this, view); }
