#pragma once

#include "TarvexExport.h"
#include "shell/datamanager/DataManagerMenus.h"
#include "shell/modules/ModuleWidget.h"

#include <QPoint>

#include <vector>

class AnnotationObject;
class DataManagerPanels;
class NodeSelector;
class GLContextWnd;
class MaterialPropertyWidget;
class PointSetObject;
class QTreeWidget;
class QTreeWidgetItem;
class SceneObject;
class VolumeMask;
class VolumeObject;
class Ui_ModelModule;

// The built-in module "Data Manager": four lists that mirror the Scene (poly data with their
// bodies, volumes with their masks, annotations with their children, other scene objects),
// the surface material editor, the rendering, window/level and radiograph panels of the
// current volume, the probe of the last pick, the Dice action and the loading of label files
// as masks.
//
// Rows and objects. Column 0 of every row holds the object's id as decimal text; it is the
// only link from a row to its object: every operation on a row looks the object up again in
// the Scene by that id and does nothing when the id names nothing any more. A volume's row
// shows the origin its saved file holds (its patient origin), which is also what the volume
// shows once that file is opened again; a crop is drawn elsewhere, over its box.
//
// Mirroring. Built after the Scene exists, the module lists what the Scene holds and from then
// on follows the Scene's add and delete events (a delete event arrives while the object still
// lives) and each listed object's own signals (modified, poseChanged, polyDataModified,
// polyDataUpdated; a volume's maskAdd, maskDelete and bbxChanged). A body added to an object
// after the object got its row gets no row.
//
// The module's view is the master 3-D view (`glView`): selecting a volume row makes the volume
// current there, a mask row the mask; the panels follow that view's currentViewChanged and
// currentMaskChanged. Refilling editors from an object never writes back to it (the editors'
// signals are blocked while they are filled).
//
// Context menus: a right click on a row looks its object up and asks
// datamanager::buildContextMenu (DataManagerMenus.h) for the menu; no row or no menu: nothing.
//
// GUI thread only. Owned by the main window, which deletes it before the Scene.
class TARVEX_EXPORT ModelModule : public ModuleWidget
{
    Q_OBJECT
public:
    // Lists the Scene's contents and connects to it. The views come from the main window: its
    // 3-D view (`glView`) and the GL views of its three slice viewers; without a main window
    // the module works on without a view until attachViews.
    explicit ModelModule(QWidget* parent = nullptr);
    ~ModelModule() override;

    // ModuleWidget::activate, then brings the main window's first tab ("3D") to the front.
    void activate() override;

    // Makes `master` the module's view (current volume and mask, rendering mode, probe) and
    // follows pickingObjectEvent of `master` and of every view in `pickViews`. Replaces any
    // earlier views (null: none). For modules built without a main window, and for tests.
    void attachViews(GLContextWnd* master, const std::vector<GLContextWnd*>& pickViews);
    GLContextWnd* getModuleView() const { return glView; }

    // The lists and editors, for the context menus and tests.
    QTreeWidget* polyDataList() const;
    QTreeWidget* volumeList() const;
    QTreeWidget* annotationList() const;
    QTreeWidget* sceneObjectList() const;
    MaterialPropertyWidget* surfaceMaterialEditor() const { return surfaceMaterial; }
    MaterialPropertyWidget* isoMaterialEditor() const { return isoMaterial; }

    // The first row of `list` whose column 0 reads `id`; child rows are searched unless
    // `topLevelOnly`. Null when there is none.
    static QTreeWidgetItem* findRow(QTreeWidget* list, unsigned id, bool topLevelOnly = false);

public slots:
    // Scene mirroring.
    void addPolyDataObject(PointSetObject* obj);
    void removePolyDataObject(PointSetObject* obj);
    void addVolume(VolumeObject* volume);
    void removeVolume(VolumeObject* volume);
    void addVolumeMask(VolumeMask* mask);
    void removeVolumeMask(VolumeMask* mask);
    void addAnnotation(AnnotationObject* annotation);
    void removeAnnotation(AnnotationObject* annotation);
    void addSceneObject(SceneObject* object);
    void removeSceneObject(SceneObject* object);
    // Refresh of the sender's row.
    void objectModified();
    void objectPoseChanged();
    void objectDataModified(int buffer);
    void objectDataUpdated(int buffer, unsigned start, unsigned size);

    // Current rows.
    void currentModelChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void currentVolumeChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void currentAnnotationChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);

    // Context menus (right click on a list).
    void prepareMenu(QPoint pos);
    void prepareVolumeMenu(QPoint pos);
    void prepareAnnotationMenu(QPoint pos);
    void prepareSceneObjectMenu(QPoint pos);

    // Panels.
    void onCurrentViewChanged(VolumeObject* volume);
    void onCurrentMaskChanged(VolumeMask* mask);
    void probingData(uint id, int primitiveID, const double* pos);
    void volumeRenderingPresetChanged(int i);
    void calDice();
    void loadVolumeLable(VolumeObject* volume);

private:
    void showContextMenu(QTreeWidget* list, datamanager::ListKind kind, QPoint pos);
    SceneObject* objectOfRow(datamanager::ListKind kind, unsigned id) const;
    // The object of the current poly-data row (bodies included), or null.
    PointSetObject* currentModel() const;
    void onTransformChosen(PointSetObject* obj, NodeSelector* chooser, SceneObject* node);

    Ui_ModelModule* ui = nullptr;
    DataManagerPanels* panels = nullptr;
    MaterialPropertyWidget* surfaceMaterial = nullptr;
    MaterialPropertyWidget* isoMaterial = nullptr;
    std::vector<GLContextWnd*> pickViews;
};
