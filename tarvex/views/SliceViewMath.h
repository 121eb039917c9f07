#pragma once

// Plain computations of the slice view, kept apart from GL so that they can be checked and
// timed on their own: edge letters, ruler ticks, wheel steps, slice stepping and the copy of
// one volume slice into 8-bit pictures.

#include "TarvexExport.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sliceview {

// Axis (0 x, 1 y, 2 z) of the largest absolute component of v. Ties: z when |z| is strictly
// the largest, else y when |y| > |x|, else x.
TARVEX_EXPORT int dominantAxis(const double* v);

// Edge letters (right, top, left, bottom) for a plane with the given right and up vectors.
// `names` are the volume's six axis names (+x, +y, +z, -x, -y, -z); with fewer than six
// names the result is four empty strings. When up's dominant axis equals right's, it is
// taken again from up with that component set to 0.
TARVEX_EXPORT std::array<std::string, 4> axisLabels(
    const double* right, const double* up, const std::vector<std::string>& names);

// Ruler tick spacing in mm for `mmPerPixel` horizontally: 5 * round(3 mmPerPixel), or 1 when
// that is not above 1.
TARVEX_EXPORT double rulerSpacing(double mmPerPixel);
// The multiples k*K with lo < k*K < hi (both ends excluded), increasing. Empty for K <= 0
// or a range that is not finite.
TARVEX_EXPORT std::vector<double> rulerTicks(double lo, double hi, double K);

// Wheel deltas in eighths of a degree; 120 make one slice. Deltas below 120 (touchpads) add
// up; what is not yet a whole slice is kept, with its sign, for the next event.
struct TARVEX_EXPORT WheelSteps
{
    int remainder = 0;
    // Adds `delta` and returns the whole slices it completes (towards zero).
    int add(int delta);
};

// round((pos - origin) / spacing); 0 for a spacing of 0.
TARVEX_EXPORT int sliceIndexAt(double pos, double origin, double spacing);

// The cursor position that makes a plane through P with normal n show slice i of axis o:
// P + t n with t = (i * spacing[o] + origin[o] - P[o]) / n[o]. False (out untouched) when
// o is outside 0..2, i is outside 0..dims[o]-1 or |n[o]| <= 1e-6.
TARVEX_EXPORT bool cursorForSlice(int i, int o, const unsigned* dims, const double* spacing, const double* origin,
    const double* P, const double* n, double* out);

// Size and geometry of the 2-D picture of a slice of orientation o: the two remaining axes
// in increasing order (o = 0: y, z; 1: x, z; 2: x, y). Zero size for o outside 0..2.
struct SliceGeometry
{
    unsigned width = 0, height = 0;
    double spacing[2] = {0, 0};
    double origin[2] = {0, 0};
    int axes[2] = {0, 0};
};
TARVEX_EXPORT SliceGeometry sliceGeometry(int o, const unsigned* dims, const double* spacing, const double* origin);

// The 8-bit intensity window from lo = level - window/2 to hi = level + window/2 (integer
// halving): below lo 0, above hi 255, between (v - lo) * 255 / (hi - lo) truncated. When
// the ends coincide or cross (window below 2) it is a step at the level: v < level gives 0,
// else 255. Fills all 65536 entries, indexed by the voxel value + 32768.
TARVEX_EXPORT void windowTable(int window, int level, uint8_t* table65536);

// Copies slice s of orientation o of a volume (x fastest, then y, then z) into `out`
// (sliceGeometry's width x height, rows along the second axis): pixel (a, b) is voxel
// (s, a, b), (a, s, b) or (a, b, s). The first form stores the 16-bit values, the second
// maps them through `table` (windowTable), the third writes 255 where the label is > 0 and
// 0 elsewhere. False and nothing written when o is outside 0..2 or s outside 0..dims[o]-1.
TARVEX_EXPORT bool copySlice(const int16_t* volume, const unsigned* dims, int o, int s, int16_t* out);
TARVEX_EXPORT bool windowSlice(
    const int16_t* volume, const unsigned* dims, int o, int s, const uint8_t* table, uint8_t* out);
TARVEX_EXPORT bool maskSlice(const int16_t* mask, const unsigned* dims, int o, int s, uint8_t* out);

} // namespace sliceview
