// Entry of every test program. Each run gets its own temporary working directory and its own
// settings store, so "logger.txt" and "last_directory" never touch a user's files.
// The GUI entry (every `tarvex_add_test(... GUI ...)` program) also draws the GL driver's first
// frames before the tests, so that leak checking stays on for the whole program.
#include "support/CrashReport.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#ifdef TARVEX_TEST_GUI
#include "support/FirstFrames.h"

#include <QApplication>
#include <QSurfaceFormat>
#include <GL/freeglut.h>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    tarvex::test::reportCrashes();
    tarvex::test::enterPrivateWorkingDirectory();
#ifdef TARVEX_TEST_GUI
    // GL views need a 4.5 compatibility context; under xcb Qt only gives one when
    // deprecated functions are asked for too.
    QSurfaceFormat format;
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    QSurfaceFormat::setDefaultFormat(format);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    tarvex::test::beginUntrackedWarmUp();
#endif
    TestApplication app(argc, argv);
#ifdef TARVEX_TEST_GUI
    // The 3-D cursor's origin marker is a freeglut sphere; freeglut ends the process at its
    // first shape unless it was initialised (the application object does it at start).
    glutInit(&argc, argv);
    if (!tarvex::test::drawFirstFramesUntracked()) {
        tarvex::test::leavePrivateWorkingDirectory();
        return 1;
    }
#endif
    TestApplication::setOrganizationName("ORLA");
    TestApplication::setApplicationName("Tarvex");
    const int result = RUN_ALL_TESTS();
    tarvex::test::leavePrivateWorkingDirectory();
    return result;
}
