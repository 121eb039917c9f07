#include "scene/io/reader/ProgramLife.h"

#include "log/Log.h"
#include "scene/io/reader/ReaderProcess.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace readerio {

namespace {

    // A descriptor of the process (pidfd) where the kernel has them, else -1: signals sent
    // through it reach that process and no other, and it can be waited on with poll.
    int openPidfd(pid_t pid)
    {
#if defined(SYS_pidfd_open)
        return int(::syscall(SYS_pidfd_open, pid, 0));
#else
        (void)pid;
        return -1;
#endif
    }

    // How long an ended program may take to go before it is left to a reaper: a process in
    // uninterruptible sleep (a write on a failing disk, a hard network mount) cannot die until
    // the call returns, which may be never.
    constexpr int kEndGraceMs = 300;

    // What a program waiting for its job holds of its own (the libraries' set-up), rounded up.
    constexpr uint64_t kWaitingProgramBytes = uint64_t(16) << 20;

    // A program that did not go in time is reaped by a thread of its own whenever it goes:
    // no caller waits for it, and it leaves no zombie once it has gone.
    void leaveToReaper(pid_t pid, int pidfd)
    {
        LOG << QStringLiteral("The reader program (process %1) did not end when it was told to; it is left to end "
                              "in the background")
                   .arg(pid);
        try {
            std::thread([pid, pidfd] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
                if (pidfd >= 0)
                    ::close(pidfd);
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the process stays a zombie once it goes, which is better
            // than waiting for it here.
            if (pidfd >= 0)
                ::close(pidfd);
        }
    }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
#else
    constexpr bool kSanitized = false;
#endif

    // A locale's name as the C library looks it up ("de_DE.UTF-8", "sr_RS@latin"; LANGUAGE a list
    // of them joined by ':'), short. Any other text of the session is not passed on: the names
    // reach the C library's file lookups before the program's wall is up.
    bool isLocaleName(const char* value, bool list)
    {
        const size_t length = std::strlen(value);
        if (length == 0 || length > 64)
            return false;
        return std::all_of(value, value + length, [list](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                   c == '@' || c == '-' || (list && c == ':');
        });
    }

    // A time zone as a name of the zone data ("Europe/Oslo", ":Europe/Oslo") or a rule of the
    // C library's own ("CET-1CEST,M3.5.0,M10.5.0/3"), never a path of its own choosing: no
    // leading '/', no "..", short.
    bool isZoneName(const char* value)
    {
        std::string zone(value);
        if (!zone.empty() && zone[0] == ':')
            zone.erase(0, 1);
        if (zone.empty() || zone.size() > 64 || zone[0] == '/' || zone.find("..") != std::string::npos)
            return false;
        return std::all_of(zone.begin(), zone.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '/' ||
                   c == '+' || c == '-' || c == ',' || c == '.' || c == ':' || c == '<' || c == '>';
        });
    }

    // Whether the program is given the variable `entry` ("NAME=value") of the workstation's
    // environment. Only what it and its libraries read: the language and the time zone (the
    // names and dates of an export, the file names' encoding), each only when its value is such
    // a name, a sanitized build's options (the
    // program is sanitized when the workstation is), and in a build with the tests their hooks
    // (the shipped program reads none of them). Nothing else of the session: a library a file
    // takes over would find its secrets (a token, a home folder) and hand them back as a
    // volume's text.
    bool passedOn(const char* entry)
    {
        const char* equals = std::strchr(entry, '=');
        if (!equals)
            return false;
        const std::string name(entry, size_t(equals - entry));
        auto startsWith = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
        if (name == "LANG" || name == "LANGUAGE" || startsWith("LC_"))
            return isLocaleName(equals + 1, name == "LANGUAGE");
        if (name == "TZ")
            return isZoneName(equals + 1);
        if (kSanitized &&
            (name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS" ||
                name == "ASAN_SYMBOLIZER_PATH" || name == "UBSAN_SYMBOLIZER_PATH" || name == "LLVM_SYMBOLIZER_PATH"))
            return true;
#if defined(TARVEX_EXPORT_TEST_SWITCHES)
        // TARVEX_READER_TEST_* and TARVEX_STANDIN*, matched in parts: the shipped program links
        // this file too, and holds no hook's name whole (the tests look for one in it).
        if (startsWith("TARVEX_") && (name.compare(7, 6, "READER") == 0 ? name.compare(13, 6, "_TEST_") == 0
                                                                        : name.compare(7, 7, "STANDIN") == 0))
            return true;
#endif
        return false;
    }

