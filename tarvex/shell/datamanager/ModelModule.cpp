/*
 * The Data Manager panel mirrors the Scene's collections in four tree lists: poly data, volumes
 * with their masks as child rows, annotations, and other scene objects. The constructor fills each
 * list from the Scene and then subscribes to its add and delete events. Each add method creates
 * rows keyed by the object id in column 0 and connects the object's change signals to refresh
 * slots, which find the row again by id through sender(). A change of current row pushes the
 * object into the surface editor, the GL view or the annotation highlight. Context menus, probes
 * and the other side panels are handed to DataManagerPanels.
 */
#include "shell/datamanager/ModelModule.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/AnnotationObject.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Line3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "ui_DataManagerForm.h"
#include "shell/datamanager/DataManagerPanels.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/panels/SliceViewer.h"
#include "views/editors/MaterialPropertyWidget.h"
#include "views/editors/NodeSelector.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Column 0 holds this decimal id text. findRow compares against it and rowId parses it back, so
// both sides depend on the same form.
QString idText(unsigned id) { return QString::number(id); }

// Names and header values as the lists show them: a character that would put a row on two lines,
// turn the direction a name reads in or hide in it shows as the visible mark the log gives it, so
// that two rows never read alike while the names differ.
QString shownText(const QString& text) { return tarvex::log::plainLine(text); }

QString shownName(SceneObject* object) { return shownText(QString::fromUtf8(object->getName())); }

// A null row, or text that toUInt cannot parse, gives 0, and that 0 is then passed to the Scene
// lookups.
unsigned rowId(const QTreeWidgetItem* item) { return item ? item->text(0).toUInt() : 0u; }

// Position and quaternion x, y, z, w with three decimals each, for example "(1.000, 2.000,
// 3.000):(0.000, 0.000, 0.000, 1.000)".
QString fixedFrameText(const PointSetObject* obj)
{
    const Eigen::Vector3d& p = obj->getPos();
    const Eigen::Quaterniond& q = obj->getqo();
    return QStringLiteral("(%1, %2, %3):(%4, %5, %6, %7)")
        .arg(p.x(), 0, 'f', 3)
        .arg(p.y(), 0, 'f', 3)
        .arg(p.z(), 0, 'f', 3)
        .arg(q.x(), 0, 'f', 3)
        .arg(q.y(), 0, 'f', 3)
        .arg(q.z(), 0, 'f', 3)
        .arg(q.w(), 0, 'f', 3);
}

// A colour of three floats in 0..1 as the id text's colour: each channel times 255, truncated.
QBrush idColour(const float* rgb)
{
    // For example, 0.5 gives 127 and 1.0 gives 255; alpha is always fully opaque.
    return QBrush(QColor(int(rgb[0] * 255.f), int(rgb[1] * 255.f), int(rgb[2] * 255.f), 255));
}

QString tripleText(const double* v)
{
    // Up to 6 significant digits with no spaces, for example "(0.5,0.5,1.25)".
    return QStringLiteral("(%1,%2,%3)").arg(v[0], 0, 'g', 6).arg(v[1], 0, 'g', 6).arg(v[2], 0, 'g', 6);
}

// Only lines and points carry info; other annotation kinds get an empty column. The decimals
// setting affects only the distance; point positions always use 4.
QString annotationInfo(AnnotationObject* a, int decimalsOfDistance)
{
    if (auto* line = qobject_cast<Line3D*>(a))
        return QStringLiteral("distance: %1").arg(line->distance(), 0, 'f', decimalsOfDistance);
    if (auto* point = qobject_cast<Point3D*>(a)) {
        const double* p = point->getPosition();
        return QStringLiteral("position: (%1, %2, %3)").arg(p[0], 0, 'f', 4).arg(p[1], 0, 'f', 4).arg(p[2], 0, 'f', 4);
    }
    return QString();
}

// Depth-first search of item and all its descendants by the text of column 0; the first match
// wins.
QTreeWidgetItem* findIn(QTreeWidgetItem* item, const QString& id)
{
    if (item->text(0) == id)
        return item;
    for (int i = 0; i < item->childCount(); ++i)
        if (QTreeWidgetItem* hit = findIn(item->child(i), id))
            return hit;
    return nullptr;
}

