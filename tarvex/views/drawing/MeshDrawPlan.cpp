/*
 * Splits the triangles 0..triangles-1 into runs, one per draw call. It walks the sorted marked
 * set, merges consecutive indices into one marked run, puts an unmarked run over each gap before
 * it, and adds a trailing unmarked run.
 */
#include "views/drawing/MeshDrawPlan.h"

namespace meshdraw {

std::vector<Run> plan(const std::set<uint32_t>& marked, unsigned triangles)
{
    std::vector<Run> runs;
    auto add = [&](unsigned first, unsigned lastInclusive, bool isMarked) {
        if (lastInclusive + 1 > first)
            runs.push_back(Run {first, lastInclusive - first + 1, isMarked});
    };
    unsigned next = 0; // first triangle not yet planned
    auto it = marked.begin();
    while (it != marked.end() && *it < triangles) {
        const unsigned start = *it;
        unsigned end = start;
        ++it;
        // For example, marked {2, 3, 7} with 9 triangles gives runs (0,2), (2,2 marked), (4,3),
        // (7,1 marked), (8,1).
        while (it != marked.end() && *it < triangles && *it == end + 1) {
            end = *it;
            ++it;
        }
        if (start > next)
            add(next, start - 1, false);
        add(start, end, true);
        next = end + 1;
    }
    if (next < triangles)
        add(next, triangles - 1, false);
    return runs;
}

} // namespace meshdraw
