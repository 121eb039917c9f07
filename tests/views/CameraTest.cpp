// Camera maths without a display: projections against Qt's own frustum and ortho matrices,
// model-view against QMatrix4x4::lookAt, pixel-to-point round trips through the camera
// matrix, and the pose motions.
#include "views/CameraMath.h"
#include "views/MyCamera.h"

#include <QMatrix4x4>
#include <QVector3D>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// Checks MyCamera's projection, model-view, pixel-to-point and motion maths against Qt's frustum,
// ortho and lookAt matrices and against values worked out by hand. Matrices are read from the
// camera's 16-double arrays as column-major Eigen matrices, and Qt's float matrices are copied
// into the same type so they can be compared with a relative tolerance. intrinsicsCases supplies
// four intrinsic set-ups that several tests loop over, each applied to a fresh camera before
// clips, pose and projection mode. pixelOf projects a world point back to a pixel through
// getCameraMatrix, which closes the round trips that start at getPointofPixel.
constexpr double kPi = 3.14159265358979323846;

// QMatrix4x4's operator() is (row, column), so the copy goes element by element whatever Qt's
// storage order; floats widen to double.
Eigen::Matrix4d fromQt(const QMatrix4x4& m)
{
    Eigen::Matrix4d out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out(r, c) = m(r, c);
    return out;
}

// Eigen's default Map is column-major, the order in which the camera's arrays are read.
Eigen::Matrix4d fromArray(const double* m) { return Eigen::Map<const Eigen::Matrix4d>(m); }

// Qt builds its matrices in float; compare with a relative tolerance.
void expectNearMatrix(
    const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected, double tol, const std::string& what)
{
    // The tolerance is absolute for entries under 1 in magnitude and relative above that: with tol
    // 1e-5, an expected 700 allows 7e-3.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(actual(r, c), expected(r, c), tol * std::max(1.0, std::abs(expected(r, c))))
                << what << " at (" << r << ", " << c << ")";
}

void expectNearVec(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected, double tol, const std::string& what)
{
    // Compares the Euclidean distance, so tol bounds the whole error vector rather than each
    // component.
    EXPECT_NEAR((actual - expected).norm(), 0.0, tol)
        << what << ": got (" << actual.transpose() << ") expected (" << expected.transpose() << ")";
}

// qc rotates camera-frame vectors into the world; column 2 is the camera's +z, so the viewing
// direction is its negative.
Eigen::Matrix3d rotationOf(const MyCamera& cam) { return cam.getqc().toRotationMatrix(); }

// The anchor is stored in the camera frame; for the default camera, anchor (0, 0, -1) seen from
// eye (0, -1, 0) looking along +y lands on the world origin.
Eigen::Vector3d anchorInWorld(const MyCamera& cam) { return cam.getEye() + cam.getqc() * cam.getAnchor(); }

// Window coordinates (pixel centres at integer + 0.5, y from the top) of a world point.
Eigen::Vector2d pixelOf(const MyCamera& cam, const Eigen::Vector3d& world)
{
    // getCameraMatrix maps world points straight to clip space, so no separate model-view product
    // is needed.
    const Eigen::Vector4d clip = cam.getCameraMatrix() * world.homogeneous();
    const Eigen::Vector2d ndc = clip.head<2>() / clip.w();
    // Subtracting 0.5 turns the window coordinate into a pixel index: at width 512, ndc -1 + 1/512
    // gives 0.5 - 0.5 = 0, the centre of pixel 0.
    const double x = (ndc.x() + 1.0) / 2.0 * cam.getWidth() - 0.5;
    const double yUp = (ndc.y() + 1.0) / 2.0 * cam.getHeight() - 0.5;
    // Rows count from the top, so the upward coordinate is flipped: yUp 0 becomes row height - 1.
    return {x, cam.getHeight() - 1.0 - yUp};
}

struct Intr
{
    const char* name;
    std::function<void(MyCamera&)> set;
};

// Intrinsics that exercise centred and off-centre principal points and non-square pixels.
std::vector<Intr> intrinsicsCases()
{
    // The last case is in sensor units: 300 x 0.01 by 200 x 0.012 gives a 3 by 2.4 sensor at f 8,
    // with the principal point off centre.
    return {
        {"auto 512x512", [](MyCamera& c) { c.setAutoMode(512, 512); }},
        {"auto 640x480 fov 50",
            [](MyCamera& c) {
                c.setAutoMode(640, 480);
                c.setFOV(50);
            }},
        {"pixel intrinsics off centre",
            [](MyCamera& c) { c.setCameraParameters(640, 480, 800.0, 760.0, 300.0, 200.0); }},
        {"sensor intrinsics", [](MyCamera& c) { c.setCameraParameters(300, 200, 8.0, 0.01, 0.012, 140.0, 110.0); }},
    };
}

} // namespace