// A check box for a row's visibility column; it sets the visibility of `obj` while `obj`
// lives (the row may outlive the object by a moment while the Scene deletes it).
template <class Object> QCheckBox* visibilityBox(QWidget* parent, Object* obj)
{
    auto* box = new QCheckBox(parent);
    box->setChecked(obj->isVisible());
    QPointer<Object> guarded(obj);
    // Using box as the connection context ends the connection when the box is destroyed along with
    // its row.
    QObject::connect(box, &QCheckBox::stateChanged, box, [guarded](int state) {
        // The QPointer turns null once obj is destroyed, so a late click on the row of a deleted
        // object does nothing.
        if (guarded)
            guarded->setVisibility(state != 0);
    });
    return box;
}

void setCheckedQuietly(QTreeWidget* list, QTreeWidgetItem* item, int column, bool on)
{
    if (auto* box = qobject_cast<QCheckBox*>(list->itemWidget(item, column))) {
        // Signals are blocked so that showing the object's state in the box does not call
        // setVisibility back into the object.
        const QSignalBlocker block(box);
        box->setChecked(on);
    }
}

} // namespace

// With topLevelOnly, only top-level rows are compared. Otherwise each top-level subtree is
// searched depth-first in list order. Returns null when no row shows the id.
QTreeWidgetItem* ModelModule::findRow(QTreeWidget* list, unsigned id, bool topLevelOnly)
{
    const QString text = idText(id);
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* top = list->topLevelItem(i);
        if (topLevelOnly) {
            if (top->text(0) == text)
                return top;
        } else if (QTreeWidgetItem* hit = findIn(top, text)) {
            return hit;
        }
    }
    return nullptr;
}

