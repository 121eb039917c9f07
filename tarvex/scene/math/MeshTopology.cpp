#include "scene/math/MeshTopology.h"

#include <algorithm>
#include <cmath>

namespace meshtopo {

namespace {

    inline void appendOnce(std::vector<uint32_t>& list, uint32_t v)
    {
        // Lists stay short (the valence), so a scan beats any lookup structure.
        if (std::find(list.begin(), list.end(), v) == list.end())
            list.push_back(v);
    }

    inline bool faceNormalOf(const float* data, int stride, const uint32_t* tri, float* n)
    {
        return unitFaceNormal(data + size_t(tri[0]) * size_t(stride), data + size_t(tri[1]) * size_t(stride),
            data + size_t(tri[2]) * size_t(stride), n);
    }

    inline void finishNormal(const float* sum, uint32_t count, float* out)
    {
        if (count == 0) {
            out[0] = out[1] = out[2] = 0.f;
            return;
        }
        float m[3] = {sum[0] / float(count), sum[1] / float(count), sum[2] / float(count)};
        const float sq = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
        if (sq > 0.f) {
            const float len = std::sqrt(sq);
            m[0] /= len;
            m[1] /= len;
            m[2] /= len;
        }
        out[0] = m[0];
        out[1] = m[1];
        out[2] = m[2];
    }

} // namespace

size_t dropInvalidTriangles(std::vector<uint32_t>& indices, uint32_t numVertices)
{
    const size_t triangles = indices.size() / 3;
    size_t kept = 0;
    for (size_t t = 0; t < triangles; ++t) {
        const uint32_t* tri = indices.data() + 3 * t;
        if (!triangleInRange(tri, numVertices))
            continue;
        if (kept != t)
            std::copy(tri, tri + 3, indices.begin() + std::ptrdiff_t(3 * kept));
        ++kept;
    }
    indices.resize(3 * kept);
    return triangles - kept;
}

size_t buildTopology(const uint32_t* indices, size_t triangles, uint32_t numVertices,
    std::vector<std::vector<uint32_t>>& adjacents, std::vector<std::set<uint32_t>>& adjacentTriangles,
    std::set<std::pair<uint32_t, uint32_t>>& edges)
{
    // The triangles of every vertex first go into one flat array (counting sort by vertex,
    // triangles ascending within a vertex); each vertex's tables are then built from its own
    // contiguous slice. Compared with inserting triangle by triangle this touches memory in
    // order and keeps each vertex's set nodes together, which matters on million-triangle
    // meshes where the tables, not the arithmetic, are the cost.
    // The old tables are freed first, newest nodes first (the destructor's order), and before
    // the large temporaries exist: freed the other way round, glibc kept merging and
    // re-splitting chunks for every new node and the next build took 2-4 times longer.
    edges.clear();
    adjacentTriangles.clear();
    adjacentTriangles.shrink_to_fit();
    adjacents.clear();
    adjacents.shrink_to_fit();

    std::vector<size_t> start(size_t(numVertices) + 1, 0);
    size_t skipped = 0;
    for (size_t f = 0; f < triangles; ++f) {
        const uint32_t* tri = indices + 3 * f;
        if (!triangleInRange(tri, numVertices)) {
            ++skipped;
            continue;
        }
        // A vertex named twice by one triangle lists that triangle once.
        ++start[size_t(tri[0]) + 1];
        if (tri[1] != tri[0])
            ++start[size_t(tri[1]) + 1];
        if (tri[2] != tri[0] && tri[2] != tri[1])
            ++start[size_t(tri[2]) + 1];
    }
    for (uint32_t v = 0; v < numVertices; ++v)
        start[v + 1] += start[v];
    std::vector<uint32_t> incident(start[numVertices]);
    {
        std::vector<size_t> fill(start.begin(), start.end() - 1);
        for (size_t f = 0; f < triangles; ++f) {
            const uint32_t* tri = indices + 3 * f;
            if (!triangleInRange(tri, numVertices))
                continue;
            incident[fill[tri[0]]++] = uint32_t(f);
            if (tri[1] != tri[0])
                incident[fill[tri[1]]++] = uint32_t(f);
            if (tri[2] != tri[0] && tri[2] != tri[1])
                incident[fill[tri[2]]++] = uint32_t(f);
        }
    }

    adjacents.resize(numVertices);
    adjacentTriangles.resize(numVertices);
    std::vector<uint32_t> larger;
    for (uint32_t v = 0; v < numVertices; ++v) {
        const uint32_t* first = incident.data() + start[v];
        const uint32_t* last = incident.data() + start[v + 1];
        if (first == last)
            continue;
        // Sorted input: the range constructor appends at the end, linear overall.
        adjacentTriangles[v] = std::set<uint32_t>(first, last);

        // Within a triangle sorted a <= b <= c, a gets b then c, b gets a then c, c gets a
        // then b: each vertex takes the other two in ascending order.
        std::vector<uint32_t>& list = adjacents[v];
        list.reserve(size_t(last - first) + 1);
        for (const uint32_t* t = first; t != last; ++t) {
            const uint32_t* tri = indices + 3 * size_t(*t);
            uint32_t other[2];
            int n = 0;
            for (int k = 0; k < 3; ++k)
                if (tri[k] != v && (n == 0 || other[0] != tri[k]))
                    other[n++] = tri[k];
            if (n == 2 && other[1] < other[0])
                std::swap(other[0], other[1]);
            for (int k = 0; k < n; ++k)
                appendOnce(list, other[k]);
        }

        // The edges are exactly the pairs (v, u) with u a neighbour of v and u > v; walking v
        // in ascending order with the larger neighbours sorted yields them in set order, so
        // every insertion lands at the end.
        larger.clear();
        for (uint32_t u : list)
            if (u > v)
                larger.push_back(u);
        std::sort(larger.begin(), larger.end());
        for (uint32_t u : larger)
            edges.emplace_hint(edges.end(), v, u);
    }
    return skipped;
}

bool unitFaceNormal(const float* p0, const float* p1, const float* p2, float* n)
{
    const float u[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float w[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    const float c[3] = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    const float len = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    if (!(len > 0.f))
        return false;
    n[0] = c[0] / len;
    n[1] = c[1] / len;
    n[2] = c[2] / len;
    return true;
}

void computeVertexNormals(
    float* data, int stride, int normalOffset, uint32_t numVertices, const uint32_t* indices, size_t triangles)
{
    // Scattering each face normal to its corners in ascending triangle order adds, per
    // vertex, the same terms in the same order as walking its adjacent-triangle set, so the
    // result is bit-identical to vertexNormal() at a fraction of the cost. A triangle with a
    // repeated index is degenerate and contributes nothing, so no corner is counted twice.
    std::vector<float> sum(size_t(numVertices) * 3, 0.f);
    std::vector<uint32_t> count(numVertices, 0);
    for (size_t f = 0; f < triangles; ++f) {
        const uint32_t* tri = indices + 3 * f;
        if (!triangleInRange(tri, numVertices))
            continue;
        float n[3];
        if (!faceNormalOf(data, stride, tri, n))
            continue;
        for (int k = 0; k < 3; ++k) {
            float* s = sum.data() + size_t(tri[k]) * 3;
            s[0] += n[0];
            s[1] += n[1];
            s[2] += n[2];
            ++count[tri[k]];
        }
    }
    for (uint32_t v = 0; v < numVertices; ++v)
        finishNormal(sum.data() + size_t(v) * 3, count[v], data + size_t(v) * size_t(stride) + normalOffset);
}

void vertexNormal(const float* data, int stride, uint32_t numVertices, const uint32_t* indices, size_t numTriangles,
    const std::set<uint32_t>& triangles, float* out)
{
    float sum[3] = {0.f, 0.f, 0.f};
    uint32_t count = 0;
    for (uint32_t t : triangles) {
        if (t >= numTriangles)
            break;
        const uint32_t* tri = indices + 3 * size_t(t);
        if (!triangleInRange(tri, numVertices))
            continue;
        float n[3];
        if (!faceNormalOf(data, stride, tri, n))
            continue;
        sum[0] += n[0];
        sum[1] += n[1];
        sum[2] += n[2];
        ++count;
    }
    finishNormal(sum, count, out);
}

} // namespace meshtopo
