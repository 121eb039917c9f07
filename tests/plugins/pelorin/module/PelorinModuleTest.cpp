// The shape-matching panel as a user meets it: the real "Pelorin" plug-in loaded by the main
// window from this program's own "plugins" folder, driven through its form with QTest.
#include "robotics/registration/RegistrationFixtures.h"
#include "scene/model/Scene.h"
#include "scene/pointsets/MeshObject.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "shell/modules/ModuleWidget.h"
#include "views/editors/NodeSelector.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <functional>
#include <memory>
#include <random>

using regtest::Points;

namespace {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 120000)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

// A 4x4 text matrix read by numpy (an independent reader of the file).
Eigen::Matrix4d loadByNumpy(const QString& file)
{
    const QJsonObject out = regtest::runPython(
        "import json, sys, numpy as np\n"
        "p = json.load(open(sys.argv[1]))['path']\n"
        "print(json.dumps({'m': np.loadtxt(p).tolist()}))\n",
        QJsonObject{{"path", QFileInfo(file).absoluteFilePath()}});
    const Eigen::MatrixXd m = regtest::matrixFrom(out["m"]);
    EXPECT_EQ(m.rows(), 4);
    EXPECT_EQ(m.cols(), 4);
    if (m.rows() != 4 || m.cols() != 4)
        return Eigen::Matrix4d::Constant(std::nan(""));
    return m;
}

Eigen::Vector3d worldPoint(PointSetObject* object, unsigned i)
{
    double p[3];
    object->getPoint(i, p);
    return regtest::apply(object->getModelMatrix(), Eigen::Vector3d(p[0], p[1], p[2]));
}

class PelorinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* f : {"icp_matrix.txt", "icp_matrix_inverse.txt", "cpd_rigid_matrix.txt",
                              "cpd_affine_matrix.txt"}) {
            QFile::remove(f);
            QDir(f).removeRecursively();
        }
        log = std::make_unique<MsgLogger>(nullptr);
        scene = std::make_unique<Scene>(nullptr);
        gui = std::make_unique<TarvexGUI>();
        log.release(); // the window's splitter owns the log window now
        module = gui->getModule("Pelorin");
        ASSERT_TRUE(module) << "the Pelorin plug-in was not loaded";
        gui->activeModule("Pelorin");
        gui->resize(900, 700);
        gui->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.get()));
        const QList<NodeSelector*> selectors = module->findChildren<NodeSelector*>();
        ASSERT_EQ(selectors.size(), 2);
        fixedSelector = selectors[0];
        movingSelector = selectors[1];
    }

    void TearDown() override
    {
        gui.reset();
        scene.reset();
    }

    template <class W> W* child(const char* name) const
    {
        W* w = module->findChild<W*>(name);
        EXPECT_TRUE(w) << name;
        return w;
    }
    QPushButton* button(const char* name) const { return child<QPushButton>(name); }
    QString field(const char* name) const { return child<QLineEdit>(name)->text(); }
    QStringList logOf(const char* name) const { return child<QTextEdit>(name)->toPlainText().split('\n'); }
    void click(const char* name) { QTest::mouseClick(button(name), Qt::LeftButton); }

    // The fixed cloud, posed, and a moving cloud that is the fixed one moved by `motion` in the
    // fixed object's frame: the registration's answer is `motion` itself.
    void makePair(const Points& points, const Eigen::Matrix4d& motion)
    {
        fixedPose = regtest::pose(30, {1, 1, 0}, {40, -20, 10});
        Points movingPoints;
        const Eigen::Matrix4d back = motion.inverse();
        for (const auto& p : points)
            movingPoints.push_back(regtest::apply(back, p));
        fixed = regtest::cloudOf(points).release();
        fixed->setName("fixed");
        fixed->setMatrix(fixedPose);
        moving = regtest::cloudOf(movingPoints).release();
        moving->setName("moving");
        moving->setMatrix(fixedPose);
        scene->addPolyData(fixed, false);
        scene->addPolyData(moving, false);
        fixedSelector->setCurrentNode(fixed);
        movingSelector->setCurrentNode(moving);
    }

    bool idle(const char* startButton, const char* caption)
    {
        return waitUntil([&] { return button(startButton)->text() == caption; });
    }

    PointSetObject* cloneObject() const { return scene->getPolyDataFromName("moving_clone"); }

    std::unique_ptr<MsgLogger> log;
    std::unique_ptr<Scene> scene;
    std::unique_ptr<TarvexGUI> gui;
    ModuleWidget* module = nullptr;
    NodeSelector* fixedSelector = nullptr;
    NodeSelector* movingSelector = nullptr;
    MeshObject* fixed = nullptr;
    MeshObject* moving = nullptr;
    Eigen::Matrix4d fixedPose;
};

const Eigen::Matrix4d kMotion = regtest::pose(10, {0.2, 1, 0.3}, {3, -4, 0});

} // namespace

