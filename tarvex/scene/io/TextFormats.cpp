#include "scene/io/TextFormats.h"

#include "log/Log.h"
#include "scene/io/FileBytes.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/ReadingRoom.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PolylineObject.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <type_traits>

namespace {
namespace textscan {

    inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

    inline const char* skipSpace(const char* p, const char* end)
    {
        while (p != end && isSpace(*p))
            ++p;
        return p;
    }

    inline const char* tokenEnd(const char* p, const char* end)
    {
        while (p != end && !isSpace(*p))
            ++p;
        return p;
    }

    // from_chars ignores the locale (unlike strtod and the C++ streams under a global locale) and
    // is fast; it only lacks the leading "+" that the formatted extraction accepts.
    inline const char* skipPlus(const char* b, const char* e)
    {
        if (e - b > 1 && *b == '+' && b[1] != '-' && b[1] != '+')
            return b + 1;
        return b;
    }

    template <typename T> bool toNumber(const char* b, const char* e, T& v)
    {
        b = skipPlus(b, e);
        const auto r = std::from_chars(b, e, v);
        if (r.ec != std::errc() || r.ptr != e)
            return false;
        if constexpr (std::is_floating_point_v<T>)
            return std::isfinite(v);
        return true;
    }

    inline size_t lineOf(const char* begin, const char* p) { return 1 + size_t(std::count(begin, p, '\n')); }

    inline std::string shortToken(const char* b, const char* e)
    {
        return std::string(b, size_t(std::min<ptrdiff_t>(e - b, 32)));
    }

    // A whole file as one character range, read into memory of the process's own: a mapping
    // would end the process if another program cut the file short while it is parsed. Only a
    // regular file, and only when the room holds it.
    class TextFile
    {
    public:
        bool open(const QString& path, QString& error)
        {
            const std::string file = QFile::encodeName(path).toStdString();
            // Looked at before it is opened, and again once open (it may have been swapped).
            std::string why = readingroom::notRegularFile(file);
            if (why.empty()) {
                bytes = std::make_unique<filebytes::FileBytes>(file, true);
                why =
                    !bytes->isOpen() ? bytes->error() : readingroom::beyondRoom(bytes->size(), "the file, read whole");
                if (why.empty() && !bytes->readAll())
                    why = bytes->error();
            }
            if (!why.empty()) {
                error = QString::fromLocal8Bit(why.c_str());
                return false;
            }
            first = reinterpret_cast<const char*>(bytes->data());
            last = first + bytes->size();
            return true;
        }
        const char* begin() const { return first; }
        const char* end() const { return last; }

    private:
        std::unique_ptr<filebytes::FileBytes> bytes;
        const char* first = nullptr;
        const char* last = nullptr;
    };

} // namespace textscan
} // namespace

using textscan::lineOf;
using textscan::skipSpace;
using textscan::tokenEnd;

std::vector<int64_t> parseLeadingIntegers(const char* begin, const char* end, size_t count)
{
    std::vector<int64_t> out;
    const char* p = begin;
    while (out.size() < count && (p = skipSpace(p, end)) != end) {
        const char* t = tokenEnd(p, end);
        int64_t v;
        if (!textscan::toNumber(p, t, v))
            break;
        out.push_back(v);
        p = t;
    }
    return out;
}

size_t countTokens(const char* begin, const char* end)
{
    size_t tokens = 0;
    bool inToken = false;
    for (const char* p = begin; p != end; ++p) {
        const bool space = textscan::isSpace(*p);
        tokens += !space && !inToken;
        inToken = !space;
    }
    return tokens;
}

