// libFuzzer entry of every reader target: TARVEX_FUZZ_NAME, TARVEX_FUZZ_READER and
// TARVEX_FUZZ_FILES come from tarvex_fuzz_target (FuzzTargets.cmake). A broken contract
// aborts with its description, which libFuzzer reports as a crash with the input.

#include "ReaderHarness.h"

#include "log/Log.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/reader/ReaderProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "gdcmImageHelper.h"
#include "itkObject.h"
#include "vtkObject.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

const fuzzharness::ReaderTarget kTarget {TARVEX_FUZZ_NAME, TARVEX_FUZZ_READER, TARVEX_FUZZ_FILES};
QString inputFolder;

// The DICOM library's process-wide switches, as the process started with them. The image
// library's read sets one (that Rescale Intercept and Slope apply to every modality), and the
// folder scan of the next input would inherit it; the reader program does one job and ends,
// so each input here starts from what a fresh program sees.
struct DicomLibrarySwitches
{
    bool forceRescaleInterceptSlope = gdcm::ImageHelper::GetForceRescaleInterceptSlope();
    bool pmsRescaleInterceptSlope = gdcm::ImageHelper::GetPMSRescaleInterceptSlope();
    bool forcePixelSpacing = gdcm::ImageHelper::GetForcePixelSpacing();

    void restore() const
    {
        gdcm::ImageHelper::SetForceRescaleInterceptSlope(forceRescaleInterceptSlope);
        gdcm::ImageHelper::SetPMSRescaleInterceptSlope(pmsRescaleInterceptSlope);
        gdcm::ImageHelper::SetForcePixelSpacing(forcePixelSpacing);
    }
};
const DicomLibrarySwitches* startSwitches = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    // The log file ("logger.txt", opened by the first line) and the inputs go to a folder of
    // this process, removed when it ends; TARVEX_FUZZ_WORK names a fixed one instead (the CI
    // pass: a random folder name would reach the readers' string comparisons, which steer the
    // mutations, and make two runs of one seed differ).
    static QTemporaryDir temporary(QDir::temp().filePath(QStringLiteral("tarvex-fuzz-XXXXXX")));
    const QString fixed = qEnvironmentVariable("TARVEX_FUZZ_WORK");
    const QString work = fixed.isEmpty() ? temporary.path() : fixed;
    QDir().mkpath(work);
    QDir::setCurrent(work);
    inputFolder = QDir(work).filePath(QStringLiteral("input"));
    static const DicomLibrarySwitches switches;
    startSwitches = &switches;
    itk::Object::GlobalWarningDisplayOff();
    vtkObject::GlobalWarningDisplayOff();
    // The targets look for faults in the reading code itself, so the image and mesh libraries
    // run here, not in the reader program. A replay with TARVEX_FUZZ_REPLAY_IN_READER set runs
    // them in the program instead, as the workstation does (scripts/fuzz.sh checks there that a
    // fault inside a library is contained), and shows the log lines on stderr.
    if (qEnvironmentVariableIsSet("TARVEX_FUZZ_REPLAY_IN_READER")) {
        tarvex::log::subscribe([](const QString& line) { std::fprintf(stderr, "log: %s\n", qPrintable(line)); });
    } else {
        readerio::setReadersInProcess(true);
    }
    // The readers allocate what fits the room they measure (a TIFF of a few kilobytes may rightly
    // decode to gigabytes on a large machine): an allocation that fits is no finding, and one
    // past the room still is. The room is the tests' 64 MiB: with a gigabyte, every input that
    // rightly decodes to hundreds of megabytes took seconds under the sanitizers, and a run that
    // came upon one spent minutes of the CI pass on such inputs, no finding among them.
    readingroom::setRoomOverride(uint64_t(64) << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    startSwitches->restore();
    const std::string fault = fuzzharness::exerciseReader(kTarget, data, size, inputFolder);
    if (!fault.empty()) {
        std::fprintf(stderr, "reader contract broken (%s): %s\n", kTarget.name, fault.c_str());
        std::abort();
    }
    // The log file would grow without end over millions of runs; only the count matters.
    static unsigned runs = 0;
    if (++runs % 4096 == 0)
        (void)::truncate("logger.txt", 0);
    return 0;
}
