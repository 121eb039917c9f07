// The 3-D view as master: frames of meshes, clouds, annotations and widgets with
// translucency, volume ray casting and radiographs, picking, mouse input and captures, all
// rendered for real (Xvfb, llvmpipe), read back and checked against closed-form answers.
#include "GLContextWndTestFixture.h"
#include "support/BoxMesh.h"

#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/AxisObject.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Line3D.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/annotations/Plane.h"
#include "scene/widgets/PlaneWidget.h"
#include "scene/annotations/Point3D.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/images/VolumeMask.h"
#include "views/GL3DWnd.h"
#include "views/input/KeyState.h"

#include <QMouseEvent>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>
#include <QProcess>
#include <QVBoxLayout>

#include <vtkPiecewiseFunction.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace {

using glviewstest::GL45;

// Side in pixels of the square test widget. With lookDown's default target, the world origin
// projects to pixel (80, 80), the centre the tests probe.
constexpr int kSide = 160;

// Builds an unlit square of side 2 * half lying in the plane z, as two triangles over its four
// corners. The caller hands the returned mesh to the scene.
MeshObject* makeQuad(double half, double z, const float* rgb, float opacity)
{
    auto* m = new MeshObject;
    const float h = float(half), zz = float(z);
    // Corners run (-h,-h), (h,-h), (h,h), (-h,h), counter-clockwise as seen from +z, where
    // lookDown puts the eye. Triangles 0-1-2 and 0-2-3 share the diagonal from corner 0 to corner
    // 2.
    m->setTriangleMesh({-h, -h, zz, h, -h, zz, h, h, zz, -h, h, zz}, {0, 1, 2, 0, 2, 3}, {}, {});
    m->setMaterialColor(rgb[0], rgb[1], rgb[2]);
    // Unlit: the drawn colour is the material colour exactly.
    m->setAmbient(1.f);
    m->setDiffuse(0.f);
    m->setSpecular(0.f);
    m->setOpacity(opacity);
    return m;
}

using tarvex::test::makeCube;

// Gives each test a fresh scene and a lone 3-D view of kSide x kSide pixels. Interaction mode and
// key state are static, so they are reset both before and after each test; otherwise they would
// leak from one test into the next.
class View3D : public ::testing::Test
{
protected:
    // Opens the default square view. Tests that need another size call open themselves.
    void SetUp() override { open(kSide, kSide); }
    void open(int w, int h)
    {
        glviewstest::logWindow();
        glviewstest::installFont();
        // Sets the static CPU-gradient switch to off, so every test starts from the same setting.
        VolumeObject::calGradInCpuOnOff(false);
        GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
        keystate::clearAll();
        scene = std::make_unique<Scene>();
        // The scene's own "Global" axis frame stands at the origin, where the probes look.
        for (PointSetObject* obj : scene->getPolyDataCollection())
            obj->setVisibility(false);
        view = glviewstest::showLone3DView(window, w, h);
        ASSERT_TRUE(view);
        ASSERT_FALSE(GLContextWnd::shaderPrograms.isEmpty());
        // These shader programs must be linked before anything is drawn. A link failure then stops
        // the test here and names the program, instead of showing up later as wrong pixels.
        for (int i : {0, 2, 3, 4, 10, 12, 14, 15})
            ASSERT_TRUE(GLContextWnd::shaderPrograms.program(i)->isLinked()) << "program " << i;
        // Every test starts with the eye 100 above the origin, looking down -z.
        lookDown();
    }
    void TearDown() override
    {
        // Puts the static state back so the next test does not inherit a drawing mode or a held
        // Ctrl.
        GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
        keystate::clearAll();
        // The window, which holds the view, is released before the scene.
        window.reset();
        scene.reset();
    }
    // Eye on +z at `distance` above (cx, cy, 0), looking down, world +y up on screen.
    void lookDown(double cx = 0, double cy = 0, double distance = 100)
    {
        const double eye[3] = {cx, cy, distance};
        const double centre[3] = {cx, cy, 0};
        const double up[3] = {0, 1, 0};
        view->getCamera().setCameraPose(eye, centre, up);
    }
    // Grabbing the framebuffer forces a complete paint, so the resolve attachments and pick
    // buffers then hold the current scene.
    void render() { view->grabFramebuffer(); }
    // Widget pixel of a world point.
    QPoint project(const Eigen::Vector3d& p)
    {
        // The camera matrix maps world to clip space, and dividing by w gives normalised
        // coordinates in [-1, 1]. x is stretched to [0, width]. y is flipped because widget rows
        // grow downwards. Example: the origin under lookDown() gives NDC (0, 0), so floor(0.5 *
        // 160) = 80 on both axes.
        const Eigen::Vector4d c = view->getCamera().getCameraMatrix() * p.homogeneous();
        const double x = (c.x() / c.w() + 1) / 2 * view->width();
        const double y = (1 - c.y() / c.w()) / 2 * view->height();
        return QPoint(int(std::floor(x)), int(std::floor(y)));
    }
    // One pixel (widget coordinates, top-left origin) of resolve attachment `a` as floats.
    std::array<float, 4> pixel(int x, int y, int a = 0)
    {
        view->makeCurrent();
        auto* f = view->context()->versionFunctions<GL45>();
        f->initializeOpenGLFunctions();
        std::array<float, 4> v {0, 0, 0, 0};
        // GL rows count from the bottom, so widget row y is turned around against the camera's
        // height. Example: y = 0 reads row 159 in a 160-high frame.
        const int row = view->getCamera().getHeight() - 1 - y;
        f->glBindFramebuffer(GL_READ_FRAMEBUFFER, view->getResolveFrameBuffer()->handle());
        f->glReadBuffer(GLenum(GL_COLOR_ATTACHMENT0 + a));
        f->glReadPixels(x, row, 1, 1, GL_RGBA, GL_FLOAT, v.data());
        // The read buffer and the read binding are put back so the view's next paint finds the
        // state it expects.
        f->glReadBuffer(GL_COLOR_ATTACHMENT0);
        f->glBindFramebuffer(GL_READ_FRAMEBUFFER, view->defaultFramebufferObject());
        view->doneCurrent();
        return v;
    }
    // Returns the id of the object under p, or 0 when nothing is there. pos and prim receive the
    // hit point and primitive index. window = true widens the search to a 17 x 17 pixel window,
    // for thin lines and axes; otherwise the call passes a null window.
    uint pick(QPoint p, double* pos, int& prim, bool window = false)
    {
        int w[2] = {17, 17};
        return view->pickObject(pos, prim, p.x(), p.y(), window ? w : nullptr);
    }
    void mouse(QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        // A frame is rendered before every event, so the view handles the event against the
        // current scene and its pick buffers.
        render();
        QMouseEvent e(type, QPointF(p), QPointF(view->mapToGlobal(p)), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &e);
    }
    // Press and release at the same point, with no move in between, so the view treats it as a
    // click and not as a drag.
    void click(QPoint p)
    {
        mouse(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    }
    // A move with buttons held is a drag; without them it is a hover.
    void hover(QPoint p, Qt::MouseButtons held = Qt::NoButton) { mouse(QEvent::MouseMove, p, Qt::NoButton, held); }
    void key(int k)
    {
        QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &e);
    }
    // Hides the scene's 3-D cursor and its three slice planes. This keeps them out of the pixels
    // and picks that the volume tests probe.
    void hideCursor()
    {
        Cursor3D* cursor = scene->getCurosr3D();
        cursor->setVisibility(false);
        for (int i = 0; i < 3; ++i)
            cursor->setPlaneVisibility(i, false);
    }
    // Collects the user's top-level annotations of type T; T = AnnotationObject yields all of
    // them. Children, and the cursor with its planes and marker, are skipped, so a fresh scene
    // gives an empty list.
    template <typename T> std::vector<T*> annotationsOf()
    {
        std::vector<T*> out;
        // Top-level annotations of the user's, not the cursor's planes and marker.
        for (AnnotationObject* a : scene->getAnnotationCollection())
            if (auto* t = qobject_cast<T*>(a); t && !a->getParent() && a != scene->getCurosr3D())
                out.push_back(t);
        return out;
    }

