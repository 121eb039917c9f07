// The slice view's mouse on a real X server (Xvfb, llvmpipe): events go through the window
// system layer as a user's would (context menus at the press, mouse grabs, enter events),
// frames are rendered and read back, and every effect is checked against an answer worked
// out independently: the brush against a scan of the slice and against picks under its
// pixels, drags against closed-form window/level, camera and pose changes.
#define QTEST_QPA_MOUSE_HANDLING
#include "GLContextWndTestFixture.h"
#include "support/BoxMesh.h"
#include "support/MouseMoves.h"

#include "scene/annotations/Contour.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/images/VolumeMask.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "views/GL3DWnd.h"
#include "views/GLSliceWnd.h"
#include "views/input/KeyState.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QOpenGLShaderProgram>
#include <QSignalSpy>
#include <QTimer>

#include <itkImage.h>

#include <Eigen/Geometry>

#include <cmath>
#include <set>
#include <tuple>

namespace {

constexpr int kSide = 200;
constexpr int kNx = 21, kNy = 21, kNz = 11;

using Voxel = std::tuple<int, int, int>;
using VoxelSet = std::set<Voxel>;

using tarvex::test::makeCube;

class SliceInput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        glviewstest::logWindow();
        glviewstest::installFont();
        VolumeObject::calGradInCpuOnOff(false);
        // The interaction mode, tool brush and key state are static, so they are reset here and
        // again in TearDown; otherwise one test's mode, brush or held key would carry into the
        // next.
        GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
        GLContextWnd::setToolBrush(ToolBrush {});
        keystate::clearAll();
        scene = std::make_unique<Scene>();
        // Hides the scene's initial point sets, so frames and picks show only the slice and the
        // objects a test adds.
        for (PointSetObject* obj : scene->getPolyDataCollection())
            obj->setVisibility(false);
        ASSERT_TRUE(glviewstest::showMasterAndSlice(window, kSide, master, view, false));
        ASSERT_FALSE(GLContextWnd::shaderPrograms.isEmpty());
        // Stops setup early when shader program 1 is not linked, since every check below reads
        // rendered frames or picks.
        ASSERT_TRUE(GLContextWnd::shaderPrograms.program(1)->isLinked());

