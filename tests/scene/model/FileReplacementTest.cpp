// Saving over a file through a temporary file beside it: a write that fails part-way (a file
// size limit, or a full disk) keeps the old file byte for byte and leaves no temporary file and
// says why in plain words; permissions, owner and group, read-only files and folders, links and
// chains of links, pipes, folders and a writer that removes its own output.
#include "LoaderTestSupport.h"
#include "support/FailingWrites.h"
#include "support/SaveTargets.h"
#include "support/SyscallTrace.h"

#include "scene/model/FileReplacement.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using tarvex::test::SaveTarget;
using tarvex::test::strayEntries;
using tarvex::test::writeOnFullDisk;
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

// The rename that replaces the file is an entry of its folder: the folder is brought to the disk
// after it, or a power cut could give the old name back after the save said it was done.
TEST_F(FileReplacementTest, FolderReachesTheDiskAfterTheRename)
{
    put(at("kept.txt"), "old");
    const QStringList trace = tarvex::test::tracedCalls(
        [&] { replaceFileContents(at("kept.txt"), "new"); }, "openat,fsync,rename,close", at("trace.txt"));
    const int renamed = tarvex::test::traceLine(trace, QStringLiteral("rename("),
        {QStringLiteral("/.kept.txt.saving-"), QStringLiteral("\"%1\") = 0").arg(at("kept.txt"))});
    ASSERT_GE(renamed, 0) << trace.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(tarvex::test::folderSyncedIn(trace, renamed + 1, trace.size(), dir))
        << trace.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(read(at("kept.txt")), QByteArray("new"));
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

TEST_F(FileReplacementTest, ReadOnlyPlacesLinksAndPipes)
{
    const std::vector<SaveTarget> targets = tarvex::test::makeSaveTargets(QFile::encodeName(dir).toStdString(), ".txt");
    ASSERT_FALSE(targets.empty()) << "the fixtures could not be made";
    for (const SaveTarget& t : targets) {
        const QString path = QFile::decodeName(QByteArray::fromStdString(t.path));
        QString error;
        const bool saved = replaceFileContents(path, "new\n", &error);
        if (!t.replaced) {
            EXPECT_TRUE(error.contains(QString::fromStdString(t.reason))) << t.name << ": " << error.toStdString();
        }
        EXPECT_EQ(tarvex::test::checkSaveTarget(t, saved), "") << t.name;
    }
}

TEST_F(FileReplacementTest, RefusedBeforeAnythingIsWritten)
{
    // A read-only file is refused when the object is made, so a path-taking writer never runs.
    put(at("kept.nii"), "kept");
    ASSERT_EQ(::chmod(QFile::encodeName(at("kept.nii")).constData(), 0444), 0);
    FileReplacement file(at("kept.nii"));
    EXPECT_FALSE(file.isOpen());
    EXPECT_TRUE(file.tempPath().isEmpty());
    EXPECT_EQ(file.errorString(), QStringLiteral("the file is read-only"));
    EXPECT_FALSE(file.write("b", 1));
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(read(at("kept.nii")), QByteArray("kept"));
    EXPECT_EQ(strayEntries(dir, {QStringLiteral("kept.nii")}), QStringList());
}

TEST_F(FileReplacementTest, FullDiskIsToldInPlainWords)
{
    put(at("data.txt"), "old");
    struct Case
    {
        const char* name;
        std::function<bool()> write;
    };
    const Case cases[] = {
        {"byte writer",
            [&] {
                QString error;
                const bool ok = replaceFileContents(at("data.txt"), QByteArray(4096, 'n'), &error);
                LOG << error;
                return ok;
            }},
        // A library that stops short without a word: the room it lacked is asked for.
        {"path writer",
            [&] {
                FileReplacement file(at("data.txt"));
                LOG << file.whyNoRoomFor(1 << 20);
                return false;
            }},
    };
    for (const Case& c : cases) {
        const auto r = writeOnFullDisk(c.write);
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_FALSE(r.returned) << c.name;
        EXPECT_EQ(r.log, QStringList {QStringLiteral("the disk is full")}) << c.name;
        EXPECT_EQ(read(at("data.txt")), QByteArray("old")) << c.name;
        EXPECT_EQ(strayEntries(dir, {QStringLiteral("data.txt")}), QStringList()) << c.name;
    }
    // With room, the question has no answer.
    FileReplacement file(at("data.txt"));
    EXPECT_EQ(file.whyNoRoomFor(4096), QString());
}

TEST_F(FileReplacementTest, AnotherUsersFileOrFolderIsNoPermission)
{
    // Root may write anything; a plain user ("nobody", which a root test run becomes in a child)
    // may not change root's file nor add one to root's folder, though each has write bits. The
    // folder is made in /tmp, which everybody may pass through (the test's own folder may not be).
    // The suite runs as root (scripts/test.sh installs its packages as root); without root the
    // case cannot become another user, and fails rather than passing unseen.
    ASSERT_EQ(::geteuid(), 0u) << "needs root, to save as another user";
    QTemporaryDir owned(QStringLiteral("/tmp/tarvex-roots-XXXXXX"));
    ASSERT_TRUE(owned.isValid());
    const QString folder = owned.path();
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    const QString file = folder + QStringLiteral("/roots.txt");
    put(file, "root's");
    ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    const auto asNobody = [](int) { return ::setgid(65534) == 0 && ::setuid(65534) == 0; };
    struct Case
    {
        const char* name;
        QString target;
        const char* reason;
    };
    const Case cases[] = {
        {"root's file", file, "no permission to change the file"},
        {"a new file in root's folder", folder + QStringLiteral("/new.txt"), "no permission to write in the folder"},
    };
    for (const Case& c : cases) {
        const auto r = tarvex::test::writeInLimitedChild(asNobody, [&] {
            QString error;
            const bool ok = replaceFileContents(c.target, "nobody's", &error);
            LOG << error;
            return ok;
        });
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_FALSE(r.returned) << c.name;
        ASSERT_EQ(r.log.size(), 1) << c.name;
        EXPECT_EQ(r.log.first(), QLatin1String(c.reason)) << c.name;
    }
    EXPECT_EQ(read(file), QByteArray("root's"));
    EXPECT_EQ(strayEntries(folder, {QStringLiteral("roots.txt")}), QStringList());
}

// A file of another user, shared with a group through its group's write bit, saved by a member
// of the group: the saver cannot give the new file to the owner, but the file stays the group's
// with its permissions, so the group can still write it.
TEST_F(FileReplacementTest, GroupMembersSaveKeepsTheGroup)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root, to save as another user";
    constexpr uid_t kOwner = 65533, kSaver = 65534;
    constexpr gid_t kShared = 65530, kSaversOwn = 65534;
    QTemporaryDir owned(QStringLiteral("/tmp/tarvex-shared-XXXXXX"));
    ASSERT_TRUE(owned.isValid());
    const QByteArray folder = QFile::encodeName(owned.path());
    ASSERT_EQ(::chown(folder.constData(), kOwner, kShared), 0);
    ASSERT_EQ(::chmod(folder.constData(), 0775), 0);
    const QString file = owned.path() + QStringLiteral("/shared.txt");
    const QByteArray path = QFile::encodeName(file);
    put(file, "the owner's");
    ASSERT_EQ(::chown(path.constData(), kOwner, kShared), 0);
    ASSERT_EQ(::chmod(path.constData(), 0664), 0);

    const auto asGroupMember = [](int) {
        const gid_t groups[] = {kShared};
        return ::setgroups(1, groups) == 0 && ::setgid(kSaversOwn) == 0 && ::setuid(kSaver) == 0;
    };
    const auto r = tarvex::test::writeInLimitedChild(asGroupMember, [&] {
        QString error;
        const bool ok = replaceFileContents(file, "the member's", &error);
        if (!ok)
            LOG << error;
        return ok;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.returned) << r.log.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(read(file), QByteArray("the member's"));
    struct stat st;
    ASSERT_EQ(::stat(path.constData(), &st), 0);
    EXPECT_EQ(st.st_uid, kSaver) << "only root gives a file away";
    EXPECT_EQ(st.st_gid, kShared);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(strayEntries(owned.path(), {QStringLiteral("shared.txt")}), QStringList());
}
