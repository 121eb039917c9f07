#pragma once

// Rigid coherent point drift: rotation, translation and optionally one uniform scale that
// map the moving points onto the posterior-weighted fixed points. The result maps
// y to scale * rotation * y + translation.

#include "cpd/CpdTransform.h"

namespace cpd {

class Rigid : public Transform<RigidResult>
{
public:
    bool allowReflection = false; // false: the rotation always has determinant +1
    bool scale = true;            // estimate a uniform scale; without it scale stays exactly 1

protected:
    void maximize(const Matrix& fixed, const Matrix& moving, const Posteriors& posteriors, double sigma2) override;
    // Without scale both sets share one normalisation scale, so the mapped-back scale is 1.
    bool sharesScale() const override { return !scale; }
};

} // namespace cpd
