#include "scene/loaders/DicomIOWorkerThread.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/DicomSeriesReader.h"
#include "shell/MsgLogger.h"

#include <QFile>
#include <QProgressDialog>

QProgressDialog* createDicomProgressDialog()
{
    QProgressDialog* dialog = IOWorkerThread::createProgressDialog(QStringLiteral("Reading DICOM Data..."));
    dialog->setStyleSheet(QStringLiteral("color: #b1b1b1; background - color: #323232; "));
    return dialog;
}

DicomIOWorkerThread::DicomIOWorkerThread(QObject* parent)
    : IOWorkerThread(parent)
{
}

DicomIOWorkerThread::~DicomIOWorkerThread()
{
    stopAndWait();
}

void DicomIOWorkerThread::load()
{
    const QString folder = QFile::decodeName(QByteArray::fromStdString(folder_));
    readDicomSeriesFolder(folder, this, [this](std::unique_ptr<VolumeObject> volume) {
        VolumeObject* v = volume.release();
        handOver(v);
        emit readVolume(v);
    });
    if (stopRequested())
        LOG << QStringLiteral("Reading DICOM data of %1 stopped").arg(folder);
}