        // Voxel (i, j, k) holds 10·i + j, between 0 and 220, and is the same on every slice.
        volume = glviewstest::makeVolume(kNx, kNy, kNz, [](int i, int j, int) { return short(10 * i + j); });
        scene->addVolume(volume);
        // Selects the volume only when adding it did not already make it current; the assert then
        // checks that the slice view follows the master.
        if (master->getCurrentVolume() != volume)
            master->setCurrentVolume(volume);
        ASSERT_EQ(view->getCurrentVolume(), volume);
        // The mask is created with new and attached with addMask; the fixture keeps only the raw
        // pointer and never deletes it.
        mask = new VolumeMask;
        volume->addMask(mask);
        master->setCurrentMask(mask);
        ASSERT_EQ(view->getCurrentMask(), mask);
        // The ends are level ± window/2, that is −1000 and 1000, so even the largest value 220
        // shows far from white. The outline test's white-pixel check relies on this.
        volume->setWindowLevel(2000, 0);
        // Orientation 2 is the axial view through z. The contour test later reads it back as the
        // contour's orientation, with slice index 5.
        view->setOrientation(2);
        const double centre[3] = {10, 10, 5};
        master->setCursorPos(centre);
        // The camera is reset after the cursor move and a frame is drawn, so project and the first
        // picks see the centred slice.
        view->resetCamera();
        render();
    }
    void TearDown() override
    {
        GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
        GLContextWnd::setToolBrush(ToolBrush {});
        keystate::clearAll();
        // A contour in progress keeps the mouse grabbed by the view. A test that ends before
        // closing it would otherwise leave the grab for the next test.
        if (QWidget* grabber = QWidget::mouseGrabber())
            grabber->releaseMouse();
        // The window, which holds both views, is destroyed before the scene whose objects they
        // display.
        window.reset();
        scene.reset();
    }

    // Drawing through grabFramebuffer renders a frame, and pickOnSlice reads from the last frame
    // drawn.
    void render() { view->grabFramebuffer(); }
    // Shape 1 is a circle and 0 a square, as scanSlice and the outline test read them. Size is the
    // footprint's diameter or side in millimetres.
    void setBrush(double size, int shape, short label, bool erase = false)
    {
        ToolBrush b;
        b.tool = BrushTool::Mask;
        b.mask.sizeMm = size;
        b.mask.shape = shape;
        b.mask.label = label;
        b.mask.erase = erase;
        GLContextWnd::setToolBrush(b);
    }
    // Widget pixel of a world point.
    QPoint project(const Eigen::Vector3d& p)
    {
        // The camera matrix gives a clip-space point; dividing x and y by w gives coordinates in
        // [−1, 1].
        const Eigen::Vector4d c = view->getCamera().getCameraMatrix() * p.homogeneous();
        const double x = (c.x() / c.w() + 1) / 2 * view->width();
        // The y axis is flipped because widget rows grow downwards. With kSide 200, coordinate (0,
        // 0) lands at pixel (100, 100) and (1, 1) at (200, 0).
        const double y = (1 - c.y() / c.w()) / 2 * view->height();
        // Flooring picks the pixel that contains the point, also for negative coordinates.
        return QPoint(int(std::floor(x)), int(std::floor(y)));
    }
    // World point under a pixel of the last frame, moved onto the slice; id 0 when nothing.
    unsigned pickOnSlice(QPoint p, Eigen::Vector3d& out, bool window = false)
    {
        double pos[3] = {0, 0, 0};
        int prim = 0;
        // This 17×17 area is passed as the pick window only when window is true, and nullptr
        // otherwise. The pose test uses it to hit the edge of a cube's cut.
        int w[2] = {17, 17};
        const unsigned id = view->pickObject(pos, prim, p.x(), p.y(), window ? w : nullptr);
        view->projectPointToSlice(pos);
        out = Eigen::Vector3d(pos);
        return id;
    }
    // Each event is preceded by a fresh frame, so the view picks what the scene shows now.
    void press(Qt::MouseButton b, QPoint p)
    {
        render();
        // held is updated before the event is sent, so a moveTo during the press reports the
        // button as down and the move becomes a drag.
        held |= b;
        QTest::mousePress(view, b, Qt::NoModifier, p);
    }
    void release(Qt::MouseButton b, QPoint p)
    {
        render();
        // Only this button is cleared, so any other held button still goes with later moves.
        held &= ~Qt::MouseButtons(b);
        QTest::mouseRelease(view, b, Qt::NoModifier, p);
    }
    void moveTo(QPoint p)
    {
        render();
        // Moves carry the held buttons; with none held, the move is a hover.
        tarvex::test::moveMouse(view, p, held);
    }
    // The buttons that are down according to press and release; moveTo passes them along with each
    // move.
    Qt::MouseButtons held = Qt::NoButton;
    void click(Qt::MouseButton b, QPoint p)
    {
        press(b, p);
        release(b, p);
    }
    // The mask buffer is x-fastest: voxel (i, j, k) sits at (k·21 + j)·21 + i. For example, (1, 2,
    // 3) sits at 1366.
    VoxelSet labelled(short label) const
    {
        VoxelSet s;
        for (int k = 0; k < kNz; ++k)
            for (int j = 0; j < kNy; ++j)
                for (int i = 0; i < kNx; ++i)
                    if (mask->getMaskImage()->GetBufferPointer()[(k * kNy + j) * kNx + i] == label)
                        s.insert({i, j, k});
        return s;
    }
    // Counts voxels of any label. Comparing the count with an expected set's size proves nothing
    // was painted outside that set.
    size_t nonZero() const
    {
        size_t n = 0;
        const short* p = mask->getMaskImage()->GetBufferPointer();
        for (int v = 0; v < kNx * kNy * kNz; ++v)
            n += p[v] != 0;
        return n;
    }
    // Every voxel of the axial slice through q whose centre lies within the footprint.
    static VoxelSet scanSlice(const Eigen::Vector3d& q, double size, int shape)
    {
        VoxelSet s;
        const int k = int(std::floor(q.z() + 0.5));
        for (int j = 0; j < kNy; ++j)
            for (int i = 0; i < kNx; ++i) {
                const Eigen::Vector3d d = Eigen::Vector3d(i, j, k) - q;
                // d includes k − q.z, which is zero when q already lies on the slice, as points
                // projected by pickOnSlice do.
                const bool in = shape == 1 ? d.norm() <= size / 2 : d.cwiseAbs().maxCoeff() <= size / 2;
                if (in)
                    s.insert({i, j, k});
            }
        return s;
    }
    // Voxels picked under every pixel of the oblique brush's square at p (the picks of the
    // last frame), projected onto the slice. `sawId` is set when a pixel shows that object.
    VoxelSet pickedUnderBrush(QPoint p, double size, unsigned watchId = 0, bool* sawId = nullptr)
    {
        VoxelSet s;
        // Pixels per millimetre (widget width over the focal plane's width in mm) times the brush
        // size gives the square's edge in pixels.
        const int edge = int(std::lround(view->width() / view->getCamera().getFPWidth() * size));
        // Rows run from p.y − edge/2 up to p.y + edge − edge/2, exclusive. That makes exactly edge
        // rows even when edge is odd (edge 7 gives p.y − 3 to p.y + 3), clipped to the widget.
        for (int y = std::max(0, p.y() - edge / 2); y < std::min(p.y() + edge - edge / 2, view->height()); ++y)
            for (int x = std::max(0, p.x() - edge / 2); x < std::min(p.x() + edge - edge / 2, view->width()); ++x) {
                Eigen::Vector3d w;
                const unsigned id = pickOnSlice(QPoint(x, y), w);
                if (!id)
                    continue;
                if (sawId && id == watchId)
                    *sawId = true;
                int ijk[3];
                int value = 0;
                // Only points inside the volume, where xyz2ijkv returns 0, give a voxel. The set
                // merges pixels that fall in the same voxel.
                if (volume->xyz2ijkv(w.data(), ijk, value) == 0)
                    s.insert({ijk[0], ijk[1], ijk[2]});
            }
        return s;
    }

    std::unique_ptr<Scene> scene;
    // window holds both views; master, view, volume and mask are plain pointers to objects shown
    // in it or added to scene.
    std::unique_ptr<QWidget> window;
    GL3DWnd* master = nullptr;
    GLSliceWnd* view = nullptr;
    VolumeObject* volume = nullptr;
    VolumeMask* mask = nullptr;
};