    // The program's environment: what passedOn lets through of the workstation's, and the C
    // library's tunables the workstation sets itself, never the session's (the C library parses
    // them before a line of the program runs, and a value passed on whole carries any text): its
    // allocator asked to back large blocks with huge pages when `hugePages`. The program starts
    // afresh for every job, so every page of what it reads is new to it and costs the kernel a
    // fault; a huge page takes the place of 512 of them. A mesh reader grows a few large arrays
    // and gains; the DICOM jobs keep their voxels in shared memory and allocate a slice's worth
    // at a time, where finding free huge pages (compacting memory) costs more than it saves.
    // The mesh reader's allocator also keeps what it frees for the next arrays: blocks up to
    // 32 MiB (the most it takes) come from its heap, not from mappings of their own handed back
    // at once, and its heap is never trimmed (the program ends with its job). The reader's arrays
    // for the file's corners, freed once it has merged them, then hold the mesh built after, in
    // pages already faulted in.
    std::vector<std::string> programEnvironment(bool hugePages)
    {
        std::vector<std::string> entries;
        for (char** entry = environ; entry && *entry; ++entry)
            if (passedOn(*entry))
                entries.emplace_back(*entry);
        if (hugePages)
            entries.emplace_back("GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
                                 "glibc.malloc.trim_threshold=4294967296");
        return entries;
    }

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
        UniqueFd theirOutput(outputEnds[1]);
        // The program's descriptors 0 to 3 are made from these: each must lie above them, or
        // one copied there would overwrite another (a workstation started with 1 and 2 closed
        // gets its channel or pipe there), and a descriptor copied onto itself would keep its
        // close-on-exec flag.
        UniqueFd theirChannel;
        if (childEnd <= 3) {
            theirChannel.reset(::fcntl(childEnd, F_DUPFD_CLOEXEC, 4));
            childEnd = theirChannel.get();
        }
        if (theirOutput.get() <= 3)
            theirOutput.reset(::fcntl(theirOutput.get(), F_DUPFD_CLOEXEC, 4));
        if (childEnd < 0 || !theirOutput.valid()) {
            why = QStringLiteral("could not be started: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return -1;
        }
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
        // The channel first: nothing the others do can reach it then.
        posix_spawn_file_actions_adddup2(&actions, childEnd, 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, theirOutput.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, theirOutput.get(), 2);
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
        // Bounded before it can have a job: the descriptors it holds are kernel memory the
        // workstation's count does not see.
        limitDescriptors(pid);
        return pid;
    }

    // Starts the program at `program` with a new channel; false with `why`.
    bool startFresh(const QString& program, bool hugePages, StartedProgram& started, QString& why)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            why = QStringLiteral("could not be started: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        UniqueFd mine(pair[0]);
        const UniqueFd theirs(pair[1]);
        UniqueFd output;
        const pid_t pid = spawn(program, theirs.get(), hugePages, output, why);
        if (pid < 0)
            return false;
        started.pid = pid;
        started.pidfd = openPidfd(pid);
        started.channel = std::move(mine);
        started.output = std::move(output);
        started.wasWaiting = false;
        return true;
    }

