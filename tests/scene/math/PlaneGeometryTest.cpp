/*
 * Tests for the planegeom helpers, each checked against an independent result: segment crossings
 * of a plane, orthonormalizing a (normal, up) frame into right-handed (right, up, normal),
 * rotation about an axis, angles between unit vectors, and the rectangle a plane cuts from a box.
 * Boxes are passed as 24 doubles, eight corners built by boxCorners. The rectangle tests first
 * build a frame with orthonormalizeFrame, which sectionRectangle is then given along with the
 * plane point, corners and voxel grid.
 */
#include "scene/math/PlaneGeometry.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using Eigen::Vector3d;

namespace {

// Corner i takes hi on axis a when bit a of i is set and lo otherwise, so corner 0 is lo, corner 7
// is hi, and corner 5 (binary 101) is (hi.x, lo.y, hi.z).
std::vector<double> boxCorners(const Vector3d& lo, const Vector3d& hi)
{
    std::vector<double> c(24);
    for (int i = 0; i < 8; ++i)
        for (int a = 0; a < 3; ++a)
            c[3 * i + a] = (i >> a) & 1 ? hi[a] : lo[a];
    return c;
}

} // namespace

TEST(PlaneGeometrySegment, CrossingsOfOneSegment)
{
    const Vector3d pos(0, 0, 5), n(0, 0, 1);
    struct Row
    {
        const char* name;
        Vector3d a, b;
        std::vector<double> expected;
    };
    // The plane is z = 5. For (0,0,0) to (4,0,20) the crossing lies at t = 5/20 = 0.25, giving
    // (1,0,5); a segment lying in the plane reports both of its ends.
    const std::vector<Row> rows = {
        {"opposite sides", {0, 0, 0}, {4, 0, 20}, {1, 0, 5}},
        {"opposite sides, reversed", {4, 0, 20}, {0, 0, 0}, {1, 0, 5}},
        {"same side", {0, 0, 6}, {1, 1, 9}, {}},
        {"first end on the plane", {1, 2, 5}, {1, 2, 9}, {1, 2, 5}},
        {"second end on the plane", {1, 2, 0}, {3, 4, 5}, {3, 4, 5}},
        {"lying in the plane", {1, 2, 5}, {3, 4, 5}, {1, 2, 5, 3, 4, 5}},
    };
    for (const Row& row : rows) {
        // The three leading sevens show that crossSegment appends after existing values, three
        // doubles per crossing, as the next check counts.
        std::vector<double> out = {7, 7, 7}; // appended to, never cleared
        const int found = planegeom::crossSegment(pos, n, row.a, row.b, out);
        ASSERT_EQ(found * 3 + 3, int(out.size())) << row.name;
        ASSERT_EQ(out.size(), row.expected.size() + 3) << row.name;
        for (size_t i = 0; i < row.expected.size(); ++i)
            EXPECT_NEAR(out[3 + i], row.expected[i], 1e-12) << row.name;
    }
}

TEST(PlaneGeometryFrame, OrthonormalRightHandedAndKeepsTheNormalDirection)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(-3, 3);
    for (int trial = 0; trial < 200; ++trial) {
        Vector3d n(d(rng), d(rng), d(rng)), u(d(rng), d(rng), d(rng)), r;
        const Vector3d n0 = n, u0 = u;
        planegeom::orthonormalizeFrame(n, u, r);
        EXPECT_NEAR(n.norm(), 1, 1e-12);
        EXPECT_NEAR(u.norm(), 1, 1e-12);
        EXPECT_NEAR(r.norm(), 1, 1e-12);
        EXPECT_NEAR(n.dot(u), 0, 1e-12);
        EXPECT_NEAR(r.dot(u), 0, 1e-12);
        EXPECT_NEAR(r.dot(n), 0, 1e-12);
        EXPECT_NEAR(r.cross(u).dot(n), 1, 1e-12); // (right, up, normal) right-handed
        // The normal keeps its direction and is only scaled to unit length.
        EXPECT_NEAR(n.dot(n0.normalized()), 1, 1e-12);
        EXPECT_GT(u.dot(u0), 0); // up keeps its side
    }
}

