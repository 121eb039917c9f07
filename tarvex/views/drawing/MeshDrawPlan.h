#pragma once

#include "TarvexExport.h"

#include <cstdint>
#include <set>
#include <vector>

// The draw calls of a mesh with marked triangles: runs of consecutive marked triangles in
// magenta, the gaps between them in the object colour, all in ascending triangle order.
namespace meshdraw {

struct Run
{
    unsigned first = 0; // first triangle; also the base primitive id of the draw
    unsigned count = 0; // triangles
    bool marked = false;
    // glDrawElements arguments: 3 * count indices from byte offset 12 * first.
    unsigned indexCount() const { return 3 * count; }
    uintptr_t byteOffset() const { return uintptr_t(12) * first; }
};

// Marked indices at or beyond `triangles` are left out (they name no triangle of the
// current geometry). No marked triangle: one unmarked run over the whole mesh (none for an
// empty mesh).
TARVEX_EXPORT std::vector<Run> plan(const std::set<uint32_t>& marked, unsigned triangles);

} // namespace meshdraw
