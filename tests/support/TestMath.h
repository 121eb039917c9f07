#pragma once

// Constants the test programs share; a using-declaration of them may stand in several files of
// one program, which compile as one unit.
#include <cmath>

namespace tarvex::test {

inline const double kPi = std::acos(-1.0);

} // namespace tarvex::test
