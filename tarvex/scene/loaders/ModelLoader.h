#pragma once

#include "scene/loaders/ModelIOWorkerThread.h"
// Complete types, so that the queued connections below know their argument types.
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/PointSetObject.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <type_traits>

class Scene;

// What the Scene's "Open" slot does, as functions on the GUI thread, so that the slot is
//     startModelLoad(this, chooseModelFiles());
// and the steps can be run without a Scene.

// The name filter of the model dialog:
// "Data Files (*.vtk *.stl *.tm *.urdf *.volume *.txt *.rgb *.path *.nii *.mhd *.nii.gz *.hdr
// *.png *.jpg *.tif)".
TARVEX_EXPORT QString modelFileFilter();

// The label of the loader's progress dialog, "Reading Model Data...".
TARVEX_EXPORT QString modelLoadLabel();

// Runs the model file dialog (no parent, empty caption, several existing files,
// modelFileFilter, detail view) starting in the settings' "last_directory". Cancelled: an
// empty list and no setting changed. Accepted: the dialog's folder (absolute) is stored
// under "last_directory", also when none of the files will load, and the chosen paths are
// returned.
TARVEX_EXPORT QStringList chooseModelFiles();

// A ModelIOWorkerThread without parent that will read `files`; not started.
TARVEX_EXPORT ModelIOWorkerThread* createModelLoader(const QStringList& files);

// Starts loading `files` into `scene`: creates the thread, connects readVolume to
// scene->addVolume, readPointSetObject(obj, reset) to scene->addPolyData and readSceneObject
// to scene->addSceneObject (automatic connections, so queued: every object arrives on the
// GUI thread, in file order), creates the modal progress dialog modelLoadLabel() and starts
// the thread (IOWorkerThread::startLoading); thread and dialog delete themselves once the
// thread has finished. Returns the thread (for observing only), or null when `files` is
// empty, in which case nothing is created.
//
// A template over the receiver only so that this header does not need the Scene's
// definition: it accepts a Scene* and, in tests, any QObject with those three slots.
template <typename SceneType>
ModelIOWorkerThread* startModelLoad(SceneType* scene, const QStringList& files)
{
    static_assert(std::is_base_of_v<QObject, SceneType>, "the receiver of a model load is a QObject");
    if (files.isEmpty())
        return nullptr;
    ModelIOWorkerThread* thread = createModelLoader(files);
    QObject::connect(thread, &ModelIOWorkerThread::readVolume, scene, qOverload<VolumeObject*>(&SceneType::addVolume));
    QObject::connect(thread, &ModelIOWorkerThread::readPointSetObject, scene,
                     qOverload<PointSetObject*, bool>(&SceneType::addPolyData));
    QObject::connect(thread, &ModelIOWorkerThread::readSceneObject, scene,
                     qOverload<SceneObject*>(&SceneType::addSceneObject));
    Scene* registry = nullptr;
    if constexpr (std::is_same_v<SceneType, Scene>)
        registry = scene;
    thread->startLoading(registry, IOWorkerThread::createProgressDialog(modelLoadLabel()));
    return thread;
}
