// The slice view as a ref view of the 3-D view: the slice-image program through the planes'
// own drawing, stepping and wheel, orientation and edge letters, slice extraction, and the
// cuts of meshes, clouds and annotations with the slice, rendered for real (Xvfb,
// llvmpipe), read back and checked against closed-form answers.
#include "GLContextWndTestFixture.h"
#include "support/BrightBox.h"

#include "scene/annotations/Contour.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/Image2DObject.h"
#include "scene/images/VolumeMask.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "views/GL3DWnd.h"
#include "views/GLSliceWnd.h"
#include "views/ShaderProgramTable.h"
#include "views/SliceViewMath.h"

#include <QHBoxLayout>
#include <QImage>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>
#include <QSignalSpy>
#include <QWheelEvent>

#include <itkImage.h>
#include <itkRGBPixel.h>

#include <Eigen/Core>

#include <array>
#include <cmath>
#include <memory>

namespace {

using glviewstest::GL45;

// Side of each view in pixels. showMasterAndSlice makes the window 2 * kSide by kSide, SetUp
// asserts the slice view's width equals it, and wheel() aims at its centre, kSide / 2 = 80.
constexpr int kSide = 160;

// Ramp of the 8^3 test volume: every voxel its own value.
short ramp(int i, int j, int k) { return short(60 * i + 7 * j + k - 200); }

// Fixture with a 3-D master view and a slice view that is its ref view, side by side, over a fresh
// Scene. The helpers render, map world points to slice pixels and read back float colours
// (attachment 0) and picking output (attachment 1) from the resolve framebuffer. Only the scene's
// point-set furniture is hidden: the 3-D cursor stays drawn, which is why probes avoid the
// cursor's lines.
class SliceView : public ::testing::Test
{
protected:
    // The log window and font come first, before any view draws text. The scene is made before the
    // views so that they take its cursor.
    void SetUp() override
    {
        glviewstest::logWindow();
        glviewstest::installFont();
        VolumeObject::calGradInCpuOnOff(false);
        scene = std::make_unique<Scene>();
        // Hides each object of the fresh scene's point-set collection. The cursor and its planes
        // stay visible.
        for (PointSetObject* obj : scene->getPolyDataCollection())
            obj->setVisibility(false);
        // The slice panel's order: a new current volume sets the orientation up again.
        ASSERT_TRUE(glviewstest::showMasterAndSlice(window, kSide, master, slice, true));
        // Without a linked slice-image program every pixel check below would fail for an unrelated
        // reason, so the fixture stops here.
        ASSERT_TRUE(GLContextWnd::shaderPrograms.program(shaderprograms::kSliceImage)->isLinked());
        // project() and wheel() assume a 160-pixel-wide view. A layout that shared the width
        // unequally would shift every probed pixel.
        ASSERT_EQ(slice->width(), kSide);
        // Letters, numbers and ruler would cover probed pixels; one test turns them on.
        slice->renderAnnotationOff();
    }
    // Tear down in reverse order of SetUp. The window and its two child views go before the scene
    // whose cursor they use.
    void TearDown() override
    {
        window.reset();
        scene.reset();
    }

    // Builds the volume with makeVolume and adds it to the scene. Through the connection made in
    // SetUp, a volume that becomes current makes the slice view set its orientation again.
    VolumeObject* addVolume(unsigned nx, unsigned ny, unsigned nz, const std::function<short(int, int, int)>& f,
        const double* sp = nullptr, const double* org = nullptr)
    {
        VolumeObject* v = glviewstest::makeVolume(nx, ny, nz, f, sp, org);
        scene->addVolume(v);
        return v;
    }
    // grabFramebuffer forces a full paint. The returned image is dropped, because pixel() reads
    // the float attachments of the resolve framebuffer, which the paint leaves filled.
    void render() { slice->grabFramebuffer(); }
    // A pixel inside voxel (i, j) of slice z, off the cursor's lines through voxel centres.
    QPoint inVoxel(int i, int j, double z) { return project({i + 0.25, j + 0.3, z}); }
    // Maps a world point to a widget pixel. The camera matrix gives clip coordinates, and dividing
    // by w gives NDC in [-1, 1]. x goes to [0, width], and y is flipped so that row 0 is the top.
    // For example, NDC (0, 0) lands on (80, 80) in a 160-pixel view. floor picks the pixel that
    // contains the point.
    QPoint project(const Eigen::Vector3d& p)
    {
        const Eigen::Vector4d c = slice->getCamera().getCameraMatrix() * p.homogeneous();
        const double x = (c.x() / c.w() + 1) / 2 * slice->width();
        const double y = (1 - c.y() / c.w()) / 2 * slice->height();
        return QPoint(int(std::floor(x)), int(std::floor(y)));
    }
    // Reads one RGBA float pixel from colour attachment `attachment` of the slice view's resolve
    // framebuffer. Attachment 1 holds picking output: world x, y, z and the object id in the
    // fourth channel, as the tests use it.
    std::array<float, 4> pixel(QPoint p, int attachment = 0)
    {
        slice->makeCurrent();
        auto* f = slice->context()->versionFunctions<GL45>();
        f->initializeOpenGLFunctions();
        std::array<float, 4> v {0, 0, 0, 0};
        // GL rows count from the bottom, so the widget's y is flipped. y = 0 in a 160-high view
        // reads row 159.
        const int row = slice->getCamera().getHeight() - 1 - p.y();
        f->glBindFramebuffer(GL_READ_FRAMEBUFFER, slice->getResolveFrameBuffer()->handle());
        f->glReadBuffer(GLenum(GL_COLOR_ATTACHMENT0 + attachment));
        f->glReadPixels(p.x(), row, 1, 1, GL_RGBA, GL_FLOAT, v.data());
        // Puts the read buffer and the read framebuffer back to the view's own defaults, so the
        // view's next paint starts from the state it expects.
        f->glReadBuffer(GL_COLOR_ATTACHMENT0);
        f->glBindFramebuffer(GL_READ_FRAMEBUFFER, slice->defaultFramebufferObject());
        slice->doneCurrent();
        return v;
    }
    // The slice view's colour for a label, as three floats in 0..1, which the tint formulas below
    // mix with the grey.
    std::array<float, 3> labelColour(int label)
    {
        float rgb[3];
        slice->getLabelColor(label, rgb);
        return {rgb[0], rgb[1], rgb[2]};
    }
    // Uniforms of the slice-image program, set as the thresholding tool does.
    void setPreview(int on, int lo, int hi, int label)
    {
        // Uniforms are set with glProgramUniform on the shared program object, so the program need
        // not be bound. Any context works for that; the master's is used here.
        master->makeCurrent();
        auto* f = master->context()->versionFunctions<GL45>();
        f->initializeOpenGLFunctions();
        // shaderPrograms is a static table on GLContextWnd, so the slice view draws with this same
        // program.
        const GLuint program = GLContextWnd::shaderPrograms.programId(shaderprograms::kSliceImage);
        // Location 5 takes the on/off flag.
        f->glProgramUniform1i(program, 5, on);
        // Location 6 takes the range and label as one ivec3: (lo, hi, label).
        f->glProgramUniform3i(program, 6, lo, hi, label);
        master->doneCurrent();
    }
    // Sends a synthetic vertical wheel event at the view's centre, delivered at once by sendEvent.
    // 120 is one notch of a mouse wheel, and smaller deltas stand for a touchpad.
    void wheel(int delta)
    {
        const QPointF at(kSide / 2.0, kSide / 2.0);
        // The arguments are: local position, global position, no pixel delta, angle delta (0,
        // delta), no buttons, no modifiers, no scroll phase, not inverted.
        QWheelEvent event(at, slice->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, delta), Qt::NoButton,
            Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(slice, &event);
    }

