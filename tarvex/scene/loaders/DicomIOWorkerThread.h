#pragma once

#include "scene/loaders/IOWorkerThread.h"

#include <string>

class VolumeObject;

// The DICOM loader: reads every series of one folder (readDicomSeriesFolder) on its own
// thread and hands each volume to the GUI thread, named after the patient (or the folder) and
// with its modality, through readVolume, which the starter connects to Scene::addVolume.
// Progress goes back to 0 at the start of each series. See IOWorkerThread for the hand-over,
// the life span and stopping; a stopped import logs one line and hands out nothing more.
class TARVEX_EXPORT DicomIOWorkerThread : public IOWorkerThread
{
    Q_OBJECT
public:
    explicit DicomIOWorkerThread(QObject* parent = nullptr);
    // Stops and waits for a thread still running.
    ~DicomIOWorkerThread() override;

    // The folder to read, in the local 8-bit encoding. Set before start().
    void setFolder(const std::string& folder) { folder_ = folder; }
    const std::string& getFolder() const { return folder_; }

signals:
    // Emitted on the worker thread for a volume that already belongs to the GUI thread; the
    // receiver owns it (connected queued to Scene::addVolume).
    void readVolume(VolumeObject* volume);

protected:
    void load() override;

private:
    std::string folder_;
};
