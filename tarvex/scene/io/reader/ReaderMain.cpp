// The reader program (ReaderProcess.h): runs one job the workstation sends on its channel
// (descriptor 3) and answers there. Started by the workstation only. This file takes the job,
// readies what its libraries need and puts the wall up; each kind of job runs in a file of its
// own (ProgramJobs.h). Built twice: the program that ships ("tarvex-reader"), and for the tests
// only a program with test hooks compiled in (ReaderTestHooks.h).

// Before Qt's headers, which define away `emit`: the mesh library's parallel loops bring the
// thread library's headers, where it is a name.
#include "vtkSMPTools.h"

#include "log/Log.h"
#include "scene/io/dicom/DicomLibraryLines.h"
#include "scene/io/LibraryValues.h"
#include "scene/io/SideBySide.h"
#include "scene/math/UsableCores.h"
#include "scene/io/reader/Confinement.h"
#include "scene/io/reader/ProgramAnswers.h"
#include "scene/io/reader/ProgramJobs.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderMessages.h"
#include "scene/io/reader/ReaderTestHooks.h"
#include "scene/io/reader/SharedVoxels.h"

#include <QString>

#include "gdcmTrace.h"
#include "itkMultiThreaderBase.h"
#include "itkThreadPool.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

using namespace readerio;
using readerprogram::Answers;

namespace {

Done run(const Job& job, const std::vector<std::string>& folderFiles, UniqueFd descriptor, Answers& answers)
{
    readerprogram::ProgressToWorkstation monitor(answers);
    switch (job.kind) {
    case JobKind::DicomFolder:
        return readerprogram::runDicomFolderJob(job, folderFiles, answers, monitor);
    case JobKind::Mesh:
        return readerprogram::runMeshJob(job, answers, monitor);
    case JobKind::DicomExport:
        return readerprogram::runExportJob(job, std::move(descriptor), answers, monitor);
    case JobKind::Picture:
        readerprogram::announce(answers, {{job.picture.path}, {}});
        return readerjobs::runPictureJob(job.picture, &monitor, [&](const PictureHeader& h, const auto& fill) {
            return readerprogram::sendWithBlock(
                answers, MessageType::Picture, encodePictureHeader(h), size_t(pictureBytes(h)), fill);
        });
    case JobKind::VolumeFile: {
        Touching files {job.volumeFile.dataFiles, {}};
        files.files.insert(files.files.begin(), job.volumeFile.path);
        readerprogram::announce(answers, files);
        return readerjobs::runVolumeFileJob(job.volumeFile, &monitor, [&](const std::string& description, auto image) {
            return readerprogram::sendVoxels(
                answers, MessageType::VolumeFile, description, const_cast<VolumeImageType*>(image));
        });
    }
    }
    return Done();
}

// The most threads side by side of the program's own work (sidebyside::forEachIndex's widest).
constexpr size_t kPoolThreads = 8;

// What the libraries would otherwise fetch from the file system once the job runs, fetched
// before the job arrives (a program kept ready has it by then), while the program may still
// read it: the time zone (the export's dates; glibc reads /etc/localtime once and keeps it while
// TZ stays as it is). And the threads: none may be started once the wall is up (Confinement.h),
// so the pool that reads files side by side is started here, and so is the image library's
// (every reader and writer it makes starts it otherwise), held at what it has. Both are sized by
// the processors this program may run on, at most kPoolThreads: the image library would count
// the machine's (128 threads on a large one, before any file is read). The mesh library's
// parallel loops would start theirs on their first use, with the signals blocked that each
// thread is walled in by: they run on the calling thread.
void loadWhatTheLibrariesRead()
{
    ::tzset();
    vtkSMPTools::SetBackend("Sequential");
    // The values the image library makes unguarded on first use, made before any thread
    // exists that could meet them first (LibraryValues.h).
    libraryvalues::makeOnce();
    const size_t usable = std::min(machine::usableCores(), kPoolThreads);
    sidebyside::Pool::install(usable);
    // The most first: the default is held below it.
    itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(itk::ThreadIdType(usable));
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(itk::ThreadIdType(usable));
    itk::MultiThreaderBase::SetGlobalDefaultThreader(itk::MultiThreaderBase::ThreaderEnum::Pool);
    const itk::ThreadPool::Pointer library = itk::ThreadPool::GetInstance();
    itk::MultiThreaderBase::SetGlobalMaximumNumberOfThreads(std::max(1u, library->GetMaximumNumberOfThreads()));
}

// Puts the wall up (Confinement.h): the job's files to read, an export's slice files to write,
// nothing else. Tells the workstation on standard error what held. False, after a line
// that says why, when the wall could not be put up though the kernel offers it: the job is not
// run.
bool confine(
    const Job& job, const std::vector<std::string>& folderFiles, int channel, const std::string& capabilitiesKept)
{
    if (!capabilitiesKept.empty()) {
        LOG << "The reader program could not confine itself and reads nothing: " +
                   QString::fromLocal8Bit(capabilitiesKept.c_str());
        return false;
    }
    readerconfine::Allowance allowance;
    allowance.channel = channel;
    switch (job.kind) {
    case JobKind::DicomFolder: {
        // As the scan joins them: the names' bytes, never decoded and encoded again.
        const std::string& folder = job.dicom.folder;
        const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + '/';
        for (const std::string& name : folderFiles)
            allowance.readFolderEntry.push_back(prefix + name);
        break;
    }
    case JobKind::Mesh:
        allowance.readFile.push_back(job.mesh.path);
        break;
    case JobKind::Picture:
        allowance.readFile.push_back(job.picture.path);
        break;
    case JobKind::VolumeFile:
        allowance.readFile = job.volumeFile.dataFiles;
        allowance.readFile.push_back(job.volumeFile.path);
        allowance.readFile.push_back(job.volumeFile.libraryPath);
        break;
    case JobKind::DicomExport:
        allowance.writeFile = readerjobs::dicomSliceFiles(job.dicomExport);
        allowance.writes = true;
        allowance.largestFile = readerjobs::largestDicomSliceFile(job.dicomExport);
        readerhooks::rememberExport(allowance.writeFile, allowance.largestFile);
        break;
    }
    // The test hooks' values are read (and a marker made) while files can still be made.
    readerhooks::killAfterProgress();
#if defined(TARVEX_READER_UNCONFINED)
    // The ThreadSanitizer build (CMakeLists.txt): no wall, and no note that claims one.
    return true;
#endif
    const readerconfine::Confined confined = readerconfine::confineSelf(allowance, readerhooks::pretended());
    if (confined.why.empty()) {
        const std::string note = readerconfine::confinementNote(confined) + "\n";
        const ssize_t written = ::write(dicomlines::givenStandardError(), note.data(), note.size());
        (void)written; // a workstation that no longer reads learns nothing more
        return true;
    }
    LOG << "The reader program could not confine itself and reads nothing: " +
               QString::fromLocal8Bit(confined.why.c_str());
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // A workstation run as root would start it with every capability: none is kept, before
    // anything else is done (what failed is said once the job has come, and it is not run).
    const std::string capabilitiesKept = readerconfine::dropCapabilities();
    int channelFd = -1;
    long parent = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--channel") == 0)
            channelFd = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--parent") == 0)
            parent = std::atol(argv[i + 1]);
    }
    if (channelFd < 3 || parent <= 0) {
        std::fprintf(stderr, "%s is started by the Tarvex workstation, not by hand\n", argv[0]);
        return 2;
    }
    // Only the channel and the standard streams stay open, whatever the starter left open: a
    // library that a file takes over finds no other file to write into.
    if (::close_range(unsigned(channelFd) + 1, ~0u, 0) != 0) {
        for (long fd = channelFd + 1, open = ::sysconf(_SC_OPEN_MAX); fd < open; ++fd)
            ::close(int(fd));
    }
    // Ends with the workstation, also when it went before this line.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != pid_t(parent))
        return 3;

