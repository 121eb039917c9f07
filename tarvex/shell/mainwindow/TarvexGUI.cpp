/*
 * Builds and runs the main window. The constructor sets up the form, resolves catalogue names to
 * actions and menus, and forms the exclusive groups. It then builds the 3-D, 2-D and slice views,
 * wires the actions, hands tools their host and loads the modules. The global instance pointer and
 * the ToolWidget mode handler let other code reach the window. The interaction mode, the current
 * tool and the active module are shared state: entering a mode can close the tool, a tool's
 * destruction returns to the cursor action, and switching modules swaps their tool-bar actions and
 * menu.
 */
#include "shell/mainwindow/TarvexGUI.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "scene/ui/LastDirectory.h"
#include "scene/ui/LoadDialogs.h"
#include "shell/MsgLogger.h"
#include "shell/datamanager/ModelModule.h"
#include "shell/mainwindow/ActionCatalogue.h"
#include "shell/mainwindow/PackedImage.h"
#include "shell/mainwindow/ToolFactories.h"
#include "shell/modules/ModulePlugins.h"
#include "shell/modules/ModuleWidget.h"
#include "ui_TarvexGUI.h"
#include "tools/ToolWidget.h"
#include "views/GL3DWnd.h"
#include "views/GLSliceWnd.h"
#include "views/image2d/Composite2DView.h"
#include "views/image2d/GLImageView.h"
#include "views/image2d/Image2DFiles.h"
#include "views/panels/Composite3DView.h"
#include "views/panels/SliceViewer.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QDockWidget>
#include <QFileDialog>
#include <QImage>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// The cursor and the status-bar text shown while a mode is on.
struct ModeLook
{
    Qt::CursorShape cursor;
    const char* label;
};

// Indexed by InteractionMode 0 to 9.
const ModeLook kModeLooks[] = {
    {Qt::CrossCursor, "Point Mode (Press ESC to Exit)"},
    {Qt::ArrowCursor, "Normal Mode"},
    {Qt::CrossCursor, "Line Mode (Press ESC to Exit)"},
    {Qt::CrossCursor, "ROI Mode (Press ESC to Exit)"},
    {Qt::CrossCursor, "Plane Mode (Press ESC to Exit)"},
    {Qt::CrossCursor, "Sphere Mode (Press ESC to Exit)"},
    {Qt::CrossCursor, "Polyline Mode (Press ESC to Exit)"},
    {Qt::ArrowCursor, "Segmentation Mode (Press ESC to Exit)"},
    {Qt::ArrowCursor, "Mark Mode (Press ESC to Exit)"},
    {Qt::CrossCursor, "PCL Mode (Press ESC to Exit)"},
};

// The actions that switch the mode themselves (the others of the mode group open tools).
struct ModeAction
{
    const char* actionName;
    TarvexGUI::InteractionMode mode;
};
// Each action listed here calls enterMode with its mode when triggered; wireActions gives the
// other mode-group actions no enterMode connection.
const ModeAction kModeActions[] = {
    {"actionCursor", TarvexGUI::NormalMode},
    {"actionPoint", TarvexGUI::PointMode},
    {"actionLine", TarvexGUI::LineMode},
    {"actionPlane", TarvexGUI::PlaneMode},
    {"actionBBX", TarvexGUI::ROIMode},
    {"actionContourLine", TarvexGUI::PolylineMode},
};

// softTriggerAnnotation's index order.
const char* const kAnnotationActions[] = {
    "actionCursor", "actionPoint", "actionLine", "actionPlane", "actionBBX", "actionContourLine", "actionMark"};

} // namespace

// Set by the constructor and cleared first in the destructor, so getInstance returns null outside
// the window's lifetime.
TarvexGUI* TarvexGUI::instance = nullptr;

