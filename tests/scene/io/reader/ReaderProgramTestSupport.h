#pragma once

// Helpers of the reader program's tests: series named after their volumes, the programs this
// process started, the log's lines by whom they are from, how much memory this process holds
// and how far its peak rose, and a fixture that runs the program built with its test hooks and
// checks that none is left behind.

#include "DicomTestSupport.h"
#include "LoaderTestSupport.h"
#include "support/Sanitizers.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesReader.h"
#include "scene/io/reader/ReaderProcess.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace readertest {

using dicomtest::makeSeries;
using loadertest::LogCapture;

// A series whose volume is named after its prefix, so that the volumes that load tell which.
inline QJsonObject series(const char* prefix, int base, QJsonObject extra = {})
{
    if (!extra.contains(QStringLiteral("name")))
        extra[QStringLiteral("name")] = prefix;
    return dicomtest::series(prefix, base, extra);
}

// The volumes' names without the blank that pads a DICOM value to even length.
inline std::multiset<std::string> namesOf(const std::vector<std::unique_ptr<VolumeObject>>& volumes)
{
    std::multiset<std::string> names;
    for (const auto& v : volumes)
        names.insert(QString::fromUtf8(v->getName()).trimmed().toStdString());
    return names;
}

// Reader programs this process started that are still there (running or not yet reaped).
inline int readerChildrenNow()
{
    int found = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromLatin1(status.readAll());
        if (text.contains(QStringLiteral("\nPPid:\t%1\n").arg(::getpid())) &&
            text.startsWith(QStringLiteral("Name:\ttarvex-reader")))
            ++found;
    }
    return found;
}

// The reader programs still there once the ended ones have had time to go. A run returns at
// most 300 ms after it kills its program; one that the kernel has not torn down by then (on a
// loaded machine, a sanitized program's address space takes a while) is reaped later by a
// thread of the workstation's. So an ended program may be there for a moment after its run;
// one still there seconds later was left behind.
inline int readerChildren()
{
    int found = readerChildrenNow();
    for (int waited = 0; found > 0 && waited < 5000; waited += 20) {
        ::usleep(20 * 1000);
        found = readerChildrenNow();
    }
    return found;
}

inline QStringList linesWith(const QStringList& lines, const QString& needle)
{
    QStringList out;
    for (const QString& line : lines)
        if (line.contains(needle))
            out << line;
    return out;
}

// The lines that are the workstation's own: not what the program wrote on its standard output
// or error (a library's assertion on a full disk, say), which the log shows marked as its.
inline QStringList workstationLines(const QStringList& lines)
{
    QStringList out;
    for (const QString& line : lines)
        if (!line.startsWith(QStringLiteral("The reader program wrote")))
            out << line;
    return out;
}

// The log lines the program sent with `needle` in them, which the workstation logs as they are:
// never as what it printed on its standard output or error.
inline QStringList programLines(const QStringList& lines, const QString& needle)
{
    QStringList out;
    for (const QString& line : linesWith(lines, needle)) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("The reader program wrote"))) << line.toStdString();
        out << line;
    }
    return out;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM", "RssShmem"): what the kernel counts
// this process to hold; 0 where it does not say.
inline uint64_t statusBytes(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    EXPECT_TRUE(status.open(QIODevice::ReadOnly));
    const QRegularExpression line(
        QStringLiteral("^%1:\\s+(\\d+) kB$").arg(QLatin1String(field)), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(status.readAll()));
    EXPECT_TRUE(match.hasMatch()) << field;
    return match.captured(1).toULongLong() * 1024;
}

// How far this process's resident peak rose since made: the kernel's peak (VmHWM), set back to
// what the process holds then (clear_refs 5), past what it held then, in bytes. `ok` is false
// where the peak could not be set back (the growth then means nothing).
struct PeakGrowth
{
    PeakGrowth()
    {
        QFile refs(QStringLiteral("/proc/self/clear_refs"));
        ok = refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
        refs.close();
        EXPECT_TRUE(ok) << "the peak cannot be set back";
        start = statusBytes("VmRSS");
    }
    int64_t now() const { return int64_t(statusBytes("VmHWM")) - int64_t(start); }
    bool ok = false;
    uint64_t start = 0;
    // AddressSanitizer holds freed memory back from reuse, up to 256 MiB by default: answers
    // refused one after another each free their frame into it.
    static constexpr int64_t kFreedHeldBack = TARVEX_TEST_ASAN ? int64_t(256) << 20 : 0;
};

// Sets an environment variable of this process (and so of the programs it starts) for a scope.
struct ScopedEnvironment
{
    ScopedEnvironment(const char* name, const QByteArray& value)
        : name(name)
        , had(qEnvironmentVariableIsSet(name))
        , before(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        if (had)
            qputenv(name, before);
        else
            qunsetenv(name);
    }
    const char* name;
    bool had;
    QByteArray before;
};

class ReaderProgram : public ::testing::Test
{
protected:
    void TearDown() override
    {
        readerio::setNoProgressSecondsOverride(0);
        readerio::setSlowestBytesPerSecondOverride(0);
        EXPECT_EQ(readerChildren(), 0);
    }
    // The program built with its test hooks, also when this program runs outside ctest; or the
    // one TARVEX_TEST_READER names (scripts/tsan.sh: that program built with ThreadSanitizer).
    ScopedEnvironment withHooks {"TARVEX_READER", qEnvironmentVariableIsEmpty("TARVEX_TEST_READER")
                                                      ? QByteArray(TARVEX_READER_TESTHOOKS)
                                                      : qgetenv("TARVEX_TEST_READER")};
    LogCapture log;
    QString root = loadertest::freshFolder(QStringLiteral("reader"));
    QString folder(const QString& relative)
    {
        QDir(root).mkpath(relative);
        return root + QLatin1Char('/') + relative;
    }
};

// Tests on files a Python script writes once, before the suite's first test, into a folder of
// the suite's own: `Suite` names the folder (kFolder) and gives the script (script()).
template <typename Suite> class ReaderProgramOnFiles : public ReaderProgram
{
protected:
    static void SetUpTestSuite()
    {
        fixtureFolder() = loadertest::freshFolder(QLatin1String(Suite::kFolder));
        loadertest::runPython(Suite::script(), {fixtureFolder()});
    }
    static QString at(const char* name) { return fixtureFolder() + QLatin1Char('/') + QLatin1String(name); }
    static QString& fixtureFolder()
    {
        static QString path;
        return path;
    }
};

inline std::unique_ptr<VolumeObject> smallVolume(const QString& folder, int slices = 6)
{
    makeSeries(folder, QJsonArray {series("v", 0, {{"rows", 32}, {"cols", 32}, {"slices", slices}})});
    auto volumes = readDicomSeriesFolder(folder);
    EXPECT_EQ(volumes.size(), 1u);
    if (volumes.empty())
        return nullptr;
    volumes[0]->setName("Exported");
    return std::move(volumes[0]);
}

inline QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

inline QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The lines of /proc/<pid>/status (empty once the process is gone).
inline QString statusOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    return status.open(QIODevice::ReadOnly) ? QString::fromLatin1(status.readAll()) : QString();
}

} // namespace readertest