    Channel channel {UniqueFd(channelFd)};
    Answers answers(channel);
    tarvex::log::forwardTo(
        [&answers](const QString& text) { answers.send(MessageType::Log, text.toUtf8().toStdString()); });

    // The libraries' warnings would reach the workstation's console, not its log; what matters
    // of them comes back as the readers' own lines.
    gdcm::Trace::WarningOff();
    gdcm::Trace::DebugOff();
    allocateVoxelsInSharedMemory();
    loadWhatTheLibrariesRead();
    // Qt's image handlers are files of their own, which the wall would leave unopened. Loaded
    // before the job comes, whatever it is, so that a picture's open does not wait for them.
    readerjobs::loadPictureHandlers();

    Message message;
    std::string why;
    Job job;
    if (!channel.receive(message, why) || message.type != MessageType::Job || !decodeJob(message.payload, job, why)) {
        std::fprintf(stderr, "tarvex-reader: no job: %s\n", why.c_str());
        return 4;
    }
    // The folder is listed before the wall goes up, which leaves no folder to list.
    const std::vector<std::string> folderFiles =
        job.kind == JobKind::DicomFolder ? readerjobs::dicomFolderFiles(job.dicom.folder) : std::vector<std::string>();
    // The libraries' lines of a folder's files reach the log with a failure only (a volume
    // file's never: its reader says what failed in its own line); the call that
    // keeps them apart is not one the wall lets through. An export's never do: its failure is
    // said in the workstation's plain line, after the program has ended.
    if (job.kind == JobKind::DicomFolder || job.kind == JobKind::VolumeFile)
        dicomlines::keepApart();
    else if (job.kind == JobKind::DicomExport)
        dicomlines::keepApart(false);
    if (!confine(job, folderFiles, channelFd, capabilitiesKept))
        std::_Exit(5);
    const Done done = run(job, folderFiles, std::move(message.descriptor), answers);
    answers.send(MessageType::Done, encodeDone(done));
    // Whatever the libraries hold is the system's to take back; their destructors are not
    // needed (and run only the code this program exists to keep away).
    std::fflush(stdout);
    std::_Exit(0);
}