TarvexGUI::TarvexGUI(QWidget* parent)
    : QMainWindow(parent)
{
    // Set before anything else, so code running during construction (a tool asking for its mode, a
    // module built in setupModules) already finds the window.
    instance = this;
    ui = new Ui_TarvexClass;
    ui->setupUi(this);
    // A name that is missing from the form maps to null, and getAction then returns null for it.
    for (const ActionEntry& e : actionCatalogue())
        actionsByName.insert(QLatin1String(e.objectName), findChild<QAction*>(QLatin1String(e.objectName)));
    for (const MenuEntry& m : menuCatalogue())
        menusByName.insert(QLatin1String(m.objectName), findChild<QMenu*>(QLatin1String(m.objectName)));
    // The exclusive groups: gradient on the CPU or the GPU, and the interaction modes.
    for (const QStringList& names : actionGroupCatalogue()) {
        // Parented to the window, so the group lives as long as the window.
        auto* group = new QActionGroup(this);
        group->setExclusive(true);
        for (const QString& name : names) {
            QAction* action = actionsByName.value(name);
            // An exclusive group only unchecks checkable actions.
            action->setCheckable(true);
            group->addAction(action);
        }
    }
    // A tool asks for its own mode while it is being built, before it is handed over here.
    ToolWidget::setModeRequestHandler([](InteractionMode mode) {
        // Looks the window up at call time instead of capturing this, so a request made while no
        // window exists does nothing.
        if (TarvexGUI* gui = TarvexGUI::getInstance())
            gui->setInteractionMode(mode);
    });
    // Must run before the host is filled, since the host hands out the master view and slice views
    // this call creates.
    setupMainGUI();
    // What the tools work on: they never include the shell.
    ToolWidget::Host host;
    host.mainWindow = this;
    host.view = getMasterGLWnd();
    // A missing slice viewer leaves that orientation's slice view null for the tools.
    for (int o = 0; o < 3; ++o)
        host.sliceViews[size_t(o)] = sliceViewers[o] ? sliceViewers[o]->getImageView() : nullptr;
    ToolWidget::setHost(host);
    // Needs the dock that setupMainGUI created.
    setupModules();
    activeModule(QStringLiteral("Data Manager"));
}

TarvexGUI::~TarvexGUI()
{
    // Cleared first: the scene and the modules outlive parts of this window while it goes.
    instance = nullptr;
    ToolWidget::setModeRequestHandler({});
    // Deletes the current tool. setToolWidget disconnects the tool's destroyed signal first, so
    // toolDestroyed does not trigger actionCursor on a window that is going away.
    setToolWidget(nullptr);
    ToolWidget::setHost({});
    // The modules are deleted here while the views still exist. Deleting a child also removes it
    // from its scroll area, so no module is deleted twice.
    for (ModuleWidget* module : modules)
        delete module;
    modules.clear();
    activeModulePtr = nullptr;
    delete ui;
    ui = nullptr;
    // The ref views go before their master, so none is left looking it up.
    for (SliceViewer*& viewer : sliceViewers) {
        delete viewer;
        viewer = nullptr;
    }
    delete view3D;
    view3D = nullptr;
}

TarvexGUI* TarvexGUI::getInstance() { return instance; }

QTabWidget* TarvexGUI::getTabWidget() const { return ui->tabWidget; }
QMenuBar* TarvexGUI::getMenuBar() const { return ui->menuBar; }
QToolBar* TarvexGUI::getToolBar() const { return ui->toolBar; }

QAction* TarvexGUI::getAction(const QString& objectName) const
{
    // Null for unknown names, and also once the destructor has deleted ui.
    return ui ? actionsByName.value(objectName) : nullptr;
}

GLContextWnd* TarvexGUI::getMasterGLWnd() const { return view3D ? view3D->getView() : nullptr; }

GLImageView* TarvexGUI::getImageView() const { return view2D ? view2D->getView() : nullptr; }

// Only orientations 0 to 2 exist; any other index gives null.
SliceViewer* TarvexGUI::getSliceView(int i) const { return i >= 0 && i < 3 ? sliceViewers[i] : nullptr; }

