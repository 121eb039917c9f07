// Importing a DICOM series of 400 slices of 512 x 512 16-bit signed voxels from one folder:
// readDicomSeriesFolder (folder scan, series split, checks of every slice, the volume with its
// tags, name and modality) against a bare ITK pipeline on the same folder
// (itk::GDCMSeriesFileNames with the same series details, itk::ImageSeriesReader with
// itk::GDCMImageIO). The series is written once by the benchmark with writeDicomSeries into a
// temporary folder (page cache warm after that).
//
// Both paths run once before the measurements (warm-up). Counter peak_x_voxels as in
// VolumeLoadBench: peak resident memory of one import above the
// resident memory before it, in units of the voxel bytes.
#include "BenchSupport.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/DicomSeriesReader.h"
#include "scene/io/DicomSeriesWriter.h"

#include <benchmark/benchmark.h>

#include <QString>

#include "itkGDCMImageIO.h"
#include "itkGDCMSeriesFileNames.h"
#include "itkImageSeriesReader.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using benchsupport::Image;
using benchsupport::kVoxelBytes;
using benchsupport::NZ;
using benchsupport::peakSince;
using benchsupport::startPeak;

struct Series
{
    std::filesystem::path parent;
    std::string folder;

    Series()
    {
        parent = std::filesystem::temp_directory_path() / ("tarvex-dicom-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(parent);
        // The reader and writer log to "logger.txt" in the working folder: keep it in ours.
        std::filesystem::current_path(parent);
        // No slice term in the texture: the series stays the one earlier runs were measured on.
        VolumeObject volume;
        volume.setImage(benchsupport::makeCtLikeVolume(0));
        volume.setName("bench");
        QString written;
        if (!writeDicomSeries(volume, QString::fromStdString(parent.string()), &written))
            std::abort();
        folder = written.toStdString();
        // The 200 MB just written would otherwise go to the disk while the first benchmark runs
        // and slow it alone.
        ::sync();
        // The first import of a process pays for loading the DICOM dictionaries and first
        // touches of memory, whichever path runs it; keep that out of both measurements.
        readDicomSeriesFolder(written);
    }
    ~Series()
    {
        std::error_code ignored;
        std::filesystem::remove_all(parent, ignored);
    }
};

const Series& series()
{
    static Series s;
    return s;
}

void BM_TarvexReadDicomSeriesFolder(benchmark::State& state)
{
    const QString folder = QString::fromStdString(series().folder);
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double baseline = startPeak();
        state.ResumeTiming();
        auto volumes = readDicomSeriesFolder(folder);
        state.PauseTiming();
        if (volumes.size() != 1 || volumes[0]->depth() != NZ)
            state.SkipWithError("import failed");
        worst = std::max(worst, peakSince(baseline));
        volumes.clear();
        state.ResumeTiming();
    }
    state.counters["peak_x_voxels"] = worst / kVoxelBytes;
}

void BM_ItkImageSeriesReader(benchmark::State& state)
{
    const std::string folder = series().folder;
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double baseline = startPeak();
        state.ResumeTiming();
        auto names = itk::GDCMSeriesFileNames::New();
        names->SetUseSeriesDetails(true);
        names->AddSeriesRestriction("0008|0021");
        names->SetDirectory(folder);
        const std::vector<std::string> ids = names->GetSeriesUIDs();
        auto reader = itk::ImageSeriesReader<Image>::New();
        reader->SetImageIO(itk::GDCMImageIO::New());
        reader->SetFileNames(names->GetFileNames(ids.front()));
        reader->Update();
        Image::Pointer image = reader->GetOutput();
        benchmark::DoNotOptimize(image->GetBufferPointer());
        state.PauseTiming();
        worst = std::max(worst, peakSince(baseline));
        image = nullptr;
        reader = nullptr;
        state.ResumeTiming();
    }
    state.counters["peak_x_voxels"] = worst / kVoxelBytes;
}

} // namespace

BENCHMARK(BM_TarvexReadDicomSeriesFolder)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ItkImageSeriesReader)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