TEST(Camera, NewCameraStandsOnNegativeYLookingAlongY)
{
    MyCamera cam;
    // Default camera: eye one unit from the origin on -y, looking at it with z up, in auto mode at
    // 512 x 512, with a 30 degree field of view and the parallel plane halfway between the clips.
    expectNearVec(cam.getEye(), {0, -1, 0}, 1e-15, "eye");
    const Eigen::Matrix3d r = rotationOf(cam);
    expectNearVec(-r.col(2), {0, 1, 0}, 1e-12, "viewing direction");
    expectNearVec(r.col(1), {0, 0, 1}, 1e-12, "up");
    expectNearVec(r.col(0), {1, 0, 0}, 1e-12, "right");
    expectNearVec(cam.getAnchor(), {0, 0, -1}, 1e-15, "anchor");
    expectNearVec(anchorInWorld(cam), {0, 0, 0}, 1e-12, "anchor in world");
    EXPECT_TRUE(cam.isProjectiveMode());
    EXPECT_TRUE(cam.isAutoMode());
    EXPECT_EQ(cam.getWidth(), 512);
    EXPECT_EQ(cam.getHeight(), 512);
    EXPECT_DOUBLE_EQ(cam.getFOV(), 30.0);
    EXPECT_DOUBLE_EQ(cam.getPosOfParallelPlane(), 0.5);
}

TEST(Camera, AutoIntrinsicsByHand)
{
    MyCamera cam;
    // Clips of 0.5 and 10000 make the depth terms -(far + near)/(far - near) and -2 far near/(far
    // - near), as in the usual OpenGL perspective matrix.
    cam.setClips(0.5, 10000);
    const Eigen::Matrix4d p = fromArray(cam.getProjMatrix());
    // A 30 degree vertical field of view on a square image: 1 / tan(15 degrees) both ways.
    const double cot15 = 1.0 / std::tan(15.0 * kPi / 180.0);
    // A square image with a centred principal point gives equal diagonal terms and zero off-centre
    // terms.
    EXPECT_NEAR(p(0, 0), cot15, 1e-12);
    EXPECT_NEAR(p(1, 1), cot15, 1e-12);
    EXPECT_NEAR(p(0, 2), 0.0, 1e-15);
    EXPECT_NEAR(p(1, 2), 0.0, 1e-15);
    EXPECT_NEAR(p(2, 2), -10000.5 / 9999.5, 1e-15);
    EXPECT_NEAR(p(2, 3), -2.0 * 10000 * 0.5 / 9999.5, 1e-15);
    // The perspective divide: w takes -z.
    EXPECT_EQ(p(3, 2), -1.0);
    EXPECT_EQ(p(3, 3), 0.0);
    // The focus plane is the sensor: 512 pixels of 0.005 at distance f.
    EXPECT_NEAR(cam.getFPWidth(), 2.56, 1e-6);
    EXPECT_NEAR(cam.getFPHeight(), 2.56, 1e-6);
    // Depth f is half the 2.56 width over tan 15 degrees, 1.28 x 3.732, about 4.78.
    EXPECT_NEAR(cam.getFPDepth(), 1.28 * cot15, 1e-12);
}

TEST(Camera, PerspectiveEqualsQtFrustumThroughTheSensorRectangle)
{
    for (const Intr& c : intrinsicsCases()) {
        MyCamera cam;
        c.set(cam);
        cam.setClips(2.0, 700.0);
        const camera::Intrinsics& in = cam.getIntrinsics();
        const camera::SensorRect s = camera::sensorRect(in);
        // The frustum through the sensor rectangle at f, cut at the near plane.
        const double k = 2.0 / in.f;
        QMatrix4x4 q;
        // By similar triangles, a sensor edge at distance f scales by near / f = 2 / f onto the
        // near plane that frustum expects; off-centre principal points give an asymmetric
        // rectangle.
        q.frustum(float(s.left * k), float(s.right * k), float(s.bottom * k), float(s.top * k), 2.0f, 700.0f);
        // A relative tolerance of 1e-5 covers Qt's float arithmetic.
        expectNearMatrix(fromArray(cam.getProjMatrix()), fromQt(q), 1e-5, c.name);
        // The sensor rectangle must span the image size times the pixel size on each axis.
        EXPECT_NEAR(s.right - s.left, in.width * in.sx, 1e-12) << c.name;
        EXPECT_NEAR(s.top - s.bottom, in.height * in.sy, 1e-12) << c.name;
    }
}

