#include "scene/io/reader/ReaderProcess.h"

#include "log/Log.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/reader/Confinement.h"
#include "scene/io/reader/ProgramLife.h"
#include "scene/io/reader/ReaderJobs.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace readerio {

namespace {

    std::atomic<int> secondsOverride {0};
    std::atomic<uint64_t> slowestOverride {0};
    constexpr uint64_t kSlowestBytesPerSecond = 512 * 1024;
    std::atomic<bool> inProcess {false};

    constexpr int kPollMs = 50;
    // How long a program that closed its channel may take to exit before it is ended.
    constexpr int kExitGraceMs = 5000;
    // How long a program its job could not be sent to may take to tell how it ended.
    constexpr int kJobRefusedGraceMs = 1000;
    constexpr const char* kDidNotExit = "did not exit after closing its channel";

    QString besideFileOf(const void* address)
    {
        Dl_info info {};
        if (::dladdr(address, &info) == 0 || !info.dli_fname)
            return {};
        return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
    }

    bool executable(const QString& path) { return !path.isEmpty() && ::access(QFile::encodeName(path), X_OK) == 0; }

    // ---- ending a program ----

    // Waits for the program to end (at most `ms`, then ends it) and tells how it ended.
    QString reap(pid_t pid, int pidfd, int ms, bool& exitedCleanly)
    {
        int status = 0;
        if (!waitAtMost(pid, pidfd, ms, status)) {
            endNow(pid, pidfd);
            exitedCleanly = false;
            return QLatin1String(kDidNotExit);
        }
        if (pidfd >= 0)
            ::close(pidfd);
        exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // The confinement ends the program with SIGSYS when it tries what it may not do.
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
            return QStringLiteral("was ended for trying what it is not allowed to do (signal %1)").arg(SIGSYS);
        if (WIFSIGNALED(status))
            return QStringLiteral("was ended by signal %1 (%2)")
                .arg(WTERMSIG(status))
                .arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))));
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            return QStringLiteral("ended with exit code %1").arg(WEXITSTATUS(status));
        return QStringLiteral("ended before it finished");
    }

    // Whether the program's process has ended (and waits to be reaped): its channel may still be
    // open in another process.
    bool programGone(pid_t pid)
    {
        siginfo_t info {};
        return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }

    // A path the program named, for a line of the log: quoted, on one line, bounded.
    QString shownPath(const std::string& path)
    {
        constexpr size_t kLongestShown = 300;
        QString shown = QFile::decodeName(QByteArray::fromStdString(path.substr(0, kLongestShown)));
        for (QChar& c : shown)
            if (!c.isPrint())
                c = QLatin1Char('?');
        if (path.size() > kLongestShown)
            shown += QStringLiteral("...");
        return QLatin1Char('"') + shown + QLatin1Char('"');
    }

    // One log line of the program's: its text on one line, as plain text.
    QString logText(const std::string& payload)
    {
        // A line long enough for any path the program may name.
        constexpr size_t kLongestLine = 8192;
        // The log shows a line break or a control character in it as an escape.
        return QString::fromUtf8(payload.data(), int(std::min(payload.size(), kLongestLine)));
    }

    // What the program writes on its standard output and error (a library's warnings, a
    // sanitizer's report): read into the log as the program's lines, the first of a run and a
    // count of the rest, never onto the workstation's terminal. The program's note of what its
    // confinement held (Confinement.h) is not shown as it is: the workstation says once a run
    // of the workstation, in its own words, what a kernel did not let the program confine.
    class ProgramOutput
    {
    public:
        explicit ProgramOutput(UniqueFd fd)
            : fd_(std::move(fd))
        { }
        ~ProgramOutput()
        {
            // The program has ended: what it wrote waits in the pipe (a bounded amount, in case
            // something else still holds the pipe's other end).
            read(kOutputBytesAtEnd);
            if (!partial_.empty())
                line(std::move(partial_));
            if (notShown_ > 0)
                LOG << QStringLiteral("The reader program wrote %1 more lines, not shown").arg(notShown_);
        }
        ProgramOutput(const ProgramOutput&) = delete;
        ProgramOutput& operator=(const ProgramOutput&) = delete;

        // -1 once the program's side is closed (poll passes over it).
        int fd() const { return open_ ? fd_.get() : -1; }

        // Takes what waits, at most `most` bytes, without waiting.
        void read(size_t most = kOutputBytesPerTurn)
        {
            char buffer[16384];
            for (size_t taken = 0; open_ && taken < most;) {
                const ssize_t n = ::read(fd_.get(), buffer, std::min(sizeof buffer, most - taken));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0 || (n < 0 && errno != EAGAIN))
                    open_ = false;
                if (n <= 0)
                    return;
                taken += size_t(n);
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == '\n') {
                        line(std::move(partial_));
                        partial_.clear();
                    } else if (partial_.size() < kOutputLineBytes) {
                        partial_.push_back(buffer[i]);
                    }
                }
            }
        }

    private:
        static constexpr size_t kOutputBytesPerTurn = 64 << 10;
        static constexpr size_t kOutputBytesAtEnd = 1 << 20;
        static constexpr size_t kOutputLineBytes = 1000;
        static constexpr int kOutputLinesShown = 20;

        void line(std::string text)
        {
            if (text.rfind(readerconfine::kConfinementNotePrefix, 0) == 0 && !noteSeen_) {
                noteSeen_ = true;
                sayWhatIsNotConfined(text);
                return;
            }
            // A blank line of a library's (its messages end with a line break of their own) says
            // nothing and is neither shown nor counted.
            if (text.find_first_not_of(" \t\r") == std::string::npos)
                return;
            if (shown_ >= kOutputLinesShown) {
                ++notShown_;
                return;
            }
            ++shown_;
            const QString shown = QString::fromLocal8Bit(text.data(), int(text.size()));
            LOG << QStringLiteral("The reader program wrote: %1").arg(shown);
        }

        // Once a run of the workstation for each shape of what is missing.
        static void sayWhatIsNotConfined(const std::string& note)
        {
            static std::atomic<unsigned> said {0};
            const bool files = note.find("files=none") != std::string::npos;
            const bool calls = note.find("calls=none") != std::string::npos;
            if (!files && !calls)
                return;
            const unsigned shape = files && calls ? 1u : files ? 2u : 4u;
            if (said.fetch_or(shape) & shape)
                return;
            if (files && calls)
                LOG << "The reader program runs unconfined: this system's kernel offers neither Landlock nor a "
                       "seccomp filter, so a file that takes over the image or mesh library in it can read and "
                       "change any of your files, reach the network and start programs";
            else if (files)
                LOG << "The reader program is not kept to the files it is given: this system's kernel offers no "
                       "Landlock, so a file that takes over the image or mesh library in it can read any of your "
                       "files (and, while it saves a DICOM series, write them); it still cannot reach the network, "
                       "start programs or, while it reads, write";
            else
                LOG << "The reader program's system calls are not filtered: this system's kernel offers no seccomp "
                       "filter, so a file that takes over the image or mesh library in it can reach the network "
                       "and start programs; it still sees only the files it is given";
        }

        UniqueFd fd_;
        bool open_ = true;
        bool noteSeen_ = false;
        std::string partial_;
        int shown_ = 0;
        uint64_t notShown_ = 0;
    };

    // A started program, ended and reaped on every way out of its run: a handler of its
    // answers may throw (an allocation that fails), and the program must not live on.
    class Running
    {
    public:
        Running(pid_t pid, int pidfd)
            : pid_(pid)
            , pidfd_(pidfd)
            , memory_(std::make_unique<MemoryWatch>(pid_, pidfd_))
        { }
        ~Running()
        {
            memory_.reset();
            if (pid_ > 0)
                endNow(pid_, pidfd_);
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

        MemoryWatch& memory() { return *memory_; }

        // The watch, which may signal the program, stops before the program is reaped (its
        // process id is then free to be taken again).
        void end()
        {
            memory_->stop();
            if (pid_ > 0)
                endNow(pid_, pidfd_);
            pid_ = -1;
            pidfd_ = -1;
        }
        // As reap() above.
        QString reapNow(int ms, bool& exitedCleanly)
        {
            memory_->stop();
            const QString how = reap(pid_, pidfd_, ms, exitedCleanly);
            pid_ = -1;
            pidfd_ = -1;
            return how;
        }

    private:
        pid_t pid_;
        int pidfd_;
        std::unique_ptr<MemoryWatch> memory_;
    };

} // namespace

