// DICOM series of 400 slices of 512 x 512 16-bit signed voxels, each of our functions against
// the bare ITK pipeline on the same data:
//  - import: readDicomSeriesFolder (folder scan, series split, checks of every slice, the
//    volume with its tags, name and modality) against itk::GDCMSeriesFileNames with the same
//    series details and itk::ImageSeriesReader with itk::GDCMImageIO, on the same folder
//    (written once by writeDicomSeries into a temporary folder; page cache warm after that).
//    Goal: time ratio at most 1.10 (the import runs in the reader program).
//  - export: writeDicomSeries against itk::ImageSeriesWriter with itk::GDCMImageIO and
//    itk::NumericSeriesFileNames, on the same volume, each into a new folder. The peer gets
//    the same per-slice tags (position, orientation, spacing, numbers, series details) and,
//    as our writer does before it keeps a series, brings every file to the disk (fsync).
//
// Each side runs once untimed first (the first import of a process loads the DICOM
// dictionaries), then five runs, the four rows interleaved at random; the ratios after the
// table compare medians.
//
// Peak memory of an import: in a warm process, memory the warm-up freed stays with the
// process and a later import reuses it unseen, so each side's peak is measured in a process of
// its own: the program runs itself again as "dicom_bench --peak-of=<side> <folder>", which
// imports once and prints its peak resident memory above the resident memory before the
// import, in units of the voxel bytes (1.0 = the image itself, nothing more).
#include "BenchSupport.h"
#include "RatioReport.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesReader.h"
#include "scene/io/dicom/DicomSeriesWriter.h"
#include "scene/io/reader/ReaderProcess.h"

#include <benchmark/benchmark.h>

#include <QString>

#include "gdcmTrace.h"
#include "itkGDCMImageIO.h"
#include "itkGDCMSeriesFileNames.h"
#include "itkImageSeriesReader.h"
#include "itkImageSeriesWriter.h"
#include "itkMetaDataObject.h"
#include "itkNumericSeriesFileNames.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using benchsupport::Image;
using benchsupport::kVoxelBytes;
using benchsupport::NZ;
using SliceImage = itk::Image<short, 2>;

// One import by either side; false when it did not give the one volume of NZ slices.
bool importWithTarvex(const std::string& folder)
{
    auto volumes = readDicomSeriesFolder(QString::fromStdString(folder));
    return volumes.size() == 1 && volumes[0]->depth() == NZ;
}

bool importWithItk(const std::string& folder)
{
    auto names = itk::GDCMSeriesFileNames::New();
    names->SetUseSeriesDetails(true);
    names->AddSeriesRestriction("0008|0021");
    names->SetDirectory(folder);
    const std::vector<std::string> ids = names->GetSeriesUIDs();
    if (ids.empty())
        return false;
    auto reader = itk::ImageSeriesReader<Image>::New();
    reader->SetImageIO(itk::GDCMImageIO::New());
    reader->SetFileNames(names->GetFileNames(ids.front()));
    reader->Update();
    Image::Pointer image = reader->GetOutput();
    benchmark::DoNotOptimize(image->GetBufferPointer());
    return image->GetLargestPossibleRegion().GetSize(2) == NZ;
}

bool importWith(const std::string& side, const std::string& folder)
{
    return side == "tarvex" ? importWithTarvex(folder) : importWithItk(folder);
}

// The temporary folder of a run (the working folder, so that the logger's file stays in it),
// the volume, and the series written from it.
struct Data
{
    std::filesystem::path parent;
    VolumeObject volume;
    std::string series;