TEST(Camera, ParallelEqualsQtOrthoOfTheScaledSensorRectangle)
{
    for (const Intr& c : intrinsicsCases()) {
        for (double p : {0.0, 0.25, 1.0}) {
            MyCamera cam;
            c.set(cam);
            cam.setClips(2.0, 700.0);
            cam.setProjectionMode(1);
            cam.setPosOfParallelPlane(p);
            const camera::Intrinsics& in = cam.getIntrinsics();
            const camera::SensorRect s = camera::sensorRect(in);
            // The parallel plane lies at depth near + p (far - near), here 2 + 698 p, and scaling
            // the sensor by depth / f gives the rectangle seen there; for example p 0.25 gives
            // depth 176.5.
            const double scale = ((1 - p) * 2.0 + p * 700.0) / in.f;
            QMatrix4x4 q;
            q.ortho(float(s.left * scale), float(s.right * scale), float(s.bottom * scale), float(s.top * scale), 2.0f,
                700.0f);
            const std::string what = std::string(c.name) + " p=" + std::to_string(p);
            expectNearMatrix(fromArray(cam.getProjMatrix()), fromQt(q), 1e-5, what);
            // In parallel mode the focus plane sits at the parallel-plane depth.
            EXPECT_NEAR(cam.getFPDepth(), scale * in.f, 1e-9) << what;
            // The tolerance grows with scale, as the width does.
            EXPECT_NEAR(cam.getFPWidth(), scale * in.width * in.sx, 1e-4 * scale) << what;
        }
    }
}

// Switching modes keeps whatever lies at the parallel-plane depth the same size and place.
TEST(Camera, BothProjectionsAgreeAtTheParallelPlane)
{
    for (const Intr& c : intrinsicsCases()) {
        MyCamera cam;
        c.set(cam);
        cam.setClips(1.0, 401.0);
        cam.setPosOfParallelPlane(0.25); // depth 101
        // 1 + 0.25 x (401 - 1) = 101.
        const double depth = 101.0;
        const std::vector<Eigen::Vector3d> points = {{0, 0, -depth}, {13.5, -7.25, -depth}, {-40, 22, -depth}};
        // At that depth the perspective matrix divides by w = 101 while ortho keeps w = 1; equal
        // normalised x and y mean the two views draw these points alike.
        for (const Eigen::Vector3d& pt : points) {
            cam.setProjectionMode(0);
            const Eigen::Vector4d a = fromArray(cam.getProjMatrix()) * pt.homogeneous();
            cam.setProjectionMode(1);
            const Eigen::Vector4d b = fromArray(cam.getProjMatrix()) * pt.homogeneous();
            EXPECT_NEAR(a.x() / a.w(), b.x() / b.w(), 1e-12) << c.name;
            EXPECT_NEAR(a.y() / a.w(), b.y() / b.w(), 1e-12) << c.name;
        }
    }
}

TEST(Camera, ModelViewEqualsQtLookAt)
{
    struct Pose
    {
        Eigen::Vector3d eye, centre, up;
    };
    // lookAt rebuilds up from the view and right axes, so agreement on the pose with a tilted up
    // means the camera orthogonalises it the same way.
    const std::vector<Pose> poses = {
        {{10, 0, 0}, {0, 0, 0}, {0, 0, 1}},
        {{0, 0, 100}, {0, 0, 0}, {0, 1, 0}},
        {{3, -4, 12}, {1, 2, -1}, {0.2, 0.1, 1}}, // up not perpendicular to the view
        {{-50, 20, 5}, {7, 7, 7}, {0, -1, 0}},
    };
    for (const Pose& p : poses) {
        MyCamera cam;
        cam.setCameraPose(p.eye.data(), p.centre.data(), p.up.data());
        QMatrix4x4 q;
        q.lookAt(QVector3D(p.eye.x(), p.eye.y(), p.eye.z()), QVector3D(p.centre.x(), p.centre.y(), p.centre.z()),
            QVector3D(p.up.x(), p.up.y(), p.up.z()));
        // 2e-5 covers Qt's float lookAt at eye distances near 60.
        expectNearMatrix(fromArray(cam.getModelViewMatrix()), fromQt(q), 2e-5, "lookAt");
        // A determinant of 1 rules out a mirrored frame.
        EXPECT_NEAR(rotationOf(cam).determinant(), 1.0, 1e-12);
        // The anchor lies straight ahead on the camera's -z axis, at the eye-to-centre distance.
        EXPECT_NEAR(cam.getAnchor().z(), -(p.eye - p.centre).norm(), 1e-12);
        expectNearVec(anchorInWorld(cam), p.centre, 1e-9, "anchor on the centre");
        EXPECT_NEAR(cam.getDistanceToPoint(p.centre.data()), (p.eye - p.centre).norm(), 1e-9);
    }
}

