#pragma once

// Making a save fail part-way, as on a disk that fills up: the writer runs in a forked child
// whose files cannot grow past a limit (RLIMIT_FSIZE with SIGXFSZ ignored, so a write beyond it
// fails with EFBIG). Pipes are not files, so the child hands back the writer's result and the
// lines it logged through one; the parent's own log and files are not touched. Header only, for
// programs that link the Tarvex library (the log).

#include "support/LogCapture.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>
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

// Runs `write` in a child whose files may not grow past `limitBytes`. A child that crashes or
// takes longer than a minute fails the test (and is killed).
inline LimitedWrite writeWithFileSizeLimit(long limitBytes, const std::function<bool()>& write)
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
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit
        {
            rlim_t(limitBytes), rlim_t(limitBytes)
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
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
