/*
 * Drives the fiducial tool without the main window: its "Create" buttons make the source and
 * target clouds, its check boxes choose what a pick does, and onPicked is called directly with an
 * object id, a primitive index and a position. The fixture gives each test a fresh Scene and tool,
 * and deletes fiducial-reg.txt first, so file checks see only what "Apply" wrote. "Apply" turns
 * the paired points into a 4 x 4 motion, writes it as four text rows to fiducial-reg.txt and shows
 * the residual and the matrix in the text box. The tests cover the click rules, the fit, the file
 * text, tab order and the failure paths.
 */
#include "tools/fiducial/FiducialRegTool.h"

#include "robotics/registration/RegistrationFixtures.h"
#include "scene/Scene.h"
#include "scene/pointsets/PointCloudObject.h"
#include "views/editors/NodeSelector.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <memory>

namespace {

// Reads the points in the cloud's own stored coordinates, in index order.
std::vector<Eigen::Vector3d> pointsOf(PointSetObject* cloud)
{
    std::vector<Eigen::Vector3d> out;
    for (unsigned i = 0; i < cloud->getNumOfPoints(); ++i) {
        double p[3];
        cloud->getPoint(i, p);
        out.emplace_back(p[0], p[1], p[2]);
    }
    return out;
}

class FiducialTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A file left by an earlier test would let the file checks pass without "Apply" writing
        // anything.
        QFile::remove("fiducial-reg.txt");
        scene = std::make_unique<Scene>(nullptr);
        tool = new FiducialRegTool(nullptr);
    }
    void TearDown() override
    {
        // The tool goes before the scene that holds the clouds it created.
        delete tool;
        scene.reset();
    }

    void check(const char* box)
    {
        // An empty name would match any QCheckBox child in findChild, so "" has to mean "check
        // nothing" rather than checking whichever box comes first.
        if (*box)
            tool->findChild<QCheckBox*>(box)->setChecked(true);
    }
    void click(const char* button) { QTest::mouseClick(tool->findChild<QPushButton*>(button), Qt::LeftButton); }
    QString text() const { return tool->findChild<QTextEdit*>("textEdit")->toPlainText(); }
    PointSetObject* currentSource() const
    {
        return qobject_cast<PointSetObject*>(tool->sourceSelector()->getCurrentNode());
    }
    PointSetObject* currentTarget() const
    {
        return qobject_cast<PointSetObject*>(tool->targetSelector()->getCurrentNode());
    }
    void addPairs(const std::vector<Eigen::Vector3d>& src, const std::vector<Eigen::Vector3d>& dst)
    {
        // Each "Create" press makes a new cloud and makes it the current one in its selector,
        // which is what currentSource and currentTarget return afterwards.
        click("pushButton_src");
        click("pushButton_target");
        // Adding a point needs a pick on some object rather than the background (id 0), and
        // ClickTable shows the clicked object does not matter; so the source's id serves for both
        // lists.
        const unsigned id = currentSource()->getId();
        check("checkBox_src");
        for (const auto& p : src)
            tool->onPicked(id, 0, p.data());
        // Checking the target box turns the source box off by itself; addPairs relies on that,
        // because it never unchecks the source box.
        check("checkBox_target");
        for (const auto& p : dst)
            tool->onPicked(id, 0, p.data());
    }

    std::unique_ptr<Scene> scene;
    FiducialRegTool* tool = nullptr;
};

} // namespace

