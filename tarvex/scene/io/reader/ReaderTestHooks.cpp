// The test hooks (ReaderTestHooks.h): compiled into the tests' program only; the shipped
// program gets the empty ones at the end.

#include "scene/io/reader/ReaderTestHooks.h"

#include "log/Log.h"
#include "scene/io/SideBySide.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "itkMultiThreaderBase.h"
#include "itkThreadPool.h"

#include <algorithm>
#include <atomic>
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

namespace readerhooks {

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

// The acts on the workstation, on SysV objects, on a file's metadata and on the system (ReaderTestHooks.h). Each logs
// what it managed; the values are the harmless ones where the call itself is what is refused (the host name it has,
// accounting off).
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
// the workstation move more than the series (ReaderTestHooks.h).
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

// What a library taken over by a file tries, in the hook's words (ReaderTestHooks.h).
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

} // namespace readerhooks
