#pragma once

// The log lines written while a capture lives, without their number and time: what a test
// reads to see which lines an action logged. Lines from any thread are taken.
#include "log/Log.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <mutex>
#include <string>

namespace tarvex::test {

class LogCapture
{
public:
    LogCapture()
    {
        id = tarvex::log::subscribe([this](const QString& line) {
            static const QRegularExpression prefix(QStringLiteral(R"(^\d+ \(\d\d:\d\d:\d\d\.\d\d\d\) : )"));
            QString text = line;
            text.remove(prefix);
            std::lock_guard<std::mutex> lock(mutex);
            captured << text;
        });
    }
    ~LogCapture() { tarvex::log::unsubscribe(id); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    // How many lines contain `needle`.
    int count(const QString& needle) const
    {
        int n = 0;
        for (const QString& l : lines())
            n += l.contains(needle) ? 1 : 0;
        return n;
    }
    std::string dump() const { return lines().join(QLatin1Char('\n')).toStdString(); }

    // The lines from the `from`-th on without what the reader program wrote on its standard
    // output and error, which the log shows as the program's, and the DICOM library's own error
    // texts that follow a failure: the workstation's own account of a run, which a test counts.
    // Also without the note that an ended program was left to a reaper: whether a killed
    // program is gone within its grace depends on how busy the machine is, not on the run.
    QStringList linesWithoutProgramOutput(int from = 0) const
    {
        QStringList out;
        for (const QString& line : lines().mid(from))
            if (!line.startsWith(QStringLiteral("The reader program wrote")) &&
                !line.startsWith(QStringLiteral("The DICOM library wrote")) &&
                !(line.startsWith(QStringLiteral("The reader program (process ")) &&
                    line.contains(QStringLiteral("did not end when it was told to"))))
                out << line;
        return out;
    }

private:
    int id = 0;
    mutable std::mutex mutex;
    QStringList captured;
};

} // namespace tarvex::test
