#pragma once

// Runs cpd_reference.py (numpy/scipy under Debian's python3) on matrices written to a fresh
// temporary folder and reads its outputs back. A failing script fails the calling test.

#include <Eigen/Core>

#include <map>
#include <string>

namespace cpdtest {

using Matrices = std::map<std::string, Eigen::MatrixXd>;
using Scalars = std::map<std::string, double>;

// Returns every output of the command (vectors as one column, scalars as 1 x 1); empty when
// the script failed (after recording a test failure).
Matrices numpyReference(const std::string& command, const Matrices& inputs, const Scalars& scalars = {});

// Points uniform in [-extent, extent]^3 from a fixed seed.
Eigen::MatrixXd randomPoints(Eigen::Index count, double extent, unsigned seed);

} // namespace cpdtest
