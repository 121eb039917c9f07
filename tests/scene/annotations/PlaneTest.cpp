/*
 * Exercises Plane, which cuts a rectangle V1..V4 with texture coordinates T1..T4 out of a volume's
 * bounding box. Aligned orientations are checked against closed-form answers and oblique ones
 * against random sampling. Helpers build zero-filled VolumeObjects of known geometry, compare
 * vectors per axis and count log lines, while QSignalSpy on SceneObject::modified counts
 * regenerations. Later groups bind a plane to a volume so that bounding-box changes regenerate it,
 * and check that the pure vector operations emit nothing. They also drive drags through saveState,
 * adjust, restoreState and adjustFinished, where each adjust starts from the restored state.
 */
#include "log/Log.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Plane.h"
#include "scene/images/VolumeObject.h"
#include "support/TestEnvironment.h"

#include <itkImage.h>

#include <Eigen/Geometry>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

using Eigen::Vector3d;
using tarvex::test::lastLogLine;

// Fixtures shared with the cursor tests of this program.
namespace sectiontest {

// A zero-filled volume of the given geometry (identity direction).
std::unique_ptr<VolumeObject> makeVolume(const unsigned* dims, const double* spacing, const double* origin)
{
    // The bounding box the tests expect spans whole voxels, from origin minus half a spacing to
    // origin plus (dims minus one half) spacings, so -0.5 to 9.5 on x for the 10x20x30 volume
    // below.
    auto image = VolumeImageType::New();
    VolumeImageType::RegionType region;
    VolumeImageType::SizeType size;
    for (int a = 0; a < 3; ++a)
        size[a] = dims[a];
    region.SetSize(size);
    image->SetRegions(region);
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    image->Allocate();
    // Only the geometry matters to these tests, so pixel values stay zero.
    image->FillBuffer(0);
    auto volume = std::make_unique<VolumeObject>();
    volume->setImage(image);
    return volume;
}

// Unit spacing and zero origin give the box (-0.5, -0.5, -0.5) to (9.5, 19.5, 29.5) and the centre
// (4.5, 9.5, 14.5).
std::unique_ptr<VolumeObject> makeVolume10x20x30()
{
    const unsigned dims[3] = {10, 20, 30};
    const double spacing[3] = {1, 1, 1};
    const double origin[3] = {0, 0, 0};
    return makeVolume(dims, spacing, origin);
}

void expectVec(const double* got, const Vector3d& want, double tol, const char* what)
{
    // Each failing axis is reported with the label and its index, so a loop over rows shows which
    // row broke.
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(got[a], want[a], tol) << what << " axis " << a;
}

// Tests read this before and after a call, and the difference is the number of messages that call
// logged.
unsigned logLines() { return tarvex::log::lineCount(); }

} // namespace sectiontest

using namespace sectiontest;

namespace {
// Searched for in the last log line when the plane lies outside the box.
const char* kMissMessage = "Plane does not intersect with volume bbx!";

Vector3d vec(const double* p) { return Vector3d(p[0], p[1], p[2]); }
} // namespace

// ---- Aligned planes: closed-form rectangles ----------------------------------------------

