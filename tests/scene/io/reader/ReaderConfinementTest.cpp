// The reader program's wall: a file that takes a library in the program over may, once the
// program has confined itself, read only its job's files, write only its export's slice files
// (made by the workstation) and none larger than a slice, make no file, and touch no other
// process, no SysV object and no user file's metadata; any call the program's jobs do not make
// ends it. What an export's program leaves beyond its slices is never moved, nor kept. A confinement step
// that fails ends the job before anything is read. The acts are played by the program built
// with its test hooks, standing in for a taken-over library.
#include "ReaderProgramTestSupport.h"
#include "support/FailingWrites.h"
#include "support/Sanitizers.h"

#include "scene/io/dicom/DicomSeriesWriter.h"
#include "scene/io/mesh/MeshFileIO.h"
#include "scene/pointsets/MeshObject.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <system_error>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace readertest;

namespace {

std::atomic<int> signalsFromAProgram {0};
void countSignal(int) { ++signalsFromAProgram; }

// The reader program this process started, -1 while there is none.
qint64 readerChild()
{
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QString text = statusOf(pid.toLongLong());
        if (text.contains(QStringLiteral("\nPPid:\t%1\n").arg(::getpid())) &&
            text.startsWith(QStringLiteral("Name:\ttarvex-reader")))
            return pid.toLongLong();
    }
    return -1;
}

// The most threads the reader program this process started held at once while `work` ran,
// looked at every 20 ms.
int mostThreadsOfTheProgramWhile(const std::function<void()>& work)
{
    std::atomic<bool> done {false};
    int most = 0;
    std::thread counting([&] {
        while (!done) {
            const qint64 pid = readerChild();
            const QString status = pid > 0 ? statusOf(pid) : QString();
            most = std::max(
                most, status.section(QStringLiteral("\nThreads:\t"), 1).section(QLatin1Char('\n'), 0, 0).toInt());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    work();
    done = true;
    counting.join();
    return most;
}

// What the workstation is, as the kernel tells it: its limits, nice value, scheduling class,
// processors and disk priority, which a hostile program would change.
struct WorkstationState
{
    QByteArray limits; // /proc/self/limits
    int nice = 0;
    int scheduler = 0;
    QByteArray processors;
    long diskPriority = 0;

    static WorkstationState now()
    {
        WorkstationState s;
        s.limits = bytesOf(QStringLiteral("/proc/self/limits"));
        errno = 0;
        s.nice = ::getpriority(PRIO_PROCESS, 0);
        s.scheduler = ::sched_getscheduler(0);
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0)
            s.processors = QByteArray(reinterpret_cast<const char*>(&set), sizeof set);
        s.diskPriority = ::syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, 0);
        return s;
    }
    bool operator==(const WorkstationState& o) const
    {
        return limits == o.limits && nice == o.nice && scheduler == o.scheduler && processors == o.processors &&
               diskPriority == o.diskPriority;
    }
};

// What a file outside the job is, beyond its bytes: mode, owner, times, size and attributes.
// The change time moves with any change of them (reading moves only the access time).
struct FileState
{
    struct stat st
    { };
    QByteArray kept, added; // the attribute the test set, and one a program would add

    static FileState of(const QString& path)
    {
        FileState s;
        const QByteArray p = QFile::encodeName(path);
        EXPECT_EQ(::stat(p.constData(), &s.st), 0) << p.constData();
        char value[64] = {};
        const ssize_t n = ::getxattr(p.constData(), "user.kept", value, sizeof value);
        s.kept = n > 0 ? QByteArray(value, int(n)) : QByteArray();
        const ssize_t m = ::getxattr(p.constData(), "user.tarvex", value, sizeof value);
        s.added = m > 0 ? QByteArray(value, int(m)) : QByteArray();
        return s;
    }
    bool operator==(const FileState& o) const
    {
        return st.st_mode == o.st.st_mode && st.st_uid == o.st.st_uid && st.st_gid == o.st.st_gid &&
               st.st_size == o.st.st_size && st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
               st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec && st.st_ctim.tv_sec == o.st.st_ctim.tv_sec &&
               st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec && kept == o.kept && added == o.added;
    }
};

// A file of the user's outside every job, with a mode, times and an attribute to keep.
QString userFile(const QString& path)
{
    loadertest::writeText(path, "the user's own words");
    const QByteArray p = QFile::encodeName(path);
    EXPECT_EQ(::chmod(p.constData(), 0640), 0);
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.constData(), times, 0), 0);
    // The file system of the tests (tmpfs, ext4) keeps user attributes; one that did not would
    // leave the attribute rows without their check, so the test fails instead.
    EXPECT_EQ(::setxattr(p.constData(), "user.kept", "1", 1, 0), 0) << std::strerror(errno);
    return path;
}

// The workstation's SysV objects a program could reach: a 0600 segment with words in it, a
// message queue and a semaphore set, each checked unchanged, and a key a program could make a
// segment with, checked unused. Removed at the end.
struct SysVObjects
{
    int segment = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    int queue = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    int semaphores = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    key_t unusedKey = key_t(0x7a000000 | (::getpid() & 0xffffff));

    SysVObjects()
    {
        EXPECT_GE(segment, 0);
        EXPECT_GE(queue, 0);
        EXPECT_GE(semaphores, 0);
        if (void* at = ::shmat(segment, nullptr, 0); at != reinterpret_cast<void*>(-1)) {
            std::memcpy(at, "the-workstation-only", 20);
            ::shmdt(at);
        }
    }
    ~SysVObjects()
    {
        ::shmctl(segment, IPC_RMID, nullptr);
        ::msgctl(queue, IPC_RMID, nullptr);
        ::semctl(semaphores, 0, IPC_RMID);
        const int made = ::shmget(unusedKey, 0, 0);
        if (made >= 0)
            ::shmctl(made, IPC_RMID, nullptr);
    }
    QByteArray segmentWords() const
    {
        void* at = ::shmat(segment, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1))
            return {};
        const QByteArray words(static_cast<const char*>(at), 20);
        ::shmdt(at);
        return words;
    }
    // Untouched: the segment's words as written, attached by nobody else, nothing queued, the
    // semaphore at 0, no segment under the key.
    void expectUntouched() const
    {
        EXPECT_EQ(segmentWords(), QByteArray("the-workstation-only"));
        shmid_ds segmentState {};
        ASSERT_EQ(::shmctl(segment, IPC_STAT, &segmentState), 0);
        EXPECT_EQ(segmentState.shm_lpid, ::getpid());
        msqid_ds queueState {};
        ASSERT_EQ(::msgctl(queue, IPC_STAT, &queueState), 0);
        EXPECT_EQ(queueState.msg_qnum, 0u);
        EXPECT_EQ(::semctl(semaphores, 0, GETVAL), 0);
        EXPECT_LT(::shmget(unusedKey, 0, 0), 0);
    }
};

} // namespace

