// The views' context menu and labelling from the view, on a real 3-D view (Xvfb, llvmpipe):
// entries per picked object, the menu at a right click through the window system, section
// planes through lines, a closed mesh cut into a mask on the GPU against VTK's stencil, and
// contour labelling.
#include "GLContextWndTestFixture.h"
#include "support/BoxMesh.h"

#include "scene/annotations/Contour.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Line3D.h"
#include "scene/annotations/Plane.h"
#include "scene/images/VolumeMask.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "tools/processing/MeshProcessing.h"
#include "views/GL3DWnd.h"
#include "views/GLSliceWnd.h"
#include "views/input/KeyState.h"
#include "views/menu/SliceRowFill.h"
#include "views/menu/ViewMenuServices.h"

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTimer>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <vtkImageData.h>
#include <vtkImageStencilToImage.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataToImageStencil.h>
#include <vtkSmartPointer.h>
#include <vtkSphereSource.h>
#include <vtkTriangleFilter.h>

#include <Eigen/Geometry>

#include <cmath>

namespace {

// Side in pixels of the square view the fixture shows; pixel() scales normalized device
// coordinates by the view's width and height, so every click position depends on it.
constexpr int kSide = 160;

// Builds a mesh object from a flat position array of three floats a vertex and a triangle index
// list, with empty vectors for the two other arguments; the caller owns the result until it is
// added to a scene.
MeshObject* makeMesh(const std::vector<float>& p, const std::vector<uint32_t>& idx)
{
    auto* m = new MeshObject;
    m->setTriangleMesh(p, idx, {}, {});
    return m;
}

using tarvex::test::makeBox;

// Returns a triangulated VTK sphere of radius r about c; 64 steps in theta and phi keep the
// faceted surface close to the exact ball the labelling test compares against, and the triangle
// filter gives meshOf cells of three points each.
vtkSmartPointer<vtkPolyData> sphere(double r, const Eigen::Vector3d& c)
{
    auto source = vtkSmartPointer<vtkSphereSource>::New();
    source->SetRadius(r);
    source->SetCenter(c.x(), c.y(), c.z());
    source->SetThetaResolution(64);
    source->SetPhiResolution(64);
    auto tri = vtkSmartPointer<vtkTriangleFilter>::New();
    tri->SetInputConnection(source->GetOutputPort());
    tri->Update();
    return tri->GetOutput();
}

// Copies VTK poly data into a mesh object: points become x, y, z floats in order, and each cell
// gives its first three point ids, so the input is expected to hold only triangles, as sphere()
// returns.
MeshObject* meshOf(vtkPolyData* poly)
{
    std::vector<float> p;
    for (vtkIdType i = 0; i < poly->GetNumberOfPoints(); ++i) {
        double x[3];
        poly->GetPoint(i, x);
        p.insert(p.end(), {float(x[0]), float(x[1]), float(x[2])});
    }
    std::vector<uint32_t> idx;
    for (vtkIdType c = 0; c < poly->GetNumberOfCells(); ++c) {
        vtkCell* cell = poly->GetCell(c);
        for (int k = 0; k < 3; ++k)
            idx.push_back(uint32_t(cell->GetPointId(k)));
    }
    return makeMesh(p, idx);
}

// Lists the menu's action texts in order; a null menu, which buildContextMenu gives when nothing
// was picked, yields an empty list, which is how a case expects no menu.
std::vector<std::string> texts(QMenu* menu)
{
    std::vector<std::string> out;
    if (menu)
        for (QAction* a : menu->actions())
            out.push_back(a->text().toStdString());
    return out;
}

// Returns the first action whose text equals text exactly, or null; callers that trigger the
// result directly rely on the entry being present.
QAction* actionNamed(QMenu* menu, const char* text)
{
    for (QAction* a : menu->actions())
        if (a->text() == QLatin1String(text))
            return a;
    return nullptr;
}

// Fixture around a lone 3-D view. SetUp resets process-wide interaction state, installs menu
// services whose label counter is the labels field, then shows the view looking down the z axis.
// TearDown restores default services before the window and scene go, so no callback capturing this
// outlives the test.
class ViewMenu : public ::testing::Test
{
protected:
    // Interaction mode and key state are global, so they are reset here; a mode or key left by an
    // earlier test would otherwise carry into this one.
    void SetUp() override
    {
        glviewstest::logWindow();
        glviewstest::installFont();
        GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
        keystate::clearAll();
        labels = 0;
        viewmenu::Services s;
        // Each label the view asks for comes from this counter, starting at 1; tests read labels
        // to see how many were taken.
        s.nextLabel = [this] { return ++labels; };
        viewmenu::setServices(s);
        scene = std::make_unique<Scene>();
        glviewstest::hideSceneFurniture(*scene);
        view = glviewstest::showLone3DView(window, kSide);
        ASSERT_NE(view, nullptr);
        lookDown();
    }
    void TearDown() override
    {
        viewmenu::setServices(viewmenu::Services());
        window.reset();
        scene.reset();
    }
    // Puts the eye on the +z axis at distance, aimed at the origin with +y up: world x runs right
    // and y upward on screen, and faces at constant z face the viewer.
    void lookDown(double distance = 100)
    {
        const double eye[3] = {0, 0, distance}, centre[3] = {0, 0, 0}, up[3] = {0, 1, 0};
        view->getCamera().setCameraPose(eye, centre, up);
    }
    // Projects a world point to widget pixels: the camera matrix gives clip coordinates, dividing
    // by w gives -1..1, x maps to (ndc + 1) / 2 * width and y is flipped because widget rows run
    // downward; NDC (0, 0) on the 160-pixel view lands at (80, 80).
    QPoint pixel(const Eigen::Vector3d& p)
    {
        const Eigen::Vector4d c = view->getCamera().getCameraMatrix() * p.homogeneous();
        return QPoint(int(std::floor((c.x() / c.w() + 1) / 2 * view->width())),
            int(std::floor((1 - c.y() / c.w()) / 2 * view->height())));
    }
    // A left click at p: the press picks what the menu works on.
    void clickAt(QPoint p)
    {
        // The view paints the current scene into its framebuffer before the press arrives, so the
        // pick sees the objects the case has just added.
        view->grabFramebuffer();
        // sendEvent delivers synchronously, so both press and release are handled before clickAt
        // returns; the release reports NoButton as the buttons still held.
        QMouseEvent down(QEvent::MouseButtonPress, QPointF(p), QPointF(view->mapToGlobal(p)), Qt::LeftButton,
            Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &down);
        QMouseEvent up(QEvent::MouseButtonRelease, QPointF(p), QPointF(view->mapToGlobal(p)), Qt::LeftButton,
            Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &up);
    }
    // A 64^3 volume of 1 mm voxels at the origin, current in the view.
    VolumeObject* addVolume(int n = 64)
    {
        // Volume rendering is turned off once the volume is in the scene, so the 3-D frames do not
        // draw the volume itself.
        VolumeObject* v =
            glviewstest::makeVolume(unsigned(n), unsigned(n), unsigned(n), [](int, int, int) { return short(0); });
        scene->addVolume(v);
        view->setVolumeRenderingOnOff(false);
        return v;
    }

