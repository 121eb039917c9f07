#pragma once

#include "TarvexExport.h"

class ModelModule;
class QMenu;
class SceneObject;

// The context menus of the "Data Manager" lists. ModelModule finds the object of the row
// under the mouse and asks here for its menu; everything about the entries (which, in what
// order, what they do) lives behind this one call.
namespace datamanager {

// Which of the module's four lists a menu was asked for; the object was looked up there:
// PolyData with Scene::getPolyDataFromId (bodies included), Volumes with getVolumeFromId (a
// VolumeObject or a VolumeMask), Annotations with getAnnotationFromId (children included),
// SceneObjects with getSceneObjectFromId.
enum class ListKind { PolyData, Volumes, Annotations, SceneObjects };

// Builds the menu for `object` (never null) shown in list `kind` of `module`, with `module`
// as the menu's Qt parent, or returns null for no menu. The module runs the menu modally at
// the click and deletes it when it closes; an entry that opens a dialog must not rely on
// `object` still living afterwards (loaders and plug-ins may delete it meanwhile).
TARVEX_EXPORT QMenu* buildContextMenu(ModelModule* module, ListKind kind, SceneObject* object);

} // namespace datamanager
