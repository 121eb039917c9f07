/*
 * Checks the text form of a 4x4 result matrix, the files written from it, and a stiffness
 * schedule. matrixText prints each entry to the given number of significant digits and
 * right-aligns every entry to the width of the widest one. Rows are joined by newlines, with none
 * after the last row. writeMatrixFile returns false when it cannot write, and a write that fails
 * part way must leave the earlier file and no other entries behind. Files are written to relative
 * paths, and numpy reads them back to confirm that 15 digits round-trip the values.
 */
#include "ResultText.h"

#include "robotics/registration/PoseRegistration.h"
#include "support/FailingWrites.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fstream>

namespace {

Eigen::Matrix4d mixedMatrix()
{
    // A rigid motion with coefficients of very different printed widths.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The widths differ: "-123.456" has 8 characters, "1e-09" has 5 and "1" has 1, so the padding
    // of every column depends on the widest entry.
    m(0, 3) = -123.456;
    // This prints in exponent form at both precisions, so the small value does not widen the
    // columns.
    m(1, 3) = 1e-9;
    m(2, 3) = 1;
    return m;
}

QString readAll(const QString& path)
{
    QFile f(path);
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only be used in
    // functions returning void.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(f.readAll());
}

} // namespace

TEST(MatrixText, OneWidthRightAlignedNoFinalBreak)
{
    struct Case
    {
        int digits;
        QString expected;
    };
    // Widths: "-123.456" is the widest (8 characters) at both precisions.
    const Case cases[] = {
        {15, "       1        0        0 -123.456\n"
             "       0        1        0    1e-09\n"
             "       0        0        1        1\n"
             "       0        0        0        1"},
        {6, "       1        0        0 -123.456\n"
            "       0        1        0    1e-09\n"
            "       0        0        1        1\n"
            "       0        0        0        1"},
    };
    // Every entry fits within 6 significant digits, so both precisions give the same text.
    for (const Case& c : cases)
        EXPECT_EQ(matrixText(mixedMatrix(), c.digits), c.expected) << c.digits << " digits";
    // 15 digits keep what 6 digits round away.
    Eigen::Matrix4d m = mixedMatrix();
    m(0, 3) = 1.0 / 3.0;
    EXPECT_TRUE(matrixText(m, 15).contains("0.333333333333333"));
    // At 6 digits 1/3 prints as 0.333333, which has six threes, so a run of seven cannot appear.
    EXPECT_FALSE(matrixText(m, 6).contains("0.3333333"));
}

TEST(MatrixText, FilesReadBackByNumpy)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Rotates 0.3 rad about the normalised axis (1, 2, 3), so the inverse has non-trivial rotation
    // entries as well as translation entries.
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(-123.456, 1e-9, 7.25);
    ASSERT_TRUE(writeMatrixFile("m.txt", m, 15));
    ASSERT_TRUE(writeMatrixFile("inv.txt", inverseT(m), 15));
    // np.loadtxt still reads the last row without a trailing newline.
    EXPECT_FALSE(readAll("m.txt").endsWith('\n'));
    const std::string script = "import numpy as np\n"
                               "m = np.loadtxt('m.txt'); i = np.loadtxt('inv.txt')\n"
                               "assert m.shape == (4, 4) and i.shape == (4, 4)\n"
                               "print(abs(i @ m - np.eye(4)).max())\n";
    std::ofstream("check.py") << script;
    std::string out;
    // stderr is merged into out, so a failed numpy assert or shape check shows its traceback in
    // the failure message.
    ASSERT_EQ(tarvex::test::runCommand(std::string(tarvex::test::kDebianPython) + " check.py 2>&1", &out), 0) << out;
    EXPECT_LT(std::stod(out), 1e-11) << out;
}

TEST(MatrixText, UnwritablePlaceLeavesNothing)
{
    // A directory occupies the target name, so the file cannot be opened for writing.
    ASSERT_TRUE(QDir().mkpath("icp_matrix.txt"));
    EXPECT_FALSE(writeMatrixFile("icp_matrix.txt", mixedMatrix(), 15));
    // The failed write must neither remove nor replace the directory.
    EXPECT_TRUE(QFileInfo("icp_matrix.txt").isDir());
}

TEST(MatrixText, AWriteFailingPartWayKeepsTheOldFile)
{
    QDir().mkpath(QStringLiteral("full"));
    const QString path = QStringLiteral("full/icp_matrix.txt");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier result\n");
    }
    // The matrix text is 4 rows of 35 characters plus 3 newlines, 143 bytes in all. That exceeds
    // the 64-byte limit, so the write stops part way.
    const auto r = tarvex::test::writeWithFileSizeLimit(64, [&] { return writeMatrixFile(path, mixedMatrix(), 15); });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(r.returned);
    EXPECT_EQ(readAll(path), QStringLiteral("earlier result\n"));
    // Nothing but the original file may remain, for example no partly written copy.
    EXPECT_EQ(tarvex::test::strayEntries(QStringLiteral("full"), {QStringLiteral("icp_matrix.txt")}), QStringList());
}

TEST(StiffnessSchedule, EvenlySpacedFromLastToFirst)
{
    struct Case
    {
        const char* name;
        double from, to;
        int levels;
        std::vector<double> expected;
    };
    // Values run from `to` down to `from` in levels−1 equal steps. For 2..10 with 4 levels the
    // step is 8/3, giving 10, 22/3, 14/3, 2. With reversed bounds (5, 1) the list runs 1 to 5.
    const Case cases[] = {
        {"four levels", 2, 10, 4, {10, 22.0 / 3.0, 14.0 / 3.0, 2}},
        {"one level uses the upper value", 2, 10, 1, {10}},
        {"two levels", 5, 1, 2, {1, 5}},
        {"no level", 2, 10, 0, {}},
    };
    for (const Case& c : cases) {
        const std::vector<double> got = stiffnessSchedule(c.from, c.to, c.levels);
        // ASSERT stops here so the loop below never indexes past a shorter result.
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-12) << c.name << " level " << i;
    }
}