    // Built in SetUp before the views and reset last in TearDown.
    std::unique_ptr<Scene> scene;
    // Owns master and slice as child widgets. The raw pointers below are valid only until
    // window.reset().
    std::unique_ptr<QWidget> window;
    GL3DWnd* master = nullptr;
    GLSliceWnd* slice = nullptr;
};

// Checks red, green and blue (alpha is ignored) against `want`. The default tolerance of 1.5/255
// allows about one 8-bit step of rounding. NaN is tested on its own so that a NaN channel is
// reported as such.
void expectColour(
    const std::array<float, 4>& got, const std::array<float, 3>& want, const std::string& what, float tol = 1.5f / 255)
{
    for (int c = 0; c < 3; ++c) {
        EXPECT_FALSE(std::isnan(got[size_t(c)])) << what;
        EXPECT_NEAR(got[size_t(c)], want[size_t(c)], tol) << what << " channel " << c;
    }
}

// Linear window/level in float. level - w/2 maps to 0 and level + w/2 maps to 1, then the result
// is clamped. A width below 1 (0 or negative) acts as 1. Example: value -197 with 400/0 gives
// (-197 + 200) / 400 = 0.0075.
float windowed(int v, int w, int l)
{
    const float width = std::max(float(w), 1.f);
    return std::clamp((float(v) + width / 2.f - float(l)) / width, 0.f, 1.f);
}

} // namespace

