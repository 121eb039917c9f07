// The slice view's plain computations: edge letters, ruler, wheel steps, slice stepping of
// the cursor, and the copy of a slice into 8-bit pictures, against hand-worked answers.
#include "views/SliceViewMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace sliceview;

namespace {

// axisLabels takes name k for +axis k and name k + 3 for −axis k; with fewer than six names it
// returns empty labels.
const std::vector<std::string> kNames = {"L", "P", "S", "R", "A", "I"}; // +x +y +z -x -y -z

} // namespace

// Each edge is named by the dominant axis of right or up, with its sign, and the opposite edge
// gets the opposite name. Axial: right +x gives L on the right and R on the left; up −y gives A
// (index 4) on top and P below.
TEST(SliceViewEdgeLetters, FollowRightAndUpWithTiesAndFallback)
{
    struct Row
    {
        const char* what;
        double right[3];
        double up[3];
        const char* expected[4]; // right, top, left, bottom
    };
    const std::vector<Row> rows = {
        // The cursor's planes as the scene makes them (normal, up, right = up x normal).
        {"axial, right +x", {1, 0, 0}, {0, -1, 0}, {"L", "A", "R", "P"}},
        {"axial flipped", {-1, 0, 0}, {0, -1, 0}, {"R", "A", "L", "P"}},
        {"sagittal", {0, 1, 0}, {0, 0, 1}, {"P", "S", "A", "I"}},
        {"coronal", {-1, 0, 0}, {0, 0, 1}, {"R", "S", "L", "I"}},
        {"up flipped", {0, 1, 0}, {0, 0, -1}, {"P", "I", "A", "S"}},
        // |x| = |y|: x wins for right; z only when strictly largest.
        {"x/y tie", {0.7071, 0.7071, 0}, {0, 0, 1}, {"L", "S", "R", "I"}},
        {"x/y tie, negative", {-0.7071, -0.7071, 0}, {0, 0, 1}, {"R", "S", "L", "I"}},
        {"z ties y", {0, 0.6, 0.6}, {1, 0, 0}, {"P", "L", "A", "R"}},
        // Up dominated by right's axis: taken again without that component.
        {"g = c fallback", {1, 0, 0}, {0.9, 0.1, -0.3}, {"L", "I", "R", "S"}},
        {"g = c fallback, y", {0, 1, 0}, {0.2, 0.95, 0.1}, {"P", "L", "A", "R"}},
    };
    for (const Row& r : rows) {
        // Labels come back in the order right, top, left, bottom.
        const auto labels = axisLabels(r.right, r.up, kNames);
        for (int e = 0; e < 4; ++e)
            EXPECT_EQ(labels[size_t(e)], r.expected[e]) << r.what << " edge " << e;
    }
    // dominantAxis takes the largest magnitude and gives ties to the lower axis, so z needs a
    // strict lead (0.51 over 0.5).
    EXPECT_EQ(dominantAxis(std::vector<double> {0.5, -0.5, 0.5}.data()), 0);
    EXPECT_EQ(dominantAxis(std::vector<double> {0.1, -0.5, 0.5}.data()), 1);
    EXPECT_EQ(dominantAxis(std::vector<double> {0.1, -0.5, 0.51}.data()), 2);
    // Too few names: nothing to show rather than reading past the list.
    const double right[3] = {1, 0, 0}, up[3] = {0, 1, 0};
    // Two names for six directions: all four labels come back empty.
    const auto none = axisLabels(right, up, {"L", "P"});
    for (const std::string& s : none)
        EXPECT_TRUE(s.empty());
}

TEST(SliceViewRuler, SpacingFromMillimetresPerPixel)
{
    // Millimetres per pixel against tick spacing in mm. The spacing moves from 1 to 5 between 0.16
    // and 0.17, and 0 gives 1.
    const std::vector<std::pair<double, double>> rows = {
        {0.2, 5},
        {0.1, 1},
        {1.0, 15},
        {0.0, 1},
        {0.16, 1},
        {0.17, 5},
        {0.5, 10},
        {2.0, 30},
    };
    for (const auto& r : rows)
        EXPECT_EQ(rulerSpacing(r.first), r.second) << r.first;
}