ModelModule::ModelModule(QWidget* parent)
    : ModuleWidget(parent)
{
    // ui is owned by this module and deleted in the destructor after panels.
    ui = new Ui_ModelModule;
    moduleName = QStringLiteral("Data Manager");
    ui->setupUi(this);

    surfaceMaterial = new MaterialPropertyWidget(this);
    surfaceMaterial->setObjectName(QStringLiteral("surfaceMaterial"));
    ui->polyDataLayout->addWidget(surfaceMaterial, 32);
    isoMaterial = new MaterialPropertyWidget(this);
    isoMaterial->setObjectName(QStringLiteral("isoMaterial"));
    isoMaterial->opacityOnOff(0);
    ui->isoLayout->addWidget(isoMaterial, 32);

    actions.append(ui->actionDice);
    // panels receives ui and isoMaterial. It is constructed after both material editors exist, and
    // its wireControls call comes after that.
    panels = new DataManagerPanels(this, ui, isoMaterial);

    QTreeWidget* poly = ui->treeWidget;
    poly->setContextMenuPolicy(Qt::CustomContextMenu);
    // Widths by column: 0 id, 1 name(type), 2 primitives, 3 points, 4 visibility box, 5 frame
    // text, 6 transform chooser. These are the columns that addPolyDataObject fills.
    const int polyWidths[] = {80, 150, 100, 100, 50, 400, 200};
    for (int c = 0; c < 7; ++c)
        poly->setColumnWidth(c, polyWidths[c]);

    panels->wireControls();

    connect(poly, &QTreeWidget::customContextMenuRequested, this, &ModelModule::prepareMenu);
    connect(poly, &QTreeWidget::currentItemChanged, this, &ModelModule::currentModelChanged);

    // The surface editor writes to the object of the current poly-data row.
    auto toCurrentModel = [this](auto apply) {
        // The returned slot looks up the current model anew on each emission and forwards the
        // signal's values to apply, so a row switch needs no reconnection. With no current row, or
        // no object for its id, the value is dropped.
        return [this, apply](auto... values) {
            if (PointSetObject* obj = currentModel())
                apply(obj, values...);
        };
    };
    connect(surfaceMaterial, &MaterialPropertyWidget::ambientChanged, this,
        toCurrentModel([](PointSetObject* o, float v) { o->setAmbient(v); }));
    connect(surfaceMaterial, &MaterialPropertyWidget::diffuseChanged, this,
        toCurrentModel([](PointSetObject* o, float v) { o->setDiffuse(v); }));
    connect(surfaceMaterial, &MaterialPropertyWidget::specularChanged, this,
        toCurrentModel([](PointSetObject* o, float v) { o->setSpecular(v); }));
    connect(surfaceMaterial, &MaterialPropertyWidget::specularPowerChanged, this,
        toCurrentModel([](PointSetObject* o, float v) { o->setPower(v); }));
    connect(surfaceMaterial, &MaterialPropertyWidget::colorChanged, this,
        toCurrentModel([](PointSetObject* o, const float* c) { o->setMaterialColor(c[0], c[1], c[2]); }));
    connect(surfaceMaterial, &MaterialPropertyWidget::opacityChanged, this,
        toCurrentModel([](PointSetObject* o, float v) { o->setOpacity(v); }));

    QTreeWidget* volumes = ui->volumeTree;
    // Extended selection lets several volume and mask rows be selected at once.
    volumes->setSelectionMode(QAbstractItemView::ExtendedSelection);
    volumes->setContextMenuPolicy(Qt::CustomContextMenu);
    // Widths by column: 0 id, 1 type, 2 name, 3 and 4 two header tag values, 5 size, 6 spacing, 7
    // origin, as addVolume fills them.
    const int volumeWidths[] = {100, 250, 250, 100, 100, 300, 300, 300};
    for (int c = 0; c < 8; ++c)
        volumes->setColumnWidth(c, volumeWidths[c]);
    connect(volumes, &QTreeWidget::customContextMenuRequested, this, &ModelModule::prepareVolumeMenu);
    connect(volumes, &QTreeWidget::currentItemChanged, this, &ModelModule::currentVolumeChanged);

    QTreeWidget* anns = ui->annTreeWidget;
    anns->setContextMenuPolicy(Qt::CustomContextMenu);
    // Widths by column: 0 id, 1 type, 2 name, 3 visibility box, 4 distance or position text.
    const int annWidths[] = {50, 100, 100, 100, 150};
    for (int c = 0; c < 5; ++c)
        anns->setColumnWidth(c, annWidths[c]);
    connect(anns, &QTreeWidget::customContextMenuRequested, this, &ModelModule::prepareAnnotationMenu);
    connect(anns, &QTreeWidget::currentItemChanged, this, &ModelModule::currentAnnotationChanged);

    QTreeWidget* others = ui->treeWidget_SceneObject;
    others->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(others, &QTreeWidget::customContextMenuRequested, this, &ModelModule::prepareSceneObjectMenu);

    // Picks of the 3-D view and of the three slice views reach the probe.
    if (glView) {
        std::vector<GLContextWnd*> sliceViews;
        for (int i = 0; gui && i < 3; ++i)
            if (SliceViewer* viewer = gui->getSliceView(i))
                sliceViews.push_back(viewer->getImageView());
        attachViews(glView, sliceViews);
    }

    // Without a scene the lists stay empty and no scene event is subscribed.
    if (!scene)
        return;
    // Only root poly data are added here, because addPolyDataObject walks each root's tree to add
    // its children. Existing objects are listed first; later ones arrive through the Scene events
    // connected after each loop.
    for (PointSetObject* obj : scene->getPolyDataCollection())
        if (!obj->getRefObj())
            addPolyDataObject(obj);
    connect(scene, &Scene::addPolyDataEvent, this, &ModelModule::addPolyDataObject);
    connect(scene, &Scene::deletePolyDataEvent, this, &ModelModule::removePolyDataObject);
    for (VolumeObject* v : scene->getVolumeCollection())
        addVolume(v);
    connect(scene, &Scene::addVolumeEvent, this, &ModelModule::addVolume);
    connect(scene, &Scene::deleteVolumeEvent, this, &ModelModule::removeVolume);
    // Annotations with a parent are skipped here; addAnnotation gives them child rows under their
    // parent.
    for (AnnotationObject* a : scene->getAnnotationCollection())
        if (!a->getParent())
            addAnnotation(a);
    connect(scene, &Scene::addAnnotationEvent, this, &ModelModule::addAnnotation);
    connect(scene, &Scene::deleteAnnotationEvent, this, &ModelModule::removeAnnotation);
    for (SceneObject* o : scene->getObjectCollection())
        addSceneObject(o);
    connect(scene, &Scene::addSceneObjectEvent, this, &ModelModule::addSceneObject);
    connect(scene, &Scene::deleteSceneObjectEvent, this, &ModelModule::removeSceneObject);
}

ModelModule::~ModelModule()
{
    // Each remove method disconnects that object's signals from this module. The final disconnect
    // then drops every remaining Scene connection, so no event reaches a half-destroyed module.
    if (scene) {
        for (PointSetObject* obj : scene->getPolyDataCollection())
            removePolyDataObject(obj);
        for (VolumeObject* v : scene->getVolumeCollection())
            removeVolume(v);
        for (AnnotationObject* a : scene->getAnnotationCollection())
            if (!a->getParent())
                removeAnnotation(a);
        for (SceneObject* o : scene->getObjectCollection())
            removeSceneObject(o);
        disconnect(scene, nullptr, this, nullptr);
    }
    // panels goes first, because it was constructed with ui.
    delete panels;
    delete ui;
}

