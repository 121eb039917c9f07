#include "scene/io/reader/ReaderProcess.h"

#include "log/Log.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/reader/Confinement.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace readerio {

namespace {

    std::atomic<int> secondsOverride {0};
    std::atomic<uint64_t> slowestOverride {0};
    constexpr uint64_t kSlowestBytesPerSecond = 512 * 1024;
    std::atomic<bool> inProcess {false};

    constexpr int kPollMs = 50;
    // How long a program that closed its channel may take to exit before it is ended.
    constexpr int kExitGraceMs = 5000;

    QString besideFileOf(const void* address)
    {
        Dl_info info {};
        if (::dladdr(address, &info) == 0 || !info.dli_fname)
            return {};
        return QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath();
    }

    bool executable(const QString& path) { return !path.isEmpty() && ::access(QFile::encodeName(path), X_OK) == 0; }

    // Resident bytes of a process, 0 when unknown.
    uint64_t residentBytes(pid_t pid)
    {
        // Close-on-exec ("e"): another thread may be starting a program meanwhile.
        FILE* statm = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "re");
        if (!statm)
            return 0;
        unsigned long long total = 0, resident = 0;
        const bool read = std::fscanf(statm, "%llu %llu", &total, &resident) == 2;
        std::fclose(statm);
        return read ? uint64_t(resident) * uint64_t(::sysconf(_SC_PAGESIZE)) : 0;
    }

    // Waits for the program to end (at most `ms`, then ends it) and tells how it ended.
    QString reap(pid_t pid, int ms, bool& exitedCleanly)
    {
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid)
                break;
            if (r < 0 && errno != EINTR) {
                exitedCleanly = false;
                return QStringLiteral("could not be waited for");
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
                exitedCleanly = false;
                return QStringLiteral("did not exit after closing its channel");
            }
            ::usleep(2000);
        }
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

    void endNow(pid_t pid)
    {
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    }

    // A started program, ended and reaped on every way out of its run: a handler of its
    // answers may throw (an allocation that fails), and the program must not live on.
    class Running
    {
    public:
        explicit Running(pid_t pid)
            : pid_(pid)
        { }
        ~Running()
        {
            if (pid_ > 0)
                endNow(pid_);
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

        void end()
        {
            if (pid_ > 0)
                endNow(pid_);
            pid_ = -1;
        }
        // As reap() above.
        QString reapNow(int ms, bool& exitedCleanly)
        {
            const QString how = reap(pid_, ms, exitedCleanly);
            pid_ = -1;
            return how;
        }

    private:
        pid_t pid_;
    };

    // One log line of the program's: its text on one line, as plain text.
    QString logText(const std::string& payload)
    {
        QString text = QString::fromUtf8(payload.data(), int(std::min(payload.size(), kLargestText)));
        for (QChar& c : text) {
            if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar(0))
                c = QLatin1Char(' ');
        }
        return text;
    }

    // The program's environment: the workstation's, with the C library's allocator asked to
    // back its large blocks with huge pages when `hugePages`. The program starts afresh for
    // every job, so every page of what it reads is new to it and costs the kernel a fault; a
    // huge page takes the place of 512 of them. A mesh reader grows a few large arrays and
    // gains; the DICOM jobs keep their voxels in shared memory and allocate a slice's worth at
    // a time, where finding free huge pages (compacting memory) costs more than it saves.
    std::vector<std::string> programEnvironment(bool hugePages)
    {
        const std::string tunable = "glibc.malloc.hugetlb=1";
        std::string tunables;
        std::vector<std::string> entries;
        for (char** entry = environ; entry && *entry; ++entry) {
            if (std::strncmp(*entry, "GLIBC_TUNABLES=", 15) == 0)
                tunables = *entry;
            else
                entries.emplace_back(*entry);
        }
        if (hugePages)
            tunables = tunables.empty() ? "GLIBC_TUNABLES=" + tunable : tunables + ":" + tunable;
        if (!tunables.empty())
            entries.push_back(tunables);
        return entries;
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
            if (shown_ >= kOutputLinesShown) {
                ++notShown_;
                return;
            }
            ++shown_;
            QString shown = QString::fromLocal8Bit(text.data(), int(text.size()));
            for (QChar& c : shown)
                if (c.category() == QChar::Other_Control)
                    c = QLatin1Char(' ');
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

    // Starts the program in a session (and so a process group) of its own, away from the
    // workstation's terminal and its signals; its standard output and error go to `output`.
    pid_t spawn(const QString& program, int childEnd, bool hugePages, UniqueFd& output, QString& why)
    {
        int outputEnds[2];
        if (::pipe2(outputEnds, O_CLOEXEC) != 0) {
            why = QStringLiteral("could not be started: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return -1;
        }
        output.reset(outputEnds[0]);
        const UniqueFd theirOutput(outputEnds[1]);
        ::fcntl(output.get(), F_SETFL, ::fcntl(output.get(), F_GETFL) | O_NONBLOCK);
        std::vector<std::string> environment = programEnvironment(hugePages);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const QByteArray path = QFile::encodeName(program);
        const std::string parent = std::to_string(::getpid());
        char* argv[] = {const_cast<char*>(path.constData()), const_cast<char*>("--channel"), const_cast<char*>("3"),
            const_cast<char*>("--parent"), const_cast<char*>(parent.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, theirOutput.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, theirOutput.get(), 2);
        posix_spawn_file_actions_adddup2(&actions, childEnd, 3);
        // Nothing else of the workstation's goes with it: a file opened without close-on-exec
        // (the image library's writers open theirs so, on any thread) would be in reach of a
        // library taken over by the file it reads.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        // Signals the workstation blocks or handles on some thread start plain in the program.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, path.constData(), &actions, &attr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (error != 0) {
            why = QStringLiteral("could not be started: %1").arg(QString::fromLocal8Bit(std::strerror(error)));
            return -1;
        }
        return pid;
    }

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

std::vector<std::string> filesOfFailure(const RunEnd& end) { return end.lastTouched.files; }

bool takeAnswer(Message& m, AnswerState& state, LoadMonitor* monitor, const AnswerHandler& handle, QString& why)
{
    std::string refusal;
    // Talk is no progress: only a message that shows work done moves the limit on.
    state.advanced = false;
    switch (m.type) {
    case MessageType::Log:
        LOG << logText(m.payload);
        return true;
    case MessageType::Progress: {
        PayloadReader r(m.payload);
        const uint32_t percent = r.u32();
        if (!r.whole() || percent > 100) {
            why = QStringLiteral("sent a progress the workstation does not accept");
            return false;
        }
        state.advanced = percent > state.progress;
        state.progress = percent;
        if (monitor)
            monitor->reportProgress(percent);
        return true;
    }
    case MessageType::Touching: {
        Touching touching;
        if (!decodeTouching(m.payload, touching)) {
            why = QStringLiteral("sent a note the workstation does not accept");
            return false;
        }
        const Touching& last = state.end.lastTouched;
        state.advanced = touching.files != last.files || touching.seriesId != last.seriesId;
        state.end.lastTouched = std::move(touching);
        state.progress = 0;
        // Another step: its bytes, if many, come with its own Work message.
        state.stepBytes = 0;
        return true;
    }
    case MessageType::Work: {
        Work work;
        if (!decodeWork(m.payload, work)) {
            why = QStringLiteral("sent a note the workstation does not accept");
            return false;
        }
        state.advanced = work.done > state.workDone;
        state.workDone = std::max(state.workDone, work.done);
        state.stepBytes = work.next;
        return true;
    }
    case MessageType::Volume:
    case MessageType::Mesh:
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
    const QString program = readerProgramPath();
    if (program.isEmpty()) {
        end.why = QStringLiteral("%1 is not installed beside the workstation").arg(QLatin1String(kReaderProgramName));
        return end;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        end.why = QStringLiteral("could not be started: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return end;
    }
    UniqueFd mine(pair[0]);
    // A descriptor that is 3 already would keep its close-on-exec flag through the dup2.
    UniqueFd theirs(pair[1] == 3 ? ::fcntl(pair[1], F_DUPFD_CLOEXEC, 4) : pair[1]);
    if (pair[1] == 3)
        ::close(3);
    UniqueFd outputFd;
    const pid_t pid = spawn(program, theirs.get(), job.kind == JobKind::Mesh, outputFd, end.why);
    theirs.reset();
    if (pid < 0)
        return end;
    // Ends after the program (declared before it): what it wrote last is read once it is gone.
    ProgramOutput output(std::move(outputFd));
    Running running(pid);
    ::fcntl(mine.get(), F_SETFL, ::fcntl(mine.get(), F_GETFL) | O_NONBLOCK);
    Channel channel(std::move(mine));

    auto fail = [&](const QString& why) {
        running.end();
        end.kind = RunEnd::Kind::Failed;
        end.why = why;
        return end;
    };
    QString why;
    const int beside = descriptor(why);
    if (beside < 0 && !why.isEmpty())
        return fail(why);
    if (!channel.send(MessageType::Job, encodeJob(job), beside))
        return fail(QStringLiteral("did not take its job"));

    const uint64_t memoryLimit = largestAnswerBytes();
    const auto noProgress = std::chrono::seconds(noProgressSeconds());
    const uint64_t slowest = slowestBytesPerSecond();
    auto lastProgress = std::chrono::steady_clock::now();
    AnswerState state;
    std::vector<Message> messages;
    for (;;) {
        if (monitor && monitor->stopRequested()) {
            running.end();
            end.kind = RunEnd::Kind::Stopped;
            return end;
        }
        pollfd p[2] = {{channel.fd(), POLLIN, 0}, {output.fd(), POLLIN, 0}};
        ::poll(p, 2, kPollMs);
        output.read();
        messages.clear();
        std::string why;
        // A bounded part of what waits, each turn: however fast the program writes, the stop
        // and the limits are looked at between turns.
        const Channel::Read read = channel.readAvailable(messages, why);
        for (Message& m : messages) {
            // A stop asked for while this batch was read (by a progress report in it) hands
            // out nothing more.
            if (monitor && monitor->stopRequested()) {
                running.end();
                end.kind = RunEnd::Kind::Stopped;
                return end;
            }
            QString refusal;
            if (!takeAnswer(m, state, monitor, handle, refusal)) {
                const RunEnd sofar = state.end;
                end = sofar;
                return fail(refusal);
            }
            if (state.advanced)
                lastProgress = std::chrono::steady_clock::now();
        }
        end.lastTouched = state.end.lastTouched;
        if (read == Channel::Read::Broken)
            return fail(
                QStringLiteral("sent an answer the workstation does not accept: %1").arg(QString::fromStdString(why)));
        if (read == Channel::Read::Closed) {
            bool clean = false;
            const QString how = running.reapNow(kExitGraceMs, clean);
            end = state.end;
            if (clean && state.doneSeen) {
                end.kind = RunEnd::Kind::Finished;
                return end;
            }
            end.kind = RunEnd::Kind::Failed;
            end.why = how;
            return end;
        }
        // The bytes of the call the program is in, at the slowest rate a disk moves them.
        // (A day at most: the number is the program's.)
        const auto allowed = noProgress + std::chrono::milliseconds(int64_t(
                                              1000.0 * std::min(double(state.stepBytes) / double(slowest), 86400.0)));
        if (std::chrono::steady_clock::now() - lastProgress > allowed)
            return fail(QStringLiteral("made no progress for %1 s")
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(allowed).count()));
        const uint64_t resident = residentBytes(pid);
        if (resident > memoryLimit)
            return fail(QStringLiteral("took more than %1 MB of memory").arg(memoryLimit >> 20));
    }
}

} // namespace readerio
