// Saving over a file through a temporary file beside it: a write that fails part-way (a file
// size limit standing in for a full disk) keeps the old file byte for byte and leaves no
// temporary file; permissions, links, folders and a writer that removes its own output.
#include "LoaderTestSupport.h"
#include "support/FailingWrites.h"

#include "scene/model/FileReplacement.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using tarvex::test::strayEntries;
using tarvex::test::writeWithFileSizeLimit;

namespace {

class FileReplacementTest : public ::testing::Test
{
protected:
    QString dir = loadertest::freshFolder(QStringLiteral("replace"));
    QString at(const char* name) const { return dir + QLatin1Char('/') + QString::fromLatin1(name); }
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    static void put(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
};

} // namespace

TEST_F(FileReplacementTest, ReplacesContentsKeepingPermissionsAndLeavesNothingBeside)
{
    put(at("old.txt"), QByteArray(5000, 'o'));
    ASSERT_EQ(::chmod(QFile::encodeName(at("old.txt")).constData(), 0640), 0);
    QString error;
    ASSERT_TRUE(replaceFileContents(at("old.txt"), "new\n", &error)) << error.toStdString();
    EXPECT_EQ(read(at("old.txt")), QByteArray("new\n"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(at("old.txt")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(strayEntries(dir, {QStringLiteral("old.txt")}), QStringList());

    ASSERT_TRUE(replaceFileContents(at("fresh.txt"), "", &error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(at("fresh.txt")).isFile());
    EXPECT_EQ(QFileInfo(at("fresh.txt")).size(), 0);
}

TEST_F(FileReplacementTest, WriteFailingPartWayKeepsTheOldFileByteForByte)
{
    QByteArray old;
    for (int i = 0; i < 300; ++i)
        old += QByteArray::number(i) + " old line\n";
    put(at("data.txt"), old);
    const QByteArray bigger(64 * 1024, 'n');

    struct Case
    {
        const char* name;
        std::function<bool()> write;
    };
    const Case cases[] = {
        {"one buffer", [&] { return replaceFileContents(at("data.txt"), bigger); }},
        {"many writes, then commit",
            [&] {
                FileReplacement file(at("data.txt"));
                for (int i = 0; i < 64; ++i)
                    file.write(bigger.constData(), 1024); // results ignored: commit must still refuse
                return file.commit();
            }},
    };
    for (const Case& c : cases) {
        const auto r = writeWithFileSizeLimit(16 * 1024, c.write);
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_FALSE(r.returned) << c.name;
        EXPECT_EQ(read(at("data.txt")), old) << c.name;
        EXPECT_EQ(strayEntries(dir, {QStringLiteral("data.txt")}), QStringList()) << c.name;
    }
}

TEST_F(FileReplacementTest, RefusedPlacesKeepWhatIsThere)
{
    put(at("kept.txt"), "kept");
    ASSERT_TRUE(QDir(dir).mkdir(QStringLiteral("folder.txt")));
    struct Case
    {
        const char* name;
        QString target;
    };
    const Case cases[] = {
        {"missing folder", at("no/such/folder/x.txt")},
        {"a folder of that name", at("folder.txt")},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(replaceFileContents(c.target, "x", &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
    EXPECT_TRUE(QFileInfo(at("folder.txt")).isDir());
    EXPECT_EQ(strayEntries(dir, {QStringLiteral("kept.txt"), QStringLiteral("folder.txt")}), QStringList());

    // A read-only folder: nothing can be created beside the file, which stays.
    if (::geteuid() != 0) {
        ASSERT_TRUE(QDir(dir).mkdir(QStringLiteral("locked")));
        put(at("locked/a.txt"), "a");
        ASSERT_EQ(::chmod(QFile::encodeName(at("locked")).constData(), 0555), 0);
        FileReplacement file(at("locked/a.txt"));
        EXPECT_FALSE(file.isOpen());
        EXPECT_FALSE(file.write("b", 1));
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(read(at("locked/a.txt")), QByteArray("a"));
        ::chmod(QFile::encodeName(at("locked")).constData(), 0755);
    }
}

TEST_F(FileReplacementTest, WriterThatRemovesItsOutputFailsTheCommit)
{
    put(at("mesh.vtk"), "old");
    FileReplacement file(at("mesh.vtk"));
    ASSERT_TRUE(file.isOpen());
    EXPECT_TRUE(file.tempPath().endsWith(QLatin1String(".vtk")));
    EXPECT_TRUE(QFileInfo(file.tempPath()).fileName().startsWith(QLatin1Char('.')));
    EXPECT_EQ(QFileInfo(file.tempPath()).absolutePath(), QFileInfo(at("mesh.vtk")).absolutePath());
    ASSERT_TRUE(QFile::remove(file.tempPath()));
    EXPECT_FALSE(file.commit());
    EXPECT_FALSE(file.errorString().isEmpty());
    EXPECT_EQ(read(at("mesh.vtk")), QByteArray("old"));
    EXPECT_EQ(strayEntries(dir, {QStringLiteral("mesh.vtk")}), QStringList());
}

TEST_F(FileReplacementTest, NodeThatIsNoFileIsNeverReplaced)
{
    // A pipe is refused; it must stay a pipe, not become a plain file renamed over it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(at("pipe")).constData(), 0600), 0);
    QString error;
    EXPECT_FALSE(replaceFileContents(at("pipe"), "x", &error));
    EXPECT_FALSE(error.isEmpty());
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(at("pipe")).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(strayEntries(dir, {QStringLiteral("pipe")}), QStringList());
}

TEST_F(FileReplacementTest, LinkStaysALinkAndItsFileIsReplaced)
{
    ASSERT_TRUE(QDir(dir).mkdir(QStringLiteral("real")));
    put(at("real/points.txt"), "old");
    ASSERT_TRUE(QFile::link(at("real/points.txt"), at("link.txt")));
    ASSERT_TRUE(replaceFileContents(at("link.txt"), "new"));
    EXPECT_TRUE(QFileInfo(at("link.txt")).isSymLink());
    EXPECT_EQ(read(at("real/points.txt")), QByteArray("new"));
    EXPECT_EQ(strayEntries(at("real"), {QStringLiteral("points.txt")}), QStringList());
}
