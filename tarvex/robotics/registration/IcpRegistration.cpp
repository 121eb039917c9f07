/*
 * Rigidly, or with one uniform scale, aligns a source point set to a target point set by iterative
 * closest point, working in the target's model coordinates. sourcePoints maps the source vertices
 * through the relative pose into Q. runIcp then alternates two steps until the RMS criterion stops
 * it: matchAll finds nearest target vertices in the order from spatialOrder, and a closed-form
 * step built from the cross-covariance and properRotation moves Q. It accumulates rotation,
 * translation and scale, and at the end composes them with the relative pose into T. icp and
 * icp_scale differ only in whether runIcp gets a scale pointer, and Q doubles as the working
 * buffer and the "moved" result.
 */
#include "robotics/registration/IcpRegistration.h"

#include "robotics/registration/PoseRegistration.h"
#include "scene/pointsets/PointSetObject.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <limits>

namespace registration {

// Each point's three quantised coordinates are interleaved into one 64-bit key, and (key, index)
// pairs are sorted, so ties fall back to index order and the result is deterministic.
std::vector<unsigned> spatialOrder(const Eigen::Matrix<double, Eigen::Dynamic, 3>& points)
{
    const Eigen::Index n = points.rows();
    std::vector<std::pair<uint64_t, unsigned>> keyed(static_cast<size_t>(n));
    Eigen::RowVector3d lo = Eigen::RowVector3d::Zero(), scale = Eigen::RowVector3d::Zero();
    // With no points, lo and scale stay zero and the keyed list is empty, so the order returned is
    // empty.
    if (n > 0) {
        lo = points.colwise().minCoeff();
        const Eigen::RowVector3d extent = points.colwise().maxCoeff() - lo;
        for (int k = 0; k < 3; ++k)
            scale[k] = extent[k] > 0 && std::isfinite(extent[k]) ? 2097151.0 / extent[k] : 0.0; // 21 bits
    }
    // Spreads the low 21 bits of v to every third bit.
    auto spread = [](uint64_t v) {
        v &= 0x1fffff;
        v = (v | v << 32) & 0x1f00000000ffffULL;
        v = (v | v << 16) & 0x1f0000ff0000ffULL;
        v = (v | v << 8) & 0x100f00f00f00f00fULL;
        v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
        v = (v | v << 2) & 0x1249249249249249ULL;
        return v;
    };
    for (Eigen::Index i = 0; i < n; ++i) {
        uint64_t code = 0;
        for (int k = 0; k < 3; ++k) {
            const double c = (points(i, k) - lo[k]) * scale[k];
            // NaN, zero and negative values become 0 and large ones are clamped, so every q fits
            // the 21 bits spread keeps.
            const uint64_t q = std::isfinite(c) && c > 0 ? uint64_t(std::min(c, 2097151.0)) : 0;
            // Shifting by k gives x the lowest bit of each triple, y the middle one and z the top
            // one.
            code |= spread(q) << k;
        }
        keyed[size_t(i)] = {code, unsigned(i)};
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<unsigned> order(static_cast<size_t>(n));
    for (size_t i = 0; i < keyed.size(); ++i)
        order[i] = keyed[i].second;
    return order;
}

} // namespace registration

namespace {

using PointMatrix = Eigen::Matrix<double, Eigen::Dynamic, 3>;

// Source vertices mapped by the upper 3x4 block of `M` into the target frame.
void sourcePoints(const PointSetObject* source, const Eigen::Matrix4d& M, PointMatrix& Q)
{
    // The stride counts floats, and only the first three floats of each vertex are read as its
    // position.
    const unsigned n = source->getNumOfPoints();
    const float* data = source->getData();
    const int stride = source->getStride();
    const Eigen::Matrix3d R = M.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = M.topRightCorner<3, 1>();
    Q.resize(n, 3);
    for (unsigned i = 0; i < n; ++i) {
        const float* v = data + size_t(i) * size_t(stride);
        Q.row(i) = (R * Eigen::Vector3d(v[0], v[1], v[2]) + t).transpose();
    }
}

// Nearest target vertex of every row of Q into C, queried in `order`; returns the sum of
// squared distances.
double matchAll(PointSetObject* target, const PointMatrix& Q, PointMatrix& C, const std::vector<unsigned>& order)
{
    // Rows are written at their own index, so C stays row-aligned with Q whatever the query order.
    C.resize(Q.rows(), 3);
    double sum = 0;
    for (const unsigned i : order) {
        const double q[3] = {Q(i, 0), Q(i, 1), Q(i, 2)};
        double c[3], d2 = 0;
        target->findNNPoint(q, c, d2);
        C.row(i) = Eigen::RowVector3d(c[0], c[1], c[2]);
        sum += d2;
    }
    return sum;
}

double runIcp(PointSetObject* source, PointSetObject* target, Eigen::Matrix4d& T, double* scaleOut, double tolerance,
    int maxSteps, PointMatrix& Q)
{
    // The source model coordinates are mapped into the target's model coordinates, and T is set to
    // this before any early return.
    const Eigen::Matrix4d Mrel = inverseT(target->getModelMatrix()) * source->getModelMatrix();
    sourcePoints(source, Mrel, Q);
    const Eigen::Index n = Q.rows();
    if (scaleOut)
        *scaleOut = 1.0;
    T = Mrel;
    // A coordinate that is not finite would send the kd-tree build and search astray.
    if (!Q.allFinite() || !registration::finiteVertices(target))
        return std::numeric_limits<double>::quiet_NaN();
    target->buildKDTree();
    // Returning here avoids dividing by n == 0 in the RMS; the kd-tree has still been rebuilt.
    if (n == 0)
        return 0.0;
    PointMatrix C;
    // Rigid steps keep neighbours together, so one order serves every step.
    const std::vector<unsigned> order = registration::spatialOrder(Q);
    double sum = matchAll(target, Q, C, order);

    Eigen::Matrix3d Racc = Eigen::Matrix3d::Identity();
    Eigen::Vector3d tacc = Eigen::Vector3d::Zero();
    double sacc = 1.0;
    int steps = 0;
    for (;;) {
        const double rms = std::sqrt(sum / double(n));
        // The negated test also stops on a NaN RMS.
        if (!(rms > tolerance) || steps >= maxSteps)
            break;
        const Eigen::RowVector3d qMean = Q.colwise().mean();
        const Eigen::RowVector3d cMean = C.colwise().mean();
        const PointMatrix X = Q.rowwise() - qMean;
        const Eigen::Matrix3d H = (C.rowwise() - cMean).transpose() * X; // Σ Y_i·X_iᵀ
        const Eigen::Matrix3d R = registration::properRotation(H);
        double s = 1.0;
        if (scaleOut) {
            // Zero spread (all points at one place) or every point matched to one vertex
            // (H = 0, scale 0, and the next step's spread 0): keep the last finite estimate.
            s = H.cwiseProduct(R).sum() / X.squaredNorm();
            if (!std::isfinite(s) || s <= 0)
                break;
        }
        // Chosen so that the moved source centroid lands on the matched centroid: cMean =
        // s·R·qMean + t.
        const Eigen::Vector3d t = cMean.transpose() - s * R * qMean.transpose();
        if (!R.allFinite() || !t.allFinite())
            break;
        // Q is moved in place so the next matching uses the new positions, and it ends as the
        // caller's moved points.
        Q = (s * Q * R.transpose()).rowwise() + t.transpose();
        Racc = R * Racc;
        // The composite map is p ↦ sacc·Racc·p + tacc; one more step gives s·R·(sacc·Racc·p +
        // tacc) + t, hence these three updates.
        tacc = s * R * tacc + t;
        sacc *= s;
        ++steps;
        sum = matchAll(target, Q, C, order);
    }
    if (steps == 0) {
        T = Mrel;
        return std::sqrt(sum / double(n));
    }
    // Repeated products drift away from orthonormality.
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(Racc, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // U·Vᵀ is the orthogonal matrix nearest to the drifted product.
    Racc = svd.matrixU() * svd.matrixV().transpose();
    Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
    step.topLeftCorner<3, 3>() = Racc;
    step.topRightCorner<3, 1>() = tacc;
    Eigen::Matrix4d scaledRel = Mrel;
    // Scaling only Mrel's translation keeps the rotation block free of scale: T applied as
    // sacc·T_R·p + T_t equals the accumulated map applied after Mrel.
    scaledRel.topRightCorner<3, 1>() *= sacc;
    T = step * scaledRel;
    if (scaleOut)
        *scaleOut = sacc;
    // The RMS comes from the matching made after the last accepted step.
    return std::sqrt(sum / double(n));
}

} // namespace

double icp(PointSetObject* source, PointSetObject* target, Eigen::Matrix4d& T, double tolerance, int maxSteps,
    Eigen::Matrix<double, Eigen::Dynamic, 3>& moved)
{
    return runIcp(source, target, T, nullptr, tolerance, maxSteps, moved);
}

double icp_scale(PointSetObject* source, PointSetObject* target, Eigen::Matrix4d& T, double& scale, double tolerance,
    int maxSteps, Eigen::Matrix<double, Eigen::Dynamic, 3>& moved)
{
    return runIcp(source, target, T, &scale, tolerance, maxSteps, moved);
}
