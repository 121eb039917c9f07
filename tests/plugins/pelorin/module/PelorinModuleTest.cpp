// The shape-matching panel as a user meets it: the real "Pelorin" plug-in loaded by the main
// window from this program's own "plugins" folder, driven through its form with QTest.
#include "plugins/pelorin/StuckMesh.h"
#include "robotics/registration/RegistrationFixtures.h"
#include "scene/Scene.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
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
#include <QThread>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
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
    const QJsonObject out = regtest::runPython("import json, sys, numpy as np\n"
                                               "p = json.load(open(sys.argv[1]))['path']\n"
                                               "print(json.dumps({'m': np.loadtxt(p).tolist()}))\n",
        QJsonObject {{"path", QFileInfo(file).absoluteFilePath()}});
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
        for (const char* f :
            {"icp_matrix.txt", "icp_matrix_inverse.txt", "cpd_rigid_matrix.txt", "cpd_affine_matrix.txt"}) {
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
    int clonesOf(const std::string& name) const
    {
        int n = 0;
        for (PointSetObject* o : scene->getPolyDataCollection())
            n += name == o->getName();
        return n;
    }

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
    struct Case
    {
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
        EXPECT_TRUE(cpdLog
                        .filter(QRegularExpression("^No\\. \\d+ Iteration: BandWidth \\S+, E step time \\d+ ms, "
                                                   "M step time \\d+ ms, Loss \\S+$"))
                        .size() > 0)
            << c.type;
        EXPECT_TRUE(QRegularExpression("^\\d+ s$").match(field("lineEdit_cpd_time")).hasMatch())
            << field("lineEdit_cpd_time").toStdString(); // whole seconds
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
    EXPECT_EQ(logOf("textEdit_cpd_info"), QStringList {"CPD running abort!"});
    EXPECT_EQ(button("pushButton_ICPStart")->text(), "ICP Running...");
    EXPECT_EQ(button("pushButton_CPDStart")->text(), "CPD Start");
    const QStringList icpLog = logOf("textEdit_icp_info");
    // Abort has ended the run or let it go: what it queued before is dropped, later signals have
    // no receiver. Handle whatever is posted now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(logOf("textEdit_icp_info"), icpLog) << "the ended run still delivered";
    EXPECT_EQ(field("lineEdit_icp_iter"), "");
    EXPECT_FALSE(QFileInfo::exists("icp_matrix.txt"));

    // Abort when nothing runs changes nothing.
    click("pushButton_icp_abort");
    EXPECT_EQ(logOf("textEdit_icp_info"), icpLog);
}

// Deleting the clone or the fixed object mid-run ends the run; nothing touches the deleted
// object afterwards (address checking watches), and the module is usable again.
TEST_F(PelorinTest, DeletingTheCloneOrTheFixedObjectEndsTheRun)
{
    for (const bool deleteClone : {true, false}) {
        SCOPED_TRACE(deleteClone ? "clone" : "fixed object");
        makePair(bigBall(), kMotion);
        child<QDoubleSpinBox>("doubleSpinBox_eps")->setValue(0.0);
        child<QSpinBox>("spinBox_maxiter")->setValue(1000);
        click("pushButton_ICPStart");
        ASSERT_TRUE(waitUntil([&] { return logOf("textEdit_icp_info").size() >= 2; }));
        PointSetObject* victim = deleteClone ? cloneObject() : fixed;
        const QString name = QString::fromUtf8(victim->getName());
        scene->deletePolyData(victim);
        EXPECT_EQ(button("pushButton_ICPStart")->text(), "ICP Start");
        EXPECT_EQ(logOf("textEdit_icp_info").last(), QStringLiteral("Registration ended: %1 was deleted").arg(name));
        const QStringList icpLog = logOf("textEdit_icp_info");
        // Ended or let go: nothing of the run may arrive any more.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(logOf("textEdit_icp_info"), icpLog) << "the ended run still delivered";
        EXPECT_FALSE(QFileInfo::exists("icp_matrix.txt"));
        scene->clearAllPolyData();
    }

    makePair(regtest::spacedPoints(40, 40, 10), regtest::pose(3, {0, 0, 1}, {1, 0, 0}));
    child<QSpinBox>("spinBox_maxiter")->setValue(2);
    click("pushButton_ICPStart");
    ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));
    EXPECT_EQ(field("lineEdit_icp_iter"), "2");
}