    Data()
    {
        parent = std::filesystem::temp_directory_path() / ("tarvex-dicom-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(parent);
        std::filesystem::current_path(parent);
        // No slice term in the texture: the series stays the one earlier runs were measured on.
        volume.setImage(benchsupport::makeCtLikeVolume(0));
        volume.setName("bench");
        QString written;
        if (!writeDicomSeries(volume, QString::fromStdString(parent.string()), &written))
            std::abort();
        series = written.toStdString();
        // The 200 MB just written would otherwise go to the disk while the first row runs.
        ::sync();
    }
    ~Data()
    {
        std::error_code ignored;
        std::filesystem::remove_all(parent, ignored);
    }
};

Data& data()
{
    static Data d;
    return d;
}

// A new, empty folder for one export, removed by the caller.
std::filesystem::path freshFolder(const char* side)
{
    static int count = 0;
    const auto folder = data().parent / (std::string("export-") + side + "-" + std::to_string(++count));
    std::filesystem::create_directories(folder);
    return folder;
}

// The workstation keeps reader programs started and waiting for a job, as many as an export
// uses; a user's next import or export comes seconds after the last, which gives them the time
// to start. Before each timed run of either side (untimed): the programs are there and done
// starting.
void asAUserFindsThem()
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readerio::programsReady() < dicomWritingProgramsAtMost() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// ---- import ------------------------------------------------------------------------------

void importRow(benchmark::State& state, const std::string& side)
{
    const std::string folder = data().series;
    if (!importWith(side, folder)) {
        state.SkipWithError("import failed");
        return;
    }
    asAUserFindsThem();
    for (auto _ : state) {
        if (!importWith(side, folder))
            state.SkipWithError("import failed");
        state.PauseTiming();
        asAUserFindsThem();
        state.ResumeTiming();
    }
}

void BM_TarvexReadDicomSeriesFolder(benchmark::State& state) { importRow(state, "tarvex"); }
void BM_ItkImageSeriesReader(benchmark::State& state) { importRow(state, "itk"); }

// ---- export ------------------------------------------------------------------------------

bool exportWithTarvex(const std::filesystem::path& folder)
{
    return writeDicomSeries(data().volume, QString::fromStdString(folder.string()));
}

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

bool exportWithItk(const std::filesystem::path& folder)
{
    const Image::Pointer image = data().volume.getImage();
    const auto spacing = image->GetSpacing();
    const auto origin = image->GetOrigin();
    const auto d = image->GetDirection();
    itk::MetaDataDictionary series;
    const auto put = [](itk::MetaDataDictionary& dict, const char* tag, const std::string& value) {
        itk::EncapsulateMetaData<std::string>(dict, tag, value);
    };
    put(series, "0008|0060", "CT");
    put(series, "0008|0008", "DERIVED\\SECONDARY");
    put(series, "0008|0064", "DV");
    put(series, "0010|0010", "bench-to-dcm");
    put(series, "0020|0011", "1");
    put(series, "0020|1002", std::to_string(NZ));
    const std::string orientation = number(d(0, 0)) + "\\" + number(d(1, 0)) + "\\" + number(d(2, 0)) + "\\" +
                                    number(d(0, 1)) + "\\" + number(d(1, 1)) + "\\" + number(d(2, 1));
    std::vector<std::unique_ptr<itk::MetaDataDictionary>> slices;
    itk::ImageSeriesWriter<Image, SliceImage>::DictionaryArrayType sliceArray;
    for (unsigned i = 0; i < NZ; ++i) {
        auto dict = std::make_unique<itk::MetaDataDictionary>(series);
        const double offset = i * spacing[2];
        put(*dict, "0020|0013", std::to_string(i + 1));
        put(*dict, "0020|1041", number(origin[2] + offset));
        put(*dict, "0018|0050", number(spacing[2]));
        put(*dict, "0018|0088", number(spacing[2]));
        put(*dict, "0020|0032",
            number(origin[0] + d(0, 2) * offset) + "\\" + number(origin[1] + d(1, 2) * offset) + "\\" +
                number(origin[2] + d(2, 2) * offset));
        put(*dict, "0028|0030", number(spacing[0]) + "\\" + number(spacing[1]));
        put(*dict, "0020|0037", orientation);
        sliceArray.push_back(dict.get());
        slices.push_back(std::move(dict));
    }
    auto names = itk::NumericSeriesFileNames::New();
    names->SetSeriesFormat((folder / "image%04d.dcm").string());
    names->SetStartIndex(0);
    names->SetEndIndex(NZ - 1);
    names->SetIncrementIndex(1);
    auto writer = itk::ImageSeriesWriter<Image, SliceImage>::New();
    writer->SetImageIO(itk::GDCMImageIO::New());
    writer->SetInput(image);
    writer->SetFileNames(names->GetFileNames());
    writer->SetMetaDataDictionaryArray(&sliceArray);
    writer->Update();
    for (const std::string& file : names->GetFileNames()) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            return false;
        ::close(fd);
    }
    return true;
}

