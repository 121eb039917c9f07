#pragma once

#include "TarvexExport.h"
#include "views/InteractionMode.h"

#include <QHash>
#include <QMainWindow>

#include <vector>

class QAction;
class QActionGroup;
class QDockWidget;
class QGridLayout;
class QImage;
class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;
class QSplitter;
class QTabWidget;
class QToolBar;
class QVBoxLayout;
class Composite2DView;
class Composite3DView;
class GLContextWnd;
class GLImageView;
class ModuleWidget;
class SliceViewer;
class ToolWidget;

// The main window's form (TarvexGUI.ui): the central tab widget "tabWidget" whose tab
// "mainTab" holds the views' grid "gridLayout", the menu bar "menuBar", the tool bar
// "toolBar", the status bar "statusBar" and the actions, menus and tool-bar entries of the
// catalogue (shell/mainwindow/ActionCatalogue.h), which the tests hold the form against.
class Ui_TarvexClass;

// The main window: one per process, reached through getInstance(), built by the application
// object after the log window and the scene. It holds the view panels (the 3-D panel, whose
// GL view is the master view, the 2-D panel and three slice viewers whose slice views are ref
// views of the master), arranges them in one of seven layouts, and hosts the module dock
// "Modules", the actions and menus, the interaction mode every view reads and at most one
// open tool dialog. GUI thread only.
//
// Lifetime: getInstance() is this window from the first step of its constructor and null
// again from the first step of its destructor, so nothing that outlives the window (the scene
// is deleted after it) can reach a half-destroyed window. The destructor deletes the open tool
// dialog silently, then the modules in list order, then the slice viewers 0, 1, 2 and the 3-D
// panel; the 2-D panel goes with the other child widgets.
class TARVEX_EXPORT TarvexGUI : public QMainWindow, public InteractionModes
{
    Q_OBJECT
public:
    explicit TarvexGUI(QWidget* parent = nullptr);
    ~TarvexGUI() override;

    static TarvexGUI* getInstance();

    QTabWidget* getTabWidget() const;
    QMenuBar* getMenuBar() const;
    QToolBar* getToolBar() const;
    QDockWidget* getDockWidget() const { return dock; }
    QSplitter* getSplitter() const { return splitter; }
    QLabel* getStatusLabel() const { return statusLabel; }
    // The form's action of that object name, or null.
    QAction* getAction(const QString& objectName) const;

    // --- views ---
    Composite3DView* get3DView() const { return view3D; }
    Composite2DView* get2DView() const { return view2D; }
    // The 3-D panel's GL view: the master of the three slice views.
    GLContextWnd* getMasterGLWnd() const;
    GLImageView* getImageView() const;
    // The slice viewer of orientation i (0, 1, 2); null for any other i.
    SliceViewer* getSliceView(int i) const;
    // Makes every tab current once, from the last to the first, ending on "3D".
    void activeAllTabs();
    // Repaints the master view and its ref views.
    void updateAllViews();

    // --- interaction modes and tools ---
    InteractionMode getInteractionMode() const { return interactionMode; }
    // Nothing when `mode` is current. Otherwise stores it here and as the views' mode
    // (GLContextWnd::setInteractionMode); for 0 to 9 sets the cursor shape and the status
    // label text (other values keep both); repaints the views.
    void setInteractionMode(InteractionMode mode);
    // The cursor shape last set on the 3-D view and the three slice views.
    Qt::CursorShape getCursorShape() const { return cursorShape; }
    void setCursorShape(Qt::CursorShape shape);
    ToolWidget* getToolWidget() const { return toolWidget; }
    // Makes `tool` the one open tool dialog: the previous one is deleted without returning to
    // NormalMode; a non-null tool is shown non-modal and watched for its destruction.
    void setToolWidget(ToolWidget* tool);
    // Triggers Cursor (0), Point (1), Line (2), Plane (3), ROI (4), ContourLine (5) or Mark (6)
    // as if chosen; other values and disabled actions do nothing.
    void softTriggerAnnotation(int index);
    void showTipMessage(const QString& text);
    // Enables a tool action whose factory is installed; disables it with the tool tip
    // "<class> is not built yet" otherwise (ToolFactories).
    void refreshToolAction(const QString& actionName);

    // --- modules ---
    void loadPlugin();
    ModuleWidget* getModule(const QString& name) const;
    const std::vector<ModuleWidget*>& getModules() const { return modules; }
    ModuleWidget* getActiveModule() const { return activeModulePtr; }
    QMenu* getModuleMenu() const { return moduleMenu; }

public slots:
    // 0..2 one slice viewer, 3 the 3-D panel, 4 a 2 x 2 grid, 5 the slice column beside the
    // 3-D panel (the start-up layout), 6 the 3-D and 2-D panels side by side without tab "2D".
    // Any mode other than 6 first brings tab "2D" back; values outside 0..6 do nothing else.
    // The panels are only moved between grids, never rebuilt.
    void setLayoutMode(int mode);
    // Asks for a .jpg or .bmp picture and shows it in the 2-D view: 24-bit RGB as is, 32-bit
    // RGB as 24-bit RGB, 8-bit grey as one channel; any other pixel format, or a file that
    // does not load, logs "unsupported image format" and leaves the view as it was. The
    // chosen folder is remembered under "last_directory" either way.
    void openImage();
    // Shows `image` as openImage does after the dialog; false (and the log line) when its
    // pixel format is not one of those.
    bool showImage(const QImage& image);
    void activeModule(const QString& name);
    void toolDestroyed();
    void setCPUGradMode(bool on);
    void showDockWindow(bool checked);
    void showAbout();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void setupMainGUI();
    void setupModules();

private:
    void wireActions();
    void enterMode(InteractionMode mode);
    void triggerTool(const QString& actionName);

    static TarvexGUI* instance;

    InteractionMode interactionMode = NormalMode;
    Qt::CursorShape cursorShape = Qt::ArrowCursor;
    Composite3DView* view3D = nullptr;
    Composite2DView* view2D = nullptr;
    SliceViewer* sliceViewers[3] = {nullptr, nullptr, nullptr};
    QDockWidget* dock = nullptr;
    QSplitter* splitter = nullptr;
    std::vector<ModuleWidget*> modules;
    ToolWidget* toolWidget = nullptr;
    QMenu* moduleMenu = nullptr;
    ModuleWidget* activeModulePtr = nullptr;
    QLabel* statusLabel = nullptr;
    Ui_TarvexClass* ui = nullptr;
    QHash<QString, QAction*> actionsByName; // the form's actions by object name
    QHash<QString, QMenu*> menusByName;     // the menu bar's menus by object name
};