// ---- mask brush ------------------------------------------------------------------------

TEST_F(SliceInput, AlignedBrushPaintsExactlyTheScannedVoxelsAlongTheDrag)
{
    // Painting needs segmentation mode and a mask brush together. The next test shows that either
    // one alone paints nothing.
    GLContextWnd::setInteractionMode(GLContextWnd::SegmentationMode);
    struct Case
    {
        const char* name;
        int shape;
        double size;
    };
    // Points off the cursor's lines, so that the picks see the slice.
    const QPoint p1 = project({13.3, 7.6, 5});
    const QPoint p2 = project({6.4, 14.2, 5});
    for (const Case& c : {Case {"5 mm circle", 1, 5.0}, Case {"4 mm square", 0, 4.0}}) {
        // Clears the previous case's label 3, so each case starts from an empty mask.
        mask->removeLabel(3);
        setBrush(c.size, c.shape, 3);
        render();
        Eigen::Vector3d q1, q2;
        // The expected dabs are built from the picked points rather than the world points given,
        // since project floors to a whole pixel.
        ASSERT_EQ(pickOnSlice(p1, q1), volume->getId()) << c.name;
        ASSERT_EQ(pickOnSlice(p2, q2), volume->getId()) << c.name;
        const VoxelSet first = scanSlice(q1, c.size, c.shape);
        const VoxelSet second = scanSlice(q2, c.size, c.shape);
        // An empty scan would let the equality checks below pass trivially.
        ASSERT_FALSE(first.empty());

        press(Qt::LeftButton, p1);
        EXPECT_EQ(labelled(3), first) << c.name << ": the press paints one dab";
        EXPECT_EQ(nonZero(), first.size()) << c.name;
        // After the drag, the mask must hold exactly the union of both dabs: nothing more, as
        // nonZero shows, and nothing less.
        moveTo(p2);
        VoxelSet both = first;
        both.insert(second.begin(), second.end());
        EXPECT_EQ(labelled(3), both) << c.name << ": the drag adds the dab under the cursor";
        EXPECT_EQ(nonZero(), both.size()) << c.name;
        release(Qt::LeftButton, p2);
    }
    // Erasing takes the first dab away again, the second's own voxels stay.
    mask->removeLabel(3);
    // Paints both dabs again, then picks their centres anew from a fresh frame to build the
    // expected sets.
    setBrush(5.0, 1, 3);
    click(Qt::LeftButton, p1);
    click(Qt::LeftButton, p2);
    render();
    Eigen::Vector3d q1, q2;
    pickOnSlice(p1, q1);
    pickOnSlice(p2, q2);
    // The same circle with erase set clears label 3 under the first dab.
    setBrush(5.0, 1, 3, true);
    click(Qt::LeftButton, p1);
    // The expected result is the second dab minus every voxel it shares with the first.
    VoxelSet left = scanSlice(q2, 5.0, 1);
    for (const Voxel& v : scanSlice(q1, 5.0, 1))
        left.erase(v);
    EXPECT_EQ(labelled(3), left);
}