TEST(Camera, ModelViewByHand)
{
    MyCamera cam;
    const double eye[3] = {10, 0, 0}, centre[3] = {0, 0, 0}, up[3] = {0, 0, 1};
    cam.setCameraPose(eye, centre, up);
    // The right axis is view (-1, 0, 0) cross up (0, 0, 1) = (0, 1, 0).
    const Eigen::Matrix4d mv = fromArray(cam.getModelViewMatrix());
    // Looking along -x with z up: world +y is the camera's right, world +z its up.
    expectNearVec((mv * Eigen::Vector4d(0, 0, 0, 1)).head<3>(), {0, 0, -10}, 1e-12, "origin");
    expectNearVec((mv * Eigen::Vector4d(0, 1, 0, 1)).head<3>(), {1, 0, -10}, 1e-12, "+y");
    expectNearVec((mv * Eigen::Vector4d(0, 0, 1, 1)).head<3>(), {0, 1, -10}, 1e-12, "+z");
    // (4, 0, 0) is 6 units in front of the eye, hence depth -6.
    expectNearVec((mv * Eigen::Vector4d(4, 0, 0, 1)).head<3>(), {0, 0, -6}, 1e-12, "+x");
}

TEST(Camera, PixelsInPerspectiveByHand)
{
    MyCamera cam;
    cam.setCameraParameters(640, 480, 800.0, 760.0, 300.0, 200.0);
    const camera::Intrinsics& in = cam.getIntrinsics();
    double out[3];
    for (const auto& px : std::vector<std::pair<int, int>> {{0, 0}, {300, 200}, {639, 479}, {17, 401}}) {
        const double x = px.first, y = px.second;
        // Depth 0 gives the pixel on the sensor at z = -f in sensor units, with y flipped so that
        // rows below cy come out negative.
        cam.getPointofPixel(px.first, px.second, out, 0.0);
        EXPECT_NEAR(out[0], (x - 300.0) * in.sx, 1e-12);
        EXPECT_NEAR(out[1], (200.0 - y) * in.sy, 1e-12);
        EXPECT_DOUBLE_EQ(out[2], -in.f);
        cam.getPointofPixel(px.first, px.second, out, 100.0);
        // In pixel units: (x - cx) / fx at unit depth.
        EXPECT_NEAR(out[0], (x - 300.0) / 800.0 * 100.0, 1e-10);
        // For pixel (17, 401) at depth 100: x = -283 / 800 x 100 = -35.375 and y = -201 / 760 x
        // 100, about -26.45.
        EXPECT_NEAR(out[1], (200.0 - y) / 760.0 * 100.0, 1e-10);
        EXPECT_DOUBLE_EQ(out[2], -100.0);
    }
}

TEST(Camera, PixelsInParallelModeDoNotDependOnDepth)
{
    MyCamera cam;
    cam.setCameraParameters(640, 480, 800.0, 760.0, 300.0, 200.0);
    cam.setClips(1.0, 201.0);
    cam.setProjectionMode(1);
    // Clips of 1 and 201 with p 0.5 put the parallel plane at 1 + 0.5 x 200 = 101.
    cam.setPosOfParallelPlane(0.5);
    double a[3], b[3];
    cam.getPointofPixel(17, 401, a, 0.0);
    cam.getPointofPixel(17, 401, b, 55.0);
    // Rays in the parallel projection are parallel, so the lateral position ignores depth and only
    // z follows it.
    EXPECT_DOUBLE_EQ(a[0], b[0]);
    EXPECT_DOUBLE_EQ(a[1], b[1]);
    EXPECT_DOUBLE_EQ(b[2], -55.0);
    // Depth 0 means the parallel plane itself, 101 mm in front; the scale there is that of
    // the perspective frustum.
    EXPECT_NEAR(a[2], -101.0, 1e-9);
    EXPECT_NEAR(a[0], (17.0 - 300.0) / 800.0 * 101.0, 1e-9);
    EXPECT_NEAR(a[1], (200.0 - 401.0) / 760.0 * 101.0, 1e-9);
}

