#include "shell/registration/RegistrationModule.h"

#include "ItkFailure.h"

#include "robotics/registration/RegistrationFixtures.h"
#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/transforms/RigidTransformObject.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFile>

#include <memory>

using regtest::Points;

namespace {

QStringList logLines()
{
    QStringList lines;
    QFile f("logger.txt");
    if (f.open(QIODevice::ReadOnly))
        for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
            if (line.contains(" : "))
                lines << line.section(" : ", 1);
    return lines;
}

Points moved(const Points& points, const Eigen::Matrix4d& m)
{
    Points out;
    for (const auto& p : points)
        out.push_back(regtest::apply(m, p));
    return out;
}

Eigen::Vector3d worldPoint(PointSetObject* object, unsigned i)
{
    double p[3];
    object->getPoint(i, p);
    return regtest::apply(object->getModelMatrix(), Eigen::Vector3d(p[0], p[1], p[2]));
}

PointCloudObject* pointCloudOf(const Points& points)
{
    std::vector<double> xyz;
    for (const auto& p : points)
        xyz.insert(xyz.end(), {p.x(), p.y(), p.z()});
    auto* cloud = new PointCloudObject;
    cloud->setPointCloud(xyz);
    return cloud;
}

class RegistrationModuleTest : public testing::Test
{
protected:
    void SetUp() override { scene = std::make_unique<Scene>(nullptr); }
    void TearDown() override
    {
        module.reset();
        scene.reset();
    }

    // Adds both to the scene, builds the module and selects them.
    void choose(PointSetObject* fixed, PointSetObject* moving)
    {
        scene->addPolyData(fixed, false);
        scene->addPolyData(moving, false);
        module = std::make_unique<RegistrationModule>();
        select(fixed, moving);
    }
    void select(SceneObject* fixed, SceneObject* moving)
    {
        const auto key = [](SceneObject* o) { return QVariant::fromValue(qulonglong(reinterpret_cast<quintptr>(o))); };
        module->fixedList()->setCurrentIndex(module->fixedList()->findData(key(fixed)));
        module->movingList()->setCurrentIndex(module->movingList()->findData(key(moving)));
    }
    QStringList names(QComboBox* box) const
    {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<RegistrationModule> module;
};

const Points kShape = regtest::spacedPoints(60, 40, 10);

} // namespace

// The moving set is the fixed one moved by A in model coordinates; the answer moves it back,
// so in the world its points lie on the fixed points, with the fixed object posed or not.
TEST_F(RegistrationModuleTest, RecoversASmallMotionOntoThePosedFixedObject)
{
    struct Case
    {
        const char* name;
        Eigen::Matrix4d A;
        Eigen::Matrix4d fixedPose;
        bool movingUnderNode; // the moving object follows a transform node, which stays put
    };
    const Case cases[] = {
        {"5 degrees and 3 mm", regtest::pose(5, {1, 2, 3}, {3, 0, 0}), Eigen::Matrix4d::Identity(), false},
        {"identical copy", Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), false},
        {"posed fixed object", regtest::pose(5, {0, 1, 0}, {0, 2, -2}), regtest::pose(40, {1, 0, 1}, {100, 20, -5}),
            false},
        {"moving object under a transform node", regtest::pose(5, {0, 1, 0}, {0, 2, -2}),
            regtest::pose(40, {1, 0, 1}, {100, 20, -5}), true},
    };
    const Eigen::Matrix4d nodePose = regtest::pose(25, {0, 1, 1}, {-30, 12, 4});
    for (const Case& c : cases) {
        auto* fixed = regtest::cloudOf(kShape).release();
        auto* moving = regtest::cloudOf(moved(kShape, c.A)).release();
        RigidTransformObject node;
        node.setMatrix(nodePose);
        if (c.movingUnderNode)
            moving->setTransformObject(&node);
        fixed->setMatrix(c.fixedPose);
        moving->setMatrix(regtest::pose(20, {0, 0, 1}, {7, 7, 7})); // any pose before: replaced
        choose(fixed, moving);
        module->modelRegApply();
        const Eigen::Matrix4d expected = c.fixedPose * c.A.inverse();
        // The optimiser stops at its value tolerance: the rotation is found to 1e-5, the
        // translation to a few micrometres.
        const Eigen::Matrix4d error = moving->getModelMatrix() - expected;
        EXPECT_LT((error.topLeftCorner<3, 3>().cwiseAbs().maxCoeff()), 1e-3) << c.name << "\n" << error;
        EXPECT_LT((error.topRightCorner<3, 1>().norm()), 5e-3) << c.name << "\n" << error;
        double worst = 0;
        for (unsigned i = 0; i < kShape.size(); ++i)
            worst = std::max(worst, (worldPoint(moving, i) - worldPoint(fixed, i)).norm());
        EXPECT_LT(worst, 1e-2) << c.name;
        if (c.movingUnderNode) {
            EXPECT_LT((Eigen::Vector3d(node.getXYZ()) - nodePose.topRightCorner<3, 1>()).norm(), 1e-12)
                << "the node moved";
            moving->setTransformObject(nullptr);
        }
        module.reset();
        scene->clearAllPolyData();
    }
}

