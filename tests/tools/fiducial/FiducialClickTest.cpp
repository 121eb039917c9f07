// The fiducial tool as a user drives it: opened from the main window's "Fiducial" action, its
// fiducials placed and deleted by real clicks (interaction mode 9) on a posed mesh in the 3-D
// view and in a slice view, every click picked from the frame the view drew.
#include "tools/fiducial/FiducialRegTool.h"

#include "robotics/registration/RegistrationFixtures.h"
#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/MeshObject.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/editors/NodeSelector.h"
#include "views/panels/SliceViewer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QOpenGLFramebufferObject>
#include <QPushButton>
#include <QTest>

#include <itkImage.h>

#include <cmath>
#include <memory>

using regtest::Points;

namespace {

// A box of half extents (8, 4, 6) in its own frame, turned 90 degrees about z and moved to
// (20, 18, 12): in the world it spans x 16..24, y 10..26, z 6..18. World and model
// coordinates differ everywhere on it.
MeshObject* posedBox()
{
    const Eigen::Vector3d half(8, 4, 6);
    Points corners;
    for (int c = 0; c < 8; ++c)
        corners.emplace_back(
            (c & 1) ? half.x() : -half.x(), (c & 2) ? half.y() : -half.y(), (c & 4) ? half.z() : -half.z());
    const std::vector<uint32_t> triangles = {
        0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    MeshObject* box = regtest::meshOf(corners, triangles).release();
    box->setName("box");
    box->setMatrix(regtest::pose(90, {0, 0, 1}, {20, 18, 12}));
    return box;
}

// 40 x 40 x 30 voxels of 1 mm from the origin: the slice views need a volume to cut.
VolumeObject* volumeAroundTheBox()
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{40, 40, 30}};
    image->SetRegions(size);
    image->Allocate();
    image->FillBuffer(0);
    auto* volume = new VolumeObject;
    volume->setImage(image);
    return volume;
}

Eigen::Vector3d pointOf(PointSetObject* cloud, unsigned i)
{
    double p[3] = {NAN, NAN, NAN};
    cloud->getPoint(i, p);
    return {p[0], p[1], p[2]};
}

class FiducialClicks : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!MsgLogger::getInstance())
            new MsgLogger(nullptr); // the window's splitter takes it
        scene = std::make_unique<Scene>(nullptr);
        // The scene's own axis frame and cursor stay out of the picks.
        for (PointSetObject* obj : scene->getPolyDataCollection())
            obj->setVisibility(false);
        gui = std::make_unique<TarvexGUI>();
        gui->resize(1200, 900);
        gui->show();
        gui->activeAllTabs();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.get()));
        ASSERT_TRUE(QTest::qWaitFor([this] { return viewsReady(); }, 20000)) << "the views got no GL frame";
    }
    void TearDown() override
    {
        gui.reset();
        scene.reset();
    }
    bool viewsReady() const
    {
        bool all = gui->getMasterGLWnd()->getResolveFrameBuffer() != nullptr;
        for (int i = 0; i < 3; ++i)
            all = all && gui->getSliceView(i)->getImageView()->getResolveFrameBuffer() != nullptr;
        return all;
    }
    // Widget pixel of a world point in `view`.
    static QPoint project(GLContextWnd* view, const Eigen::Vector3d& p)
    {
        const Eigen::Vector4d c = view->getCamera().getCameraMatrix() * p.homogeneous();
        const double x = (c.x() / c.w() + 1) / 2 * view->width();
        const double y = (1 - c.y() / c.w()) / 2 * view->height();
        return QPoint(int(std::floor(x)), int(std::floor(y)));
    }
    // A left click without a move, picked from a frame drawn just before.
    static void click(GLContextWnd* view, const Eigen::Vector3d& world)
    {
        view->grabFramebuffer();
        QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, project(view, world));
    }
    void check(const char* box) { tool->findChild<QCheckBox*>(box)->setChecked(true); }
    void press(const char* button) { QTest::mouseClick(tool->findChild<QPushButton*>(button), Qt::LeftButton); }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<TarvexGUI> gui;
    FiducialRegTool* tool = nullptr;
};

} // namespace

TEST_F(FiducialClicks, ClicksInThe3DAndASliceViewPlaceWorldPoints)
{
    QAction* action = gui->getAction("actionFiducial");
    ASSERT_TRUE(action && action->isEnabled());
    action->trigger();
    tool = qobject_cast<FiducialRegTool*>(gui->getToolWidget());
    ASSERT_TRUE(tool) << "\"Fiducial\" opened no fiducial tool";
    EXPECT_EQ(GLContextWnd::interactionMode(), 9);
    press("pushButton_src");
    press("pushButton_target");
    PointSetObject* source = qobject_cast<PointSetObject*>(tool->sourceSelector()->getCurrentNode());
    PointSetObject* target = qobject_cast<PointSetObject*>(tool->targetSelector()->getCurrentNode());
    ASSERT_TRUE(source && target);
    MeshObject* box = posedBox();
    scene->addPolyData(box, false);

    // ---- the 3-D view, looking straight down on the box's top face (z = 18) ----
    GLContextWnd* view3d = gui->getMasterGLWnd();
    const double eye[3] = {20, 18, 120}, centre[3] = {20, 18, 12}, up[3] = {0, 1, 0};
    view3d->getCamera().setCameraPose(eye, centre, up);
    check("checkBox_src");
    const Eigen::Vector3d first(22, 21, 18), second(17.5, 12, 18);
    click(view3d, first);
    click(view3d, second);
    ASSERT_EQ(source->getNumOfPoints(), 2u);
    EXPECT_LT((pointOf(source, 0) - first).norm(), 0.5) << pointOf(source, 0).transpose();
    EXPECT_LT((pointOf(source, 1) - second).norm(), 0.5) << pointOf(source, 1).transpose();
    EXPECT_EQ(target->getNumOfPoints(), 0u);

    // A click on the first fiducial with "Delete Point" removes that one: the pick names the
    // cloud and the point's index.
    check("checkBox_delete");
    click(view3d, pointOf(source, 0));
    ASSERT_EQ(source->getNumOfPoints(), 1u);
    EXPECT_LT((pointOf(source, 0) - second).norm(), 0.5);

    // ---- a slice view, cutting the box at z = 12 ----
    VolumeObject* volume = volumeAroundTheBox();
    scene->addVolume(volume);
    const double cursor[3] = {20, 18, 12};
    view3d->setCursorPos(cursor);
    GLContextWnd* axial = nullptr;
    for (int i = 0; i < 3 && !axial; ++i) {
        GLContextWnd* v = gui->getSliceView(i)->getImageView();
        double probe[3] = {3, 4, 25};
        v->projectPointToSlice(probe);
        if (std::fabs(probe[2] - 12) < 1e-6 && std::fabs(probe[0] - 3) < 1e-6 && std::fabs(probe[1] - 4) < 1e-6)
            axial = v;
    }
    ASSERT_TRUE(axial) << "no slice view shows the plane z = 12";
    ASSERT_EQ(axial->getCurrentVolume(), volume);
    check("checkBox_target");
    // On the cut's edge x = 24.
    const Eigen::Vector3d onEdge(24, 22, 12);
    click(axial, onEdge);
    ASSERT_EQ(target->getNumOfPoints(), 1u);
    EXPECT_LT((pointOf(target, 0) - onEdge).norm(), 0.5) << pointOf(target, 0).transpose();
    EXPECT_EQ(source->getNumOfPoints(), 1u);
}