// A pixel turned into a world point and projected again lands on the same pixel centre.
TEST(Camera, PixelToPointRoundTripThroughCameraMatrix)
{
    for (const Intr& c : intrinsicsCases()) {
        for (int mode : {0, 1}) {
            MyCamera cam;
            c.set(cam);
            cam.setClips(1.0, 1000.0);
            const double eye[3] = {30, -200, 45}, centre[3] = {5, 10, -3}, up[3] = {0, 0.1, 1};
            cam.setCameraPose(eye, centre, up);
            cam.setProjectionMode(mode);
            cam.setPosOfParallelPlane(0.3);
            const std::vector<std::pair<int, int>> pixels = {
                {0, 0}, {cam.getWidth() - 1, cam.getHeight() - 1}, {cam.getWidth() / 3, 7}, {5, cam.getHeight() / 2}};
            for (const auto& px : pixels) {
                for (double depth : {0.0, 12.5, 640.0}) {
                    double local[3];
                    cam.getPointofPixel(px.first, px.second, local, depth);
                    // Local points are in the camera frame; eye + qc * local takes them to the
                    // world, which inverts the model-view.
                    const Eigen::Vector3d world = cam.getEye() + cam.getqc() * Eigen::Vector3d(local);
                    const Eigen::Vector2d back = pixelOf(cam, world);
                    const std::string what = std::string(c.name) + (mode ? " parallel" : " perspective");
                    EXPECT_NEAR(back.x(), px.first, 1e-6) << what;
                    EXPECT_NEAR(back.y(), px.second, 1e-6) << what;
                    // getDistanceToPoint must return depth along the view axis: these points lie
                    // off the axis, so their Euclidean distance from the eye would exceed -local
                    // z.
                    EXPECT_NEAR(cam.getDistanceToPoint(world.data()), -local[2], 1e-9) << what;
                }
            }
        }
    }
}

TEST(Camera, FocusPlaneCornersInOrder)
{
    MyCamera cam;
    cam.setCameraParameters(300, 200, 8.0, 0.01, 0.012, 140.0, 110.0);
    const camera::SensorRect s = camera::sensorRect(cam.getIntrinsics());
    const float* fp = cam.getFocusPlane();
    // Corners run left-bottom, right-bottom, right-top, left-top, all at z = -f = -8 in the camera
    // frame.
    const float expected[12] = {float(s.left), float(s.bottom), -8.f, float(s.right), float(s.bottom), -8.f,
        float(s.right), float(s.top), -8.f, float(s.left), float(s.top), -8.f};
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(fp[i], expected[i]) << i;
    // 300 x 0.01 = 3 wide and 200 x 0.012 = 2.4 high.
    EXPECT_NEAR(cam.getFPWidth(), 3.0, 1e-6);
    EXPECT_NEAR(cam.getFPHeight(), 2.4, 1e-6);
    EXPECT_DOUBLE_EQ(cam.getFPDepth(), 8.0);
}

TEST(Camera, ParallelPlaneFractionIsClamped)
{
    struct Row
    {
        const char* name;
        std::function<void(MyCamera&)> act;
        double expected;
    };
    // With the default clips of 0.5 and 10000, an absolute depth d maps to (d - 0.5) / 9999.5, so
    // the last row gives 0.25; out-of-range values clamp to 0 or 1, and NaN reads as 0.
    const std::vector<Row> rows = {
        {"below 0", [](MyCamera& c) { c.setPosOfParallelPlane(-1); }, 0.0},
        {"above 1", [](MyCamera& c) { c.setPosOfParallelPlane(2); }, 1.0},
        {"inside", [](MyCamera& c) { c.setPosOfParallelPlane(0.75); }, 0.75},
        {"not a number", [](MyCamera& c) { c.setPosOfParallelPlane(std::nan("")); }, 0.0},
        {"depth at near", [](MyCamera& c) { c.setAbsPosOfParallelPlane(c.getNear()); }, 0.0},
        {"depth at far", [](MyCamera& c) { c.setAbsPosOfParallelPlane(c.getFar()); }, 1.0},
        {"depth beyond far", [](MyCamera& c) { c.setAbsPosOfParallelPlane(1e9); }, 1.0},
        {"depth between", [](MyCamera& c) { c.setAbsPosOfParallelPlane(0.5 + 9999.5 / 4); }, 0.25},
    };
    for (const Row& r : rows) {
        MyCamera cam;
        r.act(cam);
        EXPECT_NEAR(cam.getPosOfParallelPlane(), r.expected, 1e-15) << r.name;
    }
}