void TarvexGUI::setupMainGUI()
{
    view3D = new Composite3DView(this);
    view2D = new Composite2DView(this);
    // The 3-D view spans rows 0-2 and columns 1-2, and the slice viewers take column 0. This is
    // the same arrangement as layout mode 5.
    ui->gridLayout->addWidget(view3D, 0, 1, 3, 2);
    GLContextWnd* master = view3D->getView();
    // The master settles the gradient mode once its context exists (from the GL vendor).
    connect(master, &GLContextWnd::gradientModeChosen, this, &TarvexGUI::setCPUGradMode);
    for (int o = 0; o < 3; ++o) {
        sliceViewers[o] = new SliceViewer(this);
        sliceViewers[o]->setOrientation(o);
        sliceViewers[o]->getImageView()->setMasterView(master);
    }
    // Esc in any view leaves the current mode, as the mode actions' "Normal" does.
    for (GLContextWnd* view : {master, static_cast<GLContextWnd*>(sliceViewers[0]->getImageView()),
             static_cast<GLContextWnd*>(sliceViewers[1]->getImageView()),
             static_cast<GLContextWnd*>(sliceViewers[2]->getImageView())})
        connect(view, &GLContextWnd::leaveModeRequested, this, [this] { softTriggerAnnotation(0); });
    for (int o = 0; o < 3; ++o)
        ui->gridLayout->addWidget(sliceViewers[o], o, 0);
    ui->tabWidget->setTabText(0, QStringLiteral("3D"));
    // view2D lives on its own tab in every layout except mode 6, which moves it beside the 3-D
    // view.
    ui->tabWidget->addTab(view2D, QStringLiteral("2D"));

    // The log sits under the tabs.
    splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(ui->tabWidget);
    // Without a logger instance the splitter holds only the tabs.
    if (MsgLogger* log = MsgLogger::getInstance())
        splitter->addWidget(log);
    ui->verticalLayout->addWidget(splitter);
    splitter->setStretchFactor(0, 100);
    splitter->setStretchFactor(1, 5);
    // Stretch factors only share out later changes of size; the first split follows them too.
    splitter->setSizes({1000, 50});

    wireActions();

    dock = new QDockWidget(tr("Dock Widget"), this);
    dock->setFeatures(
        QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    // The dock can float, move or close, but it docks only on the left.
    dock->setAllowedAreas(Qt::LeftDockWidgetArea);
    addDockWidget(Qt::LeftDockWidgetArea, dock);
    dock->setWindowTitle(QStringLiteral("Modules"));
    QAction* panel = getAction("actionModule");
    // Keeps the Panel action's check mark in step with the dock, however the dock was shown or
    // hidden.
    connect(dock, &QDockWidget::visibilityChanged, panel, &QAction::setChecked);

    statusLabel = new QLabel(this);
    // Matches the mode the window starts in; setInteractionMode rewrites this label only when the
    // mode changes.
    statusLabel->setText(QStringLiteral("Normal Mode"));
    ui->statusBar->addPermanentWidget(statusLabel);
}

void TarvexGUI::wireActions()
{
    // withScene looks the Scene up each time an action fires, so a Scene action fired while no
    // Scene exists does nothing.
    const auto act = [this](const char* name) { return getAction(QLatin1String(name)); };
    const auto withScene = [](void (Scene::*op)()) {
        return [op] {
            if (Scene* scene = Scene::getInstance())
                (scene->*op)();
        };
    };
    connect(act("actionRemove_All_PolyData"), &QAction::triggered, this, withScene(&Scene::clearAllPolyData));
    connect(act("actionRemove_All_Annotations"), &QAction::triggered, this, withScene(&Scene::clearAllAnnotation));
    connect(act("actionRemove_All_Volumes"), &QAction::triggered, this, withScene(&Scene::clearAllVolume));
    connect(act("actionRemove_All_Others"), &QAction::triggered, this, withScene(&Scene::clearAllSceneObjects));
    connect(act("actionExit"), &QAction::triggered, this, &QWidget::close);
    connect(act("actionAdd"), &QAction::triggered, this, withScene(&Scene::loadModel));
    connect(act("actionAddVolume"), &QAction::triggered, this, withScene(&Scene::loadDicomData));
    connect(act("actionOpen_Image"), &QAction::triggered, this, &TarvexGUI::openImage);
    connect(act("actionModule"), &QAction::triggered, this, &TarvexGUI::showDockWindow);
    const struct
    {
        const char* action;
        int mode;
    } layouts[] = {{"actionRed_View", 0}, {"actionGreen_View", 1}, {"actionBlue_View", 2}, {"action3D_View", 3},
        {"actionComposite_View", 4}, {"action4_View_2", 5}, {"action3D_2D_View", 6}};
    for (const auto& l : layouts) {
        const int mode = l.mode;
        connect(act(l.action), &QAction::triggered, this, [this, mode] { setLayoutMode(mode); });
    }
    connect(act("actionAbout"), &QAction::triggered, this, &TarvexGUI::showAbout);
    connect(act("actionCPU_Grad"), &QAction::triggered, this, [this] { setCPUGradMode(true); });
    connect(act("actionGPU_Grad"), &QAction::triggered, this, [this] { setCPUGradMode(false); });

    for (const ModeAction& m : kModeActions) {
        const InteractionMode mode = m.mode;
        connect(act(m.actionName), &QAction::triggered, this, [this, mode] { enterMode(mode); });
    }
    // Each tool action opens its tool through triggerTool. refreshToolAction disables the action
    // at once when its tool class is not built in.
    for (const ToolFactories::Entry& e : ToolFactories::entries()) {
        const QString name = e.actionName;
        connect(getAction(name), &QAction::triggered, this, [this, name] { triggerTool(name); });
        refreshToolAction(name);
    }

    // A hovered action shows its catalogue hover text in the status bar. Matching is by object
    // name, so each action is compared against every catalogue entry.
    for (QAction* action : actionsByName) {
        for (const ActionEntry& e : actionCatalogue()) {
            if (e.hoverText && action->objectName() == QLatin1String(e.objectName)) {
                const QString text = QString::fromUtf8(e.hoverText);
                connect(action, &QAction::hovered, this, [this, text] { showTipMessage(text); });
            }
        }
    }
}

void TarvexGUI::refreshToolAction(const QString& actionName)
{
    // Names with no action are ignored. Only ToolFactories entries for this action are handled; an
    // empty factory means the tool is not built, and the action is disabled with an explaining
    // tooltip.
    QAction* action = getAction(actionName);
    if (!action)
        return;
    for (const ToolFactories::Entry& e : ToolFactories::entries()) {
        if (e.actionName != actionName)
            continue;
        const bool built = bool(ToolFactories::factory(actionName));
        action->setEnabled(built);
        action->setToolTip(built ? QString() : ToolFactories::notBuiltToolTip(e.className));
    }
}

void TarvexGUI::triggerTool(const QString& actionName)
{
    // With no factory nothing happens. A factory that returns null leaves the current tool in
    // place.
    const ToolFactories::Factory make = ToolFactories::factory(actionName);
    if (!make)
        return;
    // The tool's constructor has already switched the mode when the previous tool goes.
    if (ToolWidget* tool = make(this))
        setToolWidget(tool);
}

void TarvexGUI::enterMode(InteractionMode mode)
{
    // The current tool is closed only when it runs in a mode other than NormalMode; a tool in
    // NormalMode stays open. Closing it here does not trigger actionCursor, because setToolWidget
    // disconnects destroyed first.
    if (toolWidget && toolWidget->getInteractionMode() != NormalMode)
        setToolWidget(nullptr);
    setInteractionMode(mode);
}

void TarvexGUI::setInteractionMode(InteractionMode mode)
{
    // A request for the current mode returns at once, with no redraw. Example: Esc gives
    // NormalMode, which shows kModeLooks[NormalMode], an arrow with "Normal Mode". A mode outside
    // PointMode..PCLMode keeps the old cursor and label, though the mode itself still changes.
    if (mode == interactionMode)
        return;
    interactionMode = mode;
    if (mode >= PointMode && mode <= PCLMode) {
        const ModeLook& look = kModeLooks[mode];
        setCursorShape(look.cursor);
        statusLabel->setText(QString::fromUtf8(look.label));
    }
    // The views read their own copy of the mode at each mouse event.
    GLContextWnd::setInteractionMode(mode);
    updateAllViews();
}

void TarvexGUI::setCursorShape(Qt::CursorShape shape)
{
    // The shape is applied to the master view and to each existing slice view; the 2-D view keeps
    // its own cursor.
    cursorShape = shape;
    if (GLContextWnd* master = getMasterGLWnd())
        master->setCursor(shape);
    for (SliceViewer* viewer : sliceViewers)
        if (viewer)
            viewer->getImageView()->setCursor(shape);
}

void TarvexGUI::updateAllViews()
{
    if (GLContextWnd* master = getMasterGLWnd())
        master->updateAllViews();
}

void TarvexGUI::activeAllTabs()
{
    // Visits the tabs from last to first, so each is made current once and the first tab ends
    // current.
    for (int i = ui->tabWidget->count() - 1; i >= 0; --i)
        ui->tabWidget->setCurrentIndex(i);
}

void TarvexGUI::setLayoutMode(int mode)
{
    // Rebuilds mainTab's grid for one of seven layouts. Any mode but 6 first puts view2D back on a
    // "2D" tab if mode 6 had taken it. Modes outside 0-6 then return without touching the grid.
    QWidget* mainTab = ui->mainTab;
    QTabWidget* tabs = ui->tabWidget;
    auto freshGrid = [this, mainTab] {
        // Deleting a layout leaves its widgets where they are (children of "mainTab").
        delete mainTab->layout();
        // Cleared at once because it pointed at the layout just deleted; it is set to the new grid
        // at the end.
        ui->gridLayout = nullptr;
        auto* grid = new QGridLayout(mainTab);
        grid->setObjectName(QStringLiteral("gridLayout"));
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setSpacing(0);
        return grid;
    };
    QGridLayout* grid = nullptr;
    if (mode == 6) {
        for (SliceViewer* viewer : sliceViewers)
            viewer->hide();
        view2D->hide();
        view3D->hide();
        grid = freshGrid();
        // removeTab does not delete view2D; addWidget below moves it into mainTab.
        const int index = tabs->indexOf(view2D);
        if (index >= 0)
            tabs->removeTab(index);
        grid->addWidget(view3D, 0, 0);
        grid->addWidget(view2D, 0, 1);
        view3D->show();
        view2D->show();
    } else {
        if (tabs->indexOf(view2D) < 0) {
            tabs->addTab(view2D, QStringLiteral("2D"));
            view2D->show();
        }
        if (mode < 0 || mode > 6)
            return;
        grid = freshGrid();
        // Example: mode 4 shows all three slice viewers and the 3-D view in a 2×2 grid with equal
        // stretch, while mode 1 shows only slice viewer 1 and hides the 3-D view.
        const bool shown3D = mode >= 3;
        for (int o = 0; o < 3; ++o)
            sliceViewers[o]->setVisible(mode == o || mode == 4 || mode == 5);
        view3D->setVisible(shown3D);
        switch (mode) {
        case 0:
        case 1:
        case 2:
            grid->addWidget(sliceViewers[mode], 0, 0);
            break;
        case 3:
            grid->addWidget(view3D, 0, 0);
            break;
        case 4:
            grid->addWidget(sliceViewers[0], 0, 0);
            grid->addWidget(sliceViewers[1], 0, 1);
            grid->addWidget(sliceViewers[2], 1, 0);
            grid->addWidget(view3D, 1, 1);
            for (int k = 0; k < 2; ++k) {
                grid->setRowStretch(k, 50);
                grid->setColumnStretch(k, 50);
            }
            break;
        case 5:
            for (int o = 0; o < 3; ++o)
                grid->addWidget(sliceViewers[o], o, 0);
            grid->addWidget(view3D, 0, 1, 3, 2);
            break;
        }
    }
    ui->gridLayout = grid;
    // Re-shows mainTab only when it is the visible tab, so its widgets are laid out by the new
    // grid.
    if (tabs->currentWidget() == mainTab) {
        mainTab->hide();
        mainTab->show();
    }
}

void TarvexGUI::openImage()
{
    // Several files can be picked, but only the first is shown. The folder is remembered even when
    // no file comes back, and a file readPicture rejects is dropped without a message.
    QFileDialog dialog(nullptr);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(tr("Image Files (*.jpg *.bmp *.JPG *.BMP)"));
    dialog.setViewMode(QFileDialog::Detail);
    const QString start = lastDirectory();
    if (!start.isEmpty())
        dialog.setDirectory(start);
    if (!dialog.exec())
        return;
    const QStringList files = dialog.selectedFiles();
    rememberLastDirectory(chosenFolder(dialog));
    if (files.isEmpty())
        return;
    QImage picture;
    if (image2d::readPicture(files.first(), picture))
        showImage(picture);
}

bool TarvexGUI::showImage(const QImage& image)
{
    // A format packImageRows rejects, or a missing 2-D view, is logged and gives false. Otherwise
    // the view gets the packed size and channel count with the fixed values shown, then the
    // pixels.
    const PackedImage packed = packImageRows(image);
    GLImageView* view = getImageView();
    if (packed.channels == 0 || !view) {
        LOG << "unsupported image format";
        return false;
    }
    view->setImageSize(packed.width, packed.height, packed.channels, 0.1f, 0.1f, 1);
    view->updateImage(packed.pixels.constData());
    view->update();
    return true;
}

void TarvexGUI::setToolWidget(ToolWidget* tool)
{
    // The window holds one tool at a time. Passing the current tool does nothing, and null only
    // closes the current one. A replaced tool is deleted with its destroyed signal disconnected
    // first, so toolDestroyed does not run for it. The new tool is shown modeless.
    if (tool == toolWidget)
        return;
    if (toolWidget) {
        disconnect(toolWidget, &QObject::destroyed, this, &TarvexGUI::toolDestroyed);
        delete toolWidget;
    }
    toolWidget = tool;
    if (!tool)
        return;
    connect(tool, &QObject::destroyed, this, &TarvexGUI::toolDestroyed);
    tool->setModal(false);
    tool->show();
}

void TarvexGUI::toolDestroyed()
{
    // Runs when a tool is deleted anywhere other than setToolWidget. It forgets the pointer, then
    // triggers actionCursor, which through enterMode returns to NormalMode and checks the cursor
    // action.
    toolWidget = nullptr;
    if (QAction* cursor = getAction("actionCursor"))
        cursor->trigger();
}

void TarvexGUI::softTriggerAnnotation(int index)
{
    if (index < 0 || index >= int(std::size(kAnnotationActions)))
        return;
    // QAction::trigger() does not look at the enabled state itself; a tool action whose class
    // is not built must not even change the checked action.
    QAction* action = getAction(QLatin1String(kAnnotationActions[index]));
    if (action->isEnabled())
        action->trigger();
}

void TarvexGUI::showTipMessage(const QString& text) { ui->statusBar->showMessage(text); }

void TarvexGUI::setCPUGradMode(bool on)
{
    // setChecked emits toggled, not triggered, so this does not call itself again. Both the
    // actions and the master view's gradientModeChosen reach this method.
    getAction(on ? "actionCPU_Grad" : "actionGPU_Grad")->setChecked(true);
    VolumeObject::calGradInCpuOnOff(on);
}

void TarvexGUI::showDockWindow(bool checked)
{
    // checked comes from the Panel action; the dock's visibilityChanged then feeds the state back
    // to that action.
    if (checked)
        dock->show();
    else
        dock->close();
}

void TarvexGUI::showAbout()
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("About"),
        QStringLiteral("Tarvex workstation, by the ORLA imaging group.\n"
                       "Contact: tarvex@orla.example"),
        QMessageBox::Ok);
    box.exec();
}

