#pragma once

#include "ICPTransform.h"

#include <Eigen/SVD>

// Rigid ICP with an optional uniform scale: each step is the closed-form weighted
// similarity (Umeyama) between the points and their matches, with a reflection guard, so the
// accumulated rotation is always proper (det +1). Point-to-point matching of the framework.
//
// The record accumulates rotation, translation and scale: after every step row i of
// `points` is scale·rotation·p_i + translation (p_i as the run started).
//
// Failure: with `scale` set, a step whose scale is zero or not finite (all points at one
// place, or all matched to one fixed vertex) is not made; the run ends with the last finite
// estimate and the failure text "Scale estimation failed ...".
class RigidICPTransform : public ICPTransform<RigidICPResult, RigidICPParams>
{
public:
    // Re-orthonormalises `rotation` (U·Vᵀ of its SVD); translation and scale stay.
    void endLevel(PointSetObject* fixed, PointSetObject* moving) override;
    // Identity rotation, zero translation, scale 1.
    void prepare(PointSetObject* fixed, PointSetObject* moving) override;
    bool updateStep(PointSetObject* fixed, PointSetObject* moving) override;

    // Reused by every step and level.
    Eigen::JacobiSVD<Eigen::Matrix3d> svd {3, 3, Eigen::ComputeFullU | Eigen::ComputeFullV};
};