NumberRecords parseNumberRecords(const char* begin, const char* end, int width, size_t expectedNumbers)
{
    NumberRecords r;
    const size_t w = size_t(std::max(width, 1));
    r.values.reserve(expectedNumbers);
    const char* p = begin;
    size_t numbers = 0;
    while ((p = skipSpace(p, end)) != end) {
        const char* t = tokenEnd(p, end);
        double v;
        if (!textscan::toNumber(p, t, v)) {
            r.stopLine = lineOf(begin, p);
            r.stopToken = textscan::shortToken(p, t);
            break;
        }
        r.values.push_back(v);
        ++numbers;
        p = t;
    }
    r.records = numbers / w;
    r.leftoverNumbers = numbers % w;
    r.values.resize(r.records * w);
    return r;
}

bool parseTriangleMeshText(const char* begin, const char* end, TriangleMeshText& out, QString& error)
{
    out = TriangleMeshText();
    const char* p = skipSpace(begin, end);
    if (p == end) {
        error = QStringLiteral("the file is empty");
        return false;
    }
    const char* t = tokenEnd(p, end);
    int64_t count = 0;
    if (!textscan::toNumber(p, t, count)) {
        error = QStringLiteral("it begins with \"%1\", not a vertex count")
                    .arg(QString::fromStdString(textscan::shortToken(p, t)));
        return false;
    }
    if (count < 0) {
        error = QStringLiteral("the vertex count %1 is negative").arg(count);
        return false;
    }
    if (uint64_t(count) > std::numeric_limits<uint32_t>::max()) {
        error = QStringLiteral("the vertex count %1 exceeds 32-bit vertex indices").arg(count);
        return false;
    }
    if (count == 0) {
        error = QStringLiteral("it holds no vertices");
        return false;
    }
    p = t;

    // The count comes from the file: never reserve more than the rest of the file could hold
    // (a record is at least nine one-digit numbers and their separators).
    const size_t fit = size_t(end - p) / 18 + 1;
    const size_t expected = std::min(size_t(count), fit);
    out.positions.reserve(expected * 3);
    out.normals.reserve(expected * 3);
    out.colours.reserve(expected * 3);
    float record[9];
    for (int64_t i = 0; i < count; ++i) {
        for (int j = 0; j < 9; ++j) {
            p = skipSpace(p, end);
            t = tokenEnd(p, end);
            if (p == end || !textscan::toNumber(p, t, record[j])) {
                error =
                    QStringLiteral("it declares %1 vertices but holds only %2 whole vertex records").arg(count).arg(i);
                return false;
            }
            p = t;
        }
        out.positions.insert(out.positions.end(), record, record + 3);
        out.normals.insert(out.normals.end(), record + 3, record + 6);
        out.colours.insert(out.colours.end(), record + 6, record + 9);
    }

    uint32_t triangle[3];
    int k = 0;
    size_t triangles = 0;
    while ((p = skipSpace(p, end)) != end) {
        t = tokenEnd(p, end);
        int64_t index;
        if (!textscan::toNumber(p, t, index)) {
            out.stopLine = lineOf(begin, p);
            out.stopToken = textscan::shortToken(p, t);
            break;
        }
        if (index < 0 || index >= count) {
            error = QStringLiteral("triangle %1 names vertex %2, but the vertices are numbered 0 to %3")
                        .arg(triangles)
                        .arg(index)
                        .arg(count - 1);
            return false;
        }
        triangle[k++] = uint32_t(index);
        if (k == 3) {
            out.indices.insert(out.indices.end(), triangle, triangle + 3);
            ++triangles;
            k = 0;
        }
        p = t;
    }
    out.ignoredNumbers = size_t(k);
    if (out.indices.empty()) {
        error = QStringLiteral("it holds no triangles");
        return false;
    }
    return true;
}

