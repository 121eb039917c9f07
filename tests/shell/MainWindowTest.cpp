// The main window's form against the catalogue, the interaction modes, and tool hosting with a
// test tool class registered for four tool actions.
#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "support/ShownViews.h"
#include "shell/mainwindow/ActionCatalogue.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "shell/mainwindow/ToolFactories.h"
#include "tools/ToolWidget.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QActionGroup>
#include <QDockWidget>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QImage>
#include <QPointer>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QToolBar>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// A tool dialog of the test tree: the tool base switches the window to its mode.
class TestTool : public ToolWidget
{
public:
    // Casts the plain number from the step table to the base's mode enum, so each factory lambda
    // can capture a simple int. The test tool adds nothing else of its own.
    TestTool(QWidget* parent, int mode)
        : ToolWidget(parent, InteractionMode(mode))
    { }
};

// Shows the window under test and records whether it became exposed, so each test can check that
// first before it queries any widget.
struct Fixture : tarvex::test::MainWindowUnderTest
{
    Fixture()
    {
        gui->show();
        // qWaitForWindowExposed waits until the window is mapped or a timeout passes, and returns
        // false on timeout. The result is kept in ok for each test to assert.
        ok = QTest::qWaitForWindowExposed(gui.get());
    }
    bool ok = false;
};

