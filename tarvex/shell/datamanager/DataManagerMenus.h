#pragma once

#include "TarvexExport.h"

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>

class AnnotationObject;
class GLContextWnd;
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

struct DataManagerMenuContext {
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