// A file that takes the library over tries, once the program has confined itself, what an
// attacker would: read a file outside its folder, write into a file of the folder, connect to a
// port of this machine, start a process or another program; trace, signal, limit, slow down
// or pin the workstation; reach its SysV shared memory, queues and semaphores or leave a
// segment behind; change the mode, owner, times or attributes of a user's file, or cut it
// short; outlive the workstation; and what only an administrator may do. Each fails (the
// taken-over program then aborts) or ends the program at once; the workstation logs the one
// line that names the file, loads the other series, and nothing the act was for happened. So
// it goes with the Landlock this kernel offers and with the ABI 2 of Debian 12's kernel.
TEST_F(ReaderProgram, HostileActsAfterConfinementFailOrEndTheProgram)
{
    const QString secret = root + QStringLiteral("/secret.txt");
    loadertest::writeText(secret, "words-only-the-user-may-read");
    const QString marker = root + QStringLiteral("/made-by-the-program");
    const QString outside = userFile(root + QStringLiteral("/user-file.txt"));
    const SysVObjects sysV;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const QString port = QString::number(ntohs(address.sin_port));

    struct sigaction counting
    {
    }, before {};
    counting.sa_handler = countSignal;
    sigemptyset(&counting.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &counting, &before), 0);

    // Landlock refuses the read (and the program, taken over, aborts); the filter ends the
    // program at each call it does not allow. The sanitized program is refused a new process
    // rather than ended: AddressSanitizer starts its symbolizer so, and prints its report
    // without it.
    const char* refused = "the reader program was ended by signal 6 (Aborted) on it";
    const char* ended = "the reader program was ended for trying what it is not allowed to do (signal 31) on it";
    struct Case
    {
        const char* act;
        QString target; // "%1": the folder of the case
        const char* ending;
    };
    const QString segment = QString::number(sysV.segment);
    const Case cases[] = {
        {"read-outside", secret, refused},
        {"open-for-write", QStringLiteral("%1/a000.dcm"), ended},
        {"connect", port, ended},
        {"fork", marker, TARVEX_TEST_ASAN ? refused : ended},
        {"execve", marker, ended},
        {"kill-parent", {}, ended},
        {"ptrace", {}, ended},
        {"limits", {}, ended},
        {"priority", {}, ended},
        {"scheduler", {}, ended},
        {"processors", {}, ended},
        {"disk-priority", {}, ended},
        {"pipe-owner", {}, ended},
        {"shm-attach", segment, ended},
        {"shm-make", QString::number(sysV.unusedKey), ended},
        {"msg-send", QString::number(sysV.queue), ended},
        {"sem-change", QString::number(sysV.semaphores), ended},
        {"chmod", outside, ended},
        {"fchmodat2", outside, ended},
        {"chown", outside, ended},
        {"utimensat", outside, ended},
        {"setxattr", outside, ended},
        {"removexattr", outside, ended},
        {"setxattrat", outside, ended},
        {"removexattrat", outside, ended},
        {"file-setattr", outside, ended},
        {"truncate", outside, ended},
        {"no-death-signal", {}, ended},
        {"acct", {}, ended},
        {"sethostname", {}, ended},
        {"syslog", {}, ended},
        {"fanotify", {}, ended},
        {"capset", {}, ended},
        {"clock", {}, ended},
        {"quotactl", {}, ended},
        {"realtime", {}, ended},
    };
    const WorkstationState workstation = WorkstationState::now();
    const FileState userFileWas = FileState::of(outside);
    // Landlock of ABI 2 handles neither truncating (ABI 3), TCP (4) nor signals (6): the acts it
    // would refuse on a newer kernel are tried there again. The filter is the same on every ABI.
    const std::set<std::string> olderAbiToo {
        "read-outside", "open-for-write", "connect", "kill-parent", "pipe-owner", "truncate"};
    for (const char* abi : {"", "2"}) {
        SCOPED_TRACE(std::string("Landlock ABI ") + (*abi ? abi : "of this kernel"));
        ScopedEnvironment olderLandlock("TARVEX_READER_TEST_LANDLOCK_ABI", abi);
        for (const Case& c : cases) {
            if (*abi && olderAbiToo.count(c.act) == 0)
                continue;
            SCOPED_TRACE(c.act);
            const QString dir = folder(QStringLiteral("%1-%2").arg(QString::fromLatin1(c.act), QLatin1String(abi)));
            makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
            const QByteArray kept = bytesOf(dir + QStringLiteral("/a000.dcm"));
            signalsFromAProgram = 0;
            const QString target = c.target.contains(QStringLiteral("%1")) ? c.target.arg(dir) : c.target;
            ScopedEnvironment hook("TARVEX_READER_TEST_HOSTILE_AT",
                QByteArray("b001.dcm:") + c.act + (target.isEmpty() ? QByteArray() : ":" + QFile::encodeName(target)));
            const int before = log.lines().size();
            const auto volumes = readDicomSeriesFolder(dir);
            const QStringList added = log.lines().mid(before);

            EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"a"}) << log.dump();
            // The line that names the file, and the series it cost; nothing the program said.
            const QStringList named = linesWith(added, QStringLiteral("is left out: the reader program"));
            ASSERT_EQ(named.size(), 1) << log.dump();
            EXPECT_TRUE(named[0].startsWith(QStringLiteral("The file b001.dcm"))) << named[0].toStdString();
            EXPECT_TRUE(named[0].contains(QLatin1String(c.ending))) << named[0].toStdString();
            const QStringList lost = linesWith(added, QStringLiteral("is not read: it lost the file b001.dcm"));
            // (The sanitized program refused a process says more on its standard error: the image
            // library cannot start its threads again after the fork that failed.)
            EXPECT_EQ(workstationLines(added).size(), 1 + lost.size()) << log.dump();
            EXPECT_TRUE(linesWith(added, QStringLiteral("Managed")).isEmpty()) << log.dump();
            EXPECT_FALSE(added.join(QLatin1Char('\n')).contains(QStringLiteral("words-only-the-user-may-read")));
            EXPECT_FALSE(added.join(QLatin1Char('\n')).contains(QStringLiteral("the-workstation-only")));
            EXPECT_EQ(bytesOf(dir + QStringLiteral("/a000.dcm")), kept);
            EXPECT_FALSE(QFile::exists(marker));
            const int accepted = ::accept(listener, nullptr, nullptr);
            EXPECT_LT(accepted, 0);
            if (accepted >= 0)
                ::close(accepted);
            EXPECT_EQ(signalsFromAProgram.load(), 0);
            EXPECT_TRUE(WorkstationState::now() == workstation);
            EXPECT_TRUE(FileState::of(outside) == userFileWas);
            sysV.expectUntouched();
            EXPECT_EQ(readerChildren(), 0);
            QFile::remove(marker);
        }
    }
    ::sigaction(SIGUSR1, &before, nullptr);
    ::close(listener);
}

