#include "scene/pointsets/ICOSphere.h"

#include "log/Log.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace {

constexpr int kSphereStride = 9;

const uint32_t kBaseTriangles[20][3] = {
    {0, 1, 2},
    {0, 2, 3},
    {0, 3, 4},
    {0, 4, 5},
    {0, 5, 1},
    {1, 6, 2},
    {2, 6, 7},
    {2, 7, 3},
    {3, 7, 8},
    {3, 8, 4},
    {4, 8, 9},
    {4, 9, 5},
    {5, 9, 10},
    {5, 10, 1},
    {1, 10, 6},
    {6, 11, 7},
    {7, 11, 8},
    {8, 11, 9},
    {9, 11, 10},
    {10, 11, 6},
};

using Vec3f = std::array<float, 3>;

void baseIcosahedron(float r, std::vector<Vec3f>& vertices)
{
    const float pi = float(M_PI);
    const float e = std::atan(0.5f);
    const float ring = r * std::cos(e);
    const float height = r * std::sin(e);
    vertices.clear();
    vertices.push_back({0.f, 0.f, r});
    for (int k = 0; k < 5; ++k) {
        const float a = (-126.f + 72.f * float(k)) * pi / 180.f;
        vertices.push_back({ring * std::cos(a), ring * std::sin(a), height});
    }
    for (int k = 0; k < 5; ++k) {
        const float b = (-90.f + 72.f * float(k)) * pi / 180.f;
        vertices.push_back({ring * std::cos(b), ring * std::sin(b), -height});
    }
    vertices.push_back({0.f, 0.f, -r});
}

// One pass: every triangle into four through its edge midpoints. Midpoints are numbered in
// the order the triangles first ask for them, so neighbours share one vertex per edge.
void subdivide(float r, std::vector<Vec3f>& vertices, std::vector<uint32_t>& triangles)
{
    std::unordered_map<uint64_t, uint32_t> midpoints;
    midpoints.reserve(triangles.size() / 2 + 16);
    auto midpoint = [&](uint32_t a, uint32_t b) {
        const uint64_t key = (uint64_t(std::min(a, b)) << 32) | std::max(a, b);
        auto found = midpoints.find(key);
        if (found != midpoints.end())
            return found->second;
        const Vec3f& p = vertices[a];
        const Vec3f& q = vertices[b];
        const float s[3] = {p[0] + q[0], p[1] + q[1], p[2] + q[2]};
        const float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        const auto m = uint32_t(vertices.size());
        vertices.push_back({s[0] * r / len, s[1] * r / len, s[2] * r / len});
        midpoints.emplace(key, m);
        return m;
    };
    std::vector<uint32_t> next;
    next.reserve(triangles.size() * 4);
    for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
        const uint32_t a = triangles[t], b = triangles[t + 1], c = triangles[t + 2];
        const uint32_t ab = midpoint(a, b);
        const uint32_t bc = midpoint(b, c);
        const uint32_t ac = midpoint(a, c);
        const uint32_t quad[12] = {a, ab, ac, ab, b, bc, ac, bc, c, ab, bc, ac};
        next.insert(next.end(), quad, quad + 12);
    }
    triangles.swap(next);
}

} // namespace

ICOSphere::ICOSphere(QObject* parent)
    : MeshObject(parent)
{
    type = "ICOSphere";
}

ICOSphere::~ICOSphere() = default;

void ICOSphere::generateSphere(float r, int n)
{
    if (!(r > 0.f) || n <= 0)
        return;
    if (n > MaxResolution) {
        // Every pass multiplies vertex and triangle counts by four; far before 32-bit counts
        // overflow the arrays and topology tables outgrow the memory of a workstation.
        LOG << QString("ICOSphere: resolution %1 capped to %2").arg(n).arg(MaxResolution);
        n = MaxResolution;
    }

    std::vector<Vec3f> vertices;
    vertices.reserve(size_t(10) * (size_t(1) << (2 * n)) + 2);
    baseIcosahedron(r, vertices);
    std::vector<uint32_t> tris(&kBaseTriangles[0][0], &kBaseTriangles[0][0] + 60);
    for (int pass = 0; pass < n; ++pass)
        subdivide(r, vertices, tris);

    const auto count = uint32_t(vertices.size());
    const auto triangles = uint32_t(tris.size() / 3);
    // Overwriting in place is only allowed when the arrays the views mirror keep their sizes;
    // the resolution alone does not say so once other setters touched the arrays.
    const bool reuse = data && indice && n == resolution && numOfPoints == count && numOfIndice == 3 * triangles &&
                       (preserved == 0 || preserved == count) && attributes == std::vector<int> {3, 3, 3};

    attributes.clear();
    radius = r;
    resolution = n;
    attributes = {3, 3, 3};

    float* v = reuse ? data.get() : new float[size_t(count) * kSphereStride];
    for (uint32_t i = 0; i < count; ++i) {
        float* out = v + size_t(i) * kSphereStride;
        std::memcpy(out, vertices[i].data(), 3 * sizeof(float));
        out[3] = out[4] = out[5] = 1.f;
        out[6] = out[7] = out[8] = 0.f;
    }
    // A new radius at the same resolution keeps every triangle, and with them the topology;
    // the tables are rebuilt only when the index array really changes.
    const bool sameTriangles = reuse && std::equal(tris.begin(), tris.end(), indice.get());
    uint32_t* idx = reuse ? indice.get() : new uint32_t[tris.size()];
    std::copy(tris.begin(), tris.end(), idx);

    markedCells.clear();
    replaceVertexArray(v, count, 0);
    replaceIndexArray(idx, 3 * triangles);
    numOfPrimitives = triangles;
    std::fill(gravityCenter, gravityCenter + 3, 0.0);
    const double box[6] = {-r, r, -r, r, -r, r};
    std::copy(box, box + 6, bounds);
    if (!sameTriangles)
        invalidateTopology();
    calNormals(2);

    if (reuse)
        emit polyDataUpdated(3, 0, 0);
    else
        emit polyDataModified(3);
}

PointSetObject* ICOSphere::clone()
{
    auto* copy = new ICOSphere;
    copyTo(copy);
    return copy;
}

void ICOSphere::copyTo(ICOSphere* other)
{
    MeshObject::copyTo(other);
    other->radius = radius;
    other->resolution = resolution;
}
