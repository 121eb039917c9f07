// The geometry primitives tool and the mirror tool: the primitives against their closed forms,
// the placement hook's ownership, clicks in SphereMode on a real 3-D view under Xvfb (QTest
// events, llvmpipe), and the mirror dialog against the analytic reflection.
#include "GLContextWndTestFixture.h"

#include "log/Log.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "scene/widgets/PrimitiveMeshes.h"
#include "tools/geometry/GeometryTool.h"
#include "tools/geometry/MirrorTool.h"
#include "tools/volume/FlipTool.h"
#include "tools/volume/PermutationTool.h"
#include "tools/volume/SmoothingTool.h"
#include "views/GL3DWnd.h"
#include "views/editors/NodeSelector.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

namespace {

// Finds the spin box whose object name is the given name among the tool's children; it gives null
// when there is none, which the first test asserts against for every parameter.
QDoubleSpinBox* box(GeometryTool& tool, const char* name)
{
    return tool.findChild<QDoubleSpinBox*>(QString::fromLatin1(name));
}

// Shown rows of the form, as the names of their boxes.
QStringList shownRows(GeometryTool& tool)
{
    // For each parameter in parameterNames() order, this also checks that the label is hidden
    // exactly when its box is, so a row is never half shown. The list keeps that order, so the row
    // lists in the tests must use the same order.
    QStringList out;
    for (const QString& name : GeometryTool::parameterNames()) {
        QDoubleSpinBox* b = box(tool, name.toLatin1().constData());
        QWidget* label = tool.findChild<QFormLayout*>("formLayout")->labelForField(b);
        EXPECT_TRUE(label);
        EXPECT_EQ(b->isHidden(), label->isHidden()) << name.toStdString();
        if (!b->isHidden())
            out << name;
    }
    return out;
}

// Area and signed volume (divergence theorem) of a closed triangle mesh, model space.
void areaAndVolume(const PointSetObject& mesh, double& area, double& volume)
{
    // Both sums start at zero, so the caller needs no initial values.
    area = volume = 0;
    const unsigned* idx = mesh.getIndice();
    // Stopping at t + 2 < count reads whole triples only, so a trailing partial triple is never
    // read.
    for (unsigned t = 0; t + 2 < mesh.getNumOfIndice(); t += 3) {
        Eigen::Vector3d p[3];
        for (int c = 0; c < 3; ++c)
            mesh.getPoint(idx[t + unsigned(c)], p[c].data());
        area += 0.5 * (p[1] - p[0]).cross(p[2] - p[0]).norm();
        // Each triangle adds the signed volume p0·(p1×p2)/6 of its tetrahedron with the origin.
        // For a closed mesh these add up to the enclosed volume wherever the origin is, and the
        // total is positive only when faces wind outwards.
        volume += p[0].dot(p[1].cross(p[2])) / 6.0;
    }
}

// Every vertex of the mesh in world coordinates.
std::vector<Eigen::Vector3d> worldVertices(PointSetObject& mesh)
{
    std::vector<Eigen::Vector3d> out;
    // Each local point is lifted to (x, y, z, 1), multiplied by the model matrix and cut back to
    // three components, so both the pose's rotation and its translation apply.
    const Eigen::Matrix4d m = mesh.getModelMatrix();
    for (unsigned i = 0; i < mesh.getNumOfPoints(); ++i) {
        Eigen::Vector3d p;
        mesh.getPoint(i, p.data());
        out.push_back((m * p.homogeneous()).head<3>());
    }
    return out;
}

// The placement hook is global to GLContextWnd, so every test starts and ends with none. A hook
// left over from one test would otherwise place objects in the next. Each test also gets a fresh
// scene.
class GeometryTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        glviewstest::logWindow();
        GLContextWnd::setPlacementHook({});
        scene = std::make_unique<Scene>();
    }
    void TearDown() override
    {
        GLContextWnd::setPlacementHook({});
        scene.reset();
    }
    std::unique_ptr<Scene> scene;
};

} // namespace

// ---- the primitives ---------------------------------------------------------------------