// Closing the workstation (the main window deletes the module) during a run ends the run; nothing
// of it arrives afterwards at the deleted module or the clone.
TEST_F(PelorinTest, DeletingTheModuleMidRunEndsTheRun)
{
    makePair(bigBall(), kMotion);
    child<QDoubleSpinBox>("doubleSpinBox_eps")->setValue(0.0);
    child<QSpinBox>("spinBox_maxiter")->setValue(1000);
    click("pushButton_ICPStart");
    ASSERT_TRUE(waitUntil([&] { return logOf("textEdit_icp_info").size() >= 2; }));
    PointSetObject* clone = cloneObject();
    ASSERT_TRUE(clone);
    gui.reset();
    const Eigen::Matrix4d pose = clone->getModelMatrix();
    // Whatever the run had posted is handled now.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(clone->getModelMatrix(), pose);
    EXPECT_FALSE(QFileInfo::exists("icp_matrix.txt"));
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
    // The good run's clone stays; the refused run's does not, however often it is tried.
    click("pushButton_ICPStart");
    ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));
    EXPECT_EQ(clonesOf("moving_clone"), 1);
}

// CPD refusals: an empty fixed cloud (a tracker's fresh "collect points" cloud), coinciding
// moving points, a non-finite coordinate. Each shows the engine's text after a good run had
// filled the fields: the fields are cleared, no file is written, the caption returns.
TEST_F(PelorinTest, RefusedCPDRunsAreNotShownAsResults)
{
    makePair(regtest::spacedPoints(40, 40, 10), regtest::pose(3, {0, 0, 1}, {1, 0, 0}));
    child<QTabWidget>("RegistrationMode")->setCurrentIndex(1);
    child<QComboBox>("comboBox_cpd_type")->setCurrentIndex(0);
    child<QSpinBox>("spinBox_cpd_iter")->setValue(5);
    click("pushButton_CPDStart");
    ASSERT_TRUE(idle("pushButton_CPDStart", "CPD Start"));
    ASSERT_FALSE(field("lineEdit_cpd_residual").isEmpty());
    ASSERT_TRUE(QFile::remove("cpd_rigid_matrix.txt"));

    auto* emptyCloud = new PointCloudObject;
    emptyCloud->setName("collect points");
    auto* same = regtest::cloudOf(Points(20, Eigen::Vector3d(1, 2, 3))).release();
    Points withNan = regtest::spacedPoints(40, 40, 10);
    withNan[7].y() = std::nan("");
    auto* nonFinite = regtest::cloudOf(withNan).release();
    for (PointSetObject* o : std::initializer_list<PointSetObject*> {emptyCloud, same, nonFinite})
        scene->addPolyData(o, false);
    struct Case
    {
        const char* name;
        PointSetObject* fixedObject;
        PointSetObject* movingObject;
        const char* text;
    };
    const Case cases[] = {
        {"empty fixed cloud", emptyCloud, moving, ""},
        {"coinciding moving points", fixed, same, "Point sets cannot be normalised: all points of one set coincide."},
        {"non-finite moving point", fixed, nonFinite, "The moving point set has non-finite coordinates."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixedSelector->setCurrentNode(c.fixedObject);
        movingSelector->setCurrentNode(c.movingObject);
        ASSERT_EQ(fixedSelector->getCurrentNode(), c.fixedObject);
        ASSERT_EQ(movingSelector->getCurrentNode(), c.movingObject);
        click("pushButton_CPDStart");
        ASSERT_TRUE(idle("pushButton_CPDStart", "CPD Start"));
        const QStringList log = logOf("textEdit_cpd_info");
        ASSERT_GE(log.size(), 2);
        EXPECT_EQ(log.first(), "CPD running!");
        if (*c.text) {
            EXPECT_EQ(log.last(), c.text);
        }
        EXPECT_FALSE(log.last().startsWith("No. ")) << log.last().toStdString();
        for (const char* f : {"lineEdit_cpd_residual", "lineEdit_cpd_scale", "lineEdit_cpd_time", "lineEdit_cpd_iter",
                 "lineEdit_cpd_sigma2"})
            EXPECT_EQ(field(f), "") << f;
        EXPECT_FALSE(QFileInfo::exists("cpd_rigid_matrix.txt"));
        // Only the first, good run left a clone of its moving set.
        EXPECT_EQ(clonesOf(std::string(c.movingObject->getName()) + "_clone"), c.movingObject == moving ? 1 : 0);
    }
}

// Non-rigid ICP on two meshes with the stiffness schedule from 10 down to 2 over 4 levels: one
// numbered line per iteration of every level, in level order; the result fields but no file,
// and the scale field left alone.
TEST_F(PelorinTest, NonrigidICPRunsEveryLevelAndWritesNoFile)
{
    auto* sphere = new ICOSphere;
    sphere->generateSphere(50.f, 2);
    sphere->setName("fixed");
    auto* other = new ICOSphere;
    other->generateSphere(50.f, 2);
    other->setName("moving");
    const Eigen::Matrix4d fixedPose = regtest::pose(30, {1, 1, 0}, {40, -20, 10});
    sphere->setMatrix(fixedPose);
    other->setMatrix(fixedPose * regtest::pose(4, {0, 1, 0}, {2, -1, 1}));
    scene->addPolyData(sphere, false);
    scene->addPolyData(other, false);
    fixedSelector->setCurrentNode(sphere);
    movingSelector->setCurrentNode(other);
    child<QComboBox>("comboBox_icp_type")->setCurrentIndex(1);
    child<QSpinBox>("spinBox_maxiter")->setValue(4);
    ASSERT_EQ(child<QDoubleSpinBox>("doubleSpinBox_icp_stiffness0")->value(), 2.0);
    ASSERT_EQ(child<QDoubleSpinBox>("doubleSpinBox_icp_stiffness1")->value(), 10.0);
    ASSERT_EQ(child<QSpinBox>("spinBox_icp_levels")->value(), 4);
    click("pushButton_ICPStart");
    EXPECT_EQ(button("pushButton_ICPStart")->text(), "ICP Running...");
    ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));

    const QRegularExpression line("^No\\. (\\d+)\\.(\\d+) Iteration: time \\d+ ms, residual (\\S+)$");
    int level = 0, iteration = 0, lines = 0;
    double firstResidual = NAN, lastResidual = NAN;
    for (const QString& text : logOf("textEdit_icp_info")) {
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch())
            continue;
        const int l = m.captured(1).toInt(), i = m.captured(2).toInt();
        if (l != level) {
            EXPECT_EQ(l, level + 1) << text.toStdString();
            EXPECT_GT(iteration, 0) << "level " << level << " ran no iteration";
            level = l;
            iteration = 0;
        }
        EXPECT_EQ(i, ++iteration) << text.toStdString();
        lastResidual = m.captured(3).toDouble();
        if (std::isnan(firstResidual))
            firstResidual = lastResidual;
        ++lines;
    }
    EXPECT_EQ(level, 3);
    EXPECT_GT(iteration, 0);
    EXPECT_LT(lastResidual, firstResidual);
    EXPECT_FALSE(field("lineEdit_residual").isEmpty());
    EXPECT_TRUE(field("lineEdit_runtime").endsWith(" ms"));
    EXPECT_FALSE(field("lineEdit_icp_iter").isEmpty());
    EXPECT_EQ(field("lineEdit_scale"), "");
    EXPECT_FALSE(QFileInfo::exists("icp_matrix.txt"));
    EXPECT_FALSE(QFileInfo::exists("icp_matrix_inverse.txt"));
    PointSetObject* clone = cloneObject();
    ASSERT_TRUE(clone);
    EXPECT_LT((clone->getModelMatrix() - fixedPose).norm(), 1e-12);
}

