/*
 * Saves and loads 4 x 4 pose matrices as text. Writing formats the matrix through a classic-locale
 * stream and hands the bytes to replaceFileContents. Reading pulls up to kNumbersToRead leading
 * numbers from a QTextStream and passes them to interpretMatrixNumbers. That function decides by
 * the count alone and returns a MatrixFileContent of kind Matrix, Pose or Refused.
 */
#include "shell/datamanager/MatrixFile.h"

#include "log/Log.h"
#include "scene/model/FileReplacement.h"

#include <QFile>
#include <QTextStream>

#include <cmath>
#include <locale>
#include <sstream>

namespace {

// Enough to tell a 16-number matrix from a longer pose.
constexpr int kNumbersToRead = 17;

std::vector<double> readLeadingNumbers(QTextStream& in, int maxCount)
{
    std::vector<double> numbers;
    QString word;
    while (int(numbers.size()) < maxCount) {
        in >> word;
        if (word.isEmpty())
            break;
        bool ok = false;
        // QString::toDouble reads the C locale's form, whatever the process locale is.
        const double value = word.toDouble(&ok);
        if (!ok)
            break;
        numbers.push_back(value);
    }
    return numbers;
}

MatrixFileContent refused(const QString& why)
{
    MatrixFileContent content;
    content.refusal = why;
    return content;
}

bool allFinite(const std::vector<double>& numbers, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(numbers[i]))
            return false;
    return true;
}

} // namespace

QString formatMatrixText(const Eigen::Matrix4d& m)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << m; // Eigen's default text: general notation at the stream's 6 digits, aligned columns
    return QString::fromStdString(out.str());
}

bool writeMatrixFile(const QString& path, const Eigen::Matrix4d& m)
{
    QString error;
    if (!replaceFileContents(path, formatMatrixText(m).toUtf8(), &error)) {
        LOG << QStringLiteral("Save Matrix: cannot write \"%1\": %2; the earlier file is kept").arg(path, error);
        return false;
    }
    return true;
}

MatrixFileContent interpretMatrixNumbers(const std::vector<double>& numbers)
{
    MatrixFileContent content;
    if (numbers.size() == 16) {
        // Only a count of exactly 16 makes a matrix. A count of 17, which is the most the reader
        // returns, falls through to the pose branch and uses just the first seven numbers.
        if (!allFinite(numbers, 16))
            return refused(QStringLiteral("the matrix holds a number that is not finite"));
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                content.matrix(r, c) = numbers[size_t(4 * r + c)];
        content.kind = MatrixFileContent::Kind::Matrix;
        return content;
    }
    if (numbers.size() < 7)
        return refused(QStringLiteral("%1 numbers, a matrix needs 16 and a pose 7").arg(numbers.size()));
    if (!allFinite(numbers, 7))
        return refused(QStringLiteral("the pose holds a number that is not finite"));
    // Eigen's Quaterniond constructor takes the scalar first. So numbers[6], the last value of the
    // pose, becomes w, and x, y, z come from positions 3 to 5.
    Eigen::Quaterniond q(numbers[6], numbers[3], numbers[4], numbers[5]);
    const double squaredLength = q.squaredNorm();
    // A quaternion of length 0 is no rotation at all; a finite one whose square overflows
    // cannot be normalised either.
    if (!(squaredLength > 0) || !std::isfinite(squaredLength))
        return refused(QStringLiteral("the quaternion (%1, %2, %3, %4) has no usable length")
                           .arg(numbers[3])
                           .arg(numbers[4])
                           .arg(numbers[5])
                           .arg(numbers[6]));
    // This divides by the length. For example, (0, 0, 0, 2) has squared length 4 and becomes the
    // identity rotation (0, 0, 0, 1).
    q.normalize();
    content.rotation = q;
    content.position = Eigen::Vector3d(numbers[0], numbers[1], numbers[2]);
    content.kind = MatrixFileContent::Kind::Pose;
    return content;
}

MatrixFileContent readMatrixFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refused(QStringLiteral("cannot open the file: %1").arg(file.errorString()));
    QTextStream in(&file);
    // A file that is empty, or that starts with a word that is not a number, yields zero numbers
    // and is refused by the count check.
    return interpretMatrixNumbers(readLeadingNumbers(in, kNumbersToRead));
}