void exportRow(benchmark::State& state, const char* side, bool (*write)(const std::filesystem::path&))
{
    std::error_code ignored;
    const auto warmUp = freshFolder(side);
    const bool ok = write(warmUp);
    std::filesystem::remove_all(warmUp, ignored);
    if (!ok) {
        state.SkipWithError("export failed");
        return;
    }
    asAUserFindsThem();
    for (auto _ : state) {
        const auto folder = freshFolder(side);
        if (!write(folder))
            state.SkipWithError("export failed");
        state.PauseTiming();
        std::filesystem::remove_all(folder, ignored);
        asAUserFindsThem();
        state.ResumeTiming();
    }
}

void BM_TarvexWriteDicomSeries(benchmark::State& state) { exportRow(state, "tarvex", exportWithTarvex); }
void BM_ItkImageSeriesWriter(benchmark::State& state) { exportRow(state, "itk", exportWithItk); }

void rows(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_TarvexReadDicomSeriesFolder)->Apply(rows);
BENCHMARK(BM_ItkImageSeriesReader)->Apply(rows);
BENCHMARK(BM_TarvexWriteDicomSeries)->Apply(rows);
BENCHMARK(BM_ItkImageSeriesWriter)->Apply(rows);

// ---- peak memory in a fresh process -------------------------------------------------------

// The child's side of it: one import, then the peak on stdout.
int measurePeak(const std::string& side, const std::string& folder)
{
    const double baseline = benchsupport::startPeak();
    if (!importWith(side, folder)) {
        std::fprintf(stderr, "dicom_bench: the %s import failed\n", side.c_str());
        return 1;
    }
    std::printf("%.4f\n", benchsupport::peakSince(baseline) / kVoxelBytes);
    return 0;
}

// The parent's: the program again for one side; a negative value when that failed.
double peakInFreshProcess(const std::string& side)
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    const std::string command = std::string("'") + self + "' --peak-of=" + side + " '" + data().series + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    double peak = -1;
    if (std::fscanf(pipe, "%lf", &peak) != 1)
        peak = -1;
    return ::pclose(pipe) == 0 ? peak : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // The image library warns once a slice, on both sides' writes, that Photometric
    // Interpretation was not given (it writes MONOCHROME2): 800 lines a row otherwise.
    gdcm::Trace::WarningOff();
    if (argc == 3 && std::strncmp(argv[1], "--peak-of=", 10) == 0) {
        // The logger's file goes beside the series, into the caller's temporary folder.
        std::filesystem::current_path(std::filesystem::path(argv[2]).parent_path());
        return measurePeak(argv[1] + 10, argv[2]);
    }
    if (!ratioreport::initializeInterleaved(argc, argv))
        return 1;
    data();
    readerio::keepProgramsReady(dicomWritingProgramsAtMost());
    ratioreport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nOurs / bare ITK, median of 5 (400 slices of 512 x 512):\n");
    reporter.printRatio("import (goal <= 1.10)", "BM_TarvexReadDicomSeriesFolder", "BM_ItkImageSeriesReader");
    reporter.printRatio("export (goal <= 1.20)", "BM_TarvexWriteDicomSeries", "BM_ItkImageSeriesWriter");
    const double ours = peakInFreshProcess("tarvex"), itk = peakInFreshProcess("itk");
    std::printf("peak memory of one import in a fresh process, x the voxel bytes: ours %.3f, ITK %.3f", ours, itk);
    if (ours > 0 && itk > 0)
        std::printf(", ratio %.3f", ours / itk);
    std::printf("\n");
    benchmark::Shutdown();
    return ours > 0 && itk > 0 ? 0 : 1;
}