void ModelModule::activate()
{
    ModuleWidget::activate();
    // Activating the module shows index 0 of the main window's tab widget, when there is one.
    if (gui && gui->getTabWidget())
        gui->getTabWidget()->setCurrentIndex(0);
}

void ModelModule::attachViews(GLContextWnd* master, const std::vector<GLContextWnd*>& views)
{
    // Every connection from the previous master and pick views to this module is dropped first, so
    // calling this again never leaves duplicate connections.
    if (glView)
        disconnect(glView, nullptr, this, nullptr);
    for (GLContextWnd* v : pickViews)
        disconnect(v, nullptr, this, nullptr);
    pickViews.clear();
    glView = master;
    if (!master)
        return;
    connect(master, &GLContextWnd::currentMaskChanged, this, &ModelModule::onCurrentMaskChanged);
    connect(master, &GLContextWnd::currentViewChanged, this, &ModelModule::onCurrentViewChanged);
    pickViews.push_back(master);
    // The master comes first in pickViews. Null views and a repeat of the master are skipped, so
    // each view is connected to probingData once.
    for (GLContextWnd* v : views)
        if (v && v != master)
            pickViews.push_back(v);
    for (GLContextWnd* v : pickViews)
        connect(v, &GLContextWnd::pickingObjectEvent, this, &ModelModule::probingData);
}

QTreeWidget* ModelModule::polyDataList() const { return ui->treeWidget; }
QTreeWidget* ModelModule::volumeList() const { return ui->volumeTree; }
QTreeWidget* ModelModule::annotationList() const { return ui->annTreeWidget; }
QTreeWidget* ModelModule::sceneObjectList() const { return ui->treeWidget_SceneObject; }

PointSetObject* ModelModule::currentModel() const
{
    QTreeWidgetItem* item = ui->treeWidget->currentItem();
    // The row's id is resolved each time, so a row whose object is gone gives null.
    if (!item || !scene)
        return nullptr;
    return scene->getPolyDataFromId(rowId(item));
}

// ---------------------------------------------------------------------------------------------
// Poly data

void ModelModule::addPolyDataObject(PointSetObject* obj)
{
    // An object with a ref object is only added as part of its root's tree.
    if (!obj || obj->getRefObj())
        return;
    QTreeWidget* list = ui->treeWidget;
    // The walk visits the root and its descendants. A descendant gets no row when its ref object
    // renders bodies or when its parent's row cannot be found.
    obj->transerseObjectTree([this, list, obj](PointSetObject* item) {
        QTreeWidgetItem* row = nullptr;
        if (item == obj) {
            row = new QTreeWidgetItem(list);
        } else {
            PointSetObject* ref = item->getRefObj();
            if (ref->isRenderBodies())
                return;
            QTreeWidgetItem* parentRow = findRow(list, ref->getId());
            if (!parentRow)
                return;
            row = new QTreeWidgetItem(parentRow);
        }
        row->setText(0, idText(item->getId()));
        row->setText(1, QStringLiteral("%1(%2)").arg(shownName(item), QString::fromUtf8(item->getType())));
        row->setText(2, QString::number(item->getNumOfPrimitives()));
        row->setText(3, QString::number(item->getNumOfPoints()));
        if (item == obj) {
            // NodeSelector is built without a parent; setItemWidget reparents it into the list.
            // Only the root row gets a chooser, in column 6.
            auto* chooser = new NodeSelector(nullptr, 5);
            // Both pointers are guarded: a selection reported after the object is gone is ignored,
            // and onTransformChosen returns when the chooser is gone.
            QPointer<PointSetObject> guarded(item);
            QPointer<NodeSelector> guardedChooser(chooser);
            connect(
                chooser, &NodeSelector::currentNodeChanged, this, [this, guarded, guardedChooser](SceneObject* node) {
                    if (guarded)
                        onTransformChosen(guarded, guardedChooser, node);
                });
            list->setItemWidget(row, 6, chooser);
        }
        // The id text is tinted with the object's diffuse colour.
        row->setForeground(0, idColour(item->getDiffuseColor()));
        list->setItemWidget(row, 4, visibilityBox(nullptr, item));
        // Each object that has a row reports to the refresh slots, which find the row again by id
        // through sender().
        connect(item, &SceneObject::modified, this, &ModelModule::objectModified);
        connect(item, &PointSetObject::poseChanged, this, &ModelModule::objectPoseChanged);
        connect(item, &PointSetObject::polyDataModified, this, &ModelModule::objectDataModified);
        connect(item, &PointSetObject::polyDataUpdated, this, &ModelModule::objectDataUpdated);
        row->setText(5, fixedFrameText(item));
    });
}

