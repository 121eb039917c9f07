#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <QString>

#include <array>

// The image filters behind the flip, permutation, subtraction and smoothing tools: plain
// functions of 16-bit signed images, no widgets, no scene. The input is never changed; the
// result is a new image detached from any pipeline. A run the image library refuses (ITK
// throws), or one refused here for a reason given per function, returns null and writes the
// reason to `error` when it is given; nothing is logged here, the caller decides. A null
// input returns null with an error too.
namespace volumefilters {

// The image mirrored along its index axis `axis` (0..2) with the library's defaults, in the
// image's own frame: voxel n takes the value of voxel n with n[axis] replaced by
// size - 1 - n[axis], the direction stays, and every voxel lands where its source voxel's
// physical point lands when mirrored along the image's axis `axis` about the plane through
// the physical origin (for the identity direction, on that axis the new origin is
// -(o + (n - 1) s)). Flipping twice gives the image back, placement included. Another axis
// is refused.
TARVEX_EXPORT VolumeImagePointer flip(const VolumeImagePointer& image, int axis, QString* error = nullptr);

// Output axis n is input axis order[n] (its size and spacing follow; the origin, a physical
// point, stays). The library refuses an entry outside 0..2 or a repeated entry; the identity
// passes the voxels through unchanged.
TARVEX_EXPORT VolumeImagePointer permute(
    const VolumeImagePointer& image, const std::array<int, 3>& order, QString* error = nullptr);

// a - b voxel by voxel, saturated to [-32768, 32767] (no wrap-around); the result has a's
// geometry. Images that do not share one voxel grid are refused: another size or direction
// (an entry more than 1e-6 apart) here, another origin or spacing by the library.
TARVEX_EXPORT VolumeImagePointer subtractSaturating(
    const VolumeImagePointer& a, const VolumeImagePointer& b, QString* error = nullptr);

// One smoothing method and its parameters, as the smoothing tool's form holds them.
struct SmoothingSettings
{
    enum class Method
    {
        RecursiveGaussian,
        GradientDiffusion,
        CurvatureDiffusion,
        GradientMagnitude,
        Sigmoid
    };
    Method method = Method::RecursiveGaussian;
    double sigma = 0.5;       // physical units; recursive Gaussian and gradient magnitude
    int iterations = 5;       // both diffusions
    double timeStep = 0.0625; // both diffusions
    double conductance = 3.0; // both diffusions
    double alpha = -50.0;     // sigmoid width; negative inverts the ramp
    double beta = 300.0;      // sigmoid centre
    double outputMin = 0.0;   // sigmoid output range before the 0..255 rescale
    double outputMax = 1.0;
};

// The method's filter chain, 16-bit signed in and out:
//  - recursive Gaussian: three order-0 passes of sigma, along axis 0, then 1, then 2;
//  - gradient / curvature anisotropic diffusion in float, cast back;
//  - gradient magnitude of a recursive Gaussian of sigma;
//  - sigmoid (max - min) / (1 + exp(-(x - beta) / alpha)) + min in float, then shifted by
//    -min and scaled by 255 / (max - min), so the result runs over 0..255.
// Refused here: alpha 0 (a division by zero: NaN at x = beta) and min = max (no finite scale).
// The library refuses a sigma that is not positive and the recursive filters on an axis of
// fewer than four voxels.
TARVEX_EXPORT VolumeImagePointer smooth(
    const VolumeImagePointer& image, const SmoothingSettings& settings, QString* error = nullptr);

} // namespace volumefilters