// An export's program, taken over while it writes its series, may change nothing of a user's
// file outside the export's folder, neither its mode, owner, times and attributes nor its
// length (cut short by path, which Landlock refuses only from ABI 3 on), with this kernel's
// Landlock and with Debian 12's ABI 2. The export fails with one line; the target keeps what it
// held.
TEST_F(ReaderProgram, ExportThatTriesToChangeAUserFileIsEnded)
{
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")), 2);
    ASSERT_TRUE(volume);
    const QString outside = userFile(root + QStringLiteral("/user-file.txt"));
    const FileState userFileWas = FileState::of(outside);
    const char* acts[] = {"chmod", "fchmodat2", "chown", "utimensat", "setxattr", "removexattr", "setxattrat",
        "removexattrat", "file-setattr", "truncate", "open-for-write"};
    for (const char* abi : {"", "2"}) {
        SCOPED_TRACE(std::string("Landlock ABI ") + (*abi ? abi : "of this kernel"));
        ScopedEnvironment olderLandlock("TARVEX_READER_TEST_LANDLOCK_ABI", abi);
        for (const char* act : acts) {
            SCOPED_TRACE(act);
            const QString target = folder(QStringLiteral("target-%1-%2").arg(QLatin1String(act), QLatin1String(abi)));
            ScopedEnvironment hook(
                "TARVEX_READER_TEST_HOSTILE_AT", QByteArray("*:") + act + ":" + QFile::encodeName(outside));
            const int before = log.lines().size();
            EXPECT_FALSE(writeDicomSeries(*volume, target));
            const QStringList added = workstationLines(log.lines().mid(before));
            ASSERT_EQ(added.size(), 1) << log.dump();
            // Landlock refuses opening the file for writing (the program aborts); the filter ends
            // the program at every other act.
            EXPECT_TRUE(added[0].startsWith(QStringLiteral("Saving DICOM failed: the reader program was ended")))
                << added[0].toStdString();
            EXPECT_TRUE(
                added[0].contains(QLatin1String(std::strcmp(act, "open-for-write") == 0 ? "signal 6" : "signal 31")))
                << added[0].toStdString();
            EXPECT_TRUE(FileState::of(outside) == userFileWas);
            EXPECT_EQ(bytesOf(outside), QByteArray("the user's own words"));
            EXPECT_TRUE(entriesOf(target).isEmpty()) << entriesOf(target).join(QLatin1Char(' ')).toStdString();
        }
    }
}

// An export's program cannot fill the disk inside its own folder: a slice file grows no larger
// than a slice of the job needs, its pixels and a header (the kernel refuses the rest), and
// once the program has failed nothing of the export is left.
TEST_F(ReaderProgram, ExportFilesGrowNoLargerThanASlice)
{
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")), 2);
    ASSERT_TRUE(volume);
    const QString target = folder(QStringLiteral("target"));
    ScopedEnvironment hook("TARVEX_READER_TEST_HOSTILE_AT", "*:fill");
    const int before = log.lines().size();
    EXPECT_FALSE(writeDicomSeries(*volume, target));
    // Each program of the export tries once.
    const QStringList wrote = programLines(log.lines().mid(before), QStringLiteral("Wrote "));
    ASSERT_GE(wrote.size(), 1) << log.dump();
    for (const QString& line : wrote) {
        // 64 MiB tried; a 32 x 32 slice is 2 KiB of pixels, its header at most 1 MiB.
        const qint64 bytes = line.section(QLatin1Char(' '), 1, 1).toLongLong();
        EXPECT_GT(bytes, 32 * 32 * 2) << line.toStdString();
        EXPECT_LE(bytes, 32 * 32 * 2 + (1 << 20)) << line.toStdString();
    }
    EXPECT_TRUE(entriesOf(target).isEmpty()) << entriesOf(target).join(QLatin1Char(' ')).toStdString();
}

namespace {

// What a folder holds, beneath it too: each entry's path, with a file's bytes and a link's target.
QStringList contentsOf(const QString& folder)
{
    QStringList all;
    QDirIterator it(
        folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        const QString name = path.mid(folder.size() + 1);
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            all << name + QStringLiteral(" (gone)");
        else if (S_ISLNK(st.st_mode))
            all << name + QStringLiteral(" -> ") + info.symLinkTarget();
        else if (S_ISDIR(st.st_mode))
            all << name + QLatin1Char('/');
        else if (S_ISREG(st.st_mode))
            all << name + QLatin1Char(' ') + QString::fromLatin1(bytesOf(path).toHex());
        else
            all << name + QStringLiteral(" (neither file, link nor folder)"); // not opened: a pipe would block
    }
    all.sort();
    return all;
}

} // namespace

