#pragma once

// Which system calls a piece of work makes, for what no file's contents show: that a file or a
// folder was brought to the disk. The work runs in a forked child that Debian's strace follows
// (the child alone, not the programs it starts) from before its first call; the calls named
// come back as strace writes them, one a line, strings in full, with one blank before " = ".
// Header only.

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvex::test {

// The lines strace wrote for `calls` (e.g. "openat,fsync,rename") while `work` ran; `log` is
// the file strace writes them to. Empty (after a test failure) when the trace could not be made.
// `options` go to strace as they are; with "-f" (the threads the work starts followed too, and
// its processes) the caller's id that then begins each line is taken off.
inline QStringList tracedCalls(const std::function<void()>& work, const std::string& calls, const QString& log,
    const std::vector<std::string>& options = {})
{
    int go[2];
    if (::pipe(go) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return {};
    }
    if (child == 0) {
        ::close(go[1]);
        char c;
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) { }
        work();
        ::_exit(0);
    }
    ::close(go[0]);
    const std::string logPath = QFile::encodeName(log).toStdString(), pid = std::to_string(child);
    const std::string trace = "trace=" + calls;
    std::vector<const char*> argv = {
        "strace", "-qq", "-s", "4096", "-e", trace.c_str(), "-o", logPath.c_str(), "-p", pid.c_str()};
    for (const std::string& option : options)
        argv.push_back(option.c_str());
    argv.push_back(nullptr);
    const bool threads = std::find(options.begin(), options.end(), "-f") != options.end();
    pid_t tracer = -1;
    const int spawned = ::posix_spawnp(&tracer, "strace", nullptr, nullptr, const_cast<char**>(argv.data()), environ);
    // The child waits until strace holds it.
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (spawned == 0 && !held && std::chrono::steady_clock::now() < deadline) {
        std::ifstream status("/proc/" + pid + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("TracerPid:", 0) == 0)
                held = std::stol(line.substr(10)) != 0;
        if (!held)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!held)
        ::kill(child, SIGKILL);
    (void)::write(go[1], "g", 1);
    ::close(go[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (spawned == 0)
        ::waitpid(tracer, &status, 0);
    if (!held) {
        ADD_FAILURE() << "strace could not follow the work (strace installed? ptrace allowed?)";
        return {};
    }
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "strace wrote nothing";
        return {};
    }
    // strace pads short calls to put the results in a column; one blank is kept.
    QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    static const QRegularExpression padding(QStringLiteral("\\) +=")), caller(QStringLiteral("^\\d+ +"));
    for (QString& line : lines) {
        line.replace(padding, QStringLiteral(") ="));
        if (threads)
            line.remove(caller);
    }
    return lines;
}

// Whether, among lines[from, to) of a trace, `folder` is opened as a folder and the descriptor
// brought to the disk (fsync returning 0).
inline bool folderSyncedIn(const QStringList& lines, int from, int to, const QString& folder)
{
    const QRegularExpression opened(QStringLiteral("^openat\\(AT_FDCWD, \"%1\", [^)]*O_DIRECTORY[^)]*\\) = (\\d+)$")
                                        .arg(QRegularExpression::escape(folder)));
    for (int i = std::max(from, 0); i < std::min(to, int(lines.size())); ++i) {
        const QRegularExpressionMatch m = opened.match(lines[i]);
        if (!m.hasMatch())
            continue;
        const QString synced = QStringLiteral("fsync(%1) = 0").arg(m.captured(1));
        for (int j = i + 1; j < std::min(to, int(lines.size())); ++j) {
            if (lines[j] == synced)
                return true;
            if (lines[j].startsWith(QStringLiteral("close(%1)").arg(m.captured(1))))
                break;
        }
    }
    return false;
}

// The index of the first line that starts with `start` and contains every one of `parts`; -1
// when none.
inline int traceLine(const QStringList& lines, const QString& start, const QStringList& parts)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith(start))
            continue;
        bool all = true;
        for (const QString& part : parts)
            all = all && lines[i].contains(part);
        if (all)
            return i;
    }
    return -1;
}

} // namespace tarvex::test
