/*
 * Builds point clouds drawn as one shared sphere per point. The two coordinate overloads fill a
 * stride-6 array of position and colour. The source overload copies another point set's layout,
 * vertices, bounds and centre. Every successful path replaces the index and vertex arrays through
 * the base class, then ends in resizeSphereFromExtent. That step scales the "sphere" body to the
 * cloud's size and emits polyDataModified(3). The sphere is created once in the constructor and
 * only regenerated afterwards, so getSphere finds it for the cloud's whole life.
 */
#include "scene/pointsets/PointCloudObject.h"

#include "log/Log.h"
#include "scene/model/ItemDrawing.h"
#include "scene/pointsets/ICOSphere.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

namespace {

constexpr const char* kSphereName = "sphere";
constexpr int kSphereLevel = 2;
// The sphere radius is this fraction of the cloud's largest extent.
constexpr double kExtentToRadius = 1.0 / 300.0;

} // namespace

PointCloudObject::PointCloudObject(QObject* parent)
    : PointSetObject(parent)
{
    type = "PCL";
    auto* sphere = new ICOSphere;
    // addBody keys the body map by the body's name at the time of the call, so the name must be
    // set first; getSphere looks it up by the same constant.
    sphere->setName(kSphereName);
    sphere->generateSphere(1.f, kSphereLevel);
    addBody(sphere);
    renderBodies = true;
}

PointCloudObject::~PointCloudObject() = default;

ICOSphere* PointCloudObject::getSphere() const
{
    // static_cast rests on the constructor having stored an ICOSphere under this name.
    const auto it = bodies.find(kSphereName);
    return it == bodies.end() ? nullptr : static_cast<ICOSphere*>(it->second);
}

void PointCloudObject::setPointCloud(const std::vector<double>& xyz) { setFromCoordinates(xyz, nullptr); }

void PointCloudObject::setPointCloud(const std::vector<double>& xyz, const std::vector<double>& rgb)
{
    setFromCoordinates(xyz, &rgb);
}

void PointCloudObject::setFromCoordinates(const std::vector<double>& xyz, const std::vector<double>* rgb)
{
    // Integer division drops a trailing incomplete triple: 7 values give n = 2.
    const size_t n = xyz.size() / 3;
    // Counts are stored as unsigned, so a larger n would wrap; refusing here happens before
    // anything is allocated or freed.
    if (n > std::numeric_limits<uint32_t>::max()) {
        LOG << QStringLiteral("PointCloudObject::setPointCloud: %1 points are more than a cloud holds; "
                              "\"%2\" is left unchanged")
                   .arg(qulonglong(n))
                   .arg(QString::fromUtf8(getName()));
        return;
    }
    // Checked before allocation so a refused call leaves the old array, bounds and sphere
    // untouched.
    if (rgb && rgb->size() < 3 * n) {
        LOG << QStringLiteral("PointCloudObject::setPointCloud: %1 colour values for %2 points (%3 needed); "
                              "\"%4\" is left unchanged")
                   .arg(qulonglong(rgb->size()))
                   .arg(qulonglong(n))
                   .arg(qulonglong(3 * n))
                   .arg(QString::fromUtf8(getName()));
        return;
    }

    const unsigned count = unsigned(n);
    // A capacity already reserved is kept: with preserved 100 and 40 points, 100 slots are
    // allocated, and slots 40..99 are zeroed below.
    const unsigned capacity = std::max(preserved, count);
    constexpr int stride = 6;
    float* vertices = capacity ? new float[size_t(capacity) * stride] : nullptr;
    for (size_t i = 0; i < n; ++i) {
        float* v = vertices + i * stride;
        for (int c = 0; c < 3; ++c) {
            v[c] = float(xyz[3 * i + size_t(c)]);
            // Without rgb every point is white (1, 1, 1); with it the values are narrowed to float
            // but not rescaled.
            v[3 + c] = rgb ? float((*rgb)[3 * i + size_t(c)]) : 1.f;
        }
    }
    // Unused capacity slots go to the GPU buffer too; keep them defined.
    if (capacity > count)
        std::fill(vertices + size_t(count) * stride, vertices + size_t(capacity) * stride, 0.f);

    // Set before replaceVertexArray, whose bounds pass reads the stride from this table.
    attributes = {3, 3};
    scalarColor = rgb != nullptr;
    // A cloud has no triangles; this frees any index array it held.
    replaceIndexArray(nullptr, 0);
    // Takes ownership of the new array and recomputes bounds and centre from it.
    replaceVertexArray(vertices, count, capacity);
    // Example: bounds x 0..300, y 0..150, z 0..30 give extent 300 and radius 1.
    resizeSphereFromExtent();
}

