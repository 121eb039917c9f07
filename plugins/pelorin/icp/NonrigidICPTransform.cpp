/*
 * Supplies the non-rigid steps of the shared ICP run. checkInput vets meshes and parameters,
 * prepare builds the system's edge rows and copies triangles and landmark targets,
 * findCorrespondences weights each nearest match by normal agreement, and updateStep refills the
 * data and landmark rows, solves the normal equations and deforms the points. System, solver and
 * solution persist between iterations.
 */
#include "NonrigidICPTransform.h"

#include "scene/pointsets/MeshObject.h"

#include <cmath>
#include <limits>

bool NonrigidICPTransform::checkInput(PointSetObject* fixed, PointSetObject* moving)
{
    if (!dynamic_cast<MeshObject*>(fixed) || !dynamic_cast<MeshObject*>(moving)) {
        fail("Non-rigid ICP needs two meshes.");
        return false;
    }
    // A negative levels is refused before the size_t cast would make it huge; updateStep indexes
    // stiffness by level.
    if (params.levels < 0 || params.stiffness.size() < size_t(params.levels)) {
        fail("Non-rigid ICP needs one stiffness value per level.");
        return false;
    }
    for (int level = 0; level < params.levels; ++level) {
        const double alpha = params.stiffness[size_t(level)];
        if (!(alpha > 0) || !std::isfinite(alpha)) {
            fail("Non-rigid ICP needs a positive, finite stiffness at every level.");
            return false;
        }
    }
    if (!(params.translationWeight > 0) || !std::isfinite(params.translationWeight)) {
        fail("Non-rigid ICP needs a positive, finite translation weight.");
        return false;
    }
    if (!(params.landmarkWeight >= 0) || !std::isfinite(params.landmarkWeight)) {
        fail("Non-rigid ICP needs a non-negative, finite landmark weight.");
        return false;
    }
    // Indices are checked here so that prepare's getPoint of the fixed vertex and
    // setLandmarkTerm's row of the moving vertex stay inside their meshes.
    const int n = int(moving->getNumOfPoints()), m = int(fixed->getNumOfPoints());
    for (const auto& landmark : params.landmarks) {
        if (landmark.first < 0 || landmark.first >= n || landmark.second < 0 || landmark.second >= m) {
            fail("A landmark names a vertex outside its mesh.");
            return false;
        }
    }
    return true;
}

void NonrigidICPTransform::prepare(PointSetObject* fixed, PointSetObject* moving)
{
    const auto* mesh = static_cast<MeshObject*>(moving);
    const std::vector<std::pair<uint32_t, uint32_t>> edges(mesh->getEdges().begin(), mesh->getEdges().end());
    const int n = int(result.points.rows());
    const int L = int(params.landmarks.size());
    nricp::initSystem(system, edges, n, L, params.translationWeight);
    // Four rows per vertex: the 4x3 affine increment's linear rows then its translation row; zero
    // until the first solve.
    solution = Eigen::MatrixXd::Zero(4 * n, 3);
    triangles.assign(mesh->getIndice(), mesh->getIndice() + mesh->getNumOfIndice());
    landmarkTargets.resize(L, 3);
    for (int l = 0; l < L; ++l) {
        double q[3] = {0, 0, 0};
        // fixed is the side in use, so with normalisation the targets are in normalised
        // coordinates like the matches.
        fixed->getPoint(unsigned(params.landmarks[size_t(l)].second), q);
        landmarkTargets.row(l) = Eigen::RowVector3d(q[0], q[1], q[2]);
    }
}