void TarvexGUI::keyPressEvent(QKeyEvent* event)
{
    // D switches to the Data Manager but leaves a closed dock closed. Esc returns to NormalMode
    // through actionCursor only when another mode is on. Every key is accepted, so none goes on to
    // the parent.
    if (event->key() == Qt::Key_D)
        activeModule(QStringLiteral("Data Manager"));
    else if (event->key() == Qt::Key_Escape && interactionMode != NormalMode)
        getAction("actionCursor")->trigger();
    event->accept();
}

// --- modules ---

void TarvexGUI::loadPlugin()
{
    // Plugins are looked for next to the executable, and the modules are kept in the order
    // returned.
    for (ModuleWidget* module : loadModulePlugins(QCoreApplication::applicationDirPath()))
        modules.push_back(module);
}

void TarvexGUI::setupModules()
{
    loadPlugin();
    // The built-in module comes last, so that the dock shows it after the loop.
    modules.push_back(new ModelModule(nullptr));
    QMenu* menuModules = menusByName.value("menuModules");
    for (ModuleWidget* module : modules) {
        auto* scroll = new QScrollArea(this);
        scroll->setWidgetResizable(true);
        scroll->setWidget(module);
        dock->setWidget(scroll);
        dock->setWindowTitle(module->getModuleName());
        auto* entry = new QAction(module->getModuleName(), this);
        menuModules->addAction(entry);
        // The name is read at the moment of the trigger, as the module may rename itself. A
        // module chosen here is one the user wants to see: a dock closed with its own button
        // comes back (switching by name or by key D leaves it closed).
        connect(entry, &QAction::triggered, this, [this, module] {
            activeModule(module->getModuleName());
            dock->show();
            dock->raise();
        });
    }
}

