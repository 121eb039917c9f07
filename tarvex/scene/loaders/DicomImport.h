#pragma once

#include "TarvexExport.h"

#include <QString>

class DicomIOWorkerThread;
class Scene;

// Starts importing every DICOM series of `folder` into `scene`, on the GUI thread, and returns
// at once: creates a DicomIOWorkerThread without parent whose readVolume reaches
// Scene::addVolume (queued), shows the modal dialog "Reading DICOM Data..."
// (createDicomProgressDialog) and starts the thread; the thread and the dialog delete
// themselves when the import ends. Scene::loadDicomData asks for the folder (and stores it
// under "last_directory") and then calls this. Returns the thread, which lives until it has
// finished (watch it with a QPointer).
TARVEX_EXPORT DicomIOWorkerThread* startDicomImport(Scene* scene, const QString& folder);

// The dialog of Scene::loadDicomData: one existing file (any file of the series' folder,
// read-only, detail view) starting in "last_directory". Returns the dialog's folder as an
// absolute path and stores it under "last_directory"; empty when cancelled.
TARVEX_EXPORT QString chooseDicomFolder();
