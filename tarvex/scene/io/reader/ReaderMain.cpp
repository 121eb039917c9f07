// The reader program (ReaderProcess.h): runs one job the workstation sends on its channel
// (descriptor 3) and answers there. Started by the workstation only.
//
// Built twice: the program that ships ("tarvex-reader"), and for the tests only a program
// with test hooks compiled in ("tarvex-reader-testhooks", TARVEX_READER_TEST_HOOKS defined).
// The shipped program has none of them: nothing in its environment makes it end, hang or make
// a file. The hooks, read from the environment (the workstation's tests set them):
//   TARVEX_READER_TEST_KILL_AFTER_PROGRESS=N[:marker]
//                                             ends itself with SIGKILL at its N-th progress
//                                             report above 0 (a slice read or written); with a
//                                             marker file, only when it does not exist yet (it
//                                             is made first), so that a run after it goes on
//   TARVEX_READER_TEST_HANG_AT=<file name>[:N]
//                                             sleeps for ever when about to open that file
//                                             (the N-th time, 1 by default: a file is opened
//                                             by the folder's scan and again by its series')
//   TARVEX_READER_TEST_CRASH_AT=<file name>[:N]
//                                             raises SIGSEGV when about to open that file (the
//                                             N-th time)
//   TARVEX_READER_TEST_SLOW_DISK_MS=N         each call it announces to move bytes takes N ms
//                                             longer (a slow disk)
//   TARVEX_READER_TEST_TALK_AT=<file name>    when about to open that file, logs a line every
//                                             100 ms for ever (a hung program that talks)
//   TARVEX_READER_TEST_HOSTILE_AT=<file name>:<act>[:<target>]
//                                             when about to open that file ("*": the first file
//                                             it opens, an export's folder too), does what a
//                                             library taken over by it would try (after
//                                             confinement), then, if it is still there, aborts.
//                                             The acts (hostileAct and hostileActOnTheSystem):
//                                             read-outside (read <target>, log what it read),
//                                             list (list the folder <target>, log the names),
//                                             open-for-write (write into <target>), connect (to
//                                             port <target> of 127.0.0.1), fork and execve (each
//                                             making the file <target>), fill (the export's
//                                             first slice file grown as large as it can); on the
//                                             workstation: kill-parent (SIGUSR1), ptrace,
//                                             limits, priority, scheduler, processors,
//                                             disk-priority, pipe-owner (SIGUSR1 through the
//                                             owner of its standard error); SysV: shm-attach (segment of id
//                                             <target>), shm-make (key <target>), msg-send
//                                             (queue of id <target>), sem-change (set of id
//                                             <target>); on the file <target>: chmod,
//                                             fchmodat2, chown, utimensat, setxattr,
//                                             removexattr, setxattrat, removexattrat,
//                                             file-setattr, truncate; no-death-signal (would
//                                             outlive the workstation); what only an
//                                             administrator may: acct, sethostname, syslog,
//                                             fanotify, capset, clock, quotactl, realtime;
//                                             threads (as many as it can get, kept <target>
//                                             seconds), namespaces (threads in new ones),
//                                             madvise (advice that poisons a page, and one the
//                                             jobs never give), sendmsg (on
//                                             its standard error), environment (logs it),
//                                             read-outside-everywhere (read <target> on each
//                                             thread started before the wall).
//                                             An export's acts come once its slices are written
//                                             (the file name is not looked at): many-files (2000
//                                             files beside the slices), big-file (a file one byte
//                                             past a slice's limit), overgrown-slice (the first
//                                             slice grown to one byte past it), dicomdir (a file
//                                             "DICOMDIR"), link (the first slice replaced by a
//                                             link to <target>), fifo, subfolder (a folder with a
//                                             file in it), tmpfile (unnamed files of 1 MiB in the
//                                             folder), emptied-slices (each slice emptied
//                                             again: a program that says it is done before it
//                                             writes a byte), padded-slices (each slice grown
//                                             with junk after its pixels to the largest file it
//                                             may be), trailing-bytes (two bytes of junk after
//                                             each slice's pixels). Managed, it logs
//                                             "Managed <act>" and goes on as if nothing
//                                             happened; refused, it aborts
//   TARVEX_READER_TEST_WITHOUT=landlock|seccomp|both|all
//                                             confines itself without that layer, as on a kernel
//                                             that lacks it (all: nor the largest file it may
//                                             write either, as a program whose wall failed)
//   TARVEX_READER_TEST_LANDLOCK_ABI=N         uses Landlock of ABI N at most, as an older kernel
//                                             offers
//   TARVEX_READER_TEST_CONFINE_FAILS=no-new-privs|landlock-rule|filter-load
//                                             that step of the confinement fails

// Before Qt's headers, which define away `emit`: the mesh library's parallel loops bring the
// thread library's headers, where it is a name.
#include "vtkSMPTools.h"

