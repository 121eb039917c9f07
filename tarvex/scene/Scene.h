#pragma once

#include "scene/annotations/AnnotationObject.h"
#include "scene/images/VolumeObject.h"
#include "scene/model/SceneObject.h"
#include "scene/pointsets/PointSetObject.h"

#include <QObject>

#include <set>
#include <vector>

class AxisFrameObject;
class Cursor3D;

// The one registry of everything the workstation shows, reached through getInstance(). Four
// ordered lists: top point sets ("poly data"), volumes, annotations (each top annotation
// preceded by the entries of its children) and other scene objects (transform nodes, 2-D
// images...). It also holds the 3-D cursor (in the annotation list) and the axis frame
// "Global" of size 150 (in the poly-data list); both stay until the registry is destroyed
// and can be neither deleted nor cleared.
//
// Ownership: an item handed to an add operation belongs to the registry from then on and is
// deleted by the delete and clear operations and by the destructor; an item that was never
// added, or was refused, stays with its caller. Bodies belong to their top point set,
// children to their parent annotation, masks to their volume: they are never listed on their
// own (bodies, child annotations) and are deleted with their owner.
//
// Signals are emitted synchronously inside the operation, so a directly connected observer
// runs before it returns:
//  - an add event after the item was appended;
//  - a delete event first, while the item is intact and still listed; then the item (with
//    the entries of its children) is taken out of its list, and only then deleted. An
//    observer of QObject::destroyed therefore never finds a deleted item still listed.
// Ignored calls (see each operation) change nothing, emit nothing and delete nothing.
//
// GUI thread only; loader threads hand items over by queued signals to the add operations.
class TARVEX_EXPORT Scene : public QObject
{
    Q_OBJECT
public:
    // Sets the instance first, then creates the cursor (added as annotation) and the global
    // frame (added as poly data). Those first signals reach nobody yet.
    explicit Scene(QObject* parent = nullptr);
    // Stops every running loader and waits for it, takes over the objects they already handed
    // over, then clears poly data, volumes, annotations and scene objects (with their signals), deletes
    // the cursor (with deleteAnnotationEvent), then the global frame without a signal, and
    // clears the instance when it is this registry.
    ~Scene() override;

    static Scene* getInstance();

    // ---- Adding: append, then emit the add event ----

    // Ignored: null; a body of another point set; an item already held in any list.
    void addPolyData(PointSetObject* obj, bool resetCamera = true);
    // Ignored: null; an item already held.
    void addVolume(VolumeObject* volume);
    // Any thread: a loader holds the read voxels of a volume that it still works on (its CPU
    // gradient). volumeVoxelsArriving(image) follows on the GUI thread, where the views may
    // copy the voxels ahead of addVolume. Nothing unless setImage computes the CPU gradient
    // of this image (VolumeObject::computesGradientOf): otherwise the volume follows at once
    // and there is no time to win. The volume holding this image may never come (a stopped
    // load, a refused image): listeners keep the image only while others hold it too.
    void announceVolumeVoxels(const VolumeImagePointer& image);
    // Appends the children of `a` (those not already listed; no signal for them), then `a`,
    // and emits addAnnotationEvent(a) once. Ignored: null; an annotation with a parent; an
    // item already held.
    void addAnnotation(AnnotationObject* a);
    // Ignored: null; an item already held; a body of a point set; a child annotation.
    void addSceneObject(SceneObject* obj);

    // ---- Deleting: emit, take out of the list, delete ----

    // Ignored: the global frame; an item not in the poly-data list (a body included).
    void deletePolyData(PointSetObject* obj);
    // The first poly-data entry with that id (bodies are not searched).
    void deletePolyData(unsigned id);
    void deleteVolume(VolumeObject* volume);
    void deleteVolume(unsigned id);
    // Takes out `a` and every listed entry that is one of its descendants (by identity), then
    // deletes `a`, whose destructor deletes the children. Ignored: a child annotation; the
    // cursor; an annotation not listed.
    void deleteAnnotation(AnnotationObject* a);
    // The listed annotation with that id, children included (a child is then ignored).
    void deleteAnnotation(unsigned id);
    void deleteSceneObject(SceneObject* obj);
    void deleteSceneObject(unsigned id);

    // ---- Lookups: nothing changes, null on a miss ----

    // Each top point set in list order and its whole body tree (transerseObjectTree order).
    PointSetObject* getPolyDataFromId(unsigned id) const;
    // Names compared byte for byte through getName (default names match): within the first
    // tree that holds a match, the last matching item in traversal order.
    PointSetObject* getPolyDataFromName(const char* name) const;
    // Each volume in order, then its masks in mask order: the volume or the mask.
    SceneObject* getVolumeFromId(unsigned id) const;
    // The whole annotation list, children included; first match.
    AnnotationObject* getAnnotationFromId(unsigned id) const;
    SceneObject* getSceneObjectFromId(unsigned id) const;
    SceneObject* getSceneObjectFromName(const char* name) const;
    // Volumes (and masks), then poly data, then annotations, then scene objects.
    SceneObject* getObjectFromId(unsigned id) const;

    const std::vector<PointSetObject*>& getPolyDataCollection() const { return polyData; }
    const std::vector<VolumeObject*>& getVolumeCollection() const { return volumes; }
    const std::vector<AnnotationObject*>& getAnnotationCollection() const { return annotations; }
    const std::vector<SceneObject*>& getObjectCollection() const { return objects; }
    Cursor3D* getCurosr3D() const { return cursor; }
    AxisFrameObject* getGlobalFrame() const { return globalFrame; }

signals:
    void addPolyDataEvent(PointSetObject* obj, bool isResetCam = true);
    void deletePolyDataEvent(PointSetObject* obj);
    void addVolumeEvent(VolumeObject* volume);
    void volumeVoxelsArriving(const VolumeImagePointer& image);
    void deleteVolumeEvent(VolumeObject* volume);
    void addAnnotationEvent(AnnotationObject* a);
    void deleteAnnotationEvent(AnnotationObject* a);
    void addSceneObjectEvent(SceneObject* obj);
    void deleteSceneObjectEvent(SceneObject* obj);

public slots:
    // Each item handled like its single delete, one after the other from the front.
    // Poly data: every entry but the global frame.
    void clearAllPolyData();
    void clearAllVolume();
    // Every top annotation but the cursor, with its children.
    void clearAllAnnotation();
    void clearAllSceneObjects();

    // Asks for model files (the "Open" action) and reads them on a loader thread under a
    // progress dialog; each object arrives through addVolume, addPolyData or addSceneObject.
    void loadModel();
    // Asks for any file of a DICOM folder and imports every series in it on a loader thread;
    // each volume arrives through addVolume.
    void loadDicomData();

private:
    bool isHeld(const QObject* item) const;
    void removeAnnotationAndDeleteIt(AnnotationObject* a);

    std::vector<PointSetObject*> polyData;
    std::vector<VolumeObject*> volumes;
    std::vector<AnnotationObject*> annotations;
    std::vector<SceneObject*> objects;
    Cursor3D* cursor = nullptr;
    AxisFrameObject* globalFrame = nullptr;
    // Items whose delete event is being delivered: an observer that asks to delete one of
    // them again is ignored instead of deleting it twice.
    std::set<const QObject*> beingDeleted;
    bool destroying = false;

    static Scene* instance;
};