// Renders slice 3 of the 8^3 ramp with each feature of the slice-image program in turn: window and
// level, picking output, mask tint, overlay and thresholding preview. Each pixel is checked
// against the formulas above.
TEST_F(SliceView, SliceImageWindowsMasksOverlaysAndPreviews)
{
    VolumeObject* v = addVolume(8, 8, 8, ramp);
    // The new volume is current and the view is axial (orientation 2), so inVoxel's (i, j) lie in
    // the screen plane.
    ASSERT_EQ(slice->getCurrentVolume(), v);
    ASSERT_EQ(slice->getOrientation(), 2u);
    // Slice index 3; with unit spacing and zero origin, the plane sits at z = 3.
    slice->setCursorPosInt(3);
    ASSERT_EQ(slice->getCurrentSlice(), 3);
    const int k = 3;
    // Corners and interior voxels, spread so that both clamped ends and the linear part of each
    // window are hit.
    const std::vector<std::array<int, 2>> voxels = {{0, 0}, {2, 5}, {3, 3}, {4, 1}, {7, 7}, {5, 6}};

    // Window and level against the float formula; window 0 acts as 1 (no NaN).
    const std::vector<std::array<int, 2>> windowLevels = {{400, 0}, {100, 60}, {2000, 0}, {0, 37}, {1, 37}, {-5, 0}};
    // Window 0 and -5 use a width of 1, so the slice becomes a hard step at the level. Example
    // with 0/37: value ramp(3, 3, 3) = 4 gives (4 + 0.5 - 37) / 1 < 0, so black.
    for (const auto& wl : windowLevels) {
        v->setWindowLevel(wl[0], wl[1]);
        render();
        for (const auto& ij : voxels) {
            const int value = ramp(ij[0], ij[1], k);
            const float I = windowed(value, wl[0], wl[1]);
            expectColour(pixel(inVoxel(ij[0], ij[1], k)), {I, I, I},
                "w/l " + std::to_string(wl[0]) + "/" + std::to_string(wl[1]) + " value " + std::to_string(value));
        }
    }

    // Picking output: the world position on the slice and the volume's id.
    for (const auto& ij : voxels) {
        // A quarter voxel in from the voxel corner. Picking must return that world point, z = 3
        // exactly (the plane's height), and the volume's id.
        const auto p = pixel(project({ij[0] + 0.25, ij[1] + 0.25, double(k)}), 1);
        EXPECT_NEAR(p[0], ij[0] + 0.25, 0.1);
        EXPECT_NEAR(p[1], ij[1] + 0.25, 0.1);
        EXPECT_NEAR(p[2], k, 1e-3);
        // The id is stored as a float, so it is compared exactly after conversion.
        EXPECT_EQ(p[3], float(v->getId()));
    }

    // Mask: label 2 on the voxels with i >= 4 tints 60/40 with its table colour.
    v->setWindowLevel(400, 0);
    // The mask buffer is taken to hold 512 labels, one per voxel of the 8^3 volume, in the same
    // layout makeVolume fills: x fastest.
    auto* mask = new VolumeMask;
    v->addMask(mask);
    short* labels = mask->getMaskImage()->GetBufferPointer();
    // With x fastest, n % 8 is the voxel's i. So label 2 covers the half with i >= 4.
    for (int n = 0; n < 512; ++n)
        labels[n] = (n % 8) >= 4 ? 2 : 0;
    // Clearing the current mask first means the next call changes it from none to this mask; the
    // assert after it checks that the slice view followed.
    master->setCurrentMask(nullptr);
    master->setCurrentMask(mask);
    ASSERT_EQ(slice->getCurrentMask(), mask);
    render();
    const auto label2 = labelColour(2);
    for (const auto& ij : voxels) {
        const float I = windowed(ramp(ij[0], ij[1], k), 400, 0);
        std::array<float, 3> want = {I, I, I};
        // Tinted voxels mix 60% grey with 40% label colour. For (4, 1): ramp = 50 and I = (50 +
        // 200) / 400 = 0.625, so each channel is 0.375 + 0.4 * label colour.
        if (ij[0] >= 4)
            for (int c = 0; c < 3; ++c)
                want[size_t(c)] = 0.6f * I + 0.4f * label2[size_t(c)];
        expectColour(
            pixel(inVoxel(ij[0], ij[1], k)), want, "mask at " + std::to_string(ij[0]) + "," + std::to_string(ij[1]));
    }

    // Overlay: red the volume, green the overlay (identity matrix), then the mask tint.
    VolumeObject* overlay = addVolume(8, 8, 8, [](int i, int j, int kk) { return short(40 * j - 20 * i + kk); });
    // Adding the overlay volume can change the view's current volume and slice. So the volume,
    // mask and overlay are set again, and the slice index is restored and checked.
    master->setCurrentVolume(v);
    master->setCurrentMask(mask);
    master->setOverlayVolume(overlay);
    slice->setCursorPosInt(k);
    ASSERT_EQ(slice->getCurrentSlice(), k);
    overlay->setWindowLevel(300, 20);
    render();
    for (const auto& ij : voxels) {
        const float I = windowed(ramp(ij[0], ij[1], k), 400, 0);
        // The overlay has its own window, 300/20, applied to its own values.
        const float J = windowed(40 * ij[1] - 20 * ij[0] + k, 300, 20);
        // The volume's grey goes to red and the overlay's to green; blue stays 0.
        std::array<float, 3> want = {I, J, 0};
        if (ij[0] >= 4)
            for (int c = 0; c < 3; ++c)
                want[size_t(c)] = 0.6f * want[size_t(c)] + 0.4f * label2[size_t(c)];
        expectColour(
            pixel(inVoxel(ij[0], ij[1], k)), want, "overlay at " + std::to_string(ij[0]) + "," + std::to_string(ij[1]));
    }

    // Thresholding preview: only values in range are tinted, with the preview label; mask
    // and overlay are not shown.
    const int lo = ramp(2, 0, k), hi = ramp(4, 7, k);
    // lo = ramp(2, 0, 3) = -77 and hi = ramp(4, 7, 3) = 92. Voxels (2, 5) at -42, (3, 3) at 4 and
    // (4, 1) at 50 fall inside and are tinted. (0, 0) at -197, (7, 7) at 272 and (5, 6) at 145
    // fall outside.
    setPreview(1, lo, hi, 5);
    render();
    const auto label5 = labelColour(5);
    for (const auto& ij : voxels) {
        const int value = ramp(ij[0], ij[1], k);
        const float I = windowed(value, 400, 0);
        // Plain grey with no green: the expected colour assumes that the overlay set above is not
        // drawn while the preview is on.
        std::array<float, 3> want = {I, I, I};
        if (lo <= value && value <= hi)
            for (int c = 0; c < 3; ++c)
                want[size_t(c)] = 0.6f * I + 0.4f * label5[size_t(c)];
        expectColour(pixel(inVoxel(ij[0], ij[1], k)), want, "preview at value " + std::to_string(value));
    }
    // Turns the preview off and drops the overlay, so none of this test's state stays on the
    // shared program or the master.
    setPreview(0, 0, 0, 0);
    master->setOverlayVolume(nullptr);
}

