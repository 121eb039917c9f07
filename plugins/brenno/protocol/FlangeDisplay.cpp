/*
 * Turns a flange rotation and position into the panel's six display values, and into the nine
 * values of one path vertex.
 */
#include "FlangeDisplay.h"

#include <Eigen/Geometry>

namespace brenno {

namespace {
    constexpr double kPi = 3.141592653589793;
}

PoseDisplay flangeDisplay(const double* R, const double* t)
{
    const Eigen::Matrix3d m = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(R);
    const Eigen::Vector3d euler = m.eulerAngles(2, 1, 0) * (180.0 / kPi);
    PoseDisplay d;
    d.x = t[0];
    d.y = t[1];
    d.z = t[2];
    d.a = euler[0];
    d.b = euler[1];
    d.c = euler[2];
    return d;
}

std::array<double, 9> pathVertex(const double* R, const double* t)
{
    // Columns 2 and 1 of the row-major R, read down the rows.
    return {t[0], t[1], t[2], R[2], R[5], R[8], R[1], R[4], R[7]};
}

} // namespace brenno
