#pragma once

#include "scene/loaders/IOWorkerThread.h"

#include <QStringList>

class PointSetObject;
class SceneObject;
class VolumeObject;

// The model loader: reads the chosen files one after another on its own thread
// (readModelFile, ModelReaders.h) and hands every object it builds to the GUI thread through
// one of its result signals, which the starter connects (automatic, so queued) to the
// Scene's add operations:
//   volumes                                  readVolume
//   meshes, paths, point clouds (and robots) readPointSetObject(obj, true)
//   2-D pictures                             readSceneObject
// Each file starts with finishedStep(0) and then reports its reader's progress (text formats
// report 100 once read). A file that cannot be used gives one log line and nothing else; the
// next file is still read. See IOWorkerThread for the hand-over, the life span and stopping:
// once a stop is requested the current object is dropped and no further file is read.
class TARVEX_EXPORT ModelIOWorkerThread : public IOWorkerThread
{
    Q_OBJECT
public:
    explicit ModelIOWorkerThread(QObject* parent = nullptr);
    // A still running load is stopped and waited for before the file list goes away.
    ~ModelIOWorkerThread() override;

    // The files to read, in order. Set before start().
    void setFiles(const QStringList& files) { files_ = files; }
    const QStringList& getFiles() const { return files_; }

signals:
    // Each is emitted on the worker thread for an object that already belongs to the GUI
    // thread; the receiver owns it.
    void readPointSetObject(PointSetObject* obj, bool reset = true);
    void readVolume(VolumeObject* volume);
    void readSceneObject(SceneObject* obj);

protected:
    void load() override;

private:
    QStringList files_;
};
