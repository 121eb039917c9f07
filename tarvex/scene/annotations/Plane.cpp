/*
 * Maintains a section plane's frame and the rectangle in which it cuts a volume's box. The setters
 * only store vectors; generate orthonormalises normal and up, derives right, asks
 * planegeom::sectionRectangle for the four corners and their texture coordinates and emits
 * modified. setVolume connects the plane to the volume's bbxChanged and destroyed signals, so the
 * rectangle follows the box and the pointer is cleared, and the destructor unbinds. adjust edits
 * the frame or position and regenerates; saveState/restoreState rewind a drag.
 */
#include "scene/annotations/Plane.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"
#include "scene/math/PlaneGeometry.h"
#include "scene/model/ItemDrawing.h"

#include <Eigen/Geometry>

namespace {
Eigen::Vector3d vec(const double* p) { return Eigen::Vector3d(p[0], p[1], p[2]); }

void store(const Eigen::Vector3d& v, double* out)
{
    out[0] = v.x();
    out[1] = v.y();
    out[2] = v.z();
}

void copy3(const double* from, double* to)
{
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}
} // namespace

Plane::Plane(QObject* parent)
    : AnnotationObject(parent)
{
    type = "Plane";
}

// Passing null runs the disconnect branch of setVolume, so the volume stops calling into this
// plane once it is gone.
Plane::~Plane() { setVolume(nullptr); }

void Plane::setVolume(VolumeObject* v)
{
    if (v == volume)
        return;
    if (volume) {
        disconnect(volume, &VolumeObject::bbxChanged, this, &Plane::onVolumeObjectModified);
        disconnect(volume, &QObject::destroyed, this, &Plane::onVolumeObjectDestroyed);
    }
    volume = v;
    if (volume) {
        connect(volume, &VolumeObject::bbxChanged, this, &Plane::onVolumeObjectModified);
        connect(volume, &QObject::destroyed, this, &Plane::onVolumeObjectDestroyed);
    }
}

void Plane::onVolumeObjectModified() { generate(volume); }

// Only the pointer is cleared; Qt drops the connections of a destroyed sender by itself.
void Plane::onVolumeObjectDestroyed() { volume = nullptr; }

void Plane::generate(VolumeObject* v)
{
    // A volume without voxels (dims 0 until an image is set) has no box to cut and a
    // zero-sized texture grid.
    if (!v)
        return;
    const unsigned* dims = v->getDims();
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0)
        return;

    Eigen::Vector3d n = vec(normal), u = vec(up), r;
    // The normalised frame is written back before the intersection, so even a plane that misses
    // the box keeps an orthonormal normal, up and right.
    planegeom::orthonormalizeFrame(n, u, r);
    store(n, normal);
    store(u, up);
    store(r, right);

    planegeom::VoxelGrid grid;
    grid.origin = vec(v->getOrigin());
    grid.spacing = vec(v->getSpacing());
    grid.dims = Eigen::Vector3d(dims[0], dims[1], dims[2]);

    planegeom::SectionRectangle rect;
    if (!planegeom::sectionRectangle(vec(position), n, u, r, v->getBBX(), grid, rect)) {
        LOG << "Plane does not intersect with volume bbx!";
        return;
    }
    for (int c = 0; c < 4; ++c) {
        store(rect.V[c], V[c]);
        store(rect.T[c], T[c]);
    }
    emit modified();
}

void Plane::setPlane(VolumeObject* v, const double* pos, const double* n, const double* u)
{
    copy3(pos, position);
    copy3(n, normal);
    copy3(u, up);
    setVolume(v);
    generate(v);
}

void Plane::setPos(const double* p) { copy3(p, position); }

void Plane::setNormal(const double* n) { copy3(n, normal); }

void Plane::setUp(const double* u) { copy3(u, up); }

void Plane::setOrientation(int o)
{
    static const double normals[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    static const double ups[3][3] = {{0, 0, 1}, {0, 0, 1}, {0, -1, 0}};
    if (o < 0 || o > 2)
        return;
    copy3(normals[o], normal);
    copy3(ups[o], up);
}

void Plane::reverseNormal()
{
    for (double& c : normal)
        c = -c;
}

void Plane::translate(const double* d)
{
    for (int a = 0; a < 3; ++a)
        position[a] += d[a];
}

void Plane::projectPoint(double* p) const { store(planegeom::projectOnPlane(vec(position), vec(normal), vec(p)), p); }

int Plane::crossPointWithLine(const double* a, const double* b, std::vector<double>& out) const
{
    return planegeom::crossSegment(vec(position), vec(normal), vec(a), vec(b), out);
}

void Plane::getStripVertices(float* out24) const
{
    // Drawn as a triangle strip, V1, V2, V4, V3 yields the triangles (V1, V2, V4) and (V2, V4,
    // V3), which cover the rectangle; vertex n starts at float 6n, e.g. V4 at out24[6..11].
    static const int order[4] = {0, 1, 3, 2};
    for (int n = 0; n < 4; ++n) {
        for (int a = 0; a < 3; ++a) {
            out24[6 * n + a] = static_cast<float>(V[order[n]][a]);
            out24[6 * n + 3 + a] = static_cast<float>(T[order[n]][a]);
        }
    }
}

void Plane::adjust(int kind, const double* from, const double* to, VolumeObject* v, unsigned int)
{
    if (kind == 1) {
        const Eigen::Vector3d newUp = vec(to) - vec(position);
        store(newUp, up);
        // right is left as the last generate made it, so the normal becomes perpendicular to it
        // and to the new up. Example: right (1, 0, 0), position 0 and to (0, 0, 5) give up (0, 0,
        // 5) and normal (0, -5, 0).
        store(vec(right).cross(newUp), normal);
    } else if (kind == 3) {
        for (int a = 0; a < 3; ++a)
            position[a] += to[a] - from[a];
    } else {
        return;
    }
    // Without a volume the new frame or position is stored, but the rectangle stays as it was and
    // no modified is emitted.
    if (v)
        generate(v);
}

void Plane::saveState()
{
    stateSaved = true;
    copy3(position, savedPosition);
    copy3(normal, savedNormal);
    copy3(up, savedUp);
    // Right too: a kind-1 drag turns about it, and each move regenerates it; without it the
    // result of a drag would depend on the path of the mouse, not only on the press and the
    // current point.
    copy3(right, savedRight);
}

void Plane::restoreState()
{
    // Without an earlier save the frame stays as it is.
    if (!stateSaved)
        return;
    copy3(savedPosition, position);
    copy3(savedNormal, normal);
    copy3(savedUp, up);
    copy3(savedRight, right);
}

void Plane::drawSelf(GLContextWnd* view) { drawItem(itemDrawing().plane, *this, view); }
