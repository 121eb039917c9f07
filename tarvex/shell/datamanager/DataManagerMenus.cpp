/*
 * Builds the Data Manager's right-click menus, one builder per list kind, and runs them. Most
 * entries capture a QPointer to their object, or an id, and check through stillThere when
 * triggered, after any question dialog has closed, because the object can be removed while the
 * menu or the dialog is open. The work itself goes to the DataManagerActions functions or straight
 * to the object. buildContextMenu fills a DataManagerMenuContext from the module and picks the
 * builder by ListKind. runContextMenu shows the menu modally and deletes it afterwards.
 */
#include "shell/datamanager/DataManagerMenus.h"

#include "log/Log.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/WidgetObject.h"
#include "shell/datamanager/DataManagerActions.h"
#include "shell/datamanager/DataManagerQuestions.h"
#include "shell/datamanager/ModelModule.h"
#include "tools/SegmentationNN.h"
#include "tools/processing/MeshProcessing.h"
#include "tools/processing/SurfaceExtraction.h"
#include "tools/processing/VolumeProcessing.h"
#include "views/GLContextWnd.h"

#include <QActionGroup>
#include <QMenu>

namespace {

// The action is the connection's context, so the connection ends when the action, and with it the
// menu, is destroyed. The handler is copied into the lambda, and the checked flag is dropped.
template <typename Handler> QAction* addEntry(QMenu* menu, const QString& text, Handler handler)
{
    QAction* action = menu->addAction(text);
    QObject::connect(action, &QAction::triggered, action, [handler](bool) { handler(); });
    return action;
}

// The entry starts with the given checked state, and each trigger hands the handler the new state.
template <typename Handler> QAction* addCheckEntry(QMenu* menu, const QString& text, bool checked, Handler handler)
{
    QAction* action = menu->addAction(text);
    action->setCheckable(true);
    action->setChecked(checked);
    QObject::connect(action, &QAction::triggered, action, [handler](bool on) { handler(on); });
    return action;
}

// True when the entry's object still exists; otherwise one log line.
template <typename T> bool stillThere(const QPointer<T>& target, const char* entry)
{
    // A QPointer becomes null once its QObject is destroyed, which is what this test relies on.
    if (target)
        return true;
    LOG << QStringLiteral("%1: the object was removed meanwhile; nothing was done").arg(QLatin1String(entry));
    return false;
}

// The object must be live; the name is read as UTF-8, matching renameObject.
QString nameOf(SceneObject* object) { return QString::fromUtf8(object->getName()); }

// The rename entry of every list: asks, then renames the object if it is still there.
template <typename T> void addRenameEntry(QMenu* menu, const DataManagerMenuContext& context, T* object)
{
    QPointer<T> target(object);
    addEntry(menu, QStringLiteral("Rename"), [context, target] {
        // Checked before asking, so nameOf never runs on a removed object. It is checked again
        // after the dialog, because the dialog's event loop can let the object go.
        if (!stillThere(target, "Rename"))
            return;
        const auto answer = askNewName(context.parent, nameOf(target));
        if (answer && stillThere(target, "Rename"))
            renameObject(target, *answer);
    });
}

VolumeObject* currentVolumeOf(const DataManagerMenuContext& context)
{
    // Without a view there is no current volume, and the callers receive null.
    return context.view ? context.view->getCurrentVolume() : nullptr;
}

void addMatrixEntries(QMenu* menu, const DataManagerMenuContext& context, const QPointer<PointSetObject>& target)
{
    addEntry(menu, QStringLiteral("Load Matrix"), [context, target] {
        // An empty path stops the entry. The object is checked only after the dialog closes.
        const QString path =
            askOpenFile(context.parent, QStringLiteral("Open Matrix"), QStringLiteral("Txt Files (*.txt *.tfm)"));
        if (!path.isEmpty() && stillThere(target, "Load Matrix"))
            loadObjectMatrix(target, path);
    });
    addEntry(menu, QStringLiteral("Clear Matrix"), [target] {
        if (stillThere(target, "Clear Matrix"))
            target->clearFixedFrame();
    });
    addEntry(menu, QStringLiteral("Save Matrix"), [context, target] {
        const QString path =
            askSaveFile(context.parent, QStringLiteral("Open Matrix"), QStringLiteral("Txt Files (*.txt)"));
        if (!path.isEmpty() && stillThere(target, "Save Matrix"))
            saveObjectMatrix(target, path);
    });
}

void addMirrorEntries(QMenu* menu, const DataManagerMenuContext& context, const QPointer<PointSetObject>& target)
{
    // The entry names are string literals with static storage, so each pointer captured below
    // stays valid after this array goes out of scope.
    const char* const entries[3] = {"Mirror-Red", "Mirror-Green", "Mirror-Blue"};
    for (int plane = 0; plane < 3; ++plane) {
        const char* entry = entries[plane];
        // Captures the plane index 0, 1 or 2, which is the index mirrorAcrossCursorPlane passes to
        // the cursor.
        addEntry(menu, QLatin1String(entry), [context, target, plane, entry] {
            if (stillThere(target, entry))
                mirrorAcrossCursorPlane(*context.scene, target, plane);
        });
    }
}

void addMeshEntries(QMenu* menu, const DataManagerMenuContext& context, MeshObject* mesh)
{
    QPointer<MeshObject> target(mesh);
    addEntry(menu, QStringLiteral("Extract Points"), [context, target] {
        if (stillThere(target, "Extract Points"))
            extractPoints(*context.scene, target);
    });
    addEntry(menu, QStringLiteral("Decimate"), [context, target] {
        // No answer means no decimation; the percentage is used only if the mesh is still there.
        const auto percent = askDecimationPercent(context.parent);
        if (percent && stillThere(target, "Decimate"))
            decimatePointSetObject(target, context.scene, *percent);
    });
    addEntry(menu, QStringLiteral("Smooth"), [context, target] {
        if (stillThere(target, "Smooth"))
            smoothPointSetObject(target, context.scene);
    });
    // The check mark shows the shading state at the time the menu is built.
    addCheckEntry(menu, QStringLiteral("Shading"), mesh->getSmoothShading(), [target](bool on) {
        if (stillThere(target, "Shading"))
            target->setSmoothShadingOnOff(on);
    });
    // The group is a child of the menu and is destroyed with it. Being exclusive, checking one
    // representation unchecks the other two.
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    const char* const representations[3] = {"points", "frame", "surface"};
    // A result of -1 leaves all three entries unchecked.
    const int current = meshRepresentationIndex(mesh);
    for (int index = 0; index < 3; ++index) {
        const char* entry = representations[index];
        // The bool is ignored; each entry applies its own index.
        QAction* action = addCheckEntry(menu, QLatin1String(entry), index == current, [target, index, entry](bool) {
            if (stillThere(target, entry))
                setMeshRepresentation(target, index);
        });
        group->addAction(action);
    }
    menu->addSeparator();
}

void addKindEntries(QMenu* menu, const DataManagerMenuContext& context, PointSetObject* object)
{
    // The casts are tried in this order and only the first match adds entries, so an object that
    // matches several kinds gets only the first kind's entries.
    if (auto* frame = qobject_cast<AxisFrameObject*>(object)) {
        menu->addSeparator();
        QPointer<AxisFrameObject> target(frame);
        addEntry(menu, QStringLiteral("scale"), [context, target] {
            const auto factor = askNumber(context.parent, frameScaleQuestion());
            if (factor && stillThere(target, "scale"))
                scaleAxisFrame(target, *factor);
        });
    } else if (auto* cloud = qobject_cast<PointCloudObject*>(object)) {
        menu->addSeparator();
        QPointer<PointCloudObject> target(cloud);
        addEntry(menu, QStringLiteral("Point Size"), [context, target] {
            const auto radius = askNumber(context.parent, pointRadiusQuestion());
            if (radius && stillThere(target, "Point Size"))
                setPointRadius(target, *radius);
        });
    } else if (auto* robot = qobject_cast<MultiBodyObject*>(object)) {
        menu->addSeparator();
        QPointer<MultiBodyObject> target(robot);
        addEntry(menu, QStringLiteral("Show Frames"), [target] {
            if (stillThere(target, "Show Frames"))
                target->showFrames(true);
        });
        addEntry(menu, QStringLiteral("Hide Frames"), [target] {
            if (stillThere(target, "Hide Frames"))
                target->showFrames(false);
        });
        addEntry(menu, QStringLiteral("Load Robot"), [context, target] {
            const QString path =
                askOpenFile(context.parent, QStringLiteral("Open Robot"), QStringLiteral("Json Files (*.json)"));
            if (!path.isEmpty() && stillThere(target, "Load Robot"))
                loadRobotModel(target, path);
        });
    } else if (auto* mesh = qobject_cast<MeshObject*>(object)) {
        menu->addSeparator();
        addMeshEntries(menu, context, mesh);
    }
}

void addVolumeEntries(QMenu* menu, const DataManagerMenuContext& context, VolumeObject* volume)
{
    QPointer<VolumeObject> target(volume);
    const unsigned id = volume->getId();
    // Uses the id taken when the menu was built instead of a pointer, so it runs without a
    // stillThere check.
    addEntry(menu, QStringLiteral("Remove Volume"), [context, id] { context.scene->deleteVolume(id); });
    addEntry(menu, QStringLiteral("Calculate 3D"), [context, target] {
        if (stillThere(target, "Calculate 3D"))
            processVolumeObject(target, context.scene);
    });
    addEntry(menu, QStringLiteral("Remove ROI"), [target] {
        if (stillThere(target, "Remove ROI"))
            target->setBBXObj(nullptr);
    });
    addEntry(menu, QStringLiteral("Save Volume"), [target] {
        if (stillThere(target, "Save Volume"))
            target->serialize();
    });
    addEntry(menu, QStringLiteral("Save DICOM"), [target] {
        if (stillThere(target, "Save DICOM"))
            target->serializeToDicom();
    });
    addEntry(menu, QStringLiteral("Load Mask"), [context, target] {
        // loadMask may be empty, so it is tested before the call.
        if (stillThere(target, "Load Mask") && context.loadMask)
            context.loadMask(target);
    });
    addEntry(menu, QStringLiteral("Combine Masks"), [target] {
        if (stillThere(target, "Combine Masks"))
            combineVolumeMasks(target);
    });
}

void addMaskEntries(QMenu* menu, const DataManagerMenuContext& context, VolumeMask* mask)
{
    QPointer<VolumeMask> target(mask);
    addEntry(menu, QStringLiteral("Remove Mask"), [target] {
        // Only a mask bound to a volume is removed. An unbound mask is left as it is, without a
        // log line.
        if (stillThere(target, "Remove Mask") && target->getRefVolume())
            target->getRefVolume()->removeMask(target);
    });
    addEntry(menu, QStringLiteral("Calculate 3D"), [context, target] {
        if (stillThere(target, "Calculate 3D"))
            marchingCubeMask(target, context.scene);
    });
    addEntry(menu, QStringLiteral("Save Mask"), [target] {
        if (stillThere(target, "Save Mask"))
            target->serialize();
    });
    addEntry(menu, QStringLiteral("Split Mask"), [target] {
        // Called without a label image source, so splitMask falls back to the mask's own
        // getLabelImage.
        if (stillThere(target, "Split Mask"))
            splitMask(target);
    });
}

void addBoxEntries(QMenu* menu, const DataManagerMenuContext& context, BBX* box)
{
    QPointer<BBX> target(box);
    addEntry(menu, QStringLiteral("set ROI"), [context, target] {
        // A null current volume makes bindRegionOfInterest do nothing.
        if (stillThere(target, "set ROI"))
            bindRegionOfInterest(currentVolumeOf(context), target);
    });
    addEntry(menu, QStringLiteral("Crop ROI"), [context, target] {
        VolumeObject* volume = currentVolumeOf(context);
        // Without a current volume the crop is skipped, with no log line.
        if (volume && stillThere(target, "Crop ROI"))
            cropVolume(volume, target, context.scene);
    });
    // The outside segmentation program on the box; without a current volume it refuses
    // with a log line.
    addEntry(menu, QStringLiteral("AutoSeg"), [context, target] {
        if (stillThere(target, "AutoSeg"))
            segmentationNN(currentVolumeOf(context), context.scene, target);
    });
}

} // namespace

