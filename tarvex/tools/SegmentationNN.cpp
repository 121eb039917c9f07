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

namespace {

int callCounter = 0;

constexpr int kKillAfterCancelMs = 5000;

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

    QProcess process;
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
