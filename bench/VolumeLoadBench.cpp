// Loading a 512 x 512 x 400 volume of 16-bit signed voxels (200 MiB) from NIfTI, as ".nii"
// (argument 0) and ".nii.gz" (argument 1): readVolumeFile, which builds the VolumeObject,
// against a bare itk::ImageFileReader with the NIfTI IO on the same file. Both files are
// written once by the benchmark into a temporary folder (page cache warm after that).
//
// Counter peak_x_voxels: the highest resident memory during one load above the resident memory
// before it, in units of the voxel bytes (1.0 = the image itself, nothing more). Measured by
// resetting the kernel's peak (/proc/self/clear_refs) before each load.
#include "BenchSupport.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/VolumeIO.h"

#include <benchmark/benchmark.h>

#include <QString>

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkNiftiImageIO.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using benchsupport::Image;
using benchsupport::kVoxelBytes;
using benchsupport::NZ;
using benchsupport::peakSince;
using benchsupport::startPeak;

struct Files
{
    std::filesystem::path dir;
    std::string nii, niigz;

    Files()
    {
        dir = std::filesystem::temp_directory_path() / ("tarvex-volume-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        nii = (dir / "volume.nii").string();
        niigz = (dir / "volume.nii.gz").string();

        const Image::Pointer image = benchsupport::makeCtLikeVolume(3);
        for (const std::string& f : {nii, niigz}) {
            auto writer = itk::ImageFileWriter<Image>::New();
            writer->SetImageIO(itk::NiftiImageIO::New());
            writer->SetFileName(f);
            writer->SetInput(image);
            writer->Update();
        }
        // Warm-up: the first load of a process pays for first touches of memory.
        readVolumeFile(QString::fromStdString(nii), VolumeFileFormat::Nifti);
    }
    ~Files()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    const std::string& path(int which) const { return which == 0 ? nii : niigz; }
};

const Files& files()
{
    static Files f;
    return f;
}

void BM_TarvexReadVolumeFile(benchmark::State& state)
{
    const QString path = QString::fromStdString(files().path(int(state.range(0))));
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double baseline = startPeak();
        state.ResumeTiming();
        auto volume = readVolumeFile(path, VolumeFileFormat::Nifti);
        state.PauseTiming();
        if (!volume || volume->depth() != NZ)
            state.SkipWithError("load failed");
        worst = std::max(worst, peakSince(baseline));
        volume.reset();
        state.ResumeTiming();
    }
    state.counters["peak_x_voxels"] = worst / kVoxelBytes;
}

void BM_ItkImageFileReader(benchmark::State& state)
{
    const std::string path = files().path(int(state.range(0)));
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double baseline = startPeak();
        state.ResumeTiming();
        auto reader = itk::ImageFileReader<Image>::New();
        reader->SetImageIO(itk::NiftiImageIO::New());
        reader->SetFileName(path);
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

BENCHMARK(BM_TarvexReadVolumeFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ItkImageFileReader)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(6);

BENCHMARK_MAIN();