    std::unique_ptr<Scene> scene;
    // Holds the window that contains the view. The view itself is reached through the raw pointer
    // below, which resetting this window leaves dangling.
    std::unique_ptr<QWidget> window;
    GL3DWnd* view = nullptr;
};

// Compares RGB only; alpha is ignored. The default tolerance of 0.02 is about 5 of 255 steps.
void expectColour(const std::array<float, 4>& got, std::array<float, 3> want, const char* what, float tol = 0.02f)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(got[size_t(k)], want[size_t(k)], tol) << what << " channel " << k;
}

// ---- surfaces and translucency ---------------------------------------------------------

TEST_F(View3D, TranslucentQuadsBlendBackToFrontInEitherSceneOrderAndNeverThroughOpaque)
{
    // Two half-opaque quads 10 mm apart are composed over black. Red first gives 0.5 * (1, 0, 0) =
    // (0.5, 0, 0); green at 0.5 over that gives (0.25, 0.5, 0), whichever quad was added first.
    const float red[3] = {1, 0, 0}, green[3] = {0, 1, 0}, blue[3] = {0, 0, 1};
    const QPoint centre(kSide / 2, kSide / 2);
    std::array<float, 4> results[2];
    // The same pair is added in both orders. It is deleted at the end of each pass, so the second
    // pass starts from an empty scene.
    for (int order = 0; order < 2; ++order) {
        MeshObject* far = makeQuad(10, 0, red, 0.5f);
        MeshObject* near = makeQuad(10, 10, green, 0.5f);
        if (order == 0) {
            scene->addPolyData(far, false);
            scene->addPolyData(near, false);
        } else {
            scene->addPolyData(near, false);
            scene->addPolyData(far, false);
        }
        render();
        results[order] = pixel(centre.x(), centre.y());
        // Over black: red at 0.5, then green at 0.5 over that.
        expectColour(results[order], {0.25f, 0.5f, 0.f}, order == 0 ? "far first" : "near first");
        scene->deletePolyData(far);
        scene->deletePolyData(near);
    }
    // The two orders must give bit-identical colours, not just colours within the tolerance.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(results[0][size_t(k)], results[1][size_t(k)]);

    // An opaque quad in front hides both; one behind shows through them.
    scene->addPolyData(makeQuad(10, 0, red, 0.5f), false);
    // Opaque blue at z = 20 is nearer than red at z = 0, so the centre is pure blue.
    scene->addPolyData(makeQuad(10, 20, blue, 1.f), false);
    render();
    expectColour(pixel(centre.x(), centre.y()), {0, 0, 1}, "opaque in front");
    scene->clearAllPolyData();
    scene->addPolyData(makeQuad(10, 0, blue, 1.f), false);
    // Half-opaque red over opaque blue gives 0.5 * red + 0.5 * blue = (0.5, 0, 0.5).
    scene->addPolyData(makeQuad(10, 10, red, 0.5f), false);
    render();
    expectColour(pixel(centre.x(), centre.y()), {0.5f, 0, 0.5f}, "translucent over opaque");
}

TEST_F(View3D, MarkedTrianglesDrawMagentaAndPickTheirOwnIndex)
{
    // Ten triangles side by side along x, each 4 mm wide.
    auto* mesh = new MeshObject;
    std::vector<float> p;
    std::vector<uint32_t> idx;
    for (int t = 0; t < 10; ++t) {
        // Triangle t has its base from x0 = -20 + 4t to x0 + 4 at y = -5, and its apex at (x0 + 2,
        // 5). Ten triangles cover x from -20 to 20.
        const float x0 = -20.f + 4.f * t;
        const uint32_t b = uint32_t(p.size() / 3);
        p.insert(p.end(), {x0, -5, 0, x0 + 4, -5, 0, x0 + 2, 5, 0});
        idx.insert(idx.end(), {b, b + 1, b + 2});
    }
    mesh->setTriangleMesh(p, idx, {}, {});
    mesh->setMaterialColor(0, 1, 0);
    mesh->setAmbient(1.f);
    mesh->setDiffuse(0.f);
    mesh->setSpecular(0.f);
    // Cells 3 and 7 are marked; the loop below expects exactly these two to show magenta.
    mesh->addMarkedCells({3, 7});
    scene->addPolyData(mesh, false);
    render();
    for (int t = 0; t < 10; ++t) {
        // The probe (x0 + 2, -2) lies on the triangle's axis. At y = -2 the triangle is 4 * 7 / 10
        // = 2.8 mm wide, so the probe sits well inside it. Triangles are numbered in insertion
        // order, so the pick's primitive index must equal t.
        const QPoint at = project({-18.0 + 4.0 * t, -2.0, 0.0});
        double pos[3];
        int prim = -1;
        ASSERT_EQ(pick(at, pos, prim), mesh->getId()) << "triangle " << t;
        EXPECT_EQ(prim, t);
        const bool marked = t == 3 || t == 7;
        expectColour(pixel(at.x(), at.y()), marked ? std::array<float, 3> {1, 0, 1} : std::array<float, 3> {0, 1, 0},
            marked ? "marked" : "unmarked");
    }
    // A selected mesh is red; its marks stay magenta.
    mesh->setSelected(true);
    render();
    // x = -18 is the middle of triangle 0 (unmarked, now red); x = -6 is the middle of triangle 3
    // (marked, still magenta).
    expectColour(pixel(project({-18.0, -2, 0}).x(), project({-18.0, -2, 0}).y()), {1, 0, 0}, "selected");
    expectColour(pixel(project({-6.0, -2, 0}).x(), project({-6.0, -2, 0}).y()), {1, 0, 1}, "selected, marked");
}

TEST_F(View3D, RenderRestoresTheGlStateItChanged)
{
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    MeshObject* mesh = makeQuad(10, 0, grey, 1.f);
    scene->addPolyData(mesh, false);
    // Wireframe changes the polygon mode while drawing, so the check below also covers putting
    // GL_FILL back.
    mesh->setRepToWireFrame();
    PointCloudObject* cloud = new PointCloudObject;
    cloud->setPointCloud(std::vector<double> {0, 0, 0, 5, 0, 0});
    scene->addPolyData(cloud, false);
    render();
    view->makeCurrent();
    auto* f = view->context()->versionFunctions<GL45>();
    f->initializeOpenGLFunctions();
    for (PointSetObject* obj : {static_cast<PointSetObject*>(mesh), static_cast<PointSetObject*>(cloud)}) {
        // Each object is drawn directly, outside the view's paint, so the state read right after
        // is what that object's render call leaves behind.
        obj->render(view, 0);
        // attrib starts at 1, so a query that writes nothing fails the check for a disabled array.
        GLint program = -1, arrayBuffer = -1, elementBuffer = -1, depthFunc = 0, polygon[2] = {0, 0}, attrib = 1;
        f->glGetIntegerv(GL_CURRENT_PROGRAM, &program);
        f->glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &arrayBuffer);
        f->glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &elementBuffer);
        f->glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
        f->glGetIntegerv(GL_POLYGON_MODE, polygon);
        f->glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &attrib);
        EXPECT_EQ(program, 0) << obj->getType();
        EXPECT_EQ(arrayBuffer, 0);
        EXPECT_EQ(elementBuffer, 0);
        // GL_LESS, GL_FILL, program 0, unbound buffers and a disabled attribute 0 are the values
        // the following draws rely on.
        EXPECT_EQ(depthFunc, GL_LESS);
        EXPECT_EQ(polygon[0], GL_FILL);
        EXPECT_EQ(attrib, 0);
    }
    view->doneCurrent();
}

