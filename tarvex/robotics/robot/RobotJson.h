#pragma once

#include "TarvexExport.h"
#include "robotics/kinematics/RobotModel.h"

#include <Eigen/Core>

// The robot JSON file: one object with "dof" (n), "mass" (n), "inertia" (n x 6: Ixx, Iyy,
// Izz, Iyz, Ixz, Ixy), "M" (n x 6: rotation vector, translation), "A" (n x 6 screws), "com"
// (n x 3), "ME" and "TCP" (4 rows of 4) and "gravity" (3); metres and radians. Missing keys
// and short arrays read as 0; longer arrays and other keys are ignored.

// Reads the file at `path` (local 8-bit encoding). Throws std::runtime_error "can not read
// robot json file" after printing the parser's message to standard output when the file is
// missing or no JSON, and the JSON library's own exception (a std::exception) for a value of
// the wrong kind. A "dof" below 0 gives a model without joints; above 64 the file is refused
// with std::runtime_error (such a count would allocate without bound).
TARVEX_EXPORT RobotModel readRobotModel(const char* path);

// Right-handed rotation by |r| about r; exactly the identity for |r| <= 1e-10.
TARVEX_EXPORT Eigen::Matrix3d rotationVectorToMatrix(const Eigen::Vector3d& r);
