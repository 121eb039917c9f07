/*
 * Helpers for the brain tests. `oracle` runs the Python script in a child process, passing the
 * command and the request as compact JSON on its command line, and parses its standard output as a
 * JSON object. `writeRaw` and `readInt8` move raw bytes to and from files the script reads.
 * `checkSphereTable` asserts the layout of a sphere's neighbour table.
 */
#include "BrainOracle.h"

#include "support/TestEnvironment.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cstdio>
#include <set>
#include <tuple>

namespace braintest {

QJsonObject oracle(const QString& command, const QJsonObject& request)
{
    QProcess python;
    python.start(QString::fromLatin1(tarvex::test::kDebianPython),
        {QStringLiteral(TARVEX_BRAIN_ORACLE), command,
            QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))});
    // A five-minute timeout, a crash or a nonzero exit code each yield an empty object after
    // echoing the script's stderr.
    if (!python.waitForFinished(300000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        fprintf(stderr, "brain oracle failed: %s\n", python.readAllStandardError().constData());
        return {};
    }
    // Output that is not a JSON object also parses to an empty object.
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

bool writeRaw(const QString& path, const void* data, size_t bytes)
{
    QFile f(path);
    // A short write counts as failure, as does a failed open.
    return f.open(QIODevice::WriteOnly) && f.write(static_cast<const char*>(data), qint64(bytes)) == qint64(bytes);
}

std::vector<int8_t> readInt8(const QString& path)
{
    QFile f(path);
    // An unreadable file gives an empty vector, the same as an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    return std::vector<int8_t>(all.begin(), all.end());
}

// Checks the table of a closed sphere around the origin: 5 or 6 entries a row, -1 only in the
// 12 base rows, every fan triangle a triangle of the mesh, counter-clockwise about the
// outward direction.
void checkSphereTable(const std::vector<int32_t>& table, const float* vertices, int stride, const uint32_t* indices,
    size_t triangles, size_t count)
{
    ASSERT_EQ(table.size(), count * 6);
    // Each face is stored in all three rotations, so a lookup starting at any of its vertices
    // matches, but only in the face's own winding.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> faces;
    for (size_t f = 0; f < triangles; ++f) {
        const uint32_t a = indices[3 * f], b = indices[3 * f + 1], c = indices[3 * f + 2];
        faces.insert({a, b, c});
        faces.insert({b, c, a});
        faces.insert({c, a, b});
    }
    auto at = [&](uint32_t v) {
        return Eigen::Vector3d(vertices[size_t(v) * size_t(stride)], vertices[size_t(v) * size_t(stride) + 1],
            vertices[size_t(v) * size_t(stride) + 2]);
    };
    size_t fiveRows = 0;
    for (size_t v = 0; v < count; ++v) {
        const int32_t* row = &table[v * 6];
        int n = 0;
        while (n < 6 && row[n] >= 0)
            ++n;
        for (int k = n; k < 6; ++k)
            ASSERT_EQ(row[k], -1) << "row " << v;
        ASSERT_TRUE(n == 5 || n == 6) << "row " << v << " has " << n;
        if (n == 5) {
            ++fiveRows;
            EXPECT_LT(v, 12u) << "a five-neighbour row outside the base icosahedron";
        }
        const Eigen::Vector3d p = at(uint32_t(v));
        for (int i = 0; i < n; ++i) {
            // The modulo closes the fan by pairing the last neighbour with the first.
            const uint32_t a = uint32_t(row[i]), b = uint32_t(row[(i + 1) % n]);
            EXPECT_TRUE(faces.count({uint32_t(v), a, b})) << "fan triangle " << v << " " << a << " " << b;
            // Since the sphere is centred at the origin, p is the outward direction; a positive
            // dot means the turn is counter-clockwise seen from outside.
            EXPECT_GT((at(a) - p).cross(at(b) - p).dot(p), 0) << "row " << v << " turns clockwise";
        }
    }
    EXPECT_EQ(fiveRows, 12u);
}

} // namespace braintest