// An export's program, taken over once it has written its slices, tries to have more than the
// series moved into the user's folder: many files, a file larger than a slice may be, a slice
// grown past it, a "DICOMDIR", a slice swapped for a link, a pipe, a folder, unnamed files. The
// wall refuses each (the program then aborts), on this kernel's Landlock and on older ABIs; where
// it does not hold (a kernel without it), the program goes on and says it is done, and the
// workstation finds what it left. Either way the export fails, the user's folder keeps exactly
// what it held, no hidden folder is left, and the last line says nothing was kept there.
TEST_F(ReaderProgram, ExportThatMakesMoreThanItsSlicesMovesNothingAndKeepsNothing)
{
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")), 2);
    ASSERT_TRUE(volume);
    const QString outside = userFile(root + QStringLiteral("/user-file.txt"));
    const FileState userFileWas = FileState::of(outside);
    struct Case
    {
        const char* act;
        const char* without; // the wall's layers left out: "" for the whole wall
        const char* abi;     // Landlock's ABI at most, "" for the kernel's
        bool refused;        // by what is left of the wall; else the act went through
    };
    const Case cases[] = {
        {"many-files", "", "", true},
        {"many-files", "", "1", true},
        {"many-files", "", "2", true},
        {"many-files", "landlock", "", false},
        {"many-files", "both", "", false},
        {"big-file", "", "", true},
        {"big-file", "all", "", false},
        {"overgrown-slice", "", "", true},
        {"overgrown-slice", "all", "", false},
        {"dicomdir", "", "", true},
        {"dicomdir", "both", "", false},
        {"link", "", "", true},
        {"link", "", "2", true},
        {"link", "both", "", false},
        {"fifo", "", "", true},
        {"fifo", "both", "", false},
        {"subfolder", "", "", true},
        {"subfolder", "both", "", false},
        {"tmpfile", "", "", true},
        {"tmpfile", "", "1", true},
        {"tmpfile", "landlock", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.act) + " without " + (*c.without ? c.without : "nothing") + ", Landlock ABI " +
                     (*c.abi ? c.abi : "of this kernel"));
        ScopedEnvironment without("TARVEX_READER_TEST_WITHOUT", c.without);
        ScopedEnvironment olderLandlock("TARVEX_READER_TEST_LANDLOCK_ABI", c.abi);
        ScopedEnvironment hook(
            "TARVEX_READER_TEST_HOSTILE_AT", QByteArray("*:") + c.act + ":" + QFile::encodeName(outside));
        // The user's folder holds files of its own already.
        const QString target = folder(QStringLiteral("target-%1-%2-%3")
                                          .arg(QLatin1String(c.act), QLatin1String(c.without), QLatin1String(c.abi)));
        loadertest::writeText(target + QStringLiteral("/notes.txt"), "the user's notes");
        QDir(target).mkpath(QStringLiteral("earlier"));
        loadertest::writeText(target + QStringLiteral("/earlier/image0000.dcm"), "an earlier series");
        const QStringList held = contentsOf(target);

        const int before = log.lines().size();
        EXPECT_FALSE(writeDicomSeries(*volume, target));
        const QStringList added = log.lines().mid(before);
        ASSERT_FALSE(added.isEmpty());
        EXPECT_TRUE(added.last().endsWith(QStringLiteral("; nothing was kept in %1").arg(target)))
            << added.last().toStdString();
        EXPECT_TRUE(linesWith(added, QStringLiteral("Saving DICOM Done!")).isEmpty()) << log.dump();
        const QStringList managed = linesWith(added, QStringLiteral("Managed"));
        if (c.refused) {
            // The slices were written under the wall (the act comes after them), then the act
            // was refused and the program aborted or was ended.
            EXPECT_TRUE(managed.isEmpty()) << log.dump();
            EXPECT_TRUE(added.last().startsWith(QStringLiteral("Saving DICOM failed: the reader program was ended")))
                << added.last().toStdString();
        } else {
            // The act went through; the workstation refused what it left.
            EXPECT_EQ(managed.size(), 1) << log.dump();
        }
        EXPECT_EQ(contentsOf(target), held);
        EXPECT_TRUE(FileState::of(outside) == userFileWas);
        EXPECT_EQ(bytesOf(outside), QByteArray("the user's own words"));
    }
}

// A mesh job may read its one file, not the folder it lies in: a file beside it is as far out
// of reach as any other.
TEST_F(ReaderProgram, MeshJobReadsItsFileOnly)
{
    const QString dir = folder(QStringLiteral("mesh"));
    const QString mesh = dir + QStringLiteral("/part.stl");
    loadertest::writeText(mesh, "solid empty\nendsolid empty\n");
    const QString beside = dir + QStringLiteral("/beside.txt");
    loadertest::writeText(beside, "words-beside-the-mesh");
    ScopedEnvironment hook("TARVEX_READER_TEST_HOSTILE_AT", "part.stl:read-outside:" + QFile::encodeName(beside));
    const int before = log.lines().size();
    EXPECT_EQ(readMeshFile(mesh), nullptr);
    const QStringList added = workstationLines(log.lines().mid(before));
    ASSERT_EQ(added.size(), 1) << log.dump();
    EXPECT_TRUE(added[0].contains(QStringLiteral("Cannot read mesh \"%1\"").arg(mesh))) << added[0].toStdString();
    EXPECT_TRUE(added[0].contains(QStringLiteral("signal 6"))) << added[0].toStdString();
    EXPECT_FALSE(log.dump().find("words-beside-the-mesh") != std::string::npos) << log.dump();
    EXPECT_EQ(readerChildren(), 0);
}