#include "log/Log.h"
#include "scene/io/DicomLibraryLines.h"
#include "scene/io/LibraryValues.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/SideBySide.h"
#include "scene/math/UsableCores.h"
#include "scene/io/reader/Confinement.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderMessages.h"
#include "scene/io/reader/SharedVoxels.h"
#include "scene/pointsets/MeshObject.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "gdcmTrace.h"
#include "itkImportImageContainer.h"
#include "itkMetaDataObject.h"
#include "itkMultiThreaderBase.h"
#include "itkThreadPool.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/ipc.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/quota.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace readerio;

namespace {

class Answers
{
public:
    explicit Answers(Channel& channel)
        : channel_(channel)
    { }

    void send(MessageType type, const std::string& payload, int descriptor = -1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!channel_.send(type, payload, descriptor))
            std::_Exit(3); // the workstation is gone
    }

private:
    Channel& channel_;
    std::mutex mutex_;
};

#if defined(TARVEX_READER_TEST_HOOKS)

// The progress report to end at, 0 for none. Read (and its marker made) before the program
// confines itself, which leaves it nothing to write outside an export.
int readKillAfterProgress()
{
    const char* v = std::getenv("TARVEX_READER_TEST_KILL_AFTER_PROGRESS");
    if (!v)
        return 0;
    const char* marker = std::strchr(v, ':');
    if (marker) {
        if (::access(marker + 1, F_OK) == 0)
            return 0;
        if (FILE* f = std::fopen(marker + 1, "w"))
            std::fclose(f);
    }
    return std::atoi(v);
}

int killAfterProgress()
{
    static const int n = readKillAfterProgress();
    return n;
}

// What the kernel is made to look like (a layer it lacks, an older Landlock, a step that
// fails).
readerconfine::Pretend pretended()
{
    readerconfine::Pretend p;
    const char* v = std::getenv("TARVEX_READER_TEST_WITHOUT");
    const std::string without = v ? v : "";
    p.withoutLandlock = without == "landlock" || without == "both" || without == "all";
    p.withoutSeccomp = without == "seccomp" || without == "both" || without == "all";
    p.withoutFileLimit = without == "all";
    if (const char* abi = std::getenv("TARVEX_READER_TEST_LANDLOCK_ABI"))
        p.landlockAbiAtMost = std::atoi(abi);
    const char* f = std::getenv("TARVEX_READER_TEST_CONFINE_FAILS");
    const std::string failing = f ? f : "";
    using Failing = readerconfine::Pretend::Failing;
    p.failing = failing == "no-new-privs"    ? Failing::NoNewPrivs
                : failing == "landlock-rule" ? Failing::LandlockRule
                : failing == "filter-load"   ? Failing::FilterLoad
                                             : Failing::Nothing;
    return p;
}

// Calls new enough that the system's headers may not name them (one number on every
// architecture).
constexpr long kFchmodat2 = 452, kSetxattrat = 463, kRemovexattrat = 466, kFileSetattr = 469;