TEST_F(GeometryTools, EachKindShowsItsRowsAndBuildsItsPrimitive)
{
    GeometryTool tool;
    EXPECT_EQ(tool.windowTitle(), QStringLiteral("GeometryTool"));
    EXPECT_EQ(tool.getInteractionMode(), 5);
    QComboBox* kinds = tool.findChild<QComboBox*>("comboBox");
    ASSERT_TRUE(kinds);
    ASSERT_EQ(kinds->count(), 5);
    // Every parameter box starts at 50 within 0..100 with two decimals and is labelled with its
    // own name. Only the radius row shows at first because the combo's first kind is the sphere.
    for (const QString& name : GeometryTool::parameterNames()) {
        QDoubleSpinBox* b = box(tool, name.toLatin1().constData());
        ASSERT_TRUE(b) << name.toStdString();
        EXPECT_EQ(b->value(), 50.0);
        EXPECT_EQ(b->maximum(), 100.0);
        EXPECT_EQ(b->minimum(), 0.0);
        EXPECT_EQ(b->decimals(), 2);
        EXPECT_EQ(qobject_cast<QLabel*>(tool.findChild<QFormLayout*>("formLayout")->labelForField(b))->text(), name);
    }
    EXPECT_EQ(shownRows(tool), QStringList {"radius"});

    // Different sizes per axis make a swapped axis show up in the bounds: the cube must come out
    // 20 x 40 x 60, giving bounds ±10, ±20 and ±30.
    box(tool, "radius")->setValue(12);
    box(tool, "height")->setValue(30);
    box(tool, "X length")->setValue(20);
    box(tool, "Y length")->setValue(40);
    box(tool, "Z length")->setValue(60);

    const double r = 12, h = 30;
    // Bounds run xmin, xmax, ymin, ymax, zmin, zmax. The cylinder's height runs along y and the
    // cone's along x, each centred so that it spans ±h/2 = ±15. The sphere's wider tolerance
    // allows for its tessellation.
    const struct Row
    {
        const char* kind;
        QStringList rows;
        const char* className;
        double bounds[6];
        double tolerance; // of the bounds, mm
    } rows[] = {
        {"sphere", {"radius"}, "SphereModule", {-r, r, -r, r, -r, r}, 0.03},
        {"cylinder", {"radius", "height"}, "CylinderModule", {-r, r, -h / 2, h / 2, -r, r}, 1e-4},
        {"cube", {"X length", "Y length", "Z length"}, "CubeModule", {-10, 10, -20, 20, -30, 30}, 1e-4},
        {"cone", {"radius", "height"}, "ConeModule", {-h / 2, h / 2, -r, r, -r, r}, 1e-4},
        {"plane widget", {"X length", "Y length"}, "PlaneWidget", {}, 0},
    };
    // The index k picks the combo entry and the table row together, so the rows must stay in combo
    // order.
    for (int k = 0; k < 5; ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(row.kind);
        kinds->setCurrentIndex(k);
        EXPECT_EQ(kinds->currentText(), QString::fromLatin1(row.kind));
        EXPECT_EQ(shownRows(tool), row.rows);
        // generateObject hands over an unparented object at the origin that the caller owns, so
        // the unique_ptr frees it on each pass.
        std::unique_ptr<PointSetObject> obj(tool.generateObject());
        ASSERT_TRUE(obj);
        EXPECT_STREQ(obj->metaObject()->className(), row.className);
        EXPECT_EQ(obj->parent(), nullptr);
        EXPECT_EQ(obj->getPos(), Eigen::Vector3d::Zero());
        // The plane widget is no triangle mesh, so the mesh checks are skipped for it. X length 20
        // and Y length 40 give a rectangle centred on the origin in z = 0: origin (-10, -20),
        // point1 along x and point2 along y.
        if (auto* plane = qobject_cast<PlaneWidget*>(obj.get())) {
            EXPECT_EQ(Eigen::Vector3d(plane->getOrigin()), Eigen::Vector3d(-10, -20, 0));
            EXPECT_EQ(Eigen::Vector3d(plane->getPoint1()), Eigen::Vector3d(10, -20, 0));
            EXPECT_EQ(Eigen::Vector3d(plane->getPoint2()), Eigen::Vector3d(-10, 20, 0));
            continue;
        }
        // A triangle mesh: three indices a primitive, every index a vertex, the unnamed name.
        EXPECT_EQ(obj->getNumOfIndice(), 3 * obj->getNumOfPrimitives());
        for (unsigned i = 0; i < obj->getNumOfIndice(); ++i)
            ASSERT_LT(obj->getIndice()[i], obj->getNumOfPoints());
        EXPECT_EQ(std::string(obj->getName()), "Mesh-" + std::to_string(obj->getId()));
        for (int b = 0; b < 6; ++b)
            EXPECT_NEAR(obj->getBounds()[b], row.bounds[b], row.tolerance) << b;
        double area = 0, volume = 0;
        areaAndVolume(*obj, area, volume);
        // Sphere: area within 1% of 4πr² = 4π·144 ≈ 1809.6. A positive volume shows that its faces
        // wind outwards.
        if (k == 0) {
            EXPECT_NEAR(area, 4 * M_PI * r * r, 0.01 * 4 * M_PI * r * r);
            EXPECT_GT(volume, 0);
        }
        // Cube 20 x 40 x 60: area 2(800 + 2400 + 1200) = 8800 and volume 48000. These are exact up
        // to rounding, since flat faces have no tessellation error.
        if (k == 2) {
            EXPECT_NEAR(area, 2 * (20 * 40 + 40 * 60 + 20 * 60), 1e-3);
            EXPECT_NEAR(volume, 20 * 40 * 60, 1e-2);
        }
    }
    // The typed values stayed through every switch.
    EXPECT_EQ(box(tool, "radius")->value(), 12.0);
    EXPECT_EQ(box(tool, "Z length")->value(), 60.0);
    // resolution is one of the parameters, but no kind in the table shows its row.
    EXPECT_TRUE(box(tool, "resolution")->isHidden());
}