TEST_F(View3D, ClippingPlaneHidesTheHalfBehindItInBothPasses)
{
    const float white[3] = {1, 1, 1};
    // The test runs once in the opaque pass and once in the translucent pass. The kept half shows
    // white times the opacity over black.
    for (float opacity : {1.f, 0.5f}) {
        MeshObject* quad = makeQuad(15, 0, white, opacity);
        scene->addPolyData(quad, false);
        // The widget's rectangle turned about y so that its normal points along +x.
        PlaneWidget plane;
        // A quarter turn about y takes the widget's z normal to +x. The test expects the -x half
        // gone and the +x half kept.
        plane.setqo(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY())));
        quad->setClippingPlane(&plane);
        render();
        const QPoint left = project({-8, 0, 0}), right = project({8, 0, 0});
        expectColour(pixel(left.x(), left.y()), {0, 0, 0}, "clipped side");
        expectColour(pixel(right.x(), right.y()), {opacity, opacity, opacity}, "kept side");
        // The clipping plane is removed before the stack-allocated widget goes out of scope at the
        // end of the pass.
        quad->setClippingPlane(nullptr);
        scene->deletePolyData(quad);
    }
}

// ---- clouds, annotations and widgets ----------------------------------------------------

TEST_F(View3D, PosedCloudPicksThePointsWorldCentreAndIndex)
{
    auto* cloud = new PointCloudObject;
    cloud->setPointCloud(std::vector<double> {0, 0, 0, 10, 0, 0});
    cloud->setRadius(2.f);
    // The quarter turn about z maps the point (10, 0, 0) to (0, 10, 0). setPos then moves it by
    // (5, 3, 0).
    cloud->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    cloud->setPos(5, 3, 0);
    scene->addPolyData(cloud, false);
    render();
    // Point 1 at (10, 0, 0) turned to (0, 10, 0) and moved to (5, 13, 0).
    double pos[3];
    int prim = -1;
    // The probe at z = 1 is on the upper half of the radius-2 ball. The reported position is still
    // the point's world centre at z = 0, and its index is 1.
    ASSERT_EQ(pick(project({5, 13, 1}), pos, prim), cloud->getId());
    EXPECT_EQ(prim, 1);
    EXPECT_NEAR(pos[0], 5, 1e-4);
    EXPECT_NEAR(pos[1], 13, 1e-4);
    EXPECT_NEAR(pos[2], 0, 1e-4);
}

TEST_F(View3D, AnnotationsCarryTheirIdsAndTurnMagentaWhenHighlighted)
{
    auto* line = new Line3D;
    line->setPt1(-15, 5, 0);
    line->setPt2(15, 5, 0);
    line->setColor(1, 1, 0);
    scene->addAnnotation(line);
    auto* box = new BBX;
    const double centre[3] = {0, -8, 0};
    // A box centred at (0, -8, 0) of 10 x 6 x 4. Its top face at z = 2 spans x from -5 to 5, so
    // the second probe is on its left edge.
    box->setPos(centre, 10, 6, 4);
    scene->addAnnotation(box);
    render();
    double pos[3];
    int prim = 0;
    // A press beside the thin line still finds it within the window.
    EXPECT_EQ(pick(project({0, 6, 0}), pos, prim, true), line->getId());
    EXPECT_EQ(pick(project({-5, -8, 2}), pos, prim, true), box->getId());
    // Nothing near: nothing picked.
    EXPECT_EQ(pick(QPoint(3, 3), pos, prim, true), 0u);

    const QPoint onLine = project({0, 5, 0});
    int hit = -1;
    // The one-pixel-wide line may be drawn a row above or below its projected row. The three rows
    // around it are searched for a red channel above 0.9, which yellow has.
    for (int dy = -1; dy <= 1 && hit < 0; ++dy)
        if (pixel(onLine.x(), onLine.y() + dy)[0] > 0.9f)
            hit = onLine.y() + dy;
    ASSERT_GE(hit, 0);
    expectColour(pixel(onLine.x(), hit), {1, 1, 0}, "line");
    line->highlightOnOff(true);
    render();
    expectColour(pixel(onLine.x(), hit), {1, 0, 1}, "highlighted line");
}

TEST_F(View3D, PointMarkerPicksItsOwnCentre)
{
    auto* point = new Point3D;
    const double at[3] = {3, 4, 0};
    point->setPosition(at);
    scene->addAnnotation(point);
    render();
    double pos[3];
    int prim = 0;
    // A pixel off the centre of the ball: the pick still reports the marker's position.
    ASSERT_EQ(pick(project({4, 4.5, 1.5}), pos, prim), point->getId());
    EXPECT_DOUBLE_EQ(pos[0], 3);
    EXPECT_DOUBLE_EQ(pos[1], 4);
    EXPECT_DOUBLE_EQ(pos[2], 0);
}

TEST_F(View3D, TranslucencyBuffersTakeTheWidgetsSizeGrowWithItAndNeverShrink)
{
    const float red[3] = {1, 0, 0};
    // A quad of half-size 400 fills the whole view at every widget size used below.
    scene->addPolyData(makeQuad(400, 0, red, 0.5f), false);
    // Made at the widget's own size, not first at the camera's initial 512 x 512 and then again.
    ASSERT_EQ(view->getFrameBufferWidth(), kSide);
    ASSERT_EQ(view->getFrameBufferHeight(), kSide);
    // 80 wider and 40 taller than the first size: 240 x 200.
    const int w = view->getFrameBufferWidth() + 80, h = view->getFrameBufferHeight() + 40;
    window->resize(w, h);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->size() == QSize(w, h); }));
    render();
    ASSERT_EQ(view->getFrameBufferWidth(), w);
    ASSERT_EQ(view->getFrameBufferHeight(), h);
    // Beyond the first size: still composed.
    expectColour(pixel(w - 10, 10), {0.5f, 0, 0}, "grown frame");
    window->resize(120, 120);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->size() == QSize(120, 120); }));
    render();
    // After the widget shrinks to 120 x 120, the buffers keep their 240 x 200 size.
    EXPECT_EQ(view->getFrameBufferWidth(), w);
    EXPECT_EQ(view->getFrameBufferHeight(), h);
    expectColour(pixel(100, 100), {0.5f, 0, 0}, "shrunk widget");
}

// The lists cost some 170 bytes a pixel: an opaque scene never makes them, and the first
// translucent object (here one that turns translucent after opaque frames) gets them at once.
TEST_F(View3D, TranslucencyListsAreMadeForTheFirstTranslucentFrame)
{
    const float red[3] = {1, 0, 0};
    // The quad starts opaque, so the first frames have nothing translucent.
    MeshObject* quad = makeQuad(400, 0, red, 1.f);
    scene->addPolyData(quad, false);
    render();
    EXPECT_FALSE(view->hasTranslucencyLists());
    expectColour(pixel(60, 60), {1, 0, 0}, "opaque");
    quad->setOpacity(0.5f);
    render();
    EXPECT_TRUE(view->hasTranslucencyLists());
    // The first translucent frame must already be composed correctly: red at 0.5 over black.
    expectColour(pixel(60, 60), {0.5f, 0, 0}, "translucent");
}

TEST_F(View3D, ArrowShaftPicksItsBodyAndTheFrameFindsTheArrow)
{
    auto* frame = new AxisFrameObject(20);
    scene->addPolyData(frame, false);
    render();
    double pos[3];
    int prim = 0;
    // The probe at (10, 0, 0) lies on the +x arrow. The picked part is checked to belong to the
    // frame, and findBody must map it to the arrow named "X".
    const uint id = pick(project({10, 0, 0}), pos, prim, true);
    PointSetObject* picked = scene->getPolyDataFromId(id);
    ASSERT_NE(picked, nullptr);
    EXPECT_EQ(picked->getTopObj(), frame);
    QObject* body = frame->findBody(picked);
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(static_cast<PointSetObject*>(body)->getName(), "X");
    EXPECT_NEAR(pos[0], 10, 1.0);
    EXPECT_NEAR(pos[1], 0, 1.0);
}

