/*
 * The three path setters all go through setPathData. It checks the sizes first, then builds a new
 * interleaved float array (position, then each direction triple) and hands it to the base with
 * replaceIndexArray and replaceVertexArray. It emits polyDataModified(1) only after the array and
 * the primitive count are in place. setScale, clone with copyTo, and render deal only with the
 * drawn lengths, copies and drawing, and leave the vertex data alone.
 */
#include "scene/pointsets/PolylineObject.h"

#include "log/Log.h"
#include "scene/model/ItemDrawing.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <limits>

PolylineObject::PolylineObject(QObject* parent)
    : PointSetObject(parent)
{
    type = "polyline";
}

void PolylineObject::setPath(const std::vector<double>& xyz) { setPathData(xyz, {}, "setPath"); }

void PolylineObject::setPathWithNormal(const std::vector<double>& xyz, const std::vector<double>& z)
{
    setPathData(xyz, {&z}, "setPathWithNormal");
}

void PolylineObject::setPathWithPose(
    const std::vector<double>& xyz, const std::vector<double>& z, const std::vector<double>& y)
{
    setPathData(xyz, {&z, &y}, "setPathWithPose");
}

void PolylineObject::setPathData(
    const std::vector<double>& xyz, const std::vector<const std::vector<double>*>& directions, const char* setter)
{
    // Integer division drops a trailing incomplete triple: 10 values give 3 points.
    const size_t n = xyz.size() / 3;
    // 2n + 1 must fit the 32-bit capacity too.
    if (n > (std::numeric_limits<uint32_t>::max() - 1) / 2) {
        LOG << QStringLiteral("PolylineObject::%1: %2 points are more than a path holds; \"%3\" is left unchanged")
                   .arg(QString::fromLatin1(setter))
                   .arg(qulonglong(n))
                   .arg(QString::fromUtf8(getName()));
        return;
    }
    static const char* const kAxisNames[] = {"z axis", "y axis"};
    for (size_t d = 0; d < directions.size(); ++d) {
        // Every direction array is checked before anything is written, so a refusal leaves the
        // existing path, attributes and states untouched.
        if (directions[d]->size() < 3 * n) {
            LOG << QStringLiteral("PolylineObject::%1: %2 %3 values for %4 points (%5 needed); "
                                  "\"%6\" is left unchanged")
                       .arg(QString::fromLatin1(setter))
                       .arg(qulonglong(directions[d]->size()))
                       .arg(QString::fromLatin1(kAxisNames[d]))
                       .arg(qulonglong(n))
                       .arg(qulonglong(3 * n))
                       .arg(QString::fromUtf8(getName()));
            return;
        }
    }

    const unsigned count = unsigned(n);
    // Grows only when the kept capacity is too small. With preserved 0 and count 5 the capacity is
    // 11; with preserved 20 and count 5 it stays 20.
    const unsigned capacity = preserved < count ? 2 * count + 1 : preserved;
    // 3, 6 or 9 floats per vertex for no direction, one direction or two.
    const size_t stride = 3 * (1 + directions.size());
    // Value-initialised, so the spare vertices past count are zero. Null only when both capacity
    // and count are 0.
    float* vertices = capacity ? new float[size_t(capacity) * stride]() : nullptr;
    for (size_t i = 0; i < n; ++i) {
        float* v = vertices + i * stride;
        for (int c = 0; c < 3; ++c)
            v[c] = float(xyz[3 * i + size_t(c)]);
        for (size_t d = 0; d < directions.size(); ++d)
            for (int c = 0; c < 3; ++c)
                v[3 * (d + 1) + size_t(c)] = float((*directions[d])[3 * i + size_t(c)]);
    }

    // The attribute table must be set before replaceVertexArray, which reads the array with the
    // stride derived from this table.
    attributes.assign(1 + directions.size(), 3);
    normalState = !directions.empty();
    poseState = directions.size() == 2;
    // Polylines carry no index array; any earlier one is freed.
    replaceIndexArray(nullptr, 0);
    replaceVertexArray(vertices, count, capacity);
    // Each point counts as one primitive. This is set after replaceVertexArray so the signal below
    // sees the new count.
    numOfPrimitives = count;
    emit polyDataModified(1);
}

void PolylineObject::setScale(float x, float y, float z)
{
    scale[0] = x;
    scale[1] = y;
    scale[2] = z;
    emit modified();
}

PointSetObject* PolylineObject::clone()
{
    auto* copy = new PolylineObject;
    copyTo(copy);
    return copy;
}

void PolylineObject::copyTo(PolylineObject* target)
{
    // Base data first, then the polyline's own states and scale.
    PointSetObject::copyTo(target);
    target->normalState = normalState;
    target->poseState = poseState;
    std::copy(scale, scale + 3, target->scale);
}

void PolylineObject::render(GLContextWnd* view, int pass) { drawItem(itemDrawing().polyline, *this, view, pass); }
