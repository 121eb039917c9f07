// Saving a 512 x 512 x 400 volume of 16-bit signed voxels (200 MiB) as ".nii.gz":
// writeVolumeNifti (what "Save Volume" and the mask's save run) against two peers on the same
// voxels: nibabel's to_filename, run by Debian's python as a subprocess that loads the voxels
// first and times only its save (zlib level 1, as ours); and a bare itk::ImageFileWriter with
// the NIfTI IO in this process, which compresses at zlib's default level (6) whatever level it
// is given, so against it the levels differ: its file is smaller and slower to make. All
// write into a temporary folder (page cache), on one thread. Every side's large buffers lie in
// 2 MiB pages, as scripts/start.sh runs the workstation: the program starts itself again with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 when it is missing, and nibabel's python inherits it.
//
// Counters: file_MB, the size of the written file; for our save also x_nibabel_time and
// x_nibabel_size, our time and size over nibabel's (goal: at most 1.5 and 1.3), and
// x_itk_time and x_itk_size, the same over the image library's writer.
#include "BenchSupport.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/volume/VolumeIO.h"

#include <benchmark/benchmark.h>

#include <QString>

#include "itkImageFileWriter.h"
#include "itkNiftiImageIO.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using benchsupport::Image;

// nibabel: loads the uncompressed volume into memory, then saves it as ".nii.gz" `runs`
// times and prints the seconds of each save.
const char* kNibabelSave = R"PY(
import sys, time, numpy as np, nibabel as nib
src, out, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
img = nib.load(src)
data = np.asarray(img.dataobj)
fresh = nib.Nifti1Image(data, img.affine, img.header)
for _ in range(runs):
    t = time.perf_counter()
    fresh.to_filename(out)
    print(time.perf_counter() - t)
)PY";

struct Setup
{
    std::filesystem::path dir;
    std::unique_ptr<VolumeObject> volume;
    std::string source; // the volume as ".nii", nibabel's input

    Setup()
    {
        dir = std::filesystem::temp_directory_path() / ("tarvex-write-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const Image::Pointer image = benchsupport::makeCtLikeVolume(3);
        source = (dir / "source.nii").string();
        auto writer = itk::ImageFileWriter<Image>::New();
        writer->SetImageIO(itk::NiftiImageIO::New());
        writer->SetFileName(source);
        writer->SetInput(image);
        writer->Update();
        volume = std::make_unique<VolumeObject>();
        volume->setImage(image);
        std::ofstream(dir / "save.py") << kNibabelSave;
    }
    ~Setup()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string path(const char* name) const { return (dir / name).string(); }
};

Setup& setup()
{
    static Setup s;
    return s;
}

double fileMB(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0.0 : double(size) / 1e6;
}

double nibabelSeconds = 0, nibabelMB = 0, itkSeconds = 0, itkMB = 0;

void BM_NibabelToFilename(benchmark::State& state)
{
    Setup& s = setup();
    const std::string out = s.path("nibabel.nii.gz");
    for (auto _ : state) {
        const std::string command = "/usr/bin/python3 '" + s.path("save.py") + "' '" + s.source + "' '" + out + "' 1";
        FILE* pipe = popen(command.c_str(), "r");
        double seconds = -1;
        if (!pipe || std::fscanf(pipe, "%lf", &seconds) != 1 || pclose(pipe) != 0 || seconds <= 0) {
            state.SkipWithError("nibabel failed");
            break;
        }
        state.SetIterationTime(seconds);
        nibabelSeconds = nibabelSeconds == 0 ? seconds : std::min(nibabelSeconds, seconds);
    }
    nibabelMB = fileMB(out);
    state.counters["file_MB"] = nibabelMB;
}

void BM_ItkImageFileWriter(benchmark::State& state)
{
    Setup& s = setup();
    const std::string out = s.path("itk.nii.gz");
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        auto writer = itk::ImageFileWriter<Image>::New();
        writer->SetImageIO(itk::NiftiImageIO::New());
        writer->SetFileName(out);
        writer->SetInput(s.volume->getImage());
        writer->Update();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        state.SetIterationTime(seconds);
        itkSeconds = itkSeconds == 0 ? seconds : std::min(itkSeconds, seconds);
    }
    itkMB = fileMB(out);
    state.counters["file_MB"] = itkMB;
}

void BM_TarvexWriteVolumeNifti(benchmark::State& state)
{
    Setup& s = setup();
    const std::string out = s.path("tarvex.nii.gz");
    double best = 0;
    for (auto _ : state) {
        const auto t = std::chrono::steady_clock::now();
        const bool ok = writeVolumeNifti(*s.volume, QString::fromStdString(out));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
        if (!ok) {
            state.SkipWithError("save failed");
            break;
        }
        state.SetIterationTime(seconds);
        best = best == 0 ? seconds : std::min(best, seconds);
    }
    state.counters["file_MB"] = fileMB(out);
    if (nibabelSeconds > 0 && nibabelMB > 0) {
        state.counters["x_nibabel_time"] = best / nibabelSeconds;
        state.counters["x_nibabel_size"] = fileMB(out) / nibabelMB;
    }
    if (itkSeconds > 0 && itkMB > 0) {
        state.counters["x_itk_time"] = best / itkSeconds;
        state.counters["x_itk_size"] = fileMB(out) / itkMB;
    }
}

} // namespace

// The peers first: our run reports its figures against them.
BENCHMARK(BM_NibabelToFilename)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ItkImageFileWriter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TarvexWriteVolumeNifti)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv) { return benchsupport::runInHugePages("volume_write_bench", argc, argv); }