TEST_F(GeometryTools, ASizeOfZeroBuildsNothing)
{
    GeometryTool tool;
    // A zero radius for the default sphere is refused: generateObject returns null and writes
    // exactly one log line, counted against the total taken just before.
    box(tool, "radius")->setValue(0);
    const uint32_t lines = tarvex::log::lineCount();
    EXPECT_EQ(tool.generateObject(), nullptr);
    EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
}

TEST_F(GeometryTools, ThePlacementHookBelongsToTheOpenTool)
{
    // SetUp cleared the hook; constructing a tool installs one that builds that tool's current
    // primitive.
    EXPECT_FALSE(GLContextWnd::placementHook());
    auto first = std::make_unique<GeometryTool>();
    ASSERT_TRUE(GLContextWnd::placementHook());
    box(*first, "radius")->setValue(7);
    // The hook returns a new object that the caller owns. A radius of 7 gives an xmax near 7,
    // allowing for tessellation.
    std::unique_ptr<PointSetObject> made(GLContextWnd::placementHook()());
    ASSERT_TRUE(made);
    EXPECT_NEAR(made->getBounds()[1], 7, 0.02);

    // A new tool is built before the old one goes: the old one leaves the new hook alone.
    auto second = std::make_unique<GeometryTool>();
    box(*second, "radius")->setValue(3);
    first.reset();
    // Destroying the first tool must leave the second tool's hook in place, so the hook now builds
    // with radius 3.
    ASSERT_TRUE(GLContextWnd::placementHook());
    made.reset(GLContextWnd::placementHook()());
    ASSERT_TRUE(made);
    EXPECT_NEAR(made->getBounds()[1], 3, 0.02);

    // The hook is cleared only when the tool that installed it goes.
    second.reset();
    EXPECT_FALSE(GLContextWnd::placementHook());
}

// ---- clicks in SphereMode on a real view ---------------------------------------------------

