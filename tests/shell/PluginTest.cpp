// Module plug-ins from this program's own "plugins" folder (alpha, beta, a plug-in of another
// interface, a plain shared library and a junk file), and the main window's module switching.
#include "scene/Scene.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "shell/modules/ModulePlugins.h"
#include "shell/modules/ModuleWidget.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QPluginLoader>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <memory>

namespace {

// The "plugins" folder beside the test executable. The tests write their junk file here and ask
// QPluginLoader about files here, while loadModulePlugins is handed the executable's folder
// itself.
QString pluginFolder() { return QCoreApplication::applicationDirPath() + "/plugins"; }

// Lines of "logger.txt" that mention a module, in order.
QStringList moduleLogLines()
{
    // Reads "logger.txt" from the current working directory. If it cannot be opened, the list is
    // empty rather than an error.
    QStringList lines;
    QFile f("logger.txt");
    if (f.open(QIODevice::ReadOnly))
        for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
            if (line.contains(" Module: (author: "))
                lines << line.section(" : ", 1);
    return lines;
}

class PluginTest : public testing::Test
{
protected:
    // Runs once before the suite's tests. The static function cannot fail the fixture itself;
    // ASSERT_TRUE only records the failure and returns.
    static void SetUpTestSuite()
    {
        // A junk file that no loader accepts, beside the real plug-ins.
        QFile junk(pluginFolder() + "/junk.so");
        // WriteOnly truncates, so a junk file left by an earlier run is simply rewritten.
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write("this is not a shared library\n");
    }
};

TEST_F(PluginTest, LoadsModulesInNameOrderAndLogsEveryQtPlugin)
{
    // The log is read relative to the working directory, so loading plug-ins must leave that
    // directory as it found it.
    const QString before = QDir::currentPath();
    // "logger.txt" may already hold lines from earlier runs or tests. Only the lines after this
    // count are compared.
    const int linesBefore = moduleLogLines().size();
    std::vector<ModuleWidget*> modules = loadModulePlugins(QCoreApplication::applicationDirPath());
    EXPECT_EQ(QDir::currentPath(), before);

    // Three modules come back: alpha, beta and the beta twin. The plug-in of another interface is
    // logged but not returned.
    ASSERT_EQ(modules.size(), 3u);
    EXPECT_EQ(modules[0]->getModuleName(), "Alpha");
    EXPECT_EQ(modules[0]->getActions().size(), 2);
    EXPECT_EQ(modules[1]->getModuleName(), "Beta");
    EXPECT_TRUE(modules[1]->getActions().isEmpty());
    EXPECT_EQ(modules[2]->getModuleName(), "Beta"); // the twin, whose file name sorts later

    const QStringList lines = moduleLogLines().mid(linesBefore);
    // One line per Qt plug-in in file-name order, the Other plug-in included. Beta's empty version
    // shows as "version: )".
    EXPECT_EQ(
        lines, QStringList({"Alpha Module: (author: Test Author, version: 1.2)", "Beta Module: (author: B, version: )",
                   "Beta Module: (author: Twin, version: 2)", "Other Module: (author: O, version: 9)"}));
    // The returned modules belong to the caller.
    for (ModuleWidget* m : modules)
        delete m;
}

// Every line of "logger.txt", without its time stamp.
QStringList allLogLines()
{
    QStringList lines;
    QFile f("logger.txt");
    if (f.open(QIODevice::ReadOnly))
        for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
            if (!line.isEmpty())
                lines << line.section(" : ", 1);
    return lines;
}

// The junk file and the plain library (no Qt plug-in) are each named with the reason Qt's
// loader gives for them.
TEST_F(PluginTest, FileThatFailsToLoadIsLoggedWithTheLoadersReason)
{
    const int linesBefore = allLogLines().size();
    // The same folder as the test above, so the same three modules come back. They are deleted at
    // once because only the log matters here.
    std::vector<ModuleWidget*> modules = loadModulePlugins(QCoreApplication::applicationDirPath());
    EXPECT_EQ(modules.size(), 3u);
    for (ModuleWidget* m : modules)
        delete m;
    // Keeps only the refusal lines; the module lines from this load are ignored.
    QStringList refused;
    for (const QString& line : allLogLines().mid(linesBefore))
        if (line.startsWith("The plug-in file "))
            refused << line;
    QStringList expected;
    // The expected reasons come from QPluginLoader on the same files, so the text follows whatever
    // Qt reports on this platform. The order, junk before plain, matches the file-name order of
    // the loader's messages.
    for (const QString& name : {QStringLiteral("junk.so"), QStringLiteral("libtarvex_test_plain.so")}) {
        QPluginLoader loader(pluginFolder() + "/" + name);
        EXPECT_EQ(loader.instance(), nullptr);
        ASSERT_FALSE(loader.errorString().isEmpty());
        expected << "The plug-in file " + name + " was not loaded: " + loader.errorString();
    }
    EXPECT_EQ(refused, expected);
}

TEST_F(PluginTest, NoPluginsFolderLoadsNothingSilently)
{
    // A fresh directory with no "plugins" folder in it; it is removed when the test ends.
    QTemporaryDir empty;
    const int linesBefore = allLogLines().size();
    EXPECT_TRUE(loadModulePlugins(empty.path()).empty());
    EXPECT_TRUE(loadModulePlugins(empty.path() + "/missing").empty());
    // Neither call may write anything to the log, not even a warning about the missing folder.
    EXPECT_EQ(allLogLines().size(), linesBefore);
}

// The main window with this program's plug-ins and no built-in module.
class ModuleSwitchTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The logger and the scene are created before the window. The window is built last.
        log = std::make_unique<MsgLogger>(nullptr);
        scene = std::make_unique<Scene>(nullptr);
        gui = std::make_unique<TarvexGUI>();
        log.release(); // the window's splitter owns the log window now
        gui->show();
        // Key clicks in the tests go to this window, so it must be exposed before any test runs.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.get()));
    }
    void TearDown() override
    {
        // The window goes first, then the scene, in reverse order of creation. The log is not
        // reset because it was released in SetUp.
        gui.reset();
        scene.reset();
    }

    QStringList menuTitles() const
    {
        QStringList titles;
        for (QAction* a : gui->getMenuBar()->actions())
            titles << a->text();
        return titles;
    }
    // The tool-bar actions after the last separator (the active module's).
    QStringList moduleToolBarActions() const
    {
        QStringList names;
        for (QAction* a : gui->getToolBar()->actions()) {
            if (a->isSeparator())
                names.clear();
            else
                names << a->text();
        }
        return names;
    }

    // Empty after SetUp, since ownership passed to the window.
    std::unique_ptr<MsgLogger> log;
    std::unique_ptr<Scene> scene;
    std::unique_ptr<TarvexGUI> gui;
};

