/*
 * Maps each tool action's object name to the factory that builds its tool, and lists every tool
 * action with its tool class and interaction mode. The factory table is a function-local static,
 * filled on first use with one factory for each of the sixteen listed actions. setFactory replaces
 * or removes an entry and then has an existing main window refresh that action; factory() looks an
 * entry up. Most factories only construct the tool with the main window as parent. The fiducial
 * and brain extraction factories also wire the tool to the main window, and the Reorient factory
 * does its work and returns null.
 */
#include "shell/mainwindow/ToolFactories.h"

#include "scene/Scene.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "tools/brain/BrainExtractionTool.h"
#include "tools/fiducial/FiducialRegTool.h"
#include "tools/geometry/GeometryTool.h"
#include "tools/geometry/MirrorTool.h"
#include "tools/processing/VolumeProcessing.h"
#include "tools/segmentation/EditTool.h"
#include "tools/segmentation/LevelSetTool.h"
#include "tools/segmentation/MarkEditTool.h"
#include "tools/segmentation/MaskOpTool.h"
#include "tools/segmentation/MorphologyTool.h"
#include "tools/segmentation/RegionTool.h"
#include "tools/segmentation/ThresholdingTool.h"
#include "tools/volume/FlipTool.h"
#include "tools/volume/PermutationTool.h"
#include "tools/volume/SmoothingTool.h"
#include "tools/volume/SubtractTool.h"
#include "views/GLSliceWnd.h"
#include "views/panels/SliceViewer.h"
#include "views/GLContextWnd.h"

#include <QHash>

namespace ToolFactories {

namespace {

    // "Reorient" opens no dialog: it adds a reoriented copy of the 3-D view's current volume
    // (nothing without one).
    ToolWidget* reorientCurrentVolume(QWidget*)
    {
        // With no main window or no master view nothing is reoriented, but null is returned either
        // way, so no dialog is opened.
        TarvexGUI* gui = TarvexGUI::getInstance();
        GLContextWnd* master = gui ? gui->getMasterGLWnd() : nullptr;
        if (master)
            reorient(master->getCurrentVolume(), Scene::getInstance());
        return nullptr;
    }

    // Each instantiation is a plain function that fits Factory; for example, make<FlipTool>
    // constructs a FlipTool parented to the main window.
    template <typename Tool> ToolWidget* make(QWidget* mainWindow) { return new Tool(mainWindow); }

    // The fiducial tool places fiducials where the 3-D view or a slice view reports a click.
    ToolWidget* fiducialTool(QWidget* mainWindow)
    {
        auto* tool = new FiducialRegTool(mainWindow);
        if (TarvexGUI* gui = TarvexGUI::getInstance()) {
            // The master view comes first, then the image view of each slice viewer that exists;
            // null views are skipped below, so a missing view is simply left unconnected.
            std::vector<GLContextWnd*> views {gui->getMasterGLWnd()};
            for (int i = 0; i < 3; ++i)
                if (SliceViewer* viewer = gui->getSliceView(i))
                    views.push_back(viewer->getImageView());
            for (GLContextWnd* view : views)
                if (view)
                    QObject::connect(view, &GLContextWnd::clickObjectEvent, tool, &FiducialRegTool::onPicked);
        }
        return tool;
    }

    // "Choose ROI" of the brain extraction tool starts the main window's box drawing.
    ToolWidget* brainExtractionTool(QWidget* mainWindow)
    {
        // The handler is set on the class, not on the new tool, so every call replaces it. The
        // main window is looked up when the handler runs, not when the tool is built, and index 4
        // is ROI in softTriggerAnnotation's order.
        BrainExtractionTool::setChooseRoiHandler([] {
            if (TarvexGUI* gui = TarvexGUI::getInstance())
                gui->softTriggerAnnotation(4);
        });
        return new BrainExtractionTool(mainWindow);
    }

    QHash<QString, Factory>& table()
    {
        // Built only once, on the first call, so every setFactory and factory() call works on this
        // same table.
        static QHash<QString, Factory> factories = {
            {QStringLiteral("actionReorient"), reorientCurrentVolume},
            {QStringLiteral("actionThresholding"), make<ThresholdingTool>},
            {QStringLiteral("actionRegion"), make<RegionTool>},
            {QStringLiteral("actionFillHole"), make<MorphologyTool>},
            {QStringLiteral("actionMaskOp"), make<MaskOpTool>},
            {QStringLiteral("actionEdit"), make<EditTool>},
            {QStringLiteral("actionMark"), make<MarkEditTool>},
            {QStringLiteral("actionFiducial"), fiducialTool},
            {QStringLiteral("actionSmoothing"), make<SmoothingTool>},
            {QStringLiteral("actionSphere"), make<GeometryTool>},
            {QStringLiteral("actionPermutation"), make<PermutationTool>},
            {QStringLiteral("actionFlip"), make<FlipTool>},
            {QStringLiteral("actionSubtraction"), make<SubtractTool>},
            {QStringLiteral("actionMirror"), make<MirrorTool>},
            {QStringLiteral("actionLevelSet"), make<LevelSetTool>},
            {QStringLiteral("actionBET"), brainExtractionTool},
        };
        return factories;
    }

} // namespace

const std::vector<Entry>& entries()
{
    using M = InteractionModes;
    // This list is in form order, which differs from the table's order; Reorient is listed like a
    // tool, with NormalMode.
    static const std::vector<Entry> list = {
        {"actionThresholding", "ThresholdingTool", M::NormalMode},
        {"actionRegion", "RegionTool", M::NormalMode},
        {"actionEdit", "EditTool", M::SegmentationMode},
        {"actionBET", "BrainExtractionTool", M::NormalMode},
        {"actionSmoothing", "SmoothingTool", M::NormalMode},
        {"actionSphere", "GeometryTool", M::SphereMode},
        {"actionLevelSet", "LevelSetTool", M::NormalMode},
        {"actionPermutation", "PermutationTool", M::NormalMode},
        {"actionFlip", "FlipTool", M::NormalMode},
        {"actionFillHole", "MorphologyTool", M::NormalMode},
        {"actionSubtraction", "SubtractTool", M::NormalMode},
        {"actionReorient", "Reorient", M::NormalMode},
        {"actionMark", "MarkEditTool", M::MarkMode},
        {"actionMirror", "MirrorTool", M::NormalMode},
        {"actionFiducial", "FiducialRegTool", M::PCLMode},
        {"actionMaskOp", "MaskOpTool", M::NormalMode},
    };
    return list;
}

void setFactory(const QString& actionName, Factory f)
{
    // An empty Factory tests false, so passing one removes the entry instead of storing an empty
    // function.
    if (f)
        table().insert(actionName, std::move(f));
    else
        table().remove(actionName);
    // Before the main window exists, only the table changes.
    if (TarvexGUI* gui = TarvexGUI::getInstance())
        gui->refreshToolAction(actionName);
}

// QHash::value gives an empty std::function for a name that has no entry.
Factory factory(const QString& actionName) { return table().value(actionName); }

// For example, "FlipTool" gives "FlipTool is not built yet".
QString notBuiltToolTip(const QString& className) { return QStringLiteral("%1 is not built yet").arg(className); }

} // namespace ToolFactories
