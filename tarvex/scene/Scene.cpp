/*
 * Keeps the registry's four lists and announces every change by signal. Adds refuse null, items
 * already held in any list, and items owned by another item. Deletes emit first, then unlist, then
 * free; beingDeleted turns repeat requests from observers into no-ops. Clears repeat single
 * deletes from the front until only protected or in-flight entries remain. The destructor takes in
 * the loaders' queued hand-overs before clearing, and frees the cursor and the global frame last.
 */
#include "scene/Scene.h"

#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/model/FileDialogs.h"
#include "scene/loaders/IOWorkerThread.h"
#include "scene/widgets/AxisFrameObject.h"

#include <QCoreApplication>
#include <QEvent>

#include <itkImage.h>

#include <algorithm>
#include <cstring>

// The constructor sets it and the destructor clears it only for the same registry, so a later
// registry stays reachable after an earlier one is destroyed.
Scene* Scene::instance = nullptr;

namespace {

// Compares as QObject addresses, so isHeld can ask each of the four differently typed lists about
// one item.
template <typename T> bool contains(const std::vector<T*>& list, const QObject* item)
{
    return std::any_of(list.begin(), list.end(), [item](T* e) { return static_cast<const QObject*>(e) == item; });
}

// Removes every entry equal to item, duplicates included, and keeps the order of the rest.
template <typename T> void takeOut(std::vector<T*>& list, const T* item)
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Returns the first match in list order, or null on a miss; the id overloads of the delete
// operations then ignore the call.
template <typename T> T* findById(const std::vector<T*>& list, unsigned id)
{
    for (T* e : list)
        if (e->getId() == id)
            return e;
    return nullptr;
}

} // namespace

Scene::Scene(QObject* parent)
    : QObject(parent)
{
    instance = this;
    cursor = new Cursor3D;
    addAnnotation(cursor);
    globalFrame = new AxisFrameObject(150);
    globalFrame->setName("Global");
    addPolyData(globalFrame, true);
}

Scene::~Scene()
{
    // A loader still running would hand objects to a registry being destroyed and write to a
    // log about to go: stop them all first, then own what they already sent (the queued
    // hand-overs), so that it is deleted with everything else.
    IOWorkerThread::stopAllLoaders();
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // From here on deleteAnnotation accepts the cursor, which it refuses for the rest of the
    // registry's life.
    destroying = true;
    clearAllPolyData();
    clearAllVolume();
    clearAllAnnotation();
    clearAllSceneObjects();
    // Runs after the clears, so the cursor's deleteAnnotationEvent is the last signal the registry
    // emits.
    deleteAnnotation(cursor);
    cursor = nullptr;
    // deletePolyData refuses the global frame, so it is unlisted here by hand and freed without a
    // delete event.
    takeOut(polyData, static_cast<PointSetObject*>(globalFrame));
    delete globalFrame;
    globalFrame = nullptr;
    if (instance == this)
        instance = nullptr;
}

Scene* Scene::getInstance() { return instance; }

bool Scene::isHeld(const QObject* item) const
{
    // Checking all four lists keeps one item from being registered twice, even under two different
    // kinds.
    return contains(polyData, item) || contains(volumes, item) || contains(annotations, item) ||
           contains(objects, item);
}

// ---------------------------------------------------------------------------------------
// Adding

void Scene::addPolyData(PointSetObject* obj, bool resetCamera)
{
    // A point set with a reference object is a body inside another tree and stays owned by that
    // tree.
    if (!obj || obj->getRefObj() || isHeld(obj))
        return;
    polyData.push_back(obj);
    emit addPolyDataEvent(obj, resetCamera);
}

void Scene::addVolume(VolumeObject* volume)
{
    if (!volume || isHeld(volume))
        return;
    volumes.push_back(volume);
    emit addVolumeEvent(volume);
}

void Scene::announceVolumeVoxels(const VolumeImagePointer& image)
{
    // Without the CPU gradient the volume follows its voxels at once: textures begun on
    // another thread would only make the views' addVolume wait on the GUI thread for that
    // thread's storage, copy and finish, where it otherwise just queues its upload.
    if (!VolumeObject::computesGradientOf(image.GetPointer()))
        return;
    // Queued even on the GUI thread: the listeners then always run from the event loop.
    QMetaObject::invokeMethod(
        this, [this, image] { emit volumeVoxelsArriving(image); }, Qt::QueuedConnection);
}