TEST(MainWindowForm, ActionsMatchTheCatalogue)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    TarvexGUI* gui = f.gui.get();
    EXPECT_EQ(gui->objectName(), "TarvexClass");
    EXPECT_EQ(gui->windowTitle(), "Tarvex");
    // The expected family is built with fromUtf8, so this check only matches while the source file
    // stays UTF-8 encoded.
    EXPECT_EQ(gui->font().family(), QString::fromUtf8("微软雅黑"));
    EXPECT_EQ(gui->getTabWidget()->count(), 2);
    EXPECT_EQ(gui->getTabWidget()->tabText(0), "3D");
    EXPECT_EQ(gui->getTabWidget()->tabText(1), "2D");
    EXPECT_EQ(gui->getSplitter()->count(), 2);
    // The second pane must be the very object MsgLogger::getInstance returns, not a logger of the
    // window's own.
    EXPECT_EQ(gui->getSplitter()->widget(1), MsgLogger::getInstance());
    // The dock is titled "Modules" until the built-in module, active at start, titles it.
    EXPECT_EQ(gui->getDockWidget()->windowTitle(), "Data Manager");
    EXPECT_EQ(gui->dockWidgetArea(gui->getDockWidget()), Qt::LeftDockWidgetArea);
    EXPECT_EQ(gui->getStatusLabel()->text(), "Normal Mode");

    // Pinning the catalogue size at 44 means an added or removed catalogue entry fails here first.
    // The direct-child count below must then agree with it.
    ASSERT_EQ(actionCatalogue().size(), 44u);
    // The form's own actions (the view panels hold actions of their own further down).
    QList<QAction*> formActions =
        gui->findChildren<QAction*>(QRegularExpression("^action"), Qt::FindDirectChildrenOnly);
    // The ^action pattern with FindDirectChildrenOnly counts only actions parented to the window
    // itself. Equality with the catalogue size therefore means no form action is missing or extra.
    EXPECT_EQ(formActions.size(), 44);

    // Where each action stands: its menu and its tool-bar position.
    QHash<QString, QString> menuOf;
    // Each catalogued menu must exist, carry its title and hold exactly the listed named actions
    // in order. menuOf maps each action name to its menu title for the loose-action check further
    // down.
    for (const MenuEntry& m : menuCatalogue()) {
        QMenu* menu = gui->findChild<QMenu*>(m.objectName);
        ASSERT_TRUE(menu) << m.objectName;
        EXPECT_EQ(menu->title(), m.title);
        QStringList names;
        for (QAction* a : menu->actions())
            if (!a->objectName().isEmpty()) // the entries of the modules have no object name
                names << a->objectName();
        EXPECT_EQ(names, m.actions) << m.objectName;
        for (const QString& n : m.actions)
            menuOf.insert(n, m.title);
    }
    QStringList menuTitles;
    for (QAction* a : gui->getMenuBar()->actions())
        menuTitles << a->text();
    // The ten top-level titles must appear in exactly this order, ending with Data Manager after
    // Help.
    EXPECT_EQ(menuTitles, QStringList({"File", "Setting", "Data", "View", "Modules", "Annotation", "Segmentation",
                              "Filtering", "Help", "Data Manager"}));
    QStringList moduleEntries;
    for (QAction* a : gui->findChild<QMenu*>("menuModules")->actions())
        moduleEntries << a->text();
    EXPECT_EQ(moduleEntries, QStringList({"Data Manager"}));
    QStringList bar;
    for (QAction* a : gui->getToolBar()->actions())
        bar << (a->isSeparator() ? QString() : a->objectName());
    // The active module's actions follow the catalogue's.
    EXPECT_EQ(bar, toolBarCatalogue() + QStringList({"actionDice"}));
    EXPECT_FALSE(gui->getToolBar()->isMovable());

    // The tool dialogs built into the library so far.
    const QStringList builtTools = {"actionThresholding", "actionRegion", "actionFillHole", "actionMaskOp",
        "actionEdit", "actionMark", "actionFiducial", "actionSmoothing", "actionSphere", "actionPermutation",
        "actionFlip", "actionSubtraction", "actionMirror", "actionLevelSet", "actionBET"};
    // Maps each tool action to its class name, which forms the expected "is not built yet" tooltip
    // below.
    QHash<QString, QString> toolClass;
    for (const ToolFactories::Entry& e : ToolFactories::entries())
        toolClass.insert(e.actionName, e.className);

    // Each action falls into one of four cases. Reorient and the fifteen built tools must be
    // enabled with no tooltip beyond their text. A factory entry outside builtTools must be
    // disabled and name its missing class. Anything else must simply be enabled.
    for (const ActionEntry& e : actionCatalogue()) {
        SCOPED_TRACE(e.objectName);
        QAction* a = gui->getAction(e.objectName);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->text(), QString::fromUtf8(e.text));
        // An action has an icon exactly when its catalogue entry names one.
        EXPECT_EQ(a->icon().isNull(), e.icon == nullptr);
        if (e.icon) { // made at build time into the resources
            // A non-null 16x16 pixmap shows the icon can actually be drawn, not merely that one
            // was set.
            EXPECT_FALSE(a->icon().pixmap(16, 16).isNull());
        }
        EXPECT_EQ(a->isCheckable(), e.checkable);
        // The gradient pair follows the master view once its context exists.
        if (QLatin1String(e.objectName) != QLatin1String("actionCPU_Grad") &&
            QLatin1String(e.objectName) != QLatin1String("actionGPU_Grad")) {
            EXPECT_EQ(a->isChecked(), e.checked);
        }
        if (QLatin1String(e.objectName) == QLatin1String("actionReorient")) { // built in: no dialog
            EXPECT_TRUE(a->isEnabled());
            // QAction reports its text as the tooltip when none was set, so both forms count as no
            // tooltip of its own.
            EXPECT_TRUE(a->toolTip().isEmpty() || a->toolTip() == a->text()) << a->toolTip().toStdString();
        } else if (builtTools.contains(QLatin1String(e.objectName))) {
            EXPECT_TRUE(a->isEnabled());
            EXPECT_TRUE(a->toolTip().isEmpty() || a->toolTip() == a->text()) << a->toolTip().toStdString();
        } else if (toolClass.contains(e.objectName)) {
            EXPECT_FALSE(a->isEnabled());
            // For an entry whose class is Foo, the tooltip must read "Foo is not built yet".
            EXPECT_EQ(a->toolTip(), toolClass.value(e.objectName) + " is not built yet");
        } else {
            EXPECT_TRUE(a->isEnabled());
        }
    }
    // Every icon is a picture of its own: none is blank, and no two actions show the same one
    // (the pixels are compared, so a copy under another file name is found too).
    struct Shown
    {
        QString action;
        QImage image;
    };
    std::vector<Shown> shown;
    for (const ActionEntry& e : actionCatalogue()) {
        if (!e.icon)
            continue;
        // Converting to ARGB32 gives every icon the same pixel layout, whatever its source format,
        // so pixel() values compare directly.
        const QImage image =
            gui->getAction(e.objectName)->icon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(32, 32)) << e.objectName;
        int drawn = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                drawn += qAlpha(image.pixel(x, y)) > 128;
        // A pixel counts as drawn when its alpha exceeds 128. More than 40 of the 1024 pixels,
        // about 4%, must be drawn.
        EXPECT_GT(drawn, 40) << e.objectName << " shows (almost) nothing";
        shown.push_back({QString::fromLatin1(e.objectName), image});
    }
    ASSERT_FALSE(shown.empty());
    // Each pair is compared once, since j starts after i; 10 icons give 45 pairs. A pixel differs
    // when any channel moves by more than 60 of 255, and a pair needs more than 30 such pixels to
    // count as distinct.
    for (size_t i = 0; i < shown.size(); ++i)
        for (size_t j = i + 1; j < shown.size(); ++j) {
            int differing = 0;
            for (int y = 0; y < 32; ++y)
                for (int x = 0; x < 32; ++x) {
                    const QRgb a = shown[i].image.pixel(x, y), b = shown[j].image.pixel(x, y);
                    differing += std::abs(qAlpha(a) - qAlpha(b)) > 60 || std::abs(qRed(a) - qRed(b)) > 60 ||
                                 std::abs(qGreen(a) - qGreen(b)) > 60 || std::abs(qBlue(a) - qBlue(b)) > 60;
                }
            EXPECT_GT(differing, 30) << shown[i].action.toStdString() << " and " << shown[j].action.toStdString()
                                     << " show the same picture";
        }
    // These named actions must sit in no catalogued menu.
    for (const char* loose : {"actionInitialize", "actionTracking", "actionUnmark", "actionOpen_Image", "actionPoint",
             "actionSphere", "actionContourLine", "actionMark"})
        EXPECT_FALSE(menuOf.contains(loose)) << loose;
    // The CPU gradient action carries its own tooltip, also compared as UTF-8.
    EXPECT_EQ(gui->getAction("actionCPU_Grad")->toolTip(), QString::fromUtf8("使用CPU计算图像梯度"));

    const auto& groups = actionGroupCatalogue();
    // Each group is reached through its first action's actionGroup. It must be exclusive and hold
    // exactly the listed actions in the listed order.
    for (const QStringList& group : groups) {
        QActionGroup* g = gui->getAction(group.first())->actionGroup();
        ASSERT_TRUE(g);
        EXPECT_TRUE(g->isExclusive());
        QStringList names;
        for (QAction* a : g->actions())
            names << a->objectName();
        EXPECT_EQ(names, group);
    }
}

