// The application object brought up and taken down for real, with a Qt and a GLUT option on
// the command line. This program has its own main: one QKelvoApp per process.
#include "scene/model/Scene.h"
#include "shell/MsgLogger.h"
#include "shell/app/QKelvoApp.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDockWidget>
#include <QFile>
#include <QOpenGLContext>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QSurfaceFormat>
#include <QTabWidget>
#include <QTest>

#include <vector>

namespace {

TEST(QKelvoApp, StartsTheWorkstation)
{
    QKelvoApp* app = QKelvoApp::getApp();
    ASSERT_TRUE(app);
    TarvexGUI* gui = app->getMainWindow();
    ASSERT_TRUE(gui);
    EXPECT_EQ(gui, TarvexGUI::getInstance());
    EXPECT_EQ(app->getScene(), Scene::getInstance());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(gui));

    EXPECT_EQ(QCoreApplication::applicationName(), "Tarvex");
    EXPECT_EQ(QCoreApplication::organizationName(), "ORLA");
    EXPECT_FALSE(QCoreApplication::organizationDomain().isEmpty());
    // With a style sheet the application style is the sheet's style wrapped around Fusion.
    QStyle* style = QApplication::style();
    if (style->objectName().isEmpty())
        style = style->findChild<QStyle*>();
    ASSERT_TRUE(style);
    EXPECT_EQ(style->objectName(), "fusion");
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles));
    const QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    EXPECT_EQ(format.majorVersion(), 4);
    EXPECT_EQ(format.minorVersion(), 5);
    EXPECT_EQ(format.profile(), QSurfaceFormat::CompatibilityProfile);
    EXPECT_TRUE(app->styleSheet().contains("#25344b"));
    EXPECT_TRUE(app->styleSheet().contains(":/Tarvex/data/icon/open.png"));
    EXPECT_TRUE(QFile::exists(":/Tarvex/data/icon/open.png"));
    EXPECT_FALSE(QPixmap(":/Tarvex/data/image/splash.png").isNull());
    EXPECT_EQ(gui->getTabWidget()->tabText(gui->getTabWidget()->currentIndex()), "3D");
}

TEST(QKelvoApp, WindowArrangesDockTabsAndLog)
{
    TarvexGUI* gui = TarvexGUI::getInstance();
    ASSERT_TRUE(gui);
    LOG << "a line for the log pane";
    QCoreApplication::processEvents();
    const QRect dock = gui->getDockWidget()->geometry();
    const QRect tabs = gui->getTabWidget()->geometry();
    QSplitter* splitter = gui->getSplitter();
    const QRect log = splitter->widget(1)->geometry();
    EXPECT_TRUE(gui->getDockWidget()->isVisible());
    EXPECT_TRUE(splitter->widget(1)->isVisible());
    // Dock on the left of the central area; the log under the tabs, about 5/105 of the height.
    EXPECT_LE(dock.right(), gui->centralWidget()->geometry().left());
    EXPECT_LE(tabs.bottom(), log.top());
    const double share = double(log.height()) / (log.height() + tabs.height());
    EXPECT_GT(share, 0.02);
    EXPECT_LT(share, 0.15);
    // The window as a picture, kept beside the test program for a look.
    const QImage shot = gui->grab().toImage();
    EXPECT_FALSE(shot.isNull());
    shot.save(QCoreApplication::applicationDirPath() + "/shell_app_window.png");
}

TEST(QKelvoApp, LoadStyleSheetAppends)
{
    QKelvoApp* app = QKelvoApp::getApp();
    const QString base = app->styleSheet();
    auto write = [](const QString& name, const QByteArray& bytes) {
        QFile f(name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return name;
    };
    const QString plain = write("a.qss", "QLabel { color: red; }\n");
    const QString withNul = write("nul.qss", QByteArray("QLabel { color: blue; }\n\0QLabel { x }", 37));
    const QString latin1 = write("latin1.qss", "/* caf\xe9 */\n");
    struct Case
    {
        const char* name;
        QStringList files;
        QString appended;
    };
    const Case cases[] = {
        { "twice", { plain, plain }, "QLabel { color: red; }\nQLabel { color: red; }\n" },
        { "missing", { "no-such.qss" }, "" },
        { "NUL ends the text", { withNul }, "QLabel { color: blue; }\n" },
        { "Latin-1", { latin1 }, QString::fromUtf8("/* café */\n") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->setStyleSheet(base);
        for (const QString& f : c.files)
            app->loadStyleSheet(f);
        EXPECT_EQ(app->styleSheet(), base + c.appended);
    }
    app->setStyleSheet(base);
}

TEST(QKelvoApp, LastDirectorySurvivesAFreshSettingsObject)
{
    {
        QSettings settings;
        settings.setValue("last_directory", "/tmp/somewhere");
    }
    EXPECT_EQ(QSettings().value("last_directory").toString(), "/tmp/somewhere");
    EXPECT_EQ(QSettings().organizationName(), "ORLA");
    EXPECT_EQ(QSettings().applicationName(), "Tarvex");
}

TEST(QKelvoApp, ShaderCipherThroughTheApplication)
{
    QKelvoApp* app = QKelvoApp::getApp();
    QFile f("x.glsl");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("void main(){}");
    f.close();
    EXPECT_EQ(app->decodeShaderFile("x.glsl"), "wrong");
    app->encodeShaderFile("x.glsl");
    EXPECT_EQ(app->decodeShaderFile("x.glsl"), "void main(){}");
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    tarvex::test::enterPrivateWorkingDirectory();
    std::vector<char*> args(argv, argv + argc);
    char qtOption[] = "-nograb";
    char glutOption[] = "-gldebug";
    args.push_back(qtOption);
    args.push_back(glutOption);
    args.push_back(nullptr);
    int count = int(args.size()) - 1;
    int result = 1;
    {
        auto* app = new QKelvoApp(count, args.data());
        result = RUN_ALL_TESTS();
        delete app;
    }
    // Everything the application object made is gone with it.
    if (TarvexGUI::getInstance() || Scene::getInstance() || MsgLogger::getInstance()) {
        std::fprintf(stderr, "QKelvoApp left a main window, scene or log window behind\n");
        result = 1;
    }
    tarvex::test::leavePrivateWorkingDirectory();
    return result;
}