QMenu* buildPolyDataMenu(const DataManagerMenuContext& context, PointSetObject* object)
{
    // A null object, for example when the cast in buildContextMenu fails, or a missing scene gives
    // no menu.
    if (!object || !context.scene)
        return nullptr;
    // Parented to context.parent, so the module also frees the menu if runContextMenu never
    // deletes it.
    auto* menu = new QMenu(context.parent);
    QPointer<PointSetObject> target(object);
    addRenameEntry(menu, context, object);
    addEntry(menu, QStringLiteral("Remove"), [context, target] {
        if (stillThere(target, "Remove"))
            context.scene->deletePolyData(target);
    });
    addEntry(menu, QStringLiteral("Serialize"), [target] {
        if (stillThere(target, "Serialize"))
            target->serialize();
    });
    // Widgets get only Rename, Remove, Serialize and their kind's entries: no matrix, scalar
    // colour, mirror or lock entries.
    if (!qobject_cast<WidgetObject*>(object)) {
        menu->addSeparator();
        addMatrixEntries(menu, context, target);
        addCheckEntry(menu, QStringLiteral("Scalar Color"), object->getScalarColor(), [target](bool on) {
            if (stillThere(target, "Scalar Color"))
                target->setScalarColorOnOff(on);
        });
        addMirrorEntries(menu, context, target);
        // Checked means locked, the inverse of freeToDrag, so turning the entry on calls
        // setFreeDrag(false).
        addCheckEntry(menu, QStringLiteral("Lock Postion"), !object->freeToDrag(), [target](bool on) {
            if (stillThere(target, "Lock Postion"))
                target->setFreeDrag(!on);
        });
    }
    addKindEntries(menu, context, object);
    return menu;
}