// Steps the cursor along each axis of a 6 x 7 x 8 volume whose spacing and origin differ per axis,
// so that a mixed-up axis or a missing origin shows. Then it checks the wheel, an oblique plane,
// and a plane that cannot be stepped.
TEST_F(SliceView, SteppingAndWheelWithAnisotropicSpacingAndOrigin)
{
    const double sp[3] = {0.5, 2.0, 1.5};
    const double org[3] = {-3, 10, 20};
    VolumeObject* v = addVolume(
        6, 7, 8, [](int, int, int) { return short(0); }, sp, org);
    Cursor3D* cursor = scene->getCurosr3D();
    // For each orientation, n is the number of slices along that axis: 6, 7 or 8.
    for (unsigned o = 0; o < 3; ++o) {
        slice->setOrientation(o);
        const unsigned n = v->getDims()[o];
        struct Row
        {
            int index;
            bool moves;
        };
        // Indices 0, 2 and n - 1 move the cursor. n and -1 are out of range and must leave the
        // cursor and slice index alone. Example: for o = 1, index 6 goes to 6 * 2 + 10 = 22, and
        // index 7 is ignored.
        for (const Row& r : std::vector<Row> {{2, true}, {int(n) - 1, true}, {0, true}, {int(n), false}, {-1, false}}) {
            const Eigen::Vector3d before(cursor->getPosition());
            const int sliceBefore = slice->getCurrentSlice();
            slice->setCursorPosInt(r.index);
            const Eigen::Vector3d after(cursor->getPosition());
            if (!r.moves) {
                EXPECT_EQ(after, before) << "o " << o << " index " << r.index;
                EXPECT_EQ(slice->getCurrentSlice(), sliceBefore);
                continue;
            }
            // The world position along the stepped axis is index * spacing + origin. For o = 2 and
            // index 2: 2 * 1.5 + 20 = 23.
            EXPECT_NEAR(after[o], r.index * sp[o] + org[o], 1e-9) << "o " << o << " index " << r.index;
            // Only the stepped axis moves; the other two coordinates keep their values exactly (to
            // 1e-9).
            for (unsigned a = 0; a < 3; ++a) {
                if (a != o) {
                    EXPECT_NEAR(after[a], before[a], 1e-9) << "o " << o << " axis " << a;
                }
            }
            EXPECT_EQ(slice->getCurrentSlice(), r.index);
            // getCurrentSlicePos gives the same world coordinate as the cursor.
            EXPECT_NEAR(slice->getCurrentSlicePos(), r.index * sp[o] + org[o], 1e-9);
        }

        // Wheel: one notch away is the next slice, towards the previous; touchpad deltas
        // add up; nothing below slice 0 or past the last.
        slice->setCursorPosInt(0);
        // At slice 0, a notch back stays at 0.
        wheel(-120);
        EXPECT_EQ(slice->getCurrentSlice(), 0) << o;
        wheel(120);
        EXPECT_EQ(slice->getCurrentSlice(), 1) << o;
        // 50 + 50 = 100 is still short of a notch, so the slice does not change. The next 20 makes
        // 120, which steps once. So partial deltas are carried over between events.
        wheel(50);
        wheel(50);
        EXPECT_EQ(slice->getCurrentSlice(), 1) << o;
        wheel(20);
        EXPECT_EQ(slice->getCurrentSlice(), 2) << o;
        wheel(-120);
        EXPECT_EQ(slice->getCurrentSlice(), 1) << o;
        // At the last slice a notch forward is ignored, and the cursor stays at (n - 1) * spacing
        // + origin.
        slice->setCursorPosInt(int(n) - 1);
        wheel(120);
        EXPECT_EQ(slice->getCurrentSlice(), int(n) - 1) << o;
        EXPECT_NEAR(cursor->getPosition()[o], (n - 1) * sp[o] + org[o], 1e-9);
    }

    // Oblique: the Z plane turned about the X plane's normal; the cursor moves along the
    // turned normal, reaching the slice's height on z.
    slice->setOrientation(2);
    // Slice 4 of the axial plane, then the cursor is turned 30° about axis 0 and updated, so the
    // plane's normal tilts into y.
    slice->setCursorPosInt(4);
    cursor->rotate(0, M_PI / 6);
    cursor->update(v);
    const Eigen::Vector3d P(cursor->getPosition());
    const Eigen::Vector3d normal(slice->getNormal());
    // Makes sure the rotation really tilted the normal; otherwise the parallel check below would
    // pass on an axis-aligned move.
    ASSERT_GT(std::fabs(normal.y()), 0.1);
    // Stepping to slice 6 of a tilted plane still puts the cursor at z = 6 * 1.5 + 20 = 29,
    // reached by moving along the normal.
    slice->setCursorPosInt(6);
    const Eigen::Vector3d Q(cursor->getPosition());
    EXPECT_NEAR(Q.z(), 6 * sp[2] + org[2], 1e-9);
    // The cross product of the unit step direction with the normal is zero only when the two are
    // parallel.
    EXPECT_NEAR(((Q - P).normalized().cross(normal)).norm(), 0.0, 1e-9) << "moved along the normal";
    EXPECT_EQ(slice->getCurrentSlice(), 6);

    // A plane along the orientation axis cannot be stepped: the X plane of a view turned to
    // orientation 2 whose plane was made parallel to z.
    cursor->resetOrientation(v);
    // A 90° turn about axis 0 makes the axial plane's normal perpendicular to z. Moving along it
    // can never change z, so a step request must leave the cursor where it is.
    cursor->rotate(0, M_PI / 2);
    cursor->update(v);
    ASSERT_LE(std::fabs(slice->getNormal()[2]), 1e-6);
    const Eigen::Vector3d still(cursor->getPosition());
    slice->setCursorPosInt(1);
    EXPECT_EQ(Eigen::Vector3d(cursor->getPosition()), still);
}

// Checks orientation switching and its signal, rejection of bad values, and the four edge letters
// for each orientation and flip.
TEST_F(SliceView, OrientationLabelsAndFlips)
{
    // Without a volume the plane switches, nothing is emitted and no letters are made.
    QSignalSpy spy(slice, &GLSliceWnd::orientationChanged);
    // With no volume loaded, the view still switches to the cursor's plane 1. It emits nothing and
    // has no axis letters.
    slice->setOrientation(1);
    EXPECT_EQ(slice->getOrientation(), 1u);
    EXPECT_EQ(slice->getPlane(), scene->getCurosr3D()->getPlane(1));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(slice->getAxisLabels()[0].isEmpty());

    // Through SetUp's connection, the new current volume makes the view call setOrientation with
    // its current value, 1. That emits the signal carrying 1.
    addVolume(8, 8, 8, ramp);
    ASSERT_GE(spy.count(), 1);
    EXPECT_EQ(spy.last().at(0).toUInt(), 1u);
    spy.clear();

    // Values outside 0..2 change nothing and emit nothing.
    for (unsigned bad : {3u, 7u, 0xffffffffu}) {
        // 3, 7 and the largest unsigned value must leave orientation 1 and its plane in place.
        slice->setOrientation(bad);
        EXPECT_EQ(slice->getOrientation(), 1u) << bad;
        EXPECT_EQ(slice->getPlane(), scene->getCurosr3D()->getPlane(1)) << bad;
    }
    EXPECT_EQ(spy.count(), 0);

    // One case: an orientation, an optional flipPlane argument, and the expected letters for edges
    // 0 to 3.
    struct Row
    {
        unsigned o;
        int flip; // -1: none
        const char* expected[4];
    };
    // In the axial rows, flip 0 swaps the X letters, flip 1 swaps the Y letters, and flip 2 swaps
    // both.
    const std::vector<Row> rows = {
        {2, -1, {"+X(L)", "-Y(A)", "-X(R)", "+Y(P)"}},
        {2, 0, {"-X(R)", "-Y(A)", "+X(L)", "+Y(P)"}},
        {2, 1, {"+X(L)", "+Y(P)", "-X(R)", "-Y(A)"}},
        {2, 2, {"-X(R)", "+Y(P)", "+X(L)", "-Y(A)"}},
        {0, -1, {"-Y(A)", "+Z(S)", "+Y(P)", "-Z(I)"}},
        {1, -1, {"+X(L)", "+Z(S)", "-X(R)", "-Z(I)"}},
    };
    for (const Row& r : rows) {
        // Each row starts from the cursor's unturned orientation, so flips from an earlier row do
        // not carry over.
        scene->getCurosr3D()->resetOrientation(slice->getCurrentVolume());
        slice->setOrientation(r.o);
        // Exactly one emission for each call, even when the value is unchanged, as in the
        // consecutive orientation 2 rows.
        EXPECT_EQ(spy.count(), 1) << r.o;
        EXPECT_EQ(spy.takeFirst().at(0).toUInt(), r.o);
        if (r.flip >= 0)
            slice->flipPlane(r.flip);
        for (int e = 0; e < 4; ++e)
            EXPECT_EQ(slice->getAxisLabels()[size_t(e)].toStdString(), r.expected[e])
                << "o " << r.o << " flip " << r.flip << " edge " << e;
    }
    // Leaves the cursor unturned for the fixture's teardown.
    scene->getCurosr3D()->resetOrientation(slice->getCurrentVolume());
}