namespace {

// Adds a real 3-D view in SphereMode that looks straight down on a flat grid. A click on the grid
// then picks a point of z = 0 whose world position has a closed form.
class SphereClicks : public GeometryTools
{
protected:
    void SetUp() override
    {
        GeometryTools::SetUp();
        glviewstest::installFont();
        // The interaction mode is global to GLContextWnd, so TearDown sets NormalMode back for the
        // tests that follow.
        GLContextWnd::setInteractionMode(GLContextWnd::SphereMode);
        glviewstest::hideSceneFurniture(*scene);
        view = glviewstest::showLone3DView(window, kSide);
        ASSERT_NE(view, nullptr);
        // A flat grid over [-20, 20]^2 at z = 0, seen from 150 mm above: half a millimetre a
        // pixel, so the view's corners are 40 pixels from it.
        auto* floor = new MeshObject;
        // A 5 x 5 grid of vertices 10 mm apart, row j then column i, so vertex (i, j) has index 5j
        // + i.
        std::vector<float> p;
        for (int j = 0; j <= 4; ++j)
            for (int i = 0; i <= 4; ++i)
                p.insert(p.end(), {float(-20 + 10 * i), float(-20 + 10 * j), 0.f});
        std::vector<uint32_t> idx;
        for (uint32_t j = 0; j < 4; ++j)
            for (uint32_t i = 0; i < 4; ++i) {
                // Each cell's corners are a, b to its right, d above and e diagonal. They make
                // triangles a-b-e and a-e-d, both counter-clockwise seen from +z, for 16 cells and
                // 32 triangles.
                const uint32_t a = j * 5 + i, b = a + 1, d = a + 5, e = d + 1;
                idx.insert(idx.end(), {a, b, e, a, e, d});
            }
        floor->setTriangleMesh(p, idx, {}, {});
        scene->addPolyData(floor, false);
        // Looking down -z with y up puts world +x to the right of the screen and +y towards its
        // top.
        const double eye[3] = {0, 0, 150}, centre[3] = {0, 0, 0}, up[3] = {0, 1, 0};
        view->getCamera().setCameraPose(eye, centre, up);
    }
    void TearDown() override
    {
        GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
        window.reset();
        GeometryTools::TearDown();
    }
    // The pixel showing world point (x, y, 0).
    QPoint pixel(double x, double y)
    {
        // Projects to clip space and divides by w to get coordinates in -1..1. x is then mapped to
        // 0..width and y is flipped, because pixel rows grow downwards; floor picks the pixel that
        // contains the point.
        const Eigen::Vector4d c = view->getCamera().getCameraMatrix() * Eigen::Vector4d(x, y, 0, 1);
        return QPoint(int(std::floor((c.x() / c.w() + 1) / 2 * view->width())),
            int(std::floor((1 - c.y() / c.w()) / 2 * view->height())));
    }
    // The world point at the centre of pixel p on the plane z = 0 (the closed form of the pick).
    Eigen::Vector3d onFloor(QPoint p)
    {
        // Taking the view's vertical angle as 30°, the visible height at 150 mm is 2·150·tan 15° ≈
        // 80.4 mm, or about 0.502 mm a pixel over 160 pixels. The half-pixel offsets aim at the
        // pixel's centre.
        const double mm = 2 * 150 * std::tan(M_PI / 12) / view->height();
        return {(p.x() + 0.5 - view->width() / 2.0) * mm, (view->height() / 2.0 - p.y() - 0.5) * mm, 0};
    }
    void click(QPoint at, QPoint releaseAt)
    {
        view->grabFramebuffer(); // the press picks from the last frame
        QTest::mousePress(view, Qt::LeftButton, Qt::NoModifier, at);
        QTest::mouseRelease(view, Qt::LeftButton, Qt::NoModifier, releaseAt);
    }
    size_t objects() const { return scene->getPolyDataCollection().size(); }

    static constexpr int kSide = 160;
    std::unique_ptr<QWidget> window;
    GL3DWnd* view = nullptr;
};

} // namespace

