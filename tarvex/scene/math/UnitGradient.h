#pragma once

#include "TarvexExport.h"

#include <cstddef>
#include <functional>
#include <string>

// The unit gradient of a volume smoothed by a recursive Gaussian, the shading normals of the
// CPU gradient. Free of any image library.
//
// The numbers are those of the image library's recursive-Gaussian gradient (Deriche's
// fourth-order recursive filters, no normalisation across scale): along each axis a the
// gradient component is the first-order filter along a, smoothed by the zero-order filter
// along the two other axes, divided by spacing[a]; each filter takes sigma / spacing of its
// own axis in voxels. Beyond the borders the volume is taken as its border value repeated for
// ever (the library's initial conditions), so any size of at least one voxel along each axis
// works; the library itself refuses lines of fewer than four voxels. The vectors are then
// scaled to unit length.
//
// Flat: where the gradient in value per voxel is below 1e-6 of the largest magnitude M of any
// voxel value, it is stored as zero. Above 1e-4 M, each component of the unit vector is within
// 1e-3 of the same filter run in double (in practice within a few 1e-6); between the two
// thresholds, within 1e-7 M / |gradient per voxel|, which is 1e-3 at 1e-4 M. The planes between
// the passes are floats, which round each derivative at 6e-8 of its own size: where large
// derivatives of opposite signs meet around a voxel (quadrants of +-16000 with noise of +-1)
// what is left of them can be small, and near the flat threshold that rounding shows, up to
// 4e-3 at 4 times the threshold. The library's own filter on float images rounds the same
// way. Where the derivatives do not cancel, the 1e-3 holds down to the flat threshold.
namespace gradient {

enum class Outcome
{
    Done,    // `out` holds the unit gradient
    Refused, // nothing was done (gradientRefusal says why, or the processor lacks the kernels)
    Stopped  // `progress` asked to stop; `out` holds no gradient
};

// The code that computes it: the fastest this processor runs, or one named, so that each can
// be tested and timed on a processor that runs both. Both give the same vectors, up to the
// last bits of a float.
enum class Kernels
{
    Fastest,
    Baseline, // the instruction set the library is built for
    Avx2      // AVX2 and FMA
};

// True when this processor runs `kernels`.
TARVEX_EXPORT bool kernelsRun(Kernels kernels);

// Empty when unitGradient takes the arguments, otherwise why not: an axis without voxels, a
// spacing not above 1e-8 or not finite, a sigma not above 0 or not finite.
TARVEX_EXPORT std::string gradientRefusal(const std::size_t dims[3], const double spacing[3], double sigma);

// Writes three floats a voxel into `out` (x, y, z components, voxels in the order of
// `voxels`: x fastest, then y, then z), which the computation also uses as its scratch: the
// memory it adds is per-thread buffers of a few lines and one slice of floats of the volume.
// `voxels` and `out` need no alignment beyond their types'.
//
// Runs on `threads` threads (0: the usable cores), the calling one among them. `progress`,
// when set, is called on the calling thread with the share of the work done (0 to 1) as parts
// of the volume complete; when it returns false the others finish the part they are on and
// the function returns Stopped.
TARVEX_EXPORT Outcome unitGradient(const short* voxels, const std::size_t dims[3], const double spacing[3],
    double sigma, float* out, const std::function<bool(double)>& progress = {}, std::size_t threads = 0,
    Kernels kernels = Kernels::Fastest);

} // namespace gradient
