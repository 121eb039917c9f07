#pragma once

#include "TarvexExport.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// One vertex of a point set's kd-tree. The tree stores no coordinates: the
// split value is coordinate `axis` of vertex `index`, read from the vertex array.
struct kdNode
{
    int axis;      // split axis: 0 x, 1 y, 2 z
    int visitMark; // kept so the node layout stays as plug-ins see it; the searches keep their marks on their own stack
    uint32_t index; // the vertex this node holds
    kdNode* left;   // vertices taken before the median, or null
    kdNode* right;  // vertices taken after the median, or null
};

// The kd-tree as plain functions over an interleaved float vertex array: vertex i starts at
// points[i * stride] and its first three floats are its position. No Qt, no scene.
//
// A tree is one allocation: the nodes lie in pre-order in one block whose first node is the
// root, so a tree is freed by destroy(root) alone. The searches do not write to the tree
// (two searches may run at once) and allocate nothing beyond growing their result vector.
namespace kdtree {

// Builds the tree over `indices` (all below the number of vertices), splitting the root on
// `axis` and cycling x, y, z below it at the median m = floor(count / 2) of the partial
// order on that axis. `indices` is reordered into the order the nodes were taken (pre-order).
// Null for an empty list.
TARVEX_EXPORT kdNode* build(const float* points, int stride, std::vector<unsigned>& indices, int axis);
TARVEX_EXPORT void destroy(kdNode* root);

// The search order: from the root, go down to a leaf, at each node to the left child when
// q[axis] <= the split value (else to the right one when q[axis] >= it, else to the child that
// exists); evaluate the leaf. Then back up: at a node whose near side is finished, enter the
// far side when the splitting plane is within the current radius r (right side:
// q[a] + r >= v; left side: v >= q[a] - r) and walk it the same way; a node is evaluated once
// the subtrees below it are done. r is the distance of the best (n-th best) vertex so far.
//
// Nearest vertex to q, in that search order (among equal distances the vertex evaluated first
// wins). Writes the squared distance to
// dist and returns the index. root must not be null.
TARVEX_EXPORT unsigned nearest(const kdNode* root, const float* points, int stride, const double* q, double& dist);

// The n nearest vertices (n > 0) as (index, squared distance) pairs sorted by ascending
// distance; ties keep the evaluation order. `result` is cleared first; when fewer than n
// vertices exist it holds all of them. root must not be null.
TARVEX_EXPORT void nearestN(const kdNode* root, const float* points, int stride, const double* q, int n,
    std::vector<std::pair<unsigned, double>>& result);

} // namespace kdtree