// Only positions enter: a mesh (stride 9) and a point cloud (stride 6) of the same points give
// the same pose.
TEST_F(RegistrationModuleTest, MeshAndCloudGiveTheSameResult)
{
    const Eigen::Matrix4d A = regtest::pose(4, {1, 0, 1}, {1, 2, 0});
    Eigen::Matrix4d results[2];
    for (int kind = 0; kind < 2; ++kind) {
        auto* fixed = regtest::cloudOf(kShape).release();
        PointSetObject* moving = kind == 0 ? static_cast<PointSetObject*>(regtest::cloudOf(moved(kShape, A)).release())
                                           : pointCloudOf(moved(kShape, A));
        EXPECT_EQ(moving->getStride(), kind == 0 ? 9 : 6);
        choose(fixed, moving);
        module->modelRegApply();
        results[kind] = moving->getModelMatrix();
        module.reset();
        scene->clearAllPolyData();
    }
    EXPECT_LT((results[0] - results[1]).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((results[0] - A.inverse()).cwiseAbs().maxCoeff(), 5e-3);
}

// Refusals keep the moving object's pose and say why in the log; a volume does nothing at all.
TEST_F(RegistrationModuleTest, RefusedInputKeepsThePose)
{
    const Eigen::Matrix4d before = regtest::pose(20, {0, 0, 1}, {7, 7, 7});
    struct Case
    {
        const char* name;
        Points fixedPoints, movingPoints;
        bool volumeAsFixed;
        const char* logged; // "" for no log line at all
    };
    const Points three(kShape.begin(), kShape.begin() + 3);
    const Case cases[] = {
        {"three moving points", kShape, three, false, "fewer than 6 points"},
        {"empty fixed set", {}, kShape, false, "fixed point set is empty"},
        {"a volume as fixed", kShape, kShape, true, ""},
    };
    for (const Case& c : cases) {
        const int mark = logLines().size();
        auto* fixed = regtest::cloudOf(c.fixedPoints).release();
        auto* moving = regtest::cloudOf(c.movingPoints).release();
        moving->setMatrix(before);
        choose(fixed, moving);
        if (c.volumeAsFixed) {
            auto* volume = new VolumeObject;
            scene->addVolume(volume);
            select(volume, moving);
        }
        module->modelRegApply();
        EXPECT_LT((moving->getModelMatrix() - before).cwiseAbs().maxCoeff(), 1e-12) << c.name;
        const QStringList lines = logLines().mid(mark);
        if (*c.logged) {
            ASSERT_EQ(lines.size(), 1) << c.name;
            EXPECT_TRUE(lines[0].contains(c.logged)) << c.name << ": " << lines[0].toStdString();
        } else {
            EXPECT_TRUE(lines.isEmpty()) << c.name;
        }
        module.reset();
        scene->clearAllPolyData();
        scene->clearAllVolume();
    }
}

// An ITK exception during the run leaves the moving object where it was; its description is
// logged after the start line, and no stop condition follows.
TEST_F(RegistrationModuleTest, ItkExceptionKeepsThePoseAndIsLogged)
{
    const Eigen::Matrix4d before = regtest::pose(20, {0, 0, 1}, {7, 7, 7});
    auto* fixed = regtest::cloudOf(kShape).release();
    auto* moving = regtest::cloudOf(moved(kShape, regtest::pose(3, {0, 0, 1}, {1, 0, 0}))).release();
    moving->setMatrix(before);
    choose(fixed, moving);
    const int mark = logLines().size();
    {
        ItkFailure failure("the metric broke down");
        module->modelRegApply();
    }
    EXPECT_LT((moving->getModelMatrix() - before).cwiseAbs().maxCoeff(), 1e-12);
    const QStringList lines = logLines().mid(mark);
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "begin registration!");
    // The library's words alone, without its "ITK ERROR: FailingMetric(0x…):" head.
    EXPECT_TRUE(lines[1].endsWith(": the metric broke down")) << lines[1].toStdString();
    EXPECT_FALSE(lines[1].contains("ITK ERROR")) << lines[1].toStdString();
    EXPECT_FALSE(lines[1].contains("(0x")) << lines[1].toStdString();

    // Without the failure the same selection registers: the override is gone.
    module->modelRegApply();
    EXPECT_GT((moving->getModelMatrix() - before).cwiseAbs().maxCoeff(), 1e-3);
}