void ModelModule::onTransformChosen(PointSetObject* obj, NodeSelector* chooser, SceneObject* node)
{
    // A null chooser means the guarded selector has already been destroyed.
    if (!chooser)
        return;
    // The chooser remembers the node it last handed over. When that node's item is gone, the
    // chooser moved on by itself because the node is being deleted: following it would attach
    // the object to a node nobody chose (another tracker tool, say). Detach and show "None".
    const unsigned shown = chooser->property("shownNodeId").toUInt();
    // For example, if shownNodeId is 7 and no combo entry holds 7 any more, the object is detached
    // and the chooser shows None without emitting again.
    if (shown != 0 && chooser->comboBox()->findData(QVariant(shown)) < 0) {
        chooser->setProperty("shownNodeId", 0u);
        obj->setTransformObject(nullptr);
        // Blocked so that setCurrentNode does not emit currentNodeChanged and re-enter this
        // method.
        const QSignalBlocker block(chooser);
        chooser->setCurrentNode(nullptr);
        return;
    }
    // A node that is not a RigidTransformObject, or a null node, detaches the object and records
    // 0.
    auto* transform = qobject_cast<RigidTransformObject*>(node);
    chooser->setProperty("shownNodeId", transform ? transform->getId() : 0u);
    obj->setTransformObject(transform);
}

void ModelModule::removePolyDataObject(PointSetObject* obj)
{
    // Child objects go away together with their root's row.
    if (!obj || obj->getRefObj())
        return;
    QTreeWidget* list = ui->treeWidget;
    obj->transerseObjectTree([this, obj](PointSetObject* item) {
        // Mirrors the skip rule of addPolyDataObject, so the objects it connected are the ones
        // disconnected.
        if (item != obj && item->getRefObj()->isRenderBodies())
            return;
        disconnect(item, &SceneObject::modified, this, &ModelModule::objectModified);
        disconnect(item, &PointSetObject::poseChanged, this, &ModelModule::objectPoseChanged);
        disconnect(item, &PointSetObject::polyDataModified, this, &ModelModule::objectDataModified);
        disconnect(item, &PointSetObject::polyDataUpdated, this, &ModelModule::objectDataUpdated);
    });
    // Deleting the root row also deletes its child rows.
    delete findRow(list, obj->getId());
}

// ---------------------------------------------------------------------------------------------
// Volumes and masks

void ModelModule::addVolume(VolumeObject* volume)
{
    if (!volume)
        return;
    QTreeWidget* list = ui->volumeTree;
    auto* row = new QTreeWidgetItem(list);
    row->setText(0, idText(volume->getId()));
    row->setText(1, QString::fromUtf8(volume->getType()));
    row->setText(2, shownName(volume));
    // Header tag values go through shownText, as names do, so hidden characters show as visible
    // marks.
    row->setText(3, shownText(QString::fromStdString(volume->getTagValue("0010|0040"))));
    row->setText(4, shownText(QString::fromStdString(volume->getTagValue("0010|0030"))));
    // For example, "512X512X200".
    row->setText(5, QStringLiteral("%1X%2X%3").arg(volume->width()).arg(volume->height()).arg(volume->depth()));
    row->setText(6, tripleText(volume->getSpacing()));
    row->setText(7, tripleText(volume->getPatientOrigin()));
    {
        // The new row becomes current without currentItemChanged, so adding a volume does not
        // switch the GL view's current volume.
        const QSignalBlocker block(list);
        list->setCurrentItem(row);
    }
    // Masks already on the volume get child rows now; later masks arrive through maskAdd.
    volume->transerseMasks([this](VolumeMask* m) { addVolumeMask(m); });
    connect(volume, &VolumeObject::bbxChanged, this, &ModelModule::objectModified);
    connect(volume, &SceneObject::modified, this, &ModelModule::objectModified);
    connect(volume, &VolumeObject::maskAdd, this, &ModelModule::addVolumeMask);
    connect(volume, &VolumeObject::maskDelete, this, &ModelModule::removeVolumeMask);
}

void ModelModule::removeVolume(VolumeObject* volume)
{
    if (!volume)
        return;
    // Disconnected first, so no mask or volume signal arrives while the rows are taken down.
    disconnect(volume, &VolumeObject::bbxChanged, this, &ModelModule::objectModified);
    disconnect(volume, &SceneObject::modified, this, &ModelModule::objectModified);
    disconnect(volume, &VolumeObject::maskAdd, this, &ModelModule::addVolumeMask);
    disconnect(volume, &VolumeObject::maskDelete, this, &ModelModule::removeVolumeMask);
    // removeVolumeMask disconnects each mask's modified signal before the volume row and its
    // children are deleted.
    volume->transerseMasks([this](VolumeMask* m) { removeVolumeMask(m); });
    delete findRow(ui->volumeTree, volume->getId());
}