QMenu* buildVolumeMenu(const DataManagerMenuContext& context, SceneObject* volumeOrMask)
{
    if (!volumeOrMask || !context.scene)
        return nullptr;
    auto* volume = qobject_cast<VolumeObject*>(volumeOrMask);
    auto* mask = qobject_cast<VolumeMask*>(volumeOrMask);
    // Any object in the volumes list that is neither a volume nor a mask gets no menu.
    if (!volume && !mask)
        return nullptr;
    auto* menu = new QMenu(context.parent);
    // Rename is added first, so it heads the menu for both volumes and masks.
    addRenameEntry(menu, context, volumeOrMask);
    if (volume)
        addVolumeEntries(menu, context, volume);
    else
        addMaskEntries(menu, context, mask);
    return menu;
}

QMenu* buildAnnotationMenu(const DataManagerMenuContext& context, AnnotationObject* annotation)
{
    if (!annotation || !context.scene)
        return nullptr;
    auto* menu = new QMenu(context.parent);
    QPointer<AnnotationObject> target(annotation);
    Scene* scene = context.scene;
    // Rename and Remove are offered only for annotations without a parent, and never for the
    // scene's 3-D cursor.
    if (!annotation->getParent() && annotation != scene->getCurosr3D()) {
        const unsigned id = annotation->getId();
        // Captures the id rather than a pointer. The annotation is looked up before the dialog and
        // again after it, since it may be removed while the dialog is open.
        addEntry(menu, QStringLiteral("Rename"), [context, id] {
            AnnotationObject* found = context.scene->getAnnotationFromId(id);
            if (!found)
                return;
            const auto answer = askNewName(context.parent, nameOf(found));
            if (!answer)
                return;
            found = context.scene->getAnnotationFromId(id);
            // Wrapping the second lookup in a QPointer lets stillThere log the case where nothing
            // was found.
            if (stillThere(QPointer<AnnotationObject>(found), "Rename"))
                renameObject(found, *answer);
        });
        addEntry(menu, QStringLiteral("Remove"), [scene, target] {
            if (stillThere(target, "Remove"))
                scene->deleteAnnotation(target);
        });
    }
    // Only the first matching kind adds its entry; a plain annotation gets none beyond Rename and
    // Remove.
    if (auto* point = qobject_cast<Point3D*>(annotation)) {
        QPointer<Point3D> p(point);
        addEntry(menu, QStringLiteral("save"), [p] {
            if (stillThere(p, "save"))
                appendFiducial(p, fiducialFileName());
        });
    } else if (auto* plane = qobject_cast<Plane*>(annotation)) {
        QPointer<Plane> p(plane);
        addEntry(menu, QStringLiteral("View"), [context, p] {
            if (stillThere(p, "View"))
                viewPlane(context.view, p);
        });
    } else if (auto* box = qobject_cast<BBX*>(annotation)) {
        addBoxEntries(menu, context, box);
    } else if (auto* cursor = qobject_cast<Cursor3D*>(annotation)) {
        QPointer<Cursor3D> c(cursor);
        addEntry(menu, QStringLiteral("Reset"), [context, c] {
            // The current volume may be null; resetCursor passes it on as it is.
            if (stillThere(c, "Reset"))
                resetCursor(c, currentVolumeOf(context));
        });
    }
    return menu;
}

