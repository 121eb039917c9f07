#include "ResultText.h"

#include "scene/model/FileReplacement.h"

#include <sstream>

QString matrixText(const Eigen::Matrix4d& M, int digits)
{
    // Eigen's default matrix output already aligns every column to the widest coefficient;
    // the classic locale keeps '.' as the decimal point whatever the process locale is.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(digits);
    out << M;
    return QString::fromStdString(out.str());
}

bool writeMatrixFile(const QString& path, const Eigen::Matrix4d& M, int digits)
{
    return replaceFileContents(path, matrixText(M, digits).toUtf8());
}

std::vector<double> stiffnessSchedule(double from, double to, int levels)
{
    std::vector<double> out;
    if (levels < 1)
        return out;
    if (levels == 1)
        return {to};
    for (int i = 0; i < levels; ++i)
        out.push_back(to - (to - from) * double(i) / double(levels - 1));
    return out;
}