void Scene::addAnnotation(AnnotationObject* a)
{
    // The children go in ahead of a, so each top annotation follows its children's entries. A
    // child that is already listed keeps its earlier place.
    if (!a || a->getParent() || isHeld(a))
        return;
    for (AnnotationObject* child : a->getChildren())
        if (!contains(annotations, child))
            annotations.push_back(child);
    annotations.push_back(a);
    emit addAnnotationEvent(a);
}

void Scene::addSceneObject(SceneObject* obj)
{
    if (!obj || isHeld(obj))
        return;
    // Parts of other items belong to them; the registry deleting one would leave its owner
    // with a dangling pointer.
    if (auto* p = qobject_cast<PointSetObject*>(obj); p && p->getRefObj())
        return;
    if (auto* a = qobject_cast<AnnotationObject*>(obj); a && a->getParent())
        return;
    if (auto* m = qobject_cast<VolumeMask*>(obj); m && m->getRefVolume())
        return;
    objects.push_back(obj);
    emit addSceneObjectEvent(obj);
}

// ---------------------------------------------------------------------------------------
// Deleting

void Scene::deletePolyData(PointSetObject* obj)
{
    // The list check also refuses bodies, which are never listed. The beingDeleted check ignores a
    // repeat call made by a deletePolyDataEvent observer.
    if (!obj || obj == static_cast<PointSetObject*>(globalFrame) || beingDeleted.count(obj) || !contains(polyData, obj))
        return;
    beingDeleted.insert(obj);
    emit deletePolyDataEvent(obj);
    takeOut(polyData, obj);
    // Erased before the delete, so the set never keeps a freed address that a later object could
    // reuse and then be refused for.
    beingDeleted.erase(obj);
    delete obj;
}

void Scene::deletePolyData(unsigned id) { deletePolyData(findById(polyData, id)); }

void Scene::deleteVolume(VolumeObject* volume)
{
    if (!volume || beingDeleted.count(volume) || !contains(volumes, volume))
        return;
    beingDeleted.insert(volume);
    emit deleteVolumeEvent(volume);
    takeOut(volumes, volume);
    beingDeleted.erase(volume);
    delete volume;
}

void Scene::deleteVolume(unsigned id) { deleteVolume(findById(volumes, id)); }

void Scene::deleteSceneObject(SceneObject* obj)
{
    if (!obj || beingDeleted.count(obj) || !contains(objects, obj))
        return;
    beingDeleted.insert(obj);
    emit deleteSceneObjectEvent(obj);
    takeOut(objects, obj);
    beingDeleted.erase(obj);
    delete obj;
}

void Scene::deleteSceneObject(unsigned id) { deleteSceneObject(findById(objects, id)); }

void Scene::deleteAnnotation(AnnotationObject* a)
{
    // Only top annotations are deleted here; a child goes with its parent.
    if (!a || a->getParent() || beingDeleted.count(a) || !contains(annotations, a))
        return;
    // The views hold the cursor for the registry's whole life.
    if (a == static_cast<AnnotationObject*>(cursor) && !destroying)
        return;
    removeAnnotationAndDeleteIt(a);
}

void Scene::deleteAnnotation(unsigned id) { deleteAnnotation(findById(annotations, id)); }

// The caller must pass a listed top annotation that is not already being deleted.
// clearAllAnnotation filters these cases itself before calling here.
void Scene::removeAnnotationAndDeleteIt(AnnotationObject* a)
{
    beingDeleted.insert(a);
    emit deleteAnnotationEvent(a);

    // By identity: children may have been added after `a` was listed, or listed earlier on
    // their own, so the entries in front of `a` need not be its children.
    std::set<const AnnotationObject*> family {a};
    std::vector<const AnnotationObject*> pending {a};
    // Depth-first walk over the child tree. insert().second skips an annotation reached twice, so
    // each one is pushed at most once.
    while (!pending.empty()) {
        const AnnotationObject* x = pending.back();
        pending.pop_back();
        for (const AnnotationObject* child : x->getChildren())
            if (family.insert(child).second)
                pending.push_back(child);
    }
    // Example: with b a child of a and c a child of b, the list c, x, b, a becomes just x.
    annotations.erase(std::remove_if(annotations.begin(), annotations.end(),
                          [&family](AnnotationObject* e) { return family.count(e) > 0; }),
        annotations.end());
    beingDeleted.erase(a);
    delete a;
}

// ---------------------------------------------------------------------------------------
// Clearing

