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

// The surface rule's parameters, as the rule's program takes them (uniforms 4 to 8).
struct RuleParameters
{
    // The volume's intensities: its 2nd and 98th percentiles, the brain/background threshold
    // and the median inside the brain. Measured before the first step; no defaults.
    int t2 = 0, t98 = 0, t = 0, tm = 0;
    // The curvature weight 1 / (1 + exp((r - beta) / alpha)) of the local radius of curvature
    // r (mm): one half at r = beta, alpha its width.
    float alpha = 1.f, beta = 8.f;
    // Brightness threshold: the fraction of the way from t2 to the local maximum where the
    // local threshold lies.
    float bt = 0.5f;
    // Angle, in units of 3.14, above which the reduced search depth d2 is used.
    float theta = 0.f;
    // The inward search depth follows a logistic curve of r: halfway at r = b (mm), a its width.
    float a = 1.f, b = 8.f;
    // Largest inward search depth in millimetre steps: d1 in general, d2 inside the reduced-depth
    // angle range.
    int d1 = 20, d2 = 20;
    // 1: the intensity term is reversed at vertices brighter than outlierValue.
    int outlierTest = 0;
    int outlierValue = 32768;
};

// Writes the rule's uniforms into `program`: 0 the surface's centre, 1 to 3 the volume's origin,
// spacing and size in voxels, 4 to 8 the parameters.
TARVEX_EXPORT void setRuleUniforms(unsigned program, const double centre[3], const double origin[3],
    const double spacing[3], const unsigned dims[3], const RuleParameters& p);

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
