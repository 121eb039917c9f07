#pragma once

#include "TarvexExport.h"

#include <cstdint>
#include <vector>

// The neighbour table of a closed triangle surface whose vertices have at most `width`
// neighbours (an icosphere: five or six): row v lists v's neighbours counter-clockwise about
// v's normal seen from outside, and -1 after the last one when it has fewer than `width`.
namespace neighbours {

// `vertices` holds `count` vertices of `stride` floats, position first and the normal at
// `normalOffset`; `lists` the neighbours of each vertex (any order, each once). Every list is
// sorted in place by its angle about the normal, measured from the list's first vertex
// (atan2 in [-pi, pi], ascending), and copied into `table` (count x width entries, -1 where
// there is no neighbour). Returns false, with `table` emptied, when a list is longer than
// `width` or there are fewer lists than vertices.
TARVEX_EXPORT bool buildTable(const float* vertices, uint32_t count, int stride, int normalOffset,
    std::vector<std::vector<uint32_t>>& lists, int width, std::vector<int32_t>& table);

} // namespace neighbours