TEST(PlaneGenerate, OrientationsGiveTheFramesAndTheExactCrossSection)
{
    auto volume = makeVolume10x20x30();
    const double centre[3] = {4.5, 9.5, 14.5};
    struct Row
    {
        int orientation;
        Vector3d right, up;
        // V1 and V3 are the corners with the least and greatest (right, up) coordinates, and T1
        // and T3 are their texture coordinates; for orientation 2, V1 = (-0.5, 19.5, 14.5) maps to
        // (0 / 10, 20 / 20, 15 / 30) = (0, 1, 0.5).
        Vector3d V1, T1, V3, T3;
    };
    // Box from -0.5 to (9.5, 19.5, 29.5).
    const std::vector<Row> rows = {
        {2, {1, 0, 0}, {0, -1, 0}, {-0.5, 19.5, 14.5}, {0, 1, 0.5}, {9.5, -0.5, 14.5}, {1, 0, 0.5}},
        {0, {0, -1, 0}, {0, 0, 1}, {4.5, 19.5, -0.5}, {0.5, 1, 0}, {4.5, -0.5, 29.5}, {0.5, 0, 1}},
        {1, {1, 0, 0}, {0, 0, 1}, {-0.5, 9.5, -0.5}, {0, 0.5, 0}, {9.5, 9.5, 29.5}, {1, 0.5, 1}},
    };
    for (const Row& row : rows) {
        Plane plane;
        plane.setOrientation(row.orientation);
        plane.setPos(centre);
        // The spy starts after setPos, so the single emission counted is the one from generate.
        QSignalSpy spy(&plane, &SceneObject::modified);
        plane.generate(volume.get());
        EXPECT_EQ(spy.count(), 1);
        const std::string o = "orientation " + std::to_string(row.orientation);
        expectVec(plane.getRight(), row.right, 1e-12, o.c_str());
        expectVec(plane.getUp(), row.up, 1e-12, o.c_str());
        expectVec(plane.getV1(), row.V1, 1e-12, o.c_str());
        expectVec(plane.getT1(), row.T1, 1e-12, o.c_str());
        expectVec(plane.getV3(), row.V3, 1e-12, o.c_str());
        expectVec(plane.getT3(), row.T3, 1e-12, o.c_str());
        // V2 and V4 complete the rectangle counter-clockwise in (right, up).
        const Vector3d r = vec(plane.getRight()), u = vec(plane.getUp());
        const Vector3d v1 = vec(plane.getV1()), v3 = vec(plane.getV3());
        // Moving V1 by the rectangle's width along right gives V2; for orientation 2 that is (9.5,
        // 19.5, 14.5).
        expectVec(plane.getV2(), v1 + (v3 - v1).dot(r) * r, 1e-12, o.c_str());
        expectVec(plane.getV4(), v1 + (v3 - v1).dot(u) * u, 1e-12, o.c_str());
    }
}

TEST(PlaneGenerate, TextureCoordinatesFollowSpacingAndOrigin)
{
    const unsigned dims[3] = {4, 5, 6};
    const double spacing[3] = {0.5, 2, 3};
    const double origin[3] = {-10, 7, 100};
    auto volume = makeVolume(dims, spacing, origin);
    Plane plane;
    plane.setOrientation(2);
    const double pos[3] = {0, 0, 100 + 1.5 * 3}; // between slices 1 and 2
    plane.setPos(pos);
    // Every corner lies at z = 104.5, so each T[2] is (104.5 - 98.5) / 18 = 1/3 of the way through
    // the volume's depth.
    plane.generate(volume.get());
    // Outer faces: x from -10.25 to -8.25, y from 6 to 16, z from 98.5 to 116.5.
    for (const double* t : {plane.getT1(), plane.getT2(), plane.getT3(), plane.getT4()})
        EXPECT_NEAR(t[2], (104.5 - 98.5) / 18.0, 1e-12);
    // Orientation 2 has up along -y as in the first test, so V1 takes the least x and the greatest
    // y.
    expectVec(plane.getV1(), {-10.25, 16, 104.5}, 1e-12, "V1");
    expectVec(plane.getT1(), {0, 1, 6.0 / 18.0}, 1e-12, "T1");
    expectVec(plane.getT3(), {1, 0, 6.0 / 18.0}, 1e-12, "T3");
}

TEST(PlaneGenerate, StripVerticesAreV1V2V4V3WithTextureCoordinates)
{
    auto volume = makeVolume10x20x30();
    Plane plane;
    plane.setOrientation(1);
    const double pos[3] = {2, 3, 4};
    plane.setPos(pos);
    plane.generate(volume.get());
    // Four vertices of six floats each, position then texture coordinate, in the order V1, V2, V4,
    // V3 checked below.
    float strip[24];
    plane.getStripVertices(strip);
    const double* V[4] = {plane.getV1(), plane.getV2(), plane.getV4(), plane.getV3()};
    const double* T[4] = {plane.getT1(), plane.getT2(), plane.getT4(), plane.getT3()};
    for (int n = 0; n < 4; ++n)
        for (int a = 0; a < 3; ++a) {
            // Compared as floats because the strip narrows the double corners.
            EXPECT_FLOAT_EQ(strip[6 * n + a], float(V[n][a]));
            EXPECT_FLOAT_EQ(strip[6 * n + 3 + a], float(T[n][a]));
        }
}

// ---- Oblique planes against brute force -------------------------------------------------

