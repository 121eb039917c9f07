// The real launcher, copied with a plug-in that quits with code 3 once the event loop runs,
// started in fresh working directories.
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace {

struct LauncherRun
{
    int exitCode = -1;
    bool finished = false;
    QByteArray errors;
};

LauncherRun runLauncher(const QString& workingDirectory)
{
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("LIBGL_ALWAYS_SOFTWARE", "1");
    // The launcher's own leaks are checked in the application test's process; here a plug-in
    // of Qt, unloaded before the leak check runs, would be reported with no module to suppress.
    env.insert("ASAN_OPTIONS", "detect_leaks=0:detect_odr_violation=2");
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(TARVEX_LAUNCHER_COPY), QStringList());
    LauncherRun run;
    run.finished = process.waitForFinished(120000);
    run.exitCode = process.exitCode();
    run.errors = process.readAllStandardError();
    return run;
}

TEST(Launcher, PreparesImagesAndExitsWithTheLoopsCode)
{
    ASSERT_TRUE(qEnvironmentVariableIsSet("DISPLAY")) << "the launcher needs a display";
    struct Case
    {
        const char* name;
        int prepare; // 0 nothing, 1 a file "images", 2 a folder "images" with a file in it
    };
    const Case cases[] = {{"images missing", 0}, {"images is a file", 1}, {"images is a folder", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = QDir::current().absoluteFilePath(QString("run_%1").arg(c.prepare));
        QDir().mkpath(dir);
        if (c.prepare == 1) {
            QFile f(dir + "/images");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("keep");
        } else if (c.prepare == 2) {
            QDir().mkpath(dir + "/images");
            QFile f(dir + "/images/old.png");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        const LauncherRun run = runLauncher(dir);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 3) << run.errors.toStdString();
        const QFileInfo images(dir + "/images");
        if (c.prepare == 1) {
            EXPECT_TRUE(images.isFile());
            EXPECT_EQ(tarvex::test::readFile((dir + "/images").toStdString()), "keep");
        } else {
            EXPECT_TRUE(images.isDir());
        }
        if (c.prepare == 2) {
            EXPECT_TRUE(QFile::exists(dir + "/images/old.png"));
        }
        const std::string log = tarvex::test::readFile((dir + "/logger.txt").toStdString());
        EXPECT_NE(log.find("Exit Module: (author: Test, version: 1)"), std::string::npos);
        const size_t drawn = log.find("exit module: first frame drawn");
        EXPECT_NE(drawn, std::string::npos);
        EXPECT_NE(log.find("exit module: quitting with 3", drawn == std::string::npos ? 0 : drawn), std::string::npos);
    }
}

} // namespace
