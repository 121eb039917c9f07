#pragma once

#include "TarvexExport.h"

class MeshObject;
class PointSetObject;
class Scene;
class VolumeMask;
class VolumeObject;

// The file dialogs behind the items' own operations (serialize, serializeToDicom,
// Scene::loadModel, Scene::loadDicomData). Dialogs are widget code and live in scene/ui, above
// the items and the Scene, so the items reach them through this table, which the ui target
// fills when the library is loaded. An empty entry (a build without scene/ui, such as a
// reader-only program) makes the operation log one line and do nothing.
struct FileDialogs
{
    void (*savePointSet)(PointSetObject&) = nullptr;
    void (*saveMesh)(MeshObject&) = nullptr;
    void (*saveVolume)(VolumeObject&) = nullptr;
    void (*exportVolumeDicom)(VolumeObject&) = nullptr;
    void (*saveMask)(VolumeMask&) = nullptr;
    void (*loadModel)(Scene&) = nullptr;
    void (*loadDicomData)(Scene&) = nullptr;
};

// The process-wide table; GUI thread.
TARVEX_EXPORT FileDialogs& fileDialogs();

// Runs `dialog(item)` when it is set; otherwise logs that `what` needs the file dialogs.
template <typename Item> void openFileDialog(void (*dialog)(Item&), Item& item, const char* what);

TARVEX_EXPORT void logMissingFileDialog(const char* what);

template <typename Item> void openFileDialog(void (*dialog)(Item&), Item& item, const char* what)
{
    if (dialog)
        dialog(item);
    else
        logMissingFileDialog(what);
}