namespace {

// Reports the start of a file; false when the monitor asks to stop.
bool startFile(LoadMonitor* monitor)
{
    if (!monitor)
        return true;
    if (monitor->stopRequested())
        return false;
    monitor->reportProgress(0);
    return true;
}

// Reports the end of reading; false when the monitor asks to stop.
bool fileRead(LoadMonitor* monitor)
{
    if (!monitor)
        return true;
    if (monitor->stopRequested())
        return false;
    monitor->reportProgress(100);
    return true;
}

// What was left unread, as the tail of a warning line; empty when nothing was.
QString ignoredTail(size_t leftover, size_t stopLine, const std::string& stopToken)
{
    QStringList parts;
    if (leftover > 0)
        parts << QStringLiteral("%1 number(s) of an incomplete record").arg(leftover);
    if (stopLine > 0)
        parts << QStringLiteral("the text from \"%1\" on line %2 on")
                     .arg(QString::fromStdString(stopToken))
                     .arg(stopLine);
    return parts.join(QStringLiteral(" and "));
}

// Empty when `bytes` beside the file's own fit the room; else why not, as the tail of a line.
QString beyondRoomWithFile(const textscan::TextFile& file, double bytes, const std::string& what)
{
    const double all = bytes + double(file.end() - file.begin());
    return QString::fromStdString(readingroom::beyondRoom(uint64_t(std::min(all, 1e19)), what));
}

// Records of x y z (and r g b) from `path`; false after one log line naming `what`, or
// without a line when the monitor asks to stop. `pointBytes`: what the object built of the
// records takes a point, beside the parsed numbers themselves.
bool readRecords(
    const QString& path, int width, size_t pointBytes, const char* what, LoadMonitor* monitor, NumberRecords& r)
{
    textscan::TextFile file;
    QString error;
    if (!file.open(path, error)) {
        LOG << QStringLiteral("Cannot read %1 \"%2\": %3").arg(QLatin1String(what), path, error);
        return false;
    }
    // A number takes at least two bytes of the file with its separator, and the list of them
    // grows to at most twice what it holds: when even that fits, nothing more is looked at.
    // Otherwise the tokens are counted (no parse takes more numbers than there are) and room is
    // made for exactly those.
    const double most = double(file.end() - file.begin()) / 2 + 1;
    size_t tokens = 0;
    if (!beyondRoomWithFile(file, most * 2 * sizeof(double) + most / width * double(pointBytes), "").isEmpty()) {
        tokens = countTokens(file.begin(), file.end());
        const size_t points = tokens / size_t(width);
        error = beyondRoomWithFile(file, double(tokens) * sizeof(double) + double(points) * double(pointBytes),
            "the file and up to " + std::to_string(points) + " points");
        if (!error.isEmpty()) {
            LOG << QStringLiteral("Cannot read %1 \"%2\": %3").arg(QLatin1String(what), path, error);
            return false;
        }
    }
    r = parseNumberRecords(file.begin(), file.end(), width, tokens);
    if (!fileRead(monitor))
        return false;
    if (r.records == 0) {
        const QString why = r.stopLine > 0 ? QStringLiteral("\"%1\" on line %2 is not a number")
                                                 .arg(QString::fromStdString(r.stopToken))
                                                 .arg(r.stopLine)
                                           : QStringLiteral("it holds no record of %1 numbers").arg(width);
        LOG << QStringLiteral("Cannot read %1 \"%2\": %3; nothing loaded").arg(QLatin1String(what), path, why);
        return false;
    }
    const QString tail = ignoredTail(r.leftoverNumbers, r.stopLine, r.stopToken);
    if (!tail.isEmpty())
        LOG << QStringLiteral("Warning: %1 \"%2\": read %3 points, ignored %4")
                   .arg(QLatin1String(what), path)
                   .arg(r.records)
                   .arg(tail);
    return true;
}

} // namespace

