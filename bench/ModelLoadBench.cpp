// Model files as the loader reads them, against the bare library path on the same file:
//  - a binary STL of 1,000,000 triangles (a 1001 x 501 vertex height field): readMeshFile to a
//    MeshObject (reader, checks, vertex and index arrays, topology, normals) against a bare
//    vtkSTLReader update. Goal: ratio at most 1.15. BM_StlMeshObjectTakeOverOnly isolates
//    MeshObject's take-over of the poly data. Both sides load the file once untimed first,
//    then five repetitions each, timed by the wall clock (the work of ours is done in the
//    reader program, whose time this process's processor time does not hold); the ratio after
//    the table compares the medians. The reader programs are kept ready as the workstation
//    keeps them, and before each timed load of either side (untimed) the one for meshes is
//    there and done starting, as a user's next file comes seconds after the last; a second
//    ratio is that of a load that starts its own program.
//  - a ".txt" point cloud of 1,000,000 points (about 30 MB of "x y z" lines): the number
//    scanner alone and readPointCloudText to a PointCloudObject. Goal: at least 50 MB/s,
//    reported as the counter MB/s.
// The files are generated once into a temporary folder and removed at exit.
#include "RatioReport.h"

#include "scene/io/dicom/DicomSeriesWriter.h"
#include "scene/io/mesh/MeshFileIO.h"
#include "scene/io/TextFormats.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <vtkPolyData.h>
#include <vtkSTLReader.h>
#include <vtkSmartPointer.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

namespace {

QTemporaryDir& folder()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarvex-model-bench-XXXXXX"));
    return dir;
}

void writeFile(const QString& path, const std::string& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size())) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// 1001 x 501 vertices on a wavy surface, two triangles a grid cell: exactly 1,000,000
// triangles, each vertex shared by up to six of them as in a scanned surface.
const QString& stlFile()
{
    static const QString path = [] {
        constexpr int nx = 1001, ny = 501;
        auto vertex = [](int i, int j, float* out) {
            out[0] = 0.1f * float(i);
            out[1] = 0.1f * float(j);
            out[2] = float(5.0 * std::sin(0.05 * i) * std::cos(0.07 * j));
        };
        const uint32_t triangles = uint32_t(2 * (nx - 1) * (ny - 1));
        std::string bytes(80, '\0');
        bytes.append(reinterpret_cast<const char*>(&triangles), 4);
        bytes.reserve(84 + size_t(triangles) * 50);
        auto facet = [&](const int(*c)[2]) {
            float f[12] = {0, 0, 1};
            for (int k = 0; k < 3; ++k)
                vertex(c[k][0], c[k][1], f + 3 + 3 * k);
            bytes.append(reinterpret_cast<const char*>(f), sizeof f);
            bytes.append(2, '\0');
        };
        for (int j = 0; j + 1 < ny; ++j)
            for (int i = 0; i + 1 < nx; ++i) {
                const int a[3][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}};
                const int b[3][2] = {{i, j}, {i + 1, j + 1}, {i, j + 1}};
                facet(a);
                facet(b);
            }
        const QString p = folder().filePath(QStringLiteral("surface.stl"));
        writeFile(p, bytes);
        return p;
    }();
    return path;
}

const QString& cloudFile()
{
    static const QString path = [] {
        std::string text;
        text.reserve(32'000'000);
        char line[96];
        uint32_t state = 12345;
        auto next = [&] {
            state = state * 1664525u + 1013904223u;
            return (double(state) / 4294967296.0 - 0.5) * 400.0;
        };
        for (int i = 0; i < 1'000'000; ++i) {
            const int n = std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", next(), next(), next());
            text.append(line, size_t(n));
        }
        const QString p = folder().filePath(QStringLiteral("cloud.txt"));
        writeFile(p, text);
        return p;
    }();
    return path;
}

