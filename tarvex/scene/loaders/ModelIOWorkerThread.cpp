/*
 * Reads the listed model files in order on the worker thread. Each built object is handed to the
 * GUI thread, then routed to the signal for its kind: volumes, point sets or any other scene
 * object.
 */
#include "scene/loaders/ModelIOWorkerThread.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/ModelReaders.h"
#include "scene/pointsets/PointSetObject.h"

#include <memory>

ModelIOWorkerThread::ModelIOWorkerThread(QObject* parent)
    : IOWorkerThread(parent)
{ }

ModelIOWorkerThread::~ModelIOWorkerThread() { stopAndWait(); }

void ModelIOWorkerThread::load()
{
    for (const QString& path : files_) {
        // readModelFile catches what the readers throw, so one bad file never ends the batch.
        std::unique_ptr<SceneObject> object = stopRequested() ? nullptr : readModelFile(path, this);
        // This is checked again after reading. An object finished while a stop arrived is dropped,
        // since the unique_ptr deletes it, and the remaining files are skipped.
        if (stopRequested()) {
            LOG << QStringLiteral("Reading model files stopped at \"%1\"").arg(path);
            return;
        }
        if (!object)
            continue;
        SceneObject* raw = object.release();
        handOver(raw);
        if (auto* volume = qobject_cast<VolumeObject*>(raw))
            emit readVolume(volume);
        else if (auto* pointSet = qobject_cast<PointSetObject*>(raw))
            emit readPointSetObject(pointSet, true);
        else
            emit readSceneObject(raw);
    }
}