TEST_F(PelorinTest, RigidICPThenCPDRecoverTheMotion)
{
    const Points points = regtest::spacedPoints(80, 50, 10);
    makePair(points, kMotion);

    // ---- rigid ICP with the form's defaults ----
    click("pushButton_ICPStart");
    EXPECT_EQ(button("pushButton_ICPStart")->text(), "ICP Running...");
    PointSetObject* clone = cloneObject();
    ASSERT_TRUE(clone);
    const float* colour = clone->getMaterialColor();
    EXPECT_EQ(colour[0], 1.0f);
    EXPECT_EQ(colour[1], 0.0f);
    EXPECT_EQ(colour[2], 0.0f);
    ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));

    const QStringList icpLog = logOf("textEdit_icp_info");
    const QRegularExpression iterationLine("^No\\. (\\d+) Iteration: time \\d+ ms, residual \\S+$");
    int iterations = 0;
    for (const QString& line : icpLog)
        if (iterationLine.match(line).hasMatch()) {
            ++iterations;
            EXPECT_EQ(iterationLine.match(line).captured(1).toInt(), iterations) << line.toStdString();
        }
    EXPECT_GT(iterations, 0);
    EXPECT_EQ(field("lineEdit_icp_iter"), QString::number(iterations));
    EXPECT_TRUE(icpLog.contains("Results have been writen into icp_matrix.txt"));
    EXPECT_TRUE(field("lineEdit_runtime").endsWith(" ms"));
    EXPECT_EQ(field("lineEdit_scale"), "1");

    // The clone is posed like the fixed object and lies on it in the world.
    EXPECT_LT((clone->getModelMatrix() - fixed->getModelMatrix()).norm(), 1e-12);
    double worst = 0;
    for (unsigned i = 0; i < points.size(); ++i)
        worst = std::max(worst, (worldPoint(clone, i) - worldPoint(fixed, i)).norm());
    EXPECT_LT(worst, 1e-4);

    const Eigen::Matrix4d icpMatrix = loadByNumpy("icp_matrix.txt");
    EXPECT_LT((icpMatrix - kMotion).cwiseAbs().maxCoeff(), 1e-5);
    const Eigen::Matrix4d icpInverse = loadByNumpy("icp_matrix_inverse.txt");
    EXPECT_LT((icpInverse * icpMatrix - Eigen::Matrix4d::Identity()).cwiseAbs().maxCoeff(), 1e-9);

    // ---- CPD, one run per type, each with its own clone ----
    child<QTabWidget>("RegistrationMode")->setCurrentIndex(1);
    struct Case {
        int type;
        const char* file; // "" for none
        bool scaleIsOne;
    };
    const Case cases[] = {{0, "cpd_rigid_matrix.txt", false}, {1, "cpd_affine_matrix.txt", true}, {2, "", true}};
    for (const Case& c : cases) {
        const size_t before = scene->getPolyDataCollection().size();
        child<QComboBox>("comboBox_cpd_type")->setCurrentIndex(c.type);
        child<QDoubleSpinBox>("doubleSpinBox_cpd_outlier")->setValue(0.0);
        child<QDoubleSpinBox>("doubleSpinBox_cpd_sigma2")->setValue(0.0); // start variance from the data
        // 80 points give the low-rank kernel only 8 eigenvectors, too few to follow the motion.
        child<QCheckBox>("checkBox_cpd_lra")->setChecked(false);
        click("pushButton_CPDStart");
        EXPECT_EQ(scene->getPolyDataCollection().size(), before + 1) << "one new clone per start";
        ASSERT_TRUE(idle("pushButton_CPDStart", "CPD Start")) << c.type;
        const QStringList cpdLog = logOf("textEdit_cpd_info");
        EXPECT_TRUE(cpdLog.filter(QRegularExpression("^No\\. \\d+ Iteration: BandWidth \\S+, E step time \\d+ ms, "
                                                     "M step time \\d+ ms, Loss \\S+$"))
                        .size() > 0)
            << c.type;
        EXPECT_TRUE(field("lineEdit_cpd_time").endsWith(" s"));
        if (c.scaleIsOne)
            EXPECT_EQ(field("lineEdit_cpd_scale"), "1") << c.type;
        else
            EXPECT_NEAR(field("lineEdit_cpd_scale").toDouble(), 1.0, 1e-4);
        if (*c.file) {
            EXPECT_TRUE(cpdLog.contains(QStringLiteral("Results have been writen into %1").arg(c.file)));
            const Eigen::Matrix4d m = loadByNumpy(c.file);
            // 6 significant digits.
            EXPECT_LT((m - kMotion).cwiseAbs().maxCoeff(), 1e-3) << c.file;
        }
        EXPECT_LT(field("lineEdit_cpd_residual").toDouble(), 0.05) << c.type;
    }
    EXPECT_FALSE(QFileInfo::exists("cpd_nonrigid_matrix.txt"));
}

namespace {

// Many points in a ball: rigid ICP needs many slow iterations from 10 degrees.
Points bigBall()
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-60, 60);
    Points out;
    while (out.size() < 40000) {
        const Eigen::Vector3d p(u(rng), u(rng), u(rng));
        if (p.norm() < 60)
            out.push_back(p);
    }
    return out;
}

} // namespace

