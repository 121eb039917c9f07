/*
 * Keeps a combo box of Scene objects of one kind in step with the Scene. Row 0 is "None" with data
 * 0, and every other row carries an object id; rows are always found by id through indexOfId,
 * never by a remembered row number. The constructor fills rows from the Scene's collections and
 * connects the Scene's add and delete events. The handlers pass each object through the same type
 * filters, so an object leaves by the same test it entered by. getCurrentNode turns the current
 * row back into an object for currentNodeChanged, and each listed object's modified signal
 * rewrites its row's text.
 */
#include "views/editors/NodeSelector.h"

#include "log/Log.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/Scene.h"
#include "scene/annotations/AnnotationObject.h"
#include "scene/images/Image2DObject.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "scene/images/VolumeObject.h"
#include "views/GLContextWnd.h"
#include "views/menu/ViewMenuServices.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

// A node's name as the Data Manager's lists show it: a direction mark or a line separator as the
// log's visible mark, so that two nodes never read alike while their names differ.
QString shownName(SceneObject* node) { return tarvex::log::plainLine(QString::fromUtf8(node->getName())); }

} // namespace

NodeSelector::NodeSelector(QWidget* parent, int typeCode)
    : QWidget(parent)
    , type(typeCode)
{
    // A name already given by the caller is kept.
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("NodeSelector"));
    resize(372, 37);
    setWindowTitle(QStringLiteral("NodeSelector"));
    verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    nodeList = new QComboBox(this);
    nodeList->setObjectName(QStringLiteral("nodeList"));
    nodeList->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    verticalLayout->addWidget(nodeList);

    scene = Scene::getInstance();
    // "None" is added before the index signal is connected, so making it the first current row
    // emits nothing.
    nodeList->addItem(QStringLiteral("None"), QVariant(0));
    connect(nodeList, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &NodeSelector::onCurrentNodeChanged,
        Qt::DirectConnection);
    // Without a Scene the selector stays at "None" and follows no events.
    if (!scene)
        return;

    connect(scene, &Scene::addPolyDataEvent, this, &NodeSelector::addPolyDataObject);
    connect(scene, &Scene::deletePolyDataEvent, this, &NodeSelector::removePolyDataObject);
    connect(scene, &Scene::addVolumeEvent, this, &NodeSelector::addVolumeObject);
    connect(scene, &Scene::deleteVolumeEvent, this, &NodeSelector::removeVolumeObject);
    connect(scene, &Scene::addAnnotationEvent, this, &NodeSelector::addAnnotation);
    connect(scene, &Scene::deleteAnnotationEvent, this, &NodeSelector::removeAnnotation);
    connect(scene, &Scene::addSceneObjectEvent, this, &NodeSelector::addSceneObject);
    connect(scene, &Scene::deleteSceneObjectEvent, this, &NodeSelector::removeSceneObject);

    const bool all = type == 0;
    // These type lists match the cases of acceptsPolyData and acceptsSceneObject; any other code
    // fills nothing.
    if (all || type == 1 || type == 2 || type == 6 || type == 8 || type == 9)
        for (PointSetObject* p : scene->getPolyDataCollection())
            if (acceptsPolyData(p))
                appendItem(p);
    if (all || type == 3)
        for (VolumeObject* v : scene->getVolumeCollection())
            appendItem(v);
    if (all || type == 4)
        for (AnnotationObject* a : scene->getAnnotationCollection())
            appendItem(a);
    if (all || type == 5 || type == 7)
        for (SceneObject* o : scene->getObjectCollection())
            if (acceptsSceneObject(o))
                appendItem(o);
}

NodeSelector::~NodeSelector()
{
    // The Scene may already be gone (it is deleted after the main window in the
    // application, but a tool or test may outlive it): disconnect only from a live one.
    if (scene)
        disconnect(scene, nullptr, this, nullptr);
}

bool NodeSelector::acceptsPolyData(PointSetObject* obj) const
{
    // Objects with a reference object are never listed.
    if (!obj || obj->getRefObj())
        return false;
    switch (type) {
    case 0:
        return true;
    case 1:
        return dynamic_cast<MeshObject*>(obj) != nullptr;
    case 2:
        return dynamic_cast<MeshObject*>(obj) || dynamic_cast<PointCloudObject*>(obj);
    case 8:
        return dynamic_cast<PointCloudObject*>(obj) != nullptr;
    case 9:
        return dynamic_cast<PlaneWidget*>(obj) != nullptr;
    case 6:
        return dynamic_cast<MultiBodyObject*>(obj) != nullptr;
    default:
        return false;
    }
}

bool NodeSelector::acceptsSceneObject(SceneObject* obj) const
{
    if (!obj)
        return false;
    switch (type) {
    case 0:
        return true;
    case 5:
        return dynamic_cast<RigidTransformObject*>(obj) != nullptr;
    case 7:
        return dynamic_cast<Image2DObject*>(obj) != nullptr;
    default:
        return false;
    }
}

