#include "tools/SegmentationNN.h"

#include "log/Log.h"
#include "scene/annotations/BBX.h"
#include "scene/images/VolumeObject.h"
#include "tools/external/SegmentationCommand.h"

#include "itkImage.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProgressDialog>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int callCounter = 0;

constexpr int kKillAfterCancelMs = 5000;

// The outside program gets the standard streams and nothing else of the workstation: not the
// log, not a file a library opened without close-on-exec, not a file a save on another thread
// holds at the moment of the fork. Every descriptor above 2 is marked close-on-exec in the
// child, just before the exec: QProcess's own pipe, which tells it whether the exec failed,
// stays open until then (closing it would pass a failed start for a good one).
class ChildWithStandardStreamsOnly : public QProcess
{
protected:
    void setupChildProcess() override
    {
        // Between fork and exec: async-signal-safe calls only.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
            return;
        // A kernel before 5.11: one descriptor at a time, up to the process's limit.
        struct rlimit limit;
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                ? limit.rlim_cur
                                : rlim_t(1) << 20;
        for (rlim_t fd = 3; fd < last; ++fd) {
            const int flags = ::fcntl(int(fd), F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC))
                ::fcntl(int(fd), F_SETFD, flags | FD_CLOEXEC);
        }
    }
};

} // namespace

int segmentationCallCounter() { return callCounter; }

void segmentationNN(VolumeObject* volume, Scene*, BBX* box)
{
    if (!volume || !box || !volume->getImage()) {
        LOG << "AutoSeg needs a volume with an image and a box; nothing run";
        return;
    }
    const QString folder = QSettings().value(QStringLiteral("last_directory")).toString();
    const auto range = segcommand::voxelRange(
        volume->getOrigin(), volume->getSpacing(), volume->getDims(), box->getPos(), box->getSize());
    const QStringList args = segcommand::arguments(folder, range, callCounter++);

    const QString python = QStandardPaths::findExecutable(segcommand::program());
    if (python.isEmpty()) {
        LOG << QStringLiteral("AutoSeg: no \"%1\" on PATH; nothing run").arg(segcommand::program());
        return;
    }
    const QString script = QDir::current().absoluteFilePath(segcommand::scriptPath());
    if (!QFileInfo(script).isFile()) {
        LOG << QStringLiteral("AutoSeg: no script at %1; nothing run").arg(script);
        return;
    }
    if (folder.contains(QChar(0))) {
        LOG << "AutoSeg: the last folder holds a NUL character; nothing run";
        return;
    }

    ChildWithStandardStreamsOnly process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProgram(python);
    process.setArguments(args);
    process.start();
    if (!process.waitForStarted()) {
        LOG << QStringLiteral("AutoSeg: %1 did not start: %2").arg(python, process.errorString());
        return;
    }

    QProgressDialog busy(QStringLiteral("Running the segmentation program..."), QStringLiteral("Cancel"), 0, 0);
    busy.setWindowTitle(QStringLiteral("AutoSeg"));
    busy.setWindowModality(Qt::ApplicationModal);
    busy.setMinimumDuration(0);
    busy.setAutoClose(false);
    busy.setAutoReset(false);

    QEventLoop loop;
    QTimer killLater;
    killLater.setSingleShot(true);
    bool cancelled = false;
    QObject::connect(&process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    QObject::connect(&killLater, &QTimer::timeout, &process, &QProcess::kill);
    QObject::connect(&busy, &QProgressDialog::canceled, &process, [&] {
        if (cancelled)
            return;
        cancelled = true;
        process.terminate();
        killLater.start(kKillAfterCancelMs);
    });
    busy.show();
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    busy.hide();

    if (process.exitStatus() == QProcess::NormalExit && !cancelled)
        LOG << QStringLiteral("AutoSeg: the segmentation program ended with exit code %1").arg(process.exitCode());
    else
        LOG << QStringLiteral("AutoSeg: the segmentation program was stopped%1 (exit code %2)")
                   .arg(cancelled ? QStringLiteral(" by Cancel") : QString())
                   .arg(process.exitCode());
}