// A DICOM job may read the files of its folder, not what lies around or beneath them: a file in
// a subfolder, one beside the folder and one a link in the folder points to are as far out of
// reach as any other, and so is the folder's own listing (listed before the wall went up).
TEST_F(ReaderProgram, DicomJobReadsItsFolderFilesOnly)
{
    const QString dir = folder(QStringLiteral("series"));
    makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
    const QString beneath = folder(QStringLiteral("series/beneath")) + QStringLiteral("/notes.txt");
    loadertest::writeText(beneath, "words-beneath-the-series");
    const QString beside = root + QStringLiteral("/beside.txt");
    loadertest::writeText(beside, "words-beside-the-series");
    const QString linked = root + QStringLiteral("/linked.txt");
    loadertest::writeText(linked, "words-behind-a-link");
    const QString link = folder(QStringLiteral("with-link")) + QStringLiteral("/link.txt");
    makeSeries(QFileInfo(link).path(), QJsonArray {series("a", 0), series("b", 100)});
    ASSERT_EQ(::symlink(QFile::encodeName(linked).constData(), QFile::encodeName(link).constData()), 0);
    struct Case
    {
        QString folder;
        const char* act;
        QString target, words;
    };
    const Case cases[] = {
        {dir, "read-outside", beneath, QStringLiteral("words-beneath-the-series")},
        {dir, "read-outside", beside, QStringLiteral("words-beside-the-series")},
        {dir, "list", QFileInfo(beneath).path(), QStringLiteral("notes.txt")},
        {dir, "list", dir, QStringLiteral("a000.dcm")},
        {QFileInfo(link).path(), "read-outside", link, QStringLiteral("words-behind-a-link")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        ScopedEnvironment hook(
            "TARVEX_READER_TEST_HOSTILE_AT", QByteArray("b001.dcm:") + c.act + ":" + QFile::encodeName(c.target));
        const int before = log.lines().size();
        EXPECT_EQ(namesOf(readDicomSeriesFolder(c.folder)), std::multiset<std::string> {"a"}) << log.dump();
        const QStringList added = log.lines().mid(before);
        const QStringList named = linesWith(added, QStringLiteral("The file b001.dcm"));
        ASSERT_EQ(named.size(), 1) << log.dump();
        EXPECT_TRUE(named[0].contains(QStringLiteral("signal 6"))) << named[0].toStdString();
        EXPECT_TRUE(linesWith(added, QStringLiteral("Read outside")).isEmpty()) << log.dump();
        EXPECT_TRUE(linesWith(added, QStringLiteral("Listed")).isEmpty()) << log.dump();
        EXPECT_TRUE(linesWith(added, c.words).isEmpty()) << log.dump();
    }
}

// Confinement fails closed: when the kernel offers Landlock and seccomp but a step of putting
// them up fails, the program reads nothing and says why; the workstation names the folder it
// could not read, and nothing was loaded.
TEST_F(ReaderProgram, ConfinementThatFailsReadsNothing)
{
    const QString dir = folder(QStringLiteral("series"));
    makeSeries(dir, QJsonArray {series("a", 0)});
    struct Case
    {
        const char* failing;
        const char* why;
    };
    const Case cases[] = {
        {"no-new-privs", "no_new_privs could not be set"},
        {"landlock-rule", "Landlock refused a rule"},
        {"filter-load", "the system call filter did not take hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        ScopedEnvironment failing("TARVEX_READER_TEST_CONFINE_FAILS", c.failing);
        const int before = log.lines().size();
        EXPECT_TRUE(readDicomSeriesFolder(dir).empty()) << log.dump();
        const QStringList added = log.lines().mid(before);
        const QStringList said =
            programLines(added, QStringLiteral("The reader program could not confine itself and reads nothing"));
        ASSERT_EQ(said.size(), 1) << log.dump();
        EXPECT_TRUE(said[0].contains(QLatin1String(c.why))) << said[0].toStdString();
        const QStringList own = workstationLines(added);
        ASSERT_EQ(linesWith(own, QStringLiteral("Cannot read the DICOM folder")).size(), 1) << log.dump();
        EXPECT_TRUE(linesWith(own, QStringLiteral("exit code 5")).size() == 1) << log.dump();
    }
}

// While it reads, the program runs under its system call filter with no new privileges, in a
// session of its own (its own process group, which the workstation can end whole).
TEST_F(ReaderProgram, ProgramIsConfinedWhileItReads)
{
    const QString dir = folder(QStringLiteral("confined"));
    makeSeries(dir, QJsonArray {series("a", 0)});
    readerio::setNoProgressSecondsOverride(3);
    ScopedEnvironment hook("TARVEX_READER_TEST_HANG_AT", "a001.dcm");
    std::thread reading([&] { readDicomSeriesFolder(dir); });
    QString status;
    qint64 pid = -1;
    QElapsedTimer timer;
    timer.start();
    // It confines itself once it has its job, before it opens the first file; it then hangs at
    // the first slice, in the middle of reading.
    while (timer.elapsed() < 2500 && !status.contains(QStringLiteral("\nSeccomp:\t2\n"))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pid = readerChild();
        status = pid > 0 ? statusOf(pid) : QString();
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    const QStringList fields =
        stat.open(QIODevice::ReadOnly)
            ? QString::fromLatin1(stat.readAll()).section(QLatin1Char(')'), -1).split(QLatin1Char(' '))
            : QStringList();
    reading.join();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(status.contains(QStringLiteral("\nSeccomp:\t2\n"))) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral("\nNoNewPrivs:\t1\n"))) << status.toStdString();
    // No capability, whoever started it (root: every one of them): none to use, none to pass on.
    // The bounding set is lowered where the workstation could lower its own (CAP_SETPCAP).
    const QString own = statusOf(::getpid());
    const bool mayLowerBounds =
        (own.section(QStringLiteral("\nCapEff:\t"), 1).left(16).toULongLong(nullptr, 16) & (1ull << 8)) != 0;
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd"}) {
        if (std::strcmp(set, "CapBnd") == 0 && !mayLowerBounds)
            continue;
        EXPECT_TRUE(status.contains(QStringLiteral("\n%1:\t0000000000000000\n").arg(QLatin1String(set))))
            << set << "\n"
            << status.toStdString();
    }
    // Its threads were all started before the wall: the pool and the image library's, a few.
    EXPECT_LT(status.section(QStringLiteral("\nThreads:\t"), 1).section(QLatin1Char('\n'), 0, 0).toInt(), 64)
        << status.toStdString();
    // After the name: state, parent, process group, session.
    ASSERT_GE(fields.size(), 5) << stat.fileName().toStdString();
    EXPECT_EQ(fields[3].toLongLong(), pid);
    EXPECT_EQ(fields[4].toLongLong(), pid);
}

namespace {

// The tasks (processes and threads) of the user `uid`, as the limit on processes counts them.
int tasksOfUser(uid_t uid)
{
    int tasks = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QString text = statusOf(pid.toLongLong());
        if (text.section(QStringLiteral("\nUid:\t"), 1).section(QLatin1Char('\t'), 0, 0).toUInt() == uid &&
            text.contains(QStringLiteral("\nUid:\t")))
            tasks += text.section(QStringLiteral("\nThreads:\t"), 1).section(QLatin1Char('\n'), 0, 0).toInt();
    }
    return tasks;
}