void ModelModule::addVolumeMask(VolumeMask* mask)
{
    if (!mask)
        return;
    // UniqueConnection keeps a repeated add of the same mask from connecting twice. The connection
    // is made before the row lookup, so a mask without a volume row still reaches objectModified.
    connect(mask, &SceneObject::modified, this, &ModelModule::objectModified, Qt::UniqueConnection);
    VolumeObject* ref = mask->getRefVolume();
    QTreeWidget* list = ui->volumeTree;
    // Only top-level rows are searched, because volume rows live there.
    QTreeWidgetItem* volumeRow = ref ? findRow(list, ref->getId(), true) : nullptr;
    if (!volumeRow)
        return;
    auto* row = new QTreeWidgetItem(volumeRow);
    row->setText(0, idText(mask->getId()));
    row->setText(1, QString::fromUtf8(mask->getType()));
    row->setText(2, shownName(mask));
    volumeRow->setExpanded(true);
    // The new mask row becomes current quietly, as in addVolume, so the GL view's current mask is
    // not changed.
    const QSignalBlocker block(list);
    list->setCurrentItem(row);
}

void ModelModule::removeVolumeMask(VolumeMask* mask)
{
    if (!mask)
        return;
    disconnect(mask, &SceneObject::modified, this, &ModelModule::objectModified);
    VolumeObject* ref = mask->getRefVolume();
    QTreeWidgetItem* volumeRow = ref ? findRow(ui->volumeTree, ref->getId(), true) : nullptr;
    if (!volumeRow)
        return;
    const QString id = idText(mask->getId());
    // Only the first child row whose id matches is deleted.
    for (int i = 0; i < volumeRow->childCount(); ++i) {
        if (volumeRow->child(i)->text(0) == id) {
            delete volumeRow->child(i);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Annotations and other objects

void ModelModule::addAnnotation(AnnotationObject* annotation)
{
    if (!annotation)
        return;
    QTreeWidget* list = ui->annTreeWidget;
    auto* row = new QTreeWidgetItem(list);
    row->setText(0, idText(annotation->getId()));
    row->setText(1, QString::fromUtf8(annotation->getType()));
    row->setText(2, shownName(annotation));
    list->setItemWidget(row, 3, visibilityBox(nullptr, annotation));
    // Child annotations get rows one level deep, each with its own visibility box. The constructor
    // and destructor skip annotations with a parent, so they are listed only here.
    for (AnnotationObject* child : annotation->getChildren()) {
        auto* childRow = new QTreeWidgetItem(row);
        childRow->setText(0, idText(child->getId()));
        childRow->setText(1, QString::fromUtf8(child->getType()));
        childRow->setText(2, shownName(child));
        list->setItemWidget(childRow, 3, visibilityBox(nullptr, child));
    }
    // Three decimals here; objectModified rewrites this column with four.
    row->setText(4, annotationInfo(annotation, 3));
    connect(annotation, &SceneObject::modified, this, &ModelModule::objectModified);
}

void ModelModule::removeAnnotation(AnnotationObject* annotation)
{
    if (!annotation)
        return;
    disconnect(annotation, &SceneObject::modified, this, &ModelModule::objectModified);
    // Only top-level rows are searched; the annotation's child rows are deleted with it.
    delete findRow(ui->annTreeWidget, annotation->getId(), true);
}

void ModelModule::addSceneObject(SceneObject* object)
{
    if (!object)
        return;
    auto* row = new QTreeWidgetItem(ui->treeWidget_SceneObject);
    row->setText(0, idText(object->getId()));
    row->setText(1, QString::fromUtf8(object->getType()));
    row->setText(2, shownName(object));
    connect(object, &SceneObject::modified, this, &ModelModule::objectModified);
}

void ModelModule::removeSceneObject(SceneObject* object)
{
    if (!object)
        return;
    disconnect(object, &SceneObject::modified, this, &ModelModule::objectModified);
    delete findRow(ui->treeWidget_SceneObject, object->getId(), true);
}

// ---------------------------------------------------------------------------------------------
// Refresh

void ModelModule::objectModified()
{
    // The sender's type decides the branch. The specific classes are tested before the SceneObject
    // fallback, which catches any other sender.
    QObject* from = sender();
    if (auto* obj = qobject_cast<PointSetObject*>(from)) {
        QTreeWidget* list = ui->treeWidget;
        QTreeWidgetItem* row = findRow(list, obj->getId());
        if (!row)
            return;
        row->setText(1, QStringLiteral("%1(%2)").arg(shownName(obj), QString::fromUtf8(obj->getType())));
        row->setText(2, QString::number(obj->getNumOfPrimitives()));
        row->setText(3, QString::number(obj->getNumOfPoints()));
        row->setForeground(0, idColour(obj->getMaterialColor()));
        setCheckedQuietly(list, row, 4, obj->isVisible());
        // A selected object makes its row current with signals on, so currentModelChanged refills
        // the surface editor.
        if (obj->isSelected())
            list->setCurrentItem(row);
        return;
    }
    if (auto* volume = qobject_cast<VolumeObject*>(from)) {
        QTreeWidgetItem* row = findRow(ui->volumeTree, volume->getId());
        if (row) {
            const QString name = shownName(volume);
            // A volume with a bounding-box object shows "(crop)" after its name, for example
            // "CT(crop)".
            row->setText(2, volume->getBBXObj() ? QStringLiteral("%1(crop)").arg(name) : name);
            row->setText(6, tripleText(volume->getSpacing()));
            row->setText(7, tripleText(volume->getPatientOrigin()));
        }
        // The window and radiograph panels are refilled only for the volume the GL view shows.
        if (glView && glView->getCurrentVolume() == volume)
            panels->refillWindowAndRadiograph(volume);
        return;
    }
    if (auto* mask = qobject_cast<VolumeMask*>(from)) {
        // Searched at any depth, since mask rows are children of volume rows.
        if (QTreeWidgetItem* row = findRow(ui->volumeTree, mask->getId()))
            row->setText(2, shownName(mask));
        return;
    }
    if (auto* annotation = qobject_cast<AnnotationObject*>(from)) {
        QTreeWidget* list = ui->annTreeWidget;
        QTreeWidgetItem* row = findRow(list, annotation->getId());
        if (!row)
            return;
        row->setText(2, shownName(annotation));
        setCheckedQuietly(list, row, 3, annotation->isVisible());
        if (annotation->isHighlighted()) {
            // Blocked so that selecting the row does not call currentAnnotationChanged, which
            // would switch highlights again.
            const QSignalBlocker block(list);
            list->setCurrentItem(row);
        }
        if (qobject_cast<Line3D*>(annotation) || qobject_cast<Point3D*>(annotation))
            row->setText(4, annotationInfo(annotation, 4));
        if (auto* cursor = qobject_cast<Cursor3D*>(annotation)) {
            // The first three child rows are read as the cursor's planes 0 to 2, in order.
            for (int i = 0; i < 3 && i < row->childCount(); ++i)
                if (Plane* plane = cursor->getPlane(i))
                    setCheckedQuietly(list, row->child(i), 3, plane->isVisible());
        }
        return;
    }
    if (auto* object = qobject_cast<SceneObject*>(from)) {
        if (QTreeWidgetItem* row = findRow(ui->treeWidget_SceneObject, object->getId()))
            row->setText(2, shownName(object));
    }
}

void ModelModule::objectPoseChanged()
{
    if (auto* obj = qobject_cast<PointSetObject*>(sender()))
        if (QTreeWidgetItem* row = findRow(ui->treeWidget, obj->getId()))
            row->setText(5, fixedFrameText(obj));
}

void ModelModule::objectDataModified(int)
{
    if (auto* obj = qobject_cast<PointSetObject*>(sender())) {
        if (QTreeWidgetItem* row = findRow(ui->treeWidget, obj->getId())) {
            row->setText(2, QString::number(obj->getNumOfPrimitives()));
            row->setText(3, QString::number(obj->getNumOfPoints()));
        }
    }
}

// An update of a buffer range refreshes the counts as a whole modification does; the range is
// ignored.
void ModelModule::objectDataUpdated(int buffer, unsigned, unsigned) { objectDataModified(buffer); }

// ---------------------------------------------------------------------------------------------
// Current rows

void ModelModule::currentModelChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    // The id is looked up anew; a row whose object has left the scene leaves the editor as it was.
    if (!current || !scene)
        return;
    PointSetObject* obj = scene->getPolyDataFromId(rowId(current));
    if (!obj)
        return;
    // The editor announces every value its setters change; blocked, so that filling it never
    // writes its two-decimal copies back into the object.
    const QSignalBlocker block(surfaceMaterial);
    surfaceMaterial->setColor(obj->getMaterialColor());
    surfaceMaterial->setAmbient(obj->getAmbient());
    surfaceMaterial->setDiffuse(obj->getDiffuse());
    surfaceMaterial->setSpecular(obj->getSpecular());
    surfaceMaterial->setPower(obj->getPower());
    surfaceMaterial->setOpacity(obj->getOpacity());
}

void ModelModule::currentVolumeChanged(QTreeWidgetItem* current, QTreeWidgetItem*)
{
    // Nothing happens without a GL view, because that view holds the current volume and mask.
    if (!current || !scene || !glView)
        return;
    SceneObject* obj = scene->getVolumeFromId(rowId(current));
    // A row that is not a volume is treated as a mask. A lookup that yields neither passes null to
    // setCurrentMask.
    if (auto* volume = qobject_cast<VolumeObject*>(obj))
        glView->setCurrentVolume(volume);
    else
        glView->setCurrentMask(qobject_cast<VolumeMask*>(obj));
}

void ModelModule::currentAnnotationChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    if (!scene)
        return;
    // The highlight moves from the previous row's annotation to the current one; either side may
    // be null or may already be gone.
    if (previous)
        if (AnnotationObject* a = scene->getAnnotationFromId(rowId(previous)))
            a->highlightOnOff(false);
    if (current)
        if (AnnotationObject* a = scene->getAnnotationFromId(rowId(current)))
            a->highlightOnOff(true);
}

// ---------------------------------------------------------------------------------------------
// Context menus

void ModelModule::prepareMenu(QPoint pos) { showContextMenu(ui->treeWidget, datamanager::ListKind::PolyData, pos); }

void ModelModule::prepareVolumeMenu(QPoint pos)
{
    showContextMenu(ui->volumeTree, datamanager::ListKind::Volumes, pos);
}

void ModelModule::prepareAnnotationMenu(QPoint pos)
{
    showContextMenu(ui->annTreeWidget, datamanager::ListKind::Annotations, pos);
}

void ModelModule::prepareSceneObjectMenu(QPoint pos)
{
    showContextMenu(ui->treeWidget_SceneObject, datamanager::ListKind::SceneObjects, pos);
}

SceneObject* ModelModule::objectOfRow(datamanager::ListKind kind, unsigned id) const
{
    if (!scene)
        return nullptr;
    // The Scene lookup that matches the list the row came from.
    switch (kind) {
    case datamanager::ListKind::PolyData:
        return scene->getPolyDataFromId(id);
    case datamanager::ListKind::Volumes:
        return scene->getVolumeFromId(id);
    case datamanager::ListKind::Annotations:
        return scene->getAnnotationFromId(id);
    case datamanager::ListKind::SceneObjects:
        return scene->getSceneObjectFromId(id);
    }
    return nullptr;
}

void ModelModule::showContextMenu(QTreeWidget* list, datamanager::ListKind kind, QPoint pos)
{
    QTreeWidgetItem* item = list->itemAt(pos);
    if (!item)
        return;
    // The object is resolved from the row id before the menu is built, so a row whose object is
    // gone shows no menu.
    SceneObject* object = objectOfRow(kind, rowId(item));
    if (!object)
        return;
    QMenu* menu = datamanager::buildContextMenu(this, kind, object);
    if (!menu)
        return;
    // exec runs a nested event loop; the QPointer lets the delete below skip a menu that was
    // already destroyed during it.
    QPointer<QMenu> guarded(menu);
    menu->exec(list->viewport()->mapToGlobal(pos));
    delete guarded.data();
}

// ---------------------------------------------------------------------------------------------
// Panels

void ModelModule::onCurrentViewChanged(VolumeObject* volume) { panels->fillFromVolume(volume); }

void ModelModule::onCurrentMaskChanged(VolumeMask* mask) { panels->selectMaskRow(mask); }

void ModelModule::probingData(uint id, int primitiveID, const double* pos)
{
    // Picks without a position are ignored.
    if (pos)
        panels->probe(id, primitiveID, pos);
}

void ModelModule::volumeRenderingPresetChanged(int i)
{
    // Applies the preset to the volume the GL view currently shows; nothing happens without a view
    // or a volume.
    if (glView)
        if (VolumeObject* volume = glView->getCurrentVolume())
            volume->setVolumeRenderingPreset(i);
}

void ModelModule::calDice() { panels->calDice(); }

void ModelModule::loadVolumeLable(VolumeObject* volume) { panels->loadVolumeLable(volume); }