QString readerProgramPath()
{
    const QByteArray configured = qgetenv("TARVEX_READER");
    if (!configured.isEmpty())
        return executable(QFile::decodeName(configured)) ? QFile::decodeName(configured) : QString();
    const QString name = QString::fromLatin1(kReaderProgramName);
    const QString besideLibrary = besideFileOf(reinterpret_cast<const void*>(&readerProgramPath));
    if (!besideLibrary.isEmpty() && executable(besideLibrary + QLatin1Char('/') + name))
        return besideLibrary + QLatin1Char('/') + name;
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString besideProgram = QFileInfo(self).absolutePath() + QLatin1Char('/') + name;
    return executable(besideProgram) ? besideProgram : QString();
}

int noProgressSeconds()
{
    if (secondsOverride > 0)
        return secondsOverride;
    const int configured =
        QCoreApplication::instance() ? QSettings().value(QStringLiteral("reader/noProgressSeconds"), 60).toInt() : 60;
    return configured > 0 ? configured : 60;
}

void setNoProgressSecondsOverride(int seconds) { secondsOverride = seconds; }

uint64_t slowestBytesPerSecond()
{
    if (slowestOverride > 0)
        return slowestOverride;
    const qlonglong configured =
        QCoreApplication::instance()
            ? QSettings()
                  .value(QStringLiteral("reader/slowestBytesPerSecond"), qlonglong(kSlowestBytesPerSecond))
                  .toLongLong()
            : qlonglong(kSlowestBytesPerSecond);
    return configured > 0 ? uint64_t(configured) : kSlowestBytesPerSecond;
}