ModuleWidget* TarvexGUI::getModule(const QString& name) const
{
    // Returns the first module with that name, or null; names are read at call time.
    for (ModuleWidget* module : modules)
        if (module->getModuleName() == name)
            return module;
    return nullptr;
}

void TarvexGUI::activeModule(const QString& name)
{
    // Nothing happens when no module has this name or the named module is already active. If
    // several modules share the name, the first inactive one is picked.
    ModuleWidget* found = nullptr;
    for (ModuleWidget* module : modules) {
        if (module->getModuleName() == name && module != activeModulePtr) {
            found = module;
            break;
        }
    }
    if (!found)
        return;
    if (activeModulePtr) {
        // moduleMenu is null when the previous module had no actions, and deleting null does
        // nothing. The old actions only leave the tool bar; they are not deleted.
        delete moduleMenu;
        moduleMenu = nullptr;
        for (QAction* action : activeModulePtr->getActions())
            ui->toolBar->removeAction(action);
    }
    activeModulePtr = found;
    found->activate();
    // A module without actions gets neither tool-bar entries nor a menu.
    if (found->getActions().isEmpty())
        return;
    moduleMenu = new QMenu(found->getModuleName(), this);
    for (QAction* action : found->getActions()) {
        ui->toolBar->addAction(action);
        moduleMenu->addAction(action);
    }
    ui->menuBar->addMenu(moduleMenu);
}