// ---- picking ----------------------------------------------------------------------------

TEST_F(View3D, PickOfAPosedCubeGivesTheWorldPointInAutoAndFixedResolution)
{
    auto* cube = makeCube(5);
    // The cube is turned 30 degrees about z and moved to (4, -3, 2). The cases put the centre of
    // its top face 5 above that position.
    cube->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ())));
    cube->setPos(4, -3, 2);
    scene->addPolyData(cube, false);
    RigidTransformObject node;
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    // The node's translation (1, 2, 3) moves the top centre from (4, -3, 7) to (5, -1, 10).
    T.topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
    node.setMatrix(T);
    struct Case
    {
        const char* name;
        bool followNode;
        bool fixed;
        Eigen::Vector3d top; // world centre of the top face
    };
    const std::vector<Case> cases = {
        {"posed", false, false, {4, -3, 7}},
        {"posed under a transform node", true, false, {5, -1, 10}},
        {"fixed camera resolution", true, true, {5, -1, 10}},
    };
    for (const Case& c : cases) {
        cube->setTransformObject(c.followNode ? &node : nullptr);
        if (c.fixed)
            view->setCameraParameters(80, 80, 80 / 2 / std::tan(M_PI / 12), 80 / 2 / std::tan(M_PI / 12), 39.5, 39.5);
        render();
        // The probe is offset (1.5, 1) on the top face; the face still covers it, even turned 30
        // degrees.
        const Eigen::Vector3d probe = c.top + Eigen::Vector3d(1.5, 1.0, 0);
        double pos[3];
        int prim = -1;
        ASSERT_EQ(pick(project(probe), pos, prim), cube->getId()) << c.name;
        EXPECT_NEAR(pos[2], probe.z(), 0.5) << c.name;
        EXPECT_NEAR(pos[0], probe.x(), 0.5) << c.name;
        EXPECT_NEAR(pos[1], probe.y(), 0.5) << c.name;
    }
    cube->setTransformObject(nullptr);
    // Outside the widget nothing is read.
    double pos[3];
    int prim = 0;
    // x = width is one column past the last pixel, so the pick returns 0.
    EXPECT_EQ(view->pickObject(pos, prim, view->width(), 10, nullptr), 0u);
}

// ---- volumes ----------------------------------------------------------------------------

class VolumeView : public View3D
{
protected:
    // kN voxels per side. Their centres run 0 to 39, so 19.5 is the ball's centre on each axis.
    static constexpr int kN = 40;
    // A ball of radius 12 voxels (value 1000) in air (0), 1 mm voxels, origin 0.
    VolumeObject* addBall()
    {
        VolumeObject* v = glviewstest::makeVolume(kN, kN, kN, [](int i, int j, int k) {
            const double d = std::sqrt(std::pow(i - 19.5, 2) + std::pow(j - 19.5, 2) + std::pow(k - 19.5, 2));
            return short(d <= 12 ? 1000 : 0);
        });
        v->setAmbient(1.f);
        v->setDiffuse(0.f);
        v->setSpecular(0.f);
        scene->addVolume(v);
        hideCursor();
        // The eye is 150 above the ball's centre. The ball's top is at z = 31.5.
        lookDown(19.5, 19.5, 150);
        return v;
    }
    // Opacity is 0 up to value 500 and jumps to atBall from 501. Air (0) stays clear and the ball
    // (1000) gets atBall.
    void setOpacity(VolumeObject* v, double atBall)
    {
        vtkPiecewiseFunction* otf = v->getOtf();
        otf->RemoveAllPoints();
        otf->AddPoint(-3000, 0);
        otf->AddPoint(500, 0);
        otf->AddPoint(501, atBall);
        otf->AddPoint(3000, atBall);
    }
};

TEST_F(VolumeView, IsoSurfacePickLiesOnTheSphereOnTheCameraSide)
{
    VolumeObject* v = addBall();
    v->setISOValue(500);
    v->setISORenderingMode(true);
    render();
    double pos[3];
    int prim = 0;
    ASSERT_EQ(pick(QPoint(kSide / 2, kSide / 2), pos, prim), v->getId());
    const Eigen::Vector3d c(19.5, 19.5, 19.5);
    const Eigen::Vector3d p(pos);
    // The centre ray meets the iso surface first at the top pole, z = 19.5 + 12 = 31.5. The pick
    // must lie within a voxel of radius 12 and above z = 29.5.
    EXPECT_NEAR((p - c).norm(), 12.0, 1.0);
    EXPECT_GT(p.z(), c.z() + 10);
}

TEST_F(VolumeView, RaysStartAtTheEyeInsideTheVolume)
{
    VolumeObject* v = addBall();
    v->setISOValue(500);
    v->setISORenderingMode(true);
    // The eye at the ball's centre, looking down: the first crossing is the ball's bottom.
    const double eye[3] = {19.5, 19.5, 19.5};
    const double centre[3] = {19.5, 19.5, 0};
    const double up[3] = {0, 1, 0};
    view->getCamera().setCameraPose(eye, centre, up);
    render();
    double pos[3];
    int prim = 0;
    ASSERT_EQ(pick(QPoint(kSide / 2, kSide / 2), pos, prim), v->getId());
    EXPECT_NEAR(pos[2], 19.5 - 12, 1.0);
}

TEST_F(VolumeView, LabelSurfaceShowsTheLabelsTableColour)
{
    VolumeObject* v = addBall();
    auto* mask = new VolumeMask;
    v->addMask(mask);
    // Label 3 in the ball's upper half.
    const VolumeImagePointer& image = mask->getMaskImage();
    short* labels = image->GetBufferPointer();
    // Slices k = 20 to 31 carry label 3. They lie above the centre 19.5, so the centre ray from
    // above meets the labelled half first.
    for (int k = 20; k < 32; ++k)
        for (int j = 0; j < kN; ++j)
            for (int i = 0; i < kN; ++i)
                labels[(k * kN + j) * kN + i] = 3;
    mask->setLabel(3);
    view->setCurrentMask(nullptr);
    view->setCurrentMask(mask);
    v->setISORenderingMode(true);
    lookDown(19.5, 19.5, 150);
    render();
    float expected[3];
    view->makeCurrent();
    // The table colour is read with the view's context current, as here.
    view->getLabelColor(3, expected);
    view->doneCurrent();
    expectColour(pixel(kSide / 2, kSide / 2), {expected[0], expected[1], expected[2]}, "label 3");
}

TEST_F(VolumeView, CompositingFollowsTransferFunctionAndMask)
{
    VolumeObject* v = addBall();
    v->setISORenderingMode(false);
    // Shading is off, so the composed colour depends only on the transfer function.
    v->setVoxelShadingFlag(0);
    setOpacity(v, 0.0);
    render();
    double pos[3];
    int prim = 0;
    EXPECT_EQ(pick(QPoint(kSide / 2, kSide / 2), pos, prim), 0u) << "a transparent volume is not pickable";

    setOpacity(v, 1.0);
    render();
    ASSERT_EQ(pick(QPoint(kSide / 2, kSide / 2), pos, prim), v->getId());
    // A mask over the half x < 20 hides the other half.
    auto* mask = new VolumeMask;
    v->addMask(mask);
    short* labels = mask->getMaskImage()->GetBufferPointer();
    // Label 1 covers columns i < 20, that is, x below the centre.
    for (int k = 0; k < kN; ++k)
        for (int j = 0; j < kN; ++j)
            for (int i = 0; i < 20; ++i)
                labels[(k * kN + j) * kN + i] = 1;
    view->setCurrentMask(nullptr);
    view->setCurrentMask(mask);
    lookDown(19.5, 19.5, 150);
    render();
    // Both probes are at z = 30, just under the ball's surface. At x = 15 the surface is at about
    // 30.6.
    EXPECT_EQ(pick(project({15, 19.5, 30}), pos, prim), v->getId()) << "masked-in half";
    EXPECT_EQ(pick(project({24, 19.5, 30}), pos, prim), 0u) << "masked-out half";
}