void setSlowestBytesPerSecondOverride(uint64_t bytesPerSecond) { slowestOverride = bytesPerSecond; }

void setReadersInProcess(bool here) { inProcess = here; }

bool readersInProcess() { return inProcess; }

uint64_t jobBytes(const Job& job)
{
    // A file costs at least this much: opening it, reading its head, on a share a few round
    // trips (1/8 s at the slowest rate).
    constexpr uint64_t kFileAtLeast = 64 * 1024;
    uint64_t bytes = 0;
    const auto add = [&bytes](uint64_t more) {
        bytes =
            more > std::numeric_limits<uint64_t>::max() - bytes ? std::numeric_limits<uint64_t>::max() : bytes + more;
    };
    switch (job.kind) {
    case JobKind::DicomFolder:
        if (DIR* dir = ::opendir(job.dicom.folder.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                struct stat st;
                if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
                    add(std::max(uint64_t(st.st_size), kFileAtLeast));
            }
            ::closedir(dir);
        }
        break;
    case JobKind::Mesh:
    case JobKind::Picture: {
        const std::string& path = job.kind == JobKind::Mesh ? job.mesh.path : job.picture.path;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            add(std::max(uint64_t(st.st_size), kFileAtLeast));
        break;
    }
    case JobKind::VolumeFile: {
        std::vector<std::string> files = job.volumeFile.dataFiles;
        files.push_back(job.volumeFile.path);
        for (const std::string& path : files) {
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                add(std::max(uint64_t(st.st_size), kFileAtLeast));
        }
        break;
    }
    case JobKind::DicomExport: {
        const uint64_t* size = job.dicomExport.size;
        if (size[0] <= kLargestSide && size[1] <= kLargestSide && size[2] <= kLargestSide)
            add(size[2] * (size[0] * size[1] * sizeof(short) + kFileAtLeast));
        break;
    }
    }
    // Twice over: a file is read by the folder's scan and by its series', a file written is
    // then brought to the disk.
    add(bytes);
    return bytes;
}

