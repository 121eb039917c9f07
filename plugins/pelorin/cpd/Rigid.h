#pragma once

// Rigid coherent point drift: rotation, translation and optionally one uniform scale that
// map the moving points onto the posterior-weighted fixed points. The result maps
// y to scale * rotation * y + translation.
// Sets that do not span D - 1 dimensions (in 3-D: collinear points, or fewer than three)
// leave the rotation about their line undetermined: the run refuses them before the loop,
// and also sets that are collinear in all but rounding (see kMinimumSpreadRatio). A step that
// gives a scale that is not positive ends the run as a failure.

#include "cpd/CpdTransform.h"

namespace cpd {

// The least ratio of the (D-1)-th to the first singular value of a centred set (in 3-D: its
// spread across its best line to its spread along it) that a rigid fit accepts. Point
// coordinates come from text files and trackers with a few decimals: written with 4 decimals,
// a point on a line 100 mm long is off it by up to 5e-5 mm, a ratio near 1e-6 for 50 points.
// The rotation about the line then follows that rounding alone. A set must stand off its line
// by well over its rounding to fix that rotation: at 1e-4 the spread across is about 100
// times a 4-decimal rounding on a set of 100 mm, so the angle about the line is known to
// about a hundredth of a radian, and any surface or scatter of picked points lies far above
// (ratios of 1e-2 and more). A set below it is refused as collinear.
constexpr double kMinimumSpreadRatio = 1e-4;

class Rigid : public Transform<RigidResult>
{
public:
    bool allowReflection = false; // false: the rotation always has determinant +1
    bool scale = true;            // estimate a uniform scale; without it scale stays exactly 1
    // At or below this ratio of the (D-1)-th to the first singular value a centred set counts
    // as lying in fewer than D - 1 dimensions.
    double minimumSpreadRatio = kMinimumSpreadRatio;

protected:
    void prepare(const Matrix& fixed, const Matrix& moving) override;
    void maximize(const Matrix& fixed, const Matrix& moving, const Posteriors& posteriors, double sigma2) override;
    // Without scale both sets share one normalisation scale, so the mapped-back scale is 1.
    bool sharesScale() const override { return !scale; }
};

} // namespace cpd