TEST_F(VolumeView, CursorAxesCarryTheCursorsIdAndTurnMagentaWhenHighlighted)
{
    VolumeObject* v = addBall();
    v->setISORenderingMode(false);
    // A fully transparent volume, so only the cursor's axes draw over the black background.
    setOpacity(v, 0.0);
    Cursor3D* cursor = scene->getCurosr3D();
    cursor->setVisibility(true);
    const double centre[3] = {19.5, 19.5, 19.5};
    view->setCursorPos(centre);
    // The cursor's own position is used, because setCursorPos may move it to a voxel centre.
    const Eigen::Vector3d at(cursor->getPosition());
    render();
    // The axis towards the volume's -y side, seen from above.
    const QPoint probe = project(at + Eigen::Vector3d(0, -8, 0));
    double pos[3];
    int prim = 0;
    ASSERT_EQ(pick(probe, pos, prim, true), cursor->getId());
    // The thin axis runs along y and may fall a pixel to either side. The brightest red among the
    // three pixels across it is taken.
    auto colourNear = [&](QPoint p) {
        std::array<float, 4> best {0, 0, 0, 0};
        for (int dx = -1; dx <= 1; ++dx)
            if (pixel(p.x() + dx, p.y())[0] > best[0])
                best = pixel(p.x() + dx, p.y());
        return best;
    };
    expectColour(colourNear(probe), {1, 1, 0}, "cursor axis");
    cursor->highlightOnOff(true);
    render();
    expectColour(colourNear(probe), {1, 0, 1}, "highlighted cursor axis");
}

TEST_F(VolumeView, RadiographOfAUniformSlabMatchesBeerLambert)
{
    // 30 x 30 x 10 voxels of 500 in the upper part of the picture only.
    const double origin[3] = {-15, 0, -5};
    VolumeObject* v = glviewstest::makeVolume(
        30, 30, 10, [](int, int, int) { return short(500); }, nullptr, origin);
    scene->addVolume(v);
    v->setISORenderingMode(false);
    const float muW = 0.02f, scale = 1000.f;
    v->setDRRParam(1.f, muW, scale, 0.f);
    v->setDRRWL(1.f, 0.5f);
    v->setVolumeRenderingPreset(3);
    ASSERT_EQ(v->getRayCastMode(), 1);
    lookDown(0, 0, 300);
    const int w = view->getCamera().getWidth(), h = view->getCamera().getHeight();
    const double L = 10.0;
    const double transmitted = std::exp(-(500.0 / scale * muW + muW) * L);
    struct Case
    {
        const char* name;
        int dark;
        double inside, outside;
    };
    for (const Case& c : {Case {"bright air", 0, transmitted, 1.0}, Case {"dark air", 1, 1.0 - transmitted, 0.0}}) {
        v->DRRDarkOnOff(c.dark);
        v->setDRRWL(1.f, 0.5f);
        // The buffer is pre-filled with 7 so a pixel the call leaves unwritten stands out.
        std::vector<unsigned char> out(size_t(w) * size_t(h), 7);
        view->generateDRRImage(out.data());
        // Top rows first: the slab covers world y 0..30, the upper half of the picture.
        const int insideRow = project({0, 10, 0}).y();
        const int outsideRow = project({0, -10, 0}).y();
        ASSERT_LT(insideRow, h / 2);
        EXPECT_NEAR(out[size_t(insideRow) * w + w / 2], 255.0 * c.inside, 2.5) << c.name;
        EXPECT_NEAR(out[size_t(outsideRow) * w + w / 2], 255.0 * c.outside, 2.5) << c.name << " (missed rays)";
    }
    // Window and scale at zero would divide by zero: every pixel stays a number.
    v->setDRRParam(1.f, muW, 0.f, 0.f);
    v->setDRRWL(0.f, 0.5f);
    std::vector<unsigned char> out(size_t(w) * size_t(h));
    view->generateDRRImage(out.data());
    // These rows are read from the resolve buffer as floats, where a division by zero would show
    // up as NaN.
    for (int y : {5, h / 4, h / 2 + 10})
        for (float value : pixel(w / 2, y))
            EXPECT_FALSE(std::isnan(value)) << "row " << y;
}

TEST_F(VolumeView, RadiographOfABlockPhantomMatchesItsLineIntegral)
{
    // Air (-1000, no attenuation) around a block whose values change across x and y and stay
    // the same along z, the viewing axis: every ray then takes the same number of samples of
    // one value, whatever the jitter, and its line integral is the sum over the voxels of its
    // column, mu(value) x spacing z, evaluated here from the voxels themselves.
    const int nx = 24, ny = 20, nz = 8;
    const double sp[3] = {1.0, 1.0, 2.5};
    const double origin[3] = {-12, -10, -10};
    // Inside the block the value rises by 90 per column in x and by 40 per row in y. Corner (6, 4)
    // is 200 and corner (17, 15) is 200 + 990 + 440 = 1630.
    auto value = [](int i, int j, int) {
        const bool inBlock = i >= 6 && i < 18 && j >= 4 && j < 16;
        return short(inBlock ? 200 + 90 * (i - 6) + 40 * (j - 4) : -1000);
    };
    VolumeObject* v = glviewstest::makeVolume(nx, ny, nz, value, sp, origin);
    scene->addVolume(v);
    hideCursor();
    v->setISORenderingMode(false);
    v->setVolumeRenderingPreset(3);
    ASSERT_EQ(v->getRayCastMode(), 1);

    // A parallel camera looking down -z at the volume's centre.
    MyCamera& camera = view->getCamera();
    camera.setProjectionMode(1);
    const double eye[3] = {0, 0, 200}, centre[3] = {0, 0, 0}, up[3] = {0, 1, 0};
    camera.setCameraPose(eye, centre, up);
    camera.setAbsPosOfParallelPlane(200);
    const int w = camera.getWidth(), h = camera.getHeight();
    // The inverse camera matrix takes normalised coordinates back to world. With the parallel
    // projection, the world x and y of a pixel do not depend on the depth chosen.
    const Eigen::Matrix4d toWorld = camera.getCameraMatrix().inverse();
    // World (x, y) seen at the centre of pixel (px, py), rows from the top.
    auto worldAt = [&](int px, int py) {
        const Eigen::Vector4d ndc((px + 0.5) / w * 2 - 1, 1 - (py + 0.5) / h * 2, 0, 1);
        const Eigen::Vector4d p = toWorld * ndc;
        return Eigen::Vector2d(p.x() / p.w(), p.y() / p.w());
    };

    struct Params
    {
        const char* name;
        float I0, muW, scale;
        int dark;
        float window, level;
    };
    const Params params[] = {
        {"dark air, narrow window", 1.f, 0.02f, 1000.f, 1, 0.5f, 0.45f},
        {"bright air, other scale", 0.9f, 0.015f, 800.f, 0, 0.8f, 0.5f},
        {"dark air, the preset's window", 1.f, 0.005f, 1000.f, 1, 0.3f, 0.4f},
    };
    // Example for column (6, 4) under the first parameters: mu = 0.2 * 0.02 + 0.02 = 0.024, times
    // 2.5 mm times 8 voxels gives 0.48. Then 1 - exp(-0.48) = 0.381, and (0.381 + 0.25 - 0.45) /
    // 0.5 = 0.362, which is 92 of 255.
    for (const Params& c : params) {
        SCOPED_TRACE(c.name);
        v->DRRDarkOnOff(c.dark);
        v->setDRRParam(c.I0, c.muW, c.scale, 0.f);
        v->setDRRWL(c.window, c.level);
        std::vector<unsigned char> out(size_t(w) * size_t(h), 7);
        view->generateDRRImage(out.data());

        // The formula of the radiograph for a ray with line integral `integral` (rays that
        // miss the box have none).
        auto shown = [&](double integral) {
            const double transmitted = std::exp(-integral) * c.I0;
            const double I = c.dark ? c.I0 - transmitted : transmitted;
            return std::clamp((I + c.window / 2 - c.level) / c.window, 0.0, 1.0);
        };
        int inside = 0, edges = 0, outside = 0;
        // Every third pixel on both axes.
        for (int py = 0; py < h; py += 3)
            for (int px = 0; px < w; px += 3) {
                const Eigen::Vector2d at = worldAt(px, py);
                // Index of the voxel column, and how far the ray is from the column's side.
                const double fx = (at.x() - origin[0]) / sp[0] + 0.5, fy = (at.y() - origin[1]) / sp[1] + 0.5;
                const int i = int(std::floor(fx)), j = int(std::floor(fy));
                const double margin = std::min({fx - i, i + 1 - fx, fy - j, j + 1 - fy});
                if (margin < 0.2)
                    continue; // too near a voxel side to say which column the ray samples
                double integral = 0;
                const bool hitsBox = i >= 0 && i < nx && j >= 0 && j < ny;
                if (hitsBox)
                    for (int k = 0; k < nz; ++k)
                        integral += (value(i, j, k) / c.scale * c.muW + c.muW) * sp[2];
                // Values do not depend on k, so slice 0 tells whether the column is in the block.
                const bool inBlock = hitsBox && value(i, j, 0) > -1000;
                const bool atEdge = inBlock && (i == 6 || i == 17 || j == 4 || j == 15);
                inside += inBlock;
                edges += atEdge;
                outside += !inBlock;
                EXPECT_NEAR(out[size_t(py) * w + px], 255.0 * shown(integral), 2.0)
                    << "pixel " << px << ", " << py << " voxel column " << i << ", " << j
                    << (atEdge       ? " (block edge)"
                           : inBlock ? " (block)"
                           : hitsBox ? " (air)"
                                     : " (outside the box)");
            }
        // Minimum counts keep the checks from passing with too few samples of each kind.
        EXPECT_GT(inside, 20);
        EXPECT_GT(edges, 4);
        EXPECT_GT(outside, 20);
    }
}

