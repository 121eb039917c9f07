/*
 * Checks VolumeObject, which holds a short volume image together with its geometry, axis names,
 * intensity range, optional gradient, place in a larger whole and list of masks. setImage comes
 * first for the other calls. It takes spacing and origin, keeps the direction on the volume and
 * resets the image's own to identity, and derives window, level and iso value. It also computes a
 * gradient when the static CPU switch is on, and keeps or drops masks by their size. Later groups
 * cover world-to-voxel rounding, offsets, slices, reorientation to patient space, contour filling
 * on a slice, and the mask list's signals and ownership.
 */
#include "scene/images/VolumeObject.h"

#include "VolumeTestImages.h"
#include "log/Log.h"
#include "scene/annotations/Contour.h"
#include "scene/images/VolumeMask.h"

#include "itkCovariantVector.h"
#include "itkMetaDataObject.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace voltest;

namespace {

using Rows = std::array<std::array<double, 3>, 3>;

// Direction rows with the six axis names expected from them: the three plus names first, then the
// three minus names.
struct DirectionCase
{
    const char* name;
    Rows rows;
    std::vector<std::string> axisNames;
};

// Component of a unit vector at 45 degrees, which gives exact ties between two rows.
const double kHalf = std::sqrt(0.5);

// Identity names the plus sides L, P and S, the LPS patient convention. As these cases show, each
// column takes its letter from the row and sign of its dominant component.
const DirectionCase kDirectionCases[] = {
    {"identity", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {"+X(L)", "+Y(P)", "+Z(S)", "-X(R)", "-Y(A)", "-Z(I)"}},
    {"first axis along -x", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {"+X(R)", "+Y(P)", "+Z(S)", "-X(L)", "-Y(A)", "-Z(I)"}},
    // Columns: axis 0 along +y, axis 1 along +z, axis 2 along -x.
    {"permuted", {{{0, 0, -1}, {1, 0, 0}, {0, 1, 0}}}, {"+X(P)", "+Y(S)", "+Z(R)", "-X(A)", "-Y(I)", "-Z(L)"}},
    // Column 0 (0.7, 0.7, 0) ties to row 0; column 1 (-0.7, 0.7, 0) ties to row 0, negative.
    {"diagonal ties to lower row", {{{kHalf, -kHalf, 0}, {kHalf, kHalf, 0}, {0, 0, 1}}},
        {"+X(L)", "+Y(R)", "+Z(S)", "-X(R)", "-Y(L)", "-Z(I)"}},
};

// Compares three doubles to a Vec3 within a tolerance and names the axis that fails.
void expectVec(const double* got, Vec3 want, double tol = 1e-12)
{
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(got[a], want[a], tol) << "axis " << a;
}

} // namespace

TEST(VolumeImage, SetImageTakesGeometryAndNamesAxesFromDirection)
{
    const Dims dims {4, 3, 2};
    const Vec3 spacing {0.5, 2, 3}, origin {-10, 5, 7};
    for (const auto& c : kDirectionCases) {
        SCOPED_TRACE(c.name);
        const DirectionMatrix direction = directionFromRows(c.rows);
        auto image = makeImage(dims, spacing, origin, direction);
        VolumeObject volume;
        volume.setImage(image);

        EXPECT_EQ(volume.getImage().GetPointer(), image.GetPointer()); // shared, not copied
        EXPECT_EQ(volume.width(), 4u);
        EXPECT_EQ(volume.height(), 3u);
        EXPECT_EQ(volume.depth(), 2u);
        expectVec(volume.getSpacing(), spacing);
        expectVec(volume.getOrigin(), origin);
        expectVec(volume.getPatientOrigin(), origin); // the file's origin, where both meet
        // The box stands axis-aligned whatever the direction says.
        const double* corners = volume.getBBX();
        // Corners lie half a voxel outside the outer centres: x runs from -10 - 0.25 = -10.25 to
        // -10 + 4 * 0.5 - 0.25 = -8.25, y from 5 - 1 = 4 to 5 + 6 - 1 = 10, and z from 7 - 1.5 =
        // 5.5 to 7 + 6 - 1.5 = 11.5. Corner n starts at offset 3n with x changing fastest, so
        // offset 21 is corner 7, with every axis high.
        expectVec(corners + 0, {-10.25, 4, 5.5});
        expectVec(corners + 3, {-8.25, 4, 5.5});
        expectVec(corners + 6, {-10.25, 10, 5.5});
        expectVec(corners + 12, {-10.25, 4, 11.5});
        expectVec(corners + 21, {-8.25, 10, 11.5});
        // The saved cursor starts at the box centre: (-10.25 - 8.25) / 2 = -9.25, (4 + 10) / 2 = 7
        // and (5.5 + 11.5) / 2 = 8.5.
        expectVec(volume.getSavedCursorPos(), {-9.25, 7, 8.5});

        for (int r = 0; r < 3; ++r)
            for (int col = 0; col < 3; ++col) {
                // The volume keeps the direction it was given, while the shared image is reset to
                // identity.
                EXPECT_EQ(volume.getDirections()(r, col), c.rows[r][col]);
                EXPECT_EQ(image->GetDirection()(r, col), r == col ? 1.0 : 0.0);
            }
        EXPECT_EQ(volume.getAxisNames(), c.axisNames);
    }
}

