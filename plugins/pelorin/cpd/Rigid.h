#pragma once

// Rigid coherent point drift: rotation, translation and optionally one uniform scale that
// map the moving points onto the posterior-weighted fixed points. The result maps
// y to scale * rotation * y + translation.
// Sets that do not span D - 1 dimensions (in 3-D: collinear points, or fewer than three)
// leave the rotation about their line undetermined: the run refuses them before the loop. A
// step that gives a scale that is not positive ends the run as a failure.

#include "cpd/CpdTransform.h"

namespace cpd {

class Rigid : public Transform<RigidResult>
{
public:
    bool allowReflection = false; // false: the rotation always has determinant +1
    bool scale = true;            // estimate a uniform scale; without it scale stays exactly 1
    // Below this ratio of the (D-1)-th to the first singular value a centred set counts as
    // lying in fewer than D - 1 dimensions.
    double minimumSpreadRatio = 1e-9;

protected:
    void prepare(const Matrix& fixed, const Matrix& moving) override;
    void maximize(const Matrix& fixed, const Matrix& moving, const Posteriors& posteriors, double sigma2) override;
    // Without scale both sets share one normalisation scale, so the mapped-back scale is 1.
    bool sharesScale() const override { return !scale; }
};

} // namespace cpd
