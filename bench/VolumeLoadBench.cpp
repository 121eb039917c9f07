// Loading a 512 x 512 x 400 volume of 16-bit signed voxels (200 MiB) from NIfTI, as ".nii"
// (argument 0), ".nii.gz" (argument 1), as ".nii.gz" of 12-bit noise, which hardly
// compresses (argument 2), and as ".nii.gz" of a body of air, soft tissue and bone without
// noise, which compresses to a few MB (argument 3: unpacking is then quick, and the loops over
// the voxels are a large part of the load), and from MetaImage, as an uncompressed ".mhd" header
// with its ".raw" voxel file (argument 4): readModelFile, which builds the VolumeObject, against a bare
// itk::ImageFileReader with the NIfTI IO (the MetaImage IO for argument 4) on the same file, both on one thread.
// readModelFile is what the model loader's thread runs for a chosen file: the file is read in the reader program (the
// one built beside this bench unless TARVEX_READER names another), which hands the voxels over in shared memory, and
// the workstation takes them; the scene then takes the volume. The files are written once by the image library's writer
// (its zlib level) into a temporary folder (page cache warm after that).
//
// Counter peak_x_voxels: the highest resident memory during one load above the resident memory
// before it, in units of the voxel bytes (1.0 = the image itself, nothing more). Measured by
// resetting the kernel's peak (/proc/self/clear_refs) before each load. Our ".nii.gz" load
// reads the compressed file whole into memory of its own before it unpacks it (a mapping would
// let another program's truncation end the process), so the compressed size over the voxel bytes
// (counter compressed_x_voxels) is part of its peak.
//
// Both sides' large buffers lie in 2 MiB pages, as scripts/start.sh runs the workstation: the
// program starts itself again with GLIBC_TUNABLES=glibc.malloc.hugetlb=1 when it is missing.
#include "BenchSupport.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/ModelReaders.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/reader/ReaderProcess.h"

#include <benchmark/benchmark.h>

#include <QString>

#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkMetaImageIO.h"
#include "itkNiftiImageIO.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <malloc.h>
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
    std::string nii, niigz, noisegz, smoothgz, mhd;

    Files()
    {
        dir = std::filesystem::temp_directory_path() / ("tarvex-volume-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        // Names of their own: given "volume.nii.gz", the NIfTI library reads the voxels of a
        // "volume.nii" beside it when there is one, so the peer would time the plain file.
        nii = (dir / "plain.nii").string();
        niigz = (dir / "packed.nii.gz").string();

        noisegz = (dir / "noise.nii.gz").string();
        smoothgz = (dir / "smooth.nii.gz").string();
        mhd = (dir / "plain.mhd").string();

        const Image::Pointer image = benchsupport::makeCtLikeVolume(3);
        const Image::Pointer noise = makeNoiseVolume();
        const Image::Pointer smooth = makeSmoothVolume();
        for (const std::string& f : {nii, niigz, noisegz, smoothgz}) {
            auto writer = itk::ImageFileWriter<Image>::New();
            writer->SetImageIO(itk::NiftiImageIO::New());
            writer->SetFileName(f);
            writer->SetInput(f == noisegz ? noise : f == smoothgz ? smooth : image);
            writer->Update();
        }
        // The MetaImage writer names the voxel file "plain.raw" beside the header.
        auto writer = itk::ImageFileWriter<Image>::New();
        writer->SetImageIO(itk::MetaImageIO::New());
        writer->SetFileName(mhd);
        writer->SetInput(image);
        writer->SetUseCompression(false);
        writer->Update();
        // The workstation keeps a reader program started and waiting, as File > Open finds it:
        // the time taken is the whole read, the program's included, but not its start.
        readerio::keepProgramsReady(1);
        // Warm-up: the first load of a process pays for first touches of memory.
        readVolumeFile(QString::fromStdString(nii), VolumeFileFormat::Nifti);
    }
    ~Files()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    const std::string& path(int which) const
    {
        const std::string* paths[] = {&nii, &niigz, &noisegz, &smoothgz, &mhd};
        return *paths[which];
    }

    // An ellipsoid body of soft tissue (40) with a bony core (1200) in air (-1000).
    static Image::Pointer makeSmoothVolume()
    {
        const Image::Pointer image = benchsupport::makeCtLikeVolume(0);
        short* p = image->GetBufferPointer();
        for (unsigned z = 0; z < NZ; ++z)
            for (unsigned y = 0; y < benchsupport::NY; ++y)
                for (unsigned x = 0; x < benchsupport::NX; ++x) {
                    const double u = (x - 256.0) / 230, v = (y - 256.0) / 180, w = (z - 200.0) / 190;
                    const double r = u * u + v * v + w * w;
                    *p++ = short(r > 1 ? -1000 : r > 0.15 ? 40 : 1200);
                }
        return image;
    }

    // The bench's volume size of 12-bit noise (a fixed linear congruential sequence).
    static Image::Pointer makeNoiseVolume()
    {
        auto image = Image::New();
        image->SetRegions(Image::SizeType {{benchsupport::NX, benchsupport::NY, NZ}});
        image->Allocate();
        uint32_t state = 2026;
        short* p = image->GetBufferPointer();
        for (size_t i = 0, n = image->GetLargestPossibleRegion().GetNumberOfPixels(); i < n; ++i) {
            state = state * 1664525u + 1013904223u;
            p[i] = short(int(state >> 20) - 2048);
        }
        return image;
    }
};