using tarvex::test::brightBox;

TEST_F(SliceView, FlipsKeepTheSliceCentredAndWhole)
{
    // A flat box of unequal sides and spacings, the cursor away from its centre: a flip that
    // turned the camera about the cursor instead of the slice moved the picture off-centre.
    const double sp[3] = {1.0, 1.5, 2.0};
    const double org[3] = {-7, 3, 11};
    VolumeObject* v = addVolume(
        12, 6, 4, [](int, int, int) { return short(1000); }, sp, org);
    // Every voxel is 1000 and the window runs from -50 to 50, so the slice draws as full white,
    // and brightBox finds its rectangle.
    v->setWindowLevel(100, 0);
    // Cursor at (-5, 4.5, 13): voxel (2, 1, 1), away from the box's centre on each axis.
    const double offCentre[3] = {org[0] + 2 * sp[0], org[1] + 1 * sp[1], org[2] + 1 * sp[2]};

    struct Row
    {
        unsigned o;
        std::vector<int> flips;
    };
    // Single flips for each orientation, plus longer sequences whose flips build on one another
    // within a row.
    const std::vector<Row> rows = {
        {2, {0}},
        {2, {1}},
        {2, {2}},
        {2, {1, 0, 2, 1}},
        {0, {0}},
        {0, {1}},
        {0, {2}},
        {1, {1}},
        {1, {0, 2}},
    };
    for (const Row& r : rows) {
        // Reset the cursor, choose the plane, move the cursor off centre, then fit the camera.
        // This gives the reference rectangle the flips must keep.
        scene->getCurosr3D()->resetOrientation(v);
        slice->setOrientation(r.o);
        slice->setCursorPos(offCentre);
        slice->resetCamera();
        const QRect fitted = brightBox(slice->grabFramebuffer());
        const std::string what = "orientation " + std::to_string(r.o);
        ASSERT_FALSE(fitted.isNull()) << what;
        // Fitted: whole and centred, touching two opposite edges of the view.
        EXPECT_NEAR(fitted.center().x(), kSide / 2.0, 1.5) << what;
        EXPECT_NEAR(fitted.center().y(), kSide / 2.0, 1.5) << what;
        // After each flip, every edge of the bright rectangle stays within one pixel of the fitted
        // one.
        for (size_t n = 0; n < r.flips.size(); ++n) {
            slice->flipPlane(r.flips[n]);
            const QRect flipped = brightBox(slice->grabFramebuffer());
            const std::string step =
                what + " after flip " + std::to_string(n) + " (" + std::to_string(r.flips[n]) + ")";
            ASSERT_FALSE(flipped.isNull()) << step;
            EXPECT_LE(std::abs(flipped.left() - fitted.left()), 1) << step;
            EXPECT_LE(std::abs(flipped.right() - fitted.right()), 1) << step;
            EXPECT_LE(std::abs(flipped.top() - fitted.top()), 1) << step;
            EXPECT_LE(std::abs(flipped.bottom() - fitted.bottom()), 1) << step;
        }
    }
    scene->getCurosr3D()->resetOrientation(v);
}