TEST(VolumeImage, ZeroDirectionColumnSwapsLettersLikeANegativeOne)
{
    VolumeObject volume;
    // The first column is all zero, with no positive component, so the x letters come out as they
    // do for -1.
    volume.updateAxisNames(directionFromRows({{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
    EXPECT_EQ(volume.getAxisNames(), (std::vector<std::string> {"+X(R)", "+Y(P)", "+Z(S)", "-X(L)", "-Y(A)", "-Z(I)"}));
}

TEST(VolumeImage, AxisNamePermutationFlipAndDirectForms)
{
    VolumeObject volume;
    // Slots take axis 2, then 0, then 1, and the minus names follow in the same order.
    volume.updateAxisNames(2, 0, 1);
    EXPECT_EQ(volume.getAxisNames(), (std::vector<std::string> {"+Z(S)", "+X(L)", "+Y(P)", "-Z(I)", "-X(R)", "-Y(A)"}));
    // Flipping slot 1 swaps its plus and minus names, which sit in slots 1 and 4.
    volume.flipAxisName(1);
    EXPECT_EQ(volume.getAxisNames()[1], "-X(R)");
    EXPECT_EQ(volume.getAxisNames()[4], "+X(L)");
    // Arguments come in plus/minus pairs per axis and are stored as all plus names, then all minus
    // names.
    volume.updateAxisNames("a+", "a-", "b+", "b-", "c+", "c-");
    EXPECT_EQ(volume.getAxisNames(), (std::vector<std::string> {"a+", "b+", "c+", "a-", "b-", "c-"}));

    // Snapshot for the three bad inputs below: an axis index of 3, a flip of -1 and a list of only
    // five names, each of which must be ignored.
    const auto before = volume.getAxisNames();
    volume.updateAxisNames(0, 3, 1); // no axis 3
    volume.flipAxisName(-1);
    volume.copyAxisNames({"only", "five", "names", "are", "here"});
    EXPECT_EQ(volume.getAxisNames(), before);
}

TEST(VolumeImage, IntensityRangeSetsIsoWindowAndLevel)
{
    struct Case
    {
        const char* name;
        short minimum, maximum;
        int window, level;
        short iso;
    };
    // Window is max - min and level is (min + max) / 2 in int division. Each iso value here equals
    // min + (max - min) / 10 truncated toward zero, e.g. -1024 + 409.5 = -614.5 gives -614, and
    // -32768 + 6553.5 = -26214.5 gives -26214.
    const Case cases[] = {
        {"CT range", -1024, 3071, 4095, 1023, -614},
        {"negative odd sum truncates towards zero", -3, 0, 3, -1, -2},
        {"flat", 5, 5, 0, 5, 5},
        {"full short range", -32768, 32767, 65535, 0, -26214},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One voxel holds the minimum, one the maximum and all others the midpoint, so each
        // extreme occurs once.
        auto image = makeImage({3, 3, 3}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [&](int i, int j, int k) {
            if (i == 2 && j == 1 && k == 0)
                return c.minimum;
            if (i == 0 && j == 2 && k == 2)
                return c.maximum;
            return short((int(c.minimum) + int(c.maximum)) / 2);
        });
        VolumeObject volume;
        QSignalSpy modified(&volume, &SceneObject::modified);
        volume.setImage(image);
        int range[2];
        volume.getIntensityRange(range);
        // getIntensityRange writes the maximum first and the minimum second.
        EXPECT_EQ(range[0], c.maximum);
        EXPECT_EQ(range[1], c.minimum);
        EXPECT_EQ(volume.getWindowLevel()[0], c.window);
        EXPECT_EQ(volume.getWindowLevel()[1], c.level);
        EXPECT_EQ(volume.getISOValue(), c.iso);
        // setImage derives these values without emitting modified.
        EXPECT_EQ(modified.count(), 0);
    }
}

// The range is scanned in blocks of 32 voxels and a tail: an extreme in any lane of a block,
// in the last whole block or in the tail must count, and so must one in the first voxel.
TEST(VolumeImage, IntensityRangeWhereverTheExtremesLie)
{
    const int nx = 7, ny = 5, nz = 3; // 105 voxels: three blocks and a tail of nine
    // Lanes 0, 1, 7, 8 and 31 of the first block, the edges of later blocks (32, 63, 64, 95), and
    // the first and last tail voxels (96, 104).
    const int places[] = {0, 1, 7, 8, 31, 32, 63, 64, 95, 96, 104};
    for (int low : places)
        for (int high : places) {
            if (low == high)
                continue;
            auto image = makeImage({nx, ny, nz}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [&](int i, int j, int k) {
                const int at = (k * ny + j) * nx + i;
                // The filler (at * 37) % 200 - 100 stays within -100..99, strictly between the
                // planted -2000 and 3000.
                return short(at == low ? -2000 : at == high ? 3000 : (at * 37) % 200 - 100);
            });
            VolumeObject volume;
            volume.setImage(image);
            int range[2];
            volume.getIntensityRange(range);
            EXPECT_EQ(range[0], 3000) << "greatest at " << high << ", least at " << low;
            EXPECT_EQ(range[1], -2000) << "greatest at " << high << ", least at " << low;
        }
}

TEST(VolumeImage, NullOrUnallocatedImageChangesNothing)
{
    VolumeObject volume;
    volume.setImage(makeImage({2, 2, 2}));
    const auto held = volume.getImage();

    // A null pointer and an image with a region but no buffer are each ignored, so the first image
    // and its width stay.
    volume.setImage(VolumeImagePointer());
    auto unallocated = VolumeImageType::New();
    VolumeImageType::RegionType region;
    region.SetSize({{5, 5, 5}});
    unallocated->SetRegions(region);
    volume.setImage(unallocated);

    EXPECT_EQ(volume.getImage(), held);
    EXPECT_EQ(volume.width(), 2u);
}

// A volume's place in the whole it was cut from stays until its next image, which makes it
// its own whole again; a place that would put it outside the whole is refused with one line.
TEST(VolumeImage, APlaceInTheWholeLastsUntilTheNextImageAndMustLieInside)
{
    VolumeObject volume;
    volume.setImage(makeImage({4, 3, 2}));
    // Start index and whole dims packed into one vector of six for comparison.
    const auto place = [&volume]() {
        return std::vector<int> {volume.getStartInWhole()[0], volume.getStartInWhole()[1], volume.getStartInWhole()[2],
            int(volume.getWholeDims()[0]), int(volume.getWholeDims()[1]), int(volume.getWholeDims()[2])};
    };
    EXPECT_EQ(place(), std::vector<int>({0, 0, 0, 4, 3, 2}));
    const int start[3] = {5, 0, 1};
    const unsigned whole[3] = {9, 3, 6};
    // Fits, because 5 + 4 = 9, 0 + 3 = 3 and 1 + 2 = 3 stay within 9, 3 and 6.
    volume.setPlaceInWhole(start, whole);
    EXPECT_EQ(place(), std::vector<int>({5, 0, 1, 9, 3, 6}));

    const struct
    {
        const char* what;
        int start[3];
        unsigned whole[3];
    } outside[] = {
        {"before the first voxel", {0, -1, 0}, {9, 9, 9}},
        {"past the last voxel", {6, 0, 0}, {9, 9, 9}},
        {"a whole smaller than the volume", {0, 0, 0}, {4, 2, 2}},
    };
    // A start of -1, a start of 6 whose width 4 ends at 10 > 9, and a whole only 2 high against
    // the volume's 3: each logs exactly one line and keeps the last accepted place.
    for (const auto& r : outside) {
        SCOPED_TRACE(r.what);
        const uint32_t lines = tarvex::log::lineCount();
        volume.setPlaceInWhole(r.start, r.whole);
        EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
        EXPECT_EQ(place(), std::vector<int>({5, 0, 1, 9, 3, 6}));
    }

    volume.setImage(makeImage({2, 2, 2}));
    EXPECT_EQ(place(), std::vector<int>({0, 0, 0, 2, 2, 2}));
}

// A volume set up with the two-argument form never saw a direction: it must still carry a
// valid (identity) one, so that reorientation and file writers get a usable geometry.
TEST(VolumeImage, TwoArgumentSetImageKeepsIdentityDirectionAndStoresGradient)
{
    // The image's direction flips x, but the two-argument form does not take it over.
    auto image = makeImage({4, 3, 5}, {1, 1, 1}, {0, 0, 0}, directionFromRows({{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
    auto grad = VolumeGradientType::New();
    grad->SetRegions(image->GetLargestPossibleRegion());
    grad->Allocate();

    VolumeObject volume;
    // The given gradient is stored as is.
    volume.setImage(image, grad);
    EXPECT_EQ(volume.getGrad(), grad);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(volume.getDirections()(r, c), r == c ? 1.0 : 0.0);
            EXPECT_EQ(image->GetDirection()(r, c), r == c ? 1.0 : 0.0);
        }
    EXPECT_EQ(volume.getAxisNames()[0], "+X(L)");

    // With identity direction, reorientation keeps the voxel order, so (3,2,4) still holds its own
    // encoded value.
    auto reoriented = volume.getReorientedImage();
    ASSERT_TRUE(reoriented);
    EXPECT_EQ(reoriented->GetPixel({{3, 2, 4}}), encode(3, 2, 4));
}

TEST(VolumeImage, WorldToVoxelRoundsHalvesAwayFromZero)
{
    // Voxel centres at x = -5 + 2i (i < 4), y = 2 + 0.5j (j < 3), z = 10 + k (k < 5).
    VolumeObject volume;
    volume.setImage(makeImage({4, 3, 5}, {2, 0.5, 1}, {-5, 2, 10}));

    struct Case
    {
        const char* name;
        Vec3 xyz;
        int result;
        std::array<int, 3> ijk; // for inside points
    };
    // Traces: (-2 + 5) / 2 = 1.5 rounds to 2, (2.25 - 2) / 0.5 = 0.5 to 1 and (12.5 - 10) / 1 =
    // 2.5 to 3. Near the faces, (-5.99 + 5) / 2 = -0.495 rounds to 0 and (1.99 + 5) / 2 = 3.495 to
    // 3. A half voxel beyond the last x gives 3.5, which rounds to 4, equal to the width.
    const Case cases[] = {
        {"voxel centre", {-3, 3, 13}, 0, {1, 2, 3}},
        {"positive halves round up", {-2, 2.25, 12.5}, 0, {2, 1, 3}},
        {"just inside the low faces", {-5.99, 1.76, 9.51}, 0, {0, 0, 0}},
        {"just inside the high faces", {1.99, 3.24, 14.49}, 0, {3, 2, 4}},
        // -0.5 voxel rounds to -1 (an image library's floor(x + 0.5) would give 0).
        {"half voxel below x", {-6, 2, 10}, -1, {}},
        {"half voxel below y", {-5, 1.75, 10}, -1, {}},
        {"half voxel below z", {-5, 2, 9.5}, -1, {}},
        {"half voxel beyond last x", {2, 2, 10}, -1, {}},
        {"half voxel beyond last y", {-5, 3.25, 10}, -1, {}},
        {"half voxel beyond last z", {-5, 2, 14.5}, -1, {}},
        {"far negative", {-1e12, 2, 10}, -1, {}},
        {"not a number", {std::nan(""), 2, 10}, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sentinels show which outputs a call writes; for an outside point, value must still be
        // set to 0.
        int ijk[3] = {77, 77, 77};
        int value = 12345;
        EXPECT_EQ(volume.xyz2ijkv(c.xyz.data(), ijk, value), c.result);
        if (c.result == 0) {
            EXPECT_EQ(ijk[0], c.ijk[0]);
            EXPECT_EQ(ijk[1], c.ijk[1]);
            EXPECT_EQ(ijk[2], c.ijk[2]);
            EXPECT_EQ(value, encode(c.ijk[0], c.ijk[1], c.ijk[2]));
        } else {
            EXPECT_EQ(value, 0);
        }
    }

    // The axes after the first one outside are left as they were.
    int ijk[3] = {77, 77, 77};
    int value = 1;
    const double outsideInX[3] = {100, 3, 13};
    // x comes out as 52.5 and rounds to 53, which is outside, so j and k are never written.
    EXPECT_EQ(volume.xyz2ijkv(outsideInX, ijk, value), -1);
    EXPECT_EQ(ijk[1], 77);
    EXPECT_EQ(ijk[2], 77);

    VolumeObject empty;
    const double anywhere[3] = {0, 0, 0};
    // A volume with no image treats every point as outside.
    EXPECT_EQ(empty.xyz2ijkv(anywhere, ijk, value), -1);
}

TEST(VolumeImage, OffsetsMatchTheImageBufferAndRoundTrip)
{
    auto image = makeImage({4, 3, 5});
    VolumeObject volume;
    volume.setImage(image);
    for (int k = 0; k < 5; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i) {
                const int ijk[3] = {i, j, k};
                // With x fastest the offset is (k * 3 + j) * 4 + i, the same as the image
                // library's ComputeOffset.
                const size_t offset = volume.ind2Offset(ijk);
                EXPECT_EQ(offset, size_t(image->ComputeOffset({{i, j, k}})));
                EXPECT_EQ(image->GetBufferPointer()[offset], encode(i, j, k));
                int back[3];
                // offset2Ind turns the offset back into the same index.
                volume.offset2Ind(offset, back);
                EXPECT_EQ(back[0], i);
                EXPECT_EQ(back[1], j);
                EXPECT_EQ(back[2], k);
            }
}

TEST(VolumeImage, SlicesKeepTheRemainingAxesInIncreasingOrder)
{
    const Dims dims {4, 3, 5};
    VolumeObject volume;
    // A permuted direction, to show that slices follow voxel axes, not patient axes.
    volume.setImage(makeImage(dims, {1, 2, 3}, {0, 0, 0}, directionFromRows({{{0, 0, -1}, {1, 0, 0}, {0, 1, 0}}})));
    // The two in-plane axes of each orientation in increasing order: slice x runs along u and
    // slice y along v.
    const int u[3] = {1, 0, 0}, v[3] = {2, 2, 1};
    for (int o = 0; o < 3; ++o) {
        for (int index = 0; index < int(dims[o]); ++index) {
            SCOPED_TRACE("orientation " + std::to_string(o) + " index " + std::to_string(index));
            auto slice = volume.getImageSlice(o, index);
            ASSERT_TRUE(slice);
            const auto size = slice->GetLargestPossibleRegion().GetSize();
            ASSERT_EQ(size[0], dims[u[o]]);
            ASSERT_EQ(size[1], dims[v[o]]);
            for (unsigned y = 0; y < size[1]; ++y)
                for (unsigned x = 0; x < size[0]; ++x) {
                    int ijk[3];
                    ijk[o] = index;
                    ijk[u[o]] = int(x);
                    ijk[v[o]] = int(y);
                    ASSERT_EQ(slice->GetPixel({{x, y}}), encode(ijk[0], ijk[1], ijk[2]));
                }
        }
        // Indices one step past either end give null, as do orientation 3 and a volume with no
        // image below.
        EXPECT_FALSE(volume.getImageSlice(o, -1));
        EXPECT_FALSE(volume.getImageSlice(o, int(dims[o])));
    }
    EXPECT_FALSE(volume.getImageSlice(3, 0));
    EXPECT_FALSE(VolumeObject().getImageSlice(0, 0));
}

TEST(VolumeImage, ReorientationResamplesToIdentityWithoutChangingTheVolume)
{
    struct Case
    {
        const char* name;
        Rows rows;
    };
    const Case cases[] = {
        {"flipped x", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
        {"permuted and flipped", {{{0, 0, -1}, {1, 0, 0}, {0, 1, 0}}}},
        {"all flipped", {{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}}},
    };
    const Dims dims {4, 3, 5};
    const Vec3 spacing {1, 2, 3}, origin {7, -2, 4};
    // The patient frame as read, and one standing apart from the scene's placement (a cut).
    const Vec3 apart {-31, 12.5, 60};
    for (const auto& c : cases)
        for (const bool moved : {false, true}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(moved ? "patient origin apart" : "patient origin as read");
            auto image = makeImage(dims, spacing, origin, directionFromRows(c.rows));
            VolumeObject volume;
            volume.setImage(image);
            if (moved)
                volume.setPatientOrigin(apart.data());
            // The frame the output must agree with: the origin as read, or the one given to
            // setPatientOrigin.
            const Vec3 patient = moved ? apart : origin;
            auto out = volume.getReorientedImage();
            ASSERT_TRUE(out);
            // A new image each time; the input is not resampled in place.
            EXPECT_NE(out.GetPointer(), image.GetPointer());
            for (int r = 0; r < 3; ++r)
                for (int col = 0; col < 3; ++col) {
                    EXPECT_NEAR(out->GetDirection()(r, col), r == col ? 1.0 : 0.0, 1e-12);
                    EXPECT_EQ(image->GetDirection()(r, col), r == col ? 1.0 : 0.0); // volume untouched
                }
            // 4 * 3 * 5 = 60: the output keeps the voxel count and only the order changes.
            ASSERT_EQ(out->GetLargestPossibleRegion().GetNumberOfPixels(), 60u);

            // Every output voxel must hold the input voxel at the same patient position:
            // p = patient origin + D * diag(spacing) * index in the input.
            const auto outSize = out->GetLargestPossibleRegion().GetSize();
            for (unsigned k = 0; k < outSize[2]; ++k)
                for (unsigned j = 0; j < outSize[1]; ++j)
                    for (unsigned i = 0; i < outSize[0]; ++i) {
                        itk::Point<double, 3> p;
                        out->TransformIndexToPhysicalPoint({{i, j, k}}, p);
                        int src[3];
                        for (int a = 0; a < 3; ++a) {
                            double d = 0; // (D^T (p - origin))_a / spacing_a
                            for (int r = 0; r < 3; ++r)
                                d += c.rows[r][a] * (p[r] - patient[r]);
                            // D is orthonormal here, so its transpose inverts it. The rounding and
                            // bounds checks require each output voxel to land on an input voxel
                            // inside the volume.
                            src[a] = int(std::lround(d / spacing[a]));
                            ASSERT_GE(src[a], 0);
                            ASSERT_LT(src[a], int(dims[a]));
                        }
                        ASSERT_EQ(out->GetPixel({{i, j, k}}), encode(src[0], src[1], src[2]));
                    }
            // The input's voxels keep their encoded values through reorientation.
            EXPECT_EQ(image->GetPixel({{1, 2, 3}}), encode(1, 2, 3));
            expectVec(volume.getOrigin(), origin); // the views' placement stays
        }
}

TEST(VolumeImage, FailedReorientationReturnsNull)
{
    VolumeObject volume;
    EXPECT_FALSE(volume.getReorientedImage()); // no image
    volume.setImage(makeImage({3, 3, 3}));
    // An all-zero direction cannot be inverted, so no reoriented image comes back.
    volume.setDirections(directionFromRows({{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}})); // singular
    EXPECT_FALSE(volume.getReorientedImage());
    EXPECT_TRUE(volume.getImage()); // the volume keeps its image
}

TEST(VolumeImage, TagValuesAreStringsOfTheImageDictionary)
{
    auto image = makeImage({2, 2, 2});
    auto& dict = image->GetMetaDataDictionary();
    itk::EncapsulateMetaData<std::string>(dict, "0010|0010", "Doe^Jane");
    itk::EncapsulateMetaData<int>(dict, "0020|0011", 7);
    VolumeObject volume;
    // Before any image there is no dictionary to read, so the tag is empty.
    EXPECT_EQ(volume.getTagValue("0010|0010"), "");
    volume.setImage(image);
    EXPECT_EQ(volume.getTagValue("0010|0010"), "Doe^Jane");
    EXPECT_EQ(volume.getTagValue("0020|0011"), ""); // not a string
    EXPECT_EQ(volume.getTagValue("0008|0060"), ""); // missing
}

TEST(VolumeImage, SavedCameraPositions)
{
    VolumeObject volume;
    // Element 3 of a saved camera position reads -1 until something is saved. Saving stores the
    // eye point in 0..2 and the last argument in 3.
    EXPECT_EQ(volume.getSavedCamPos(1)[3], -1.0);
    const double eye[3] = {1, 2, 3};
    volume.saveCamPos(1, eye, 40);
    expectVec(volume.getSavedCamPos(1), {1, 2, 3});
    EXPECT_EQ(volume.getSavedCamPos(1)[3], 40);
    EXPECT_EQ(volume.getSavedCamPos(0)[3], -1.0);
    volume.saveCamPos(3, eye, 5); // no such orientation: ignored
    // Orientation 2 still reads as unsaved after the refused call.
    EXPECT_EQ(volume.getSavedCamPos(2)[3], -1.0);
}

// ---- CPU gradient ---------------------------------------------------------------------------

class VolumeGradient : public ::testing::Test
{
protected:
    // The CPU gradient switch is static, so turning it off after each test keeps it from leaking
    // into later ones.
    void TearDown() override { VolumeObject::calGradInCpuOnOff(false); }
};

TEST_F(VolumeGradient, UnitVectorsOnARampAndZeroInFlatRegions)
{
    VolumeObject::calGradInCpuOnOff(true);
    VolumeObject ramp;
    ramp.setImage(
        makeImage({9, 9, 9}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int i, int, int) { return short(10 * i); }));
    ASSERT_TRUE(ramp.getGrad());
    const auto g = ramp.getGrad()->GetPixel({{4, 4, 4}});
    EXPECT_NEAR(g[0], 1.0, 1e-5);
    EXPECT_NEAR(g[1], 0.0, 1e-5);
    EXPECT_NEAR(g[2], 0.0, 1e-5);

    VolumeObject flat;
    flat.setImage(
        makeImage({6, 6, 6}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int, int, int) { return short(7); }));
    ASSERT_TRUE(flat.getGrad());
    // Flat data gives zero differences everywhere; the vectors must stay zero rather than become a
    // normalised 0 / 0.
    const auto* vectors = flat.getGrad()->GetBufferPointer();
    for (size_t n = 0; n < 216; ++n)
        for (int a = 0; a < 3; ++a)
            ASSERT_EQ(vectors[n][a], 0.0f) << "voxel " << n; // NaN would fail too
}

TEST_F(VolumeGradient, OnlyWhenSwitchedOnAndDeeperThanTwoSlices)
{
    VolumeObject off;
    off.setImage(makeImage({4, 4, 4}));
    EXPECT_FALSE(off.getGrad());

    VolumeObject::calGradInCpuOnOff(true);
    VolumeObject thin;
    // Depth 2 is too thin, so there is no gradient even with the switch on.
    thin.setImage(makeImage({4, 4, 2}));
    EXPECT_FALSE(thin.getGrad());
}

TEST_F(VolumeGradient, ProgressIsReportedAndAStopLeavesNoNewGradient)
{
    VolumeObject::calGradInCpuOnOff(true);
    auto image = makeImage({8, 7, 6}, {0.5, 0.6, 2}, {1, 2, 3}, identityDirection(),
        [](int i, int j, int k) { return short(i * i - 3 * j + 5 * k); });
    std::vector<double> shares;
    VolumeObject volume;
    // The callback receives the share done and returns whether to go on; the last share reported
    // must be 1.0.
    volume.setImage(image, [&](double done) {
        shares.push_back(done);
        return true;
    });
    ASSERT_TRUE(volume.getGrad());
    ASSERT_FALSE(shares.empty());
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);
    // The gradient image stands where the volume does.
    EXPECT_EQ(volume.getGrad()->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
    EXPECT_EQ(volume.getGrad()->GetSpacing(), image->GetSpacing());
    EXPECT_EQ(volume.getGrad()->GetOrigin(), image->GetOrigin());

    VolumeObject stopped;
    // Refusing at once keeps the new image but leaves no gradient.
    stopped.setImage(image, [](double) { return false; });
    EXPECT_TRUE(stopped.getImage());
    EXPECT_FALSE(stopped.getGrad());
}

// A volume holding gradient A takes a new image of A's size: A belongs to the old voxels and
// must not be drawn with the new ones, whether a new gradient is computed, stopped, refused
// for a thin image or not asked for. The two-argument setImage stores what it is given.
TEST_F(VolumeGradient, TheGradientOfTheOldVoxelsNeverStaysWithNewOnes)
{
    struct Case
    {
        const char* name;
        bool cpu;
        unsigned depth;
        bool stop;
        bool expectNew;
    };
    // Each case first installs the stale +z gradient with a same-size image, then sets a new image
    // under the case's switch and stop flag.
    const Case cases[] = {
        {"computed", true, 6, false, true},
        {"stopped at once", true, 6, true, false},
        {"thin image", true, 2, false, false},
        {"CPU gradient off", false, 6, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Off while the stale gradient is installed, so only the two-argument form supplies it.
        VolumeObject::calGradInCpuOnOff(false);
        const auto old = makeImage({5, 4, c.depth});
        auto stale = VolumeGradientType::New();
        stale->SetRegions(old->GetLargestPossibleRegion());
        stale->Allocate();
        VolumeGradientType::PixelType up;
        up[0] = 0;
        up[1] = 0;
        up[2] = 1;
        stale->FillBuffer(up);
        VolumeObject volume;
        volume.setImage(old, stale);
        ASSERT_EQ(volume.getGrad().GetPointer(), stale.GetPointer());

        VolumeObject::calGradInCpuOnOff(c.cpu);
        // Voxels rising along x: a computed gradient points along +x, nowhere near A's +z.
        volume.setImage(makeImage({5, 4, c.depth}, {1, 1, 1}, {0, 0, 0}, identityDirection(),
                            [](int i, int, int) { return short(50 * i); }),
            [&](double) { return !c.stop; });
        EXPECT_NE(volume.getGrad().GetPointer(), stale.GetPointer());
        // A gradient remains only when one was computed for the new voxels.
        EXPECT_EQ(bool(volume.getGrad()), c.expectNew);
        if (c.expectNew && volume.getGrad()) {
            const auto g = volume.getGrad()->GetPixel({{2, 2, 2}});
            EXPECT_NEAR(g[0], 1.0, 1e-5);
            EXPECT_NEAR(g[2], 0.0, 1e-5);
        }
    }
    VolumeObject::calGradInCpuOnOff(false);
    VolumeObject volume;
    volume.setImage(makeImage({4, 4, 4}));
    auto grad = VolumeGradientType::New();
    grad->SetRegions(volume.getImage()->GetLargestPossibleRegion());
    grad->Allocate();
    // Setting the same image again with a gradient stores that gradient.
    volume.setImage(volume.getImage(), grad);
    EXPECT_EQ(volume.getGrad().GetPointer(), grad.GetPointer());
    // A one-argument setImage with the switch off leaves no gradient at all.
    volume.setImage(makeImage({4, 4, 5}));
    EXPECT_FALSE(volume.getGrad());
}

// ---- Contour fill -----------------------------------------------------------------------------

namespace {

// Slice orientation o and its two in-plane axes u and v, in increasing order.
struct Slice2D
{
    int o, u, v;
};

Slice2D sliceAxes(int o)
{
    const int u[3] = {1, 0, 0}, v[3] = {2, 2, 1};
    if (o < 0 || o > 2) // a bad orientation, for the refusal cases: any two axes
        return {2, 0, 1};
    return {o, u[o], v[o]};
}

// Builds a contour created under owner on one slice. Each point's u and v come from uv, and its
// coordinate along o is sliceCoordinate.
Contour* contourFrom(
    QObject* owner, int o, int slice, const std::vector<std::array<double, 2>>& uv, double sliceCoordinate = 0)
{
    const Slice2D s = sliceAxes(o);
    auto* contour = new Contour(owner);
    contour->setOrientation(o);
    contour->setSliceInd(slice);
    for (const auto& p : uv) {
        double xyz[3];
        xyz[s.o] = sliceCoordinate;
        xyz[s.u] = p[0];
        xyz[s.v] = p[1];
        contour->addControlPoint(xyz);
    }
    return contour;
}

// Crossing-number test: strictly inside for points off the boundary.
bool pointInPolygon(const std::vector<std::array<double, 2>>& poly, double x, double y)
{
    bool in = false;
    // Walks the edges (m, n), m being the previous vertex, starting with the closing edge from the
    // last vertex to the first.
    for (size_t n = 0, m = poly.size() - 1; n < poly.size(); m = n++) {
        const auto& a = poly[n];
        const auto& b = poly[m];
        // The half-open straddle test counts a vertex on the row only once. It also rejects
        // horizontal edges before the division, so the division never meets a zero height.
        if ((a[1] > y) != (b[1] > y) && x < (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]) + a[0])
            in = !in;
    }
    return in;
}

// Does the horizontal segment [x0, x1] at height y meet the closed polygon?
bool rowSegmentMeetsPolygon(const std::vector<std::array<double, 2>>& poly, double x0, double x1, double y)
{
    // The segment meets the polygon if either end lies inside or some edge crosses the row within
    // [x0, x1].
    if (pointInPolygon(poly, x0, y) || pointInPolygon(poly, x1, y))
        return true;
    for (size_t n = 0; n < poly.size(); ++n) {
        const auto& a = poly[n];
        const auto& b = poly[(n + 1) % poly.size()];
        // The edge lies wholly above or wholly below the row.
        if ((a[1] - y) * (b[1] - y) > 0)
            continue;
        // An edge lying on the row meets the segment where their x ranges overlap.
        if (a[1] == b[1]) {
            if (std::max(a[0], b[0]) >= x0 && std::min(a[0], b[0]) <= x1)
                return true;
            continue;
        }
        const double x = a[0] + (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]);
        // A small tolerance admits crossings that fall on the segment's ends.
        if (x >= x0 - 1e-9 && x <= x1 + 1e-9)
            return true;
    }
    return false;
}

} // namespace

TEST(VolumeContourFill, MatchesPointInPolygonOnRandomStarPolygons)
{
    const Dims dims {20, 18, 16};
    const Vec3 spacing {0.8, 1.1, 1.3}, origin {-7, 3, 11};
    VolumeObject volume;
    volume.setImage(makeImage(dims, spacing, origin));

    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int trial = 0; trial < 60; ++trial) {
        const int o = trial % 3;
        const Slice2D s = sliceAxes(o);
        // Any plane along the orientation axis, chosen at random.
        const int slice = int(unit(rng) * dims[o]);
        // Star-shaped around a centre, vertices at sorted angles: always simple. Some reach
        // beyond the volume so that clamping is exercised.
        const double cu = origin[s.u] + unit(rng) * dims[s.u] * spacing[s.u];
        const double cv = origin[s.v] + unit(rng) * dims[s.v] * spacing[s.v];
        // 3 to 12 vertices.
        const int count = 3 + int(unit(rng) * 10);
        std::vector<double> angles(count);
        for (auto& a : angles)
            a = unit(rng) * 2 * M_PI;
        std::sort(angles.begin(), angles.end());
        std::vector<std::array<double, 2>> poly;
        for (double a : angles) {
            // Radius of 1 to 10 world units around the centre.
            const double r = 1 + unit(rng) * 9;
            poly.push_back({cu + r * std::cos(a), cv + r * std::sin(a)});
        }
        SCOPED_TRACE("trial " + std::to_string(trial));

        QObject owner;
        std::vector<VoxelIndex> out;
        // The points carry 123 along the slice axis, outside the volume for every orientation
        // here, yet each voxel must sit on the slice index, so the plane comes from setSliceInd.
        volume.generateMaskUsingContour(contourFrom(&owner, o, slice, poly, 123.0), out);

        std::set<std::pair<int, int>> filled;
        for (const auto& idx : out) {
            ASSERT_EQ(idx[o], slice);
            ASSERT_GE(idx[s.u], 0);
            ASSERT_LT(idx[s.u], int(dims[s.u]));
            ASSERT_GE(idx[s.v], 0);
            ASSERT_LT(idx[s.v], int(dims[s.v]));
            // Two spans meeting within one voxel both list it; that is harmless.
            filled.insert({int(idx[s.u]), int(idx[s.v])});
        }
        for (int r = 0; r < int(dims[s.v]); ++r)
            for (int c = 0; c < int(dims[s.u]); ++c) {
                // Voxel centres lie at origin + index * spacing.
                const double x = origin[s.u] + c * spacing[s.u];
                const double y = origin[s.v] + r * spacing[s.v];
                const bool isFilled = filled.count({c, r}) > 0;
                // Two checks bound the fill from both sides: every centre strictly inside is
                // filled, and every filled voxel's row span must touch the polygon.
                if (pointInPolygon(poly, x, y)) {
                    EXPECT_TRUE(isFilled) << "centre inside but not filled: " << c << ", " << r;
                }
                if (isFilled) { // within half a voxel of the polygon along the row
                    EXPECT_TRUE(rowSegmentMeetsPolygon(poly, x - spacing[s.u] / 2, x + spacing[s.u] / 2, y))
                        << "filled far from the polygon: " << c << ", " << r;
                }
            }
    }
}

TEST(VolumeContourFill, ApexOnARowFillsOneVoxelAndAnEdgeOnARowFillsTheSpan)
{
    VolumeObject volume;
    volume.setImage(makeImage({10, 10, 3}));
    QObject owner;

    std::vector<VoxelIndex> triangle;
    // Triangle on slice 1 with its apex at (5,2); the test expects voxel indices equal to the
    // point coordinates in this volume.
    volume.generateMaskUsingContour(contourFrom(&owner, 2, 1, {{5, 2}, {2, 7}, {8, 7}}), triangle);
    std::vector<VoxelIndex> apexRow;
    for (const auto& idx : triangle)
        if (idx[1] == 2)
            apexRow.push_back(idx);
    ASSERT_EQ(apexRow.size(), 1u);
    EXPECT_EQ(apexRow[0], (VoxelIndex {{5, 2, 1}}));

    // A rectangle whose top and bottom edges lie on rows: those rows are found through the
    // vertical edges, so the rectangle's voxels are filled exactly.
    std::vector<VoxelIndex> rect;
    volume.generateMaskUsingContour(contourFrom(&owner, 2, 0, {{2, 3}, {7, 3}, {7, 6}, {2, 6}}), rect);
    std::set<std::pair<int, int>> got;
    for (const auto& idx : rect)
        got.insert({int(idx[0]), int(idx[1])});
    std::set<std::pair<int, int>> want;
    for (int j = 3; j <= 6; ++j)
        for (int i = 2; i <= 7; ++i)
            want.insert({i, j});
    // Rows 3..6 by columns 2..7 give 24 voxels, and the size check below shows that none is listed
    // twice.
    EXPECT_EQ(got, want);
    EXPECT_EQ(rect.size(), want.size());
}

TEST(VolumeContourFill, NothingForSlicesOutsideTheVolumeOrEmptyContours)
{
    VolumeObject volume;
    volume.setImage(makeImage({10, 10, 3}));
    QObject owner;
    const std::vector<std::array<double, 2>> square {{1, 1}, {5, 1}, {5, 5}, {1, 5}};

    struct Case
    {
        const char* name;
        Contour* contour;
    };
    auto* fresh = new Contour(&owner); // slice index -1
    const double p[3] = {1, 1, 0};
    fresh->addControlPoint(p);
    const Case cases[] = {
        {"new contour has slice -1", fresh},
        {"slice index -1", contourFrom(&owner, 2, -1, square)},
        {"slice index = depth", contourFrom(&owner, 2, 3, square)},
        {"slice index = width for orientation 0", contourFrom(&owner, 0, 10, square)},
        {"orientation 3", contourFrom(&owner, 3, 0, square)},
        {"no points", contourFrom(&owner, 2, 1, {})},
        {"null contour", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A prefilled entry that must stay the only one shows that the call appended nothing.
        std::vector<VoxelIndex> out {{{9, 9, 9}}};
        volume.generateMaskUsingContour(c.contour, out);
        EXPECT_EQ(out.size(), 1u);
    }

    std::vector<VoxelIndex> appended {{{9, 9, 9}}};
    // The square spans indices 1..5 on both in-plane axes, which is 5 * 5 = 25 voxels.
    volume.generateMaskUsingContour(contourFrom(&owner, 2, 2, square), appended);
    EXPECT_EQ(appended.size(), 1u + 25u); // appends, keeps what was there
    EXPECT_EQ(appended[0], (VoxelIndex {{9, 9, 9}}));

    VolumeObject empty;
    std::vector<VoxelIndex> none;
    empty.generateMaskUsingContour(contourFrom(&owner, 2, 0, square), none);
    // Without an image nothing is filled, even for a valid contour.
    EXPECT_TRUE(none.empty());
}

// ---- Mask list ------------------------------------------------------------------------------

TEST(VolumeMasks, AddBindsAndAnnouncesRemoveAnnouncesWhileTheMaskLives)
{
    VolumeObject volume;
    volume.setImage(makeImage({4, 3, 2}));
    QSignalSpy added(&volume, &VolumeObject::maskAdd);

    auto* a = new VolumeMask;
    auto* b = new VolumeMask;
    volume.addMask(a);
    volume.addMask(b);
    volume.addMask(a); // listed already: ignored
    volume.addMask(nullptr);
    // Only the two distinct non-null masks are announced and listed, in order.
    ASSERT_EQ(added.count(), 2);
    EXPECT_EQ(volume.getMasks(), (std::vector<VolumeMask*> {a, b}));
    EXPECT_EQ(a->parent(), &volume);
    EXPECT_EQ(a->getRefVolume(), &volume);

    // At maskDelete the mask is alive and still listed; by the time it is destroyed it is
    // out of the list.
    std::vector<std::string> log;
    QObject::connect(&volume, &VolumeObject::maskDelete, [&](VolumeMask* m) {
        log.push_back(std::string("delete ") + m->getName() + (volume.getMasks().size() == 2 ? " listed" : " gone"));
    });
    const std::string nameA = a->getName();
    QObject::connect(a, &QObject::destroyed, [&] {
        log.push_back(std::string("destroyed ") + (volume.getMasks().size() == 1 ? "after removal" : "while listed"));
    });
    // Index 5, index -1 and a null pointer are each ignored without any signal.
    volume.removeMask(5);
    volume.removeMask(-1);
    volume.removeMask(static_cast<VolumeMask*>(nullptr));
    EXPECT_TRUE(log.empty());
    volume.removeMask(0);
    EXPECT_EQ(log, (std::vector<std::string> {"delete " + nameA + " listed", "destroyed after removal"}));
    EXPECT_EQ(volume.getMasks(), (std::vector<VolumeMask*> {b}));
}

TEST(VolumeMasks, AddingAMaskOfAnotherSizeThrowsAndAddsNothing)
{
    VolumeObject volume;
    volume.setImage(makeImage({10, 10, 11}));
    QSignalSpy added(&volume, &VolumeObject::maskAdd);
    VolumeMask mask;
    mask.setMaskImage(makeZeroImage({10, 10, 10}));
    try {
        // 10 slices against the volume's 11: refused before binding, so the stack mask stays
        // without a parent.
        volume.addMask(&mask);
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "mask size wrong");
    }
    EXPECT_EQ(added.count(), 0);
    EXPECT_TRUE(volume.getMasks().empty());
    EXPECT_EQ(mask.getRefVolume(), nullptr);
    EXPECT_EQ(mask.parent(), nullptr);

    VolumeObject noImage;
    VolumeMask fresh;
    // A volume without an image refuses any mask.
    EXPECT_THROW(noImage.addMask(&fresh), std::runtime_error);
    EXPECT_TRUE(noImage.getMasks().empty());
}

TEST(VolumeMasks, AMaskOfAnotherVolumeIsNotTaken)
{
    VolumeObject first, second;
    first.setImage(makeImage({3, 3, 3}));
    second.setImage(makeImage({3, 3, 3}));
    auto* mask = new VolumeMask;
    first.addMask(mask);
    // The mask already has first as its parent, so second ignores it.
    second.addMask(mask);
    EXPECT_TRUE(second.getMasks().empty());
    EXPECT_EQ(mask->parent(), &first);

    mask->setRefVolume(nullptr); // unbound, but still listed (and owned) by the first
    second.addMask(mask);
    EXPECT_TRUE(second.getMasks().empty());
    EXPECT_EQ(mask->parent(), &first);
}

TEST(VolumeMasks, AMaskDeletedElsewhereLeavesTheList)
{
    VolumeObject volume;
    volume.setImage(makeImage({3, 3, 3}));
    auto* a = new VolumeMask;
    auto* b = new VolumeMask;
    volume.addMask(a);
    volume.addMask(b);
    // Deleting the mask directly must also drop it from the volume's list.
    delete a;
    EXPECT_EQ(volume.getMasks(), (std::vector<VolumeMask*> {b}));
    volume.removeAllMasks(); // ASan reports a dangling entry here
    EXPECT_TRUE(volume.getMasks().empty());
}

TEST(VolumeMasks, RemoveAllAnnouncesEachInOrder)
{
    VolumeObject volume;
    volume.setImage(makeImage({3, 3, 3}));
    std::vector<VolumeMask*> masks {new VolumeMask, new VolumeMask, new VolumeMask};
    for (auto* m : masks)
        volume.addMask(m);
    std::vector<VolumeMask*> announced;
    // maskDelete comes once per mask, in the order the masks were added.
    QObject::connect(&volume, &VolumeObject::maskDelete, [&](VolumeMask* m) { announced.push_back(m); });
    volume.removeAllMasks();
    EXPECT_EQ(announced, masks);
    EXPECT_TRUE(volume.getMasks().empty());
}

TEST(VolumeMasks, ReceiverRemovingTheMaskInsideMaskDeleteDoesNotDeleteTwice)
{
    VolumeObject volume;
    volume.setImage(makeImage({3, 3, 3}));
    volume.addMask(new VolumeMask);
    volume.addMask(new VolumeMask);
    int calls = 0;
    QObject::connect(&volume, &VolumeObject::maskDelete, [&](VolumeMask* m) {
        // The first receiver call removes the announced mask itself, while removeAllMasks is still
        // running.
        if (++calls == 1)
            volume.removeMask(m);
    });
    volume.removeAllMasks(); // ASan reports a double delete
    EXPECT_TRUE(volume.getMasks().empty());
}

TEST(VolumeMasks, NewImageOfAnotherSizeDropsMasksAndSameSizeKeepsThem)
{
    VolumeObject volume;
    volume.setImage(makeImage({4, 3, 2}, {1, 1, 1}, {0, 0, 0}));
    auto* mask = new VolumeMask;
    volume.addMask(mask);
    mask->addVoxels({{{1, 1, 1}}}, short(4));
    QSignalSpy deleted(&volume, &VolumeObject::maskDelete);

    // Same size, new geometry: the mask stays with its voxels and takes the geometry.
    volume.setImage(makeImage({4, 3, 2}, {2, 2, 2}, {5, 6, 7}));
    EXPECT_EQ(deleted.count(), 0);
    ASSERT_EQ(volume.getMasks().size(), 1u);
    expectVec(mask->getSpacing(), {2, 2, 2});
    expectVec(mask->getOrigin(), {5, 6, 7});
    EXPECT_EQ(mask->getMaskImage()->GetSpacing()[0], 2.0);
    EXPECT_EQ(mask->getVoxelLabel(1, 1, 1), 4);

    // Width 5 against the mask's 4: the mask is announced once and dropped.
    volume.setImage(makeImage({5, 3, 2}));
    EXPECT_EQ(deleted.count(), 1);
    EXPECT_TRUE(volume.getMasks().empty());
}

TEST(VolumeMasks, CombineUnionsIntoANewMaskAndLeavesTheMasksAlone)
{
    VolumeObject volume;
    volume.setImage(makeImage({4, 4, 4}));
    // No masks, or a single mask, gives nullptr.
    EXPECT_EQ(volume.combineMasks(), nullptr);
    auto* m1 = new VolumeMask;
    volume.addMask(m1);
    EXPECT_EQ(volume.combineMasks(), nullptr); // one mask

    auto* m2 = new VolumeMask;
    auto* m3 = new VolumeMask;
    volume.addMask(m2);
    volume.addMask(m3);
    m1->addVoxels({{{0, 0, 0}}, {{1, 0, 0}}}, short(1));
    m2->addVoxels({{{0, 0, 0}}, {{2, 0, 0}}}, short(2));
    // (0,0,0) is set in all three and (1,0,0) in m1 and m3, so m1's 1 wins both. (2,0,0) is set
    // first by m2, and (3,0,0) only by m3.
    m3->addVoxels({{{0, 0, 0}}, {{1, 0, 0}}, {{2, 0, 0}}, {{3, 0, 0}}}, short(3));
    // Clone used to show that combining leaves m1's voxels unchanged.
    const auto before = m1->cloneMaskImage();

    QSignalSpy changed(m1, &VolumeMask::maskModified);
    std::unique_ptr<VolumeMask> combined(volume.combineMasks());
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->getRefVolume(), nullptr);
    EXPECT_EQ(combined->parent(), nullptr);
    EXPECT_EQ(combined->getVoxelLabel(0, 0, 0), 1); // earliest wins
    EXPECT_EQ(combined->getVoxelLabel(1, 0, 0), 1);
    EXPECT_EQ(combined->getVoxelLabel(2, 0, 0), 2);
    EXPECT_EQ(combined->getVoxelLabel(3, 0, 0), 3);
    EXPECT_EQ(combined->getVoxelLabel(3, 3, 3), 0);
    EXPECT_EQ(changed.count(), 0);
    EXPECT_NE(combined->getMaskImage(), m1->getMaskImage());
    // 4 * 4 * 4 = 64 voxels compared.
    EXPECT_EQ(std::memcmp(before->GetBufferPointer(), m1->getMaskImage()->GetBufferPointer(), 64 * sizeof(short)), 0);
}

TEST(VolumeMasks, TraverseVisitsEachMaskInOrderAndSkipsRemovedOnes)
{
    VolumeObject volume;
    volume.setImage(makeImage({3, 3, 3}));
    std::vector<VolumeMask*> masks {new VolumeMask, new VolumeMask, new VolumeMask};
    for (auto* m : masks)
        volume.addMask(m);
    std::vector<VolumeMask*> seen;
    volume.transerseMasks([&](VolumeMask* m) {
        seen.push_back(m);
        // A later mask removed during the traversal is never visited.
        if (m == masks[0])
            volume.removeMask(masks[1]);
    });
    EXPECT_EQ(seen, (std::vector<VolumeMask*> {masks[0], masks[2]}));
}

TEST(VolumeMasks, DeletingTheVolumeDeletesItsMasksWithoutAnnouncing)
{
    auto* volume = new VolumeObject;
    volume->setImage(makeImage({3, 3, 3}));
    auto* mask = new VolumeMask;
    volume->addMask(mask);
    QSignalSpy deleted(volume, &VolumeObject::maskDelete);
    QSignalSpy gone(mask, &QObject::destroyed);
    // Destroying the volume frees its mask without emitting maskDelete.
    delete volume;
    EXPECT_EQ(gone.count(), 1);
    EXPECT_EQ(deleted.count(), 0);
}
