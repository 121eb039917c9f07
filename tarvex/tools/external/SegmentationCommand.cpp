/*
 * Builds the outside segmentation program's command: its fixed program and script names, the voxel
 * range that a world box covers, and the argument list carrying that range and a call number.
 */
#include "tools/external/SegmentationCommand.h"

#include <climits>
#include <cmath>

namespace segcommand {

namespace {

    // round() in double, then into the int range: the text the program reads stays a number
    // for any box, however far out.
    long long roundedIndex(double x)
    {
        if (std::isnan(x))
            return 0;
        const double r = std::round(x);
        // Clamping in double before the cast turns a huge or infinite quotient, for example from
        // spacing 0, into INT_MIN or INT_MAX instead of an undefined conversion.
        if (r <= double(INT_MIN))
            return INT_MIN;
        if (r >= double(INT_MAX))
            return INT_MAX;
        return static_cast<long long>(r);
    }

} // namespace

QString program() { return QStringLiteral("python"); }

QString scriptPath() { return QStringLiteral("data/segment/program/mainapp.py"); }

std::array<long long, 6> voxelRange(
    const double* origin, const double* spacing, const unsigned* dims, const double* centre, const double* size)
{
    std::array<long long, 6> range {};
    for (int k = 0; k < 3; ++k) {
        // For example, origin 0, spacing 2, centre 10 and size 8 give start round(3) = 3 and end
        // round(7) = 7.
        long long start = roundedIndex((centre[k] - size[k] / 2 - origin[k]) / spacing[k]);
        long long end = roundedIndex((centre[k] + size[k] / 2 - origin[k]) / spacing[k]);
        if (start < 0)
            start = 0;
        const long long last = static_cast<long long>(dims[k]) - 1;
        if (end > last)
            end = last;
        range[size_t(2 * k)] = start;
        range[size_t(2 * k + 1)] = end;
    }
    return range;
}

QStringList arguments(const QString& folder, const std::array<long long, 6>& range, int callNumber)
{
    QStringList args {scriptPath()};
    if (!folder.isEmpty())
        args << folder;
    QString text = QStringLiteral("--range=");
    for (long long v : range)
        text += QString::number(v) + QLatin1Char(',');
    args << text << QStringLiteral("--num=%1").arg(callNumber);
    return args;
}

} // namespace segcommand