TEST(Camera, ParallelPlaneChangesTheParallelProjectionOnly)
{
    MyCamera cam;
    const Eigen::Matrix4d perspective = fromArray(cam.getProjMatrix());
    cam.setPosOfParallelPlane(0.9);
    // In perspective mode the parallel plane has no effect, down to the last bit.
    EXPECT_EQ(fromArray(cam.getProjMatrix()), perspective);

    cam.setProjectionMode(1);
    const Eigen::Matrix4d at09 = fromArray(cam.getProjMatrix());
    cam.setPosOfParallelPlane(0.1);
    // Nearer parallel plane: the visible rectangle shrinks, so things grow on screen.
    EXPECT_GT(fromArray(cam.getProjMatrix())(0, 0), at09(0, 0));
}

TEST(Camera, UnknownProjectionModeChangesNothing)
{
    MyCamera cam;
    const Eigen::Matrix4d before = fromArray(cam.getProjMatrix());
    // Only modes 0 and 1 are accepted: 2 and -1 leave perspective in place, and 7 leaves parallel
    // in place.
    cam.setProjectionMode(2);
    cam.setProjectionMode(-1);
    EXPECT_TRUE(cam.isProjectiveMode());
    EXPECT_EQ(fromArray(cam.getProjMatrix()), before);
    cam.setProjectionMode(1);
    cam.setProjectionMode(7);
    EXPECT_FALSE(cam.isProjectiveMode());
}

TEST(Camera, MoveTowardsAnchorKeepsTheAnchorInPlace)
{
    MyCamera cam;
    cam.resetCamera();
    // Eye at the origin looking at (0, 100, 0) puts the anchor 100 ahead. Moving 10 forward puts
    // the eye at y = 10 and shortens the anchor to 90, so the anchor's world position stays the
    // same.
    const double eye[3] = {0, 0, 0}, centre[3] = {0, 100, 0}, up[3] = {0, 0, 1};
    cam.setCameraPose(eye, centre, up);
    const Eigen::Vector3d anchorBefore = anchorInWorld(cam);
    cam.moveTowardsAnchor(10);
    expectNearVec(cam.getAnchor(), {0, 0, -90}, 1e-12, "anchor");
    expectNearVec(cam.getEye(), {0, 10, 0}, 1e-12, "eye");
    expectNearVec(anchorInWorld(cam), anchorBefore, 1e-12, "anchor in world");
}

TEST(Camera, MovesInCameraFrameAndWorld)
{
    MyCamera cam; // looks along +y, right is +x, up is +z
    cam.moveCameraFrame(1, 2, 3);
    // Camera x is world +x, camera y (up) is world +z and camera z is world -y, so (1, 2, 3) adds
    // (1, -3, 2) to the eye at (0, -1, 0).
    expectNearVec(cam.getEye(), {1, -1 - 3, 2}, 1e-12, "camera frame");
    // Moves in world coordinates add directly: (1, -4, 2) + (1, 2, 3).
    cam.moveCameraGlobal(1, 2, 3);
    expectNearVec(cam.getEye(), {2, -2, 5}, 1e-12, "world");
}

