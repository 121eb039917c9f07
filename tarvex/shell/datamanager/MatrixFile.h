#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <QString>

#include <vector>

// Pose matrices of poly-data objects as plain text, written by "Save Matrix" and read by
// "Load Matrix" of the Data Manager. Paths are local file paths; GUI-thread free (no widgets).
//
// Written form: the 4 x 4 model matrix (model to world, millimetres) as four lines, one per
// row, of four numbers. Every number has 6 significant digits in the general notation
// (trailing zeros dropped) and is right-aligned to the width of the widest of the 16; numbers
// are separated by one blank, lines by "\n", and the last line has no line break. The
// decimal point is always '.'. The identity reads "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1".
//
// Read form: decimal numbers separated by white space, up to the first word that is not a
// whole number or the end of the file ('.' as decimal point whatever the locale; "1," is not
// a number, so a comma-separated file stops after its first word).
//  - exactly 16 numbers: a 4 x 4 matrix in row order;
//  - any other count of at least 7: a pose x, y, z, qx, qy, qz, w (mm, quaternion scalar
//    last), the quaternion divided by its length; numbers after the seventh are ignored.
// Refused, with a reason for the caller's log line: a file that cannot be opened; fewer than
// 7 numbers (and not 16); a quaternion of length 0; a number of the matrix or pose that is
// not finite ("nan", "inf", or a value beyond the double range).

struct MatrixFileContent
{
    enum class Kind
    {
        Refused,
        Matrix,
        Pose
    };
    Kind kind = Kind::Refused;
    Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();         // Kind::Matrix
    Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity(); // Kind::Pose, unit length
    Eigen::Vector3d position = Eigen::Vector3d::Zero();           // Kind::Pose, mm
    QString refusal;                                              // Kind::Refused: why
};

// The written form of `m` (see above), without a final line break.
TARVEX_EXPORT QString formatMatrixText(const Eigen::Matrix4d& m);

// Creates or replaces `path` with formatMatrixText(m). The old content stays when the write
// fails. Returns false after one log line naming the file when it cannot be written.
TARVEX_EXPORT bool writeMatrixFile(const QString& path, const Eigen::Matrix4d& m);

// What the numbers mean by the read rules above; logs nothing.
TARVEX_EXPORT MatrixFileContent interpretMatrixNumbers(const std::vector<double>& numbers);

// Reads `path` and interprets it; a file that cannot be opened is refused. Logs nothing.
TARVEX_EXPORT MatrixFileContent readMatrixFile(const QString& path);