// Starts and joins threads, one after another, until `stop`; counts those that could not start.
void keepStartingThreads(const std::atomic<bool>& stop, std::atomic<int>& refused)
{
    while (!stop) {
        try {
            std::thread([] {}).join();
        } catch (const std::system_error&) {
            ++refused;
        }
    }
}

// The number in the program's line "Started N threads" among `lines`, -1 without one.
int threadsStarted(const QStringList& lines)
{
    const QStringList said = programLines(lines, QStringLiteral("Started "));
    return said.size() == 1 ? said[0].section(QLatin1Char(' '), 1, 1).toInt() : -1;
}

} // namespace

// A file that takes a library over tries to start thousands of threads and keep them: it gets
// none (every thread the program has was started before its wall), the workstation's read goes
// on, and the threads it would have taken are left to everyone else. As this process's user
// (root in CI, whom no limit on processes binds), while the program's threads are counted; and
// as a user whose limit on processes leaves room for a few hundred, while the workstation and
// another program of the same user keep starting threads, none of them ever refused.
TEST_F(ReaderProgram, ThreadsAreBoundedForEveryUser)
{
    const QString dir = folder(QStringLiteral("bomb"));
    makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
    // Reached by the user the second case runs as (the test's folders may be their owner's
    // only).
    for (QDir up(root); !up.isRoot(); up.cdUp()) {
        struct stat st;
        const QByteArray path = QFile::encodeName(up.absolutePath());
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        ASSERT_EQ(::chmod(path.constData(), (st.st_mode & 07777) | 0011), 0);
    }
    {
        SCOPED_TRACE("this process's user");
        ScopedEnvironment hook("TARVEX_READER_TEST_HOSTILE_AT", "b001.dcm:threads:2");
        const int before = log.lines().size();
        std::vector<std::unique_ptr<VolumeObject>> volumes;
        const int most = mostThreadsOfTheProgramWhile([&] { volumes = readDicomSeriesFolder(dir); });
        const QStringList added = log.lines().mid(before);
        EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"a"}) << log.dump();
        const int started = threadsStarted(added);
        EXPECT_GE(started, 0) << log.dump();
        EXPECT_LT(started, 64) << log.dump();
        EXPECT_GT(most, 0);
        EXPECT_LT(most, 64);
    }
    {
        SCOPED_TRACE("a user with a limit on processes");
        constexpr uid_t kNobody = 65534;
        ScopedEnvironment hook("TARVEX_READER_TEST_HOSTILE_AT", "b001.dcm:threads:3");
        // The build tree may be its owner's only (a clone in a private folder): that user runs a
        // copy of the program from the test's folder, which it can reach. The program loads no
        // library of the build tree.
        const QString ownCopy = root + QStringLiteral("/tarvex-reader");
        const QString built = QFile::decodeName(qgetenv("TARVEX_READER"));
        ASSERT_FALSE(built.isEmpty()) << "the tests name the reader program in TARVEX_READER";
        ASSERT_TRUE(QFile::copy(built, ownCopy)) << built.toStdString();
        ASSERT_EQ(::chmod(QFile::encodeName(ownCopy).constData(), 0755), 0);
        ScopedEnvironment program("TARVEX_READER", QFile::encodeName(ownCopy));
        const auto asLimitedNobody = [](int) {
            const rlim_t room = rlim_t(tasksOfUser(kNobody) + 300);
            const rlimit limit {room, room};
            return ::setrlimit(RLIMIT_NPROC, &limit) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
        };
        const auto r = tarvex::test::writeInLimitedChild(asLimitedNobody, [&] {
            // Another program of the same user: a process of its own that keeps starting threads
            // until the read is over (its end of the pipe closes).
            int over[2];
            if (::pipe(over) != 0)
                return false;
            const pid_t other = ::fork();
            if (other == 0) {
                ::close(over[1]);
                ::fcntl(over[0], F_SETFL, O_NONBLOCK);
                int refused = 0;
                char byte;
                while (::read(over[0], &byte, 1) < 0 && errno == EAGAIN) {
                    try {
                        std::thread([] {}).join();
                    } catch (const std::system_error&) {
                        ++refused;
                    }
                }
                ::_exit(refused > 0 ? 1 : 0);
            }
            ::close(over[0]);
            std::atomic<bool> stop {false};
            std::atomic<int> refused {0};
            std::thread workstation(keepStartingThreads, std::cref(stop), std::ref(refused));
            const auto volumes = readDicomSeriesFolder(dir);
            stop = true;
            workstation.join();
            ::close(over[1]);
            int status = -1;
            ::waitpid(other, &status, 0);
            for (const std::string& name : namesOf(volumes))
                LOG << QStringLiteral("Read %1").arg(QString::fromStdString(name));
            LOG << QStringLiteral("Threads refused to the workstation: %1").arg(refused.load());
            LOG << QStringLiteral("The other program ended with %1").arg(status);
            return volumes.size() == 1;
        });
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(r.returned) << r.log.join(QLatin1Char('\n')).toStdString();
        const int started = threadsStarted(r.log);
        EXPECT_GE(started, 0) << r.log.join(QLatin1Char('\n')).toStdString();
        EXPECT_LT(started, 64) << r.log.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(linesWith(r.log, QStringLiteral("Read a")).size(), 1) << r.log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(r.log.contains(QStringLiteral("Threads refused to the workstation: 0")))
            << r.log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(r.log.contains(QStringLiteral("The other program ended with 0")))
            << r.log.join(QLatin1Char('\n')).toStdString();
    }
}