std::unique_ptr<PointCloudObject> readPointCloudText(const QString& path, bool withColours, LoadMonitor* monitor)
{
    if (!startFile(monitor))
        return nullptr;
    const int width = withColours ? 6 : 3;
    // The cloud's vertices (six floats a point) and, with colours, the positions and colours
    // taken apart first.
    const size_t pointBytes = 6 * sizeof(float) + (withColours ? 6 * sizeof(double) : 0);
    NumberRecords r;
    if (!readRecords(path, width, pointBytes, "point cloud", monitor, r))
        return nullptr;

    auto cloud = std::make_unique<PointCloudObject>();
    if (!withColours) {
        cloud->setPointCloud(r.values);
        return cloud;
    }
    std::vector<double> xyz(r.records * 3), rgb(r.records * 3);
    for (size_t i = 0; i < r.records; ++i) {
        std::copy_n(r.values.begin() + long(6 * i), 3, xyz.begin() + long(3 * i));
        std::copy_n(r.values.begin() + long(6 * i + 3), 3, rgb.begin() + long(3 * i));
    }
    cloud->setPointCloud(xyz, rgb);
    return cloud;
}

std::unique_ptr<PolylineObject> readPolylinePath(const QString& path, LoadMonitor* monitor)
{
    if (!startFile(monitor))
        return nullptr;
    // The polyline keeps room for twice its points, three floats each.
    NumberRecords r;
    if (!readRecords(path, 3, 2 * 3 * sizeof(float), "path", monitor, r))
        return nullptr;
    auto polyline = std::make_unique<PolylineObject>();
    polyline->setPath(r.values);
    return polyline;
}

std::unique_ptr<MeshObject> readTriangleMeshText(const QString& path, LoadMonitor* monitor)
{
    if (!startFile(monitor))
        return nullptr;
    TriangleMeshText tm;
    QString error;
    {
        textscan::TextFile file;
        if (!file.open(path, error)) {
            LOG << QStringLiteral("Cannot read triangle mesh \"%1\": %2").arg(path, error);
            return nullptr;
        }
        // The vertices the parse makes room for (the count, as far as the file can hold it):
        // position, normal and colour as parsed and again in the mesh; the indices, as many as
        // the tokens, parsed (a growing list: twice), checked and in the mesh.
        const std::vector<int64_t> count = parseLeadingIntegers(file.begin(), file.end(), 1);
        const double fit = double(file.end() - file.begin()) / 18 + 1;
        const double vertices = count.empty() ? 0 : std::min(fit, double(std::max<int64_t>(count[0], 0)));
        const auto needed = [&](double indices) {
            return vertices * 2 * 9 * sizeof(float) + indices * 4 * sizeof(uint32_t);
        };
        // The tokens are counted only when the most the file could hold does not fit.
        const double most = double(file.end() - file.begin()) / 2 + 1;
        if (!beyondRoomWithFile(file, needed(most), "").isEmpty()) {
            const size_t tokens = countTokens(file.begin(), file.end());
            error = beyondRoomWithFile(file, needed(double(tokens)),
                "the file, " + std::to_string(uint64_t(vertices)) + " vertices and up to " + std::to_string(tokens) +
                    " vertex indices");
        }
        if (!error.isEmpty()) {
            LOG << QStringLiteral("Cannot read triangle mesh \"%1\": %2").arg(path, error);
            return nullptr;
        }
        const bool parsed = parseTriangleMeshText(file.begin(), file.end(), tm, error);
        if (!fileRead(monitor))
            return nullptr;
        if (!parsed) {
            LOG << QStringLiteral("Cannot read triangle mesh \"%1\": %2; nothing loaded").arg(path, error);
            return nullptr;
        }
    }
    const QString tail = ignoredTail(tm.ignoredNumbers, tm.stopLine, tm.stopToken);
    if (!tail.isEmpty())
        LOG << QStringLiteral("Warning: triangle mesh \"%1\": read %2 triangles, ignored %3")
                   .arg(path)
                   .arg(tm.indices.size() / 3)
                   .arg(tail);
    auto mesh = std::make_unique<MeshObject>();
    mesh->setTriangleMesh(tm.positions, tm.indices, tm.colours, tm.normals);
    return mesh;
}