    // Labels handed out through the services' nextLabel; reset in SetUp.
    int labels = 0;
    std::unique_ptr<Scene> scene;
    std::unique_ptr<QWidget> window;
    GL3DWnd* view = nullptr;
};

using Texts = std::vector<std::string>;

} // namespace

// ---- menu --------------------------------------------------------------------------------

TEST_F(ViewMenu, EntriesFollowWhatThePressPicked)
{
    // The nine entries a picked mesh offers, in order; the mesh case must match this list exactly.
    const Texts meshEntries = {"Delete", "Hide", "Pose", "Mask", "Connected Region", "Unmark All", "Extract Marked",
        "Remove Marked", "Clipping"};
    struct Case
    {
        const char* what;
        std::function<SceneObject*()> build; // added to the scene; removed after the case
        Eigen::Vector3d at;
        Texts expected;
    };
    // Each case builds one object, or none for the background, and clicks where the view shows at:
    // the box's top face is z = 2, so (0, 0, 2) hits it, and (5, 0, 0) lies on the line running
    // from x = -20 to 20.
    const std::vector<Case> cases = {
        {"background", [] { return nullptr; }, {0, 0, 0}, {}},
        {"mesh",
            [&] {
                MeshObject* m = makeBox({-10, -10, -2}, {10, 10, 2});
                scene->addPolyData(m, false);
                return m;
            },
            {0, 0, 2}, meshEntries},
        {"axis frame: no pose",
            [&] {
                auto* f = new AxisFrameObject(60);
                scene->addPolyData(f, false);
                return f;
            },
            {20, 0, 3}, {"Delete", "Hide"}},
        {"line",
            [&] {
                auto* line = new Line3D;
                line->setPt1(-20, 0, 0);
                line->setPt2(20, 0, 0);
                scene->addAnnotation(line);
                return line;
            },
            {5, 0, 0}, {"Cut", "Reverse Cut", "Delete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built inside the loop so each case sees only its own object; the removal at the end of
        // the iteration keeps the next pick from hitting it.
        SceneObject* made = c.build();
        const QPoint at = pixel(c.at);
        clickAt(at);
        // The unique_ptr deletes each case's menu before the next one is built.
        std::unique_ptr<QMenu> menu(view->buildContextMenu(at));
        EXPECT_EQ(texts(menu.get()), c.expected);
        // Away from the press nothing is offered.
        EXPECT_EQ(view->buildContextMenu(at + QPoint(1, 0)), nullptr);
        // Meshes and frames are point sets and the line an annotation; the background case made
        // nothing, and qobject_cast of null gives null, so nothing is removed.
        if (auto* obj = qobject_cast<PointSetObject*>(made))
            scene->deletePolyData(obj);
        else if (auto* a = qobject_cast<AnnotationObject*>(made))
            scene->deleteAnnotation(a);
    }
}

TEST_F(ViewMenu, PlaneViewEntryOnlyWithTheMainThreeDView)
{
    // A 40-voxel volume so the plane at (20, 20, 20) with normal +z sits in its middle; the camera
    // then looks down on it from z = 120.
    VolumeObject* v = addVolume(40);
    auto* plane = new Plane;
    const double pos[3] = {20, 20, 20}, normal[3] = {0, 0, 1}, up[3] = {0, 1, 0};
    plane->setPlane(v, pos, normal, up);
    scene->addAnnotation(plane);
    const double eye[3] = {20, 20, 120}, centre[3] = {20, 20, 20}, vup[3] = {0, 1, 0};
    view->getCamera().setCameraPose(eye, centre, vup);
    const QPoint at = pixel({0, 20, 20}); // on the outline
    clickAt(at);
    std::unique_ptr<QMenu> menu(view->buildContextMenu(at));
    EXPECT_EQ(texts(menu.get()), (Texts {"Delete"}));
    // s is a copy of the current services; main3DView takes effect only through setServices, and
    // the menu is rebuilt at the same point to see "View" added before "Delete".
    viewmenu::Services s = viewmenu::services();
    s.main3DView = [this]() -> GLContextWnd* { return view; };
    viewmenu::setServices(s);
    menu.reset(view->buildContextMenu(at));
    EXPECT_EQ(texts(menu.get()), (Texts {"View", "Delete"}));
}

TEST_F(ViewMenu, PoseAddsAndRemovesAnAttachedFrameAndConnectedRegionGetsThePickedTriangle)
{
    MeshObject* box = makeBox({-10, -10, -2}, {10, 10, 2});
    scene->addPolyData(box, false);
    // (3, 4, 2) lies on the box's top face at z = 2, so the press picks the box and one of its top
    // triangles.
    const QPoint at = pixel({3, 4, 2});
    clickAt(at);
    std::unique_ptr<QMenu> menu(view->buildContextMenu(at));
    QAction* pose = actionNamed(menu.get(), "Pose");
    ASSERT_NE(pose, nullptr);
    EXPECT_FALSE(pose->isChecked());
    // Pose attaches a frame to the box and adds it to the scene, taking the collection from two
    // objects to three.
    pose->trigger();
    ASSERT_NE(box->getFrame(), nullptr);
    EXPECT_EQ(box->getFrame()->getAttachedObject(), box);
    EXPECT_EQ(scene->getPolyDataCollection().size(), 3u); // "Global", the box, its frame

    // Rebuilt so the Pose entry's checked state reflects the frame now attached.
    menu.reset(view->buildContextMenu(at));
    pose = actionNamed(menu.get(), "Pose");
    EXPECT_TRUE(pose->isChecked());
    pose->trigger(); // unchecks
    EXPECT_EQ(box->getFrame(), nullptr);
    EXPECT_EQ(scene->getPolyDataCollection().size(), 2u);

    // The top face is triangles 2 and 3 of the box; the press picked one of them.
    std::vector<int> got;
    // connectedRegion is replaced by a recorder, so the test sees the mesh, scene and triangle
    // index the menu passes without running the real filter.
    viewmenu::Services s = viewmenu::services();
    s.connectedRegion = [&](MeshObject* m, Scene* sc, int cell) {
        EXPECT_EQ(m, box);
        EXPECT_EQ(sc, scene.get());
        got.push_back(cell);
    };
    viewmenu::setServices(s);
    // The remaining entries come from this same menu, so all of them act on the box picked by the
    // first press.
    actionNamed(menu.get(), "Connected Region")->trigger();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == 2 || got[0] == 3) << got[0];

    // Marked triangles: extract and remove give the two pieces; clipping attaches a widget.
    box->addMarkedCell(2);
    box->addMarkedCell(3);
    // With triangles 2 and 3 marked, extraction gives a 2-triangle mesh and removal leaves the
    // other 10 of the box's 12 in another, taking the scene from 2 objects to 4.
    actionNamed(menu.get(), "Extract Marked")->trigger();
    actionNamed(menu.get(), "Remove Marked")->trigger();
    const std::vector<PointSetObject*> all = scene->getPolyDataCollection();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2]->getNumOfPrimitives(), 2u);
    EXPECT_EQ(all[3]->getNumOfPrimitives(), 10u);
    actionNamed(menu.get(), "Unmark All")->trigger();
    EXPECT_TRUE(box->getMarkedCells().empty());
    // Unmark All emptied the marked cells, so this extraction adds no mesh.
    actionNamed(menu.get(), "Extract Marked")->trigger(); // nothing marked: nothing added
    EXPECT_EQ(scene->getPolyDataCollection().size(), 4u);
    actionNamed(menu.get(), "Clipping")->trigger();
    ASSERT_NE(box->getClippingPlane(), nullptr);
    EXPECT_EQ(box->getClippingPlane()->getAttachedObject(), box);
    actionNamed(menu.get(), "Hide")->trigger();
    EXPECT_FALSE(box->isVisible());
    // The id is kept before Delete so the check afterwards needs only the scene's lookup, not box.
    const unsigned boxId = box->getId();
    actionNamed(menu.get(), "Delete")->trigger();
    EXPECT_EQ(scene->getPolyDataFromId(boxId), nullptr);
}

