// Open Image of a 20-megapixel picture (5472 x 3656, 8-bit RGB), as JPEG (argument 0, quality
// 90) and as PNG (argument 1): the workstation's path as the user waits for it
// (image2d::readPicture: the reader program, the one built beside this bench unless
// TARVEX_READER names another, decodes the file, a clean JPEG with libjpeg a band of rows at a
// time and anything else with Qt's handler, and hands the pixels over through shared memory, the
// workstation checks them against its room and takes them into its QImage) against Qt's bare
// QImageReader on the same file, in this process. Before the decode
// moved into the reader program, Open Image read the file with Qt's reader in the
// workstation's own process, at about the bare reader's time: the goal is a ratio of at most
// 1.2 to it.
//
// The pictures are a gradient with noise (a fixed linear congruential sequence), so that
// neither codec packs them to nothing, written once with QImageWriter into a temporary folder
// (page cache warm after that). The workstation keeps reader programs started and waiting, as
// the application does; before each timed run of either side (untimed) they are there and done
// starting, as a user's next Open Image finds them seconds after the last, and this process's
// free memory is handed back to the system.
//
// Both run as scripts/start.sh runs the workstation, with glibc.malloc.hugetlb=1 (large blocks
// in 2 MiB pages), which the peer's picture gains by.
//
// Counter peak_x_pixels: the highest resident memory of this process during one read above
// the resident memory before it, in units of the picture's bytes as Qt holds them (4 bytes a
// pixel; 1.0 = the picture itself, nothing more).
#include "BenchSupport.h"
#include "RatioReport.h"

#include "scene/io/dicom/DicomSeriesWriter.h"
#include "scene/io/reader/ReaderProcess.h"
#include "views/image2d/Image2DFiles.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <malloc.h>
#include <unistd.h>

namespace {

constexpr int kWidth = 5472, kHeight = 3656;
constexpr double kPictureBytes = double(kWidth) * kHeight * 4;

struct Files
{
    std::filesystem::path dir;
    std::string jpeg, png;

    Files()
    {
        dir = std::filesystem::temp_directory_path() / ("tarvex-picture-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        jpeg = (dir / "picture.jpg").string();
        png = (dir / "picture.png").string();
        QImage picture(kWidth, kHeight, QImage::Format_RGB888);
        uint32_t state = 2026;
        for (int y = 0; y < kHeight; ++y) {
            uchar* row = picture.scanLine(y);
            for (int x = 0; x < kWidth; ++x) {
                state = state * 1664525u + 1013904223u;
                const int noise = int(state >> 27) - 16;
                const int base[3] = {x * 255 / kWidth, y * 255 / kHeight, (x + y) * 255 / (kWidth + kHeight)};
                for (int c = 0; c < 3; ++c)
                    row[3 * x + c] = uchar(std::clamp(base[c] + noise, 0, 255));
            }
        }
        for (const std::string* file : {&jpeg, &png}) {
            QImageWriter writer(QString::fromStdString(*file));
            if (file == &jpeg)
                writer.setQuality(90);
            if (!writer.write(picture)) {
                std::fprintf(stderr, "cannot write %s: %s\n", file->c_str(), qPrintable(writer.errorString()));
                std::exit(1);
            }
        }
    }
    ~Files()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    const std::string& path(int which) const { return which == 0 ? jpeg : png; }
};

const Files& files()
{
    static Files f;
    return f;
}

// Before each timed read of either side (untimed), as a user's next Open Image finds the
// workstation: the programs it keeps waiting are there and done starting, and this process's
// free memory is handed back, so that each read of either side starts from the same.
void asAUserFindsThem()
{
    ::malloc_trim(0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readerio::programsReady() < dicomWritingProgramsAtMost() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

template <typename Read> void pictureRow(benchmark::State& state, const Read& read)
{
    const QString path = QString::fromStdString(files().path(int(state.range(0))));
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        asAUserFindsThem();
        const double baseline = peakmemory::startPeak();
        state.ResumeTiming();
        const QImage picture = read(path);
        state.PauseTiming();
        worst = std::max(worst, peakmemory::peakSince(baseline));
        if (picture.width() != kWidth || picture.height() != kHeight) {
            // Not resumed: a row that failed stops here, and says so in its line.
            state.SkipWithError("the read failed (see logger.txt)");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["peak_x_pixels"] = worst / kPictureBytes;
}

void BM_TarvexOpenImage(benchmark::State& state)
{
    pictureRow(state, [](const QString& path) {
        QImage picture;
        image2d::readPicture(path, picture);
        return picture;
    });
}

void BM_QtImageReader(benchmark::State& state)
{
    pictureRow(state, [](const QString& path) { return QImageReader(path).read(); });
}

// Wall-clock time: the program's decode is another process's processor time.
void rows(benchmark::internal::Benchmark* b)
{
    b->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7);
    b->ReportAggregatesOnly(true);
}

BENCHMARK(BM_TarvexOpenImage)->Apply(rows);
BENCHMARK(BM_QtImageReader)->Apply(rows);

} // namespace

int main(int argc, char** argv)
{
    // The reader program built beside this bench, unless TARVEX_READER names another.
    if (std::getenv("TARVEX_READER") == nullptr)
        ::setenv("TARVEX_READER", TARVEX_READER_BUILT, 1);
    // As scripts/start.sh runs the workstation: large blocks in 2 MiB pages, here for the peer.
    if (!benchsupport::largeBlocksInHugePages("picture_load_bench", argv))
        return 1;
    QCoreApplication app(argc, argv);
    if (!ratioreport::initializeInterleaved(argc, argv))
        return 1;
    files();
    readerio::keepProgramsReady(dicomWritingProgramsAtMost());
    ratioreport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nOpen Image / Qt's bare reader, median of 7 (%d x %d):\n", kWidth, kHeight);
    reporter.printRatio("JPEG (goal <= 1.2)", "BM_TarvexOpenImage/0", "BM_QtImageReader/0");
    reporter.printRatio("PNG (goal <= 1.2)", "BM_TarvexOpenImage/1", "BM_QtImageReader/1");
    readerio::keepProgramsReady(0);
    benchmark::Shutdown();
    return 0;
}