// What one click does, by the checked box, the selections and the clicked object.
TEST_F(FiducialTest, ClickTable)
{
    const double pos[3] = {1.5, -2, 3};
    struct Case
    {
        const char* name;
        const char* box; // "" for none
        bool withSource, withTarget;
        int clicked; // 0 background, 1 the source, 2 the target, 3 another object
        int primitive;
        // Every case starts with two points in each cloud, so 3 means one point added and 1 means
        // one point removed.
        size_t sourceAfter, targetAfter, otherAfter; // from 2, 2, 2 points
    };
    // For example, "delete on the target" picks primitive 1 of dst, so point 1 goes and dst keeps
    // (5, 5, 5). "delete past the end" picks index 7 of a two-point cloud and nothing changes.
    const Case cases[] = {
        {"no box", "", true, true, 3, 0, 2, 2, 2},
        {"background, add source", "checkBox_src", true, true, 0, 0, 2, 2, 2},
        {"add source", "checkBox_src", true, true, 3, 0, 3, 2, 2},
        {"add source without a source", "checkBox_src", false, true, 3, 0, 0, 2, 2},
        {"add target", "checkBox_target", true, true, 3, 0, 2, 3, 2},
        {"delete on the source", "checkBox_delete", true, true, 1, 0, 1, 2, 2},
        {"delete on the target", "checkBox_delete", true, true, 2, 1, 2, 1, 2},
        {"delete on another object", "checkBox_delete", true, true, 3, 0, 2, 2, 2},
        {"delete past the end", "checkBox_delete", true, true, 1, 7, 2, 2, 2},
    };
    for (const Case& c : cases) {
        auto* src = new PointCloudObject;
        src->setPointCloud({0, 0, 0, 1, 1, 1});
        auto* dst = new PointCloudObject;
        dst->setPointCloud({5, 5, 5, 6, 6, 6});
        auto* other = new PointCloudObject;
        other->setPointCloud({9, 9, 9, 8, 8, 8});
        for (PointCloudObject* o : {src, dst, other})
            scene->addPolyData(o, false);
        // A null selection is how "add source without a source" leaves the tool with no current
        // source cloud.
        tool->sourceSelector()->setCurrentNode(c.withSource ? src : nullptr);
        tool->targetSelector()->setCurrentNode(c.withTarget ? dst : nullptr);
        // Clears the box the previous case checked, so each case runs with only its own box on.
        for (QCheckBox* b : tool->findChildren<QCheckBox*>())
            b->setChecked(false);
        check(c.box);
        // Index 0 is the background: a pick with id 0 adds and deletes nothing.
        const unsigned ids[] = {0u, src->getId(), dst->getId(), other->getId()};
        tool->onPicked(ids[c.clicked], c.primitive, pos);
        // With no source selected, sourceAfter is not used: src is not the tool's cloud, so it has
        // to keep its two points.
        const size_t expectedSource = c.withSource ? c.sourceAfter : 2;
        EXPECT_EQ(src->getNumOfPoints(), expectedSource) << c.name;
        EXPECT_EQ(dst->getNumOfPoints(), c.targetAfter) << c.name;
        EXPECT_EQ(other->getNumOfPoints(), c.otherAfter) << c.name;
        if (std::string(c.name) == "add source") {
            EXPECT_EQ(pointsOf(src).back(), Eigen::Vector3d(1.5, -2, 3));
        }
        if (std::string(c.name) == "delete on the target") {
            EXPECT_EQ(pointsOf(dst).front(), Eigen::Vector3d(5, 5, 5));
        }
        // Drops this case's clouds so the next case starts with three fresh ones.
        scene->clearAllPolyData();
    }
}

// "Create" twice leaves two clouds of that name; the second is current and gets the clicks,
// its first click making its point list.
TEST_F(FiducialTest, CreateTwice)
{
    click("pushButton_src");
    PointSetObject* first = currentSource();
    // A second press makes another cloud rather than reusing the first.
    click("pushButton_src");
    PointSetObject* second = currentSource();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    int named = 0;
    for (PointSetObject* o : scene->getPolyDataCollection())
        named += QString::fromUtf8(o->getName()) == "source-fiducials";
    EXPECT_EQ(named, 2);
    check("checkBox_src");
    const double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    // The id names the first cloud, yet the points land in the second: adding goes by the
    // selection, not by the object that was picked.
    tool->onPicked(first->getId(), 0, a);
    tool->onPicked(first->getId(), 0, b);
    EXPECT_EQ(first->getNumOfPoints(), 0u);
    EXPECT_EQ(pointsOf(second), (std::vector<Eigen::Vector3d> {{1, 2, 3}, {4, 5, 6}}));
}

