// The slice view's brush footprints and drag displacements as plain numbers: the aligned
// brush against a brute-force scan of the whole slice, the oblique brush's pixel window and
// its pixel-to-voxel step, and the drags' poses checked in world coordinates.
#include "views/input/MaskBrush.h"
#include "views/input/SliceDrag.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <set>
#include <tuple>
#include <vector>

namespace {

using maskbrush::Grid;
using VoxelSet = std::set<std::tuple<int, int, int>>;

// Turns a voxel list into an ordered set, so that two footprints compare equal whatever their
// order and however often a voxel is listed.
VoxelSet toSet(const maskbrush::VoxelList& list)
{
    VoxelSet s;
    for (const Eigen::Vector3i& v : list)
        s.insert({v.x(), v.y(), v.z()});
    return s;
}

// Every voxel of the grid, kept when it lies on the slice of the picked voxel and its centre
// lies within the footprint.
VoxelSet bruteForce(const Grid& g, int o, const Eigen::Vector3d& q, double size, int shape)
{
    // Reference footprint: walks every voxel of the grid instead of a window around the pick, so
    // it catches any voxel that a windowed search would miss.
    VoxelSet s;
    int c[3];
    // Nearest voxel index per axis, rounding half up: a pick at 10.49 on a grid with origin 0 and
    // spacing 1 gives floor(10.99) = 10.
    for (int a = 0; a < 3; ++a)
        c[a] = int(std::floor((q[a] - g.origin[a]) / g.spacing[a] + 0.5));
    for (int k = 0; k < g.dims.z(); ++k)
        for (int j = 0; j < g.dims.y(); ++j)
            for (int i = 0; i < g.dims.x(); ++i) {
                const int ijk[3] = {i, j, k};
                // Only the slice through the picked voxel along the orientation axis counts.
                if (ijk[o] != c[o])
                    continue;
                // The distance runs from the voxel centre in millimetres along all three axes,
                // including the out-of-plane offset between the pick and the slice.
                double d2 = 0, dmax = 0;
                for (int a = 0; a < 3; ++a) {
                    const double d = g.origin[a] + ijk[a] * g.spacing[a] - q[a];
                    d2 += d * d;
                    dmax = std::max(dmax, std::fabs(d));
                }
                // Shape 1 is a circle (Euclidean distance), shape 0 a square (largest single-axis
                // distance), and any other shape selects nothing; the edge belongs to the
                // footprint.
                const bool in = shape == 1 ? std::sqrt(d2) <= size / 2 : shape == 0 ? dmax <= size / 2 : false;
                if (in)
                    s.insert({i, j, k});
            }
    return s;
}

Grid grid(Eigen::Vector3d spacing, Eigen::Vector3i dims, Eigen::Vector3d origin = Eigen::Vector3d::Zero())
{
    Grid g;
    g.spacing = spacing;
    g.dims = dims;
    g.origin = origin;
    return g;
}

TEST(MaskBrush, AlignedFootprintEqualsBruteForceScanOfTheSlice)
{
    struct Case
    {
        const char* name;
        Grid g;
        int orientation;
        Eigen::Vector3d centre;
        double size;
        int shape;
        // A count of -1 leaves the result to the comparison with the full scan.
        int count; // -1: only the scan decides
    };
    // With spacing 1 and origin 0, millimetres equal voxel indices, which makes the counts easy to
    // check by hand: a 5 mm circle keeps offsets with i²+j² ≤ 6.25, which gives 1 + 8 + 4 + 8 = 21
    // voxels, and at the corner (0,0) only the quadrant i, j ≥ 0 is left, which gives 8.
    const Grid iso = grid({1, 1, 1}, {21, 21, 11});
    const Grid aniso = grid({0.5, 2.0, 1.0}, {40, 12, 9}, {-3.0, 7.0, 2.0});
    const std::vector<Case> cases = {
        {"5 mm circle at 1 mm", iso, 2, {10, 10, 5}, 5.0, 1, 21},
        {"5 mm square at 1 mm", iso, 2, {10, 10, 5}, 5.0, 0, 25},
        {"corner of the slice clips the footprint", iso, 2, {0, 0, 5}, 5.0, 1, 8},
        {"far corner", iso, 2, {20, 20, 10}, 5.0, 0, 9},
        {"pick off the voxel centre", iso, 2, {10.49, 9.51, 5}, 5.0, 1, -1},
        {"sagittal slice", iso, 0, {4, 10, 5}, 5.0, 1, 21},
        {"coronal slice, square", iso, 1, {10, 3, 5}, 3.0, 0, 9},
        {"spacing 0.5 x 2.0, circle", aniso, 2, {7.0, 15.0, 6.0}, 5.0, 1, -1},
        {"spacing 0.5 x 2.0, square", aniso, 2, {7.2, 14.6, 6.0}, 5.0, 0, -1},
        {"spacing 0.5 x 2.0, sagittal", aniso, 0, {2.0, 14.9, 5.3}, 4.0, 1, -1},
        {"brush below one voxel, near the centre", iso, 2, {10.1, 10.1, 5}, 0.5, 1, 1},
        {"brush below one voxel, off the centre: no centre within reach", iso, 2, {10.2, 10.2, 5}, 0.5, 1, 0},
        {"shape 2 paints nothing", iso, 2, {10, 10, 5}, 5.0, 2, 0},
        {"centre outside the volume", iso, 2, {-2, 10, 5}, 5.0, 1, 0},
        {"zero size", iso, 2, {10, 10, 5}, 0.0, 1, 0},
        {"bad orientation", iso, 3, {10, 10, 5}, 5.0, 1, 0},
    };
    for (const Case& c : cases) {
        const VoxelSet got = toSet(maskbrush::alignedFootprint(c.g, c.orientation, c.centre, c.size, c.shape));
        if (c.count >= 0) {
            EXPECT_EQ(int(got.size()), c.count) << c.name;
        }
        // The scan is skipped for a bad orientation, which would index past ijk, for a zero size,
        // and for the centre outside the volume; those cases rest on their counts of 0.
        if (c.orientation >= 0 && c.orientation <= 2 && c.size > 0 && c.centre.x() >= 0) {
            EXPECT_EQ(got, bruteForce(c.g, c.orientation, c.centre, c.size, c.shape)) << c.name;
        }
    }
}

TEST(MaskBrush, AlignedFootprintNeverLeavesThePickedSlice)
{
    // The neighbouring slices' voxels 1 mm away lie well within a 5 mm circle.
    const Grid g = grid({1, 1, 1}, {21, 21, 11});
    // With spacing 1 the neighbouring slices lie 1 mm from the centre, inside the 2.5 mm radius,
    // so a footprint spilling off the slice would show here.
    for (int o = 0; o < 3; ++o) {
        const Eigen::Vector3d centre(10, 10, 5);
        const auto list = maskbrush::alignedFootprint(g, o, centre, 5.0, 1);
        ASSERT_FALSE(list.empty()) << o;
        for (const Eigen::Vector3i& v : list)
            EXPECT_EQ(v[o], int(centre[o])) << "orientation " << o;
    }
}

TEST(MaskBrush, ObliqueWindowAndSizes)
{
    struct Case
    {
        const char* name;
        int x, y, edge, W, H;
        int x0, y0, width, height;
    };
    // The window centres on the pointer, with edge/2 pixels before it: for an edge of 6 at x = 1
    // it spans -2 to 4, which clips to 0..4, a width of 4. For an edge of 4 at 50 it starts at 48,
    // two before the pointer and one after.
    const std::vector<Case> cases = {
        {"inside, odd edge", 50, 40, 5, 100, 80, 48, 38, 5, 5},
        {"inside, even edge: one more before", 50, 40, 4, 100, 80, 48, 38, 4, 4},
        {"left and top edges clip", 1, 0, 6, 100, 80, 0, 0, 4, 3},
        {"right and bottom edges clip", 99, 79, 6, 100, 80, 96, 76, 4, 4},
        {"one pixel", 10, 10, 1, 100, 80, 10, 10, 1, 1},
        {"zero edge: nothing", 10, 10, 0, 100, 80, 0, 0, 0, 0},
        {"wholly right of the widget: not the edge column", 140, 10, 6, 100, 80, 0, 0, 0, 0},
        {"wholly below the widget", 10, 90, 6, 100, 80, 0, 0, 0, 0},
        {"far left of the widget", -20, 10, 6, 100, 80, 0, 7, -17, 6},
    };
    for (const Case& c : cases) {
        const maskbrush::PixelWindow w = maskbrush::obliqueWindow(c.x, c.y, c.edge, c.W, c.H);
        // Where the expected width or height is not positive, only emptiness is checked and the
        // other expected fields are ignored.
        if (c.width <= 0 || c.height <= 0) {
            EXPECT_TRUE(w.empty()) << c.name;
            continue;
        }
        EXPECT_FALSE(w.empty()) << c.name;
        EXPECT_EQ(w.x0, c.x0) << c.name;
        EXPECT_EQ(w.y0, c.y0) << c.name;
        EXPECT_EQ(w.width, c.width) << c.name;
        EXPECT_EQ(w.height, c.height) << c.name;
    }
    // Rows counted from the frame's bottom: the top window row 0 of 5 rows in an 80-row frame
    // starts 75 rows up.
    EXPECT_EQ((maskbrush::PixelWindow {0, 0, 3, 5}).bottomRow(80), 75);
    // bottomRow is the frame height minus y0 minus the height: 80 - 75 - 5 = 0.
    EXPECT_EQ((maskbrush::PixelWindow {0, 75, 3, 5}).bottomRow(80), 0);

    // 200 px across a 100 mm focus plane: 2 px a millimetre.
    EXPECT_EQ(maskbrush::brushPixels(5.0, 200, 100.0), 10);
    // 5.3 mm at 2 px a millimetre is 10.6 px, which comes out as 11, while outlinePixels gives 10
    // for 11.8 px, so the two sizes are not computed the same way.
    EXPECT_EQ(maskbrush::brushPixels(5.3, 200, 100.0), 11);
    EXPECT_EQ(maskbrush::outlinePixels(5.9, 200, 100.0), 10);
    // A zero or NaN plane width yields 0 pixels rather than a division result.
    EXPECT_EQ(maskbrush::brushPixels(5.0, 200, 0.0), 0);
    EXPECT_EQ(maskbrush::outlinePixels(5.0, 200, std::nan("")), 0);
}

TEST(MaskBrush, ObliqueFootprintCarriesPixelsToTheWorldBeforeProjecting)
{
    const Grid g = grid({1, 1, 1}, {10, 10, 10});
    // Plane x = 4.2 seen obliquely; object 7 is posed: its model points sit 3 mm lower in z.
    const Eigen::Vector3d planePos(4.2, 0, 0), normal(1, 0, 0);
    // Stands in for the scene's pose lookup and moves only pixels whose id is 7.
    const maskbrush::ToWorld toWorld = [](unsigned id, double* xyz) {
        if (id == 7)
            xyz[2] += 3.0;
    };
    // Each pixel holds four floats: model x, y, z and an object id, where id 0 is background and
    // is skipped.
    const std::vector<float> pixels = {
        4.2f, 2.0f, 2.0f, 5.0f,  // the volume itself, on the plane
        4.2f, 2.1f, 2.2f, 5.0f,  // same voxel again: listed once
        6.9f, 5.0f, 1.0f, 7.0f,  // posed object: world (6.9, 5, 4) -> onto the plane (4.2, 5, 4)
        4.2f, 8.0f, 8.0f, 0.0f,  // background: no id
        4.2f, 3.0f, 12.0f, 5.0f, // outside the grid
    };
    // Duplicates collapse, since (2.1, 2.2) rounds to the same voxel as (2, 2). The pixel at z =
    // 12 falls outside the 10-slice grid and is dropped.
    const VoxelSet got = toSet(maskbrush::obliqueFootprint(pixels.data(), 5, toWorld, planePos, normal, g));
    EXPECT_EQ(got, (VoxelSet {{4, 2, 2}, {4, 5, 4}}));
    // Without the world step the posed object's pixel would land 3 slices off.
    const VoxelSet raw = toSet(maskbrush::obliqueFootprint(pixels.data(), 5, nullptr, planePos, normal, g));
    // Projected straight from model space, the posed pixel keeps z = 1, so it lands in voxel (4,
    // 5, 1) and not (4, 5, 4).
    EXPECT_EQ(raw, (VoxelSet {{4, 2, 2}, {4, 5, 1}}));
}

TEST(SliceDrag, WindowLevelZoomAndPan)
{
    struct Case
    {
        const char* name;
        int w0, l0, px, py, x, y;
        int w, l;
    };
    // Horizontal movement changes the window by the opposite of dx, vertical movement changes the
    // level by the opposite of dy. The window is clamped to at least 1, even when it starts at 0.
    const std::vector<Case> cases = {
        {"still", 400, 40, 50, 50, 50, 50, 400, 40},
        {"right narrows", 400, 40, 50, 50, 80, 50, 370, 40},
        {"left widens", 400, 40, 50, 50, 10, 50, 440, 40},
        {"down lowers the level", 400, 40, 50, 50, 50, 90, 400, 0},
        {"up raises the level", 400, 40, 50, 50, 50, 20, 400, 70},
        {"window stops at 1", 20, 0, 0, 0, 100, 0, 1, 0},
        {"window 0 from a flat volume becomes 1", 0, 5, 10, 10, 10, 10, 1, 5},
    };
    for (const Case& c : cases) {
        const auto wl = slicedrag::windowLevel(c.w0, c.l0, c.px, c.py, c.x, c.y);
        EXPECT_EQ(wl[0], c.w) << c.name;
        EXPECT_EQ(wl[1], c.l) << c.name;
    }
    EXPECT_DOUBLE_EQ(slicedrag::zoomedPlaneDepth(100, 50, 200, 120, 100), 100 + 50.0 / 200 * 20 * 5);
    // A zero third argument leaves the depth unchanged instead of dividing by it.
    EXPECT_DOUBLE_EQ(slicedrag::zoomedPlaneDepth(100, 50, 0, 120, 100), 100);
    const Eigen::Vector3d pan = slicedrag::panMove(80, 60, 160, 120, 10, 10, 30, 40);
    EXPECT_TRUE(pan.isApprox(Eigen::Vector3d(-10, 15, 0)));
    EXPECT_DOUBLE_EQ(slicedrag::turnAngle(10, 70, 120), M_PI);
}

// Model point to world: the pose rotates and translates first, then the followed node's frame is
// applied on top.
Eigen::Vector3d worldOf(const slicedrag::Pose& pose, const slicedrag::Frame& frame, const Eigen::Vector3d& model)
{
    return frame.q * (pose.q * model + pose.t) + frame.t;
}

TEST(SliceDrag, TurnAndMoveActInTheWorldWhateverNodeTheObjectFollows)
{
    slicedrag::Pose saved;
    saved.q = Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 0).normalized()));
    saved.t = Eigen::Vector3d(5, -2, 1);
    const Eigen::Vector3d pivot(3, 4, 5), axis(0, 0, 2), delta(1.5, -2, 0);
    const double angle = 0.7;
    // The axis given is (0, 0, 2), not a unit vector, so the expected turn normalises it, and turn
    // must do the same to match.
    const Eigen::Quaterniond worldTurn(Eigen::AngleAxisd(angle, axis.normalized()));
    const std::vector<Eigen::Vector3d> modelPoints = {{0, 0, 0}, {1, 0, 0}, {0, 3, -2}};

    slicedrag::Frame none, rotated;
    rotated.q = Eigen::Quaterniond(Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.3, -1, 0.5).normalized()));
    rotated.t = Eigen::Vector3d(-7, 2, 9);
    // A default frame and a rotated, shifted frame must both give the same world motion, which
    // shows the pose change is worked out through the frame.
    for (const slicedrag::Frame& frame : {none, rotated}) {
        const slicedrag::Pose turned = slicedrag::turn(saved, frame, axis, angle, pivot);
        const slicedrag::Pose moved = slicedrag::move(saved, frame, delta);
        // The composed rotation must stay a unit quaternion, or the model would be scaled as well
        // as turned.
        EXPECT_NEAR(turned.q.norm(), 1.0, 1e-12);
        for (const Eigen::Vector3d& m : modelPoints) {
            const Eigen::Vector3d before = worldOf(saved, frame, m);
            EXPECT_TRUE(worldOf(turned, frame, m).isApprox(worldTurn * (before - pivot) + pivot, 1e-10));
            EXPECT_TRUE(worldOf(moved, frame, m).isApprox(before + delta, 1e-10));
        }
    }
    // A zero axis turns nothing.
    const slicedrag::Pose still = slicedrag::turn(saved, rotated, Eigen::Vector3d::Zero(), angle, pivot);
    // Both the translation and the rotation of the saved pose must come through unchanged.
    EXPECT_TRUE(still.t.isApprox(saved.t));
    EXPECT_TRUE(still.q.isApprox(saved.q));
}

} // namespace