TEST_F(SphereClicks, AClickOnAMeshPlacesTheToolsObjectAtThePickedPoint)
{
    auto tool = std::make_unique<GeometryTool>();
    // A small radius keeps the first sphere well clear of the second click.
    box(*tool, "radius")->setValue(2);
    const size_t before = objects();
    // The spy records each addPolyDataEvent's arguments; argument 1 is read below as the
    // camera-reset flag.
    QSignalSpy added(scene.get(), &Scene::addPolyDataEvent);

    // (10, -6) lies about 20 pixels right of the centre and 12 below it, on the grid. The placed
    // centre must be within 0.5 mm, about one pixel, of that pixel's closed-form point on every
    // axis.
    const QPoint first = pixel(10, -6);
    click(first, first);
    ASSERT_EQ(objects(), before + 1);
    PointSetObject* sphere = scene->getPolyDataCollection().back();
    EXPECT_STREQ(sphere->metaObject()->className(), "SphereModule");
    EXPECT_LT((sphere->getPos() - onFloor(first)).cwiseAbs().maxCoeff(), 0.5);
    ASSERT_EQ(added.count(), 1);
    EXPECT_FALSE(added.at(0).at(1).toBool()); // no camera reset

    // A second click away from the first sphere adds a second object of its own.
    const QPoint second = pixel(-12, 15);
    click(second, second);
    ASSERT_EQ(objects(), before + 2);
    PointSetObject* other = scene->getPolyDataCollection().back();
    // A different id shows that a new object was added rather than the first one moved.
    EXPECT_NE(other->getId(), sphere->getId());
    EXPECT_LT((other->getPos() - onFloor(second)).cwiseAbs().maxCoeff(), 0.5);
}

TEST_F(SphereClicks, DragsBackgroundAndAClosedToolPlaceNothing)
{
    auto tool = std::make_unique<GeometryTool>();
    const size_t before = objects();
    const QPoint on = pixel(5, 5);
    // A release 6 pixels right of the press counts as a drag, and a drag places nothing.
    click(on, on + QPoint(6, 0));
    EXPECT_EQ(objects(), before) << "a drag";
    click(QPoint(1, 1), QPoint(1, 1)); // the corner: background, nothing within the pick window
    EXPECT_EQ(objects(), before) << "a click on the background";

    // The deletion may wait for the event loop, so QTRY_COMPARE spins the loop until destroyed
    // fires. release() then drops the pointer so that it is not deleted twice.
    QSignalSpy gone(tool.get(), &QObject::destroyed);
    tool->close(); // deletes itself
    QTRY_COMPARE(gone.count(), 1);
    tool.release();
    // With the tool gone, its hook is gone too, so a click on the grid that would have placed a
    // sphere adds nothing.
    click(on, on);
    EXPECT_EQ(objects(), before) << "a click after closing";
}

// The volume tools' "Apply" on the view's current volume: each result becomes current, so
// the next run starts from it; a refused run leaves the tool open and adds nothing.
TEST_F(SphereClicks, VolumeDialogsRunOnTheViewsCurrentVolume)
{
    GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
    // The host tells the volume tools which view's current volume to use; it is cleared at the end
    // so that later tools see none.
    ToolWidget::Host host;
    host.view = view;
    ToolWidget::setHost(host);
    // Voxel (i, j, k) holds i + 10j + 100k, so each value spells its own position: (1, 2, 3) holds
    // 321.
    auto* source = glviewstest::makeVolume(6, 5, 4, [](int i, int j, int k) { return short(i + 10 * j + 100 * k); });
    source->setName("ct");
    scene->addVolume(source);
    ASSERT_EQ(view->getCurrentVolume(), source);
    const size_t before = scene->getVolumeCollection().size();

    {
        FlipTool flip;
        flip.show();
        // Each Apply adds its result and makes it current, so the second flip works on the first's
        // result. The name chains to ct_flip_flip, and the data matches the source again.
        flip.findChild<QPushButton*>("pushButton_apply")->click();
        flip.findChild<QPushButton*>("pushButton_apply")->click();
        ASSERT_EQ(scene->getVolumeCollection().size(), before + 2);
        EXPECT_EQ(std::string(view->getCurrentVolume()->getName()), "ct_flip_flip");
        EXPECT_EQ(view->getCurrentVolume()->getImage()->GetPixel({{1, 2, 3}}), 321); // twice: the source
    }
    {
        PermutationTool permutation;
        permutation.show();
        // Two entries of 0 name the same axis twice. Apply refuses with one log line, adds no
        // volume and keeps the dialog open.
        permutation.findChild<QLineEdit*>("lineEdit0")->setText("0");
        permutation.findChild<QLineEdit*>("lineEdit1")->setText("0");
        const uint32_t lines = tarvex::log::lineCount();
        permutation.findChild<QPushButton*>("pushButton_apply")->click();
        EXPECT_EQ(scene->getVolumeCollection().size(), before + 2);
        EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
        EXPECT_TRUE(permutation.isVisible());
    }
    {
        SmoothingTool smoothing;
        smoothing.show();
        // Smoothing chains onto the current ct_flip_flip in the same way.
        smoothing.findChild<QPushButton*>("pushButton_apply")->click();
        smoothing.findChild<QPushButton*>("pushButton_apply")->click();
        EXPECT_EQ(std::string(view->getCurrentVolume()->getName()), "ct_flip_flip_smooth_smooth");
        EXPECT_TRUE(smoothing.isVisible());
    }
    ToolWidget::setHost({});
}