// Extracts slices of a small volume as 2-D images and checks size, spacing, origin, grey values
// and mask against the voxel values. Then it checks that a plane outside the box gives nothing.
TEST_F(SliceView, ExtractionOfAnIndexVolume)
{
    // 4 x 3 x 2 voxels holding i + 4 j + 12 k; labels 1 on odd offsets.
    const double sp[3] = {0.5, 2, 3};
    // Voxel values i + 4j + 12k equal each voxel's offset in the x-fastest buffer, so n % 2 labels
    // exactly the voxels with odd values.
    const double org[3] = {-1, 5, 7};
    VolumeObject* v = addVolume(
        4, 3, 2, [](int i, int j, int k) { return short(i + 4 * j + 12 * k); }, sp, org);
    auto* mask = new VolumeMask;
    v->addMask(mask);
    short* labels = mask->getMaskImage()->GetBufferPointer();
    for (int n = 0; n < 24; ++n)
        labels[n] = short(n % 2);

    struct Row
    {
        unsigned o;
        int s;
        bool withMask;
        int window, level;
    };
    // 46/23 gives lo = 0 and hi = 46, a linear ramp over all values 0..23. Window 0 and window 1
    // both give hi == lo (1 / 2 == 0 in integers), which is the threshold case at the level.
    const std::vector<Row> rows = {
        {0, 2, true, 46, 23},
        {1, 1, false, 46, 23},
        {2, 1, true, 46, 23},
        {2, 0, false, 0, 5},
        {0, 3, true, 1, 13},
    };
    for (const Row& r : rows) {
        const std::string what = "o " + std::to_string(r.o) + " s " + std::to_string(r.s);
        // The mask is cleared for every row and set again only where the row wants it.
        master->setCurrentMask(nullptr);
        if (r.withMask)
            master->setCurrentMask(mask);
        ASSERT_EQ(slice->getCurrentVolume(), v);
        v->setWindowLevel(r.window, r.level);
        slice->setOrientation(r.o);
        slice->setCursorPosInt(r.s);
        ASSERT_EQ(slice->getCurrentSlice(), r.s) << what;
        // Extraction must add exactly one object, and that object must be an Image2DObject with an
        // image.
        const size_t before = scene->getObjectCollection().size();
        slice->extractCurrentSlice();
        ASSERT_EQ(scene->getObjectCollection().size(), before + 1) << what;
        auto* image = qobject_cast<Image2DObject*>(scene->getObjectCollection().back());
        ASSERT_NE(image, nullptr) << what;
        ASSERT_TRUE(image->getImage()) << what;

        // In-plane axes of the extracted image: o = 0 gives (y, z), o = 1 gives (x, z), o = 2
        // gives (x, y). The image's two axes take the volume's size, spacing and origin along
        // these.
        const int a0 = r.o == 0 ? 1 : 0, a1 = r.o == 2 ? 1 : 2;
        const auto region = image->getImage()->GetBufferedRegion();
        ASSERT_EQ(region.GetSize(0), v->getDims()[a0]) << what;
        ASSERT_EQ(region.GetSize(1), v->getDims()[a1]) << what;
        EXPECT_EQ(image->getImage()->GetSpacing()[0], sp[a0]) << what;
        EXPECT_EQ(image->getImage()->GetSpacing()[1], sp[a1]) << what;
        EXPECT_EQ(image->getImage()->GetOrigin()[0], org[a0]) << what;
        EXPECT_EQ(image->getImage()->GetOrigin()[1], org[a1]) << what;
        EXPECT_EQ(bool(image->getMask()), r.withMask) << what;

        // Integer bounds, as the expected values are computed in int. Example: with 46/23, value
        // 23 maps to 23 * 255 / 46 = 127.
        const int lo = r.level - r.window / 2, hi = r.level + r.window / 2;
        for (unsigned b = 0; b < region.GetSize(1); ++b) {
            for (unsigned a = 0; a < region.GetSize(0); ++a) {
                int ijk[3];
                ijk[r.o] = r.s;
                ijk[a0] = int(a);
                ijk[a1] = int(b);
                const int value = ijk[0] + 4 * ijk[1] + 12 * ijk[2];
                int want;
                // A zero-width window is a hard threshold: values below the level are black and
                // the rest are white.
                if (hi <= lo)
                    want = value < r.level ? 0 : 255;
                else
                    want = value <= lo ? 0 : value >= hi ? 255 : (value - lo) * 255 / (hi - lo);
                const Image2DObject::RGBImageType::IndexType at = {{long(a), long(b)}};
                // Only channels 0 and 2 are checked; the extracted slice is expected to be grey.
                EXPECT_EQ(int(image->getImage()->GetPixel(at)[0]), want) << what << " pixel " << a << "," << b;
                EXPECT_EQ(int(image->getImage()->GetPixel(at)[2]), want) << what;
                if (r.withMask) {
                    const Image2DObject::GreyImageType::IndexType m = {{long(a), long(b)}};
                    // Mask pixels are 255 where the voxel's label is 1, which holds for odd
                    // values.
                    EXPECT_EQ(int(image->getMask()->GetPixel(m)), value % 2 ? 255 : 0) << what << " mask";
                }
            }
        }
    }

    // A slice out of the box (the Y plane turned and carried below the volume on y) gives
    // no image.
    slice->setOrientation(1);
    Cursor3D* cursor = scene->getCurosr3D();
    // Turned 45° about z and moved to y = 3.5, below the volume's first y at 5. The Y plane then
    // misses the box, and the view reports a negative slice.
    cursor->rotate(2, M_PI / 4);
    const double outside[3] = {-0.25, 3.5, 7.5};
    cursor->setPosition(outside);
    cursor->update(v);
    ASSERT_LT(slice->getCurrentSlice(), 0);
    const size_t before = scene->getObjectCollection().size();
    slice->extractCurrentSlice();
    // No slice in the box means nothing is added to the scene.
    EXPECT_EQ(scene->getObjectCollection().size(), before);
    cursor->resetOrientation(v);
}