void Scene::clearAllPolyData()
{
    // The search restarts from the front after each delete, because observers of a delete event
    // may remove other entries and invalidate iterators. Entries whose delete event is in progress
    // are skipped; otherwise a clear started from inside such an event would find the same entry
    // forever.
    for (;;) {
        auto it = std::find_if(polyData.begin(), polyData.end(), [this](PointSetObject* e) {
            return e != static_cast<PointSetObject*>(globalFrame) && !beingDeleted.count(e);
        });
        if (it == polyData.end())
            return;
        deletePolyData(*it);
    }
}

void Scene::clearAllVolume()
{
    for (;;) {
        // Same restart-and-skip loop as clearAllPolyData, with no protected entry.
        auto it =
            std::find_if(volumes.begin(), volumes.end(), [this](VolumeObject* e) { return !beingDeleted.count(e); });
        if (it == volumes.end())
            return;
        deleteVolume(*it);
    }
}

void Scene::clearAllAnnotation()
{
    for (;;) {
        auto it = std::find_if(annotations.begin(), annotations.end(), [this](AnnotationObject* e) {
            // Children are skipped because removing their top annotation takes them out. The
            // cursor stays for the registry's life.
            return !e->getParent() && e != static_cast<AnnotationObject*>(cursor) && !beingDeleted.count(e);
        });
        if (it == annotations.end())
            return;
        // Calls the removal directly, because the filter above already excludes everything
        // deleteAnnotation would refuse.
        removeAnnotationAndDeleteIt(*it);
    }
}

void Scene::clearAllSceneObjects()
{
    for (;;) {
        auto it =
            std::find_if(objects.begin(), objects.end(), [this](SceneObject* e) { return !beingDeleted.count(e); });
        if (it == objects.end())
            return;
        deleteSceneObject(*it);
    }
}

// ---------------------------------------------------------------------------------------
// Lookups

PointSetObject* Scene::getPolyDataFromId(unsigned id) const
{
    for (PointSetObject* top : polyData) {
        PointSetObject* found = nullptr;
        // The found check keeps the first match inside a tree, and the first tree holding a match
        // wins.
        top->transerseObjectTree([&](PointSetObject* p) {
            if (!found && p->getId() == id)
                found = p;
        });
        if (found)
            return found;
    }
    return nullptr;
}

PointSetObject* Scene::getPolyDataFromName(const char* name) const
{
    // A null name matches nothing instead of reaching strcmp.
    if (!name)
        return nullptr;
    for (PointSetObject* top : polyData) {
        PointSetObject* last = nullptr;
        top->transerseObjectTree([&](PointSetObject* p) {
            // Unlike the id lookup, a later match in the same tree replaces an earlier one.
            if (std::strcmp(p->getName(), name) == 0)
                last = p;
        });
        if (last)
            return last;
    }
    return nullptr;
}

SceneObject* Scene::getVolumeFromId(unsigned id) const
{
    for (VolumeObject* v : volumes) {
        if (v->getId() == id)
            return v;
        // Masks are never listed on their own, so they are reached only through their volume,
        // right after it.
        for (VolumeMask* m : v->getMasks())
            if (m->getId() == id)
                return m;
    }
    return nullptr;
}

AnnotationObject* Scene::getAnnotationFromId(unsigned id) const { return findById(annotations, id); }

SceneObject* Scene::getSceneObjectFromId(unsigned id) const { return findById(objects, id); }

SceneObject* Scene::getSceneObjectFromName(const char* name) const
{
    if (!name)
        return nullptr;
    for (SceneObject* o : objects)
        if (std::strcmp(o->getName(), name) == 0)
            return o;
    return nullptr;
}

SceneObject* Scene::getObjectFromId(unsigned id) const
{
    // When ids coincide across kinds, the earlier kind in this order is the one returned.
    if (SceneObject* o = getVolumeFromId(id))
        return o;
    if (SceneObject* o = getPolyDataFromId(id))
        return o;
    if (SceneObject* o = getAnnotationFromId(id))
        return o;
    return getSceneObjectFromId(id);
}

// Both actions give openFileDialog a different fileDialogs() entry and a label, with this registry
// as the target.
void Scene::loadModel() { openFileDialog(fileDialogs().loadModel, *this, "Opening model files"); }

void Scene::loadDicomData() { openFileDialog(fileDialogs().loadDicomData, *this, "Importing DICOM data"); }
