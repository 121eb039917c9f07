#pragma once
// What the coherent point drift benchmarks share: point samples of a closed surface and the
// peak resident memory of a measured span (PeakMemory.h).

#include "PeakMemory.h"

#include <Eigen/Core>

#include <cmath>
#include <random>

namespace cpdbench {

// Points on an ellipsoid with a bump (a closed, not symmetric surface), RMS radius 1 about
// the centroid. Two seeds give two independent samples of the same surface.
inline Eigen::MatrixXd surfaceSample(Eigen::Index count, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd points(count, 3);
    for (Eigen::Index i = 0; i < count; ++i) {
        Eigen::Vector3d u(normal(random), normal(random), normal(random));
        u.normalize();
        const double bump = 1.0 + 0.3 * std::exp(-4.0 * (u - Eigen::Vector3d(0.6, 0.6, 0.5)).squaredNorm());
        points.row(i) << 1.6 * u.x() * bump, 1.0 * u.y() * bump, 0.7 * u.z() * bump;
    }
    points.rowwise() -= points.colwise().mean();
    points /= std::sqrt(points.rowwise().squaredNorm().mean());
    return points;
}

using peakmemory::peakSince;
using peakmemory::startPeak;

} // namespace cpdbench
