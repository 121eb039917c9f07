#pragma once

#include <limits>

// Constants the kinematics sources share; not part of the library's interface (callers that
// say `using namespace kin` keep their own names).
namespace kin::detail {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace kin::detail