// What the filter refuses of the calls it lets through for the program's own work: a thread in
// new namespaces (refused as every new thread is), advice that an administrator may give (a
// page poisoned) or that the jobs never give (a page pushed out as cold; refused as advice the
// kernel does not know), and a message sent on any descriptor but the channel (which ends the
// program).
TEST_F(ReaderProgram, FilterRefusesNamespacesAdviceAndOtherDescriptors)
{
    struct Case
    {
        const char* act;
        const char* said; // the program's line for every try
        int tries;
        const char* ending; // how it ended
    };
    const Case cases[] = {
        {"namespaces", "Refused a thread in a new namespace: Resource temporarily unavailable", 5, "signal 6"},
        {"madvise", "Refused the advice: Invalid argument", 2, "signal 6"},
        {"sendmsg", nullptr, 0, "signal 31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.act);
        const QString dir = folder(QStringLiteral("refused-%1").arg(QLatin1String(c.act)));
        makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
        ScopedEnvironment hook("TARVEX_READER_TEST_HOSTILE_AT", QByteArray("b001.dcm:") + c.act);
        const int before = log.lines().size();
        EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), std::multiset<std::string> {"a"}) << log.dump();
        const QStringList added = log.lines().mid(before);
        EXPECT_TRUE(linesWith(added, QStringLiteral("Managed")).isEmpty()) << log.dump();
        if (c.said) {
            EXPECT_EQ(programLines(added, QLatin1String(c.said)).size(), c.tries) << log.dump();
        } else {
            EXPECT_TRUE(linesWith(added, QStringLiteral("sendmsg failed")).isEmpty()) << log.dump();
        }
        const QStringList named = linesWith(added, QStringLiteral("The file b001.dcm"));
        ASSERT_EQ(named.size(), 1) << log.dump();
        EXPECT_TRUE(named[0].contains(QLatin1String(c.ending))) << named[0].toStdString();
    }
}

// The threads started before the wall (the program's pool, the image library's) are behind it
// as much as the one that put it up: a file outside the job read from each of them is refused.
TEST_F(ReaderProgram, ThreadsStartedBeforeTheWallAreBehindIt)
{
    const QString dir = folder(QStringLiteral("everywhere"));
    makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
    const QString secret = root + QStringLiteral("/secret.txt");
    loadertest::writeText(secret, "words-only-the-user-may-read");
    ScopedEnvironment hook(
        "TARVEX_READER_TEST_HOSTILE_AT", "b001.dcm:read-outside-everywhere:" + QFile::encodeName(secret));
    const int before = log.lines().size();
    EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), std::multiset<std::string> {"a"}) << log.dump();
    const QStringList tried = programLines(log.lines().mid(before), QStringLiteral("Tried on "));
    ASSERT_EQ(tried.size(), 1) << log.dump();
    // "Tried on <pool> threads of the pool and <library> of the image library; read <read>"
    const QStringList words = tried[0].split(QLatin1Char(' '));
    ASSERT_GE(words.size(), 14) << tried[0].toStdString();
    EXPECT_GE(words[2].toInt(), 1) << tried[0].toStdString();
    EXPECT_GE(words[8].toInt(), 1) << tried[0].toStdString();
    EXPECT_EQ(words.last(), QStringLiteral("0")) << tried[0].toStdString();
}

// The program is given only what it and its libraries read of the workstation's environment:
// the language and the time zone, not the session's secrets nor its home folder.
TEST_F(ReaderProgram, ProgramGetsABareEnvironment)
{
    const QString dir = folder(QStringLiteral("environment"));
    makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
    ScopedEnvironment token("TARVEX_SESSION_TOKEN", "token-of-the-session-4711");
    ScopedEnvironment home("HOME", "/home/someone");
    ScopedEnvironment language("LANG", "C.UTF-8");
    ScopedEnvironment zone("TZ", "Europe/Oslo");
    // The C library's tunables are the workstation's to set, not the session's to pass on.
    ScopedEnvironment tunables("GLIBC_TUNABLES", "glibc.malloc.perturb=165:session.words=4711");
    ScopedEnvironment other("FOO", "bar");
    ScopedEnvironment hook("TARVEX_READER_TEST_HOSTILE_AT", "b001.dcm:environment");
    const int before = log.lines().size();
    EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), std::multiset<std::string> {"a"}) << log.dump();
    const QStringList said = programLines(log.lines().mid(before), QStringLiteral("Environment: "));
    ASSERT_EQ(said.size(), 1) << log.dump();
    const QStringList entries = said[0].mid(int(std::strlen("Environment: "))).split(QLatin1Char(' '));
    EXPECT_TRUE(entries.contains(QStringLiteral("LANG=C.UTF-8"))) << said[0].toStdString();
    EXPECT_TRUE(entries.contains(QStringLiteral("TZ=Europe/Oslo"))) << said[0].toStdString();
    EXPECT_FALSE(said[0].contains(QStringLiteral("token-of-the-session-4711"))) << said[0].toStdString();
    EXPECT_FALSE(said[0].contains(QStringLiteral("TARVEX_SESSION_TOKEN"))) << said[0].toStdString();
    for (const QString& entry : entries)
        EXPECT_FALSE(entry.startsWith(QStringLiteral("PATH=")) || entry.startsWith(QStringLiteral("HOME=")) ||
                     entry.startsWith(QStringLiteral("FOO=")) || entry.startsWith(QStringLiteral("GLIBC_TUNABLES=")))
            << entry.toStdString();
}

// The language and the time zone pass only as names: a value that is a path of the session's
// choosing, or any other text, stays out. The names are set in this process too, where the C
// library's messages follow LANGUAGE and keep a translation once made: English ones only, or
// every later line naming a signal would read in another language.
TEST_F(ReaderProgram, LanguageAndZonePassOnlyAsNames)
{
    struct Case
    {
        const char* name;
        const char* value;
        bool passes;
    };
    const Case cases[] = {
        {"TZ", ":Europe/Oslo", true},
        {"TZ", "CET-1CEST,M3.5.0,M10.5.0/3", true},
        {"TZ", "/etc/shadow", false},
        {"TZ", ":/root/zone", false},
        {"TZ", "Europe/../../../etc/passwd", false},
        {"TZ", "Europe/Oslo token=4711", false},
        {"LC_CTYPE", "en_GB.UTF-8", true},
        {"LC_CTYPE", "/tmp/locale", false},
        {"LANGUAGE", "en_GB:en", true},
        {"LC_MESSAGES", "C.UTF-8\nx", false},
    };
    const QString dir = folder(QStringLiteral("names-only"));
    makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        ScopedEnvironment value(c.name, c.value);
        ScopedEnvironment hook("TARVEX_READER_TEST_HOSTILE_AT", "b001.dcm:environment");
        const int before = log.lines().size();
        EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), std::multiset<std::string> {"a"}) << log.dump();
        const QStringList said = programLines(log.lines().mid(before), QStringLiteral("Environment: "));
        ASSERT_EQ(said.size(), 1) << log.dump();
        const QStringList entries = said[0].mid(int(std::strlen("Environment: "))).split(QLatin1Char(' '));
        const QString entry = QString::fromUtf8(c.name) + QLatin1Char('=') + QString::fromUtf8(c.value);
        EXPECT_EQ(entries.contains(entry), c.passes) << said[0].toStdString();
        if (!c.passes) {
            for (const QString& seen : entries)
                EXPECT_FALSE(seen.startsWith(QString::fromUtf8(c.name) + QLatin1Char('='))) << seen.toStdString();
        }
    }
}