// The workstation keeps reader programs started and waiting for a job, one of them for a mesh
// (QKelvoApp). Before each timed load of either side (untimed): that one is there and done
// starting. Without it (`meshProgramKept` false), a mesh's load starts its own program, as a
// second file opened right after the first does. And this process's allocator hands its free
// memory back, so that each load of either side starts from the same: otherwise the bare
// reader's arrays land in pages an earlier load of either row left behind, or in new ones, as
// the rows happen to follow each other (a third of its time apart).
void asAUserFindsThem(bool meshProgramKept)
{
    ::malloc_trim(0);
    readerio::keepProgramsReady(dicomWritingProgramsAtMost(), meshProgramKept ? 1 : 0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (meshProgramKept && readerio::meshProgramsReady() < 1 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Loads once untimed, then each timed load after the programs are ready.
template <typename Load> void loadRow(benchmark::State& state, const Load& load, bool meshProgramKept = true)
{
    asAUserFindsThem(meshProgramKept);
    load();
    asAUserFindsThem(meshProgramKept);
    for (auto _ : state) {
        load();
        state.PauseTiming();
        asAUserFindsThem(meshProgramKept);
        state.ResumeTiming();
    }
}

void stlToMeshObject(benchmark::State& state, bool meshProgramKept)
{
    const QString path = stlFile();
    loadRow(
        state,
        [&] {
            std::unique_ptr<MeshObject> mesh = readMeshFile(path, MeshFileFormat::STL);
            if (!mesh || mesh->getNumOfPrimitives() != 1'000'000u)
                state.SkipWithError("the STL did not load");
            benchmark::DoNotOptimize(mesh.get());
        },
        meshProgramKept);
}

void BM_StlToMeshObject(benchmark::State& state) { stlToMeshObject(state, true); }

// The same when no program waits for it: the program's start is part of the wait.
void BM_StlToMeshObjectStartingItsProgram(benchmark::State& state) { stlToMeshObject(state, false); }

void BM_StlBareVtkReader(benchmark::State& state)
{
    const QByteArray path = QFile::encodeName(stlFile());
    loadRow(state, [&] {
        auto reader = vtkSmartPointer<vtkSTLReader>::New();
        reader->SetFileName(path.constData());
        reader->Update();
        if (reader->GetOutput()->GetNumberOfPolys() != 1'000'000)
            state.SkipWithError("the STL did not load");
        benchmark::DoNotOptimize(reader->GetOutput());
    });
}

// The share of the first benchmark that is MeshObject's own: taking over the reader's poly
// data (vertex and index arrays, topology tables, normals).
void BM_StlMeshObjectTakeOverOnly(benchmark::State& state)
{
    const QByteArray path = QFile::encodeName(stlFile());
    auto reader = vtkSmartPointer<vtkSTLReader>::New();
    reader->SetFileName(path.constData());
    reader->Update();
    for (auto _ : state) {
        MeshObject mesh;
        mesh.setPolyData(reader->GetOutput(), 1.0, 1.0, 1.0);
        benchmark::DoNotOptimize(mesh.getData());
    }
}

void reportMegabytes(benchmark::State& state, qint64 bytes)
{
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CloudTextScanner(benchmark::State& state)
{
    QFile file(cloudFile());
    if (!file.open(QIODevice::ReadOnly)) {
        state.SkipWithError("cannot open the cloud");
        return;
    }
    const QByteArray text = file.readAll();
    for (auto _ : state) {
        NumberRecords r = parseNumberRecords(text.constData(), text.constData() + text.size(), 3);
        if (r.records != 1'000'000u)
            state.SkipWithError("the cloud did not parse");
        benchmark::DoNotOptimize(r.values.data());
    }
    reportMegabytes(state, text.size());
}

void BM_CloudTextToPointCloudObject(benchmark::State& state)
{
    const QString path = cloudFile();
    for (auto _ : state) {
        std::unique_ptr<PointCloudObject> cloud = readPointCloudText(path, false);
        if (!cloud || cloud->getNumOfPoints() != 1'000'000u)
            state.SkipWithError("the cloud did not load");
        benchmark::DoNotOptimize(cloud.get());
    }
    reportMegabytes(state, QFileInfo(path).size());
}

} // namespace

BENCHMARK(BM_StlToMeshObject)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StlToMeshObjectStartingItsProgram)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StlBareVtkReader)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StlMeshObjectTakeOverOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudTextScanner)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudTextToPointCloudObject)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (!ratioreport::initializeInterleaved(argc, argv))
        return 1;
    if (std::getenv("TARVEX_READER") == nullptr)
        ::setenv("TARVEX_READER", TARVEX_READER_BUILT, 1);
    ratioreport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.printRatio("readMeshFile / bare vtkSTLReader, 1,000,000 triangles (goal <= 1.15)", "BM_StlToMeshObject",
        "BM_StlBareVtkReader");
    reporter.printRatio(
        "the same, the program started for the load", "BM_StlToMeshObjectStartingItsProgram", "BM_StlBareVtkReader");
    readerio::keepProgramsReady(0);
    benchmark::Shutdown();
    return 0;
}