// ---- the mirror tool ---------------------------------------------------------------------

TEST_F(GeometryTools, MirrorCopiesTheModelAboutThePosedPlaneWidget)
{
    MirrorTool tool;
    EXPECT_EQ(tool.windowTitle(), QStringLiteral("MirrorTool"));
    EXPECT_EQ(tool.modelSelector()->getType(), 1);
    EXPECT_EQ(tool.mirrorSelector()->getType(), 9);
    QPushButton* apply = tool.findChild<QPushButton*>("pushButtonApply");
    ASSERT_TRUE(apply);
    EXPECT_EQ(apply->text(), QStringLiteral("Apply"));

    // A 10 x 20 x 30 cube and a 40 x 30 plane widget, each with its own rotation and offset, so
    // the plane checked below lies in no axis plane.
    auto* model = new CubeModule;
    model->generateCube(10, 20, 30);
    model->setName("bone");
    model->setPos(5, -3, 12);
    model->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized())));
    scene->addPolyData(model, false);
    auto* plane = new PlaneWidget(40, 30);
    plane->setPos(-7, 4, 2);
    plane->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(-0.9, Eigen::Vector3d(-2, 1, 0.5).normalized())));
    scene->addPolyData(plane, false);

    const size_t before = scene->getPolyDataCollection().size();
    QSignalSpy added(scene.get(), &Scene::addPolyDataEvent);

    // Nothing chosen, or only one of the two: nothing.
    apply->click();
    tool.modelSelector()->setCurrentNode(model);
    apply->click();
    tool.modelSelector()->setCurrentNode(nullptr);
    tool.mirrorSelector()->setCurrentNode(plane);
    apply->click();
    // None of the three half-chosen applies added an object or emitted the add signal.
    EXPECT_EQ(scene->getPolyDataCollection().size(), before);
    EXPECT_EQ(added.count(), 0);

    tool.modelSelector()->setCurrentNode(model);
    apply->click();
    ASSERT_EQ(scene->getPolyDataCollection().size(), before + 1);
    PointSetObject* copy = scene->getPolyDataCollection().back();
    // The copy is named after the model with "-mirror" appended.
    EXPECT_EQ(std::string(copy->getName()), "bone-mirror");
    ASSERT_EQ(added.count(), 1);
    EXPECT_TRUE(added.at(0).at(1).toBool()); // the views reset their camera

    // The world plane: the widget's corner (-20, -15, 0) and its local z axis, posed.
    const Eigen::Matrix3d r = plane->getqo().toRotationMatrix();
    const Eigen::Vector3d point = r * Eigen::Vector3d(-20, -15, 0) + plane->getPos();
    const Eigen::Vector3d n = r.col(2);
    const std::vector<Eigen::Vector3d> source = worldVertices(*model);
    const std::vector<Eigen::Vector3d> mirrored = worldVertices(*copy);
    ASSERT_EQ(mirrored.size(), source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        // Reflects each source vertex in the plane through point with unit normal n by subtracting
        // twice its signed distance along n. Vertices must match one for one and in the same
        // order.
        const Eigen::Vector3d expected = source[i] - 2 * (source[i] - point).dot(n) * n;
        EXPECT_LT((mirrored[i] - expected).norm(), 1e-4) << i;
    }
    // The faces still point outwards: the reflected cube encloses a positive volume.
    double area = 0, volume = 0;
    areaAndVolume(*copy, area, volume);
    // A reflection reverses orientation, so the copied triangles unchanged would give -6000. +6000
    // = 10·20·30 shows the winding was reversed as well.
    EXPECT_NEAR(volume, 10 * 20 * 30, 0.1);
}
