/*
 * Holds the main window's actions, menus, tool bar and exclusive groups as four function-local
 * static tables. Each table is built once, on its first call, and returned by const reference for
 * the rest of the program. The tables refer to one another only by object name: every name in the
 * menus, the tool bar and the groups is one of the action table's. The window resolves each name
 * to the QAction or QMenu of that name in its form. Order inside each table is the form, menu,
 * tool-bar or group order.
 */
#include "shell/mainwindow/ActionCatalogue.h"

// C++ initialises the static local once, on the first call, even across threads; later calls
// return the same vector, so a caller may keep the reference.
const std::vector<ActionEntry>& actionCatalogue()
{
    // Each entry holds object name, text, icon file, checkable, checked and hover text. Only
    // actionModule, actionCursor and actionGPU_Grad start checked. A null hover text means the
    // window connects no status-bar message for that action. Some actions, such as
    // actionOpen_Image, actionInitialize, actionTracking and actionUnmark, sit in no menu or tool
    // bar here; they are still looked up by name.
    static const std::vector<ActionEntry> table = {
        {"actionAdd", "Open", "icon.png", false, false, "Open STL files or volume data in single file"},
        {"actionModule", "Panel", "information.png", true, true, "toggle the panel"},
        {"actionAddVolume", "DICOM", "stack.png", false, false, "load volume data in DICOM format"},
        {"actionRed_View", "Red View", "r.png", false, false, nullptr},
        {"actionGreen_View", "Green View", "g.png", false, false, nullptr},
        {"actionBlue_View", "Blue View", "b.png", false, false, nullptr},
        {"action3D_View", "3D View", nullptr, false, false, nullptr},
        {"actionComposite_View", "4 View", nullptr, false, false, nullptr},
        {"actionInitialize", "Initialize", nullptr, false, false, nullptr},
        {"actionTracking", "Tracking", nullptr, true, false, nullptr},
        {"actionLine", "Line", "line.png", true, false, "Draw Lines"},
        {"actionCursor", "Cursor", "mouse.png", true, true, "Normal Mode"},
        {"action4_View_2", "4 View-2", nullptr, false, false, nullptr},
        {"actionBBX", "ROI", "roi.png", true, false, "Draw ROIs"},
        {"actionPlane", "Plane", "cursor.png", true, false, "Draw Planes"},
        {"actionPoint", "Point", "point.png", true, false, "Draw Points"},
        {"actionThresholding", "Thresholding", "thresholding.png", false, false, "Thresholding Segmentation"},
        {"actionRegion", "Region", "connectedRegion.png", false, false, "Region Connectivity Segmentation"},
        {"actionEdit", "Edit", "editTool.png", true, false, "Manual Segmentation"},
        {"actionAbout", "About", nullptr, false, false, nullptr},
        {"actionBET", "BET", "ico.png", false, false, "Brain Stripping using the BET algorithm"},
        {"actionSmoothing", "Smoothing", "smoothing.png", false, false, "Smooth the image"},
        {"actionSphere", "Sphere", "sphere.png", true, false, "Draw Geometries"},
        {"actionContourLine", "ContourLine", "contour.png", true, false, "Draw Polylines"},
        {"actionLevelSet", "LevelSet", "LevelSet.png", false, false, "Level set Segmentation"},
        {"actionPermutation", "Permutation", "P.png", false, false, "Permute the image"},
        {"actionFlip", "Flip", "F.png", false, false, "Flip the image"},
        {"actionExit", "Exit", "Exit.png", false, false, "Exit"},
        {"actionFillHole", "Hole", "hole.png", false, false, "Morphology"},
        {"actionOpen_Image", "Open Image", nullptr, false, false, nullptr},
        {"actionSubtraction", "Subtraction", nullptr, false, false, "Subtract the image"},
        {"actionReorient", "Reorient", "reorient.png", false, false, "Re-orient the image"},
        {"action3D_2D_View", "3D-2D View", nullptr, false, false, nullptr},
        {"actionRemove_All_PolyData", "Remove All PolyData", nullptr, false, false, nullptr},
        {"actionRemove_All_Annotations", "Remove All Annotations", nullptr, false, false, nullptr},
        {"actionRemove_All_Volumes", "Remove All Volumes", nullptr, false, false, nullptr},
        {"actionRemove_All_Others", "Remove All Others", nullptr, false, false, nullptr},
        {"actionCPU_Grad", "CPU Grad", nullptr, true, false, nullptr},
        {"actionGPU_Grad", "GPU Grad", nullptr, true, true, nullptr},
        {"actionMark", "Mark", "mark.png", true, false, "Mark Cells"},
        {"actionUnmark", "Unmark", "unmark.png", true, false, nullptr},
        {"actionMirror", "Mirror", "mirror.png", false, false, "Mirror a mesh object"},
        {"actionFiducial", "Fiducial", "fiducial.png", true, false, "Point Registration"},
        {"actionMaskOp", "MaskOp", "Op.png", false, false, "Mask Op"},
    };
    return table;
}