// Abort of a long non-rigid CPD: the panel's own abort texts, and nothing of the run
// afterwards, whether its thread ended within the grace or was let go.
TEST_F(PelorinTest, AbortEndsANonrigidCPD)
{
    makePair(regtest::bigSheet(), regtest::pose(3, {1, 1, 0}, {2, 1, 0}));
    child<QTabWidget>("RegistrationMode")->setCurrentIndex(1);
    ASSERT_EQ(child<QComboBox>("comboBox_cpd_type")->currentText(), "NonRigid");
    child<QSpinBox>("spinBox_cpd_iter")->setValue(999);
    child<QDoubleSpinBox>("doubleSpinBox_cpd_eps")->setValue(0.0);
    click("pushButton_CPDStart");
    EXPECT_EQ(button("pushButton_CPDStart")->text(), "CPD Running...");
    ASSERT_TRUE(waitUntil([&] { return logOf("textEdit_cpd_info").size() >= 3; })) << "no iteration arrived";
    click("pushButton_cpd_abort");
    EXPECT_EQ(logOf("textEdit_cpd_info"), QStringList {"CPD running abort!"});
    EXPECT_EQ(button("pushButton_CPDStart")->text(), "CPD Start");
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(logOf("textEdit_cpd_info"), QStringList {"CPD running abort!"}) << "the ended run still delivered";
    EXPECT_EQ(field("lineEdit_cpd_iter"), "");
}