void PointCloudObject::setPointCloud(PointSetObject* source)
{
    if (!source) {
        LOG << QStringLiteral("PointCloudObject::setPointCloud: no source point set; \"%1\" is left unchanged")
                   .arg(QString::fromUtf8(getName()));
        return;
    }
    // Copied by value, so the table stays valid even when the source is this cloud.
    const std::vector<int> table = source->getAttributs();
    if (table.empty() || table.front() < 3) {
        LOG << QStringLiteral("PointCloudObject::setPointCloud: \"%1\" has no positions to copy; "
                              "\"%2\" is left unchanged")
                   .arg(QString::fromUtf8(source->getName()))
                   .arg(QString::fromUtf8(getName()));
        return;
    }

    // Everything is read from the source before anything of this cloud is freed, so that a
    // cloud can be set from itself.
    const unsigned count = source->getNumOfPoints();
    const size_t stride = size_t(source->getStride());
    const unsigned capacity = std::max(preserved, count);
    float* vertices = capacity ? new float[size_t(capacity) * stride] : nullptr;
    if (count)
        std::copy(source->getData(), source->getData() + size_t(count) * stride, vertices);
    if (capacity > count)
        std::fill(vertices + size_t(count) * stride, vertices + size_t(capacity) * stride, 0.f);
    double sourceBounds[6];
    double sourceCentre[3];
    std::copy(source->getBounds(), source->getBounds() + 6, sourceBounds);
    std::copy(source->getGravityCenter(), source->getGravityCenter() + 3, sourceCentre);

    // The layout is the source's (9 floats for a mesh), so the new array uses its stride.
    attributes = table;
    replaceIndexArray(nullptr, 0);
    replaceVertexArray(vertices, count, capacity);
    // The source's bounds overwrite the ones replaceVertexArray just computed from the same
    // positions.
    std::copy(sourceBounds, sourceBounds + 6, bounds);
    // For an empty source the centre stays at the zero set by replaceVertexArray.
    if (count)
        std::copy(sourceCentre, sourceCentre + 3, gravityCenter);
    resizeSphereFromExtent();
}

void PointCloudObject::resizeSphereFromExtent()
{
    // The largest of the three axis extents decides the radius.
    double extent = bounds[1] - bounds[0];
    if (bounds[3] - bounds[2] > extent)
        extent = bounds[3] - bounds[2];
    if (bounds[5] - bounds[4] > extent)
        extent = bounds[5] - bounds[4];
    // An empty cloud (bounds still at their initial extremes, extent negative) or a single
    // spot (extent 0) has no size to follow: the sphere keeps its radius rather than
    // shrinking to nothing.
    setRadius(float(extent * kExtentToRadius));
    // Emitted even when the radius was kept, so every accepted setPointCloud signals once.
    emit polyDataModified(3);
}

void PointCloudObject::setRadius(float r)
{
    // The negated comparison also rejects NaN; infinity is rejected separately.
    if (!(r > 0.f) || !std::isfinite(r))
        return;
    if (ICOSphere* sphere = getSphere())
        sphere->generateSphere(r, kSphereLevel);
}

PointSetObject* PointCloudObject::clone()
{
    // The new cloud's constructor sphere is removed by copyTo's clearBodies and replaced by a
    // clone of this cloud's body.
    auto* copy = new PointCloudObject;
    copyTo(copy);
    return copy;
}

// The pointCloud entry of the drawing table does the drawing for every pass.
void PointCloudObject::render(GLContextWnd* view, int pass) { drawItem(itemDrawing().pointCloud, *this, view, pass); }