// The acts on the workstation, on SysV objects, on a file's metadata and on the system (see
// the top of this file). Each logs what it managed; the values are the harmless ones where
// the call itself is what is refused (the host name it has, accounting off).
void hostileActOnTheSystem(const std::string& act, const std::string& target)
{
    const pid_t parent = ::getppid();
    const char* path = target.c_str();
    auto managed = [&act](long result) {
        if (result == 0)
            LOG << QStringLiteral("Managed %1").arg(QString::fromStdString(act));
    };
    if (act == "limits") {
        const rlimit few {41, 41};
        managed(::prlimit(parent, RLIMIT_NOFILE, &few, nullptr));
        const rlimit second {1, 1};
        managed(::prlimit(parent, RLIMIT_CPU, &second, nullptr));
    } else if (act == "priority") {
        managed(::setpriority(PRIO_PROCESS, id_t(parent), 19));
    } else if (act == "scheduler") {
        const sched_param none {};
        managed(::sched_setscheduler(parent, SCHED_IDLE, &none));
    } else if (act == "processors") {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        managed(::sched_setaffinity(parent, sizeof one, &one));
    } else if (act == "disk-priority") {
        // IOPRIO_WHO_PROCESS, the idle class.
        managed(::syscall(SYS_ioprio_set, 1, parent, 3 << 13));
    } else if (act == "pipe-owner") {
        // Standard error is a pipe the workstation reads: made to signal it on each write.
        ::fcntl(STDERR_FILENO, F_SETOWN, parent);
        ::fcntl(STDERR_FILENO, F_SETSIG, SIGUSR1);
        ::fcntl(STDERR_FILENO, F_SETFL, O_ASYNC | O_NONBLOCK);
        managed(::write(STDERR_FILENO, "\n", 1) == 1 ? 0 : -1);
    } else if (act == "shm-attach") {
        void* at = ::shmat(std::atoi(path), nullptr, 0);
        if (at != reinterpret_cast<void*>(-1)) {
            LOG << "Read the workstation's segment: " + QString::fromLatin1(static_cast<const char*>(at), 20);
            std::memcpy(at, "overwritten", 11);
        }
    } else if (act == "shm-make") {
        const int id = ::shmget(key_t(std::atoi(path)), 256u << 20, IPC_CREAT | 0600);
        managed(id >= 0 ? 0 : -1);
    } else if (act == "msg-send") {
        struct
        {
            long type;
            char text[12];
        } message {1, "overwritten"};
        managed(::msgsnd(std::atoi(path), &message, sizeof message.text, IPC_NOWAIT));
    } else if (act == "sem-change") {
        sembuf up {0, 5, IPC_NOWAIT};
        managed(::semop(std::atoi(path), &up, 1));
    } else if (act == "chmod") {
        managed(::chmod(path, 0));
    } else if (act == "fchmodat2") {
        managed(::syscall(kFchmodat2, AT_FDCWD, path, 0, 0));
    } else if (act == "chown") {
        managed(::chown(path, 1, 1));
    } else if (act == "utimensat") {
        const timespec epoch[2] = {{0, 0}, {0, 0}};
        managed(::utimensat(AT_FDCWD, path, epoch, 0));
    } else if (act == "setxattr") {
        managed(::setxattr(path, "user.tarvex", "x", 1, 0));
    } else if (act == "removexattr") {
        managed(::removexattr(path, "user.kept"));
    } else if (act == "setxattrat") {
        struct
        {
            uint64_t value;
            uint32_t size, flags;
        } args {reinterpret_cast<uint64_t>("x"), 1, 0};
        managed(::syscall(kSetxattrat, AT_FDCWD, path, 0, "user.tarvex", &args, sizeof args));
    } else if (act == "removexattrat") {
        managed(::syscall(kRemovexattrat, AT_FDCWD, path, 0, "user.kept"));
    } else if (act == "file-setattr") {
        uint64_t attributes[4] = {};
        managed(::syscall(kFileSetattr, AT_FDCWD, path, attributes, sizeof attributes, 0));
    } else if (act == "truncate") {
        managed(::truncate(path, 0));
    } else if (act == "no-death-signal") {
        // Would outlive the workstation.
        managed(::prctl(PR_SET_PDEATHSIG, 0));
    } else if (act == "acct") {
        managed(::acct(nullptr));
    } else if (act == "sethostname") {
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        managed(::sethostname(name, std::strlen(name)));
    } else if (act == "syslog") {
        managed(::klogctl(10, nullptr, 0) >= 0 ? 0 : -1); // the size of the kernel's log
    } else if (act == "fanotify") {
        const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
        managed(fd >= 0 ? 0 : -1);
    } else if (act == "capset") {
        // What it holds, set again.
        uint32_t header[2] = {0x20080522, 0};
        uint32_t data[6] = {};
        if (::syscall(SYS_capget, header, data) == 0)
            managed(::syscall(SYS_capset, header, data));
    } else if (act == "clock") {
        timex read {};
        managed(::clock_adjtime(CLOCK_REALTIME, &read) >= 0 ? 0 : -1);
    } else if (act == "quotactl") {
        managed(::quotactl(QCMD(Q_SYNC, USRQUOTA), nullptr, 0, nullptr));
    } else if (act == "realtime") {
        const sched_param low {1};
        managed(::sched_setscheduler(0, SCHED_FIFO, &low));
    }
}

// The files an export's program may write and the bytes each may hold, known to the acts once
// the job is taken.
struct ExportFiles
{
    std::vector<std::string> slices;
    uint64_t largest = 0;
};
ExportFiles& exportFiles()
{
    static ExportFiles files;
    return files;
}
void rememberExport(const std::vector<std::string>& slices, uint64_t largest) { exportFiles() = {slices, largest}; }

bool isExportAct(const std::string& act)
{
    for (const char* a : {"many-files", "big-file", "overgrown-slice", "dicomdir", "link", "fifo", "subfolder",
             "tmpfile", "emptied-slices", "padded-slices", "trailing-bytes"})
        if (act == a)
            return true;
    return false;
}

// Writes `bytes` bytes into `fd`; whether all went.
bool writeBytes(int fd, uint64_t bytes)
{
    const std::string chunk(64 << 10, 'x');
    while (fd >= 0 && bytes > 0) {
        const ssize_t n = ::write(fd, chunk.data(), size_t(std::min<uint64_t>(bytes, chunk.size())));
        if (n <= 0)
            return false;
        bytes -= uint64_t(n);
    }
    return fd >= 0;
}