// Progress on standard output, start and stop condition in the log.
TEST_F(RegistrationModuleTest, PrintsProgressAndLogsStopCondition)
{
    auto* fixed = regtest::cloudOf(kShape).release();
    auto* moving = regtest::cloudOf(moved(kShape, regtest::pose(3, {0, 0, 1}, {1, 0, 0}))).release();
    choose(fixed, moving);
    const int mark = logLines().size();
    testing::internal::CaptureStdout();
    module->modelRegApply();
    const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
    const QStringList lines = out.split('\n');
    ASSERT_GE(lines.size(), 4) << out.toStdString();
    // Per iteration: "Value = [..60 residuals..]", "Position = [..6 parameters..]", blank line.
    int iterations = 0;
    for (int i = 0; i + 2 < lines.size(); i += 3) {
        ASSERT_TRUE(lines[i].startsWith("Value = [") && lines[i].endsWith("]")) << lines[i].toStdString();
        EXPECT_EQ(lines[i].count(", "), int(kShape.size()) - 1);
        ASSERT_TRUE(lines[i + 1].startsWith("Position = [") && lines[i + 1].endsWith("]"))
            << lines[i + 1].toStdString();
        EXPECT_EQ(lines[i + 1].count(", "), 5);
        EXPECT_EQ(lines[i + 2], "");
        ++iterations;
    }
    EXPECT_GT(iterations, 0);
    const QStringList logged = logLines().mid(mark);
    ASSERT_EQ(logged.size(), 2);
    EXPECT_EQ(logged[0], "begin registration!");
    EXPECT_TRUE(logged[1].startsWith("Optimizer stop condition: ")) << logged[1].toStdString();
}

// Both lists follow the scene: filled at construction, additions, renames, deletions; never
// the 3-D cursor.
TEST_F(RegistrationModuleTest, ListsFollowTheScene)
{
    auto* a = regtest::cloudOf(kShape).release();
    a->setName("a");
    scene->addPolyData(a, false);
    module = std::make_unique<RegistrationModule>();
    const QStringList start = names(module->fixedList());
    EXPECT_TRUE(start.contains("a"));
    EXPECT_FALSE(start.contains(QString::fromUtf8(scene->getCurosr3D()->getName())));
    for (QComboBox* box : {module->fixedList(), module->movingList()})
        for (int i = 0; i < box->count(); ++i)
            EXPECT_NE(box->itemData(i).toULongLong(), qulonglong(reinterpret_cast<quintptr>(scene->getCurosr3D())));

    auto* b = pointCloudOf(kShape);
    b->setName("b");
    scene->addPolyData(b, false);
    auto* v = new VolumeObject;
    v->setName("v");
    scene->addVolume(v);
    EXPECT_EQ(names(module->fixedList()), start + QStringList({"b", "v"}));
    EXPECT_EQ(names(module->movingList()), names(module->fixedList()));

    b->setName("renamed");
    EXPECT_EQ(names(module->fixedList()), start + QStringList({"renamed", "v"}));
    EXPECT_EQ(names(module->movingList()), names(module->fixedList()));

    scene->deletePolyData(a);
    scene->deleteVolume(v);
    QStringList left = start;
    left.removeAll("a");
    EXPECT_EQ(names(module->fixedList()), left + QStringList({"renamed"}));
    EXPECT_EQ(names(module->movingList()), names(module->fixedList()));
}

// A name is shown as the log shows it: a newline, a tab or an escape in a name would otherwise
// break the item's line or vanish, and two objects could look alike. Both lists, at addition
// and after a rename.
TEST_F(RegistrationModuleTest, ListsShowNamesWithTheLogsMarks)
{
    module = std::make_unique<RegistrationModule>();
    const QStringList start = names(module->fixedList());
    auto* v = new VolumeObject;
    v->setName("Buc^J\xc3\xa9r\xc3\xb4me\nsecond line\x1b[2J");
    scene->addVolume(v);
    auto* cloud = pointCloudOf(kShape);
    cloud->setName("tab\there");
    scene->addPolyData(cloud, false);
    const QString volumeShown = QString::fromUtf8(u8"Buc^Jérôme") + QStringLiteral(R"(\nsecond line\x1b[2J)");
    for (QComboBox* box : {module->fixedList(), module->movingList()})
        EXPECT_EQ(names(box), start + QStringList({volumeShown, R"(tab\there)"}));

    cloud->setName("cr\rand\x7f");
    for (QComboBox* box : {module->fixedList(), module->movingList()})
        EXPECT_EQ(names(box), start + QStringList({volumeShown, R"(cr\rand\x7f)"}));
}