TEST_F(SliceInput, BrushPaintsNothingWithoutMaskToolOrOffTheVolume)
{
    GLContextWnd::setInteractionMode(GLContextWnd::SegmentationMode);
    const QPoint onSlice = project({13.3, 7.6, 5});
    // No mask tool open.
    click(Qt::LeftButton, onSlice);
    EXPECT_EQ(nonZero(), 0u) << "no mask tool";
    // Beside the volume's slice: nothing picked, nothing painted.
    setBrush(5.0, 1, 2);
    // After this camera change, the asserts check that (−6, 25, 5) falls inside the widget and
    // picks nothing. That point lies outside the volume's 0..20 range in x and y.
    view->getCamera().setAbsPosOfParallelPlane(view->getCamera().getFPDepth() * 3);
    render();
    const QPoint beside = project({-6, 25, 5});
    ASSERT_TRUE(view->rect().contains(beside));
    Eigen::Vector3d nothing;
    ASSERT_EQ(pickOnSlice(beside, nothing), 0u);
    click(Qt::LeftButton, beside);
    EXPECT_EQ(nonZero(), 0u) << "beside the slice";
    // Normal mode never paints.
    GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
    click(Qt::LeftButton, project({13.3, 7.6, 5}));
    EXPECT_EQ(nonZero(), 0u) << "normal mode";
}

TEST_F(SliceInput, ObliqueBrushPaintsTheVoxelsPickedUnderItsPixelsAlsoOverAPosedMeshCut)
{
    GLContextWnd::setInteractionMode(GLContextWnd::SegmentationMode);
    // Turning the cursor makes the slice planes oblique to the volume's grid; the assert confirms
    // the cursor is no longer aligned.
    Cursor3D* cursor = scene->getCurosr3D();
    cursor->rotate(2, 0.5);
    cursor->update(volume);
    ASSERT_FALSE(cursor->isAlignedWithVolume());
    view->setOrientation(0);
    view->resetCamera();
    render();
    // The slice plane's centre, up and right vectors place test points in millimetres within the
    // plane.
    const Eigen::Vector3d planePos(view->getCenter());
    const Eigen::Vector3d up(view->getPlane()->getUp());
    const Eigen::Vector3d right(view->getPlane()->getRight());

    // On the bare slice, off the cursor's lines.
    const QPoint p = project(planePos + 2.7 * up + 3.1 * right);
    setBrush(3.0, 1, 4);
    render();
    // The expected set is every voxel picked under a square of pixels as wide as the brush, taken
    // from the frame just drawn.
    const VoxelSet expected = pickedUnderBrush(p, 3.0);
    // More than three voxels, so the comparison covers a real footprint.
    ASSERT_GT(expected.size(), 3u);
    click(Qt::LeftButton, p);
    EXPECT_EQ(labelled(4), expected);
    EXPECT_EQ(nonZero(), expected.size());

    // A cube far from the world origin, turned, whose cut crosses the brush: its pixels hold
    // model positions, and only picking's own step puts them back where they are seen.
    mask->removeLabel(4);
    MeshObject* cube = makeCube(2.5);
    const Eigen::Vector3d cubeCentre = planePos - 3.5 * up - 3.0 * right;
    // The cube is turned 0.6 rad about (1, 1, 0) and centred 3.5 mm down and 3 mm left of the
    // plane centre.
    cube->setFixedFrame(Eigen::Quaterniond(Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, 1, 0).normalized())), cubeCentre);
    scene->addPolyData(cube, false);
    render();
    // The brush is centred 2 mm up from the cube centre; sawCube then confirms the 6 mm square
    // shows the cube somewhere.
    const QPoint q = project(cubeCentre + 2.0 * up);
    bool sawCube = false;
    const VoxelSet overCube = pickedUnderBrush(q, 6.0, cube->getId(), &sawCube);
    ASSERT_TRUE(sawCube) << "the brush must cover the cube's cut";
    setBrush(6.0, 1, 4);
    click(Qt::LeftButton, q);
    // The painted voxels must match the picks, also at pixels that show the cube rather than the
    // slice.
    EXPECT_EQ(labelled(4), overCube);
    EXPECT_EQ(nonZero(), overCube.size());
}