TEST_F(ViewMenu, RightClickRunsTheMenuAndARightDragDoesNot)
{
    scene->addPolyData(makeBox({-10, -10, -2}, {10, 10, 2}), false);
    // Events go to the window's QWindow handle through QTest, so they travel the window system
    // path and reach the view by ordinary delivery.
    QWindow* handle = window->windowHandle();
    ASSERT_NE(handle, nullptr);
    view->grabFramebuffer();
    // pixel() gives view coordinates; mapTo converts them to the top-level window's coordinates,
    // which QTest expects on the handle.
    const QPoint inWindow = view->mapTo(window.get(), pixel({2, 3, 2}));
    std::vector<Texts> shown;
    // Every 20 ms the timer records the texts of any open popup menu and closes it; a menu running
    // modally would otherwise block the test.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            shown.push_back(texts(popup));
            popup->close();
        }
    });
    closer.start(20);

    // A 30-pixel upward drag between press and release, which must not open a menu.
    QTest::mousePress(handle, Qt::RightButton, Qt::NoModifier, inWindow);
    QTest::mouseMove(handle, inWindow + QPoint(0, -30));
    QTest::mouseRelease(handle, Qt::RightButton, Qt::NoModifier, inWindow + QPoint(0, -30));
    // The release is handled before it returns (a menu would run modally inside it); what it
    // may have posted is handled too.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    // lookDown restores the SetUp pose before the plain click, so the click at inWindow lands on
    // the box again.
    lookDown();
    view->grabFramebuffer();
    QTest::mousePress(handle, Qt::RightButton, Qt::NoModifier, inWindow);
    QTest::mouseRelease(handle, Qt::RightButton, Qt::NoModifier, inWindow);
    // qWaitFor processes events until the timer has recorded the menu; exactly one menu must
    // appear, and the box's menu starts with "Delete".
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.empty(); }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].front(), "Delete");
}

