// The annotation entries that work on the module's view: "View" of a cursor plane turns its
// camera, the box entries use its current volume, "Reset" turns the cursor back. On a shown
// 3-D view with a real GL context.
#include "shell/datamanager/DataManagerMenus.h"

#include "GLContextWndTestFixture.h"
#include "SegmentationStub.h"
#include "VolumeTestImages.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "views/GL3DWnd.h"

#include <QMenu>
#include <QSettings>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

void trigger(QMenu* menu, const char* text)
{
    for (QAction* a : menu->actions())
        if (a->text() == QLatin1String(text)) {
            a->trigger();
            return;
        }
    ADD_FAILURE() << "no entry " << text;
}

class ViewMenus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        glviewstest::logWindow();
        glviewstest::installFont();
        VolumeObject::calGradInCpuOnOff(false);
        scene = std::make_unique<Scene>();
        view = glviewstest::showLone3DView(window, 200, 160);
        ASSERT_TRUE(view);
        context.scene = scene.get();
        context.parent = window.get();
        context.view = view;
    }
    void TearDown() override
    {
        window.reset();
        scene.reset();
    }

    VolumeObject* addVolume(const char* name)
    {
        auto* volume = new VolumeObject;
        volume->setImage(voltest::makeImage({10, 8, 6}, {1, 1, 2}, {-5, 0, 0}));
        volume->setName(name);
        scene->addVolume(volume);
        return volume;
    }
    std::unique_ptr<QMenu> menuOf(AnnotationObject* a)
    {
        return std::unique_ptr<QMenu>(buildAnnotationMenu(context, a));
    }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<QWidget> window;
    GL3DWnd* view = nullptr;
    DataManagerMenuContext context;
};

} // namespace

TEST_F(ViewMenus, ViewLooksAlongTheChosenCursorPlane)
{
    addVolume("ct");
    Cursor3D* cursor = scene->getCurosr3D();
    for (int i : {2, 0, 1}) {
        SCOPED_TRACE(i);
        Plane* plane = cursor->getPlane(i);
        trigger(menuOf(plane).get(), "View");
        // The camera's z axis (it looks along -z) is the plane's normal, its y axis the plane's up.
        const Eigen::Matrix3d axes = view->getCamera().getqc().toRotationMatrix();
        EXPECT_NEAR(axes.col(2).dot(Eigen::Vector3d(plane->getNormal()).normalized()), 1.0, 1e-9);
        EXPECT_NEAR(axes.col(1).dot(Eigen::Vector3d(plane->getUp()).normalized()), 1.0, 1e-9);
    }
}

TEST_F(ViewMenus, BoxEntriesUseTheViewsCurrentVolume)
{
    auto* box = new BBX;
    scene->addAnnotation(box);

    // Without a current volume the box entries do nothing.
    view->setCurrentVolume(nullptr);
    const size_t volumes = scene->getVolumeCollection().size();
    trigger(menuOf(box).get(), "set ROI");
    trigger(menuOf(box).get(), "Crop ROI");
    EXPECT_EQ(scene->getVolumeCollection().size(), volumes);

    VolumeObject* volume = addVolume("ct");
    view->setCurrentVolume(volume);
    ASSERT_EQ(view->getCurrentVolume(), volume);
    trigger(menuOf(box).get(), "set ROI");
    EXPECT_EQ(volume->getBBXObj(), box);

    trigger(menuOf(box).get(), "Crop ROI");
    ASSERT_EQ(scene->getVolumeCollection().size(), volumes + 2);
    EXPECT_EQ(std::string(scene->getVolumeCollection().back()->getName()), "ct_crop");

    // "AutoSeg" hands the box of the current volume to the outside program (here the stub).
    std::unique_ptr<QMenu> menu = menuOf(box);
    QAction* autoSeg = menu->actions().back();
    EXPECT_EQ(autoSeg->text(), QStringLiteral("AutoSeg"));
    EXPECT_TRUE(autoSeg->isEnabled());
    const QByteArray path = qgetenv("PATH");
    ASSERT_TRUE(segstub::installPython(true));
    ASSERT_TRUE(segstub::installScript());
    segstub::forgetLastRun();
    QSettings().setValue(QStringLiteral("last_directory"), QStringLiteral("/media/scan 1"));
    view->setCurrentVolume(volume); // the crop above became current
    const double centre[3] = {0, 1.5, 2};
    box->setPos(centre, 4, 3, 4); // centre, then the edge lengths
    autoSeg->trigger();
    qputenv("PATH", path);
    QList<QByteArray> got;
    ASSERT_TRUE(segstub::lastArguments(got)) << "the program did not run";
    ASSERT_EQ(got.size(), 4);
    EXPECT_EQ(got[1], QByteArray("/media/scan 1"));
    // The volume: 10 x 8 x 6 voxels, spacing (1, 1, 2), origin (-5, 0, 0).
    EXPECT_EQ(got[2], QByteArray("--range=3,7,0,3,0,2,"));
}

TEST_F(ViewMenus, ResetTurnsTheCursorBackToTheVolumeAxes)
{
    VolumeObject* volume = addVolume("ct");
    view->setCurrentVolume(volume);
    Cursor3D* cursor = scene->getCurosr3D();
    cursor->rotate(2, 0.4);
    ASSERT_FALSE(cursor->isAlignedWithVolume());
    trigger(menuOf(cursor).get(), "Reset");
    EXPECT_TRUE(cursor->isAlignedWithVolume());
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(std::abs(cursor->getPlane(i)->getNormal()[i]), 1.0, 1e-12) << "plane " << i;
}