TEST(PlaneGeometryRotation, AgreesWithAnIndependentAngleAxis)
{
    // A quarter turn about +z must take x to +y, which fixes the sign of the rotation.
    EXPECT_TRUE(planegeom::rotateAbout({0, 0, 1}, M_PI / 2, {1, 0, 0}).isApprox(Vector3d(0, 1, 0), 1e-12));
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> d(-2, 2);
    for (int trial = 0; trial < 100; ++trial) {
        const Vector3d axis(d(rng), d(rng), d(rng)), v(d(rng), d(rng), d(rng));
        // Angles range over about plus or minus 6 radians, nearly a full turn either way.
        const double angle = 3 * d(rng);
        const Vector3d want = Eigen::AngleAxisd(angle, axis.normalized()) * v;
        EXPECT_TRUE(planegeom::rotateAbout(axis, angle, v).isApprox(want, 1e-12));
    }
    // A zero axis turns nothing.
    EXPECT_EQ(planegeom::rotateAbout({0, 0, 0}, 1.0, {1, 2, 3}), Vector3d(1, 2, 3));
}

TEST(PlaneGeometryAngle, DotProductJustAboveOneGivesZeroNotNaN)
{
    // Unit vectors whose rounded dot product exceeds 1: arccos of it alone is NaN.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> d(-1, 1);
    int found = 0;
    for (int trial = 0; trial < 100000 && found < 20; ++trial) {
        const Vector3d a = planegeom::unitOrZero(Vector3d(d(rng), d(rng), d(rng)));
        // Only unit vectors whose self dot product rounds above 1 are kept, so acos alone would
        // give NaN.
        if (a.dot(a) <= 1.0)
            continue;
        ++found;
        ASSERT_TRUE(std::isnan(std::acos(a.dot(a))));
        // angleBetweenUnit must give exactly 0 and exactly pi here, so it cannot pass the raw dot
        // product straight to acos.
        EXPECT_EQ(planegeom::angleBetweenUnit(a, a), 0.0);
        EXPECT_EQ(planegeom::angleBetweenUnit(a, -a), M_PI);
    }
    EXPECT_GT(found, 0) << "no rounding case found for the fixture";
    EXPECT_NEAR(planegeom::angleBetweenUnit({1, 0, 0}, {0, 1, 0}), M_PI / 2, 1e-15);
}