// Either Abort ends whatever runs; only its own tab's texts change; nothing of the ended run
// arrives later.
TEST_F(PelorinTest, CPDAbortEndsAnICPRun)
{
    makePair(bigBall(), kMotion);
    child<QDoubleSpinBox>("doubleSpinBox_eps")->setValue(0.0);
    child<QSpinBox>("spinBox_maxiter")->setValue(1000);
    click("pushButton_ICPStart");
    ASSERT_TRUE(waitUntil([&] { return logOf("textEdit_icp_info").size() >= 2; })) << "no iteration arrived";
    click("pushButton_cpd_abort");
    EXPECT_EQ(logOf("textEdit_cpd_info"), QStringList{"CPD running abort!"});
    EXPECT_EQ(button("pushButton_ICPStart")->text(), "ICP Running...");
    EXPECT_EQ(button("pushButton_CPDStart")->text(), "CPD Start");
    const QStringList icpLog = logOf("textEdit_icp_info");
    // Abort returns once the run's thread has ended; whatever it had queued is handled now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(logOf("textEdit_icp_info"), icpLog) << "the ended run still delivered";
    EXPECT_EQ(field("lineEdit_icp_iter"), "");
    EXPECT_FALSE(QFileInfo::exists("icp_matrix.txt"));

    // Abort when nothing runs changes nothing.
    click("pushButton_icp_abort");
    EXPECT_EQ(logOf("textEdit_icp_info"), icpLog);
}

// Deleting the clone mid-run ends the run; nothing touches the deleted object afterwards.
TEST_F(PelorinTest, DeletingTheCloneEndsTheRun)
{
    makePair(bigBall(), kMotion);
    child<QDoubleSpinBox>("doubleSpinBox_eps")->setValue(0.0);
    child<QSpinBox>("spinBox_maxiter")->setValue(1000);
    click("pushButton_ICPStart");
    ASSERT_TRUE(waitUntil([&] { return logOf("textEdit_icp_info").size() >= 2; }));
    scene->deletePolyData(cloneObject());
    EXPECT_EQ(button("pushButton_ICPStart")->text(), "ICP Start");
    EXPECT_TRUE(logOf("textEdit_icp_info").last().startsWith("Registration ended"));
    // The deletion ended the run's thread before it returned; what it had queued is handled now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(QFileInfo::exists("icp_matrix.txt"));

    // The module is usable again.
    child<QSpinBox>("spinBox_maxiter")->setValue(2);
    click("pushButton_ICPStart");
    ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));
    EXPECT_EQ(field("lineEdit_icp_iter"), "2");
}

// A result file that cannot be written is reported, not announced as written.
TEST_F(PelorinTest, UnwritableResultFileIsReported)
{
    ASSERT_TRUE(QDir().mkpath("icp_matrix.txt"));
    makePair(regtest::spacedPoints(40, 40, 10), regtest::pose(3, {0, 0, 1}, {1, 0, 0}));
    click("pushButton_ICPStart");
    ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));
    const QStringList icpLog = logOf("textEdit_icp_info");
    EXPECT_TRUE(icpLog.contains("cannot write icp_matrix.txt"));
    EXPECT_FALSE(icpLog.contains("Results have been writen into icp_matrix.txt"));
    EXPECT_TRUE(QFileInfo("icp_matrix.txt").isDir());
}

// A refused run shows its reason, clears the fields, writes nothing and restores the caption.
TEST_F(PelorinTest, RefusedRunIsNotShownAsAResult)
{
    makePair(regtest::spacedPoints(40, 40, 10), regtest::pose(3, {0, 0, 1}, {1, 0, 0}));
    // A first good run fills the fields.
    click("pushButton_ICPStart");
    ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));
    ASSERT_FALSE(field("lineEdit_residual").isEmpty());
    QFile::remove("icp_matrix.txt");
    // Non-rigid ICP needs meshes; these are clouds.
    child<QComboBox>("comboBox_icp_type")->setCurrentIndex(1);
    click("pushButton_ICPStart");
    ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));
    EXPECT_EQ(field("lineEdit_residual"), "");
    EXPECT_EQ(field("lineEdit_icp_iter"), "");
    EXPECT_GE(logOf("textEdit_icp_info").size(), 2);
    EXPECT_NE(logOf("textEdit_icp_info").last(), "ICP running!");
    EXPECT_FALSE(QFileInfo::exists("icp_matrix.txt"));
}

// Start with "None" in a selector does nothing at all.
TEST_F(PelorinTest, StartWithoutSelectionDoesNothing)
{
    const size_t before = scene->getPolyDataCollection().size();
    click("pushButton_ICPStart");
    click("pushButton_CPDStart");
    EXPECT_EQ(scene->getPolyDataCollection().size(), before);
    EXPECT_EQ(button("pushButton_ICPStart")->text(), "ICP Start");
    EXPECT_EQ(button("pushButton_CPDStart")->text(), "CPD Start");
}
