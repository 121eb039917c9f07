#pragma once

#include "TarvexExport.h"

#include <QPointer>
#include <QWidget>

class AnnotationObject;
class PointSetObject;
class QComboBox;
class QVBoxLayout;
class Scene;
class SceneObject;
class VolumeObject;

// A combo box listing the scene's objects of one kind, headed by "None" (data 0); item data
// is the object's id. It lists what the Scene holds when built and then follows the Scene's
// add and delete events and each listed object's `modified` (the item text is rewritten
// with the present name). Items are never sorted.
//
// Type codes: 0 everything (poly data, volumes, annotations, other objects), 1 meshes,
// 2 meshes and point clouds, 3 volumes, 4 annotations, 5 rigid transform nodes, 6 robot
// models (none exist yet, so only "None"), 7 2-D images, 8 point clouds, 9 plane widgets;
// any other code holds only "None". Bodies of point sets are never listed.
//
// When the current item's object leaves the Scene the selector goes to "None", never to
// another object.
//
// currentNodeChanged(node) comes whenever the current item changes: the user, setCurrentNode,
// a removal of the current item (null, emitted inside the Scene's delete event, while the
// removed object still lives), and for type 7 the automatic choice of every newly added image.
// Construction emits nothing. A selector built before the Scene exists holds only "None".
// The Scene may be destroyed before the selector.
class TARVEX_EXPORT NodeSelector : public QWidget
{
    Q_OBJECT
public:
    explicit NodeSelector(QWidget* parent = nullptr, int type = 0);
    ~NodeSelector() override;

    // The current item's object, looked up in the Scene anew; null for "None", no item or
    // an object the Scene no longer knows.
    SceneObject* getCurrentNode();
    // Null chooses "None"; an object without an item changes nothing.
    void setCurrentNode(SceneObject* node);
    int getType() const { return type; }
    QComboBox* comboBox() const { return nodeList; }

signals:
    void currentNodeChanged(SceneObject* node);

public slots:
    void onNameModified();

protected:
    void addPolyDataObject(PointSetObject* obj);
    void removePolyDataObject(PointSetObject* obj);
    void addVolumeObject(VolumeObject* volume);
    void removeVolumeObject(VolumeObject* volume);
    void addAnnotation(AnnotationObject* a);
    void removeAnnotation(AnnotationObject* a);
    void addSceneObject(SceneObject* obj);
    void removeSceneObject(SceneObject* obj);
    void onCurrentNodeChanged(int index);

private:
    bool acceptsPolyData(PointSetObject* obj) const;
    bool acceptsSceneObject(SceneObject* obj) const;
    void appendItem(SceneObject* obj);
    void removeItem(SceneObject* obj);
    int indexOfId(unsigned id) const;

    QVBoxLayout* verticalLayout = nullptr;
    QComboBox* nodeList = nullptr;
    QPointer<Scene> scene;
    int type = 0;
};