// ---- window and level, zoom, pan, context menu -----------------------------------------

TEST_F(SliceInput, SpaceTurnsTheSegmentationDragIntoWindowLevelWithoutPainting)
{
    GLContextWnd::setInteractionMode(GLContextWnd::SegmentationMode);
    setBrush(5.0, 1, 1);
    // Window 400 and level 40 at the start.
    volume->setWindowLevel(400, 40);
    // Space is set in the shared key state rather than by a key event; TearDown clears it.
    keystate::setDown(keystate::Space, true);
    const QPoint p = project({13.3, 7.6, 5});
    press(Qt::LeftButton, p);
    EXPECT_EQ(nonZero(), 0u) << "the press with Space held paints no dab";
    // A drag of (+30, +20) pixels gives window 400 − 30 = 370 and level 40 − 20 = 20. That is one
    // unit per pixel, both falling as the pointer moves right and down.
    moveTo(p + QPoint(30, 20));
    EXPECT_EQ(volume->getWindowLevel()[0], 370);
    EXPECT_EQ(volume->getWindowLevel()[1], 20);
    release(Qt::LeftButton, p + QPoint(30, 20));
    EXPECT_EQ(nonZero(), 0u);
}

TEST_F(SliceInput, LeftDragSetsWindowLevelDownToWindowOneAndLeavesTheCamera)
{
    volume->setWindowLevel(100, 50);
    const Eigen::Vector3d eye = view->getCamera().getEye();
    const double depth = view->getCamera().getFPDepth();
    // Away from the cursor's lines, which a press would take in hand.
    const QPoint p(20, 40);
    press(Qt::LeftButton, p);
    // From (20, 40) to (80, 30): window 100 − 60 = 40, and level 50 + 10 = 60.
    moveTo(QPoint(80, 30));
    EXPECT_EQ(volume->getWindowLevel()[0], 40);
    EXPECT_EQ(volume->getWindowLevel()[1], 60);
    // This point is 179 pixels right of the press and level with it. The window 100 − 179 = −79 is
    // held at 1, and the level returns to 50.
    moveTo(QPoint(kSide - 1, 40));
    EXPECT_EQ(volume->getWindowLevel()[0], 1) << "the window stops at 1";
    EXPECT_EQ(volume->getWindowLevel()[1], 50);
    release(Qt::LeftButton, QPoint(kSide - 1, 40));
    // The window/level drag leaves eye and focal depth as they were.
    EXPECT_TRUE(view->getCamera().getEye().isApprox(eye));
    EXPECT_DOUBLE_EQ(view->getCamera().getFPDepth(), depth);
}

TEST_F(SliceInput, RightDragZoomsWithoutMenuAndRightClickAsksOnceAtRelease)
{
    // Counts the view's context-menu requests for the whole test.
    QSignalSpy menu(view, &QWidget::customContextMenuRequested);
    const QPoint p(150, 40);
    const double depth = view->getCamera().getFPDepth();
    const double height = view->getCamera().getFPHeight();
    press(Qt::RightButton, p);
    EXPECT_EQ(menu.count(), 0) << "no menu at the press";
    moveTo(p - QPoint(0, 20));
    // Each pixel dragged up adds five pixel-heights of the focal plane, in mm, to its depth. So 20
    // pixels add 100·height/200, that is height/2.
    EXPECT_NEAR(view->getCamera().getFPDepth(), depth + height / kSide * 20 * 5, 1e-6 * depth);
    EXPECT_GT(view->getCamera().getFPHeight(), height) << "dragging up shows more";
    release(Qt::RightButton, p - QPoint(0, 20));
    EXPECT_EQ(menu.count(), 0) << "a right drag asks for no menu";

    // The view runs its real menu on the request: close it once it shows.
    bool menuShown = false;
    // The timer fires every 20 ms and closes whatever popup is active, so the right click can
    // finish while the view's menu is open.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            menuShown = true;
            popup->close();
        }
    });
    closer.start(20);
    click(Qt::RightButton, p);
    closer.stop();
    ASSERT_EQ(menu.count(), 1);
    // The request carries the click position in widget coordinates.
    EXPECT_EQ(menu.at(0).at(0).toPoint(), p);
    EXPECT_TRUE(menuShown);
    // The button is clear again: the next press is taken.
    press(Qt::LeftButton, p);
    release(Qt::LeftButton, p);
    // The left click after the menu requested no further menu.
    EXPECT_EQ(menu.count(), 1);
}