    // Whether a program kept ready is still there and waiting: not ended, and its end of the
    // channel open and silent (a waiting program says nothing before its job).
    bool stillWaiting(const StartedProgram& program)
    {
        siginfo_t info {};
        if (::waitid(P_PID, id_t(program.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == program.pid)
            return false;
        pollfd channel {program.channel.get(), POLLIN, 0};
        return ::poll(&channel, 1, 0) == 0;
    }

    // What a program kept ready was started with: it may take a job only while a fresh one
    // would be started with the same (for a mesh job, its allocator on huge pages).
    struct StartedWith
    {
        QString program;
        std::vector<std::string> environment;
        std::string folder;

        static StartedWith now(const QString& program, bool hugePages)
        {
            StartedWith with;
            with.program = program;
            with.environment = programEnvironment(hugePages);
            char here[4096];
            if (::getcwd(here, sizeof here))
                with.folder = here;
            return with;
        }
        bool operator==(const StartedWith& other) const
        {
            return program == other.program && environment == other.environment && folder == other.folder;
        }
    };

    // The two kinds of programs kept ready: for any job but a mesh's, and for mesh jobs (started
    // with their allocator on huge pages, which only a start can ask for).
    enum Kind : size_t
    {
        kPlain = 0,
        kForMeshes = 1,
        kKinds = 2
    };

    // The programs kept ready, and the thread that starts them. The thread lives as long as the
    // workstation: each program ends when the thread that started it goes (the program asks
    // the kernel for that, so that it never outlives the workstation), also after a job took it.
    class ReadySet
    {
    public:
        static ReadySet& instance()
        {
            // Never destroyed: its thread and the programs it started outlive the statics.
            static ReadySet* set = new ReadySet;
            return *set;
        }

        void keep(size_t count, size_t forMeshes)
        {
            std::vector<Waiting> extra;
            {
                std::lock_guard<std::mutex> guard(lock_);
                wanted_[kPlain] = count;
                wanted_[kForMeshes] = forMeshes;
                for (size_t kind = 0; kind < kKinds; ++kind)
                    while (waitingOf(Kind(kind)) > wanted_[kind]) {
                        const auto last = std::find_if(waiting_.rbegin(), waiting_.rend(),
                            [kind](const Waiting& program) { return program.kind == kind; });
                        extra.push_back(std::move(*last));
                        waiting_.erase(std::next(last).base());
                    }
                if (count + forMeshes > 0 && !starter_) {
                    try {
                        std::thread([this] { startWhatIsMissing(); }).detach();
                        starter_ = true;
                    } catch (const std::system_error&) {
                        // No thread to spare: every job starts its own program, as without the set.
                    }
                }
            }
            wake_.notify_all();
            for (Waiting& program : extra)
                endNow(program.started.pid, program.started.pidfd);
        }

        size_t count(Kind kind)
        {
            std::lock_guard<std::mutex> guard(lock_);
            return waitingOf(kind);
        }

        // One of the kind that was started as a fresh one would be now and is still there; false
        // when none. Those of the kind that no longer fit are ended; the other kind's stay.
        bool take(const QString& program, Kind kind, StartedProgram& taken)
        {
            std::vector<Waiting> gone;
            bool found = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (waitingOf(kind) == 0)
                    return false;
                const StartedWith with = StartedWith::now(program, kind == kForMeshes);
                for (auto it = waiting_.begin(); it != waiting_.end() && !found;) {
                    if (it->kind != kind) {
                        ++it;
                        continue;
                    }
                    Waiting next = std::move(*it);
                    it = waiting_.erase(it);
                    if (!stillWaiting(next.started) || !(next.with == with)) {
                        gone.push_back(std::move(next));
                        continue;
                    }
                    taken = std::move(next.started);
                    taken.wasWaiting = true;
                    found = true;
                }
            }
            wake_.notify_all();
            for (Waiting& program : gone)
                endNow(program.started.pid, program.started.pidfd);
            return found;
        }

        void runBegins()
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++runs_;
        }
        void runEnds()
        {
            {
                std::lock_guard<std::mutex> guard(lock_);
                --runs_;
                lastRunEnded_ = std::chrono::steady_clock::now();
            }
            wake_.notify_all();
        }

    private:
        struct Waiting
        {
            StartedProgram started;
            StartedWith with;
            Kind kind;
        };

        // With the lock held.
        size_t waitingOf(Kind kind) const
        {
            return size_t(std::count_if(
                waiting_.begin(), waiting_.end(), [kind](const Waiting& program) { return program.kind == kind; }));
        }
        // The kind of which fewer wait than are wanted (those for any job first), or kKinds; with
        // the lock held.
        Kind missing() const
        {
            for (size_t kind = 0; kind < kKinds; ++kind)
                if (waitingOf(Kind(kind)) < wanted_[kind])
                    return Kind(kind);
            return kKinds;
        }

        // New programs start only once the runs are over and the workstation has had this long
        // to take their results: they would otherwise take processors from what the user waits for.
        static constexpr auto kQuiet = std::chrono::milliseconds(500);
        // After a start failed, the next try waits this long (the failure is said once).
        static constexpr auto kAfterFailure = std::chrono::seconds(10);
        // How often the waiting programs are looked at (one that died is reaped and replaced),
        // and the memory looked at again while it has no room for another.
        static constexpr auto kLookAgain = std::chrono::milliseconds(500);

        // Ends the waiting programs that are gone or no longer silent; the lock is held and let go
        // while they are ended.
        void endTheGone(std::unique_lock<std::mutex>& guard)
        {
            std::vector<Waiting> gone;
            for (auto it = waiting_.begin(); it != waiting_.end();) {
                if (stillWaiting(it->started)) {
                    ++it;
                    continue;
                }
                gone.push_back(std::move(*it));
                it = waiting_.erase(it);
            }
            if (gone.empty())
                return;
            guard.unlock();
            for (Waiting& program : gone)
                endNow(program.started.pid, program.started.pidfd);
            guard.lock();
        }

        // Whether the reader programs' memory budget leaves room for one more to wait, with room
        // for a job after it (a waiting one is not counted against the budget, but the memory it
        // holds is no longer available). Said once while there is none.
        bool roomForAnother(bool& lackSaid)
        {
            const uint64_t budget = memoryBudget();
            if (budget >= kLeastProgramBytes + kWaitingProgramBytes) {
                lackSaid = false;
                return true;
            }
            if (!lackSaid)
                LOG << QStringLiteral("No reader program is kept ready for the next file: the reader programs may "
                                      "hold %1 MB of memory now, too little to keep one waiting")
                           .arg(budget >> 20);
            lackSaid = true;
            return false;
        }

        void startWhatIsMissing()
        {
            std::unique_lock<std::mutex> guard(lock_);
            auto notBefore = std::chrono::steady_clock::now() + kQuiet;
            bool failureSaid = false;
            bool lackSaid = false;
            for (;;) {
                endTheGone(guard);
                const Kind kind = missing();
                if (kind == kKinds || runs_ > 0) {
                    wake_.wait_for(guard, kLookAgain);
                    continue;
                }
                const auto due = std::max(notBefore, lastRunEnded_ + kQuiet);
                if (std::chrono::steady_clock::now() < due) {
                    wake_.wait_until(guard, std::min(due, std::chrono::steady_clock::now() + kLookAgain));
                    continue;
                }
                guard.unlock();
                if (!roomForAnother(lackSaid)) {
                    guard.lock();
                    notBefore = std::chrono::steady_clock::now() + kLookAgain;
                    continue;
                }
                const QString program = readerProgramPath();
                StartedWith with = StartedWith::now(program, kind == kForMeshes);
                StartedProgram started;
                QString why = QStringLiteral("is not installed beside the workstation");
                const bool ok = !program.isEmpty() && startFresh(program, kind == kForMeshes, started, why);
                if (!ok && !failureSaid) {
                    failureSaid = true;
                    LOG << QStringLiteral("The reader program could not be kept ready for the next file: it %1")
                               .arg(why);
                }
                guard.lock();
                if (!ok) {
                    notBefore = std::chrono::steady_clock::now() + kAfterFailure;
                    continue;
                }
                if (waitingOf(kind) >= wanted_[kind]) {
                    // Fewer are wanted since it was started.
                    guard.unlock();
                    endNow(started.pid, started.pidfd);
                    guard.lock();
                    continue;
                }
                waiting_.push_back({std::move(started), std::move(with), kind});
            }
        }

        std::mutex lock_;
        std::condition_variable wake_;
        size_t wanted_[kKinds] = {0, 0};
        size_t runs_ = 0;
        std::chrono::steady_clock::time_point lastRunEnded_ {};
        bool starter_ = false;
        std::vector<Waiting> waiting_;
    };

} // namespace

