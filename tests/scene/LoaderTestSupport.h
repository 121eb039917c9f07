#pragma once

// Helpers of the file reader, writer and loader tests: the log as lines, Debian's python for
// fixtures and independent checks, and a LoadMonitor that records what it is told.

#include "log/Log.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/volume/VolumeLoadProgress.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace loadertest {

using LogCapture = tarvex::test::LogCapture;

inline void writeText(const QString& path, const std::string& text)
{
    std::ofstream out(QFile::encodeName(path).toStdString(), std::ios::binary);
    out << text;
}

// Runs `script` with Debian's python and the given arguments; fails the test (and returns an
// empty document) when it exits non-zero. Its standard output is parsed as JSON when asked.
inline QJsonDocument runPython(const std::string& script, const QStringList& args, bool json = false)
{
    static int counter = 0;
    const QString file = QDir::current().absoluteFilePath(QStringLiteral("script%1.py").arg(++counter));
    writeText(file, script);
    std::string command = std::string(tarvex::test::kDebianPython) + " '" + file.toStdString() + "'";
    for (const QString& a : args)
        command += " '" + a.toStdString() + "'";
    command += " 2>&1";
    std::string output;
    const int status = tarvex::test::runCommand(command, &output);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    if (status != 0 || !json)
        return {};
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(output), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << output;
    return doc;
}

// A fresh empty folder under the test's working directory.
inline QString freshFolder(const QString& name)
{
    QDir here = QDir::current();
    here.mkpath(name);
    QDir d(here.absoluteFilePath(name));
    d.removeRecursively();
    here.mkpath(name);
    return here.absoluteFilePath(name);
}

// Records every progress value; asks to stop once `stopAfter` values above 0 were seen (never
// when negative).
class RecordingMonitor : public LoadMonitor
{
public:
    explicit RecordingMonitor(int stopAfter = -1)
        : stopAfter(stopAfter)
    { }
    void reportProgress(unsigned percent) override
    {
        std::lock_guard<std::mutex> lock(m);
        values.push_back(percent);
        if (percent > 0 && stopAfter >= 0 && ++positive >= stopAfter)
            stop = true;
    }
    bool stopRequested() const override { return stop; }
    void voxelsInHand(const VolumeImagePointer& image) override
    {
        std::lock_guard<std::mutex> lock(m);
        announced.push_back({image.GetPointer(), values.empty() ? 0u : values.back()});
    }
    std::vector<unsigned> seen() const
    {
        std::lock_guard<std::mutex> lock(m);
        return values;
    }
    // Each image whose voxels were announced, with the bar's value at that moment.
    struct Announced
    {
        const VolumeImageType* image;
        unsigned barThen;
    };
    std::vector<Announced> voxelsAnnounced() const
    {
        std::lock_guard<std::mutex> lock(m);
        return announced;
    }

    std::atomic<bool> stop {false};

private:
    mutable std::mutex m;
    std::vector<unsigned> values;
    std::vector<Announced> announced;
    int stopAfter;
    int positive = 0;
};

// The bar of one volume loaded with the CPU gradient on: reading fills it up to its share, the
// gradient the rest, in steps that never go back, to 100; at least one step falls within the
// gradient's part.
inline void expectReadingThenGradient(const std::vector<unsigned>& seen)
{
    const unsigned reading = volprogress::kReadingPercent;
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), 100u);
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), reading) != seen.end()) << ::testing::PrintToString(seen);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](unsigned p) { return p > reading && p < 100; }))
        << ::testing::PrintToString(seen);
}

// The monitor heard of the voxels of `volume` once, and before its gradient began: the very
// image the volume holds, while the bar was still within the reading's part.
inline void expectVoxelsAnnouncedBeforeGradient(const RecordingMonitor& monitor, const VolumeObject& volume)
{
    const auto announced = monitor.voxelsAnnounced();
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].image, volume.getImage().GetPointer());
    EXPECT_LE(announced[0].barThen, volprogress::kReadingPercent);
}

// Asks to stop once the bar has passed the reading's part: during the gradient.
class StopInGradient : public RecordingMonitor
{
public:
    void reportProgress(unsigned percent) override
    {
        RecordingMonitor::reportProgress(percent);
        if (percent > volprogress::kReadingPercent)
            stop = true;
    }
};

} // namespace loadertest
