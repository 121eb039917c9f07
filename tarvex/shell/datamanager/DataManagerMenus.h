#pragma once

#include "TarvexExport.h"

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>

class AnnotationObject;
class GLContextWnd;
class ModelModule;
class PointSetObject;
class QMenu;
class Scene;
class SceneObject;
class VolumeObject;

// The context menus of the Data Manager's four lists, one builder per list. A builder returns
// a new QMenu (parent: the context's parent widget, owned by the caller) for one object, or
// null for no object; every entry is an action owned by the menu.
//
// Each entry asks its questions (DataManagerQuestions.h) and then calls an action
// (DataManagerActions.h or a processing function). The object an entry acts on is fixed
// when the menu is built, but held weakly: the menu and every dialog run nested event loops
// in which loaders and plug-ins may delete it, so an entry whose object is gone (checked
// after every dialog) does nothing but log one line. The annotation "Rename" looks its
// annotation up by id instead, when triggered and again after its dialog.
//
// GUI thread only.

struct DataManagerMenuContext
{
    Scene* scene = nullptr;
    // The module: parent of the menus and of every dialog they open.
    QPointer<QWidget> parent;
    // The module's view (the master 3-D view): "View" turns its camera, and the box and cursor
    // entries use its current volume. May be null (those entries then do nothing).
    QPointer<GLContextWnd> view;
    // "Load Mask" of a volume row (the module's mask loader); nothing when empty.
    std::function<void(VolumeObject*)> loadMask;
};

// Poly-data list; `object` may be a body (the entries then act on the body).
TARVEX_EXPORT QMenu* buildPolyDataMenu(const DataManagerMenuContext& context, PointSetObject* object);
// Volume list: a VolumeObject or a VolumeMask; any other object gives no menu.
TARVEX_EXPORT QMenu* buildVolumeMenu(const DataManagerMenuContext& context, SceneObject* volumeOrMask);
// Annotation list, children included.
TARVEX_EXPORT QMenu* buildAnnotationMenu(const DataManagerMenuContext& context, AnnotationObject* annotation);
// Object list (transform nodes, images, other scene objects).
TARVEX_EXPORT QMenu* buildSceneObjectMenu(const DataManagerMenuContext& context, SceneObject* object);

// Runs `menu` modally at `globalPos` and deletes it when it closes; nothing for null.
TARVEX_EXPORT void runContextMenu(QMenu* menu, const QPoint& globalPos);

// The module's entry point. ModelModule finds the object of the row under the mouse and asks
// here for its menu.
namespace datamanager {

// Which of the module's four lists a menu was asked for; the object was looked up there:
// PolyData with Scene::getPolyDataFromId (bodies included), Volumes with getVolumeFromId (a
// VolumeObject or a VolumeMask), Annotations with getAnnotationFromId (children included),
// SceneObjects with getSceneObjectFromId.
enum class ListKind
{
    PolyData,
    Volumes,
    Annotations,
    SceneObjects
};

// The menu of that list for `object`, with the module as parent and its view and mask loader
// in the context (see above); null for no object. The module runs it and deletes it.
TARVEX_EXPORT QMenu* buildContextMenu(ModelModule* module, ListKind kind, SceneObject* object);

} // namespace datamanager