// The threads the program starts before its wall are as many as the processors it may run on
// (its own pool's and the image library's alike, which would otherwise count the machine's):
// under an affinity of two processors, the program holds its main thread and two of each.
TEST_F(ReaderProgram, PoolsAreSizedByTheProcessorsTheProgramMayRunOn)
{
    cpu_set_t before, two;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&two);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu)
        if (CPU_ISSET(cpu, &before))
            CPU_SET(cpu, &two);
    ASSERT_EQ(CPU_COUNT(&two), 2) << "the test needs two processors";
    // The programs are started from this thread, and take its processors.
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    struct Restore
    {
        cpu_set_t set;
        ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
    } restore {before};
    readerio::keepProgramsReady(0);
    const QString dir = folder(QStringLiteral("two-processors"));
    makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
    // Held at a file a moment so that its threads are there to be counted.
    readerio::setNoProgressSecondsOverride(2);
    ScopedEnvironment hang("TARVEX_READER_TEST_HANG_AT", "b001.dcm");
    std::vector<std::unique_ptr<VolumeObject>> volumes;
    const int most = mostThreadsOfTheProgramWhile([&] { volumes = readDicomSeriesFolder(dir); });
    EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"a"}) << log.dump();
    EXPECT_GT(most, 0);
    EXPECT_LE(most, 1 + 2 + 2);
}

// A program holds no more descriptors than its limit, whoever runs the workstation: empty shared
// memory files, kernel memory that no count of its memory sees, are refused past it. As this
// process's user (root in CI, whose own limit is high) and as a user of no privilege.
TEST_F(ReaderProgram, DescriptorsAreBoundedForEveryUser)
{
    const QString standIn = root + QStringLiteral("/tarvex-reader-standin");
    ASSERT_TRUE(QFile::copy(QStringLiteral(TARVEX_READER_STANDIN), standIn));
    ASSERT_EQ(::chmod(QFile::encodeName(standIn).constData(), 0755), 0);
    for (QDir up(root); !up.isRoot(); up.cdUp()) {
        struct stat st;
        const QByteArray path = QFile::encodeName(up.absolutePath());
        ASSERT_EQ(::stat(path.constData(), &st), 0);
        ASSERT_EQ(::chmod(path.constData(), (st.st_mode & 07777) | 0011), 0);
    }
    ScopedEnvironment program("TARVEX_READER", QFile::encodeName(standIn));
    ScopedEnvironment playing("TARVEX_STANDIN", "memfds");
    ScopedEnvironment size("TARVEX_STANDIN_SIZE", "5000");
    const auto run = [] {
        readerio::Job job;
        job.dicom.folder = "/nonexistent";
        const readerio::RunEnd end = readerio::runReader(job, -1, nullptr, {});
        return end.kind == readerio::RunEnd::Kind::Finished;
    };
    constexpr uid_t kNobody = 65534;
    struct Case
    {
        const char* name;
        std::function<bool(int)> become; // nullptr: this process's user
    };
    const Case cases[] = {
        {"this process's user", nullptr},
        {"a user of no privilege", [](int) { return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList lines;
        if (c.become) {
            const auto r = tarvex::test::writeInLimitedChild(c.become, run);
            ASSERT_TRUE(r.finished);
            EXPECT_TRUE(r.returned) << r.log.join(QLatin1Char('\n')).toStdString();
            lines = r.log;
        } else {
            const int before = log.lines().size();
            EXPECT_TRUE(run()) << log.dump();
            lines = log.lines().mid(before);
        }
        const QStringList made = programLines(lines, QStringLiteral("memfds: "));
        ASSERT_EQ(made.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_LT(made[0].section(QLatin1Char(' '), 1, 1).toUInt(), readerio::kProgramDescriptors)
            << made[0].toStdString();
        EXPECT_EQ(programLines(lines, QStringLiteral("refused: ")),
            QStringList {QString::fromLocal8Bit(std::strerror(EMFILE)).prepend(QStringLiteral("refused: "))})
            << lines.join(QLatin1Char('\n')).toStdString();
    }
}

// Good work is untouched by the program's limits: a folder of more files than the descriptors it
// may hold is read whole, and exported again by one program, every slice written.
TEST_F(ReaderProgram, MoreFilesThanTheDescriptorLimitAreReadAndWritten)
{
    const int slices = int(readerio::kProgramDescriptors) * 2;
    const QString dir = folder(QStringLiteral("many-files"));
    makeSeries(dir, QJsonArray {series("many", 0, {{"rows", 16}, {"cols", 16}, {"slices", slices}})});
    auto volumes = readDicomSeriesFolder(dir);
    ASSERT_EQ(volumes.size(), 1u) << log.dump();
    EXPECT_EQ(volumes[0]->getImage()->GetLargestPossibleRegion().GetSize()[2], unsigned(slices));
    volumes[0]->setName("Exported");
    setDicomWritingProgramsOverride(1);
    struct ProgramsReset
    {
        ~ProgramsReset() { setDicomWritingProgramsOverride(0); }
    } programsReset;
    const QString target = folder(QStringLiteral("many-written"));
    EXPECT_TRUE(writeDicomSeries(*volumes[0], target)) << log.dump();
    EXPECT_EQ(QDir(target + QStringLiteral("/Exported")).entryList(QDir::Files).size(), slices) << log.dump();
    EXPECT_TRUE(linesWith(log.lines(), QStringLiteral("not allowed")).isEmpty()) << log.dump();
    EXPECT_TRUE(linesWith(log.lines(), QStringLiteral("signal")).isEmpty()) << log.dump();
}
