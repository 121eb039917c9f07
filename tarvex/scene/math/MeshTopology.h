#pragma once

#include "TarvexExport.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

// Triangle-mesh tables and normals as plain functions on arrays, shared by MeshObject, its
// subclasses, tests and benchmarks. Triangles are index triples into a vertex range
// [0, numVertices); positions are single-precision (x, y, z) at the start of each vertex of
// an interleaved array of `stride` floats.
namespace meshtopo {

// True when every index of the triangle is below numVertices.
inline bool triangleInRange(const uint32_t* tri, uint32_t numVertices)
{
    return tri[0] < numVertices && tri[1] < numVertices && tri[2] < numVertices;
}

// Removes (keeping the order of the rest) every triangle naming a vertex >= numVertices, and
// any trailing indices that do not make a whole triangle. Returns the number of triangles
// removed.
TARVEX_EXPORT size_t dropInvalidTriangles(std::vector<uint32_t>& indices, uint32_t numVertices);

// Rebuilds the topology of `triangles` triangles:
//  - adjacents[v]: the vertices sharing a triangle with v, each once, in the order in which
//    the triangles (in index order) first reach them; within a triangle (a <= b <= c sorted)
//    a gets b then c, b gets a then c, c gets a then b;
//  - adjacentTriangles[v]: the triangles using v, ascending;
//  - edges: every pair (smaller, larger) of distinct vertices of a triangle, once.
// A vertex is never its own neighbour (a triangle with a repeated index adds no self-edge).
// Triangles naming a vertex outside the range are skipped; returns how many were.
TARVEX_EXPORT size_t buildTopology(const uint32_t* indices, size_t triangles, uint32_t numVertices,
    std::vector<std::vector<uint32_t>>& adjacents, std::vector<std::set<uint32_t>>& adjacentTriangles,
    std::set<std::pair<uint32_t, uint32_t>>& edges);

// Unit normal of the triangle p0, p1, p2 (counter-clockwise is front): (p1 - p0) x (p2 - p0)
// divided by its length, all in single precision. False (n untouched) when the length is 0.
TARVEX_EXPORT bool unitFaceNormal(const float* p0, const float* p1, const float* p2, float* n);

// Vertex normals: for each vertex the plain mean of the unit face normals of its usable
// (non-degenerate, in-range) triangles, taken in ascending triangle order, then normalised;
// (0, 0, 0) for a vertex without one. Written to floats [normalOffset, normalOffset + 3) of
// every vertex of `data` (numVertices vertices of `stride` floats, positions at offset 0).
TARVEX_EXPORT void computeVertexNormals(
    float* data, int stride, int normalOffset, uint32_t numVertices, const uint32_t* indices, size_t triangles);

// The same mean for one vertex over the given triangles (normally its adjacent triangles);
// triangle numbers not below numTriangles are skipped.
TARVEX_EXPORT void vertexNormal(const float* data, int stride, uint32_t numVertices, const uint32_t* indices,
    size_t numTriangles, const std::set<uint32_t>& triangles, float* out);

} // namespace meshtopo
