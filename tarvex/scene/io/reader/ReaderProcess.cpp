#include "scene/io/reader/ReaderProcess.h"

#include "log/Log.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/MemoryGroups.h"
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
#include <sys/sysmacros.h>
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

    // One log line of the program's: its text on one line, as plain text, marked as its own.
    QString logText(const std::string& payload)
    {
        // A line long enough for any path the program may name.
        constexpr size_t kLongestLine = 8192;
        // The log shows a line break or a control character in it as an escape.
        const QString text = QString::fromUtf8(payload.data(), int(std::min(payload.size(), kLongestLine)));
        return QLatin1String(kProgramLineMark) + text;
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

    // ---- memory ----

    std::atomic<uint64_t> budgetOverride {0};
    constexpr int kWatchMs = 50;

    // The "<name>: <n> kB" fields of a /proc file (meminfo, status), in bytes; 0 when missing.
    std::map<std::string, uint64_t> kilobyteFields(const std::string& path, std::initializer_list<const char*> names)
    {
        std::map<std::string, uint64_t> out;
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::ReadOnly))
            return out;
        const QByteArray all = file.readAll();
        for (const QByteArray& line : all.split('\n')) {
            for (const char* name : names) {
                const size_t length = std::strlen(name);
                if (line.startsWith(name) && line.size() > int(length) && line[int(length)] == ':')
                    out[name] = line.mid(int(length) + 1).trimmed().split(' ').value(0).toULongLong() * 1024;
            }
        }
        return out;
    }

    // Called by a memory watch before it looks at its program, with the program's pid. For tests.
    std::atomic<void (*)(pid_t)> beforeProgramCounted {nullptr};

    // What every running program holds, as its watch last counted it.
    std::mutex heldLock;
    std::map<const void*, uint64_t> heldByProgram;

    uint64_t heldByPrograms()
    {
        std::lock_guard<std::mutex> guard(heldLock);
        uint64_t sum = 0;
        for (const auto& held : heldByProgram)
            sum += held.second;
        return sum;
    }

    // The budget, and in words what it is half of: the memory the machine has available, or
    // the room a control group's limit leaves.
    struct MemoryRoom
    {
        uint64_t budget = 0;
        QString halfOf;
    };

    QString megabytes(uint64_t bytes) { return QString::number(bytes >> 20); }

    MemoryRoom memoryRoom()
    {
        MemoryRoom room;
        if (budgetOverride > 0) {
            room.budget = budgetOverride;
            room.halfOf = QStringLiteral("the memory set aside for them in this process");
            return room;
        }
        // What the programs hold is taken from what the machine and the group still have: it is
        // theirs to use.
        const uint64_t held = heldByPrograms();
        const auto meminfo = kilobyteFields("/proc/meminfo", {"MemAvailable", "MemTotal"});
        uint64_t most = std::numeric_limits<uint64_t>::max();
        if (const auto available = meminfo.find("MemAvailable"); available != meminfo.end()) {
            most = available->second + held;
            room.halfOf = QStringLiteral("the memory the machine has available (%1 MB)").arg(megabytes(most));
        } else if (const auto total = meminfo.find("MemTotal"); total != meminfo.end()) {
            most = total->second;
            room.halfOf = QStringLiteral("the machine's memory (%1 MB)").arg(megabytes(most));
        }
        for (const memorygroups::Group& group : memorygroups::groups()) {
            const memorygroups::Limit limit = memorygroups::limitOf(group);
            if (limit.bytes == memorygroups::kNoLimit)
                continue;
            const uint64_t used = memorygroups::usedBesideFileCache(group);
            const uint64_t left = (limit.bytes > used ? limit.bytes - used : 0) + held;
            if (left < most) {
                most = left;
                room.halfOf =
                    QStringLiteral("what the control group %1 leaves (%2 MB of its %3 of %4 MB in use, "
                                   "besides the file cache the system frees)")
                        .arg(QString::fromStdString(group.folder), megabytes(used),
                            limit.byHigh ? QStringLiteral("high limit (memory.high)") : QStringLiteral("limit"),
                            megabytes(limit.bytes));
            }
        }
        if (most == std::numeric_limits<uint64_t>::max()) {
            const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
            most = pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : uint64_t(16) << 30;
            room.halfOf = QStringLiteral("the machine's memory (%1 MB)").arg(megabytes(most));
        }
        // The other half is the workstation's, which takes the answers and builds on them.
        room.budget = most / 2;
        return room;
    }

    // The whole of a small file of /proc (read in parts: its size is not known); empty when it
    // cannot be read.
    std::string procText(const std::string& path)
    {
        std::string text;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text;
        char part[16384];
        for (ssize_t n; (n = ::read(fd, part, sizeof part)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            text.append(part, size_t(n));
        }
        ::close(fd);
        return text;
    }

    // The device that the kernel's own shared memory lies on (memfds, shared anonymous
    // mappings and SysV segments alike), as /proc's maps write it ("00:01"); found once, by
    // making a memfd.
    const std::string& kernelsSharedMemoryDevice()
    {
        static const std::string device = [] {
            struct stat st;
            const int fd = ::memfd_create("tarvex-device", MFD_CLOEXEC);
            const bool found = fd >= 0 && ::fstat(fd, &st) == 0;
            if (fd >= 0)
                ::close(fd);
            char text[32] = {};
            if (found)
                std::snprintf(text, sizeof text, "%02x:%02x", unsigned(major(st.st_dev)), unsigned(minor(st.st_dev)));
            return std::string(text);
        }();
        return device;
    }

    // The memfds of a process's descriptors, each inode once, with the bytes of its pages
    // (written, never mapped and swapped out ones included: a shared memory file's blocks).
    std::map<uint64_t, uint64_t> memfdsHeld(const std::string& fdFolder)
    {
        std::map<uint64_t, uint64_t> held;
        DIR* dir = ::opendir(fdFolder.c_str());
        if (!dir)
            return held;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string link = fdFolder + "/" + entry->d_name;
            char target[64] = {};
            if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::strncmp(target, "/memfd:", 7) != 0)
                continue;
            struct stat st;
            if (::stat(link.c_str(), &st) == 0)
                held.emplace(uint64_t(st.st_ino), uint64_t(st.st_blocks) * 512);
        }
        ::closedir(dir);
        return held;
    }

    // What the program `pid` holds now (countProgramMemory), with the descriptors it sent that
    // the workstation holds (`waiting`, inode and bytes) and the block given with its job.
    ProgramMemoryCount programMemory(pid_t pid, ino_t givenInode, const std::map<uint64_t, uint64_t>& waiting)
    {
        const std::string proc = "/proc/" + std::to_string(pid);
        ProgramMemorySources in;
        // The descriptors before and after the mappings: the program's own code makes a block's
        // descriptor before its mapping and ends the mapping before the descriptor, so a block
        // it makes or lets go of while its mappings are read is held in one of the two looks.
        in.byDescriptor = memfdsHeld(proc + "/fd");
        const std::string maps = procText(proc + "/maps");
        in.status = procText(proc + "/status");
        for (const auto& held : memfdsHeld(proc + "/fd")) {
            uint64_t& bytes = in.byDescriptor[held.first];
            bytes = std::max(bytes, held.second);
        }
        in.givenInode = uint64_t(givenInode);
        in.sharedMemoryDevice = kernelsSharedMemoryDevice();
        // The pages of each mapping (smaps, which walks the page tables: many milliseconds for
        // a large program) only where shared memory is mapped that no descriptor held counts.
        in.smaps = maps;
        for (size_t at = 0; at < maps.size();) {
            const size_t end = std::min(maps.find('\n', at), maps.size());
            unsigned long long inode = 0;
            char device[16] = {};
            int pathAt = 0;
            const std::string line = maps.substr(at, end - at);
            at = end + 1;
            if (std::sscanf(line.c_str(), "%*s %*s %*s %15s %llu %n", device, &inode, &pathAt) < 2 || inode == 0)
                continue;
            const bool shared = in.sharedMemoryDevice == device || line.find(" /memfd:") != std::string::npos;
            if (shared && !in.byDescriptor.count(inode)) {
                in.smaps = procText(proc + "/smaps");
                break;
            }
        }
        in.waiting = waiting;
        // An administrator may look at a mapping's file: its blocks are then counted whole.
        in.fileBytes = [&proc](const std::string& range) -> uint64_t {
            unsigned long long start = 0, end = 0;
            if (std::sscanf(range.c_str(), "%llx-%llx", &start, &end) != 2)
                return 0;
            char name[64];
            std::snprintf(name, sizeof name, "/map_files/%llx-%llx", start, end);
            struct stat st;
            return ::stat((proc + name).c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
        };
        return readerio::countProgramMemory(in);
    }

    // Counts a program's memory every kWatchMs on a thread of its own, also while the answer
    // handler runs, and ends the program (with what it started) when the programs running hold
    // more than the budget.
    class MemoryWatch
    {
    public:
        MemoryWatch(pid_t pid, int pidfd)
            : pid_(pid)
            , pidfd_(pidfd)
        {
            {
                std::lock_guard<std::mutex> guard(heldLock);
                heldByProgram[this] = 0;
            }
            try {
                thread_ = std::thread([this] { watch(); });
            } catch (const std::system_error&) {
                // No thread to spare: the run's loop counts instead (check()).
            }
        }
        ~MemoryWatch() { stop(); }
        void stop()
        {
            {
                std::lock_guard<std::mutex> guard(lock_);
                stop_ = true;
            }
            wake_.notify_all();
            if (thread_.joinable())
                thread_.join();
            std::lock_guard<std::mutex> guard(heldLock);
            heldByProgram.erase(this);
        }
        MemoryWatch(const MemoryWatch&) = delete;
        MemoryWatch& operator=(const MemoryWatch&) = delete;

        // Not 0 once it ended the program: the budget it went past, or 1 for memory held out of
        // its sight.
        uint64_t exceeded() const { return exceeded_; }
        // Why it ended the program, in the run's words.
        QString why() const
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (hiddenEnd_)
                return QStringLiteral("held shared memory the workstation cannot count (mapped without its "
                                      "descriptor, %1 MB of it in sight), which the reader program never does")
                    .arg(hiddenBytes_ >> 20);
            return QStringLiteral("took more than %1 MB of memory with the other programs running (half of %2)")
                .arg(exceeded_ >> 20)
                .arg(halfOf_);
        }
        // The descriptor of the program's (-1: none) that the channel holds for a frame not yet
        // whole: counted as the program's until the frame is taken.
        void waiting(int descriptor)
        {
            std::lock_guard<std::mutex> guard(lock_);
            struct stat now, before;
            if (descriptor >= 0 && waiting_.valid() && ::fstat(descriptor, &now) == 0 &&
                ::fstat(waiting_.get(), &before) == 0 && now.st_ino == before.st_ino)
                return;
            waiting_.reset(descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1);
        }
        // The block the workstation gives the program with its job: not counted as the program's.
        void given(int descriptor)
        {
            struct stat st;
            if (descriptor < 0 || ::fstat(descriptor, &st) != 0)
                return;
            givenInode_ = st.st_ino;
            given_ = std::max(uint64_t(st.st_size), uint64_t(st.st_blocks) * 512);
        }
        uint64_t givenBytes() const { return given_; }
        // Counts once from the caller's thread where no thread of its own could be started.
        void check()
        {
            if (!thread_.joinable() && !stop_)
                countOnce();
        }

    private:
        void watch()
        {
            std::unique_lock<std::mutex> guard(lock_);
            while (!stop_) {
                guard.unlock();
                const bool over = countOnce();
                guard.lock();
                if (over)
                    return;
                wake_.wait_for(guard, std::chrono::milliseconds(kWatchMs), [this] { return stop_; });
            }
        }
        // True once the budget is passed (the program is then ended).
        bool countOnce()
        {
            if (exceeded_ > 0)
                return true;
            const ino_t inode = givenInode_;
            const uint64_t given = given_;
            if (const auto hook = beforeProgramCounted.load())
                hook(pid_);
            std::map<uint64_t, uint64_t> waiting;
            {
                std::lock_guard<std::mutex> guard(lock_);
                struct stat st;
                if (waiting_.valid() && ::fstat(waiting_.get(), &st) == 0)
                    waiting[uint64_t(st.st_ino)] = uint64_t(st.st_blocks) * 512;
            }
            ProgramMemoryCount mine = programMemory(pid_, inode, waiting);
            // The block given with the job while the count ran may be among what the program
            // holds already (it is given before the job is sent): counted again, knowing it.
            if (given_ != given)
                mine = programMemory(pid_, givenInode_, waiting);
            {
                std::lock_guard<std::mutex> guard(heldLock);
                heldByProgram[this] = mine.bytes;
            }
            // Shared memory mapped without its descriptor, seen on two counts in a row (a block
            // the program makes or lets go of is never so, and not twice).
            bool hiddenTwice = false;
            for (const uint64_t hidden : mine.hidden)
                hiddenTwice = hiddenTwice || hiddenBefore_.count(hidden) > 0;
            hiddenBefore_ = std::move(mine.hidden);
            const MemoryRoom room = memoryRoom();
            if (heldByPrograms() <= room.budget && !hiddenTwice)
                return false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                halfOf_ = room.halfOf;
                hiddenEnd_ = heldByPrograms() <= room.budget;
                hiddenBytes_ = mine.hiddenBytes;
            }
            exceeded_ = std::max<uint64_t>(room.budget, 1);
            // Only signalled here: the run's thread reaps it, after this watch has stopped.
            killAll(pid_, pidfd_);
            return true;
        }

        const pid_t pid_;
        const int pidfd_;
        std::atomic<uint64_t> exceeded_ {0};
        std::atomic<ino_t> givenInode_ {0};
        std::atomic<uint64_t> given_ {0};
        QString halfOf_;
        bool hiddenEnd_ = false;
        uint64_t hiddenBytes_ = 0;
        std::set<uint64_t> hiddenBefore_;
        UniqueFd waiting_;
        mutable std::mutex lock_;
        std::condition_variable wake_;
        bool stop_ = false;
        std::thread thread_;
    };

    // The program's data limit: what it holds once it has started (a sanitizer's shadow
    // memory, on its builds, is all there by then) plus the budget, and the block given with
    // its job (mapped privately, it counts as data).
    void limitData(pid_t pid, uint64_t given)
    {
        const auto status = kilobyteFields("/proc/" + std::to_string(pid) + "/status", {"VmData"});
        const auto data = status.find("VmData");
        if (data == status.end())
            return;
        const uint64_t budget = std::min(memoryBudget(), std::numeric_limits<uint64_t>::max() / 2) +
                                std::min(given, std::numeric_limits<uint64_t>::max() / 2);
        const uint64_t limit =
            data->second > std::numeric_limits<uint64_t>::max() - budget ? RLIM_INFINITY : data->second + budget;
        const rlimit value {rlim_t(limit), rlim_t(limit)};
        ::prlimit(pid, RLIMIT_DATA, &value, nullptr);
    }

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

