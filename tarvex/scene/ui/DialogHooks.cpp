// Fills the table of scene/model/FileDialogs.h with this folder's dialogs when the library is
// loaded, so that the items' serialize() and the Scene's load operations open them.
#include "scene/Scene.h"
#include "scene/model/FileDialogs.h"
#include "scene/ui/LoadDialogs.h"
#include "scene/ui/SaveDialogs.h"
#include "scene/ui/VolumeExport.h"

namespace {

void loadModel(Scene& scene)
{
    const QStringList files = chooseModelFiles();
    if (!files.isEmpty())
        startModelLoad(&scene, files);
}

void loadDicomData(Scene& scene)
{
    const QString folder = chooseDicomFolder();
    if (!folder.isEmpty())
        startDicomImport(&scene, folder);
}

const bool hooksRegistered = [] {
    FileDialogs& d = fileDialogs();
    d.savePointSet = &savePointSetWithDialog;
    d.saveMesh = &saveMeshWithDialog;
    d.saveVolume = &saveVolumeNiftiWithDialog;
    d.exportVolumeDicom = &exportDicomSeriesWithDialog;
    d.saveMask = &saveMaskWithDialog;
    d.loadModel = &loadModel;
    d.loadDicomData = &loadDicomData;
    return true;
}();

} // namespace
