#pragma once

#include "TarvexExport.h"

#include <cstdint>
#include <vector>

// The GPU stepping loop of a deformable surface, shared by the brain model (the views'
// program 11) and the brain stripper (its own update program): one point draw per step under
// rasterizer discard, the vertex buffer and a second buffer used alternately as source and
// transform-feedback target, the neighbour table and the source positions read through
// buffer textures. Needs a current GL context whose entry points GLEW has loaded.
namespace surfacestep {

struct Attribute
{
    unsigned location;
    int size;        // floats
    int offsetBytes; // within a vertex
};

struct Run
{
    unsigned program = 0;      // linked, its uniforms already set
    unsigned vertexBuffer = 0; // holds vertexCount vertices of strideBytes; ends with the result
    uint32_t vertexCount = 0;
    int strideBytes = 0;
    int texelsPerVertex = 0; // strideBytes / 12: the position is the first RGB32F texel
    std::vector<Attribute> attributes;
    const int32_t* neighbourTable = nullptr; // vertexCount x 6
    unsigned volumeTexture = 0;              // unit 1; its wrap mode is the caller's business
    unsigned gradientTexture = 0;            // unit 2, not read by the rule; 0 leaves it unbound
    int steps = 0;                           // made even
    bool autoStop = false;                   // after every 1000th step: stop when no vertex moved 0.5 mm
    float* cpuCopy = nullptr;                // receives vertexCount x strideBytes at the end
};

struct Result
{
    bool ran = false; // false: nothing was drawn (no vertices, no buffer, a buffer too small)
    int stepsDone = 0;
    bool converged = false; // the auto stop ended the run
};

// Runs the steps; the last output is always `vertexBuffer` (an even number of steps), which
// is copied into `cpuCopy`. Restores program 0, no array buffer, feedback binding 0, units 0
// to 3 unbound and rasterizer discard off; the vertex array binding is put back.
TARVEX_EXPORT Result run(const Run& run);

// The counted number of steps: `steps` plus one when odd; 0 for none or fewer.
inline int evenSteps(int steps) { return steps <= 0 ? 0 : steps + (steps & 1); }

} // namespace surfacestep