// Draws a mesh, a point cloud, contours and point marks over a black slice. Each is checked by
// colour and by picking id, on its own slice only.
TEST_F(SliceView, MeshCutCloudPointsAndAnnotationsOnTheSlice)
{
    VolumeObject* v = addVolume(8, 8, 8, [](int, int, int) { return short(0); });
    // Value 0 with window 100 and level 1000 maps to (0 + 50 - 1000) / 100 < 0, which is black, so
    // any drawn colour stands out.
    v->setWindowLevel(100, 1000); // black slice
    slice->setCursorPosInt(3);
    ASSERT_EQ(slice->getCurrentSlice(), 3);

    // A vertical square at x = 2 through the whole box: its cut is the line x = 2.
    auto* wall = new MeshObject;
    // Four corners at x = 2 spanning y and z from -1 to 9, joined as two triangles. The square
    // covers the whole 8^3 box.
    wall->setTriangleMesh({2, -1, -1, 2, 9, -1, 2, 9, 9, 2, -1, 9}, {0, 1, 2, 0, 2, 3}, {}, {});
    wall->setMaterialColor(0, 1, 0);
    scene->addPolyData(wall, false);
    // Cloud: one point on the slice, one two slices away.
    auto* cloud = new PointCloudObject;
    // Two points, (5, 2, 3) on slice 3 and (5, 6, 5) two slices away, each of radius 0.4.
    cloud->setPointCloud({5, 2, 3, 5, 6, 5});
    cloud->setRadius(0.4f);
    cloud->setMaterialColor(1, 0, 0);
    // Full ambient with no diffuse or specular term makes the point's red independent of lighting,
    // so a red channel above 0.9 is a reliable check.
    cloud->setAmbient(1.f);
    cloud->setDiffuse(0.f);
    cloud->setSpecular(0.f);
    scene->addPolyData(cloud, false);
    // Contours: one on this slice, one on another; points likewise.
    auto* here = new Contour;
    here->setOrientation(2);
    here->setSliceInd(3);
    for (const auto& p : std::vector<std::array<double, 3>> {{4, 2.6, 3}, {6, 2.6, 3}})
        here->addControlPoint(p.data());
    auto* elsewhere = new Contour;
    elsewhere->setOrientation(2);
    elsewhere->setSliceInd(5);
    for (const auto& p : std::vector<std::array<double, 3>> {{4, 6.6, 3}, {6, 6.6, 3}})
        elsewhere->addControlPoint(p.data());
    scene->addAnnotation(here);
    scene->addAnnotation(elsewhere);
    auto* onSlice = new Point3D;
    // z = 3.2 is 0.2 off the plane, within the mark's 0.4 radius.
    const double p1[3] = {1, 6.5, 3.2};
    onSlice->setPosition(p1);
    onSlice->setColor(1, 0, 1);
    onSlice->setRadius(0.4);
    auto* offSlice = new Point3D;
    const double p2[3] = {6.5, 1, 5};
    offSlice->setPosition(p2);
    offSlice->setColor(1, 0, 1);
    offSlice->setRadius(0.4);
    scene->addAnnotation(onSlice);
    scene->addAnnotation(offSlice);
    render();

    // Any of the pixels across the line shows the cut in the mesh's colour and id.
    bool cutSeen = false;
    // The cut is a thin line, so the five pixels across it are scanned for pure green, and the
    // first match must also pick as the wall.
    const QPoint c = project({2, 4, 3});
    for (int dx = -2; dx <= 2 && !cutSeen; ++dx) {
        const auto col = pixel(c + QPoint(dx, 0));
        if (col[0] < 0.1f && col[1] > 0.9f && col[2] < 0.1f) {
            cutSeen = true;
            EXPECT_EQ(pixel(c + QPoint(dx, 0), 1)[3], float(wall->getId()));
        }
    }
    EXPECT_TRUE(cutSeen) << "mesh cut";
    // Away from the cursor's own lines (x = 4, y = 4).
    expectColour(pixel(project({3.5, 4.6, 3})), {0, 0, 0}, "beside the cut", 0.05f);

    // A point on the slice shows in red and picks as the cloud. The point two slices away leaves
    // its spot black.
    const auto onCloud = pixel(project({5, 2, 3}));
    EXPECT_GT(onCloud[0], 0.9f) << "point on the slice";
    EXPECT_EQ(pixel(project({5, 2, 3}), 1)[3], float(cloud->getId()));
    expectColour(pixel(project({5, 6, 3})), {0, 0, 0}, "point off the slice", 0.05f);

    // Control points in green on this slice only.
    expectColour(pixel(project({6, 2.6, 3})), {0, 1, 0}, "control point on the slice", 0.05f);
    // The middle of the segment between the two control points picks as the contour.
    EXPECT_EQ(pixel(project({5, 2.6, 3}), 1)[3], float(here->getId())) << "contour segment";
    expectColour(pixel(project({6, 6.6, 3})), {0, 0, 0}, "contour of another slice", 0.05f);
    EXPECT_EQ(pixel(project({1, 6.5, 3}), 1)[3], float(onSlice->getId())) << "point mark on the slice";
    expectColour(pixel(project({6.5, 1, 3})), {0, 0, 0}, "point mark of another slice", 0.05f);

    // One slice on, the point mark of slice 5 shows, the cut moves with the plane.
    slice->setCursorPosInt(5);
    render();
    // On slice 5 the second point mark picks at its own position, and the slice-3 contour is no
    // longer drawn.
    EXPECT_EQ(pixel(project({6.5, 1, 5}), 1)[3], float(offSlice->getId()));
    expectColour(pixel(project({6, 2.6, 5})), {0, 0, 0}, "contour of slice 3 from slice 5", 0.05f);
}

TEST_F(SliceView, RulerTicksOnMultiplesOfTheSpacingAlongTheEdges)
{
    // The resize arrives asynchronously, so the wait lasts until both the widget and its camera
    // are 320 pixels wide.
    window->resize(2 * 320, 320);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return slice->width() == 320 && slice->getCamera().getWidth() == 320; }, 5000));
    VolumeObject* v = addVolume(8, 8, 8, [](int, int, int) { return short(0); });
    v->setWindowLevel(100, 1000); // black slice
    slice->setCursorPosInt(2);
    slice->renderAnnotationOn();
    render();

    // bottom and top are the y values of the focus plane's lower and upper edges. mx is world
    // width per pixel, which rulerSpacing turns into the tick spacing K.
    const int H = slice->height();
    const float* fp = slice->getCamera().getFocusPlane();
    const double bottom = fp[1], top = fp[7];
    const double mx = slice->getCamera().getFPWidth() / slice->width();
    const double K = sliceview::rulerSpacing(mx);
    ASSERT_EQ(K, 1.0) << "about 0.03 mm per pixel";
    // At least six ticks, so that enough remain after the rows near the corners and the middle are
    // skipped.
    const std::vector<double> ticks = sliceview::rulerTicks(bottom, top, K);
    ASSERT_GE(ticks.size(), 6u);
    // Linear map from world y to widget row: y = top is row 0 and y = bottom is row H.
    auto rowOf = [&](double y) { return (top - y) / (top - bottom) * H; };
    // Largest blue value over three rows around the tick's row, which absorbs rounding in rowOf.
    auto blueAround = [&](int x, double row) {
        float best = 0;
        for (int r = int(std::floor(row)) - 1; r <= int(std::floor(row)) + 1; ++r)
            best = std::max(best, pixel(QPoint(x, r))[2]);
        return best;
    };
    int checked = 0;
    for (double y : ticks) {
        const double row = rowOf(y);
        // Clear of the texts at the corners and of the left letter at mid-height.
        if (row < 40 || row > H - 40 || std::fabs(row - H / 2.0) < 20)
            continue;
        ++checked;
        // Ticks are drawn on both edges, 3 pixels in from the left and 4 pixels in from the right.
        EXPECT_GT(blueAround(3, row), 0.45f) << "left tick at " << y;
        EXPECT_GT(blueAround(slice->width() - 4, row), 0.45f) << "right tick at " << y;
        // Past its 10-pixel length, and half-way to the next tick, nothing.
        EXPECT_LT(blueAround(16, row), 0.05f) << "tick length at " << y;
        // Half a spacing past a tick, the left edge must be dark.
        EXPECT_LT(blueAround(3, rowOf(y + K / 2)), 0.05f) << "between ticks after " << y;
    }
    // Makes sure the loop checked some ticks instead of skipping them all.
    EXPECT_GE(checked, 3);

    // Without annotation text the ruler goes too.
    slice->renderAnnotationOff();
    render();
    // With annotation off, the middle tick is no longer drawn.
    EXPECT_LT(blueAround(3, rowOf(ticks[ticks.size() / 2])), 0.05f);
}