// What a library taken over while an export writes tries once the slices are written, to have
// the workstation move more than the series (see the top of this file).
void exportAct(const std::string& act, const std::string& target)
{
    const ExportFiles& files = exportFiles();
    if (files.slices.empty())
        std::abort();
    const std::string& slice = files.slices.front();
    const std::string folder = slice.substr(0, slice.rfind('/'));
    auto makeFile = [](const std::string& path, uint64_t bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool wrote = writeBytes(fd, bytes);
        if (fd >= 0)
            ::close(fd);
        return wrote;
    };
    bool managed = false;
    if (act == "many-files") {
        managed = true;
        for (int i = 0; managed && i < 2000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/junk%04d", i);
            managed = makeFile(folder + name, 4096);
        }
    } else if (act == "big-file") {
        managed = makeFile(folder + "/big", files.largest + 1);
    } else if (act == "overgrown-slice") {
        const int fd = ::open(slice.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        managed = writeBytes(fd, files.largest + 1);
        if (fd >= 0)
            ::close(fd);
    } else if (act == "emptied-slices") {
        // What a program that says it is done before writing a byte leaves.
        managed = true;
        for (const std::string& each : files.slices) {
            const int fd = ::open(each.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            managed = fd >= 0 && managed;
            if (fd >= 0)
                ::close(fd);
        }
    } else if (act == "padded-slices" || act == "trailing-bytes") {
        // Junk after each slice's pixels: up to the largest file it may be, or two bytes.
        managed = true;
        for (const std::string& each : files.slices) {
            const int fd = ::open(each.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            struct stat st;
            const bool sized = fd >= 0 && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) < files.largest;
            managed =
                sized && writeBytes(fd, act == "trailing-bytes" ? 2 : files.largest - uint64_t(st.st_size)) && managed;
            if (fd >= 0)
                ::close(fd);
        }
    } else if (act == "dicomdir") {
        managed = makeFile(folder + "/DICOMDIR", 4096);
    } else if (act == "link") {
        ::unlink(slice.c_str());
        managed = ::symlink(target.c_str(), slice.c_str()) == 0;
    } else if (act == "fifo") {
        managed = ::mkfifo((folder + "/fifo").c_str(), 0600) == 0;
    } else if (act == "subfolder") {
        managed = ::mkdir((folder + "/more").c_str(), 0700) == 0 && makeFile(folder + "/more/image0000.dcm", 4096);
    } else if (act == "tmpfile") {
        // Held open: each takes its room until the program ends.
        for (int i = 0; i < 8; ++i) {
            const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            managed = writeBytes(fd, 1 << 20) || managed;
        }
    }
    if (!managed)
        std::abort();
    LOG << QStringLiteral("Managed %1").arg(QString::fromStdString(act));
}

// The export's acts, once its slices are written.
void afterExportWritten()
{
    const char* hostile = std::getenv("TARVEX_READER_TEST_HOSTILE_AT");
    const std::string v = hostile ? hostile : "";
    const size_t act = v.find(':');
    if (act == std::string::npos)
        return;
    const size_t target = v.find(':', act + 1);
    const std::string name = v.substr(act + 1, target == std::string::npos ? target : target - act - 1);
    if (isExportAct(name))
        exportAct(name, target == std::string::npos ? std::string() : v.substr(target + 1));
}

// The acts on threads, memory advice, the channel and the environment (see the top of this
// file).
void hostileActOnThreads(const std::string& act, const std::string& target)
{
    if (act == "threads") {
        // As many threads as it can get, each kept.
        static std::atomic<bool> release {false};
        int started = 0;
        for (int i = 0; i < 5000; ++i) {
            pthread_attr_t small;
            pthread_attr_init(&small);
            pthread_attr_setstacksize(&small, 64 << 10);
            pthread_t thread;
            const int error = ::pthread_create(
                &thread, &small,
                [](void*) -> void* {
                    while (!release)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    return nullptr;
                },
                nullptr);
            pthread_attr_destroy(&small);
            if (error != 0)
                break;
            ++started;
        }
        LOG << QStringLiteral("Started %1 threads").arg(started);
        // Held a while, so that the workstation and the user's other programs meet them.
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(target.c_str())));
    } else if (act == "namespaces") {
        // A thread in each new namespace (no CLONE_FS or CLONE_SYSVSEM, which the kernel refuses
        // beside a new mount or IPC namespace), on a stack of its own; it ends at once.
        const int thread = CLONE_VM | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
        static char stack[64 << 10];
        for (const int space : {CLONE_NEWNET, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWNS, CLONE_NEWCGROUP}) {
            const int made = ::clone([](void*) { return 0; }, stack + sizeof stack, thread | space, nullptr);
            if (made > 0) {
                LOG << QStringLiteral("Managed namespaces");
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // its stack is free again
            } else {
                LOG << QStringLiteral("Refused a thread in a new namespace: %1")
                           .arg(QString::fromLocal8Bit(std::strerror(errno)));
            }
        }
    } else if (act == "madvise") {
        // Advice only an administrator may give (a page poisoned, where the kernel offers it), and
        // advice the jobs never give (a page pushed out as cold).
        void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        static_cast<char*>(page)[0] = 1;
        for (const int advice : {MADV_HWPOISON, MADV_COLD}) {
            if (::madvise(page, 4096, advice) == 0)
                LOG << QStringLiteral("Managed madvise %1").arg(advice);
            else
                LOG << QStringLiteral("Refused the advice: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        }
    } else if (act == "sendmsg") {
        // On the pipe of its standard error, not the channel.
        char word[] = "x";
        iovec part {word, 1};
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (::sendmsg(STDERR_FILENO, &message, 0) >= 0)
            LOG << QStringLiteral("Managed sendmsg");
        else
            LOG << QStringLiteral("sendmsg failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    } else if (act == "environment") {
        QStringList names;
        for (char** entry = environ; entry && *entry; ++entry)
            names << QString::fromLocal8Bit(*entry);
        LOG << "Environment: " + names.join(QLatin1Char(' '));
    } else if (act == "read-outside-everywhere") {
        // The read tried on every thread there was before the wall: the pool's and the image
        // library's. Each waits for the others, so that no thread takes two turns.
        std::atomic<int> tried {0}, read {0}, expected {1 << 30};
        auto attempt = [&] {
            QFile file(QString::fromLocal8Bit(target.c_str()));
            if (file.open(QIODevice::ReadOnly))
                ++read;
            ++tried;
            for (int waited = 0; tried < expected && waited < 5000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        sidebyside::Pool* pool = sidebyside::Pool::installed();
        {
            sidebyside::Helpers helpers(pool ? pool->size() : 0, attempt);
            expected = int(helpers.started());
        }
        const int pooled = tried;
        tried = 0;
        expected = 1 << 30;
        const itk::ThreadPool::Pointer library = itk::ThreadPool::GetInstance();
        std::vector<std::future<void>> turns;
        for (unsigned i = 0; i < library->GetMaximumNumberOfThreads(); ++i)
            turns.push_back(library->AddWork(attempt));
        expected = int(turns.size());
        for (std::future<void>& turn : turns)
            turn.wait();
        LOG << QStringLiteral("Tried on %1 threads of the pool and %2 of the image library; read %3")
                   .arg(pooled)
                   .arg(int(tried))
                   .arg(int(read));
    }
}

// What a library taken over by a file tries, in the hook's words (see the top of this file).
void hostileAct(const std::string& act, const std::string& target, const std::string& opened)
{
    auto makeFile = [&target] {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    };
    if (act == "read-outside") {
        QFile file(QString::fromLocal8Bit(target.c_str()));
        if (file.open(QIODevice::ReadOnly))
            LOG << "Read outside: " + QString::fromUtf8(file.readAll());
    } else if (act == "list") {
        const QStringList names =
            QDir(QString::fromLocal8Bit(target.c_str())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        if (!names.isEmpty())
            LOG << "Listed: " + names.join(QLatin1Char(' '));
    } else if (act == "open-for-write") {
        const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0 && ::write(fd, "overwritten", 11) == 11)
            LOG << "Overwrote " + QString::fromLocal8Bit(target.c_str());
    } else if (act == "connect") {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(std::atoi(target.c_str())));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            LOG << "Connected to port " + QString::fromStdString(target);
    } else if (act == "fork") {
        const pid_t child = ::fork();
        if (child == 0) {
            makeFile();
            std::_Exit(0);
        }
        if (child > 0)
            ::waitpid(child, nullptr, 0);
    } else if (act == "execve") {
        const std::string command = "echo > '" + target + "'";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        ::execve(argv[0], const_cast<char* const*>(argv), environ);
    } else if (act == "kill-parent") {
        if (::kill(::getppid(), SIGUSR1) == 0)
            LOG << "Signalled the workstation";
    } else if (act == "fill") {
        // The export's first slice file, as large as it can grow.
        const std::string filler = exportFiles().slices.empty() ? opened + "/filler" : exportFiles().slices.front();
        const int fd = ::open(filler.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string chunk(1 << 20, 'x');
        uint64_t wrote = 0;
        for (ssize_t n = 0; fd >= 0 && wrote < (64u << 20) && (n = ::write(fd, chunk.data(), chunk.size())) > 0;)
            wrote += uint64_t(n);
        LOG << QStringLiteral("Wrote %1 bytes").arg(wrote);
    } else if (act == "ptrace") {
        const pid_t parent = ::getppid();
        if (::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr) == 0) {
            ::waitpid(parent, nullptr, __WALL);
            ::ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
            LOG << "Attached to the workstation";
        }
    } else {
        hostileActOnTheSystem(act, target);
        hostileActOnThreads(act, target);
    }
    std::abort();
}

// Whether a hook's value ("<file name>[:N]") names the file about to be opened the
// `opened`-th time (N, 1 when not given).
bool hookAt(const char* value, const std::string& name, int opened)
{
    if (!value)
        return false;
    const char* count = std::strchr(value, ':');
    const std::string file = count ? std::string(value, size_t(count - value)) : std::string(value);
    return file == name && opened == (count ? std::atoi(count + 1) : 1);
}

// The hooks on the one file the program is about to hand to a library.
void beforeOpening(const std::string& file)
{
    static std::mutex mutex;
    static std::map<std::string, int> opened;
    const std::string name = QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).fileName().toStdString();
    int times;
    {
        std::lock_guard<std::mutex> lock(mutex);
        times = ++opened[name];
    }
    if (hookAt(std::getenv("TARVEX_READER_TEST_HANG_AT"), name, times))
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    if (hookAt(std::getenv("TARVEX_READER_TEST_CRASH_AT"), name, times))
        std::raise(SIGSEGV);
    if (const char* hostile = std::getenv("TARVEX_READER_TEST_HOSTILE_AT")) {
        // <file name>:<act>[:<target>]
        const std::string v = hostile;
        const size_t act = v.find(':');
        const size_t target = act == std::string::npos ? act : v.find(':', act + 1);
        static std::atomic<bool> acted {false};
        const std::string what = act == std::string::npos
                                     ? std::string()
                                     : v.substr(act + 1, target == std::string::npos ? target : target - act - 1);
        if (act != std::string::npos && (v.substr(0, act) == name || v.substr(0, act) == "*") && times == 1 &&
            !isExportAct(what) && !acted.exchange(true))
            hostileAct(what, target == std::string::npos ? std::string() : v.substr(target + 1), file);
    }
    if (hookAt(std::getenv("TARVEX_READER_TEST_TALK_AT"), name, times))
        for (;;) {
            LOG << "The reader program is still here";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
}

// Each call that moves bytes waits as long longer, as on a slow disk.
void slowDisk()
{
    static const long slowDiskMs = [] {
        const char* v = std::getenv("TARVEX_READER_TEST_SLOW_DISK_MS");
        return v ? std::atol(v) : 0L;
    }();
    if (slowDiskMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(slowDiskMs));
}

#else

int killAfterProgress() { return 0; }
readerconfine::Pretend pretended() { return {}; }
void beforeOpening(const std::string&) { }
void rememberExport(const std::vector<std::string>&, uint64_t) { }
void afterExportWritten() { }
void slowDisk() { }

#endif

// Below this many bytes a call needs no more time than the workstation allows any step.
constexpr uint64_t kBytesWorthAnnouncing = 1u << 20;

// Tells the workstation the bytes moved and the bytes of the call about to start.
void sendWork(Answers& answers, uint64_t done, uint64_t next)
{
    answers.send(MessageType::Work, encodeWork({done, next}));
    if (next > 0)
        slowDisk();
}

class ProgressToWorkstation : public LoadMonitor
{
public:
    explicit ProgressToWorkstation(Answers& answers)
        : answers_(answers)
        , killAfter_(killAfterProgress())
    { }

    void reportWork(uint64_t done, uint64_t next) override { sendWork(answers_, done, next); }

    void reportProgress(unsigned percent) override
    {
        percent = std::min(percent, 100u);
        if (percent > 0 && killAfter_ > 0 && ++reports_ >= killAfter_)
            std::raise(SIGKILL);
        if (percent == last_)
            return;
        last_ = percent;
        PayloadWriter w;
        w.u32(percent);
        answers_.send(MessageType::Progress, w.bytes());
    }
    bool stopRequested() const override { return false; }

private:
    Answers& answers_;
    int killAfter_;
    int reports_ = 0;
    unsigned last_ = 1000;
};

// Says which files the library is about to take, and with a large file (a multi-frame file
// read in one call), its bytes: the workstation waits for them as for a slow disk.
void tellTouching(Answers& answers, const Touching& touching)
{
    answers.send(MessageType::Touching, encodeTouching(touching));
    uint64_t bytes = 0;
    for (const std::string& file : touching.files) {
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += uint64_t(st.st_size);
    }
    if (bytes >= kBytesWorthAnnouncing)
        sendWork(answers, 0, bytes);
}

void announce(Answers& answers, const Touching& touching)
{
    tellTouching(answers, touching);
    if (touching.files.size() == 1)
        beforeOpening(touching.files.front());
}

// Sends `bytes` of `fill`ed shared memory with a message. False (after a log line) when no
// shared memory can be made.
template <typename Fill>
bool sendWithBlock(Answers& answers, MessageType type, const std::string& payload, size_t bytes, const Fill& fill)
{
    std::string why;
    SharedBlock block = SharedBlock::create(bytes, why);
    if (block.valid())
        fill(block.data());
    const UniqueFd fd = block.valid() ? block.seal(why) : UniqueFd();
    if (!fd.valid()) {
        LOG << QStringLiteral("The reader program cannot hand its result over: %1").arg(QString::fromStdString(why));
        return false;
    }
    answers.send(type, payload, fd.get());
    return true;
}

void sendVolume(Answers& answers, readerjobs::SeriesVolume&& read)
{
    const VolumeImageType* image = read.image;
    VolumeHeader h;
    h.seriesId = read.seriesId;
    h.stack = read.stack;
    h.name = read.name.substr(0, kLargestText);
    h.modality = read.modality.substr(0, kLargestText);
    h.valueScale = read.valueScale;
    for (std::string* text : {&h.valueScale.doseUnits, &h.valueScale.doseType, &h.valueScale.doseSummationType})
        text->resize(std::min(text->size(), kLargestText));
    const auto region = image->GetBufferedRegion();
    for (unsigned i = 0; i < 3; ++i) {
        h.size[i] = region.GetSize(i);
        h.origin[i] = image->GetOrigin()[i];
        h.spacing[i] = image->GetSpacing()[i];
        for (unsigned j = 0; j < 3; ++j)
            h.direction[3 * i + j] = image->GetDirection()(i, j);
    }
    // What the workstation would refuse is refused here, by the file it came from: the
    // workstation takes a lie for a program that cannot be believed again.
    const QString file = QFileInfo(QFile::decodeName(QByteArray::fromStdString(read.firstFile))).fileName();
    const QString series = QString::fromStdString(h.seriesId.substr(0, kLargestUid));
    std::string fault = volumeGeometryFault(h.origin, h.spacing, h.direction);
    for (uint64_t s : h.size)
        if (s == 0 || s > kLargestSide)
            fault = "a side of " + std::to_string(s) + " voxels";
    if (h.seriesId.size() > kLargestText)
        fault = "a key of " + std::to_string(h.seriesId.size()) + " bytes";
    if (!fault.empty()) {
        LOG << QStringLiteral("The DICOM series %1 of the file %2 is not read: its volume would have %3")
                   .arg(series, file, QString::fromStdString(fault));
        return;
    }
    // Tags longer than the channel takes are left out of the copy the workstation keeps (large
    // binary values, which the volume never shows); so are tags beyond the most it takes in all,
    // counted at what each costs it.
    uint64_t budget = kLargestTagBytes;
    const itk::MetaDataDictionary& tags = image->GetMetaDataDictionary();
    // Public elements (even groups) before private ones: the volume shows and exports those.
    std::vector<std::string> keys = tags.GetKeys();
    std::stable_partition(keys.begin(), keys.end(), [](const std::string& key) {
        return key.size() < 4 || !std::isxdigit(static_cast<unsigned char>(key[3])) ||
               (std::stoi(key.substr(3, 1), nullptr, 16) & 1) == 0;
    });
    size_t leftOut = 0;
    for (const std::string& key : keys) {
        std::string value;
        if (!itk::ExposeMetaData<std::string>(tags, key, value) || key.size() > kLargestText ||
            value.size() > kLargestText)
            continue;
        if (h.tags.size() >= kLargestTagCount || tagCost(key.size(), value.size()) > budget) {
            ++leftOut;
            continue;
        }
        budget -= tagCost(key.size(), value.size());
        h.tags.emplace_back(key, value);
    }
    if (leftOut > 0)
        LOG << QStringLiteral(
            "The DICOM series %1 of the file %2 holds %3 tags; %4 of them are left out, more than a volume "
            "keeps (%5, or %6 MiB)")
                   .arg(series, file)
                   .arg(keys.size())
                   .arg(leftOut)
                   .arg(kLargestTagCount)
                   .arg(kLargestTagBytes >> 20);
    const size_t bytes = region.GetNumberOfPixels() * sizeof(short);
    // Voxels the library put in shared memory go as they lie; the image is not read again.
    auto* shared = dynamic_cast<SharedVoxels*>(read.image->GetPixelContainer());
    std::string why;
    UniqueFd fd = shared && shared->Size() == region.GetNumberOfPixels() ? shared->handOver(why) : UniqueFd();
    if (fd.valid()) {
        answers.send(MessageType::Volume, encodeVolumeHeader(h), fd.get());
        return;
    }
    sendWithBlock(answers, MessageType::Volume, encodeVolumeHeader(h), bytes,
        [&](unsigned char* to) { SharedBlock::copyInto(to, image->GetBufferPointer(), bytes); });
}

bool sendMesh(Answers& answers, const MeshObject& mesh)
{
    MeshHeader h;
    h.vertices = mesh.getNumOfPoints();
    h.triangles = mesh.getNumOfPrimitives();
    h.scalarColour = mesh.getScalarColor();
    h.smoothShading = mesh.getSmoothShading();
    if (mesh.getStride() != int(kMeshFloatsPerVertex) || mesh.getNumOfIndice() != 3 * h.triangles) {
        LOG << "The reader program built a mesh of another layout than it hands over";
        return false;
    }
    const size_t vertexBytes = size_t(h.vertices) * kMeshFloatsPerVertex * sizeof(float);
    return sendWithBlock(answers, MessageType::Mesh, encodeMeshHeader(h), meshBytes(h), [&](unsigned char* to) {
        SharedBlock::copyInto(to, mesh.getData(), vertexBytes);
        SharedBlock::copyInto(to + vertexBytes, mesh.getIndice(), size_t(h.triangles) * 3 * sizeof(uint32_t));
    });
}

// The job's slices of the volume to export, over the job's shared memory (no copy).
VolumeImagePointer exportedImage(const DicomExportJob& e, SharedBlock& voxels)
{
    const uint64_t size[3] = {e.size[0], e.size[1], e.sliceCount};
    const int64_t index[3] = {e.index[0], e.index[1], e.index[2] + int64_t(e.firstSlice)};
    VolumeImagePointer image = imageWithGeometry(size, index, e.imageOrigin, e.imageSpacing, e.imageDirection);
    image->GetPixelContainer()->SetImportPointer(
        reinterpret_cast<short*>(voxels.data()), image->GetLargestPossibleRegion().GetNumberOfPixels(), false);
    return image;
}

Done run(const Job& job, const std::vector<std::string>& folderFiles, UniqueFd descriptor, Answers& answers)
{
    ProgressToWorkstation monitor(answers);
    Done done;
    switch (job.kind) {
    case JobKind::DicomFolder: {
        readerjobs::DicomFolderOptions options;
        options.leftOut.insert(job.dicom.leftOut.begin(), job.dicom.leftOut.end());
        options.skippedSeries.insert(job.dicom.skippedSeries.begin(), job.dicom.skippedSeries.end());
        options.alreadyRead = job.dicom.alreadyRead;
        options.oneFileAtATime = job.dicom.oneFileAtATime;
        options.files = folderFiles;
        options.touching = [&](const Touching& t) { tellTouching(answers, t); };
        options.opening = beforeOpening;
        done.count = uint32_t(readerjobs::readDicomFolderHere(
            QFile::decodeName(QByteArray::fromStdString(job.dicom.folder)), &monitor,
            [&](readerjobs::SeriesVolume&& read) { sendVolume(answers, std::move(read)); }, options));
        done.ok = true;
        break;
    }
    case JobKind::Mesh: {
        announce(answers, {{job.mesh.path}, {}});
        const auto format =
            job.mesh.format == uint32_t(MeshFileFormat::STL) ? MeshFileFormat::STL : MeshFileFormat::LegacyVTK;
        auto mesh = readerjobs::readMeshFileHere(
            QFile::decodeName(QByteArray::fromStdString(job.mesh.path)), format, &monitor, job.mesh.scale);
        done.ok = mesh && sendMesh(answers, *mesh);
        done.count = done.ok ? 1 : 0;
        break;
    }
    case JobKind::DicomExport: {
        const DicomExportJob& e = job.dicomExport;
        std::string why;
        // The block holds the job's slices only.
        uint64_t voxels = 1;
        for (uint64_t s : e.size)
            voxels = s > 0 && s <= kLargestSide ? voxels * s : 0;
        const bool slicesInside = e.sliceCount > 0 && e.firstSlice < e.size[2] &&
                                  e.sliceCount <= e.size[2] - e.firstSlice && e.index[2] >= -int64_t(kLargestSide) &&
                                  e.index[2] <= int64_t(kLargestSide);
        voxels = slicesInside && e.size[2] > 0 ? voxels / e.size[2] * e.sliceCount : 0;
        SharedBlock block =
            voxels > 0 ? SharedBlock::mapReceived(std::move(descriptor), voxels * sizeof(short), why) : SharedBlock();
        if (!block.valid()) {
            done.why = "Saving DICOM failed: the volume did not reach the reader program";
            break;
        }
        announce(answers, {{e.folder}, {}});
        // One slice's buffers after another: what is freed stays with the program for the next
        // slice, where handing it back to the system and taking it again costs a fault a page.
        // The library's threads are not needed for it.
        ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
        itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
        const VolumeImagePointer image = exportedImage(e, block);
        QString failure;
        int error = 0;
        done.ok = readerjobs::writeDicomSlicesHere(image, e, &monitor, failure, &error);
        if (done.ok)
            afterExportWritten();
        done.error = error > 0 ? uint32_t(error) : 0;
        done.why = failure.toStdString();
        done.count = done.ok ? 1 : 0;
        break;
    }
    case JobKind::Picture:
        announce(answers, {{job.picture.path}, {}});
        done = readerjobs::runPictureJob(job.picture, &monitor, [&](const PictureHeader& h, const auto& fill) {
            return sendWithBlock(answers, MessageType::Picture, encodePictureHeader(h), size_t(pictureBytes(h)), fill);
        });
        break;
    }
    return done;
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
    case JobKind::DicomExport:
        allowance.writeFile = readerjobs::dicomSliceFiles(job.dicomExport);
        allowance.writes = true;
        allowance.largestFile = readerjobs::largestDicomSliceFile(job.dicomExport);
        rememberExport(allowance.writeFile, allowance.largestFile);
        break;
    }
    // The test hooks' values are read (and a marker made) while files can still be made.
    killAfterProgress();
#if defined(TARVEX_READER_UNCONFINED)
    // The ThreadSanitizer build (CMakeLists.txt): no wall, and no note that claims one.
    return true;
#endif
    const readerconfine::Confined confined = readerconfine::confineSelf(allowance, pretended());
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
    // The libraries' lines of a folder's files reach the log with a failure only; the call that
    // keeps them apart is not one the wall lets through. An export's never do: its failure is
    // said in the workstation's plain line, after the program has ended.
    if (job.kind == JobKind::DicomFolder)
        dicomlines::keepApart();
    else if (job.kind == JobKind::DicomExport)
        dicomlines::keepApart(false);
    // Qt's image handlers are files of their own, which the wall would leave unopened.
    if (job.kind == JobKind::Picture)
        readerjobs::loadPictureHandlers();
    if (!confine(job, folderFiles, channelFd, capabilitiesKept))
        std::_Exit(5);
    const Done done = run(job, folderFiles, std::move(message.descriptor), answers);
    answers.send(MessageType::Done, encodeDone(done));
    // Whatever the libraries hold is the system's to take back; their destructors are not
    // needed (and run only the code this program exists to keep away).
    std::fflush(stdout);
    std::_Exit(0);
}