TEST_F(VolumeView, BesideARadiographSurfacesInFrontShowAndThoseBehindItsFrontFaceDoNot)
{
    // The radiograph is drawn as an opaque picture at the depth of the box's face towards the
    // camera; around the box it stands at the back of the scene. So a surface in front of the
    // box shows, one inside or behind it is covered where the box is, and the same surface
    // shows beside the box.
    const double origin[3] = {-10, -10, -10}; // 20 voxels of 1 mm: the box spans -10.5..9.5
    VolumeObject* v = glviewstest::makeVolume(
        20, 20, 20, [](int, int, int) { return short(0); }, nullptr, origin);
    scene->addVolume(v);
    hideCursor();
    v->setISORenderingMode(false);
    v->setVolumeRenderingPreset(3);
    v->setDRRParam(1.f, 0.02f, 1000.f, 0.f);
    v->setDRRWL(1.f, 0.5f);
    MyCamera& camera = view->getCamera();
    camera.setProjectionMode(1);
    const double eye[3] = {0, 0, 200}, centre[3] = {0, 0, 0}, up[3] = {0, 1, 0};
    camera.setCameraPose(eye, centre, up);
    camera.setAbsPosOfParallelPlane(200);

    const float green[3] = {0, 1, 0}, red[3] = {1, 0, 0};
    // The green quad at z = 30 lies before the box's front face at z = 9.5. The red one at z = -30
    // lies behind the box and reaches beyond it on every side.
    MeshObject* front = makeQuad(3, 30, green, 1.f);  // between the camera and the box
    MeshObject* behind = makeQuad(40, -30, red, 1.f); // behind the box, wider than it
    scene->addPolyData(front, false);
    scene->addPolyData(behind, false);
    render();
    // Only the radiograph probe uses this colour, and for that probe only the equality of its
    // channels is checked.
    const std::array<float, 3> grey = {0, 0, 0};
    struct Probe
    {
        const char* where;
        Eigen::Vector3d at;
        std::array<float, 3> colour;
        bool radiograph; // a grey pixel of the radiograph, whatever its value
    };
    const Probe probes[] = {
        {"surface in front of the box", {0, 0, 30}, {0, 1, 0}, false},
        {"surface behind the box, inside its outline", {6, 6, -30}, grey, true},
        {"surface behind the box, beside it", {25, 25, -30}, {1, 0, 0}, false},
    };
    for (const Probe& p : probes) {
        const QPoint px = project(p.at);
        const auto c = pixel(px.x(), px.y());
        if (p.radiograph) {
            // Grey means equal channels to within 1.5 of 255 steps.
            EXPECT_NEAR(c[0], c[1], 1.5f / 255) << p.where;
            EXPECT_NEAR(c[1], c[2], 1.5f / 255) << p.where;
        } else {
            expectColour(c, p.colour, p.where);
        }
    }
}

TEST_F(VolumeView, ViewDirectionsFollowTheVolumesAxisNames)
{
    VolumeObject* v = addBall();
    struct Case
    {
        const char* name;
        bool flipped; // "R" on the -x side
        int direction;
        // The box is 40 mm on a side, so 3 extents put the eye 120 from its centre along the named
        // axis.
        Eigen::Vector3d eyeOffset; // from the box centre, in box extents
    };
    const std::vector<Case> cases = {
        {"R on +x", false, 1, {3, 0, 0}},
        {"R on -x", true, 1, {-3, 0, 0}},
        {"S from above", false, 3, {0, 0, 3}},
        {"P", false, 6, {0, -3, 0}},
    };
    for (const Case& c : cases) {
        // The default names of a volume read in its own frame put "R" on -x.
        if (c.flipped)
            v->updateAxisNames("+X(L)", "-X(R)", "+Y(P)", "-Y(A)", "+Z(S)", "-Z(I)");
        else
            v->updateAxisNames("+X(R)", "-X(L)", "+Y(A)", "-Y(P)", "+Z(S)", "-Z(I)");
        view->setViewDirection(c.direction);
        const Eigen::Vector3d eye = view->getCamera().getEye();
        // Example: direction 1 with "R" on +x puts the eye at (19.5 + 120, 19.5, 19.5). The
        // flipped names move it to the -x side.
        const Eigen::Vector3d expected = Eigen::Vector3d(19.5, 19.5, 19.5) + 40.0 * c.eyeOffset;
        EXPECT_LT((eye - expected).norm(), 1e-6) << c.name;
    }
    const Eigen::Vector3d before = view->getCamera().getEye();
    // Direction 0 leaves the eye where it was.
    view->setViewDirection(0);
    EXPECT_EQ(view->getCamera().getEye(), before);

    view->blueSliceOnOff(false);
    // Plane 2 of the cursor is the one blueSliceOnOff shows and hides.
    EXPECT_FALSE(scene->getCurosr3D()->getPlane(2)->isVisible());
    view->blueSliceOnOff(true);
    EXPECT_TRUE(scene->getCurosr3D()->getPlane(2)->isVisible());
}