TEST_F(SliceInput, MiddleDragPansTheGrabbedPointAlongWithTheCursor)
{
    const QPoint p = project({13.3, 7.6, 5});
    Eigen::Vector3d grabbed;
    // The world point under p on the slice, before the pan.
    ASSERT_EQ(pickOnSlice(p, grabbed), volume->getId());
    const QPoint to = p + QPoint(-25, 15);
    press(Qt::MiddleButton, p);
    moveTo(to);
    release(Qt::MiddleButton, to);
    render();
    Eigen::Vector3d seen;
    ASSERT_EQ(pickOnSlice(to, seen), volume->getId());
    // Millimetres per pixel. The 1.5-pixel tolerance covers project's flooring and picking by
    // whole pixels.
    const double mmPerPixel = view->getCamera().getFPWidth() / kSide;
    EXPECT_LT((seen - grabbed).norm(), 1.5 * mmPerPixel);
}

// ---- objects in the plane ---------------------------------------------------------------

TEST_F(SliceInput, ShiftDragsTurnAndMoveAnObjectUnderARotatedTransformNodeInWorldTerms)
{
    // A transform node at (−6, 3, 12), turned 0.8 rad about a skew axis. Because the cube hangs
    // below it, the world-space expectations also test how the node's pose is applied.
    RigidTransformObject node;
    const Eigen::Quaterniond nodeQ(Eigen::AngleAxisd(0.8, Eigen::Vector3d(0.2, 1, 0.4).normalized()));
    // setXYZandQ takes the position, then the quaternion as x, y, z, w.
    node.setXYZandQ(-6, 3, 12, nodeQ.x(), nodeQ.y(), nodeQ.z(), nodeQ.w());
    MeshObject* cube = makeCube(2.0);
    cube->setTransformObject(&node);
    cube->setFreeDrag(true);
    // Put the cube's centre at (12, 6, 5) in the world, its cut's edge away from the cursor.
    const Eigen::Vector3d centre(12, 6, 5);
    // The fixed frame is the node's inverse turn plus the centre's offset in node terms. Composed
    // with the node, model point m goes to centre + m, which the assert checks at the origin.
    cube->setFixedFrame(nodeQ.conjugate(), nodeQ.conjugate() * (centre - Eigen::Vector3d(-6, 3, 12)));
    scene->addPolyData(cube, false);
    auto worldOf = [&](const Eigen::Vector3d& m) {
        // Applies the model matrix to m in homogeneous form and drops back to 3D.
        return (cube->getModelMatrix() * m.homogeneous()).head<3>().eval();
    };
    ASSERT_TRUE(worldOf(Eigen::Vector3d::Zero()).isApprox(centre, 1e-9));
    render();

    // Grab the cut's edge: the edge x = 14 of the cube's square cut.
    const QPoint p = project({14.0, 6.0, 5});
    Eigen::Vector3d pivot;
    // The cut's edge is a thin line, so this pick uses the 17×17 window.
    ASSERT_EQ(pickOnSlice(p, pivot, true), cube->getId());
    // Three model points whose world positions are compared before and after the drags.
    const std::vector<Eigen::Vector3d> probes = {{0, 0, 0}, {2, -2, 2}, {-2, 2, -2}};
    std::vector<Eigen::Vector3d> before;
    for (const Eigen::Vector3d& m : probes)
        before.push_back(worldOf(m));

    keystate::setDown(keystate::Shift, true);
    // An object not free to drag stays put: the drag sets window and level.
    cube->setFreeDrag(false);
    volume->setWindowLevel(400, 40);
    press(Qt::LeftButton, p);
    moveTo(p + QPoint(0, 25));
    release(Qt::LeftButton, p + QPoint(0, 25));
    EXPECT_EQ(volume->getWindowLevel()[1], 15);
    EXPECT_TRUE(worldOf(Eigen::Vector3d::Zero()).isApprox(centre, 1e-9));
    cube->setFreeDrag(true);

    render();
    press(Qt::LeftButton, p);
    const int dy = 25;
    moveTo(p + QPoint(0, dy));
    release(Qt::LeftButton, p + QPoint(0, dy));
    // The turn axis is the third column of the camera's rotation.
    const Eigen::Vector3d axis = view->getCamera().getqc().toRotationMatrix().col(2);
    // A drag of 25 pixels in a 200-pixel view is an eighth of a full turn, so π/4 about that axis.
    const Eigen::Quaterniond turn(Eigen::AngleAxisd(2 * M_PI * dy / kSide, axis.normalized()));
    for (size_t i = 0; i < probes.size(); ++i)
        EXPECT_TRUE(worldOf(probes[i]).isApprox(turn * (before[i] - pivot) + pivot, 1e-6))
            << "turn, probe " << i << ": " << worldOf(probes[i]).transpose();

    // Move: the grabbed point follows the point under the cursor on the slice.
    render();
    const Eigen::Vector3d turnedCentre = worldOf(Eigen::Vector3d::Zero());
    // The grabbed edge after the turn: the model offset (2, 0, 0), turned, added to the new
    // centre.
    const Eigen::Vector3d edge = turnedCentre + (turn * Eigen::Vector3d(2.0, 0, 0));
    const QPoint g = project(edge);
    Eigen::Vector3d picked;
    ASSERT_EQ(pickOnSlice(g, picked, true), cube->getId());
    press(Qt::MiddleButton, g);
    const QPoint to = g + QPoint(-30, 12);
    render(); // the grabbed cube is hidden from picks now: the slice lies under the cursor
    Eigen::Vector3d hovered;
    // Where the grabbed point should end up after the move.
    ASSERT_EQ(pickOnSlice(to, hovered), volume->getId());
    moveTo(to);
    release(Qt::MiddleButton, to);
    keystate::setDown(keystate::Shift, false);
    // The centre moves by the same world offset as the grabbed point, from picked to hovered.
    EXPECT_TRUE(worldOf(Eigen::Vector3d::Zero()).isApprox(turnedCentre + (hovered - picked), 1e-6))
        << worldOf(Eigen::Vector3d::Zero()).transpose();
    // node is a local variable, but the cube stays in the scene until TearDown, so it is detached
    // before node goes out of scope.
    cube->setTransformObject(nullptr);
}