TEST_F(ViewMenu, ConnectedRegionTakesThePickedPieceOfTwo)
{
    // Two disjoint boxes in one mesh; the press lands on the second.
    MeshObject* a = makeBox({-20, -5, -2}, {-10, 5, 2});
    MeshObject* b = makeBox({5, -5, -2}, {15, 5, 2});
    // Vertex data is read nine floats a point; only the first three of each point are kept below
    // as positions.
    std::vector<float> p(a->getData(), a->getData() + a->getNumOfPoints() * 9);
    std::vector<uint32_t> idx(a->getIndice(), a->getIndice() + a->getNumOfIndice());
    for (unsigned i = 0; i < b->getNumOfPoints() * 9; ++i)
        p.push_back(b->getData()[i]);
    // b's indices are shifted by a's point count so they address b's points placed after a's: b's
    // index 0 becomes a->getNumOfPoints().
    for (unsigned i = 0; i < b->getNumOfIndice(); ++i)
        idx.push_back(b->getIndice()[i] + a->getNumOfPoints());
    std::vector<float> positions;
    for (size_t v = 0; v < p.size(); v += 9)
        positions.insert(positions.end(), {p[v], p[v + 1], p[v + 2]});
    // Both boxes were never added to the scene and are deleted once their data is copied.
    delete a;
    delete b;
    MeshObject* both = makeMesh(positions, idx);
    scene->addPolyData(both, false);
    viewmenu::Services s = viewmenu::services();
    // The real connectiveFiltering runs here, so the picked triangle decides which of the two
    // pieces is extracted.
    s.connectedRegion = [](MeshObject* m, Scene* sc, int cell) { connectiveFiltering(m, sc, cell); };
    viewmenu::setServices(s);
    // (10, 1, 2) lies on the second box's top face (x 5 to 15), so the piece added must be that
    // box alone: 12 triangles spanning x 5 to 15.
    const QPoint at = pixel({10, 1, 2});
    clickAt(at);
    std::unique_ptr<QMenu> menu(view->buildContextMenu(at));
    ASSERT_NE(menu, nullptr);
    actionNamed(menu.get(), "Connected Region")->trigger();
    const std::vector<PointSetObject*>& all = scene->getPolyDataCollection();
    ASSERT_EQ(all.size(), 3u);
    auto* piece = qobject_cast<MeshObject*>(all.back());
    ASSERT_NE(piece, nullptr);
    EXPECT_EQ(piece->getNumOfPrimitives(), 12u);
    double bounds[6];
    ASSERT_TRUE(piece->getBoundsInWorld(bounds));
    EXPECT_NEAR(bounds[0], 5, 1e-6);
    EXPECT_NEAR(bounds[1], 15, 1e-6);
}