TEST(Camera, RotationAboutTheAnchorKeepsTheAnchorInPlace)
{
    struct Row
    {
        Eigen::Vector3d axis;
        double degrees;
    };
    // Axes need not be unit length, and the rows include an oblique axis and an angle near a half
    // turn.
    const std::vector<Row> rows = {{{0, 1, 0}, 90}, {{1, 0, 0}, -35}, {{1, 2, 3}, 170}, {{0, 0, 5}, 12}};
    for (const Row& r : rows) {
        MyCamera cam;
        const double eye[3] = {20, -80, 10}, centre[3] = {1, 2, 3}, up[3] = {0, 0, 1};
        cam.setCameraPose(eye, centre, up);
        const Eigen::Vector3d anchorBefore = anchorInWorld(cam);
        const double distanceBefore = (cam.getEye() - anchorBefore).norm();
        // The axis is given in the camera frame, and the pivot is the anchor, which is also a
        // camera-frame point.
        cam.rotateCamera(r.axis.x(), r.axis.y(), r.axis.z(), r.degrees, cam.getAnchor());
        expectNearVec(anchorInWorld(cam), anchorBefore, 1e-9, "anchor");
        EXPECT_NEAR((cam.getEye() - anchorBefore).norm(), distanceBefore, 1e-9);
        // The quaternion must stay normalised even when the axis is not unit length.
        EXPECT_NEAR(cam.getqc().norm(), 1.0, 1e-12);
    }
}

TEST(Camera, RotationByHand)
{
    MyCamera cam;
    cam.resetCamera(); // eye (0, 0, 100) looking along -z, anchor at the origin
    // A quarter turn about the camera's up axis through the anchor swings the eye to +x
    // and turns the view to -x.
    cam.rotateCamera(0, 1, 0, 90, cam.getAnchor());
    expectNearVec(cam.getEye(), {100, 0, 0}, 1e-12, "eye");
    expectNearVec(-rotationOf(cam).col(2), {-1, 0, 0}, 1e-12, "view");
    // A zero axis turns nothing.
    const Eigen::Vector3d eyeBefore = cam.getEye();
    cam.rotateCamera(0, 0, 0, 45, Eigen::Vector3d(3, 4, 5));
    expectNearVec(cam.getEye(), eyeBefore, 1e-12, "zero axis");
}

TEST(Camera, ResetKeepsTheProjection)
{
    MyCamera cam;
    cam.setCameraParameters(640, 480, 800.0, 760.0, 300.0, 200.0);
    const Eigen::Matrix4d projection = fromArray(cam.getProjMatrix());
    cam.resetCamera();
    // Zero tolerance means the reset pose is exact; identity orientation with the eye at 100 on z
    // makes the model-view a pure translation of -100 along z.
    expectNearVec(cam.getEye(), {0, 0, 100}, 0, "eye");
    expectNearVec(cam.getAnchor(), {0, 0, -100}, 0, "anchor");
    EXPECT_TRUE(cam.getqc().isApprox(Eigen::Quaterniond::Identity()));
    // Reset changes only the pose; the projection from the pixel intrinsics stays the same, down
    // to the last bit.
    EXPECT_EQ(fromArray(cam.getProjMatrix()), projection);
    expectNearMatrix(fromArray(cam.getModelViewMatrix()), fromQt([] {
        QMatrix4x4 m;
        m.translate(0, 0, -100);
        return m;
    }()),
        1e-12, "model-view");
}

TEST(Camera, PixelIntrinsicsKeepTheFieldOfViewForALaterResize)
{
    MyCamera cam;
    cam.setFOV(40);
    // Pixel intrinsics switch to fixed mode but keep the earlier 40 degrees as the field of view.
    cam.setCameraParameters(640, 480, 800.0, 800.0, 300.0, 200.0);
    EXPECT_FALSE(cam.isAutoMode());
    EXPECT_DOUBLE_EQ(cam.getFOV(), 40.0);
    Eigen::Matrix4d p = fromArray(cam.getProjMatrix());
    // The projection comes from the pixels: 2 fx / width = 2.5 and 2 fy / height, about 3.333.
    EXPECT_NEAR(p(0, 0), 2 * 800.0 / 640, 1e-12);
    EXPECT_NEAR(p(1, 1), 2 * 800.0 / 480, 1e-12);

    // A resize rebuilds the projection from the kept 40 degrees with a centred principal point:
    // p(1,1) = cot 20, about 2.747, and p(0,0) is that value scaled by the 240 / 320 aspect.
    cam.setResolution(320, 240);
    EXPECT_FALSE(cam.isAutoMode());
    p = fromArray(cam.getProjMatrix());
    const double cot20 = 1.0 / std::tan(20.0 * kPi / 180.0);
    EXPECT_NEAR(p(1, 1), cot20, 1e-12);
    EXPECT_NEAR(p(0, 0), cot20 * 240.0 / 320.0, 1e-12);
    // Principal point back at the centre.
    EXPECT_NEAR(p(0, 2), 0.0, 1e-12);
    EXPECT_NEAR(p(1, 2), 0.0, 1e-12);
}