// Each menu names its actions in menu order. menuModules is empty because TarvexGUI::setupModules
// adds one entry per module at run time.
const std::vector<MenuEntry>& menuCatalogue()
{
    static const std::vector<MenuEntry> menus = {
        {"menuFile", "File", {"actionAdd", "actionAddVolume", "actionExit"}},
        {"menuSetting", "Setting", {"actionCPU_Grad", "actionGPU_Grad"}},
        {"menuData", "Data",
            {"actionRemove_All_PolyData", "actionRemove_All_Annotations", "actionRemove_All_Volumes",
                "actionRemove_All_Others"}},
        {"menuView", "View",
            {"actionModule", "actionRed_View", "actionGreen_View", "actionBlue_View", "action3D_View",
                "actionComposite_View", "action4_View_2", "action3D_2D_View"}},
        {"menuModules", "Modules", {}},
        {"menuAnnotation", "Annotation", {"actionCursor", "actionLine", "actionPlane", "actionBBX"}},
        {"menuSegmentation", "Segmentation",
            {"actionThresholding", "actionRegion", "actionEdit", "actionBET", "actionLevelSet", "actionMaskOp"}},
        {"menuFiltering", "Filtering",
            {"actionSmoothing", "actionPermutation", "actionFlip", "actionSubtraction", "actionReorient"}},
        {"menuAbout", "Help", {"actionAbout"}},
    };
    return menus;
}

// An empty string is a separator, not an action name, so it must not be looked up. The list ends
// with one, leaving a separator after actionBET.
const QStringList& toolBarCatalogue()
{
    static const QStringList bar = {
        "actionExit",
        "",
        "actionAdd",
        "actionAddVolume",
        "",
        "actionModule",
        "",
        "actionCursor",
        "actionPoint",
        "actionLine",
        "actionPlane",
        "actionBBX",
        "actionContourLine",
        "actionMark",
        "actionEdit",
        "actionSphere",
        "",
        "actionFiducial",
        "actionMirror",
        "actionSmoothing",
        "actionPermutation",
        "actionFlip",
        "",
        "actionThresholding",
        "actionFillHole",
        "actionRegion",
        "actionMaskOp",
        "actionLevelSet",
        "actionReorient",
        "actionBET",
        "",
    };
    return bar;
}

// There are two groups: the CPU/GPU gradient pair and the ten interaction-mode actions.
// TarvexGUI's constructor makes every listed action checkable and puts each list in an exclusive
// QActionGroup, so checking one unchecks the rest of its group. Only some of the mode group switch
// the mode directly; see kModeActions in TarvexGUI.cpp.
const std::vector<QStringList>& actionGroupCatalogue()
{
    static const std::vector<QStringList> groups = {
        {"actionCPU_Grad", "actionGPU_Grad"},
        {"actionCursor", "actionLine", "actionBBX", "actionPlane", "actionPoint", "actionContourLine", "actionSphere",
            "actionMark", "actionEdit", "actionFiducial"},
    };
    return groups;
}
