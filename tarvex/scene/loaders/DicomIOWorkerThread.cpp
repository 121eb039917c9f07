/*
 * Reads every DICOM series of the stored folder on the worker thread and hands each volume to the
 * GUI thread before announcing it.
 */
#include "scene/loaders/DicomIOWorkerThread.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesReader.h"

#include <QFile>

DicomIOWorkerThread::DicomIOWorkerThread(QObject* parent)
    : IOWorkerThread(parent)
{ }

DicomIOWorkerThread::~DicomIOWorkerThread() { stopAndWait(); }

void DicomIOWorkerThread::load()
{
    const QString folder = QFile::decodeName(QByteArray::fromStdString(folder_));
    readDicomSeriesFolder(folder, this, [this](std::unique_ptr<VolumeObject> volume) {
        // Ownership leaves the unique_ptr here, and the receiver of readVolume takes it over.
        VolumeObject* v = volume.release();
        handOver(v);
        emit readVolume(v);
    });
    if (stopRequested())
        LOG << QStringLiteral("Reading DICOM data of %1 stopped").arg(folder);
}
