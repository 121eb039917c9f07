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
// Flat: where the gradient in value per voxel is below 1e-6 of the largest magnitude of any
// voxel value, it is stored as zero. Wherever it is above, each component of the unit vector is
// within 1e-3 of the library's (in practice within a few 1e-6).
namespace gradient {

enum class Outcome
{
    Done,    // `out` holds the unit gradient
    Refused, // nothing was done (gradientRefusal says why)
    Stopped  // `progress` asked to stop; `out` holds no gradient
};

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
    double sigma, float* out, const std::function<bool(double)>& progress = {}, std::size_t threads = 0);

} // namespace gradient