JobFiles::JobFiles(const Job& job)
    : kind_(job.kind)
    , known_(true)
{
    switch (job.kind) {
    case JobKind::DicomFolder: {
        // As the program names them: each name as Qt decodes it, encoded again, in the folder as
        // QDir has it.
        const QDir folder(QDir::cleanPath(QFile::decodeName(QByteArray::fromStdString(job.dicom.folder))));
        folder_ = QFile::encodeName(folder.path()).toStdString();
        if (folder_.empty() || folder_.back() != '/')
            folder_ += '/';
        for (const QString& name :
            folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            names_.insert(QFile::encodeName(name).toStdString());
        break;
    }
    case JobKind::Mesh:
        file_ = job.mesh.path;
        break;
    case JobKind::Picture:
        file_ = job.picture.path;
        break;
    case JobKind::VolumeFile:
        // Whole paths: a MetaImage's voxel files may lie in other folders than its header.
        file_ = job.volumeFile.path;
        names_.insert(job.volumeFile.libraryPath);
        names_.insert(job.volumeFile.dataFiles.begin(), job.volumeFile.dataFiles.end());
        names_.erase(file_);
        break;
    case JobKind::DicomExport: {
        // The slices the workstation made before the job, by the names it made them under.
        file_ = job.dicomExport.folder;
        folder_ = file_ + '/';
        for (const std::string& path : readerjobs::dicomSliceFiles(job.dicomExport))
            names_.insert(path.substr(folder_.size()));
        break;
    }
    }
}

bool JobFiles::has(const std::string& path)
{
    if (!known_)
        return false;
    if (!file_.empty() && path == file_)
        return true;
    if (kind_ == JobKind::VolumeFile)
        return names_.count(path) > 0;
    if (folder_.empty() || path.size() <= folder_.size() || path.compare(0, folder_.size(), folder_) != 0)
        return false;
    const std::string name = path.substr(folder_.size());
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    if (names_.count(name) > 0)
        return true;
    if (kind_ != JobKind::DicomFolder)
        return false;
    // Not listed when the job was made: a file added to the folder since is there now.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    names_.insert(name);
    return true;
}

size_t JobFiles::count() const
{
    if (!known_)
        return 0;
    return names_.size() + (file_.empty() ? 0 : 1);
}

std::vector<std::string> filesOfFailure(const RunEnd& end)
{
    // A program that lied is not believed on what it was on either.
    return end.protocolFault ? std::vector<std::string>() : end.lastTouched.files;
}

bool takeAnswer(Message& m, AnswerState& state, LoadMonitor* monitor, const AnswerHandler& handle, QString& why)
{
    std::string refusal;
    // Talk is no progress: only a message that shows work done moves the limit on.
    state.advanced = false;
    switch (m.type) {
    case MessageType::Log:
        // The first lines of a run, then a count (runReader says it at the end).
        if (state.loggedLines < kLoggedLinesARun) {
            ++state.loggedLines;
            LOG << logText(m.payload);
        } else {
            ++state.linesLeftOut;
        }
        return true;
    case MessageType::Progress: {
        PayloadReader r(m.payload);
        const uint32_t percent = r.u32();
        if (!r.whole() || percent > 100) {
            why = QStringLiteral("sent a progress the workstation does not accept");
            return false;
        }
        state.advanced = percent > state.progress;
        // Only values that rise reach the bar, and one start from below for each step: notes
        // that go back and forth (or repeat) would each become work on the thread of the
        // window, as fast as the program writes.
        bool shown = state.advanced;
        if (!shown && state.startsLeft > 0) {
            --state.startsLeft;
            state.progress = percent;
            shown = true;
        }
        state.progress = std::max(state.progress, percent);
        if (monitor && shown)
            monitor->reportProgress(percent);
        return true;
    }
    case MessageType::Touching: {
        Touching touching;
        // No more names than the job has files, each once: refused before the names are read.
        if (!decodeTouching(m.payload, touching, state.files.count())) {
            why = QStringLiteral("sent a note the workstation does not accept");
            return false;
        }
        // Only the job's files: a name made up is no work, and a program that makes names up is
        // not believed on anything else.
        for (const std::string& file : touching.files) {
            if (!state.files.has(file)) {
                why = QStringLiteral("named a file that is not one of its job's: %1").arg(shownPath(file));
                return false;
            }
        }
        // A file counts once in the folder's scan (no series) and once more in a series' read,
        // whichever series is named: notes that go back and forth between files, or name a file
        // in ever new series, are no work.
        constexpr size_t kLargestTouched = size_t(1) << 20;
        bool fresh = false;
        for (const std::string& file : touching.files) {
            if (state.touched.size() >= kLargestTouched)
                break;
            const uint64_t key = std::hash<std::string>()(file + (touching.seriesId.empty() ? '\0' : '\1'));
            fresh = state.touched.insert(key).second || fresh;
        }
        state.advanced = fresh;
        state.end.lastTouched = std::move(touching);
        // Another step: its progress starts from 0, its bytes, if many, come with its own
        // Work message.
        if (fresh) {
            state.progress = 0;
            ++state.startsLeft;
        }
        state.stepBytes = 0;
        return true;
    }
    case MessageType::Work: {
        Work work;
        if (!decodeWork(m.payload, work)) {
            why = QStringLiteral("sent a note the workstation does not accept");
            return false;
        }
        // Bytes done count up to those announced; bytes announced up to what the job can move.
        const uint64_t done = std::min(work.done, state.announced);
        state.advanced = done > state.workDone;
        state.workDone = std::max(state.workDone, done);
        state.stepBytes = std::min(work.next, state.jobBytes);
        const uint64_t reach = state.stepBytes > state.jobBytes - std::min(state.jobBytes, state.workDone)
                                   ? state.jobBytes
                                   : state.workDone + state.stepBytes;
        state.announced = std::max(state.announced, reach);
        return true;
    }
    case MessageType::Volume:
    case MessageType::Mesh:
    case MessageType::Picture:
    case MessageType::VolumeFile:
        if (!handle || !handle(m, refusal)) {
            why = QStringLiteral("sent an answer the workstation does not accept: %1")
                      .arg(QString::fromStdString(refusal.empty() ? std::string("none was asked for") : refusal));
            return false;
        }
        state.advanced = true;
        return true;
    case MessageType::Done:
        if (state.doneSeen || !decodeDone(m.payload, state.end.done)) {
            why = QStringLiteral("sent an end the workstation does not accept");
            return false;
        }
        state.doneSeen = true;
        state.advanced = true;
        return true;
    case MessageType::Job:
        break;
    }
    why = QStringLiteral("sent a message the workstation does not accept");
    return false;
}

RunEnd runReader(const Job& job, int descriptor, LoadMonitor* monitor, const AnswerHandler& handle)
{
    return runReader(
        job, [descriptor](QString&) { return descriptor; }, monitor, handle);
}

RunEnd runReader(
    const Job& job, const JobDescriptorMaker& descriptor, LoadMonitor* monitor, const AnswerHandler& handle)
{
    RunEnd end;
    const QString programPath = readerProgramPath();
    if (programPath.isEmpty()) {
        end.why = QStringLiteral("%1 is not installed beside the workstation").arg(QLatin1String(kReaderProgramName));
        return end;
    }
    // A program that has no room even for its start is not started: the watch would end it
    // at once, for a cause it would not name as plainly.
    if (const MemoryRoom room = memoryRoom(); room.budget < heldByPrograms() + kLeastProgramBytes) {
        const uint64_t held = heldByPrograms();
        end.why = QStringLiteral("was not started: too little memory is left for it (the reader programs may hold "
                                 "%1 MB, half of %2%3)")
                      .arg(megabytes(room.budget), room.halfOf,
                          held > 0 ? QStringLiteral(", and hold %1 MB already").arg(megabytes(held)) : QString());
        end.endedByWorkstation = true;
        return end;
    }
    // While it lasts, no program is started to be kept ready (they would take processors
    // from this one).
    const RunUnderway underway;
    StartedProgram program;
    if (!startProgram(programPath, job.kind == JobKind::Mesh, program, end.why))
        return end;
    const pid_t pid = program.pid;
    UniqueFd mine = std::move(program.channel);
    UniqueFd outputFd = std::move(program.output);
    // Ends after the program (declared before it): what it wrote last is read once it is gone.
    ProgramOutput output(std::move(outputFd));
    AnswerState state;
    // The job's files as the workstation knows them, listed before the program lists its folder.
    state.files = JobFiles(job);
    // The lines the program wrote past those logged are counted, whichever way the run ends.
    struct LeftOutLines
    {
        const AnswerState& state;
        ~LeftOutLines()
        {
            if (state.linesLeftOut == 0)
                return;
            try {
                LOG << QStringLiteral("%1 more lines of the reader program were left out").arg(state.linesLeftOut);
            } catch (...) { }
        }
    } leftOut {state};
    Running running(pid, program.pidfd);
    MemoryWatch& memory = running.memory();
    ::fcntl(mine.get(), F_SETFL, ::fcntl(mine.get(), F_GETFL) | O_NONBLOCK);
    Channel channel(std::move(mine));

    auto fail = [&](const QString& why) {
        running.end();
        end.kind = RunEnd::Kind::Failed;
        end.why = why;
        end.endedByWorkstation = true;
        return end;
    };
    // It said what the workstation does not take: what it said it was on counts for nothing.
    auto protocolFault = [&](const QString& why) {
        end = state.end;
        end.protocolFault = true;
        return fail(why);
    };
    // Its process has ended, or closed the channel: reaped (ended where it does not exit).
    auto reaped = [&] {
        bool clean = false;
        const QString how = running.reapNow(kExitGraceMs, clean);
        end = state.end;
        if (clean && state.doneSeen) {
            end.kind = RunEnd::Kind::Finished;
            return end;
        }
        end.kind = RunEnd::Kind::Failed;
        end.why = how;
        end.endedByWorkstation = how == QLatin1String(kDidNotExit);
        return end;
    };
    auto stopped = [&] {
        running.end();
        end.kind = RunEnd::Kind::Stopped;
        end.endedByWorkstation = true;
        return end;
    };
    auto overBudget = [&] { return memory.why(); };
    QString why;
    const int beside = descriptor(why);
    if (beside < 0 && !why.isEmpty())
        return fail(why);
    memory.given(beside);
    if (!channel.send(MessageType::Job, encodeJob(job), beside)) {
        // Ended before it was given its job: by the memory watch (while what goes beside the job
        // was made), or by itself.
        memory.check();
        if (memory.exceeded() > 0)
            return fail(overBudget());
        bool clean = false;
        const QString how = running.reapNow(kJobRefusedGraceMs, clean);
        end.kind = RunEnd::Kind::Failed;
        const bool alive = how == QLatin1String(kDidNotExit);
        end.why = alive ? QStringLiteral("did not take its job") : how + QStringLiteral(" before it took its job");
        end.endedByWorkstation = alive;
        return end;
    }

    const auto noProgress = std::chrono::seconds(noProgressSeconds());
    const uint64_t slowest = slowestBytesPerSecond();
    state.jobBytes = jobBytes(job);
    // The longest the job may take once the program has started (it has said something):
    // what the job can move at the slowest rate, and the no-progress limit twice (for the
    // work that moves no bytes, and for the last step).
    auto started = std::chrono::steady_clock::now();
    const auto ceiling =
        2 * noProgress +
        std::chrono::milliseconds(int64_t(1000.0 * std::min(double(state.jobBytes) / double(slowest), 30.0 * 86400.0)));
    auto lastProgress = started;
    bool spoken = false;
    bool dataLimited = false;
    std::vector<Message> messages;
    for (;;) {
        if (monitor && monitor->stopRequested())
            return stopped();
        memory.check();
        if (memory.exceeded() > 0)
            return fail(overBudget());
        // The process itself is watched too: one that handed its channel on, or left it open in
        // a child, does not hold the run once it has ended.
        pollfd p[3] = {{channel.fd(), POLLIN, 0}, {output.fd(), POLLIN, 0}, {program.pidfd, POLLIN, 0}};
        ::poll(p, 3, kPollMs);
        // Looked at before the channel is read: what it wrote before it went is there by then.
        // What it left holding the channel goes with it (its group is its own while it is not
        // reaped).
        const bool gone = programGone(pid);
        if (gone)
            ::kill(-pid, SIGKILL);
        output.read();
        messages.clear();
        std::string why;
        // A bounded part of what waits, each turn: however fast the program writes, the stop
        // and the limits are looked at between turns.
        const Channel::Read read = channel.readAvailable(messages, why);
        memory.waiting(channel.waitingDescriptor());
        if (!spoken && !messages.empty()) {
            spoken = true;
            started = std::chrono::steady_clock::now();
        }
        if (!dataLimited && !messages.empty()) {
            // It has started (and said so): its own limits on the memory it takes.
            limitMemory(pid, memory.givenBytes());
            dataLimited = true;
        }
        for (Message& m : messages) {
            // A stop asked for while this batch was read (by a progress report in it) hands
            // out nothing more.
            if (monitor && monitor->stopRequested())
                return stopped();
            if (memory.exceeded() > 0)
                return fail(overBudget());
            QString refusal;
            if (!takeAnswer(m, state, monitor, handle, refusal))
                return protocolFault(refusal);
            if (state.advanced)
                lastProgress = std::chrono::steady_clock::now();
        }
        end.lastTouched = state.end.lastTouched;
        if (memory.exceeded() > 0)
            return fail(overBudget());
        if (read == Channel::Read::Broken)
            return protocolFault(
                QStringLiteral("sent an answer the workstation does not accept: %1").arg(QString::fromStdString(why)));
        // Closed, or its process gone and all it wrote read.
        if (read == Channel::Read::Closed || (gone && messages.empty()))
            return reaped();
        const auto now = std::chrono::steady_clock::now();
        // The bytes of the call the program is in, at the slowest rate a disk moves them.
        const auto allowed = noProgress + std::chrono::milliseconds(int64_t(
                                              1000.0 * std::min(double(state.stepBytes) / double(slowest), 86400.0)));
        if (now - lastProgress > allowed)
            return fail(QStringLiteral("made no progress for %1 s")
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(allowed).count()));
        if (spoken && now - started > ceiling)
            return fail(QStringLiteral("took longer than the %1 s its job may take")
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(ceiling).count()));
    }
}

} // namespace readerio