// The rectangle against brute force: random in-plane samples that fall inside the box must
// lie inside the rectangle, and the extreme samples must come close to each of its sides.
TEST(PlaneGeometryRectangle, BoundsTheSectionTightlyForObliquePlanes)
{
    // The box is 10 by 20 by 30. The grid starts half a voxel inside it (0.5, 1, 1.5), and ten
    // voxels of spacing 1, 2 and 3 span 10, 20 and 30, so the grid covers the box exactly and
    // texture coordinates reduce to (V - lo) / (hi - lo).
    const Vector3d lo(-2, 1, 3), hi(8, 21, 33);
    const std::vector<double> corners = boxCorners(lo, hi);
    planegeom::VoxelGrid grid;
    grid.origin = lo + Vector3d(0.5, 1, 1.5);
    grid.spacing = Vector3d(1, 2, 3);
    grid.dims = Vector3d(10, 10, 10);

    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(-1, 1), inBox(0, 1);
    for (int trial = 0; trial < 20; ++trial) {
        Vector3d n(unit(rng), unit(rng), unit(rng)), u(unit(rng), unit(rng), unit(rng)), r;
        planegeom::orthonormalizeFrame(n, u, r);
        // The plane point lies inside the box, so every plane cuts it and sectionRectangle must
        // succeed.
        const Vector3d pos = lo + Vector3d(inBox(rng), inBox(rng), inBox(rng)).cwiseProduct(hi - lo);
        planegeom::SectionRectangle rect;
        ASSERT_TRUE(planegeom::sectionRectangle(pos, n, u, r, corners.data(), grid, rect));

        // Corners are read back in plane coordinates along right and up: V[0] holds the minimum of
        // both and V[2] the maximum.
        const double umin = (rect.V[0] - pos).dot(r), wmin = (rect.V[0] - pos).dot(u);
        const double umax = (rect.V[2] - pos).dot(r), wmax = (rect.V[2] - pos).dot(u);
        // A rectangle in the plane, counter-clockwise in (right, up).
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR((rect.V[c] - pos).dot(n), 0, 1e-9);
        EXPECT_TRUE(rect.V[1].isApprox(pos + umax * r + wmin * u, 1e-12));
        EXPECT_TRUE(rect.V[3].isApprox(pos + umin * r + wmax * u, 1e-12));
        EXPECT_LE(umin, umax);
        EXPECT_LE(wmin, wmax);

        // Samples reach a box diagonal from pos in each direction; since pos is inside the box,
        // that covers the whole section.
        const double reach = (hi - lo).norm();
        double su0 = 1e300, su1 = -1e300, sw0 = 1e300, sw1 = -1e300;
        int inside = 0;
        for (int s = 0; s < 200000; ++s) {
            const double su = reach * unit(rng), sw = reach * unit(rng);
            const Vector3d p = pos + su * r + sw * u;
            if ((p.array() < lo.array()).any() || (p.array() > hi.array()).any())
                continue;
            ++inside;
            su0 = std::min(su0, su);
            su1 = std::max(su1, su);
            sw0 = std::min(sw0, sw);
            sw1 = std::max(sw1, sw);
        }
        ASSERT_GT(inside, 1000);
        // Slack is 3% of the diagonal, about 0.03 * 37.4 = 1.12, which the extremes of 200000
        // samples are expected to reach.
        const double tol = 1e-9, slack = 0.03 * reach;
        EXPECT_GE(su0, umin - tol);
        EXPECT_LE(su1, umax + tol);
        EXPECT_GE(sw0, wmin - tol);
        EXPECT_LE(sw1, wmax + tol);
        EXPECT_LT(su0 - umin, slack);
        EXPECT_LT(umax - su1, slack);
        EXPECT_LT(sw0 - wmin, slack);
        EXPECT_LT(wmax - sw1, slack);

        // Texture coordinates: 0 at the lower outer face, 1 at the upper one (here the grid
        // covers the box exactly).
        for (int c = 0; c < 4; ++c) {
            const Vector3d want = (rect.V[c] - lo).cwiseQuotient(hi - lo);
            EXPECT_TRUE(rect.T[c].isApprox(want, 1e-12)) << rect.T[c].transpose() << " vs " << want.transpose();
        }
    }
}

TEST(PlaneGeometryRectangle, MissingTheBoxLeavesTheOutputAlone)
{
    const std::vector<double> corners = boxCorners({0, 0, 0}, {1, 1, 1});
    Vector3d n(0, 0, 1), u(0, 1, 0), r;
    planegeom::orthonormalizeFrame(n, u, r);
    planegeom::SectionRectangle rect;
    rect.V[0] = Vector3d(9, 9, 9);
    // The plane z = 2 lies above the unit cube, so no section exists.
    EXPECT_FALSE(planegeom::sectionRectangle({0, 0, 2}, n, u, r, corners.data(), {}, rect));
    // The sentinel corner shows that a miss writes nothing into the output.
    EXPECT_EQ(rect.V[0], Vector3d(9, 9, 9));
}

TEST(PlaneGeometryRectangle, EdgeOrderCoversEveryBoxEdgeOnce)
{
    int seen[8][8] = {};
    for (const auto& e : planegeom::sectionEdgeOrder()) {
        // With boxCorners' bit layout, two corners share a box edge exactly when their indices
        // differ in one bit.
        const int diff = e[0] ^ e[1];
        EXPECT_TRUE(diff == 1 || diff == 2 || diff == 4);
        ++seen[std::min(e[0], e[1])][std::max(e[0], e[1])];
    }
    int total = 0;
    for (auto& row : seen)
        for (int v : row) {
            EXPECT_LE(v, 1);
            total += v;
        }
    // A box has 12 edges; with none counted twice, this total means each appears exactly once.
    EXPECT_EQ(total, 12);
}
