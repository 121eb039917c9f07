#pragma once

#include "TarvexExport.h"
#include "scene/loaders/ModelLoader.h"
// Complete types, so that the queued connections below know their argument types.
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/PointSetObject.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <type_traits>

class DicomIOWorkerThread;
class QFileDialog;
class QProgressDialog;
class Scene;

// The open dialogs and the loaders' starts with their progress dialogs, on the GUI thread.
// Scene::loadModel is startModelLoad(scene, chooseModelFiles()) and Scene::loadDicomData is
// startDicomImport(scene, chooseDicomFolder()), both reached through scene/model/FileDialogs.h;
// the steps can also be run without a Scene.

// Runs the model file dialog (no parent, empty caption, several existing files,
// modelFileFilter, detail view) starting in the settings' "last_directory". Cancelled: an
// empty list and no setting changed. Accepted: the folder of the first chosen file (absolute;
// a full path typed into the name field counts) is stored under "last_directory", also when
// none of the files will load, and the chosen paths are returned.
TARVEX_EXPORT QStringList chooseModelFiles();

// The folder an accepted open dialog points at: that of its first selected file (absolute),
// or the dialog's folder when nothing is selected.
QString chosenFolder(const QFileDialog& dialog);

// The DICOM import's progress dialog: IOWorkerThread::createProgressDialog with the label
// "Reading DICOM Data..." and the style sheet "color: #b1b1b1; background - color: #323232; ".
TARVEX_EXPORT QProgressDialog* createDicomProgressDialog();

// Starts importing every DICOM series of `folder` into `scene`, on the GUI thread, and returns
// at once: creates a DicomIOWorkerThread without parent whose readVolume reaches
// Scene::addVolume (queued) and whose voxelsRead reaches Scene::announceVolumeVoxels, shows the modal dialog "Reading
// DICOM Data..." (createDicomProgressDialog) and starts the thread; the thread and the dialog delete themselves when
// the import ends. Scene::loadDicomData asks for the folder (and stores it under "last_directory") and then calls this.
// Returns the thread, which lives until it has finished (watch it with a QPointer).
TARVEX_EXPORT DicomIOWorkerThread* startDicomImport(Scene* scene, const QString& folder);

// The dialog of Scene::loadDicomData: one existing file (any file of the series' folder,
// read-only, detail view) starting in "last_directory". Returns the folder of the chosen file
// as an absolute path (also when a full path was typed) and stores it under "last_directory";
// empty when cancelled.
TARVEX_EXPORT QString chooseDicomFolder();

// Starts loading `files` into `scene`: creates the thread, connects readVolume to
// scene->addVolume, readPointSetObject(obj, reset) to scene->addPolyData and readSceneObject
// to scene->addSceneObject (automatic connections, so queued: every object arrives on the
// GUI thread, in file order) and, for a Scene, voxelsRead to announceVolumeVoxels, creates the modal progress dialog
// modelLoadLabel() and starts the thread (IOWorkerThread::startLoading); thread and dialog delete themselves once the
// thread has finished. Returns the thread (for observing only), or null when `files` is
// empty, in which case nothing is created.
//
// A template over the receiver only so that this header does not need the Scene's
// definition: it accepts a Scene* and, in tests, any QObject with those three slots.
template <typename SceneType> ModelIOWorkerThread* startModelLoad(SceneType* scene, const QStringList& files)
{
    static_assert(std::is_base_of_v<QObject, SceneType>, "the receiver of a model load is a QObject");
    if (files.isEmpty())
        return nullptr;
    ModelIOWorkerThread* thread = createModelLoader(files);
    QObject::connect(thread, &ModelIOWorkerThread::readVolume, scene, qOverload<VolumeObject*>(&SceneType::addVolume));
    QObject::connect(thread, &ModelIOWorkerThread::readPointSetObject, scene,
        qOverload<PointSetObject*, bool>(&SceneType::addPolyData));
    QObject::connect(
        thread, &ModelIOWorkerThread::readSceneObject, scene, qOverload<SceneObject*>(&SceneType::addSceneObject));
    Scene* registry = nullptr;
    if constexpr (std::is_same_v<SceneType, Scene>) {
        registry = scene;
        QObject::connect(
            thread, &IOWorkerThread::voxelsRead, scene, &SceneType::announceVolumeVoxels, Qt::DirectConnection);
    }
    thread->startLoading(registry, IOWorkerThread::createProgressDialog(modelLoadLabel()));
    return thread;
}