NonrigidICPTransform::PointMatrix NonrigidICPTransform::vertexNormals(
    const PointMatrix& points, const std::vector<uint32_t>& triangles)
{
    PointMatrix sum = PointMatrix::Zero(points.rows(), 3);
    const Eigen::Index n = points.rows();
    for (size_t k = 0; k + 2 < triangles.size(); k += 3) {
        const uint32_t a = triangles[k], b = triangles[k + 1], c = triangles[k + 2];
        if (Eigen::Index(a) >= n || Eigen::Index(b) >= n || Eigen::Index(c) >= n)
            continue;
        const Eigen::RowVector3d p0 = points.row(a);
        const Eigen::RowVector3d face = (points.row(b) - p0).cross(points.row(c) - p0);
        const double length = face.norm();
        // A degenerate triangle (zero or NaN normal length) adds nothing; unit normals weigh every
        // other triangle equally, whatever its area.
        if (!(length > 0))
            continue;
        const Eigen::RowVector3d unit = face / length;
        sum.row(a) += unit;
        sum.row(b) += unit;
        sum.row(c) += unit;
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        const double length = sum.row(i).norm();
        if (length > 0)
            sum.row(i) /= length;
    }
    return sum;
}

double NonrigidICPTransform::findCorrespondences(PointSetObject* fixed, PointSetObject* moving)
{
    const Eigen::Index n = result.points.rows();
    // Normals and the agreement test are used only when both sides are meshes; otherwise every
    // match keeps weight 1.
    const bool meshes = dynamic_cast<MeshObject*>(fixed) && dynamic_cast<MeshObject*>(moving);
    PointMatrix normals;
    if (meshes)
        normals = vertexNormals(result.points, triangles);
    const float threshold = float(params.matchThreshold);
    double sum = 0;
    unsigned sinceCheck = 0;
    for (const unsigned i : queryOrder) {
        if (++sinceCheck == kStopCheckInterval) {
            sinceCheck = 0;
            if (stopped())
                return std::numeric_limits<double>::quiet_NaN();
        }
        const double q[3] = {result.points(i, 0), result.points(i, 1), result.points(i, 2)};
        double c[3], d2 = 0;
        const unsigned index = fixed->findNNPoint(q, c, d2);
        indices[size_t(i)] = index;
        matched.row(i) = Eigen::RowVector3d(c[0], c[1], c[2]);
        distances[i] = d2;
        sum += d2;
        double w = 1.0;
        if (meshes) {
            float nf[3];
            fixed->getAttributeValue(index, 2, nf);
            const float dot =
                float(normals(i, 0)) * nf[0] + float(normals(i, 1)) * nf[1] + float(normals(i, 2)) * nf[2];
            // With threshold 0.8, a dot of 0.9 gives weight 1 and 0.5 gives 0; a vertex with a
            // zero normal gets dot 0 and so weight 0. The squared distance enters the residual
            // whatever the weight.
            w = dot > threshold ? 1.0 : 0.0;
        }
        weights[i] = w;
    }
    return std::sqrt(sum / double(n));
}

bool NonrigidICPTransform::updateStep(PointSetObject*, PointSetObject*)
{
    // setStiffness rescales edge rows relative to the stiffness last applied, so calling it every
    // iteration with the same level's value changes nothing.
    nricp::setStiffness(system, params.stiffness[size_t(result.level)]);
    nricp::setDataTerm(system, result.points, matched, weights);
    nricp::setLandmarkTerm(system, params.landmarks, result.points, landmarkTargets, params.landmarkWeight);
    // The solver's stages one by one, with a look at the stop request between them; the
    // factorisation also looks at it before each of its block rows.
    if (stopped())
        return false;
    const nricp::SparseMatrix A = nricp::assemble(system);
    if (stopped())
        return false;
    const nricp::SparseMatrix AtA = solver.normalMatrix(A);
    if (stopped())
        return false;
    // order() reanalyses only when the pattern of AᵀA differs from the last analysed one.
    solver.order(AtA);
    if (stopped())
        return false;
    const bool factorized = solver.factorize(AtA, &stopRequested);
    // Checked even after a failed factorisation: a stopped one returns false too, and must end the
    // step without a failure text.
    if (stopped())
        return false;
    if (!factorized || !solver.solve(A, system.rhs, solution)) {
        fail("The non-rigid system could not be solved: it is not positive definite "
             "(a vertex held by neither a match nor an edge?).");
        return false;
    }
    // Replaces each point by its own affine increment applied to it, so result.points always holds
    // the current deformation.
    nricp::deform(result.points, solution);
    return true;
}