// ---- contours ---------------------------------------------------------------------------

TEST_F(SliceInput, ContoursAppendOnTheirSliceIgnoreOthersAndCloseOnRightClick)
{
    GLContextWnd::setInteractionMode(GLContextWnd::PolylineMode);
    // Collects the contours in the annotation collection's order; contours()[1] below is the
    // second one made.
    auto contours = [&] {
        std::vector<Contour*> out;
        for (AnnotationObject* a : scene->getAnnotationCollection())
            if (auto* c = qobject_cast<Contour*>(a))
                out.push_back(c);
        return out;
    };
    const QPoint a = project({13.3, 7.6, 5}), b = project({6.4, 14.2, 5}), c = project({7.2, 6.1, 5});
    // The first left click starts a contour on the shown slice and puts it in hand.
    click(Qt::LeftButton, a);
    ASSERT_EQ(contours().size(), 1u);
    Contour* contour = contours()[0];
    EXPECT_EQ(contour->getOrientation(), 2);
    EXPECT_EQ(contour->getSliceInd(), 5);
    // The contour is hidden from the ID buffer while it is drawn; closing turns this off, as
    // checked below.
    EXPECT_TRUE(contour->isHiddingFromIDBuffer());
    EXPECT_EQ(QWidget::mouseGrabber(), view) << "the view grabs the mouse while drawing";
    // Control points are flat x, y, z triples, so one point is 3 values and two are 6.
    ASSERT_EQ(contour->getControlPoints().size(), 3u);
    // The 0.2 mm tolerance allows for project's pixel rounding, while z must be exactly the slice
    // at 5.
    EXPECT_NEAR(contour->getControlPoints()[0], 13.3, 0.2);
    EXPECT_NEAR(contour->getControlPoints()[1], 7.6, 0.2);
    EXPECT_NEAR(contour->getControlPoints()[2], 5.0, 1e-6);

    click(Qt::LeftButton, b);
    EXPECT_EQ(contour->getControlPoints().size(), 6u) << "same slice appends";
    EXPECT_EQ(contours().size(), 1u);
    // A drag is no click.
    press(Qt::LeftButton, c);
    moveTo(c + QPoint(5, 0));
    release(Qt::LeftButton, c + QPoint(5, 0));
    EXPECT_EQ(contour->getControlPoints().size(), 6u) << "a drag adds nothing";

    // Moves to slice 6 while the contour of slice 5 is still in hand.
    view->setCursorPosInt(6);
    ASSERT_EQ(view->getCurrentSlice(), 6);
    click(Qt::LeftButton, c);
    EXPECT_EQ(contour->getControlPoints().size(), 6u) << "another slice is ignored";
    EXPECT_EQ(contours().size(), 1u);

    QSignalSpy menu(view, &QWidget::customContextMenuRequested);
    // A right click with a contour in hand closes it instead of requesting a menu.
    click(Qt::RightButton, c);
    EXPECT_TRUE(contour->isPolygonClosed());
    EXPECT_FALSE(contour->isHiddingFromIDBuffer());
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr) << "closing releases the mouse";
    EXPECT_EQ(menu.count(), 0) << "the closing click opens no menu";
    EXPECT_EQ(view->getAnnotationInHand(), nullptr);

    // The next left click starts a new contour on the slice shown now; Esc throws it away.
    click(Qt::LeftButton, c);
    ASSERT_EQ(contours().size(), 2u);
    EXPECT_EQ(contours()[1]->getSliceInd(), 6);
    // Esc removes the contour in hand from the scene and releases the mouse.
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_EQ(contours().size(), 1u);
    EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
    EXPECT_EQ(view->getAnnotationInHand(), nullptr);
}