ProgramMemoryCount countProgramMemory(const ProgramMemorySources& in)
{
    ProgramMemoryCount count;
    const auto kilobytes = [](const std::string& text, size_t at) {
        return uint64_t(std::strtoull(text.c_str() + at, nullptr, 10)) * 1024;
    };
    uint64_t rssShmem = 0;
    for (size_t at = 0; at < in.status.size();) {
        const size_t end = std::min(in.status.find('\n', at), in.status.size());
        const std::string line = in.status.substr(at, end - at);
        for (const char* name : {"RssAnon:", "VmSwap:", "RssShmem:"}) {
            if (line.rfind(name, 0) != 0)
                continue;
            const uint64_t value = kilobytes(line, std::strlen(name));
            if (std::strcmp(name, "RssShmem:") == 0)
                rssShmem = value;
            else
                count.bytes += value;
        }
        at = end + 1;
    }
    // The shared memory mappings, by inode: their pages in sight, and where the bytes of the file
    // can be read, those.
    struct Mapped
    {
        uint64_t inSight = 0;
        uint64_t fileBytes = 0;
    };
    std::map<uint64_t, Mapped> mapped;
    uint64_t sharedResident = 0;
    Mapped* current = nullptr;
    uint64_t currentInode = 0;
    bool rssSeen = false;
    uint64_t rss = 0, anonymous = 0;
    std::set<uint64_t> heldAndMapped;
    auto closeMapping = [&] {
        if (current && rssSeen) {
            const uint64_t shared = rss > anonymous ? rss - anonymous : 0;
            sharedResident += shared;
            current->inSight += shared;
        } else if (current && in.byDescriptor.count(currentInode) && heldAndMapped.insert(currentInode).second) {
            // From maps alone (no page counts): what a memfd held maps is at most its blocks.
            sharedResident += in.byDescriptor.at(currentInode);
        }
        current = nullptr;
        rssSeen = false;
        rss = anonymous = 0;
    };
    for (size_t at = 0; at < in.smaps.size();) {
        const size_t end = std::min(in.smaps.find('\n', at), in.smaps.size());
        const std::string line = in.smaps.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(static_cast<unsigned char>(line[0]))) {
            // "start-end perms offset device inode   path"
            closeMapping();
            char range[64] = {}, perms[8] = {}, device[16] = {};
            unsigned long long offset = 0, inode = 0;
            int pathAt = 0;
            if (std::sscanf(
                    line.c_str(), "%63s %7s %llx %15s %llu %n", range, perms, &offset, device, &inode, &pathAt) < 5)
                continue;
            const std::string path = pathAt > 0 ? line.substr(size_t(pathAt)) : std::string();
            const bool shared = inode != 0 && ((!in.sharedMemoryDevice.empty() && in.sharedMemoryDevice == device) ||
                                                  path.rfind("/memfd:", 0) == 0);
            if (!shared)
                continue;
            Mapped& m = mapped[inode];
            current = &m;
            currentInode = inode;
            if (in.fileBytes && m.fileBytes == 0 && inode != in.givenInode && !in.byDescriptor.count(inode))
                m.fileBytes = in.fileBytes(range);
            continue;
        }
        if (!current)
            continue;
        if (line.rfind("Rss:", 0) == 0) {
            rss = kilobytes(line, 4);
            rssSeen = true;
        } else if (line.rfind("Anonymous:", 0) == 0) {
            anonymous = kilobytes(line, 10);
        } else if (line.rfind("Swap:", 0) == 0) {
            current->inSight += kilobytes(line, 5);
        }
    }
    closeMapping();
    // Shared memory of other files (a file of a tmpfs) shows only in the resident count.
    count.bytes += rssShmem > sharedResident ? rssShmem - sharedResident : 0;
    for (const auto& held : in.byDescriptor)
        if (held.first != in.givenInode && !in.waiting.count(held.first))
            count.bytes += held.second;
    for (const auto& waiting : in.waiting)
        if (waiting.first != in.givenInode)
            count.bytes += waiting.second;
    for (const auto& m : mapped) {
        // The block given with the job is the workstation's; the pages the program wrote over
        // in its (private) mapping are its own, and counted as anonymous.
        if (m.first == in.givenInode || in.byDescriptor.count(m.first))
            continue;
        count.hidden.insert(m.first);
        const uint64_t bytes = std::max(m.second.inSight, m.second.fileBytes);
        count.hiddenBytes += bytes;
        if (!in.waiting.count(m.first))
            count.bytes += bytes;
    }
    return count;
}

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

uint64_t memoryBudget() { return memoryRoom().budget; }

void setMemoryBudgetOverride(uint64_t bytes) { budgetOverride = bytes; }

void setBeforeProgramCountedHook(void (*hook)(pid_t)) { beforeProgramCounted = hook; }

void setMemoryGroupsOverride(const std::vector<std::string>& folders) { memorygroups::setOverride(folders); }

void clearMemoryGroupsOverride() { memorygroups::clearOverride(); }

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
    case JobKind::Mesh: {
        struct stat st;
        if (::stat(job.mesh.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            add(std::max(uint64_t(st.st_size), kFileAtLeast));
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
        state.progress = std::max(state.progress, percent);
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
        if (fresh)
            state.progress = 0;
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
                LOG << QStringLiteral("%1%2 more lines of the reader program were left out")
                           .arg(QLatin1String(kProgramLineMark))
                           .arg(state.linesLeftOut);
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
            // It has started (and said so): its own limit on the memory it takes.
            limitData(pid, memory.givenBytes());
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
