#pragma once
// What the coherent point drift benchmarks share: point samples of a closed surface and the
// peak resident memory of a measured span.
//
// Peak memory: the kernel's high-water mark of the resident set (VmHWM) is reset through
// /proc/self/clear_refs before the span; the peak above the resident size at that moment is
// what the span cost.

#include <Eigen/Core>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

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

// A field of /proc/self/status in KiB, -1 when missing.
inline long statusKiB(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// Resets the peak and returns the resident size now, in bytes.
inline double startPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmRSS") * 1024.0;
}

// Peak resident bytes since startPeak, above its resident size.
inline double peakSince(double start)
{
    return statusKiB("VmHWM") * 1024.0 - start;
}

} // namespace cpdbench
