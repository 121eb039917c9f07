#pragma once

// Making a save fail, as on a disk that fills up. The writer runs in a forked child; the parent's
// own log and files are not touched, and pipes are not files, so the child hands back the
// writer's result and the lines it logged through one. Two ways:
// - writeWithFileSizeLimit: the child's files cannot grow past a limit (RLIMIT_FSIZE with
//   SIGXFSZ ignored, so a write beyond it fails with EFBIG part-way);
// - writeOnFullDisk: every write to a file fails with ENOSPC, the error of a full disk, and so
//   does reserving room (a seccomp filter on the writing calls; standard output and error and the
//   pipe to the parent still work). No mount needed, so it runs wherever the tests do.
// Header only, for programs that link the Tarvex library (the log).

#include "support/LogCapture.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarvex::test {

struct LimitedWrite
{
    bool finished = false; // the child ended by itself, in time
    bool returned = false; // what the writer returned
    QStringList log;       // the lines it logged, without number and time
};

// Runs `write` in a child after `limit` (given the descriptor of the pipe to the parent) has
// set the child's limits. A child that crashes, whose limit cannot be set, or that takes longer
// than a minute fails the test (and is killed).
inline LimitedWrite writeInLimitedChild(const std::function<bool(int)>& limit, const std::function<bool()>& write)
{
    LimitedWrite result;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (child == 0) {
        ::close(fds[0]);
        LogCapture log; // lives until _exit
        if (!limit(fds[1]))
            ::_exit(2);
        const bool ok = write();
        const QByteArray out = QByteArray(ok ? "1\n" : "0\n") + log.lines().join(QLatin1Char('\n')).toUtf8();
        for (qint64 done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.constData() + done, size_t(out.size() - done));
            if (n <= 0)
                break;
            done += n;
        }
        ::close(fds[1]);
        ::_exit(0); // no exit handlers or leak check of the copied parent state
    }
    ::close(fds[1]);
    QByteArray got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, int(n));
    }
    ::close(fds[0]);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the writer did not finish within a minute";
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        ADD_FAILURE() << "the child's write limit could not be set";
        return result;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.isEmpty()) {
        ADD_FAILURE() << "the writer's process ended abnormally (status " << status << ")";
        return result;
    }
    result.finished = true;
    result.returned = got.startsWith('1');
    const int firstBreak = got.indexOf('\n');
    result.log = QString::fromUtf8(got.mid(firstBreak + 1)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return result;
}

// Runs `write` in a child whose files may not grow past `limitBytes`.
inline LimitedWrite writeWithFileSizeLimit(long limitBytes, const std::function<bool()>& write)
{
    return writeInLimitedChild(
        [limitBytes](int) {
            std::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit
            {
                rlim_t(limitBytes), rlim_t(limitBytes)
            };
            return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        },
        write);
}

// Runs `write` in a child where writing to any file, or reserving room for one, fails with
// ENOSPC: the disk is full.
inline LimitedWrite writeOnFullDisk(const std::function<bool()>& write)
{
    return writeInLimitedChild(
        [](int pipeToParent) {
#if defined(__x86_64__)
            constexpr __u32 arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
            constexpr __u32 arch = AUDIT_ARCH_AARCH64;
#else
#error "writeOnFullDisk: no seccomp architecture for this machine"
#endif
            // The calls that write to a descriptor; the first argument is the descriptor.
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 7, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 6, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_writev, 5, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwritev, 4, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwritev2, 3, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 2, 0),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_copy_file_range, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                // A write: standard output and error and the pipe to the parent go through.
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
                BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 2, 1, 0),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(pipeToParent), 0, 1),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSPC & SECCOMP_RET_DATA)),
            };
            sock_fprog program {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
            return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                   ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
        },
        write);
}

// The entries of `folder` other than `expected` (names, hidden ones included): what a failed
// save must not leave behind.
inline QStringList strayEntries(const QString& folder, const QStringList& expected)
{
    QStringList stray;
    const QStringList all =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : all)
        if (!expected.contains(name))
            stray << name;
    return stray;
}

} // namespace tarvex::test