namespace {

// The ids of this process's threads (Linux): a QThread's run is over, and everything it
// emitted is queued, once its id has gone.
std::set<QString> threadIds()
{
    const QStringList ids = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return std::set<QString>(ids.begin(), ids.end());
}

} // namespace

// A start right after a run has ended, while that run's last signals still wait in the queue,
// shows the ended run first; the new run's end is then its own.
TEST_F(PelorinTest, StartRightAfterARunShowsThatRunFirst)
{
    makePair(regtest::spacedPoints(40, 40, 10), regtest::pose(3, {0, 0, 1}, {1, 0, 0}));
    child<QDoubleSpinBox>("doubleSpinBox_eps")->setValue(0.0);
    child<QSpinBox>("spinBox_maxiter")->setValue(1);
    const std::set<QString> before = threadIds();
    button("pushButton_ICPStart")->click();
    // Wait for the worker's thread to go without delivering anything it queued.
    QElapsedTimer guard;
    guard.start();
    const auto onlyOldThreads = [&before] {
        const std::set<QString> now = threadIds();
        return std::includes(before.begin(), before.end(), now.begin(), now.end());
    };
    while (!onlyOldThreads() && guard.elapsed() < 60000)
        QThread::msleep(2);
    ASSERT_TRUE(onlyOldThreads()) << "the worker's thread did not end";
    ASSERT_EQ(field("lineEdit_icp_iter"), "");

    child<QSpinBox>("spinBox_maxiter")->setValue(3);
    button("pushButton_ICPStart")->click();
    EXPECT_EQ(field("lineEdit_icp_iter"), "1") << "the ended run was not shown first";
    EXPECT_TRUE(QFileInfo::exists("icp_matrix.txt"));
    EXPECT_EQ(button("pushButton_ICPStart")->text(), "ICP Running...");
    ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));
    EXPECT_EQ(field("lineEdit_icp_iter"), "3");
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

// Each choice box of the form keeps room for its longest entry, whichever tab it is on.
TEST_F(PelorinTest, ChoiceBoxesLeaveRoomForTheirEntries)
{
    for (const char* name : {"comboBox_icp_type", "comboBox_cpd_type", "comboBox_cpd_fgt"}) {
        auto* box = module->findChild<QComboBox*>(name);
        ASSERT_TRUE(box) << name;
        int widest = 0;
        for (int i = 0; i < box->count(); ++i)
            widest = std::max(widest, box->fontMetrics().horizontalAdvance(box->itemText(i)));
        EXPECT_GT(widest, 0) << name;
        EXPECT_GE(box->minimumSizeHint().width(), widest) << name;
    }
}

namespace {

// The fixed object of an ICP run whose engine will be stuck in a call that no stop request can
// interrupt ("Normalized" makes the call); the moving one as in makePair.
pelorintest::StuckMesh* makeStuckPair(
    Scene& scene, NodeSelector& fixedSelector, NodeSelector& movingSelector, std::shared_ptr<pelorintest::Gate> gate)
{
    const Points points = regtest::spacedPoints(40, 40, 10);
    auto* fixed = pelorintest::stuckCloud(points, std::move(gate)).release();
    fixed->setName("fixed");
    Points movingPoints;
    for (const auto& p : points)
        movingPoints.push_back(regtest::apply(kMotion.inverse(), p));
    auto* moving = regtest::cloudOf(movingPoints).release();
    moving->setName("moving");
    scene.addPolyData(fixed, false);
    scene.addPolyData(moving, false);
    fixedSelector.setCurrentNode(fixed);
    movingSelector.setCurrentNode(moving);
    return fixed;
}

bool onlyThreadsOf(const std::set<QString>& before)
{
    const std::set<QString> now = threadIds();
    return std::includes(before.begin(), before.end(), now.begin(), now.end());
}

} // namespace