QMenu* buildSceneObjectMenu(const DataManagerMenuContext& context, SceneObject* object)
{
    if (!object || !context.scene)
        return nullptr;
    auto* menu = new QMenu(context.parent);
    QPointer<SceneObject> target(object);
    addRenameEntry(menu, context, object);
    addEntry(menu, QStringLiteral("Remove"), [context, target] {
        if (stillThere(target, "Remove"))
            context.scene->deleteSceneObject(target);
    });
    return menu;
}

void runContextMenu(QMenu* menu, const QPoint& globalPos)
{
    if (!menu)
        return;
    // exec blocks while the handlers run. If the menu is destroyed meanwhile, the guard becomes
    // null and the delete below does nothing.
    QPointer<QMenu> guard(menu);
    menu->exec(globalPos);
    delete guard.data();
}

namespace datamanager {

QMenu* buildContextMenu(ModelModule* module, ListKind kind, SceneObject* object)
{
    if (!module || !object)
        return nullptr;
    DataManagerMenuContext context;
    // The scene comes from the singleton. The module is both the dialogs' parent and the menu's
    // parent.
    context.scene = Scene::getInstance();
    context.parent = module;
    context.view = module->getModuleView();
    QPointer<ModelModule> owner(module);
    // The QPointer makes a Load Mask that is triggered after the module is gone do nothing.
    context.loadMask = [owner](VolumeObject* volume) {
        if (owner)
            owner->loadVolumeLable(volume);
    };
    switch (kind) {
    case ListKind::PolyData:
        // A cast to the wrong kind yields null, which the builder turns into no menu.
        return buildPolyDataMenu(context, qobject_cast<PointSetObject*>(object));
    case ListKind::Volumes:
        return buildVolumeMenu(context, object);
    case ListKind::Annotations:
        return buildAnnotationMenu(context, qobject_cast<AnnotationObject*>(object));
    case ListKind::SceneObjects:
        return buildSceneObjectMenu(context, object);
    }
    // Reached only for a kind value outside the four cases.
    return nullptr;
}

} // namespace datamanager