TEST(PlaneGenerate, ObliqueRectangleContainsTheSectionAndTexturesMapTheBox)
{
    const unsigned dims[3] = {12, 8, 5};
    const double spacing[3] = {0.8, 1.25, 2.5};
    const double origin[3] = {3, -4, 10};
    auto volume = makeVolume(dims, spacing, origin);
    // getBBX is read as eight corners of three doubles, where corner 0 is the low corner and
    // corner 7, at offset 21, the high one.
    const double* box = volume->getBBX();
    const Vector3d lo = vec(box), hi = vec(box + 21);

    // A fixed seed keeps the ten random planes the same on every run.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> unit(-1, 1), t01(0, 1);
    for (int trial = 0; trial < 10; ++trial) {
        Plane plane;
        // Neither n nor u is normalised or made perpendicular, so setPlane must turn them into a
        // unit right-handed frame, which the next two checks confirm.
        const Vector3d n(unit(rng), unit(rng), unit(rng)), u(unit(rng), unit(rng), unit(rng));
        const Vector3d p = lo + Vector3d(t01(rng), t01(rng), t01(rng)).cwiseProduct(hi - lo);
        plane.setPlane(volume.get(), p.data(), n.data(), u.data());
        const Vector3d r = vec(plane.getRight()), up = vec(plane.getUp()), nn = vec(plane.getNormal());
        EXPECT_NEAR(r.cross(up).dot(nn), 1, 1e-12);
        EXPECT_NEAR(nn.dot(n.normalized()), 1, 1e-12);

        const Vector3d v1 = vec(plane.getV1()), v3 = vec(plane.getV3());
        // Rectangle extents in the plane's own coordinates about p, with V1 giving the minima and
        // V3 the maxima.
        const double umin = (v1 - p).dot(r), umax = (v3 - p).dot(r);
        const double wmin = (v1 - p).dot(up), wmax = (v3 - p).dot(up);
        // Every in-plane point inside the box lies in the rectangle.
        for (int s = 0; s < 20000; ++s) {
            // The box is 9.6 by 10 by 12.5 units, under 19 across the diagonal, so sampling within
            // 40 of p along each axis covers the whole section.
            const double su = 40 * unit(rng), sw = 40 * unit(rng);
            const Vector3d q = p + su * r + sw * up;
            if ((q.array() < lo.array()).any() || (q.array() > hi.array()).any())
                continue;
            // The 1e-9 slack absorbs rounding of points on the section's edge.
            EXPECT_GE(su, umin - 1e-9);
            EXPECT_LE(su, umax + 1e-9);
            EXPECT_GE(sw, wmin - 1e-9);
            EXPECT_LE(sw, wmax + 1e-9);
        }
        // Texture coordinates: the affine map that takes the voxel box onto the unit cube.
        const double* V[4] = {plane.getV1(), plane.getV2(), plane.getV3(), plane.getV4()};
        const double* T[4] = {plane.getT1(), plane.getT2(), plane.getT3(), plane.getT4()};
        // Texture coordinate = (V - lo) / (hi - lo) per axis, so a corner at lo maps to 0 and one
        // at hi to 1.
        for (int c = 0; c < 4; ++c)
            expectVec(T[c], (vec(V[c]) - lo).cwiseQuotient(hi - lo), 1e-12, "T");
    }
}

// ---- Touching and missing the box --------------------------------------------------------

TEST(PlaneGenerate, TouchingOneCornerGivesAZeroRectangleWithoutMessage)
{
    auto volume = makeVolume10x20x30();
    Plane plane;
    // With normal (1, 1, 1) through this low corner, every other box point lies on the positive
    // side, so the plane touches the box only here.
    const double corner[3] = {-0.5, -0.5, -0.5};
    const double normal[3] = {1, 1, 1};
    const double up[3] = {0, 0, 1};
    // The corner is on three edges and found once for each.
    std::vector<double> found;
    plane.setPos(corner);
    plane.setNormal(normal);
    const double* box = volume->getBBX();
    int count = 0;
    // Corners 1, 2 and 4 are the three neighbours of corner 0; each edge to them meets the plane
    // at corner 0, and crossPointWithLine returns how many points it appended.
    for (int other : {1, 2, 4})
        count += plane.crossPointWithLine(box, box + 3 * other, found);
    EXPECT_EQ(count, 3);

    // A touching plane counts as a hit, so no miss message is logged and the plane is still
    // regenerated once.
    const unsigned before = logLines();
    QSignalSpy spy(&plane, &SceneObject::modified);
    plane.setPlane(volume.get(), corner, normal, up);
    EXPECT_EQ(logLines(), before);
    EXPECT_EQ(spy.count(), 1);
    for (const double* v : {plane.getV1(), plane.getV2(), plane.getV3(), plane.getV4()})
        expectVec(v, {-0.5, -0.5, -0.5}, 1e-12, "corner");
}