// Abort and deleting the fixed object or the clone return while the engine is still inside a
// call that cannot be interrupted: the run is let go. Its thread finishes on its own once the
// call returns, and nothing of it reaches the panel, the files or the clone. The panel takes the
// next start at once, even while the run let go still computes.
TEST_F(PelorinTest, EndingAStuckRunLetsItGo)
{
    struct Case
    {
        const char* name;
        std::function<void()> end;
        const char* lastLine;
    };
    const Case cases[] = {
        {"abort", [this] { click("pushButton_icp_abort"); }, "ICP running abort!"},
        {"delete the fixed object", [this] { scene->deletePolyData(scene->getPolyDataFromName("fixed")); },
            "Registration ended: fixed was deleted"},
        {"delete the clone", [this] { scene->deletePolyData(cloneObject()); },
            "Registration ended: moving_clone was deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<pelorintest::Gate>();
        makeStuckPair(*scene, *fixedSelector, *movingSelector, gate);
        child<QCheckBox>("checkBox_icp_normalized")->setChecked(true);
        const std::set<QString> before = threadIds();
        click("pushButton_ICPStart");
        ASSERT_TRUE(waitUntil([&] { return gate->entered.load(); })) << "the run never got stuck";
        c.end();
        EXPECT_FALSE(gate->left.load()) << "the GUI waited for the engine";
        EXPECT_EQ(button("pushButton_ICPStart")->text(), "ICP Start");
        EXPECT_EQ(logOf("textEdit_icp_info").last(), c.lastLine);

        // Start again while the run let go is still stuck: the panel has a fresh worker.
        makePair(regtest::spacedPoints(40, 40, 10), regtest::pose(3, {0, 0, 1}, {1, 0, 0}));
        child<QCheckBox>("checkBox_icp_normalized")->setChecked(false);
        child<QSpinBox>("spinBox_maxiter")->setValue(2);
        click("pushButton_ICPStart");
        ASSERT_TRUE(idle("pushButton_ICPStart", "ICP Start"));
        EXPECT_EQ(field("lineEdit_icp_iter"), "2");
        EXPECT_FALSE(gate->left.load());
        const QStringList icpLog = logOf("textEdit_icp_info");
        const QString iterations = field("lineEdit_icp_iter");
        ASSERT_TRUE(QFile::remove("icp_matrix.txt"));

        // The run let go ends normally once the call returns; none of it shows.
        gate->release();
        ASSERT_TRUE(waitUntil([&] { return onlyThreadsOf(before); })) << "the run let go never finished";
        // Whatever the thread emitted is posted by now.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        EXPECT_EQ(logOf("textEdit_icp_info"), icpLog) << "the run let go still delivered";
        EXPECT_EQ(field("lineEdit_icp_iter"), iterations);
        EXPECT_FALSE(QFileInfo::exists("icp_matrix.txt"));
        scene->clearAllPolyData();
    }
}

// Closing (the main window deletes the module) while the engine is stuck returns at once; the run
// let go finishes on its own afterwards without touching the module, the scene or the files.
TEST_F(PelorinTest, ClosingDuringAStuckRunDoesNotWait)
{
    auto gate = std::make_shared<pelorintest::Gate>();
    makeStuckPair(*scene, *fixedSelector, *movingSelector, gate);
    child<QCheckBox>("checkBox_icp_normalized")->setChecked(true);
    const std::set<QString> before = threadIds();
    click("pushButton_ICPStart");
    ASSERT_TRUE(waitUntil([&] { return gate->entered.load(); })) << "the run never got stuck";
    PointSetObject* clone = cloneObject();
    ASSERT_TRUE(clone);
    const Eigen::Matrix4d pose = clone->getModelMatrix();
    gui.reset();
    EXPECT_FALSE(gate->left.load()) << "closing waited for the engine";
    scene->deletePolyData(scene->getPolyDataFromName("fixed"));
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return onlyThreadsOf(before); })) << "the run let go never finished";
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(clone->getModelMatrix(), pose);
    EXPECT_FALSE(QFileInfo::exists("icp_matrix.txt"));
}