// Four pairs under a known motion: the file holds it (read by numpy), the text box the fit.
TEST_F(FiducialTest, FourPairsGiveTheMotion)
{
    // A motion of 25 degrees about (1, -1, 2) followed by the shift (10, -4, 7.5); the four source
    // points are not coplanar, so the fit has only one answer.
    const Eigen::Matrix4d motion = regtest::pose(25, {1, -1, 2}, {10, -4, 7.5});
    const std::vector<Eigen::Vector3d> src = {{0, 0, 0}, {50, 0, 0}, {0, 40, 0}, {10, 20, 30}};
    std::vector<Eigen::Vector3d> dst;
    for (const auto& p : src)
        dst.push_back(regtest::apply(motion, p));
    addPairs(src, dst);
    click("pushButton_apply");
    EXPECT_TRUE(text().startsWith("residual: ")) << text().toStdString();

    QFile file("fiducial-reg.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(content.endsWith('\n'));
    // Together with the final break this gives exactly four rows and no blank line, which
    // np.loadtxt reads as a 4 x 4 array.
    EXPECT_EQ(content.count('\n'), 4);
    // The path goes in as a JSON argument, so the Python script itself stays the same for any
    // working directory.
    const QJsonObject out = regtest::runPython("import json, sys, numpy as np\n"
                                               "p = json.load(open(sys.argv[1]))['path']\n"
                                               "print(json.dumps({'m': np.loadtxt(p).tolist()}))\n",
        QJsonObject {{"path", QFileInfo(file).absoluteFilePath()}});
    const Eigen::MatrixXd m = regtest::matrixFrom(out["m"]);
    ASSERT_EQ(m.rows(), 4);
    ASSERT_EQ(m.cols(), 4);
    // The file has to give back the motion the target points were made with, to 1e-5 in every
    // entry.
    EXPECT_LT((m - motion).cwiseAbs().maxCoeff(), 1e-5);
}

TEST_F(FiducialTest, IdenticalFiducialsGiveIdentityAndZeroResidual)
{
    const std::vector<Eigen::Vector3d> pts = {{0, 0, 0}, {50, 0, 0}, {0, 40, 0}, {10, 20, 30}};
    addPairs(pts, pts);
    click("pushButton_apply");
    // Rounding leaves a residual and off-diagonal entries of order 1e-14, printed as such.
    const QStringList lines = text().split('\n');
    // One residual line plus four matrix rows.
    ASSERT_EQ(lines.size(), 5) << text().toStdString();
    ASSERT_TRUE(lines[0].startsWith("residual: "));
    // mid(10) skips the ten characters of "residual: ".
    EXPECT_LT(lines[0].mid(10).toDouble(), 1e-9);
    QFile file("fiducial-reg.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(file.readAll()).split('\n');
    ASSERT_EQ(rows.size(), 5); // four rows and what follows the final break
    for (int r = 0; r < 4; ++r) {
        const QStringList entries = rows[r].split(' ', Qt::SkipEmptyParts);
        ASSERT_EQ(entries.size(), 4);
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(entries[c].toDouble(), r == c ? 1.0 : 0.0, 1e-12) << r << "," << c;
    }
}

// Two pairs fit nothing: the file keeps its content and the text says why.
TEST_F(FiducialTest, TwoPairsLeaveTheFileAlone)
{
    {
        // The file is closed at the end of this scope, so its content is on disk before "Apply"
        // runs.
        QFile file("fiducial-reg.txt");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("earlier result\n");
    }
    addPairs({{0, 0, 0}, {1, 0, 0}}, {{0, 0, 0}, {1, 0, 0}});
    click("pushButton_apply");
    // With fewer than three pairs nothing is fitted, and the message is the whole text.
    EXPECT_EQ(text(), "need at least 3 fiducial pairs");
    QFile file("fiducial-reg.txt");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("earlier result\n"));
}

// Tab goes row by row (each list, then its "Create"; the boxes after the source row), and the
// source row's "Create" is the button Return presses when the dialog opens.
TEST_F(FiducialTest, TabOrderAndDefaultButton)
{
    // Lists the stops in the order Tab moves through them.
    const auto button = [this](const char* name) { return tool->findChild<QPushButton*>(name); };
    const std::vector<QWidget*> expected = {
        tool->sourceSelector()->comboBox(),
        button("pushButton_src"),
        tool->findChild<QCheckBox*>("checkBox_src"),
        tool->findChild<QCheckBox*>("checkBox_target"),
        tool->findChild<QCheckBox*>("checkBox_delete"),
        tool->targetSelector()->comboBox(),
        button("pushButton_target"),
        button("pushButton_apply"),
        tool->findChild<QTextEdit*>("textEdit"),
    };
    std::vector<QWidget*> tabStops;
    // Walks the focus chain once, from the widget after the tool back round to the tool, and keeps
    // only the widgets Tab can reach.
    for (QWidget* w = tool->nextInFocusChain(); w != tool; w = w->nextInFocusChain())
        if (w->focusPolicy() & Qt::TabFocus)
            tabStops.push_back(w);
    EXPECT_EQ(tabStops, expected);

    tool->show();
    // Checked after show(), the state a user sees when the tool opens.
    EXPECT_TRUE(button("pushButton_src")->isDefault());
    EXPECT_FALSE(button("pushButton_target")->isDefault());
    EXPECT_FALSE(button("pushButton_apply")->isDefault());
}

// The same file text whatever the widths: one width, right-aligned, a final line break.
TEST(FiducialMatrixText, AlignedRowsWithFinalBreak)
{
    // The widest entry, -123.456, is eight characters, so every entry is padded on the left to
    // eight, and 1e-9 is printed as "1e-09" behind three spaces.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = -123.456;
    m(1, 3) = 1e-9;
    EXPECT_EQ(FiducialRegTool::matrixFileText(m), "       1        0        0 -123.456\n"
                                                  "       0        1        0    1e-09\n"
                                                  "       0        0        1        0\n"
                                                  "       0        0        0        1\n");
}

// A file that cannot be written is logged; the fit is still shown.
TEST_F(FiducialTest, UnwritableFileIsLoggedAndTheFitShown)
{
    // A directory with the file's name makes opening it for writing fail.
    ASSERT_TRUE(QDir().mkpath("fiducial-reg.txt"));
    const std::vector<Eigen::Vector3d> pts = {{0, 0, 0}, {50, 0, 0}, {0, 40, 0}};
    addPairs(pts, pts);
    click("pushButton_apply");
    EXPECT_TRUE(text().startsWith("residual: "));
    QFile log("logger.txt");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // The log entry has to name the file it could not write.
    EXPECT_TRUE(QString::fromUtf8(log.readAll()).contains(" : cannot write fiducial-reg.txt"));
    // QFile::remove in the next SetUp cannot delete a directory, so it is removed here.
    QDir("fiducial-reg.txt").removeRecursively();
}