TEST(PlaneGenerate, MissingTheBoxLogsOncePerGenerationAndKeepsTheRectangle)
{
    auto volume = makeVolume10x20x30();
    Plane plane;
    plane.setOrientation(2);
    // z = 3 is inside the box, so this first generate yields the rectangle the miss must preserve.
    const double inside[3] = {4.5, 9.5, 3};
    plane.setPos(inside);
    plane.generate(volume.get());
    const Vector3d v1 = vec(plane.getV1()), t3 = vec(plane.getT3());

    // z = 31 is beyond the box's top face at 29.5.
    const double outside[3] = {4.5, 9.5, 31};
    plane.setPos(outside);
    QSignalSpy spy(&plane, &SceneObject::modified);
    const unsigned before = logLines();
    plane.generate(volume.get());
    // Each missed generate logs again, not only the first.
    EXPECT_EQ(logLines(), before + 1);
    EXPECT_NE(lastLogLine().find(kMissMessage), std::string::npos) << lastLogLine();
    plane.generate(volume.get());
    EXPECT_EQ(logLines(), before + 2);
    // A miss emits no modified signal, and the corners match the earlier ones exactly, with
    // tolerance 0.
    EXPECT_EQ(spy.count(), 0);
    expectVec(plane.getV1(), v1, 0, "V1 kept");
    expectVec(plane.getT3(), t3, 0, "T3 kept");
}

TEST(PlaneGenerate, VolumeWithoutImageOrNullDoesNothing)
{
    // A VolumeObject with no image gives generate nothing to cut.
    VolumeObject empty;
    Plane plane;
    const double skewed[3] = {0, 3, 4};
    plane.setNormal(skewed);
    QSignalSpy spy(&plane, &SceneObject::modified);
    const unsigned before = logLines();
    plane.generate(&empty);
    plane.generate(nullptr);
    plane.setVolume(&empty);
    // Binding to the imageless volume and firing its change signal regenerates nothing either.
    emit empty.bbxChanged();
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(logLines(), before);
    // setNormal keeps (0, 3, 4) as given here, unnormalised, and V1 keeps its initial (-1, -1, 0).
    expectVec(plane.getNormal(), {0, 3, 4}, 0, "normal untouched");
    expectVec(plane.getV1(), {-1, -1, 0}, 0, "V1 untouched");
}

// ---- Binding to a volume -----------------------------------------------------------------

TEST(PlaneVolume, RegionOfInterestRegeneratesBoundPlanesAgainstTheSmallerBox)
{
    auto volume = makeVolume10x20x30();
    Plane plane;
    plane.setOrientation(2);
    const double centre[3] = {4.5, 9.5, 14.5};
    plane.setPos(centre);
    // Binding alone does not generate, as the next test shows, so generate is called explicitly.
    plane.setVolume(volume.get());
    plane.generate(volume.get());

    QSignalSpy spy(&plane, &SceneObject::modified);
    BBX roi;
    const double roiCentre[3] = {4, 10, 14};
    // Centre (4, 10, 14) with sizes 2, 4, 6 gives the box x 3..5, y 8..12, z 11..17, which the
    // plane at z = 14.5 cuts in the rectangle from (3, 12) to (5, 8).
    roi.setPos(roiCentre, 2, 4, 6);
    volume->setBBXObj(&roi);
    EXPECT_EQ(spy.count(), 1);
    expectVec(plane.getV1(), {3, 12, 14.5}, 1e-12, "V1 in the box");
    // T1 is still taken over the whole box: (3 + 0.5) / 10, (12 + 0.5) / 20, (14.5 + 0.5) / 30.
    expectVec(plane.getV3(), {5, 8, 14.5}, 1e-12, "V3 in the box");
    // Texture coordinates stay over the whole volume.
    expectVec(plane.getT1(), {3.5 / 10, 12.5 / 20, 0.5}, 1e-12, "T1");

    // Width 4 widens x to 2..6, so V1 moves to x = 2.
    roi.setPos(roiCentre, 4, 4, 6); // editing the box regenerates too
    EXPECT_EQ(spy.count(), 2);
    expectVec(plane.getV1(), {2, 12, 14.5}, 1e-12, "V1 after edit");

    // Removing the region falls back to the whole volume box, giving the corners of the first
    // test.
    volume->setBBXObj(nullptr);
    EXPECT_EQ(spy.count(), 3);
    expectVec(plane.getV1(), {-0.5, 19.5, 14.5}, 1e-12, "V1 whole box");
}