int NodeSelector::indexOfId(unsigned id) const
{
    // The scan starts at row 1, so "None" and its data 0 never match; -1 means no row.
    for (int i = 1; i < nodeList->count(); ++i)
        if (nodeList->itemData(i).toUInt() == id)
            return i;
    return -1;
}

void NodeSelector::appendItem(SceneObject* obj)
{
    // A second add event for a listed object changes nothing, and the unique connection keeps its
    // modified signal from being connected twice.
    if (indexOfId(obj->getId()) >= 0)
        return;
    nodeList->addItem(shownName(obj), QVariant(obj->getId()));
    connect(obj, &SceneObject::modified, this, &NodeSelector::onNameModified, Qt::UniqueConnection);
}

void NodeSelector::removeItem(SceneObject* obj)
{
    // The signal is disconnected even when no row exists, so an unlisted object stops calling
    // onNameModified.
    disconnect(obj, &SceneObject::modified, this, &NodeSelector::onNameModified);
    const int index = indexOfId(obj->getId());
    if (index < 0)
        return;
    // The combo box would move on to a neighbour the user never chose; a later Apply would
    // then work on it.
    if (index == nodeList->currentIndex()) {
        // Moving to "None" first emits currentNodeChanged with null while the row still exists;
        // the row is then removed with no further change of the current row.
        nodeList->setCurrentIndex(0);
        nodeList->removeItem(index);
        return;
    }
    // The current item stays; only its row number may shift, which is no change to announce.
    const QSignalBlocker block(nodeList);
    nodeList->removeItem(index);
}

void NodeSelector::addPolyDataObject(PointSetObject* obj)
{
    if ((type == 0 || type == 1 || type == 2 || type == 6 || type == 8 || type == 9) && acceptsPolyData(obj))
        appendItem(obj);
}

void NodeSelector::removePolyDataObject(PointSetObject* obj)
{
    // No type check is needed here: acceptsPolyData already refuses every code that lists no poly
    // data.
    if (acceptsPolyData(obj))
        removeItem(obj);
}

void NodeSelector::addVolumeObject(VolumeObject* volume)
{
    if (volume && (type == 0 || type == 3))
        appendItem(volume);
}

void NodeSelector::removeVolumeObject(VolumeObject* volume)
{
    if (volume && (type == 0 || type == 3))
        removeItem(volume);
}

void NodeSelector::addAnnotation(AnnotationObject* a)
{
    if (a && (type == 0 || type == 4))
        appendItem(a);
}

void NodeSelector::removeAnnotation(AnnotationObject* a)
{
    if (a && (type == 0 || type == 4))
        removeItem(a);
}

void NodeSelector::addSceneObject(SceneObject* obj)
{
    if (!acceptsSceneObject(obj))
        return;
    appendItem(obj);
    // A new item goes to the end, so choosing the last row selects it and emits
    // currentNodeChanged.
    if (type == 7)
        nodeList->setCurrentIndex(nodeList->count() - 1);
}

void NodeSelector::removeSceneObject(SceneObject* obj)
{
    if (acceptsSceneObject(obj))
        removeItem(obj);
}

SceneObject* NodeSelector::getCurrentNode()
{
    const int index = nodeList->currentIndex();
    // A current index of -1 means the list is empty.
    if (index < 0 || !scene)
        return nullptr;
    const unsigned id = nodeList->itemData(index).toUInt();
    // The id is resolved through the Scene on each call rather than kept as a pointer.
    return id == 0 ? nullptr : scene->getObjectFromId(id);
}

void NodeSelector::setCurrentNode(SceneObject* node)
{
    if (!node) {
        nodeList->setCurrentIndex(0);
        return;
    }
    // An object with no row leaves the current row as it is.
    const int index = indexOfId(node->getId());
    if (index >= 0)
        nodeList->setCurrentIndex(index);
}

void NodeSelector::onCurrentNodeChanged(int)
{
    SceneObject* node = getCurrentNode();
    // Types 0 and 3 make a chosen volume the current volume of the main window's 3-D view
    // (the master; its slice views follow). Without a main window there is none to tell.
    if (type == 0 || type == 3) {
        if (auto* volume = qobject_cast<VolumeObject*>(node))
            if (GLContextWnd* master = viewmenu::mainWindow3DView())
                master->setCurrentVolume(volume);
    }
    emit currentNodeChanged(node);
}

void NodeSelector::onNameModified()
{
    // The renamed object is the signal's sender, and its row is found by id.
    auto* obj = qobject_cast<SceneObject*>(sender());
    if (!obj)
        return;
    const int index = indexOfId(obj->getId());
    if (index >= 0)
        nodeList->setItemText(index, shownName(obj));
}