TEST_F(VolumeView, SetCursorPosMovesToTheVoxelCentreAndAnnouncesIt)
{
    const double sp[3] = {2, 2, 2};
    const double org[3] = {10, 20, 30};
    VolumeObject* v = glviewstest::makeVolume(
        8, 8, 8, [](int, int, int) { return short(0); }, sp, org);
    scene->addVolume(v);
    int announced[3] = {-1, -1, -1};
    // Copies the voxel index carried by the signal, so the test can see whether the signal was
    // emitted and with which index.
    QObject::connect(view, &GLContextWnd::selectVoxel, [&](const int* ijk) { std::copy(ijk, ijk + 3, announced); });
    // With spacing 2 and origin (10, 20, 30): (12.6 - 10) / 2 = 1.3, (21.2 - 20) / 2 = 0.6 and
    // (39.4 - 30) / 2 = 4.7. The test expects voxel (1, 1, 5), whose centre is (12, 22, 40).
    const double inside[3] = {12.6, 21.2, 39.4}; // voxel (1, 1, 5)
    view->setCursorPos(inside);
    EXPECT_EQ(announced[0], 1);
    EXPECT_EQ(announced[1], 1);
    EXPECT_EQ(announced[2], 5);
    const double* c = scene->getCurosr3D()->getPosition();
    EXPECT_DOUBLE_EQ(c[0], 12);
    EXPECT_DOUBLE_EQ(c[1], 22);
    EXPECT_DOUBLE_EQ(c[2], 40);
    EXPECT_DOUBLE_EQ(v->getSavedCursorPos()[2], 40);
    announced[0] = -1;
    const double outside[3] = {0, 0, 0};
    // (0, 0, 0) lies outside the volume. No voxel is announced, and the cursor stays at x = 12.
    view->setCursorPos(outside);
    EXPECT_EQ(announced[0], -1);
    EXPECT_DOUBLE_EQ(scene->getCurosr3D()->getPosition()[0], 12);
}

// ---- mouse input ------------------------------------------------------------------------

class InputView : public View3D
{
protected:
    void SetUp() override
    {
        View3D::SetUp();
        const float grey[3] = {0.3f, 0.3f, 0.3f};
        ground = makeQuad(25, 0, grey, 1.f);
        scene->addPolyData(ground, false);
    }
    MeshObject* ground = nullptr;
};

TEST_F(InputView, LineRoiPlaneAndPointModesEndToEnd)
{
    const QPoint a = project({-10, 0, 0}), b = project({10, 5, 0});
    GLContextWnd::setInteractionMode(GLContextWnd::LineMode);
    // The first click starts a line at a and the hover drags its end. The second click fixes the
    // end at b, and nothing is left in hand.
    click(a);
    hover(b);
    click(b);
    auto lines = annotationsOf<Line3D>();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NEAR(lines[0]->getPt1()[0], -10, 0.5);
    EXPECT_NEAR(lines[0]->getPt2()[0], 10, 0.5);
    EXPECT_NEAR(lines[0]->getPt2()[1], 5, 0.5);
    EXPECT_EQ(view->getAnnotationInHand(), nullptr);
    EXPECT_FALSE(lines[0]->isHiddingFromIDBuffer());

    GLContextWnd::setInteractionMode(GLContextWnd::ROIMode);
    // The first click is taken as the box's centre and the second as a corner. Half extents 4 and
    // 3 give a size of 8 x 6.
    click(project({0, 0, 0}));
    hover(project({4, 3, 0}));
    click(project({4, 3, 0}));
    auto boxes = annotationsOf<BBX>();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NEAR(boxes[0]->getSize()[0], 8, 0.7);
    EXPECT_NEAR(boxes[0]->getSize()[1], 6, 0.7);
    EXPECT_NEAR(boxes[0]->getSize()[2], 5, 0.7); // the depth axis takes the whole length

    GLContextWnd::setInteractionMode(GLContextWnd::PlaneMode);
    click(project({0, 0, 0}));
    auto planes = annotationsOf<Plane>();
    ASSERT_EQ(planes.size(), 1u);
    Plane* plane = planes[0];
    // A hover 8 mm towards +y turns the plane's up vector to +y.
    hover(project({0, 8, 0}));
    const Eigen::Vector3d up(plane->getUp());
    EXPECT_NEAR(up.y(), 1.0, 0.05);
    // A move back onto the press point has no direction: the plane keeps its frame.
    hover(project({0, 0, 0}));
    EXPECT_NEAR(Eigen::Vector3d(plane->getUp()).norm(), 1.0, 1e-9);
    EXPECT_NEAR(Eigen::Vector3d(plane->getNormal()).norm(), 1.0, 1e-9);
    click(project({0, 8, 0}));
    EXPECT_EQ(view->getAnnotationInHand(), nullptr);

    GLContextWnd::setInteractionMode(GLContextWnd::PointMode);
    click(project({7, -7, 0}));
    auto points = annotationsOf<Point3D>();
    ASSERT_EQ(points.size(), 1u);
    EXPECT_NEAR(points[0]->getPosition()[0], 7, 0.5);
    EXPECT_NEAR(points[0]->getPosition()[1], -7, 0.5);
}

TEST_F(InputView, DragsAddNothingAndEscDeletesOnlyWhatIsBeingDrawn)
{
    // Press, move 5 mm with the button held, release. This is a drag in every drawing mode and
    // must add nothing.
    for (int mode : {GLContextWnd::PointMode, GLContextWnd::LineMode, GLContextWnd::ROIMode, GLContextWnd::PlaneMode}) {
        GLContextWnd::setInteractionMode(mode);
        mouse(QEvent::MouseButtonPress, project({0, 0, 0}), Qt::LeftButton, Qt::LeftButton);
        hover(project({5, 0, 0}), Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, project({5, 0, 0}), Qt::LeftButton, Qt::NoButton);
        EXPECT_TRUE(annotationsOf<AnnotationObject>().empty()) << "mode " << mode;
    }
    GLContextWnd::setInteractionMode(GLContextWnd::LineMode);
    // One click in line mode starts a line. Esc removes it while it is still being drawn.
    click(project({0, 0, 0}));
    ASSERT_EQ(annotationsOf<Line3D>().size(), 1u);
    key(Qt::Key_Escape);
    EXPECT_TRUE(annotationsOf<Line3D>().empty());
    EXPECT_EQ(view->getAnnotationInHand(), nullptr);
    // Nothing in hand: Esc deletes nothing, least of all the user's mesh.
    key(Qt::Key_Escape);
    EXPECT_EQ(scene->getPolyDataFromId(ground->getId()), ground);
}

TEST_F(InputView, ModeSwitchDuringADragStillReleasesTheObject)
{
    // Ctrl with a press grabs the ground. While held, it is selected and kept out of the ID
    // buffer.
    keystate::setDown(keystate::Control, true);
    mouse(QEvent::MouseButtonPress, project({0, 0, 0}), Qt::LeftButton, Qt::LeftButton);
    ASSERT_EQ(view->getObjectInHand(), ground);
    EXPECT_TRUE(ground->isSelected());
    EXPECT_TRUE(ground->isHiddingFromIDBuffer());
    keystate::setDown(keystate::Control, false);
    GLContextWnd::setInteractionMode(GLContextWnd::LineMode);
    // The release comes after the switch to line mode and must still let go of the ground.
    // Otherwise it stays selected and hidden from picks.
    mouse(QEvent::MouseButtonRelease, project({3, 0, 0}), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(view->getObjectInHand(), nullptr);
    EXPECT_FALSE(ground->isSelected());
    EXPECT_FALSE(ground->isHiddingFromIDBuffer());
    key(Qt::Key_Escape);
    EXPECT_EQ(scene->getPolyDataFromId(ground->getId()), ground);
}

TEST_F(InputView, LeavingTheDrawingModeFinishesTheLineAsItStands)
{
    GLContextWnd::setInteractionMode(GLContextWnd::LineMode);
    click(project({-5, 0, 0}));
    hover(project({5, 0, 0}));
    ASSERT_NE(view->getAnnotationInHand(), nullptr);
    GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
    // After the mode change, the click ends the line at its last hovered end, x = 5, not at the
    // clicked point.
    click(project({0, -10, 0}));
    EXPECT_EQ(view->getAnnotationInHand(), nullptr);
    auto lines = annotationsOf<Line3D>();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0]->isHiddingFromIDBuffer());
    EXPECT_NEAR(lines[0]->getPt2()[0], 5, 0.5);
}