// SIGKILL to the program and to every process in its group (it leads a group of its own,
// so what it forked goes with it).
void killAll(pid_t pid, int pidfd)
{
    ::kill(-pid, SIGKILL);
#if defined(SYS_pidfd_send_signal)
    if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
        return;
#endif
    ::kill(pid, SIGKILL);
}

// Waits at most `ms` for the program to end; true (with its status) once it is reaped,
// also when there was nothing left to wait for. What else is in its group is ended before
// it is reaped, while its process id (the group's) cannot have been taken again.
bool waitAtMost(pid_t pid, int pidfd, int ms, int& status)
{
    status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        siginfo_t info {};
        const int r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) {
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
            return true;
        }
        if (r < 0 && errno != EINTR) {
            status = 0;
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        if (pidfd >= 0) {
            pollfd p {pidfd, POLLIN, 0};
            ::poll(&p, 1, int(std::min<int64_t>(left, 1000)));
        } else {
            ::usleep(useconds_t(std::min<int64_t>(left * 1000, 2000)));
        }
    }
}

// Ends the program and what it started; returns at once or after kEndGraceMs at most.
// The pidfd is closed (or handed to the reaper).
void endNow(pid_t pid, int pidfd)
{
    killAll(pid, pidfd);
    int status = 0;
    if (waitAtMost(pid, pidfd, kEndGraceMs, status)) {
        if (pidfd >= 0)
            ::close(pidfd);
        return;
    }
    leaveToReaper(pid, pidfd);
}

bool startProgram(const QString& program, bool hugePages, StartedProgram& started, QString& why)
{
    if (ReadySet::instance().take(program, hugePages ? kForMeshes : kPlain, started))
        return true;
    return startFresh(program, hugePages, started, why);
}

RunUnderway::RunUnderway() { ReadySet::instance().runBegins(); }

RunUnderway::~RunUnderway() { ReadySet::instance().runEnds(); }

void keepProgramsReady(size_t count, size_t forMeshes) { ReadySet::instance().keep(count, forMeshes); }

size_t programsReady() { return ReadySet::instance().count(kPlain); }

size_t meshProgramsReady() { return ReadySet::instance().count(kForMeshes); }

} // namespace readerio