// ---- brush outline ----------------------------------------------------------------------

TEST_F(SliceInput, BrushOutlineIsDrawnAtTheCursorInSegmentationMode)
{
    // A point 13 pixels right and 11 up from the centre, at (113, 89).
    const QPoint at(kSide / 2 + 13, kSide / 2 - 11);
    // White at the pixel or next to it (the circle is a polygon of segments).
    auto white = [](const QImage& img, int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const QRgb c = img.pixel(x + dx, y + dy);
                // Counts as white only when each channel is above 250.
                if (qRed(c) > 250 && qGreen(c) > 250 && qBlue(c) > 250)
                    return true;
            }
        return false;
    };
    struct Case
    {
        const char* name;
        int mode;
        int shape;
        bool drawn;
    };
    // Shape 2 and normal mode must draw no outline.
    const std::vector<Case> cases = {
        {"square", GLContextWnd::SegmentationMode, 0, true},
        {"circle", GLContextWnd::SegmentationMode, 1, true},
        {"other shape: none", GLContextWnd::SegmentationMode, 2, false},
        {"normal mode: none", GLContextWnd::NormalMode, 0, false},
    };
    for (const Case& c : cases) {
        GLContextWnd::setInteractionMode(c.mode);
        setBrush(5.7, c.shape, 1);
        // The pointer enters the view (as the X server reports it) and comes to rest at `at`.
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(view, &enter);
        // moveMouse is called without buttons, so this is a hover.
        tarvex::test::moveMouse(view, at);
        const QImage img = view->grabFramebuffer();
        // The pixel length of 5 mm; the square probed is that many pixels across, centred on at.
        const int side = int(std::lround(5.0 * kSide / view->getCamera().getFPWidth()));
        const int left = at.x() - side / 2, top = at.y() - side / 2;
        const int right = left + side - 1, bottom = top + side - 1;
        // An outline counts only when all four edge midpoints of the probe square are near white.
        const bool edges = white(img, left, at.y()) && white(img, right, at.y()) && white(img, at.x(), top) &&
                           white(img, at.x(), bottom);
        EXPECT_EQ(edges, c.drawn) << c.name << " (side " << side << ")";
        if (c.drawn) {
            EXPECT_FALSE(white(img, at.x(), at.y())) << c.name << ": only the outline";
            // The square's corner lies on its outline, while a circle through the edge midpoints
            // passes inside the corner.
            EXPECT_EQ(white(img, left, top), c.shape == 0) << c.name << ": the corner belongs to the square only";
        }
    }
}

} // namespace
