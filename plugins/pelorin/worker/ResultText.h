#pragma once

#include <Eigen/Core>

#include <QString>

#include <vector>

// Plain helpers of the shape-matching module: the text of a result matrix, its file, and the
// stiffness of every non-rigid ICP level.

// The four rows of M, each coefficient in general notation with `digits` significant digits,
// right-aligned to the width of the longest coefficient, one blank between coefficients, rows
// separated by '\n', no line break after the last row.
QString matrixText(const Eigen::Matrix4d& M, int digits);

// Replaces `path` with matrixText(M, digits), written beside it first. False, with the file left
// byte for byte as it was, when it cannot be written whole (a folder of that name, a read-only
// place, a full disk).
bool writeMatrixFile(const QString& path, const Eigen::Matrix4d& M, int digits);

// `levels` values evenly spaced from `from` to `to`, reversed, so level 0 uses `to` and the last
// level `from`; one level uses `to` alone. Empty for levels < 1.
std::vector<double> stiffnessSchedule(double from, double to, int levels);