TEST(PlaneVolume, BindingAloneDoesNotRegenerateAndRebindingIsANoOp)
{
    auto volume = makeVolume10x20x30();
    Plane plane;
    QSignalSpy spy(&plane, &SceneObject::modified);
    plane.setVolume(volume.get());
    // Binding the same volume again adds no second connection, which the single emission below
    // shows.
    plane.setVolume(volume.get());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(plane.getVolume(), volume.get());
    // A bound plane regenerates on bbxChanged even without a region object.
    emit volume->bbxChanged();
    EXPECT_EQ(spy.count(), 1); // one connection, not two
}

TEST(PlaneVolume, RebindingDisconnectsTheOldVolume)
{
    auto first = makeVolume10x20x30();
    auto second = makeVolume10x20x30();
    Plane plane;
    plane.setVolume(first.get());
    plane.setVolume(second.get());
    QSignalSpy spy(&plane, &SceneObject::modified);
    // After rebinding, only the second volume's signal reaches the plane.
    emit first->bbxChanged();
    EXPECT_EQ(spy.count(), 0);
    emit second->bbxChanged();
    EXPECT_EQ(spy.count(), 1);
}

TEST(PlaneVolume, DestroyedVolumeIsForgottenAndPlaneMayGoFirst)
{
    auto volume = makeVolume10x20x30();
    Plane plane;
    plane.setVolume(volume.get());
    // Destroying the volume clears the plane's pointer rather than leaving it dangling.
    volume.reset();
    EXPECT_EQ(plane.getVolume(), nullptr);

    auto other = makeVolume10x20x30();
    auto* shortLived = new Plane;
    shortLived->setVolume(other.get());
    // Deleting the plane first must break the connection, so the emit below calls nothing.
    delete shortLived;
    emit other->bbxChanged(); // must not reach the deleted plane
}

// ---- Vector operations -------------------------------------------------------------------

TEST(PlaneVectors, ProjectionCrossingsAndNoSignals)
{
    Plane plane;
    const double pos[3] = {1, 2, 3};
    const double normal[3] = {0, 0.6, 0.8};
    plane.setPos(pos);
    plane.setNormal(normal);
    QSignalSpy spy(&plane, &SceneObject::modified);

    double p[3] = {5, 7, -1};
    plane.projectPoint(p);
    // Closed form: distance (p - pos) . n = 0.6 * 5 + 0.8 * (-4) = -0.2.
    expectVec(p, {5, 7 + 0.2 * 0.6, -1 + 0.2 * 0.8}, 1e-12, "projection");

    std::vector<double> out;
    // The segment along z at x = 1, y = 2 crosses the plane at z = 3, which is pos itself, and the
    // point is appended as three doubles.
    const double a[3] = {1, 2, -7}, b[3] = {1, 2, 13};
    EXPECT_EQ(plane.crossPointWithLine(a, b, out), 1);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR((Vector3d(out.data()) - vec(pos)).dot(vec(normal)), 0, 1e-12);

    // reverseNormal negates every component exactly.
    plane.reverseNormal();
    expectVec(plane.getNormal(), {0, -0.6, -0.8}, 0, "reversed");
    const double d[3] = {1, 1, 1};
    plane.translate(d);
    expectVec(plane.getPosition(), {2, 3, 4}, 0, "translated");
    // Only 0, 1 and 2 are orientations here, so 7 leaves the normal as it was.
    plane.setOrientation(7); // not an orientation: nothing
    expectVec(plane.getNormal(), {0, -0.6, -0.8}, 0, "orientation 7");
    // None of the vector operations above emits modified.
    EXPECT_EQ(spy.count(), 0);
}

// ---- Drags --------------------------------------------------------------------------------

