/*
 * Turns meshes and VTK poly data into flat lists of triangle corners and runs the surface oracle
 * script to get reference triangles. It also counts how many triangles of one list have no partner
 * in another. run() writes the voxels to a temporary raw file and passes size, spacing, origin,
 * mode and value as arguments. It then reads back a stream of doubles, nine per triangle, or
 * eighteen with corner normals in "mc" mode. unmatched() buckets the reference list by centroid,
 * so each triangle is compared only with nearby candidates.
 */
#include "SurfaceOracle.h"

#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkPolyData.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <fstream>
#include <map>
#include <tuple>

namespace oracle {

std::vector<Triangle> trianglesOf(const MeshObject& mesh)
{
    std::vector<Triangle> out;
    // Vertex data is interleaved, s floats per point with x y z first; each triangle uses three
    // consecutive index entries. With s = 6, corner index 10 reads floats 60, 61 and 62.
    const float* v = mesh.getData();
    const unsigned* idx = mesh.getIndice();
    const int s = mesh.getStride();
    for (unsigned t = 0; t < mesh.getNumOfPrimitives(); ++t) {
        Triangle tri;
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                tri[size_t(3 * c + k)] = v[size_t(idx[3 * t + unsigned(c)]) * size_t(s) + size_t(k)];
        out.push_back(tri);
    }
    return out;
}

std::vector<Triangle> trianglesOf(vtkPolyData* pd)
{
    std::vector<Triangle> out;
    // NewIterator returns a new reference, which TakeSmartPointer adopts so it is freed at the end
    // of the function.
    auto it = vtk::TakeSmartPointer(pd->GetPolys()->NewIterator());
    for (it->GoToFirstCell(); !it->IsDoneWithTraversal(); it->GoToNextCell()) {
        vtkIdType n = 0;
        const vtkIdType* ids = nullptr;
        it->GetCurrentCell(n, ids);
        // Only three-corner cells are kept; any other polygon is skipped.
        if (n != 3)
            continue;
        Triangle tri;
        for (int c = 0; c < 3; ++c)
            pd->GetPoint(ids[c], tri.data() + 3 * c);
        out.push_back(tri);
    }
    return out;
}

std::vector<Triangle> run(
    const VolumeImageType* image, const std::string& mode, double value, bool& ok, std::vector<Triangle>* normals)
{
    ok = false;
    // QTemporaryDir removes its directory and files when it goes out of scope, on every return
    // path.
    QTemporaryDir dir;
    const QString raw = dir.filePath("voxels.raw"), out = dir.filePath("triangles.bin");
    const auto size = image->GetLargestPossibleRegion().GetSize();
    {
        std::ofstream f(raw.toStdString(), std::ios::binary);
        f.write(reinterpret_cast<const char*>(image->GetBufferPointer()),
            std::streamsize(image->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(short)));
    }
    const auto sp = image->GetSpacing();
    const auto o = image->GetOrigin();
    QStringList args {QStringLiteral(TARVEX_SURFACE_ORACLE), raw};
    // Argument order: script, raw file, nx ny nz, spacing, origin, mode, value, output file. 17
    // significant digits let each double round-trip exactly.
    for (int k = 0; k < 3; ++k)
        args << QString::number(size[k]);
    for (int k = 0; k < 3; ++k)
        args << QString::number(sp[k], 'g', 17);
    for (int k = 0; k < 3; ++k)
        args << QString::number(o[k], 'g', 17);
    args << QString::fromStdString(mode) << QString::number(value, 'g', 17) << out;
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), args);
    // Waits at most 120000 ms for the script.
    if (!python.waitForFinished(120000) || python.exitCode() != 0) {
        fprintf(stderr, "oracle failed: %s\n", python.readAllStandardError().constData());
        return {};
    }
    std::ifstream f(out.toStdString(), std::ios::binary);
    std::vector<double> values;
    double x;
    // Reads whole doubles until end of file; a trailing partial value is dropped.
    while (f.read(reinterpret_cast<char*>(&x), sizeof x))
        values.push_back(x);
    // In "mc" mode each record holds 9 corner coordinates followed by 9 corner normal components.
    const size_t width = mode == "mc" ? 18 : 9;
    std::vector<Triangle> tris;
    // An incomplete trailing record is ignored: 40 values with width 18 give 2 triangles.
    for (size_t i = 0; i + width <= values.size(); i += width) {
        Triangle t, n;
        std::copy(values.begin() + long(i), values.begin() + long(i + 9), t.begin());
        tris.push_back(t);
        if (normals && width == 18) {
            std::copy(values.begin() + long(i + 9), values.begin() + long(i + 18), n.begin());
            normals->push_back(n);
        }
    }
    ok = true;
    return tris;
}

size_t unmatched(const std::vector<Triangle>& a, const std::vector<Triangle>& b, double tol)
{
    // Buckets of b by the cell of its centroid; a partner sits in one of the 27 cells around.
    const double h = std::max(tol * 4, 1e-3);
    using Key = std::tuple<long, long, long>;
    auto keyOf = [h](const Triangle& t) {
        return Key(std::lround((t[0] + t[3] + t[6]) / 3 / h), std::lround((t[1] + t[4] + t[7]) / 3 / h),
            std::lround((t[2] + t[5] + t[8]) / 3 / h));
    };
    std::multimap<Key, size_t> buckets;
    for (size_t i = 0; i < b.size(); ++i)
        buckets.emplace(keyOf(b[i]), i);
    std::vector<bool> used(b.size(), false);
    // Corner c of x is compared with corner (c + shift) % 3 of y, so rotated corner orders match
    // but reversed winding does not.
    auto same = [tol](const Triangle& x, const Triangle& y, int shift) {
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                if (std::abs(x[size_t(3 * c + k)] - y[size_t(3 * ((c + shift) % 3) + k)]) > tol)
                    return false;
        return true;
    };
    size_t missing = 0;
    for (const Triangle& t : a) {
        const Key k = keyOf(t);
        bool found = false;
        for (long dx = -1; dx <= 1 && !found; ++dx)
            for (long dy = -1; dy <= 1 && !found; ++dy)
                for (long dz = -1; dz <= 1 && !found; ++dz) {
                    auto range =
                        buckets.equal_range(Key(std::get<0>(k) + dx, std::get<1>(k) + dy, std::get<2>(k) + dz));
                    for (auto it = range.first; it != range.second && !found; ++it) {
                        // Each triangle of b can be claimed only once.
                        if (used[it->second])
                            continue;
                        for (int shift = 0; shift < 3 && !found; ++shift)
                            if (same(t, b[it->second], shift)) {
                                used[it->second] = true;
                                found = true;
                            }
                    }
                }
        missing += !found;
    }
    // Any surplus of b counts too: with 100 triangles in a, all matched, and 103 in b, the result
    // is 3.
    return missing + (b.size() > a.size() ? b.size() - a.size() : 0);
}

} // namespace oracle