// Free Plane annotations cross the slice view as lines only when perpendicular to it, and in the
// master view they show a face textured with the volume.
TEST_F(SliceView, FreePlanesTexturedInTheMasterAndCrossingLinesInTheSlice)
{
    VolumeObject* v = addVolume(8, 8, 8, ramp);
    v->setWindowLevel(500, 0);
    slice->setCursorPosInt(3);
    Cursor3D* cursor = scene->getCurosr3D();
    // The cursor and its planes are hidden, so the only planes drawn are the two free ones.
    cursor->setVisibility(false);
    for (int i = 0; i < 3; ++i)
        cursor->setPlaneVisibility(i, false);

    // Perpendicular to the axial slice: a line there; tilted: nothing.
    auto* upright = new Plane;
    // Normal along x at x = 5.6. It meets the axial slice in the line x = 5.6.
    const double pos[3] = {5.6, 4, 4}, n[3] = {1, 0, 0}, up[3] = {0, 0, 1};
    upright->setPlane(v, pos, n, up);
    upright->setColor(1, 1, 0);
    scene->addAnnotation(upright);
    auto* tilted = new Plane;
    const double pos2[3] = {2.4, 4, 4};
    // A normal with a z component, so the plane is not perpendicular to the axial slice and must
    // draw no line there.
    const double n2[3] = {0.9578, 0, 0.2873}, up2[3] = {-0.2873, 0, 0.9578};
    tilted->setPlane(v, pos2, n2, up2);
    tilted->setColor(1, 1, 0);
    scene->addAnnotation(tilted);
    render();
    // Scans five pixels across the expected line for the given id in the picking attachment.
    auto idNear = [this](const Eigen::Vector3d& at, unsigned id) {
        const QPoint c = project(at);
        for (int dx = -2; dx <= 2; ++dx)
            if (pixel(c + QPoint(dx, 0), 1)[3] == float(id))
                return true;
        return false;
    };
    EXPECT_TRUE(idNear({5.6, 2.3, 3}, upright->getId())) << "perpendicular free plane";
    EXPECT_FALSE(idNear({2.4, 2.3, 3}, tilted->getId())) << "tilted free plane";

    // The master shows the upright plane's face, textured with the volume through program 1.
    const double eye[3] = {60, 4, 4}, centre[3] = {5.6, 4, 4}, camUp[3] = {0, 0, 1};
    // The eye is on the +x axis looking at the plane's centre, so the face fills the middle of the
    // master view.
    master->getCamera().setCameraPose(eye, centre, camUp);
    master->grabFramebuffer();
    // The same projection as project(), done with the master's camera and size.
    const Eigen::Vector4d c = master->getCamera().getCameraMatrix() * Eigen::Vector4d(5.6, 4.3, 4.3, 1);
    const int px = int(std::floor((c.x() / c.w() + 1) / 2 * master->width()));
    const int py = int(std::floor((1 - c.y() / c.w()) / 2 * master->height()));
    master->makeCurrent();
    auto* f = master->context()->versionFunctions<GL45>();
    f->initializeOpenGLFunctions();
    std::array<float, 4> colour {}, position {};
    // Reads colour and picking output from the master's resolve framebuffer at one pixel, then
    // puts its default read state back.
    f->glBindFramebuffer(GL_READ_FRAMEBUFFER, master->getResolveFrameBuffer()->handle());
    const int row = master->getCamera().getHeight() - 1 - py;
    f->glReadBuffer(GL_COLOR_ATTACHMENT0);
    f->glReadPixels(px, row, 1, 1, GL_RGBA, GL_FLOAT, colour.data());
    f->glReadBuffer(GL_COLOR_ATTACHMENT1);
    f->glReadPixels(px, row, 1, 1, GL_RGBA, GL_FLOAT, position.data());
    f->glReadBuffer(GL_COLOR_ATTACHMENT0);
    f->glBindFramebuffer(GL_READ_FRAMEBUFFER, master->defaultFramebufferObject());
    master->doneCurrent();
    // (5.6, 4.3, 4.3) lies nearest voxel (6, 4, 4), whose value is 192. With 500/0 that gives (192
    // + 250) / 500 = 0.884.
    const float I = windowed(ramp(6, 4, 4), 500, 0);
    expectColour(colour, {I, I, I}, "free plane face in the 3-D view");
    EXPECT_NEAR(position[0], 5.6, 1e-3);
    // Picking on the face returns the volume's id, not the plane's.
    EXPECT_EQ(position[3], float(v->getId())) << "the face picks as the volume";
}