TEST(PlaneDrag, LeftTurnsAboutRightMiddleMovesOthersNothing)
{
    auto volume = makeVolume10x20x30();
    const double centre[3] = {4.5, 9.5, 14.5};
    const double normal[3] = {0, 0, -1};
    const double up[3] = {0, -1, 0};
    struct Row
    {
        const char* name;
        // kind is passed to adjust: 1 turns about right, 3 translates, 2 is ignored.
        int kind;
        Vector3d from, to;
        Vector3d position, normal, up;
        int emissions;
    };
    // For the middle drag the position moves by to - from = (1, 2, 3); for the left drag right
    // stays (1, 0, 0) and normal = (1, 0, 0) x (0, 0, 1) = (0, -1, 0).
    const std::vector<Row> rows = {
        // up turns to point at `to` (0, 0, +5 from the centre); normal = right x up.
        {"left turns", 1, {4.5, 5, 14.5}, {4.5, 9.5, 19.5}, {4.5, 9.5, 14.5}, {0, -1, 0}, {0, 0, 1}, 1},
        {"middle moves", 3, {1, 1, 1}, {2, 3, 4}, {5.5, 11.5, 17.5}, {0, 0, -1}, {0, -1, 0}, 1},
        {"right nothing", 2, {1, 1, 1}, {2, 3, 4}, {4.5, 9.5, 14.5}, {0, 0, -1}, {0, -1, 0}, 0},
    };
    for (const Row& row : rows) {
        Plane plane;
        plane.setPlane(volume.get(), centre, normal, up);
        QSignalSpy spy(&plane, &SceneObject::modified);
        // The saved state is the press, and each move restores it before applying from to to.
        plane.saveState();
        // An intermediate move with a component along right regenerates a different right
        // axis; the final result must depend on the press and the last point only.
        for (const Vector3d& to : {Vector3d(0, 0, 0), row.to}) {
            plane.restoreState();
            plane.adjust(row.kind, row.from.data(), to.data(), volume.get(), 0);
        }
        plane.adjustFinished();
        expectVec(plane.getPosition(), row.position, 1e-12, row.name);
        expectVec(plane.getNormal(), row.normal, 1e-12, row.name);
        expectVec(plane.getUp(), row.up, 1e-12, row.name);
        // Both moves emit for turning and moving, and none emit for the ignored kind.
        EXPECT_EQ(spy.count(), 2 * row.emissions) << row.name; // one per move
    }
    // The turned plane now cuts the box at y = 9.5.
    Plane plane;
    plane.setPlane(volume.get(), centre, normal, up);
    const double to[3] = {4.5, 9.5, 30};
    // Dragging up toward (4.5, 9.5, 30) turns the normal to -y through the centre, so the section
    // is the plane y = 9.5.
    plane.adjust(1, centre, to, volume.get(), 0);
    for (const double* v : {plane.getV1(), plane.getV2(), plane.getV3(), plane.getV4()})
        EXPECT_NEAR(v[1], 9.5, 1e-12);
}

TEST(PlaneDrag, WithoutVolumeNothingIsRegenerated)
{
    Plane plane;
    QSignalSpy spy(&plane, &SceneObject::modified);
    const double from[3] = {0, 0, 0}, to[3] = {1, 2, 3};
    // With no volume the middle drag still moves the position by to - from but leaves the
    // rectangle as constructed.
    plane.adjust(3, from, to, nullptr, 0);
    EXPECT_EQ(spy.count(), 0);
    expectVec(plane.getPosition(), {1, 2, 3}, 0, "moved");
    expectVec(plane.getV1(), {-1, -1, 0}, 0, "rectangle untouched");
}

TEST(PlaneDrag, RestoreBringsBackPositionNormalAndUpSilently)
{
    auto volume = makeVolume10x20x30();
    Plane plane;
    const double pos[3] = {1, 2, 3}, normal[3] = {1, 0, 0}, up[3] = {0, 1, 0};
    // Right is up x normal: (0, 1, 0) x (1, 0, 0) = (0, 0, -1), as checked after restoring.
    plane.setPlane(volume.get(), pos, normal, up);
    const Vector3d v1 = vec(plane.getV1());
    plane.saveState();
    const double to[3] = {5, 5, 5};
    // Both drags regenerate the rectangle, which restoreState does not undo.
    plane.adjust(1, pos, to, volume.get(), 0);
    plane.adjust(3, pos, to, volume.get(), 0);
    QSignalSpy spy(&plane, &SceneObject::modified);
    plane.restoreState();
    // Restoring is silent.
    EXPECT_EQ(spy.count(), 0);
    expectVec(plane.getPosition(), {1, 2, 3}, 0, "position");
    expectVec(plane.getNormal(), {1, 0, 0}, 0, "normal");
    expectVec(plane.getUp(), {0, 1, 0}, 0, "up");
    expectVec(plane.getRight(), {0, 0, -1}, 1e-12, "right");
    // The rectangle is not regenerated by restoring.
    EXPECT_FALSE(vec(plane.getV1()).isApprox(v1));
}