TEST_F(ModuleSwitchTest, SwitchingFollowsTheModuleRules)
{
    QMenu* modulesMenu = gui->findChild<QMenu*>("menuModules");
    ASSERT_TRUE(modulesMenu);
    QStringList entries;
    for (QAction* a : modulesMenu->actions())
        entries << a->text();
    // The plug-ins in load order, followed by the built-in module.
    EXPECT_EQ(entries, QStringList({"Alpha", "Beta", "Beta", "Data Manager"}));
    // The built-in module comes last and is active at start, with its Dice action.
    ASSERT_TRUE(gui->getActiveModule());
    EXPECT_EQ(gui->getActiveModule()->getModuleName(), "Data Manager");
    EXPECT_EQ(gui->getDockWidget()->windowTitle(), "Data Manager");
    EXPECT_EQ(moduleToolBarActions(), QStringList({"Dice"}));

    // At start the last menu is Data Manager's own. Removing it leaves the menus shared by every
    // module; each step then expects these plus the active module's menu.
    QStringList baseMenus = menuTitles();
    ASSERT_EQ(baseMenus.last(), "Data Manager");
    baseMenus.removeLast();
    struct Step
    {
        const char* name;
        const char* activate; // a module name, or the keys "D", "Shift+D", "Ctrl+D"
        const char* active;
        QStringList extraMenus;
        QStringList toolBar;
    };
    // The steps run in order and each starts from the state the previous one left. "Gamma" names
    // no module and must leave Alpha active. Beta adds no menu and no tool-bar actions.
    const Step steps[] = {
        {"Alpha with actions", "Alpha", "Alpha", {"Alpha"}, {"Alpha One", "Alpha Two"}},
        {"Alpha again changes nothing", "Alpha", "Alpha", {"Alpha"}, {"Alpha One", "Alpha Two"}},
        {"unknown name", "Gamma", "Alpha", {"Alpha"}, {"Alpha One", "Alpha Two"}},
        {"Beta removes Alpha's menu and actions", "Beta", "Beta", {}, {}},
        {"D brings Data Manager back from Beta", "D", "Data Manager", {"Data Manager"}, {"Dice"}},
        {"D again changes nothing", "D", "Data Manager", {"Data Manager"}, {"Dice"}},
        {"back to Alpha", "Alpha", "Alpha", {"Alpha"}, {"Alpha One", "Alpha Two"}},
        {"D from Alpha", "D", "Data Manager", {"Data Manager"}, {"Dice"}},
        {"to Alpha for Shift+D", "Alpha", "Alpha", {"Alpha"}, {"Alpha One", "Alpha Two"}},
        {"Shift+D from Alpha", "Shift+D", "Data Manager", {"Data Manager"}, {"Dice"}},
        {"to Beta for Ctrl+D", "Beta", "Beta", {}, {}},
        {"Ctrl+D from Beta", "Ctrl+D", "Data Manager", {"Data Manager"}, {"Dice"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // D returns to Data Manager with no modifier, with Shift and with Ctrl, whichever module
        // is active.
        const QString how = s.activate;
        if (how == "D")
            QTest::keyClick(gui.get(), Qt::Key_D);
        else if (how == "Shift+D")
            QTest::keyClick(gui.get(), Qt::Key_D, Qt::ShiftModifier);
        else if (how == "Ctrl+D")
            QTest::keyClick(gui.get(), Qt::Key_D, Qt::ControlModifier);
        else
            gui->activeModule(s.activate);
        ASSERT_TRUE(gui->getActiveModule());
        EXPECT_EQ(gui->getActiveModule()->getModuleName(), s.active);
        EXPECT_EQ(gui->getDockWidget()->windowTitle(), s.active);
        // The active module's menu, if it has one, is appended after the shared menus.
        EXPECT_EQ(menuTitles(), baseMenus + s.extraMenus);
        EXPECT_EQ(moduleToolBarActions(), s.toolBar);
    }

    // Two modules named "Beta": with neither active, the name (or either menu entry) activates
    // the first; with the first active, the second.
    const std::vector<ModuleWidget*>& modules = gui->getModules();
    // The two twins, in the order the window keeps its modules.
    std::vector<ModuleWidget*> betas;
    for (ModuleWidget* m : modules)
        if (m->getModuleName() == "Beta")
            betas.push_back(m);
    ASSERT_EQ(betas.size(), 2u);
    QList<QAction*> betaEntries;
    for (QAction* a : modulesMenu->actions())
        if (a->text() == "Beta")
            betaEntries << a;
    ASSERT_EQ(betaEntries.size(), 2);
    struct TwinStep
    {
        const char* name;
        int entry; // -1: activeModule("Beta"); 0 or 1: that menu entry
        ModuleWidget* active;
    };
    // These steps follow on from Data Manager being active after the Ctrl+D step above. Each step
    // depends on the one before it.
    const TwinStep twinSteps[] = {
        {"name from Data Manager: the first", -1, betas[0]},
        {"name again: the second", -1, betas[1]},
        {"D, then the second entry: the first", 1, betas[0]},
        {"first entry while the first is active: the second", 0, betas[1]},
    };
    for (const TwinStep& t : twinSteps) {
        SCOPED_TRACE(t.name);
        // Only the third step presses D first, so neither twin is active when its entry is
        // triggered.
        if (t.entry == 1)
            QTest::keyClick(gui.get(), Qt::Key_D);
        if (t.entry < 0)
            gui->activeModule("Beta");
        else
            betaEntries[t.entry]->trigger();
        EXPECT_EQ(gui->getActiveModule(), t.active);
    }
}

// A dock closed with its own button or "Panel" stays closed while modules switch by name or by
// key D; choosing a module in the "Modules" menu shows it again, with that module.
TEST_F(ModuleSwitchTest, ClosedDockComesBackWhenAModuleIsChosenFromTheMenu)
{
    QDockWidget* dock = gui->getDockWidget();
    // "Panel" is the dock's toggle action; it is checked while the dock is shown.
    QAction* panel = gui->getAction("actionModule");
    ASSERT_TRUE(panel->isChecked());
    // Qt's own object name for a dock widget's close button.
    auto* closeButton = dock->findChild<QAbstractButton*>("qt_dockwidget_closebutton");
    ASSERT_TRUE(closeButton);
    QMenu* modulesMenu = gui->findChild<QMenu*>("menuModules");
    // Returns the first Modules-menu action with that text, or null if there is none. The cast
    // gives both returns the same type for the lambda's deduced return type.
    const auto entry = [&](const QString& name) {
        for (QAction* a : modulesMenu->actions())
            if (a->text() == name)
                return a;
        return static_cast<QAction*>(nullptr);
    };
    // Pending events are processed first, so the dock's visibility and Panel's check state are
    // read after they have caught up.
    const auto shown = [&] {
        QCoreApplication::processEvents();
        return dock->isVisible() && panel->isChecked();
    };

    // An empty "close" leaves the dock as the previous step left it. The steps are chained.
    const struct
    {
        const char* name;
        const char* close;  // "button", "Panel"
        const char* choose; // a menu entry, "name <module>" or "key D"
        const char* active;
        bool visible;
    } steps[] = {
        {"switching by name leaves it closed", "button", "name Alpha", "Alpha", false},
        {"key D leaves it closed", "", "key D", "Data Manager", false},
        {"another module's entry shows it", "", "Alpha", "Alpha", true},
        {"the active module's own entry shows it", "button", "Alpha", "Alpha", true},
        {"closed with Panel, shown by an entry", "Panel", "Data Manager", "Data Manager", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        const QString close = s.close;
        if (close == "button")
            QTest::mouseClick(closeButton, Qt::LeftButton);
        else if (close == "Panel")
            panel->trigger();
        // Before choosing, this proves the close really hid the dock and unchecked Panel.
        if (!close.isEmpty()) {
            ASSERT_FALSE(shown());
        }
        const QString how = s.choose;
        if (how.startsWith("name "))
            gui->activeModule(how.mid(5));
        else if (how == "key D")
            QTest::keyClick(gui.get(), Qt::Key_D);
        else
            entry(how)->trigger();
        EXPECT_EQ(shown(), s.visible);
        EXPECT_EQ(gui->getActiveModule()->getModuleName(), s.active);
        EXPECT_EQ(dock->windowTitle(), s.active);
        // The dock holds the active module's scroll area.
        EXPECT_TRUE(dock->widget()->isAncestorOf(gui->getActiveModule()));
    }

    // Panel on its own toggles the dock: first off, then back on.
    panel->trigger();
    EXPECT_FALSE(shown());
    panel->trigger();
    EXPECT_TRUE(shown());
}

TEST_F(ModuleSwitchTest, WindowDeletesItsModulesAndClearsItsInstanceFirst)
{
    // A QPointer becomes null when the module is destroyed, so its deletion can be checked without
    // a dangling pointer.
    QPointer<ModuleWidget> alpha = gui->getModule("Alpha");
    ASSERT_TRUE(alpha);
    EXPECT_EQ(TarvexGUI::getInstance(), gui.get());
    // Starts true, so the check below also fails if the destroyed signal never fires.
    bool instanceSeenDuringModuleDeletion = true;
    QObject::connect(alpha.data(), &QObject::destroyed,
        [&] { instanceSeenDuringModuleDeletion = TarvexGUI::getInstance() != nullptr; });
    // Destroying the window must delete its modules. The instance must already be cleared when the
    // modules are destroyed, as the connected lambda records.
    gui.reset();
    EXPECT_TRUE(alpha.isNull());
    EXPECT_FALSE(instanceSeenDuringModuleDeletion);
    EXPECT_EQ(TarvexGUI::getInstance(), nullptr);
}

} // namespace