TEST(SliceViewRuler, TicksStrictlyInsideOnMultiplesOfK)
{
    struct Row
    {
        double lo, hi, K;
        std::vector<double> expected;
    };
    // Ticks are multiples of K strictly between lo and hi. K ≤ 0 or a non-finite bound gives none.
    const std::vector<Row> rows = {
        {-12, 12, 5, {-10, -5, 0, 5, 10}},
        // Edges on multiples of K are excluded.
        {-10, 10, 5, {-5, 0, 5}},
        {0, 15, 5, {5, 10}},
        {-3.5, 3.5, 1, {-3, -2, -1, 0, 1, 2, 3}},
        {-3, 3, 1, {-2, -1, 0, 1, 2}},
        {2, 4, 5, {}},
        {5, 5, 5, {}},
        {0, 10, 0, {}},
        {0, 10, -5, {}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(rulerTicks(r.lo, r.hi, r.K), r.expected) << r.lo << ".." << r.hi << " K " << r.K;
    EXPECT_TRUE(rulerTicks(0, INFINITY, 5).empty());
    EXPECT_TRUE(rulerTicks(NAN, 10, 5).empty());
}

TEST(SliceViewWheel, NotchesAndTouchpadRemainders)
{
    struct Row
    {
        const char* what;
        std::vector<int> deltas;
        std::vector<int> steps;
        int remainder;
    };
    // One notch is 120. add returns whole steps and keeps the rest: for four deltas of 40, the
    // sums 40 and 80 give no step, 120 gives 1 step with 0 kept, and the last 40 is kept. In the
    // turning-back row, 90 then −100 leaves −10.
    const std::vector<Row> rows = {
        {"one notch away", {120}, {1}, 0},
        {"one notch towards", {-120}, {-1}, 0},
        {"two notches at once", {240}, {2}, 0},
        {"touchpad adds up", {40, 40, 40, 40}, {0, 0, 1, 0}, 40},
        {"mixed signs cancel", {100, -60, 80}, {0, 0, 1}, 0},
        {"towards, small", {-50, -50, -50}, {0, 0, -1}, -30},
        {"turning back keeps the sign", {90, -100}, {0, 0}, -10},
        {"notch and a half", {180, 60}, {1, 1}, 0},
    };
    for (const Row& r : rows) {
        // A fresh WheelSteps for each row, so no remainder carries over between rows.
        WheelSteps wheel;
        std::vector<int> steps;
        for (int d : r.deltas)
            steps.push_back(wheel.add(d));
        EXPECT_EQ(steps, r.steps) << r.what;
        EXPECT_EQ(wheel.remainder, r.remainder) << r.what;
    }
}

TEST(SliceViewStepping, CursorMovesAlongTheNormalToTheSlice)
{
    const unsigned dims[3] = {10, 20, 30};
    const double spacing[3] = {0.5, 2.0, 1.25};
    const double origin[3] = {-4, 10, 100};
    const double P[3] = {1, 20, 110};
    const double s = std::sqrt(0.5);
    struct Row
    {
        const char* what;
        int i, o;
        double n[3];
        bool moves;
        double expected[3];
    };
    // cursorForSlice moves P along n until coordinate o equals origin + i·spacing. For x slice 3
    // that is −4 + 3·0.5 = −2.5. In the oblique row the target z is 100 + 4·1.25 = 105, which is 5
    // below P, so t = −5/s and x moves by t·s = −5, to −4.
    const std::vector<Row> rows = {
        {"x slice 3", 3, 0, {-1, 0, 0}, true, {-2.5, 20, 110}},
        {"y slice 19 (last)", 19, 1, {0, -1, 0}, true, {1, 48, 110}},
        {"z slice 0", 0, 2, {0, 0, 1}, true, {1, 20, 100}},
        {"oblique: along the normal", 4, 2, {s, 0, s}, true, {1 - 5, 20, 105}},
        {"negative index", -1, 2, {0, 0, 1}, false, {}},
        {"index at dims", 30, 2, {0, 0, 1}, false, {}},
        {"plane along the axis", 2, 2, {1, 0, 1e-7}, false, {}},
        {"orientation 3", 0, 3, {0, 0, 1}, false, {}},
    };
    for (const Row& r : rows) {
        // out is pre-filled with 7, so a refused case is seen to write nothing.
        double out[3] = {7, 7, 7};
        EXPECT_EQ(cursorForSlice(r.i, r.o, dims, spacing, origin, P, r.n, out), r.moves) << r.what;
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(out[a], r.moves ? r.expected[a] : 7.0, 1e-9) << r.what << " axis " << a;
        if (r.moves) {
            // sliceIndexAt maps the new cursor back to the slice it was asked for.
            EXPECT_EQ(sliceIndexAt(out[r.o], origin[r.o], spacing[r.o]), r.i) << r.what;
        }
    }
    // (101.9 − 100)/1.25 = 1.52, which rounds to 2; spacing 0 gives 0.
    EXPECT_EQ(sliceIndexAt(101.9, 100, 1.25), 2);
    EXPECT_EQ(sliceIndexAt(5, 5, 0), 0);
}

TEST(SliceViewExtraction, WindowTableEndsAndStep)
{
    // One entry per int16 value, at index v + 32768.
    std::vector<uint8_t> table(65536);
    auto at = [&table](int v) { return int(table[size_t(v + 32768)]); };
    // Window 100, level 50: ends 0 and 100.
    windowTable(100, 50, table.data());
    EXPECT_EQ(at(-32768), 0);
    EXPECT_EQ(at(0), 0);
    EXPECT_EQ(at(1), 2);
    EXPECT_EQ(at(50), 127);
    EXPECT_EQ(at(99), 252);
    EXPECT_EQ(at(100), 255);
    EXPECT_EQ(at(32767), 255);
    // Odd window: integer halving, ends 40 and 60.
    windowTable(21, 50, table.data());
    EXPECT_EQ(at(40), 0);
    EXPECT_EQ(at(41), 12);
    EXPECT_EQ(at(59), 242);
    EXPECT_EQ(at(60), 255);
    // Window 0 and 1: the ends coincide; a step at the level, no division by zero.
    for (int w : {0, 1, -4}) {
        windowTable(w, 7, table.data());
        EXPECT_EQ(at(6), 0) << w;
        EXPECT_EQ(at(7), 255) << w;
        EXPECT_EQ(at(-32768), 0) << w;
        EXPECT_EQ(at(32767), 255) << w;
    }
    // Monotone everywhere for a normal window.
    windowTable(4000, -1000, table.data());
    for (size_t i = 1; i < table.size(); ++i)
        ASSERT_LE(table[i - 1], table[i]) << i;
}

TEST(SliceViewExtraction, IndexVolumeSlicesInEveryOrientation)
{
    // 4 x 3 x 2 voxels holding their own offset i + 4 j + 12 k.
    const unsigned dims[3] = {4, 3, 2};
    std::vector<int16_t> volume(24), mask(24);
    for (int n = 0; n < 24; ++n) {
        volume[size_t(n)] = int16_t(n);
        // Multiples of 3 get label 0; the others get n % 5 − 2, from −2 to 2.
        mask[size_t(n)] = int16_t(n % 3 == 0 ? 0 : n % 5 - 2); // 0, negative and positive labels
    }
    const double spacing[3] = {0.5, 2, 3};
    const double origin[3] = {-1, 5, 7};
    struct Row
    {
        int o, s;
        unsigned w, h;
        double sp[2], org[2];
    };
    // Each row gives orientation, slice, picture size, and 2D spacing and origin from the other
    // two axes in increasing order. For example, orientation 0 uses y and z: 3×2 pixels, spacing
    // (2, 3), origin (5, 7).
    const std::vector<Row> rows = {
        {0, 2, 3, 2, {2, 3}, {5, 7}},
        {1, 1, 4, 2, {0.5, 3}, {-1, 7}},
        {2, 1, 4, 3, {0.5, 2}, {-1, 5}},
    };
    // The table keeps the value's low byte, so grey equals the voxel value 0..23.
    std::vector<uint8_t> identity(65536);
    for (int v = -32768; v <= 32767; ++v)
        identity[size_t(v + 32768)] = uint8_t(v & 0xff);
    for (const Row& r : rows) {
        const SliceGeometry g = sliceGeometry(r.o, dims, spacing, origin);
        ASSERT_EQ(g.width, r.w) << r.o;
        ASSERT_EQ(g.height, r.h) << r.o;
        for (int a = 0; a < 2; ++a) {
            EXPECT_EQ(g.spacing[a], r.sp[a]) << r.o;
            EXPECT_EQ(g.origin[a], r.org[a]) << r.o;
        }
        std::vector<int16_t> copy(r.w * r.h, -1);
        std::vector<uint8_t> grey(r.w * r.h, 1), labels(r.w * r.h, 1);
        ASSERT_TRUE(copySlice(volume.data(), dims, r.o, r.s, copy.data()));
        ASSERT_TRUE(windowSlice(volume.data(), dims, r.o, r.s, identity.data(), grey.data()));
        ASSERT_TRUE(maskSlice(mask.data(), dims, r.o, r.s, labels.data()));
        for (unsigned b = 0; b < r.h; ++b) {
            for (unsigned a = 0; a < r.w; ++a) {
                // Pixel (a, b) is voxel (s, a, b), (a, s, b) or (a, b, s).
                int ijk[3];
                ijk[r.o] = r.s;
                ijk[g.axes[0]] = int(a);
                ijk[g.axes[1]] = int(b);
                const int voxel = ijk[0] + 4 * ijk[1] + 12 * ijk[2];
                const size_t px = b * r.w + a;
                EXPECT_EQ(copy[px], voxel) << r.o << " pixel " << a << "," << b;
                EXPECT_EQ(grey[px], voxel) << r.o << " pixel " << a << "," << b;
                // The label picture is 255 for positive labels and 0 for zero and negative ones.
                EXPECT_EQ(labels[px], mask[size_t(voxel)] > 0 ? 255 : 0) << r.o << " pixel " << a << "," << b;
            }
        }
        // Slices outside the axis write nothing.
        for (int bad : {-1, int(dims[r.o])}) {
            std::vector<uint8_t> untouched(r.w * r.h, 9);
            // untouched is filled with 9 and must still hold only 9s after both calls.
            EXPECT_FALSE(windowSlice(volume.data(), dims, r.o, bad, identity.data(), untouched.data())) << bad;
            EXPECT_FALSE(maskSlice(mask.data(), dims, r.o, bad, untouched.data())) << bad;
            EXPECT_EQ(untouched, std::vector<uint8_t>(r.w * r.h, 9)) << bad;
        }
    }
    // Orientation 3 gives an empty geometry, and copySlice refuses it.
    EXPECT_EQ(sliceGeometry(3, dims, spacing, origin).width, 0u);
    int16_t sink[24];
    EXPECT_FALSE(copySlice(volume.data(), dims, 3, 0, sink));
}