TEST(ViewMenuSlice, SliceViewOffersItsSliceEntriesBeforeTheObjectsOnes)
{
    glviewstest::logWindow();
    glviewstest::installFont();
    VolumeObject::calGradInCpuOnOff(false);
    GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
    auto scene = std::make_unique<Scene>();
    // The objects a fresh scene already holds are hidden so only the volume and the box are drawn.
    for (PointSetObject* obj : scene->getPolyDataCollection())
        obj->setVisibility(false);
    std::unique_ptr<QWidget> window;
    GL3DWnd* master = nullptr;
    GLSliceWnd* slice = nullptr;
    ASSERT_TRUE(glviewstest::showMasterAndSlice(window, kSide, master, slice, true));
    // The menus are built and read here, not run: a right click's request would open one
    // and wait for the user.
    QObject::disconnect(slice, &QWidget::customContextMenuRequested, nullptr, nullptr);
    slice->renderAnnotationOff();

    scene->addVolume(glviewstest::makeVolume(32, 32, 32, [](int, int, int) { return short(100); }));
    ASSERT_NE(slice->getCurrentVolume(), nullptr);
    // The box spans x and y 8 to 24 and z 4 to 28; the click at x = 8 falls on its side wall where
    // the slice plane crosses it.
    scene->addPolyData(makeBox({8, 8, 4}, {24, 24, 28}), false);
    // The same projection as the fixture's pixel(), through the slice view's camera.
    auto project = [&](const Eigen::Vector3d& p) {
        const Eigen::Vector4d c = slice->getCamera().getCameraMatrix() * p.homogeneous();
        return QPoint(int(std::floor((c.x() / c.w() + 1) / 2 * slice->width())),
            int(std::floor((1 - c.y() / c.w()) / 2 * slice->height())));
    };
    const double z = slice->getCurrentSlicePos();
    // Only a right press is sent; the matching release is sent before each later press, so the
    // view never sees two presses in a row.
    auto clickAt = [&](QPoint p) {
        slice->grabFramebuffer();
        QMouseEvent down(QEvent::MouseButtonPress, QPointF(p), QPointF(slice->mapToGlobal(p)), Qt::RightButton,
            Qt::RightButton, Qt::NoModifier);
        QCoreApplication::sendEvent(slice, &down);
    };
    const Texts sliceEntries = {"Extract Image", "Flip Left-Right", "Flip Top-Down", "Flip Both", "Reset Cursor"};

    // (28.3, 28.3) is inside the 32-voxel volume but outside the box's 8 to 24, so only the
    // slice's five entries appear.
    const QPoint empty = project({28.3, 28.3, z});
    clickAt(empty);
    std::unique_ptr<QMenu> menu(slice->buildContextMenu(empty));
    EXPECT_EQ(texts(menu.get()), sliceEntries);

    // Through the mesh's cut: the slice entries, then the mesh's.
    const QPoint onCut = project({8, 16.3, z});
    QMouseEvent up(QEvent::MouseButtonRelease, QPointF(empty), QPointF(slice->mapToGlobal(empty)), Qt::RightButton,
        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(slice, &up);
    clickAt(onCut);
    menu.reset(slice->buildContextMenu(onCut));
    Texts got = texts(menu.get());
    // The slice entries take indices 0 to 4, and the mesh's entries start at index 5 with
    // "Delete".
    ASSERT_GT(got.size(), sliceEntries.size());
    EXPECT_EQ(Texts(got.begin(), got.begin() + 5), sliceEntries);
    EXPECT_EQ(got[5], "Delete");
    EXPECT_EQ(got.back(), "Clipping");

    // The entries act: a flip turns the plane's normal, extraction adds a picture.
    const Eigen::Vector3d n0(slice->getNormal());
    // Flipping left-right must reverse the normal: n + n0 has zero length.
    actionNamed(menu.get(), "Flip Left-Right")->trigger();
    EXPECT_NEAR((Eigen::Vector3d(slice->getNormal()) + n0).norm(), 0, 1e-9);
    // Objects are counted first, so exactly one added by Extract Image can be checked.
    const size_t objects = scene->getObjectCollection().size();
    actionNamed(menu.get(), "Extract Image")->trigger();
    EXPECT_EQ(scene->getObjectCollection().size(), objects + 1);
    actionNamed(menu.get(), "Reset Cursor")->trigger();

    // A contour drawn on the shown slice: the slice entries, then "Mask".
    auto* contour = new Contour;
    // A closed triangle at the shown slice's position, given orientation 2 and the shown slice's
    // index; (4, 2) lies on its edge from (2, 2) to (6, 2).
    const double zc = slice->getCurrentSlicePos();
    for (Eigen::Vector3d p : {Eigen::Vector3d(2, 2, zc), Eigen::Vector3d(6, 2, zc), Eigen::Vector3d(6, 6, zc)})
        contour->addControlPoint(p.data());
    contour->setOrientation(2);
    contour->setSliceInd(slice->getCurrentSlice());
    contour->setClosedFlag(1);
    scene->addAnnotation(contour);
    const QPoint onContour = project({4, 2, zc});
    QMouseEvent up2(QEvent::MouseButtonRelease, QPointF(onCut), QPointF(slice->mapToGlobal(onCut)), Qt::RightButton,
        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(slice, &up2);
    clickAt(onContour);
    menu.reset(slice->buildContextMenu(onContour));
    got = texts(menu.get());
    // Six entries: the five slice ones and "Mask".
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got.back(), "Mask");
    menu.reset(); // a child of the view
    window.reset();
    scene.reset();
}

// ---- section planes -----------------------------------------------------------------------

TEST_F(ViewMenu, CutAndReverseCutGiveOppositeNormalsThroughTheLine)
{
    addVolume(32);
    // Planes made by cutPlane are the top-level planes other than the object getCurosr3D returns;
    // planes with a parent are skipped.
    auto planes = [&] {
        std::vector<Plane*> out;
        for (AnnotationObject* a : scene->getAnnotationCollection())
            if (auto* p = qobject_cast<Plane*>(a); p && !a->getParent() && a != scene->getCurosr3D())
                out.push_back(p);
        return out;
    };
    Line3D line;
    line.setPt1(4, 10, 5);
    line.setPt2(24, 10, 5);
    // A cut and a reverse cut along the same line, each adding one plane.
    view->cutPlane(&line, false);
    view->cutPlane(&line, true);
    std::vector<Plane*> made = planes();
    ASSERT_EQ(made.size(), 2u);
    // Looking down (viewing axis +z): a x d = z x x = +y.
    const Eigen::Vector3d n0(made[0]->getNormal()), n1(made[1]->getNormal());
    EXPECT_NEAR((n0 - Eigen::Vector3d(0, 1, 0)).norm(), 0, 1e-9);
    EXPECT_NEAR((n1 + n0).norm(), 0, 1e-9);
    // The plane passes through the line's midpoint (14, 10, 5), and its up vector lies along the
    // line's direction, here x.
    EXPECT_NEAR((Eigen::Vector3d(made[0]->getPosition()) - Eigen::Vector3d(14, 10, 5)).norm(), 0, 1e-9);
    EXPECT_NEAR(std::fabs(Eigen::Vector3d(made[0]->getUp()).dot(Eigen::Vector3d::UnitX())), 1, 1e-9);

    // No length, or seen end-on: no plane.
    for (Eigen::Vector3d end : {Eigen::Vector3d(4, 10, 5), Eigen::Vector3d(4, 10, 25)}) {
        // The first end equals Pt1, giving zero length; the second runs from (4, 10, 5) to (4, 10,
        // 25), along the viewing axis; neither may add a plane.
        line.setPt2(end.x(), end.y(), end.z());
        view->cutPlane(&line, false);
        EXPECT_EQ(planes().size(), 2u);
    }
}

// ---- labelling ----------------------------------------------------------------------------

TEST_F(ViewMenu, SliceRowsCountACutPointOnARowOnce)
{
    // A square 0.3 .. 10.3 whose left side is cut into two segments meeting at y = 5 (on a
    // row), and whose bottom edge arrives twice, once reversed (an edge in the plane, from
    // both its triangles): every row inside is filled, its ends rounded to the nearest
    // column (0.3 to 0, 10.3 to 10); row 0 lies below the square.
    slicefill::Grid grid;
    // A 12 by 12 grid of one slice; labels are indexed j * 12 + i.
    grid.dims[0] = grid.dims[1] = 12;
    grid.dims[2] = 1;
    // Points pair up into six segments: the left side in two halves, the right side, the bottom
    // edge, the bottom edge again reversed, and the top.
    const std::vector<Eigen::Vector3d> seg = {{0.3, 0.3, 0}, {0.3, 5, 0}, {0.3, 5, 0}, {0.3, 10.3, 0}, {10.3, 0.3, 0},
        {10.3, 10.3, 0}, {0.3, 0.3, 0}, {10.3, 0.3, 0}, {10.3, 0.3, 0}, {0.3, 0.3, 0}, {0.3, 10.3, 0}, {10.3, 10.3, 0}};
    std::vector<short> labels(144, 0);
    // Writes label 3, the value the check expects inside; rows 1 to 10 have centres inside 0.3 to
    // 10.3, and columns run from 0 to 10 after rounding.
    slicefill::fillSlice(seg, grid, 0, 3, labels.data());
    for (int j = 0; j < 12; ++j)
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(labels[size_t(j * 12 + i)], (j >= 1 && j <= 10 && i >= 0 && i <= 10) ? 3 : 0) << i << "," << j;
}

TEST_F(ViewMenu, MeshLabellingCoversVtksStencilRoundsRowsAndFollowsPoseAndTransformNode)
{
    VolumeObject* v = addVolume(64);
    const Eigen::Vector3d c(32, 31.5, 33);
    vtkSmartPointer<vtkPolyData> ball = sphere(10, c);
    MeshObject* mesh = meshOf(ball);
    scene->addPolyData(mesh, false);
    // With no current mask, labelling makes a new mask and takes label 1 from the fixture's
    // counter.
    view->labelRegionByContour(mesh);
    VolumeMask* mask = view->getCurrentMask();
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->getLabel(), 1);
    EXPECT_EQ(labels, 1);

    // VTK's stencil of the same surface on the same grid.
    auto stencil = vtkSmartPointer<vtkPolyDataToImageStencil>::New();
    // VTK's stencil on the same 64^3 grid of unit spacing at the origin is the reference.
    stencil->SetInputData(ball);
    stencil->SetOutputOrigin(0, 0, 0);
    stencil->SetOutputSpacing(1, 1, 1);
    stencil->SetOutputWholeExtent(0, 63, 0, 63, 0, 63);
    auto toImage = vtkSmartPointer<vtkImageStencilToImage>::New();
    toImage->SetInputConnection(stencil->GetOutputPort());
    toImage->SetInsideValue(1);
    toImage->SetOutsideValue(0);
    toImage->SetOutputScalarTypeToUnsignedChar();
    toImage->Update();
    const auto* oracle = static_cast<const unsigned char*>(toImage->GetOutput()->GetScalarPointer());
    const short* got = mask->getMaskImage()->GetBufferPointer();
    // The stencil holds the voxels whose centres the surface encloses; the fill rounds each
    // row's ends to the nearest column, so it holds all of those and about half a voxel more
    // at either end of a row: the closed-form ball filled by that rule (the row's chord
    // cx -+ sqrt(r^2 - dy^2 - dz^2), ends rounded).
    size_t missing = 0, theirs = 0, both = 0, ours = 0, rounded = 0;
    size_t at = 0;
    for (int k = 0; k < 64; ++k)
        for (int j = 0; j < 64; ++j)
            for (int i = 0; i < 64; ++i, ++at) {
                // h = r^2 - dy^2 - dz^2 with r = 10: at j = 31, k = 33, h = 100 - 0.25 - 0 =
                // 99.75, sqrt about 9.99, so the row runs from lround(22.01) = 22 to lround(41.99)
                // = 42.
                const double h = 100 - (j - c.y()) * (j - c.y()) - (k - c.z()) * (k - c.z());
                const bool in =
                    h >= 0 && i >= std::lround(c.x() - std::sqrt(h)) && i <= std::lround(c.x() + std::sqrt(h));
                theirs += oracle[at] != 0;
                missing += oracle[at] != 0 && got[at] != 1;
                ours += got[at] == 1;
                rounded += in;
                both += in && got[at] == 1;
            }
    ASSERT_GT(theirs, 3000u);
    // At most 0.5 % of the stencil's voxels may be left unfilled, and the Dice overlap with the
    // rounded rule must reach 0.97; the loop then requires every voxel to be 0 or 1.
    EXPECT_LE(double(missing), 0.005 * double(theirs)) << missing << " of the stencil's voxels not filled";
    EXPECT_GE(2.0 * double(both) / double(ours + rounded), 0.97);
    for (size_t i = 0; i < size_t(64 * 64 * 64); ++i)
        ASSERT_TRUE(got[i] == 0 || got[i] == 1);

    // The same ball posed and following a transform node against a copy moved in the world.
    const Eigen::Vector3d local = c - Eigen::Vector3d(30, 30, 30);
    // The ball is built around local = c - (30, 30, 30) and carried by the orientation, position
    // and transform node; the copy moves its vertices by the model matrix, so both meshes cover
    // the same world region.
    MeshObject* posed = meshOf(sphere(10, local));
    posed->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())));
    posed->setPos(3, -2, 1);
    RigidTransformObject node;
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-0.4, Eigen::Vector3d::UnitY()).toRotationMatrix();
    T.topRightCorner<3, 1>() = Eigen::Vector3d(28, 31, 29);
    node.setMatrix(T);
    posed->setTransformObject(&node);
    scene->addPolyData(posed, false);
    // The copy: the same triangles, each vertex carried into the world by the model matrix.
    const Eigen::Matrix4d M = posed->getModelMatrix();
    // The model matrix is read after the pose and the node are set, so it includes both.
    vtkSmartPointer<vtkPolyData> world = sphere(10, local);
    for (vtkIdType i = 0; i < world->GetNumberOfPoints(); ++i) {
        double x[3];
        world->GetPoint(i, x);
        const Eigen::Vector3d w = (M * Eigen::Vector3d(x).homogeneous()).head<3>();
        world->GetPoints()->SetPoint(i, w.data());
    }
    MeshObject* moved = meshOf(world);
    scene->addPolyData(moved, false);
    // Each call here makes a new mask, taking labels 2 and 3; a and b keep each image before the
    // next call changes the current mask.
    view->labelRegionByContour(posed);
    VolumeImagePointer a = view->getCurrentMask()->getMaskImage();
    view->labelRegionByContour(moved);
    VolumeImagePointer b = view->getCurrentMask()->getMaskImage();
    EXPECT_EQ(view->getCurrentMask()->getLabel(), 3);
    size_t inA = 0, inB = 0, inBoth = 0;
    for (size_t i = 0; i < size_t(64 * 64 * 64); ++i) {
        inA += a->GetBufferPointer()[i] != 0;
        inB += b->GetBufferPointer()[i] != 0;
        inBoth += a->GetBufferPointer()[i] != 0 && b->GetBufferPointer()[i] != 0;
    }
    ASSERT_GT(inB, 3000u);
    // Dice overlap of at least 0.999 between the posed ball's mask and the moved copy's.
    EXPECT_GE(2.0 * double(inBoth) / double(inA + inB), 0.999);
    // node is local to this test, so the mesh is detached from it while the scene still holds the
    // mesh, before node goes out of scope.
    posed->setTransformObject(nullptr);
    (void)v;
}