TEST(Camera, ResolutionModes)
{
    MyCamera cam;
    // Fixed mode keeps the default 30 degrees; setResolution stays in fixed mode and setAutoMode
    // switches back.
    cam.setFixedResolutionMode(800, 600);
    EXPECT_FALSE(cam.isAutoMode());
    EXPECT_DOUBLE_EQ(cam.getFOV(), 30.0);
    cam.setResolution(400, 300);
    EXPECT_FALSE(cam.isAutoMode());
    EXPECT_EQ(cam.getWidth(), 400);
    cam.setAutoMode(100, 50);
    EXPECT_TRUE(cam.isAutoMode());
    EXPECT_EQ(cam.getHeight(), 50);
}

TEST(Camera, SavedPoseComesBack)
{
    MyCamera cam;
    cam.setProjectionMode(1);
    cam.setPosOfParallelPlane(0.2);
    const double eye[3] = {20, -80, 10}, centre[3] = {1, 2, 3}, up[3] = {0, 0, 1};
    cam.setCameraPose(eye, centre, up);
    const Eigen::Matrix4d modelView = fromArray(cam.getModelViewMatrix());
    const Eigen::Matrix4d projection = fromArray(cam.getProjMatrix());
    const Eigen::Vector3d anchor = cam.getAnchor();
    // The saved state must include the projection and the parallel-plane fraction as well as the
    // pose, as the exact checks after restore require.
    cam.savePose();

    cam.rotateCamera(1, 1, 0, 33, cam.getAnchor());
    cam.moveTowardsAnchor(7);
    cam.moveCameraGlobal(1, 2, 3);
    cam.setPosOfParallelPlane(0.9);
    // The motions must change the model-view; otherwise the restore checks would pass without
    // testing anything.
    ASSERT_NE(fromArray(cam.getModelViewMatrix()), modelView);

    cam.restorePose();
    EXPECT_EQ(fromArray(cam.getModelViewMatrix()), modelView);
    EXPECT_EQ(fromArray(cam.getProjMatrix()), projection);
    EXPECT_EQ(cam.getAnchor(), anchor);
    EXPECT_DOUBLE_EQ(cam.getPosOfParallelPlane(), 0.2);
}

TEST(Camera, RestoreWithoutSaveChangesNothing)
{
    MyCamera cam;
    const Eigen::Matrix4d modelView = fromArray(cam.getModelViewMatrix());
    // With nothing saved, restore leaves the default pose and its (0, 0, -1) anchor exactly as
    // they were.
    cam.restorePose();
    EXPECT_EQ(fromArray(cam.getModelViewMatrix()), modelView);
    expectNearVec(cam.getAnchor(), {0, 0, -1}, 0, "anchor");
}

TEST(Camera, ZYXEulerAnglesRoundTrip)
{
    const std::vector<Eigen::Vector3d> angles = {
        {0.3, -0.4, 1.2}, {2.9, 1.1, -3.0}, {0.0, 0.0, 0.0}, {1.5, -1.2, 0.01}};
    for (const Eigen::Vector3d& a : angles) {
        MyCamera cam;
        // The arguments are z, y and x angles in radians, and the expected rotation is Rz * Ry *
        // Rx.
        cam.setZYXEuler(a.x(), a.y(), a.z());
        const auto rz = [](double t) {
            Eigen::Matrix3d m;
            m << std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1;
            return m;
        };
        const auto ry = [](double t) {
            Eigen::Matrix3d m;
            m << std::cos(t), 0, std::sin(t), 0, 1, 0, -std::sin(t), 0, std::cos(t);
            return m;
        };
        const auto rx = [](double t) {
            Eigen::Matrix3d m;
            m << 1, 0, 0, 0, std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t);
            return m;
        };
        const Eigen::Matrix3d expected = rz(a.x()) * ry(a.y()) * rx(a.z());
        EXPECT_TRUE(rotationOf(cam).isApprox(expected, 1e-12)) << a.transpose();
        double back[3];
        // Several angle triples give the same rotation, so the angles read back may differ from
        // those set; the first angle is kept within [0, pi], and the test compares rotations, not
        // angles.
        cam.getZYXEuler(back);
        EXPECT_GE(back[0], 0.0);
        EXPECT_LE(back[0], kPi);
        EXPECT_TRUE((rz(back[0]) * ry(back[1]) * rx(back[2])).isApprox(expected, 1e-12)) << a.transpose();
    }
}
