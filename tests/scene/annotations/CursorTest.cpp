/*
 * Tests the 3D cursor: three coloured planes and an origin point owned as children, moving and
 * rotating the frame, turning planes by mouse drags, regenerating the planes' outlines against a
 * volume or a region of interest, and the axis lines drawn from the cursor position. Planes
 * regenerate only when a volume with an image is at hand, and each regenerated plane re-emits one
 * modified signal on the cursor, so signal counts show how many planes were rebuilt. The drag
 * helper can stop before the release so the plane picked by the drag can still be read.
 */
#include "log/Log.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/VolumeObject.h"
#include "scene/math/PlaneGeometry.h"

#include <Eigen/Geometry>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

using Eigen::Vector3d;

// Fixtures defined in PlaneTest.cpp.
namespace sectiontest {
// The tests expect this volume's box to span -0.5 to 9.5, 19.5 and 29.5 on x, y and z, so (4.5,
// 9.5, 14.5) is its centre.
std::unique_ptr<VolumeObject> makeVolume10x20x30();
void expectVec(const double* got, const Vector3d& want, double tol, const char* what);
// Read before and after a call to show that it wrote no log line.
unsigned logLines();
} // namespace sectiontest

using namespace sectiontest;

namespace {

Vector3d vector3(const double* p) { return Vector3d(p[0], p[1], p[2]); }

// The aligned frame: plane i faces minus axis i, with the up vectors beside it.
const Vector3d kNormals[3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
const Vector3d kUps[3] = {{0, 0, 1}, {0, 0, 1}, {0, -1, 0}};

void expectAligned(const Cursor3D& cursor, const char* what)
{
    for (int i = 0; i < 3; ++i) {
        expectVec(cursor.getPlane(i)->getNormal(), kNormals[i], 1e-12, what);
        expectVec(cursor.getPlane(i)->getUp(), kUps[i], 1e-12, what);
    }
}

// The views' drag protocol.
void drag(Cursor3D& cursor, const Vector3d& from, const std::vector<Vector3d>& moves, VolumeObject* volume,
    bool finish = true)
{
    cursor.saveState();
    for (const Vector3d& to : moves) {
        cursor.restoreState();
        // Left button, with the volume the planes regenerate against.
        cursor.adjust(1, from.data(), to.data(), volume, 0);
    }
    if (finish)
        cursor.adjustFinished();
}

} // namespace

TEST(CursorParts, ThreeColouredPlanesAndAWhiteOriginOwnedAsChildren)
{
    Cursor3D cursor;
    EXPECT_STREQ(cursor.getType(), "Cursor");
    EXPECT_STREQ(cursor.getName(), "Cursor");
    const char* names[3] = {"X Plane", "Y Plane", "Z Plane"};
    const float colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Children are the three planes in order, then the origin point.
    ASSERT_EQ(cursor.getChildren().size(), 4u);
    for (int i = 0; i < 3; ++i) {
        Plane* plane = cursor.getPlane(i);
        ASSERT_NE(plane, nullptr);
        EXPECT_EQ(cursor.getChildren()[i], plane);
        EXPECT_EQ(plane->getParent(), &cursor);
        EXPECT_STREQ(plane->getName(), names[i]);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(plane->getColor()[c], colours[i][c]);
    }
    expectAligned(cursor, "new cursor");
    Point3D* origin = cursor.getOrigin();
    EXPECT_EQ(cursor.getChildren()[3], origin);
    EXPECT_STREQ(origin->getName(), "Origin");
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(origin->getColor()[c], 1.f);
    // Indices outside 0 to 2 return null.
    EXPECT_EQ(cursor.getPlane(3), nullptr);
    EXPECT_EQ(cursor.getPlane(-1), nullptr);
    EXPECT_TRUE(cursor.isAlignedWithVolume());
    // No plane is active until a drag picks one.
    EXPECT_EQ(cursor.getActivePlane(), -1);
}

TEST(CursorMove, SetPositionMovesPartsWithoutRegeneratingAndSignalsOnce)
{
    auto volume = makeVolume10x20x30();
    Cursor3D cursor;
    cursor.setVolume(volume.get());
    cursor.update(volume.get());
    // Kept to show below that setPosition does not regenerate the planes.
    const Vector3d v1 = vector3(cursor.getPlane(2)->getV1());

    QSignalSpy spy(&cursor, &SceneObject::modified);
    const double p[3] = {2, 3, 4};
    cursor.setPosition(p);
    EXPECT_EQ(spy.count(), 1); // the origin marker's modified, re-emitted
    expectVec(cursor.getPosition(), {2, 3, 4}, 0, "cursor");
    expectVec(cursor.getOrigin()->getPosition(), {2, 3, 4}, 0, "origin");
    for (int i = 0; i < 3; ++i)
        expectVec(cursor.getPlane(i)->getPosition(), {2, 3, 4}, 0, "plane");
    expectVec(cursor.getPlane(2)->getV1(), v1, 0, "not regenerated");

    // Without a volume nothing regenerates and nothing is signalled.
    cursor.update(nullptr);
    EXPECT_EQ(spy.count(), 1);
    cursor.update(volume.get());
    // One signal from setPosition plus one from each of the three planes.
    EXPECT_EQ(spy.count(), 4); // each plane regenerates once
    // The Z plane now sits at z = 4, so its first corner is (-0.5, 19.5, 4).
    expectVec(cursor.getPlane(2)->getV1(), {-0.5, 19.5, 4}, 1e-12, "regenerated");
}

TEST(CursorMove, VolumeWithoutImageGeneratesNothing)
{
    VolumeObject empty;
    Cursor3D cursor;
    cursor.setVolume(&empty);
    QSignalSpy spy(&cursor, &SceneObject::modified);
    const unsigned before = logLines();
    // A volume with no image: update, reset and drag must emit nothing, log nothing and leave the
    // planes' default corners.
    cursor.update(&empty);
    cursor.resetOrientation(&empty);
    const Vector3d from(5, 0, 0), to(0, 5, 0);
    drag(cursor, from, {to}, &empty);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(logLines(), before);
    expectVec(cursor.getPlane(0)->getV1(), {-1, -1, 0}, 0, "untouched");
}

TEST(CursorRotate, QuarterTurnAboutZAndResetOrientation)
{
    auto volume = makeVolume10x20x30();
    Cursor3D cursor;
    QSignalSpy spy(&cursor, &SceneObject::modified);
    // Turning about the Z plane's normal (0,0,-1) by a quarter takes the X normal (-1,0,0) to
    // (0,1,0). No volume is passed, so nothing regenerates and nothing is signalled.
    cursor.rotate(2, M_PI / 2);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(cursor.isAlignedWithVolume());
    expectVec(cursor.getPlane(0)->getNormal(), {0, 1, 0}, 1e-12, "X normal");
    expectVec(cursor.getPlane(0)->getUp(), {0, 0, 1}, 1e-12, "X up");
    expectVec(cursor.getPlane(1)->getNormal(), {-1, 0, 0}, 1e-12, "Y normal");
    expectVec(cursor.getPlane(2)->getNormal(), {0, 0, -1}, 0, "Z unchanged");
    expectVec(cursor.getPlane(2)->getUp(), {0, -1, 0}, 0, "Z unchanged");

    // With a volume the reset regenerates each plane, giving three signals.
    cursor.resetOrientation(volume.get());
    EXPECT_TRUE(cursor.isAlignedWithVolume());
    expectAligned(cursor, "reset");
    EXPECT_EQ(spy.count(), 3); // regenerated against the volume

    cursor.rotate(0, 1.0);
    // Without a volume the reset only realigns, silently.
    cursor.resetOrientation(nullptr);
    expectAligned(cursor, "reset without volume");
    EXPECT_EQ(spy.count(), 3);
}

TEST(CursorRotate, MatchesAnIndependentAngleAxisAndKeepsFramesOrthonormal)
{
    // A fixed seed keeps the 30 trials the same on every run.
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> angle(-M_PI, M_PI);
    Cursor3D cursor;
    for (int trial = 0; trial < 30; ++trial) {
        const int i = trial % 3;
        const double a = angle(rng);
        Vector3d before[3][2];
        for (int j = 0; j < 3; ++j) {
            before[j][0] = vector3(cursor.getPlane(j)->getNormal());
            before[j][1] = vector3(cursor.getPlane(j)->getUp());
        }
        cursor.rotate(i, a);
        // The axis is plane i's normal before the turn; plane i itself keeps its frame and the
        // other two turn with it.
        const Eigen::AngleAxisd turn(a, before[i][0].normalized());
        for (int j = 0; j < 3; ++j) {
            const Vector3d n = vector3(cursor.getPlane(j)->getNormal()), u = vector3(cursor.getPlane(j)->getUp());
            const Vector3d wantN = j == i ? before[j][0] : Vector3d(turn * before[j][0]);
            const Vector3d wantU = j == i ? before[j][1] : Vector3d(turn * before[j][1]);
            EXPECT_TRUE(n.isApprox(wantN, 1e-10)) << trial << " plane " << j;
            EXPECT_TRUE(u.isApprox(wantU, 1e-10)) << trial << " plane " << j;
            EXPECT_NEAR(n.norm(), 1, 1e-12);
            EXPECT_NEAR(n.dot(u), 0, 1e-10);
        }
        // The three normals stay mutually orthogonal.
        EXPECT_NEAR(vector3(cursor.getPlane(0)->getNormal()).dot(vector3(cursor.getPlane(1)->getNormal())), 0, 1e-10);
        EXPECT_NEAR(vector3(cursor.getPlane(1)->getNormal()).dot(vector3(cursor.getPlane(2)->getNormal())), 0, 1e-10);
    }
    // Bad plane indices are ignored.
    cursor.resetOrientation(nullptr);
    // Plane indices outside 0 to 2 are ignored, so the frame stays aligned.
    cursor.rotate(3, 1.0);
    cursor.rotate(-1, 1.0);
    EXPECT_TRUE(cursor.isAlignedWithVolume());
    // An out-of-range index changes no plane's visibility.
    cursor.setPlaneVisibility(5, false);
    cursor.setPlaneVisibility(1, false);
    EXPECT_FALSE(cursor.getPlane(1)->isVisible());
    EXPECT_TRUE(cursor.getPlane(0)->isVisible());
}

// ---- Drags -------------------------------------------------------------------------------

TEST(CursorDrag, TurnsTheOtherPlanesAboutTheMatchingNormal)
{
    const Vector3d c(4.5, 9.5, 14.5);
    struct Row
    {
        const char* name;
        Vector3d from, to;
        int active;    // -1: nothing turns
        Vector3d axis; // rotation axis a x b (unit) of the press and current points
        double angle;
    };
    // Directions are taken from the cursor position. (5,0,0) x (0,5,0) = (0,0,25) lies along the Z
    // normal, so plane 2 is active and the others turn a quarter. (0,0,2) x (7,0,7) = (0,14,0)
    // picks plane 1 at 45 degrees. (5,0,0) x (0,5,5) = (0,-25,25) matches no normal, so nothing
    // turns.
    const std::vector<Row> rows = {
        {"about z, quarter", c + Vector3d(5, 0, 0), c + Vector3d(0, 5, 0), 2, {0, 0, 1}, M_PI / 2},
        {"about z, other sense", c + Vector3d(0, 5, 0), c + Vector3d(5, 0, 0), 2, {0, 0, -1}, M_PI / 2},
        {"about x, 45 degrees", c + Vector3d(0, 3, 0), c + Vector3d(0, 1, 1), 0, {1, 0, 0}, M_PI / 4},
        {"about y, lengths differ", c + Vector3d(0, 0, 2), c + Vector3d(7, 0, 7), 1, {0, 1, 0}, M_PI / 4},
        {"oblique axis turns nothing", c + Vector3d(5, 0, 0), c + Vector3d(0, 5, 5), -1, {0, 0, 0}, 0},
        {"no movement turns nothing", c + Vector3d(5, 0, 0), c + Vector3d(5, 0, 0), -1, {0, 0, 0}, 0},
    };
    for (const Row& row : rows) {
        Cursor3D cursor;
        cursor.setPosition(c.data());
        // The intermediate move is discarded by restoreState; only the press and the last point
        // decide the turn.
        drag(cursor, row.from, {c + Vector3d(1, 2, 3), row.to}, nullptr, false);
        EXPECT_EQ(cursor.getActivePlane(), row.active) << row.name;
        for (int j = 0; j < 3; ++j) {
            Vector3d wantN = kNormals[j], wantU = kUps[j];
            // The active plane itself keeps its normal and up vector.
            if (row.active >= 0 && j != row.active) {
                const Eigen::AngleAxisd turn(row.angle, row.axis);
                wantN = turn * wantN;
                wantU = turn * wantU;
            }
            expectVec(cursor.getPlane(j)->getNormal(), wantN, 1e-12, row.name);
            expectVec(cursor.getPlane(j)->getUp(), wantU, 1e-12, row.name);
        }
        // The frame counts as aligned only if nothing turned.
        EXPECT_EQ(cursor.isAlignedWithVolume(), row.active < 0) << row.name;
        cursor.adjustFinished();
        // Finishing the drag clears the active plane.
        EXPECT_EQ(cursor.getActivePlane(), -1);
    }
}

TEST(CursorDrag, LaterMovesAreProjectedOntoTheActivePlane)
{
    const Vector3d c(4.5, 9.5, 14.5);
    const Vector3d from = c + Vector3d(5, 0, 0);
    Cursor3D inPlane, offPlane;
    inPlane.setPosition(c.data());
    offPlane.setPosition(c.data());
    // First move picks the Z plane; the second leaves it along z, which only the projection
    // removes.
    drag(inPlane, from, {c + Vector3d(4, 1, 0), c + Vector3d(3, 3, 0)}, nullptr, false);
    // The second point (3,3,6) from the position projects onto the Z plane as (3,3,0), 45 degrees
    // from the press direction (5,0,0), the same turn as the in-plane drag.
    drag(offPlane, from, {c + Vector3d(4, 1, 0), c + Vector3d(3, 3, 6)}, nullptr, false);
    ASSERT_EQ(offPlane.getActivePlane(), 2);
    for (int j = 0; j < 3; ++j) {
        expectVec(offPlane.getPlane(j)->getNormal(), vector3(inPlane.getPlane(j)->getNormal()), 1e-12, "normal");
        expectVec(offPlane.getPlane(j)->getUp(), vector3(inPlane.getPlane(j)->getUp()), 1e-12, "up");
    }
    expectVec(offPlane.getPlane(0)->getNormal(), Eigen::AngleAxisd(M_PI / 4, Vector3d::UnitZ()) * kNormals[0], 1e-12,
        "45 degrees");
}

TEST(CursorDrag, RoundingPastOneDoesNotGiveNaNPlanes)
{
    // Press and current point a hair apart in the xy plane: the rotation axis is exactly z,
    // and their rounded unit vectors have a dot product above 1 (arccos would be NaN).
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> d(-10, 10);
    Vector3d from, to;
    bool found = false;
    for (int trial = 0; trial < 200000 && !found; ++trial) {
        from = Vector3d(d(rng), d(rng), 0);
        // A step of 1e-9 at right angles in the xy plane, so the cross product lies along z.
        to = from + 1e-9 * Vector3d(-from.y(), from.x(), 0);
        const Vector3d a = planegeom::unitOrZero(from), b = planegeom::unitOrZero(to);
        found = a.dot(b) > 1.0 && a.cross(b).norm() > 0;
    }
    ASSERT_TRUE(found) << "no rounding case found for the fixture";

    Cursor3D cursor; // at the origin
    // The cursor sits at the origin, so from and to are already the press and current directions.
    drag(cursor, from, {to}, nullptr, false);
    EXPECT_EQ(cursor.getActivePlane(), 2);
    for (int j = 0; j < 3; ++j)
        for (const double* v : {cursor.getPlane(j)->getNormal(), cursor.getPlane(j)->getUp()})
            for (int a = 0; a < 3; ++a)
                EXPECT_TRUE(std::isfinite(v[a])) << "plane " << j;
    // The turn comes out as zero, leaving every plane finite and aligned.
    expectAligned(cursor, "a zero turn");
}

TEST(CursorDrag, RegeneratesWithAVolumeAndRestoresFromThePress)
{
    auto volume = makeVolume10x20x30();
    const Vector3d c(4.5, 9.5, 14.5);
    Cursor3D cursor;
    cursor.setPosition(c.data());
    cursor.setVolume(volume.get());
    cursor.update(volume.get());

    QSignalSpy spy(&cursor, &SceneObject::modified);
    // A quarter turn about z with a volume regenerates all three planes, giving three signals.
    drag(cursor, c + Vector3d(5, 0, 0), {c + Vector3d(0, 5, 0)}, volume.get());
    EXPECT_EQ(spy.count(), 3);
    // The X plane now faces -y and cuts the box at y = 9.5.
    for (const double* v : {cursor.getPlane(0)->getV1(), cursor.getPlane(0)->getV3()})
        EXPECT_NEAR(v[1], 9.5, 1e-12);

    // The same drag without a volume turns the planes but emits nothing more.
    drag(cursor, c + Vector3d(5, 0, 0), {c + Vector3d(0, 5, 0)}, nullptr);
    EXPECT_EQ(spy.count(), 3); // no volume, no regeneration

    // restoreState goes back to the press: planes and position, not the origin marker.
    cursor.saveState();
    const double moved[3] = {1, 1, 1};
    cursor.setPosition(moved);
    cursor.rotate(1, 0.3);
    cursor.restoreState();
    expectVec(cursor.getPosition(), c, 0, "position");
    expectVec(cursor.getPlane(0)->getPosition(), c, 0, "plane position");
    expectVec(cursor.getOrigin()->getPosition(), {1, 1, 1}, 0, "origin marker left alone");
}

// ---- Volume binding and axes ----------------------------------------------------------------

TEST(CursorVolume, RegionOfInterestRegeneratesAllThreePlanes)
{
    auto volume = makeVolume10x20x30();
    Cursor3D cursor;
    // The box is centred at (4, 10, 14) with sides 2, 4, 6, so it spans x 3 to 5, y 8 to 12, z 11
    // to 17; each plane's outline is cut to it, for example the X plane at x = 4 starting at (4,
    // 12, 11).
    const double c[3] = {4, 10, 14};
    cursor.setPosition(c);
    cursor.setVolume(volume.get());
    cursor.update(volume.get());
    BBX roi;
    roi.setPos(c, 2, 4, 6);
    QSignalSpy spy(&cursor, &SceneObject::modified);
    volume->setBBXObj(&roi);
    // Setting the region on the bound volume regenerates each of the three planes once.
    EXPECT_EQ(spy.count(), 3);
    expectVec(cursor.getPlane(0)->getV1(), {4, 12, 11}, 1e-12, "X plane in the box");
    expectVec(cursor.getPlane(1)->getV3(), {5, 10, 17}, 1e-12, "Y plane in the box");
    expectVec(cursor.getPlane(2)->getV1(), {3, 12, 14}, 1e-12, "Z plane in the box");
    // Clears the volume's pointer to roi, which is declared later and so destroyed first.
    volume->setBBXObj(nullptr);
}

TEST(CursorVolume, AxisLinesRunFromThePositionToTheBoxFaces)
{
    auto volume = makeVolume10x20x30();
    Cursor3D cursor;
    const double p[3] = {2, 3, 4};
    cursor.setPosition(p);
    // update alone sets the box the axis lines run to; no setVolume is needed.
    cursor.update(volume.get());
    std::vector<double> lines;
    cursor.getAxisLines(lines);
    // Twelve segments, each a start and an end point of three doubles.
    ASSERT_EQ(lines.size(), 12u * 6u);
    std::vector<std::vector<double>> ends;
    for (size_t s = 0; s < lines.size(); s += 6) {
        expectVec(lines.data() + s, {2, 3, 4}, 0, "start");
        ends.push_back({lines[s + 3], lines[s + 4], lines[s + 5]});
    }
    std::vector<std::vector<double>> want = {
        // X plane corners onto the Z plane: the y axis.
        {2, -0.5, 4},
        {2, -0.5, 4},
        {2, 19.5, 4},
        {2, 19.5, 4},
        // Y plane corners onto the Z plane: the x axis.
        {-0.5, 3, 4},
        {-0.5, 3, 4},
        {9.5, 3, 4},
        {9.5, 3, 4},
        // Y plane corners onto the X plane: the z axis.
        {2, 3, -0.5},
        {2, 3, -0.5},
        {2, 3, 29.5},
        {2, 3, 29.5},
    };
    for (auto& e : ends)
        for (double& x : e)
            x = std::round(x * 1e9) / 1e9 + 0.0;
    // Segment order is not fixed, so both lists are sorted before comparing.
    std::sort(ends.begin(), ends.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ends, want);
}
