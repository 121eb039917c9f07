#pragma once

// The flange pose as the panel shows it, from a world rotation and position.

#include <array>

namespace brenno {

struct PoseDisplay
{
    double x = 0, y = 0, z = 0; // millimetres
    double a = 0, b = 0, c = 0; // degrees
};

// R row-major 3 x 3 (R[3 * row + column]), t in millimetres. A, B, C are the angles of
// R = Rz(A) * Ry(B) * Rx(C) as Eigen's eulerAngles(2, 1, 0) picks them (A in [0, 180],
// B and C in [-180, 180]), in degrees.
PoseDisplay flangeDisplay(const double* R, const double* t);

// The nine values of one recorded path vertex: position, then the flange's z axis, then its
// y axis, in world coordinates: tx, ty, tz, R[2], R[5], R[8], R[1], R[4], R[7].
std::array<double, 9> pathVertex(const double* R, const double* t);

} // namespace brenno