TEST_F(InputView, CtrlDragReshapesABoxFromItsSavedState)
{
    auto* box = new BBX;
    // The box spans x from -5 to 5 and z from 0 to 4. The press at (5, 0, 4) is on its top right
    // edge.
    const double centre[3] = {0, 0, 2};
    box->setPos(centre, 10, 10, 4);
    scene->addAnnotation(box);
    keystate::setDown(keystate::Control, true);
    // Press on the box's right edge, drag 3 mm further right.
    mouse(QEvent::MouseButtonPress, project({5, 0, 4}), Qt::LeftButton, Qt::LeftButton);
    ASSERT_EQ(view->getAnnotationInHand(), box);
    hover(project({8, 0, 0}), Qt::LeftButton);
    // The same move is sent twice. Reshaping starts each time from the state saved at the press,
    // so the width ends near 16, twice the 8 mm from centre to release, rather than growing again.
    // y keeps its 10.
    hover(project({8, 0, 0}), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, project({8, 0, 0}), Qt::LeftButton, Qt::NoButton);
    EXPECT_NEAR(box->getSize()[0], 16, 1.2);
    EXPECT_NEAR(box->getSize()[1], 10, 1.2);
    EXPECT_FALSE(box->isHiddingFromIDBuffer());
    EXPECT_EQ(view->getAnnotationInHand(), nullptr);
}

TEST_F(InputView, RegistrationDragMovesThePickedPointOfAPosedCloudInItsModelFrame)
{
    auto* cloud = new PointCloudObject;
    cloud->setPointCloud(std::vector<double> {0, 0, 0, 10, 0, 0});
    cloud->setRadius(2.f);
    cloud->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())));
    // As in the pick test, point 1 turns to (0, 10, 0) and moves by (5, 3, 2), to (5, 13, 2). Its
    // top is at z = 4.
    cloud->setPos(5, 3, 2);
    scene->addPolyData(cloud, false);
    uint clicked = 0;
    // Records the id of the last clicked object, or stays 0 when no click is announced.
    QObject::connect(view, &GLContextWnd::clickObjectEvent, [&](uint id, int, const double*) { clicked = id; });
    GLContextWnd::setInteractionMode(GLContextWnd::PCLMode);
    // Point 1 is at world (5, 13, 2); drag it to world (15, 13, 0) on the ground.
    mouse(QEvent::MouseButtonPress, project({5, 13, 4}), Qt::LeftButton, Qt::LeftButton);
    ASSERT_EQ(view->getObjectInHand(), cloud);
    hover(project({15, 13, 0}), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, project({15, 13, 0}), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(clicked, 0u) << "a drag is no click";
    double p[3];
    ASSERT_TRUE(cloud->getPoint(1, p));
    // Model of world (15, 13, 0): R^T ((15, 13, 0) - (5, 3, 2)) = (10, -10, -2).
    EXPECT_NEAR(p[0], 10, 0.5);
    EXPECT_NEAR(p[1], -10, 0.5);
    EXPECT_NEAR(p[2], -2, 0.5);
    EXPECT_FALSE(cloud->isHiddingFromIDBuffer());
    // A real click on point 0 at (5, 3, 2), pressed on its top, emits the cloud's id.
    click(project({5, 3, 4}));
    EXPECT_EQ(clicked, cloud->getId());
}

TEST_F(InputView, LineDeletedElsewhereWhileBeingDrawnIsDropped)
{
    GLContextWnd::setInteractionMode(GLContextWnd::LineMode);
    click(project({0, 0, 0}));
    auto lines = annotationsOf<Line3D>();
    ASSERT_EQ(lines.size(), 1u);
    // The line is deleted while still in hand. The view must drop it, or the next event would
    // reach a deleted object.
    scene->deleteAnnotation(lines[0]);
    EXPECT_EQ(view->getAnnotationInHand(), nullptr);
    hover(project({5, 5, 0}));
    click(project({5, 5, 0})); // starts a new line instead of touching the deleted one
    // The new click starts a fresh line, so there is again exactly one.
    EXPECT_EQ(annotationsOf<Line3D>().size(), 1u);
}

// ---- captures ---------------------------------------------------------------------------

std::string tifffile(const QString& path, const QString& expression)
{
    QProcess p;
    // Debian's interpreter, which has the reader installed.
    p.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
            QStringLiteral("import tifffile,sys\na=tifffile.imread(sys.argv[1])\nprint(%1)").arg(expression), path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return "failed: " + p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().trimmed().toStdString();
}

TEST_F(View3D, Capture3DSceneWritesCameraPointsAndIdsOfAPosedPlane)
{
    QDir().mkpath(QStringLiteral("images"));
    const float white[3] = {1, 1, 1};
    MeshObject* quad = makeQuad(20, 0, white, 1.f);
    // The eye is at z = 100, so the quad at z = -20 is 120 away along the view axis.
    quad->setPos(0, 0, -20); // depth 120 in front of the eye at z = 100
    scene->addPolyData(quad, false);
    render();
    view->capture3DScene();
    const std::string centre = tifffile(QStringLiteral("images/scene_points.tif"),
        QStringLiteral("a.shape, round(float(a[80,80,2]),2), int(a[80,80,3]), a.dtype"));
    EXPECT_EQ(centre, "(160, 160, 4) 120.0 " + std::to_string(quad->getId()) + " float32");
    // The picture's top (world +y) comes first with y growing downwards.
    const std::string top =
        tifffile(QStringLiteral("images/scene_points.tif"), QStringLiteral("float(a[60,80,1]) < 0"));
    EXPECT_EQ(top, "True");
    EXPECT_EQ(tifffile(QStringLiteral("images/scene_color.tif"), QStringLiteral("a.shape, a[80,80].tolist()")),
        std::string("(160, 160, 3) [255, 255, 255]"));
}

TEST(View3DCapture, CaptureScreenWritesTheFixedCameraResolution)
{
    glviewstest::logWindow();
    glviewstest::installFont();
    auto scene = std::make_unique<Scene>();
    std::unique_ptr<QWidget> window;
    GL3DWnd* view = glviewstest::showLone3DView(window, 640, 480);
    ASSERT_TRUE(view);
    // A fixed 320 x 240 camera with focal length 400. The principal point (159.5, 119.5) is the
    // middle of its pixels, smaller than the 640 x 480 widget.
    view->setCameraParameters(320, 240, 400, 400, 159.5, 119.5);
    const float bottom[3] = {0, 0, 1}, top[3] = {1, 0, 0};
    view->setBKColor(bottom, top);
    view->grabFramebuffer();
    QDir().mkpath(QStringLiteral("images"));
    view->captureScreen();
    // Red at the top row, blue at the bottom.
    EXPECT_EQ(
        tifffile(QStringLiteral("images/scene.tif"), QStringLiteral("a.shape, a[0,160,0] > 200, a[239,160,2] > 200")),
        std::string("(240, 320, 3) True True"));
    // Back in automatic mode, the camera takes the widget's width of 640 again.
    view->setCameraToAutomode();
    EXPECT_TRUE(view->getCamera().isAutoMode());
    EXPECT_EQ(view->getCamera().getWidth(), 640);
}

} // namespace