const Files& files()
{
    static Files f;
    return f;
}

// Before each timed load of either side (untimed), as a user opening a file finds the
// workstation: a reader program started and done starting (the workstation starts a new one a
// moment after a read, not while loads follow each other at once), and this process's free
// memory handed back, so that each load of either side starts from the same.
void asAUserFindsIt()
{
    ::malloc_trim(0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readerio::programsReady() < 1 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void BM_TarvexReadModelFile(benchmark::State& state)
{
    const QString path = QString::fromStdString(files().path(int(state.range(0))));
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        asAUserFindsIt();
        const double baseline = startPeak();
        state.ResumeTiming();
        std::unique_ptr<SceneObject> object = readModelFile(path);
        state.PauseTiming();
        const auto* volume = qobject_cast<VolumeObject*>(object.get());
        if (!volume || volume->depth() != NZ) {
            state.SkipWithError("load failed");
            break;
        }
        worst = std::max(worst, peakSince(baseline));
        object.reset();
        state.ResumeTiming();
    }
    state.counters["peak_x_voxels"] = worst / kVoxelBytes;
    std::error_code ec;
    const auto compressed = std::filesystem::file_size(files().path(int(state.range(0))), ec);
    state.counters["compressed_x_voxels"] =
        ec || state.range(0) == 0 || state.range(0) == 4 ? 0.0 : double(compressed) / kVoxelBytes;
}

void BM_ItkImageFileReader(benchmark::State& state)
{
    const std::string path = files().path(int(state.range(0)));
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        asAUserFindsIt();
        const double baseline = startPeak();
        state.ResumeTiming();
        auto reader = itk::ImageFileReader<Image>::New();
        if (state.range(0) == 4)
            reader->SetImageIO(itk::MetaImageIO::New());
        else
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

// Each file by both readers in turn, so that a change of the machine's load between the files
// falls on both sides alike.
BENCHMARK(BM_TarvexReadModelFile)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ItkImageFileReader)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_TarvexReadModelFile)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ItkImageFileReader)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_TarvexReadModelFile)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ItkImageFileReader)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_TarvexReadModelFile)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ItkImageFileReader)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_TarvexReadModelFile)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_ItkImageFileReader)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(6);

int main(int argc, char** argv)
{
    if (std::getenv("TARVEX_READER") == nullptr)
        ::setenv("TARVEX_READER", TARVEX_READER_BUILT, 1);
    return benchsupport::runInHugePages("volume_load_bench", argc, argv);
}
