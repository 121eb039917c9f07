/*
 * Stores one point mark's position, moves it on any drag through setPosition so that modified
 * follows, and copies it aside in saveState for restoreState to put back.
 */
#include "scene/annotations/Point3D.h"

#include "scene/model/ItemDrawing.h"

Point3D::Point3D(QObject* parent)
    : AnnotationObject(parent)
{
    type = "Point3D";
}

void Point3D::setPosition(const double* p)
{
    for (int a = 0; a < 3; ++a)
        position[a] = p[a];
    emit modified();
}

void Point3D::adjust(int, const double*, const double* to, VolumeObject*, unsigned int) { setPosition(to); }

void Point3D::saveState()
{
    stateSaved = true;
    for (int a = 0; a < 3; ++a)
        savedPosition[a] = position[a];
}

void Point3D::restoreState()
{
    if (!stateSaved)
        return;
    for (int a = 0; a < 3; ++a)
        position[a] = savedPosition[a];
}

void Point3D::serialize(std::ostream& out)
{
    // With nine significant digits, 12.3456789012 is written as 12.3456789.
    out.precision(9);
    out << position[0] << " " << position[1] << " " << position[2] << "\n";
}

void Point3D::drawSelf(GLContextWnd* view) { drawItem(itemDrawing().point, *this, view); }
