#pragma once

#include "ICPTransform.h"
#include "NonrigidSystem.h"

#include <cstdint>
#include <vector>

// Optimal-step non-rigid ICP: deforms the moving mesh onto the fixed mesh, one affine
// transform per moving vertex, one sparse least-squares solve per iteration balancing the
// data term (matched points), the stiffness term (neighbouring transforms alike, weighted by
// the level's stiffness) and optional landmarks. `points` always holds the deformed mesh;
// each solve is the increment of that iteration.
//
// Matching: nearest fixed vertex, weight 1 when the moving normal and the fixed normal agree
// (dot product above `matchThreshold`), else 0. Moving normals are computed from `points`
// and the moving mesh's triangles (copied at prepare), so they are in the fixed frame like the
// fixed normals (vertex attribute 2 of the fixed side) and follow the deformation exactly.
//
// checkInput refuses (failure text says which): objects that are not both meshes; a
// stiffness list shorter than `levels` or a stiffness that is not positive and finite (the
// level's system would be singular); a translation weight that is not positive and finite (the
// translations would be free, the system singular); a landmark weight that is negative or not
// finite; a landmark index outside either mesh.
//
// Failure during a run: a factorisation that is not positive definite (for instance a vertex on
// no edge with weight 0) or a non-finite solution ends the run with the last deformation kept.
//
// Stopping: the correspondence search looks at the stop request like the framework's; a step
// looks at it before the assembly, between the solver's stages and before every block row of the
// factorisation (by far the longest stage) and, seeing it, returns false without a failure text
// and without moving the points. Only the ordering (a fraction of a second at 40,000 vertices,
// once per run) cannot be cut short.
class NonrigidICPTransform : public ICPTransform<NonrigidICPResult, NonrigidICPParams>
{
public:
    bool checkInput(PointSetObject* fixed, PointSetObject* moving) override;
    // Edge part of the system from the moving mesh's edge set; copies its triangles.
    void prepare(PointSetObject* fixed, PointSetObject* moving) override;
    bool updateStep(PointSetObject* fixed, PointSetObject* moving) override;
    double findCorrespondences(PointSetObject* fixed, PointSetObject* moving) override;

    // Unit vertex normals of `points` over `triangles`: the normalised mean of the unit
    // normals of the non-degenerate triangles around each vertex; zero for a vertex on none.
    static PointMatrix vertexNormals(const PointMatrix& points, const std::vector<uint32_t>& triangles);

    nricp::System system;
    Eigen::MatrixXd solution; // 4N x 3
    nricp::NormalEquationSolver solver;

private:
    std::vector<uint32_t> triangles;
    PointMatrix landmarkTargets;
};
