#pragma once

// Affine coherent point drift: a general linear map and translation (shear, anisotropic
// scale and reflections included). The result maps y to matrix * y + translation.
// A moving set whose weighted covariance is singular (coplanar or collinear points, reciprocal
// condition below minimumReciprocalCondition) leaves the map undetermined: the run stops with
// a failure text instead of returning a huge or non-finite matrix.

#include "cpd/CpdTransform.h"

namespace cpd {

class Affine : public Transform<AffineResult>
{
public:
    bool linkedScaling = false; // true: both sets normalised with one common scale
    double minimumReciprocalCondition = 1e-12;

protected:
    void maximize(const Matrix& fixed, const Matrix& moving, const Posteriors& posteriors, double sigma2) override;
    bool sharesScale() const override { return linkedScaling; }
};

} // namespace cpd