TEST(MainWindowForm, HoverShowsTextAndGradientPairFollowsSetting)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    // Hovering the action must put its description in the status bar.
    f.gui->getAction("actionLine")->hover();
    EXPECT_EQ(f.gui->statusBar()->currentMessage(), "Draw Lines");
    f.gui->setCPUGradMode(true);
    EXPECT_TRUE(f.gui->getAction("actionCPU_Grad")->isChecked());
    EXPECT_FALSE(f.gui->getAction("actionGPU_Grad")->isChecked());
    // Switching to the GPU action must drop the CPU check.
    f.gui->getAction("actionGPU_Grad")->trigger();
    EXPECT_FALSE(f.gui->getAction("actionCPU_Grad")->isChecked());
}

// Sequence of user steps and what the window shows after each.
TEST(InteractionModes, SequenceOfModesAndTools)
{
    // Four tool actions get a factory that builds a TestTool with the listed mode, so mode changes
    // can be driven without the library's dialogs.
    const struct
    {
        const char* action;
        int mode;
    } registered[] = {{"actionThresholding", 1}, {"actionSphere", 5}, {"actionEdit", 7}, {"actionFiducial", 9}};
    Fixture f;
    ASSERT_TRUE(f.ok);
    TarvexGUI* gui = f.gui.get();
    // The library's factories are saved in the same order as registered, so the loop at the end
    // restores each one by index.
    std::vector<ToolFactories::Factory> builtIn; // put back at the end
    for (const auto& r : registered) {
        const int mode = r.mode;
        builtIn.push_back(ToolFactories::factory(r.action));
        ToolFactories::setFactory(r.action, [mode](QWidget* parent) { return new TestTool(parent, mode); });
        // Setting a factory must leave the action enabled.
        EXPECT_TRUE(gui->getAction(r.action)->isEnabled()) << r.action;
    }

    // How a step acts: trigger an action, click a key on the window, set the mode directly, call
    // softTriggerAnnotation with an index, or close the open tool.
    enum Kind
    {
        Trigger,
        Key,
        SetMode,
        Soft,
        CloseTool
    };
    struct Step
    {
        const char* name;
        Kind kind;
        QString action; // action to trigger
        int value;      // key, mode or soft index
        // Window mode expected after the step.
        int mode;
        const char* label;
        Qt::CursorShape cursor;
        int toolMode; // -1: no tool
        // Name of the action that must be checked after the step.
        const char* checked;
        // Whether the tool open before the step must be destroyed by it.
        bool oldToolDeleted;
    };
    // For example, in "Line closes a mode-7 tool" the Edit tool (mode 7) is open and actionLine is
    // triggered. The window must go to mode 2 with a cross cursor, no tool may remain, and the
    // Edit tool must be destroyed. Two steps later, with the mode-1 Thresholding tool open, Line
    // must leave that tool open.
    const Step steps[] = {
        {"Esc in normal mode does nothing", Key, {}, Qt::Key_Escape, 1, "Normal Mode", Qt::ArrowCursor, -1,
            "actionCursor", false},
        {"Line", Trigger, "actionLine", 0, 2, "Line Mode (Press ESC to Exit)", Qt::CrossCursor, -1, "actionLine",
            false},
        {"Esc back to normal", Key, {}, Qt::Key_Escape, 1, "Normal Mode", Qt::ArrowCursor, -1, "actionCursor", false},
        {"Edit tool", Trigger, "actionEdit", 0, 7, "Segmentation Mode (Press ESC to Exit)", Qt::ArrowCursor, 7,
            "actionEdit", false},
        {"Line closes a mode-7 tool", Trigger, "actionLine", 0, 2, "Line Mode (Press ESC to Exit)", Qt::CrossCursor, -1,
            "actionLine", true},
        {"Thresholding tool (mode 1)", Trigger, "actionThresholding", 0, 1, "Normal Mode", Qt::ArrowCursor, 1,
            "actionLine", false},
        {"Line keeps a mode-1 tool", Trigger, "actionLine", 0, 2, "Line Mode (Press ESC to Exit)", Qt::CrossCursor, 1,
            "actionLine", false},
        {"Edit replaces thresholding", Trigger, "actionEdit", 0, 7, "Segmentation Mode (Press ESC to Exit)",
            Qt::ArrowCursor, 7, "actionEdit", true},
        {"Sphere replaces Edit, mode stays", Trigger, "actionSphere", 0, 5, "Sphere Mode (Press ESC to Exit)",
            Qt::CrossCursor, 5, "actionSphere", true},
        {"mode 12 keeps cursor and label", SetMode, {}, 12, 12, "Sphere Mode (Press ESC to Exit)", Qt::CrossCursor, 5,
            "actionSphere", false},
        {"soft trigger 7 does nothing", Soft, {}, 7, 12, "Sphere Mode (Press ESC to Exit)", Qt::CrossCursor, 5,
            "actionSphere", false},
        {"soft trigger 4 is ROI", Soft, {}, 4, 3, "ROI Mode (Press ESC to Exit)", Qt::CrossCursor, -1, "actionBBX",
            true},
        {"Fiducial", Trigger, "actionFiducial", 0, 9, "PCL Mode (Press ESC to Exit)", Qt::CrossCursor, 9,
            "actionFiducial", false},
        {"closing the tool returns to normal", CloseTool, {}, 0, 1, "Normal Mode", Qt::ArrowCursor, -1, "actionCursor",
            true},
        {"soft trigger 6 is Mark, a mode-8 tool", Soft, {}, 6, 8, "Mark Mode (Press ESC to Exit)", Qt::ArrowCursor, 8,
            "actionMark", false},
        {"soft trigger 1 is Point and closes it", Soft, {}, 1, 0, "Point Mode (Press ESC to Exit)", Qt::CrossCursor, -1,
            "actionPoint", true},
        {"Esc from Point", Key, {}, Qt::Key_Escape, 1, "Normal Mode", Qt::ArrowCursor, -1, "actionCursor", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The QPointer goes null if the tool is deleted, so before stays safe to test. The spy on
        // destroyed tells whether this step deleted the tool.
        QPointer<ToolWidget> before = gui->getToolWidget();
        std::unique_ptr<QSignalSpy> destroyed;
        if (before)
            destroyed = std::make_unique<QSignalSpy>(before.data(), &QObject::destroyed);
        switch (s.kind) {
        case Trigger:
            gui->getAction(s.action)->trigger();
            break;
        case Key:
            QTest::keyClick(gui, Qt::Key(s.value));
            break;
        case SetMode:
            gui->setInteractionMode(TarvexGUI::InteractionMode(s.value));
            break;
        case Soft:
            gui->softTriggerAnnotation(s.value);
            break;
        case CloseTool:
            ASSERT_TRUE(before);
            before->close(); // deletes itself on the event loop
            // Running the posted DeferredDelete events now lets the destroyed count and
            // getToolWidget reflect the close within this same step.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            break;
        }
        EXPECT_EQ(int(gui->getInteractionMode()), s.mode);
        EXPECT_EQ(gui->getStatusLabel()->text(), s.label);
        EXPECT_EQ(gui->getCursorShape(), s.cursor);
        if (s.toolMode < 0) {
            EXPECT_EQ(gui->getToolWidget(), nullptr);
        } else {
            ASSERT_TRUE(gui->getToolWidget());
            EXPECT_EQ(gui->getToolWidget()->getInteractionMode(), s.toolMode);
            // An open tool must be shown and must not be modal.
            EXPECT_FALSE(gui->getToolWidget()->isModal());
            EXPECT_TRUE(gui->getToolWidget()->isVisible());
        }
        EXPECT_TRUE(gui->getAction(s.checked)->isChecked());
        if (destroyed) {
            EXPECT_EQ(destroyed->count() == 1, s.oldToolDeleted);
        } else {
            // With no tool open before the step, the step may not expect one to be deleted.
            EXPECT_FALSE(s.oldToolDeleted);
        }
    }

    // A tool open at shut-down goes with the window, without a mode change afterwards.
    gui->getAction("actionEdit")->trigger();
    QPointer<ToolWidget> open = gui->getToolWidget();
    // Destroying the window must destroy the open tool too, which the QPointer observes as null.
    f.gui.reset();
    EXPECT_TRUE(open.isNull());
    // Puts the saved factories back in registration order.
    for (size_t n = 0; n < std::size(registered); ++n)
        ToolFactories::setFactory(registered[n].action, builtIn[n]);
}

TEST(InteractionModes, UnbuiltToolActionsDoNothing)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    for (const ToolFactories::Entry& e : ToolFactories::entries()) {
        // Only entries without a factory are triggered. Each must leave no tool open and the
        // window in normal mode.
        if (ToolFactories::factory(e.actionName))
            continue;
        SCOPED_TRACE(e.actionName.toStdString());
        f.gui->getAction(e.actionName)->trigger();
        EXPECT_EQ(f.gui->getToolWidget(), nullptr);
        EXPECT_EQ(f.gui->getInteractionMode(), TarvexGUI::NormalMode);
    }
}

// The mode each tool's entry names is the one the built tool enters, in the tool and in the
// window. "Reorient" opens no tool.
TEST(InteractionModes, BuiltToolsEnterTheModeOfTheirEntry)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    int opened = 0;
    for (const ToolFactories::Entry& e : ToolFactories::entries()) {
        // Entries without a factory open nothing, and Reorient opens no dialog, so both are
        // skipped.
        if (!ToolFactories::factory(e.actionName) || e.className == "Reorient")
            continue;
        SCOPED_TRACE(e.actionName.toStdString());
        f.gui->getAction(e.actionName)->trigger();
        ToolWidget* tool = f.gui->getToolWidget();
        ASSERT_TRUE(tool);
        EXPECT_EQ(tool->getInteractionMode(), e.mode);
        EXPECT_EQ(f.gui->getInteractionMode(), e.mode);
        ++opened;
    }
    // Fifteen matches the builtTools list in the form test.
    EXPECT_EQ(opened, 15);
}

} // namespace