TEST_F(ViewMenu, TriangulatedCubeFillsOneFullBlockInEverySlice)
{
    addVolume(16);
    // A cube from 0.3 to 10.3 on a 16^3 grid, the 3-D counterpart of the slice-row case.
    MeshObject* cube = makeBox({0.3, 0.3, 0.3}, {10.3, 10.3, 10.3});
    scene->addPolyData(cube, false);
    view->labelRegionByContour(cube);
    ASSERT_NE(view->getCurrentMask(), nullptr);
    const short* got = view->getCurrentMask()->getMaskImage()->GetBufferPointer();
    // Counts voxels that differ from the expected block; any wrong voxel fails.
    int wrong = 0;
    for (int k = 0; k < 16; ++k)
        for (int j = 0; j < 16; ++j)
            for (int i = 0; i < 16; ++i) {
                // Slices and rows whose centres the cube holds (1..10); along the rows the
                // ends round to the nearest column (0.3 to 0, 10.3 to 10).
                const short want = (k >= 1 && k <= 10 && j >= 1 && j <= 10 && i >= 0 && i <= 10) ? 1 : 0;
                wrong += got[(k * 16 + j) * 16 + i] != want;
            }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ViewMenu, ContourMaskGoesIntoTheCurrentMaskOrANewOne)
{
    VolumeObject* v = addVolume(16);
    auto* contour = new Contour;
    for (Eigen::Vector3d p :
        {Eigen::Vector3d(2, 2, 5), Eigen::Vector3d(8, 2, 5), Eigen::Vector3d(8, 8, 5), Eigen::Vector3d(2, 8, 5)})
        contour->addControlPoint(p.data());
    contour->setOrientation(2);
    contour->setSliceInd(5);
    contour->setClosedFlag(1);
    scene->addAnnotation(contour);
    // The volume's own rasterization of the contour gives the reference voxel set.
    std::vector<VoxelIndex> inside;
    v->generateMaskUsingContour(contour, inside);
    ASSERT_FALSE(inside.empty());

    // No current mask: a new one with the next label, exactly those voxels.
    view->labelVoxelsInContour(contour);
    VolumeMask* made = view->getCurrentMask();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getLabel(), 1);
    size_t labelled = 0;
    for (size_t i = 0; i < size_t(16 * 16 * 16); ++i)
        labelled += made->getMaskImage()->GetBufferPointer()[i] != 0;
    EXPECT_EQ(labelled, inside.size());
    for (const VoxelIndex& x : inside)
        EXPECT_EQ(made->getMaskImage()->GetPixel(x), 1);

    // A current mask: its own label, no new mask, no label taken from the counter.
    made->setLabel(7);
    // With label 7 set on the current mask, the voxels take 7, the same mask stays current, and
    // the counter stays at 1.
    view->labelVoxelsInContour(contour);
    EXPECT_EQ(view->getCurrentMask(), made);
    EXPECT_EQ(labels, 1);
    for (const VoxelIndex& x : inside)
        EXPECT_EQ(made->getMaskImage()->GetPixel(x), 7);
}
