/*
 * Checks VolumeMask, a label image of shorts bound to a VolumeObject. Binding gives the mask a
 * zero image of the volume's size and geometry. Edits write voxels and announce the changed box
 * through maskModified, while set operations, slice updates, label counts, splits, clones and
 * combinations work on the same buffer. The BoundMask fixture binds one mask to a 10 x 8 x 6
 * volume and logs every report. Tests that need no log use a bare VolumeObject, or an unbound
 * VolumeMask that edits without announcing.
 */
#include "scene/images/VolumeMask.h"

#include "VolumeTestImages.h"
#include "scene/images/VolumeObject.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace voltest;

namespace {

// One report of maskModified, with its buffer copied during the emission.
struct Report
{
    // Start index of the reported box and its extent along x, y and z; the box holds w * h * d
    // voxels with x fastest.
    unsigned i, j, k, w, h, d;
    // Copied inside the slot, because a partial report's data may not outlive the emission.
    std::vector<short> values;
    // Kept only to compare against the mask's own buffer: whole-image reports point at it, partial
    // ones at a temporary.
    const short* data;
};

// A bound mask on a 10 x 8 x 6 volume with a log of its reports.
class BoundMask : public ::testing::Test
{
protected:
    // The image must be set before addMask, which throws for a volume without one; addMask also
    // makes the volume the mask's parent, so the fixture never deletes the mask.
    void SetUp() override
    {
        // 10 * 8 * 6 = 480 voxels, the count every buffer loop and memset below relies on.
        volume.setImage(makeImage({10, 8, 6}, {0.5, 1, 2}, {-3, 4, 5}));
        mask = new VolumeMask;
        volume.addMask(mask);
        // Reports pile up in emission order, so tests clear the log before the call they examine.
        QObject::connect(
            mask, &VolumeMask::maskModified, [this](uint i, uint j, uint k, uint w, uint h, uint d, short* data) {
                // size_t(w) comes first so the whole product is computed in size_t.
                reports.push_back({i, j, k, w, h, d, std::vector<short>(data, data + size_t(w) * h * d), data});
            });
    }

    // Raw mask buffer with x fastest: voxel (i, j, k) sits at (k * 8 + j) * 10 + i.
    short* buffer() { return mask->getMaskImage()->GetBufferPointer(); }
    VolumeImagePointer otherImage(const std::function<short(int, int, int)>& value)
    {
        // Same size and geometry as the fixture volume, so the set operations accept it; value
        // gives each voxel's label.
        return makeImage({10, 8, 6}, {0.5, 1, 2}, {-3, 4, 5}, identityDirection(), value);
    }

    VolumeObject volume;
    VolumeMask* mask = nullptr;
    std::vector<Report> reports;
};

using Idx = std::vector<VoxelIndex>;

using SetOp = std::function<void(VolumeMask&, const VolumeImagePointer&)>;
// Set operations as table entries, so one loop can run each against the same operand.
const SetOp kUnion = [](VolumeMask& m, const VolumeImagePointer& o) { m.unionMaskImage(o); };
const SetOp kIntersect = [](VolumeMask& m, const VolumeImagePointer& o) { m.intersectMaskImage(o); };
const SetOp kSubtract = [](VolumeMask& m, const VolumeImagePointer& o) { m.substractMaskImage(o); };

} // namespace

TEST(MaskBinding, FreshMaskTakesAZeroImageOfTheVolumesSizeAndGeometry)
{
    VolumeObject volume;
    volume.setImage(
        makeImage({10, 10, 11}, {0.5, 0.75, 2}, {1, 2, 3}, directionFromRows({{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}})));
    auto* mask = new VolumeMask;
    // The spy is attached before addMask to show that binding itself emits nothing.
    QSignalSpy changed(mask, &VolumeMask::maskModified);
    volume.addMask(mask);
    ASSERT_TRUE(mask->getMaskImage());
    const auto& image = mask->getMaskImage();
    EXPECT_EQ(image->GetLargestPossibleRegion(), volume.getImage()->GetLargestPossibleRegion());
    EXPECT_EQ(image->GetBufferedRegion(), volume.getImage()->GetLargestPossibleRegion());
    EXPECT_EQ(image->GetSpacing(), volume.getImage()->GetSpacing());
    EXPECT_EQ(image->GetOrigin(), volume.getImage()->GetOrigin());
    EXPECT_EQ(image->GetDirection(), volume.getImage()->GetDirection());
    EXPECT_EQ(mask->getDims()[2], 11u);
    EXPECT_EQ(mask->getSpacing()[1], 0.75);
    EXPECT_EQ(mask->getOrigin()[2], 3.0);
    // 10 * 10 * 11 = 1100 voxels, each of them zero.
    for (size_t n = 0; n < 1100; ++n)
        ASSERT_EQ(image->GetBufferPointer()[n], 0);
    EXPECT_EQ(changed.count(), 0);

    mask->setRefVolume(nullptr); // forgets the volume only
    EXPECT_EQ(mask->getRefVolume(), nullptr);
    EXPECT_EQ(mask->parent(), &volume);
    EXPECT_TRUE(mask->getMaskImage());
}

TEST(MaskBinding, SetMaskImageOnABoundMaskChecksTheSize)
{
    VolumeObject volume;
    volume.setImage(makeImage({4, 4, 4}, {2, 2, 2}, {1, 1, 1}));
    auto* mask = new VolumeMask;
    volume.addMask(mask);
    const auto original = mask->getMaskImage();

    try {
        // One slice too deep; the throw must leave the held image and dims as they were.
        mask->setMaskImage(makeZeroImage({4, 4, 5}));
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "mask size wrong");
    }
    EXPECT_EQ(mask->getMaskImage(), original);
    EXPECT_EQ(mask->getDims()[2], 4u);

    auto fitting = makeZeroImage({4, 4, 4}); // spacing 1, origin 0
    mask->setMaskImage(fitting);
    EXPECT_EQ(mask->getMaskImage(), fitting);
    // The accepted image object itself is given the volume's spacing 2 and origin 1.
    EXPECT_EQ(fitting->GetSpacing()[0], 2.0); // takes the volume's geometry
    EXPECT_EQ(fitting->GetOrigin()[0], 1.0);

    mask->setMaskImage(VolumeImagePointer()); // ignored
    EXPECT_EQ(mask->getMaskImage(), fitting);

    VolumeMask unbound; // no check without a volume
    unbound.setMaskImage(makeZeroImage({2, 3, 4}));
    EXPECT_EQ(unbound.getDims()[1], 3u);
}

TEST_F(BoundMask, AddVoxelsReportsTheBoundingBoxWithCurrentValues)
{
    // A single voxel gives a 1 x 1 x 1 box at its own index.
    mask->addVoxels(Idx {{{4, 5, 3}}}, short(7));
    ASSERT_EQ(reports.size(), 1u);
    const Report& single = reports[0];
    EXPECT_EQ(std::vector<unsigned>({single.i, single.j, single.k, single.w, single.h, single.d}),
        std::vector<unsigned>({4, 5, 3, 1, 1, 1}));
    EXPECT_EQ(single.values, std::vector<short> {7});
    EXPECT_NE(single.data, buffer()); // a temporary copy

    // A voxel inside the box that was not listed is reported with its current value.
    mask->addVoxels(Idx {{{0, 0, 0}}, {{9, 0, 0}}}, short(2));
    ASSERT_EQ(reports.size(), 2u);
    // (0,0,0) and (9,0,0) span i = 0..9, so w = 10 while h = d = 1.
    EXPECT_EQ(reports[1].w, 10u);
    EXPECT_EQ(reports[1].h, 1u);
    EXPECT_EQ(reports[1].values, (std::vector<short> {2, 0, 0, 0, 0, 0, 0, 0, 0, 2}));

    // Labels pair with indices in order; the box runs from the per-axis minima (2,0,0) to the
    // maxima (3,1,1), so it is 2 x 2 x 2.
    mask->addVoxels(Idx {{{2, 1, 0}}, {{3, 0, 1}}}, std::vector<short> {5, 6});
    ASSERT_EQ(reports.size(), 3u);
    const Report& box = reports[2];
    EXPECT_EQ(
        std::vector<unsigned>({box.i, box.j, box.k, box.w, box.h, box.d}), std::vector<unsigned>({2, 0, 0, 2, 2, 2}));
    // x fastest, then y, then z: (2,0,0) (3,0,0) (2,1,0) (3,1,0) (2,0,1) (3,0,1) ...
    EXPECT_EQ(box.values, (std::vector<short> {0, 0, 5, 0, 0, 6, 0, 0}));
    EXPECT_EQ(mask->getVoxelLabel(2, 1, 0), 5);
    EXPECT_EQ(mask->getVoxelLabel(3, 0, 1), 6);

    // Removal writes 0 and reports only the one-voxel box.
    mask->removeVoxels(Idx {{{2, 1, 0}}});
    EXPECT_EQ(mask->getVoxelLabel(2, 1, 0), 0);
    EXPECT_EQ(reports.back().values, std::vector<short> {0});
}

TEST_F(BoundMask, BadIndicesAndLabelListsAreSkippedOrRefused)
{
    struct Case
    {
        const char* name;
        std::function<void(VolumeMask&)> edit;
        size_t reports;
        std::vector<std::pair<VoxelIndex, short>> expect;
    };
    // Every case starts from an all-zero buffer, so counting nonzero voxels afterwards shows that
    // nothing beyond the listed voxels was written.
    const Case cases[] = {
        {"empty list", [](VolumeMask& m) { m.addVoxels(Idx {}, short(1)); }, 0, {}},
        {"only outside indices",
            [](VolumeMask& m) {
                // Each index is one step outside on one axis: below 0, or equal to 10, 8 or 6.
                m.addVoxels(Idx {{{-1, 0, 0}}, {{10, 0, 0}}, {{0, 8, 0}}, {{0, 0, 6}}}, short(1));
            },
            0, {}},
        {"outside indices skipped, box of the inside ones",
            [](VolumeMask& m) {
                // Only (1,1,1) and (2,1,1) lie inside, so the single report starts at i = 1 with w
                // = 2.
                m.addVoxels(Idx {{{-5, 0, 0}}, {{1, 1, 1}}, {{100, 100, 100}}, {{2, 1, 1}}}, short(3));
            },
            1, {{{{1, 1, 1}}, 3}, {{{2, 1, 1}}, 3}}},
        {"more labels than indices",
            [](VolumeMask& m) {
                // A label list whose length differs from the index list is refused whole, in this
                // case and the next: no write and no report.
                m.addVoxels(Idx {{{1, 1, 1}}}, std::vector<short> {1, 2});
            },
            0, {{{{1, 1, 1}}, 0}}},
        {"fewer labels than indices",
            [](VolumeMask& m) {
                m.addVoxels(Idx {{{1, 1, 1}}, {{2, 2, 2}}}, std::vector<short> {4});
            },
            0, {{{{1, 1, 1}}, 0}, {{{2, 2, 2}}, 0}}},
        {"remove outside",
            [](VolumeMask& m) {
                m.removeVoxels(Idx {{{0, 0, -1}}});
            },
            0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared by hand because every case shares the fixture's mask.
        std::memset(buffer(), 0, 480 * sizeof(short));
        reports.clear();
        c.edit(*mask);
        EXPECT_EQ(reports.size(), c.reports);
        // Only the case with skipped indices reports, and its box is checked here.
        if (c.reports == 1) {
            EXPECT_EQ(reports[0].w, 2u);
            EXPECT_EQ(reports[0].i, 1u);
        }
        size_t nonZero = 0;
        for (size_t n = 0; n < 480; ++n)
            nonZero += buffer()[n] != 0;
        size_t expectedNonZero = 0;
        for (const auto& e : c.expect) {
            EXPECT_EQ(mask->getVoxelLabel(int(e.first[0]), int(e.first[1]), int(e.first[2])), e.second);
            expectedNonZero += e.second != 0;
        }
        EXPECT_EQ(nonZero, expectedNonZero);
    }

    // Reads outside the image give 0 on each axis and at either end.
    EXPECT_EQ(mask->getVoxelLabel(10, 0, 0), 0);
    EXPECT_EQ(mask->getVoxelLabel(0, -1, 0), 0);
    EXPECT_EQ(mask->getVoxelLabel(0, 0, 6), 0);
}

TEST(MaskEditing, UnboundMaskEditsSilently)
{
    VolumeMask mask;
    mask.setMaskImage(makeImage({3, 3, 3}));
    QSignalSpy changed(&mask, &VolumeMask::maskModified);
    mask.removeVoxels(Idx {{{1, 1, 1}}});
    // Removes the label that makeImage's default values put at voxel (0,0,0).
    mask.removeLabel(encode(0, 0, 0));
    mask.unionMaskImage(makeImage({3, 3, 3}));
    EXPECT_EQ(mask.getVoxelLabel(1, 1, 1), encode(1, 1, 1)); // refilled by the union
    EXPECT_EQ(changed.count(), 0);

    VolumeMask empty; // no image: nothing to edit, nothing breaks
    empty.addVoxels(Idx {{{0, 0, 0}}}, short(1));
    empty.removeLabel(1);
    EXPECT_EQ(empty.getVoxelLabel(0, 0, 0), 0);
    // A mask with no image yields null slices and null clones.
    EXPECT_FALSE(empty.getImageSlice(0, 0));
    EXPECT_FALSE(empty.cloneMaskImage());
}

TEST_F(BoundMask, SetOperationsOnTwoVoxels)
{
    // A = {x: 1}, B = {x: 2, y: 2}; voxel z holds -1 in A (a set voxel for set operations).
    const VoxelIndex x {{1, 1, 1}}, z {{3, 3, 3}};
    struct Case
    {
        const char* name;
        SetOp op;
        short x, y, z;
    };
    // Union keeps A's 1 where both are set and takes B's 2 at y. Intersection keeps A's label only
    // where B is also set, so z clears. Subtraction clears each A voxel that is set in B, which
    // leaves only z.
    const Case cases[] = {
        {"union", kUnion, 1, 2, -1},
        {"intersection", kIntersect, 1, 0, 0},
        {"subtraction", kSubtract, 0, 0, -1},
    };
    // B holds 2 at (1,1,1) and (2,2,2) and 0 everywhere else.
    auto b = otherImage([](int i, int j, int k) {
        return short((i == 1 && j == 1 && k == 1) || (i == 2 && j == 2 && k == 2) ? 2 : 0);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A is reset and refilled before each operation, because the previous operation changed
        // it.
        std::memset(buffer(), 0, 480 * sizeof(short));
        mask->addVoxels(Idx {x}, short(1));
        mask->addVoxels(Idx {z}, short(-1));
        reports.clear();
        c.op(*mask, b);
        EXPECT_EQ(mask->getVoxelLabel(1, 1, 1), c.x);
        EXPECT_EQ(mask->getVoxelLabel(2, 2, 2), c.y);
        EXPECT_EQ(mask->getVoxelLabel(3, 3, 3), c.z);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(
            std::vector<unsigned>({reports[0].i, reports[0].j, reports[0].k, reports[0].w, reports[0].h, reports[0].d}),
            std::vector<unsigned>({0, 0, 0, 10, 8, 6}));
        EXPECT_EQ(reports[0].data, buffer()); // whole image: the mask's own buffer
        EXPECT_EQ(b->GetPixel(x), 2);         // other untouched
    }
}

TEST_F(BoundMask, WholeMaskOperationsRefuseAnotherSize)
{
    mask->addVoxels(Idx {{{1, 1, 1}}}, short(1));
    reports.clear();
    // One slice short in z.
    auto wrong = makeImage({10, 8, 5}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int, int, int) { return 9; });
    // Same voxel count as the mask (480) but with x and y swapped, so a check on the count alone
    // would let it through.
    auto transposed = makeImage({8, 10, 6}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int, int, int) { return 9; });
    for (const SetOp& op : {kUnion, kIntersect, kSubtract}) {
        for (const auto& other : {wrong, transposed}) {
            try {
                op(*mask, other);
                ADD_FAILURE() << "no exception";
            } catch (const std::exception& e) {
                EXPECT_STREQ(e.what(), "mask size wrong");
            }
        }
        op(*mask, VolumeImagePointer()); // null: logged, nothing changes
    }
    // No refused or null operand reports or changes a voxel.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(mask->getVoxelLabel(1, 1, 1), 1);
    EXPECT_EQ(mask->getVoxelLabel(0, 0, 0), 0);
}

TEST_F(BoundMask, RemoveLabelLabelCountsAndSplit)
{
    // Three voxels of label 2, one of 7 and one of -1.
    mask->addVoxels(Idx {{{0, 0, 0}}, {{1, 0, 0}}, {{2, 0, 0}}}, short(2));
    mask->addVoxels(Idx {{{5, 5, 5}}}, short(7));
    mask->addVoxels(Idx {{{6, 5, 5}}}, short(-1));

    // Starts at 10 for label 2: 10 + 3 = 13, and the -1 voxel is not counted at all.
    std::map<short, unsigned> counts {{2, 10}};
    mask->getLabels(counts);
    EXPECT_EQ(counts, (std::map<short, unsigned> {{2, 13}, {7, 1}})); // added to, not cleared

    // The prefilled key 9 stays, so a size of 3 means exactly labels 2 and 7 were added; -1 gets
    // no image.
    std::map<short, VolumeImagePointer> split {{9, nullptr}};
    mask->splitMaskImage(split);
    ASSERT_EQ(split.size(), 3u);
    ASSERT_TRUE(split[2]);
    ASSERT_TRUE(split[7]);
    EXPECT_EQ(split[2]->GetPixel({{1, 0, 0}}), 2);
    EXPECT_EQ(split[2]->GetPixel({{5, 5, 5}}), 0);
    EXPECT_EQ(split[7]->GetPixel({{5, 5, 5}}), 7);
    // The -1 voxel is not carried into label 7's image.
    EXPECT_EQ(split[7]->GetPixel({{6, 5, 5}}), 0);
    EXPECT_EQ(split[7]->GetSpacing(), mask->getMaskImage()->GetSpacing());
    EXPECT_EQ(split[7]->GetOrigin(), mask->getMaskImage()->GetOrigin());

    reports.clear();
    mask->removeLabel(2);
    ASSERT_EQ(reports.size(), 1u);
    // removeLabel reports the whole 480-voxel box, not only the voxels it cleared.
    EXPECT_EQ(reports[0].w * reports[0].h * reports[0].d, 480u);
    std::map<short, unsigned> after;
    mask->getLabels(after);
    EXPECT_EQ(after, (std::map<short, unsigned> {{7, 1}}));

    VolumeMask onlyBackground;
    onlyBackground.setMaskImage(makeImage(
        {2, 2, 2}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int i, int, int) { return short(i == 0 ? 0 : -1); }));
    std::map<short, unsigned> none;
    onlyBackground.getLabels(none);
    EXPECT_TRUE(none.empty());
}

TEST_F(BoundMask, UpdateSliceIsTheInverseOfGetImageSlice)
{
    std::mt19937 rng(7);
    // Labels from -2 to 9, so negative labels and 0 go through the round trip too.
    std::uniform_int_distribution<int> label(-2, 9);
    const unsigned dims[3] = {10, 8, 6};
    // In-plane axes per orientation: 0 gives (j, k) as 8 x 6, 1 gives (i, k) as 10 x 6, and 2
    // gives (i, j) as 10 x 8.
    const int u[3] = {1, 0, 0}, v[3] = {2, 2, 1};
    for (int o = 0; o < 3; ++o) {
        // First, last and middle plane of each axis.
        for (int index : {0, int(dims[o]) - 1, int(dims[o]) / 2}) {
            SCOPED_TRACE("orientation " + std::to_string(o) + " index " + std::to_string(index));
            auto slice = SliceImageType::New();
            SliceImageType::RegionType region;
            region.SetSize({{dims[u[o]], dims[v[o]]}});
            slice->SetRegions(region);
            slice->Allocate();
            for (size_t n = 0; n < region.GetNumberOfPixels(); ++n)
                slice->GetBufferPointer()[n] = short(label(rng));

            // Snapshot used to check that every voxel off the written plane is kept.
            std::vector<short> before(buffer(), buffer() + 480);
            reports.clear();
            mask->updateSlice(slice, o, index);
            ASSERT_EQ(reports.size(), 1u);
            // Expected report: the whole volume, except along the slice axis, where it is the
            // single plane at index.
            unsigned box[6] = {0, 0, 0, dims[0], dims[1], dims[2]};
            box[o] = unsigned(index);
            box[3 + o] = 1;
            EXPECT_EQ(std::vector<unsigned>(
                          {reports[0].i, reports[0].j, reports[0].k, reports[0].w, reports[0].h, reports[0].d}),
                std::vector<unsigned>(box, box + 6));

            auto back = mask->getImageSlice(o, index);
            ASSERT_TRUE(back);
            EXPECT_EQ(std::memcmp(back->GetBufferPointer(), slice->GetBufferPointer(),
                          region.GetNumberOfPixels() * sizeof(short)),
                0);
            // Other planes untouched.
            for (unsigned k = 0; k < dims[2]; ++k)
                for (unsigned j = 0; j < dims[1]; ++j)
                    for (unsigned i = 0; i < dims[0]; ++i) {
                        const unsigned ijk[3] = {i, j, k};
                        if (int(ijk[o]) != index) {
                            // Offset of (i, j, k) in the 10 x 8 x 6 buffer.
                            ASSERT_EQ(buffer()[(k * 8 + j) * 10 + i], before[(k * 8 + j) * 10 + i]);
                        }
                    }
        }
    }
}

TEST_F(BoundMask, UpdateSliceRefusesSlicesThatDoNotFit)
{
    auto makeSlice = [](unsigned w, unsigned h) {
        auto slice = SliceImageType::New();
        SliceImageType::RegionType region;
        region.SetSize({{w, h}});
        slice->SetRegions(region);
        slice->Allocate();
        slice->FillBuffer(5);
        return slice;
    };
    struct Case
    {
        const char* name;
        SliceImagePointer slice;
        int orientation, index;
    };
    // Orientation 1 needs a 10 x 6 plane, so 6 x 10 is transposed; orientation 2 needs 10 x 8 and
    // an index in 0..5.
    const Case cases[] = {
        {"transposed plane", makeSlice(6, 10), 1, 0},
        {"too small", makeSlice(9, 8), 2, 0},
        {"index below", makeSlice(10, 8), 2, -1},
        {"index beyond", makeSlice(10, 8), 2, 6},
        {"orientation 3", makeSlice(10, 8), 3, 0},
        {"null slice", nullptr, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mask->updateSlice(c.slice, c.orientation, c.index);
    }
    // No case reports or writes, so the buffer stays all zero.
    EXPECT_TRUE(reports.empty());
    for (size_t n = 0; n < 480; ++n)
        ASSERT_EQ(buffer()[n], 0);
}

TEST(MaskImages, CloneAndCombineCopyTheVoxels)
{
    VolumeMask mask;
    mask.setMaskImage(makeImage({3, 4, 5}, {1, 2, 3}, {4, 5, 6}));
    auto clone = mask.cloneMaskImage();
    ASSERT_TRUE(clone);
    EXPECT_NE(clone->GetBufferPointer(), mask.getMaskImage()->GetBufferPointer());
    EXPECT_EQ(clone->GetSpacing(), mask.getMaskImage()->GetSpacing());
    EXPECT_EQ(clone->GetOrigin(), mask.getMaskImage()->GetOrigin());
    EXPECT_EQ(clone->GetLargestPossibleRegion(), mask.getMaskImage()->GetLargestPossibleRegion());
    // 3 * 4 * 5 = 60 voxels compared byte for byte.
    EXPECT_EQ(std::memcmp(clone->GetBufferPointer(), mask.getMaskImage()->GetBufferPointer(), 60 * sizeof(short)), 0);

    // An empty list yields no mask.
    EXPECT_EQ(VolumeMask::combineMaskImages({}), nullptr);

    auto a =
        makeImage({2, 1, 1}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int i, int, int) { return short(i == 0); });
    auto b = makeImage({2, 1, 1}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int, int, int) { return short(2); });
    // The null entry is skipped. The earlier image's nonzero label wins, and b's 2 fills the rest:
    // (0,0,0) keeps a's 1 and (1,0,0) takes 2.
    std::unique_ptr<VolumeMask> combined(VolumeMask::combineMaskImages({a, VolumeImagePointer(), b}));
    ASSERT_TRUE(combined);
    EXPECT_EQ(combined->getVoxelLabel(0, 0, 0), 1);
    EXPECT_EQ(combined->getVoxelLabel(1, 0, 0), 2);
    EXPECT_EQ(a->GetPixel({{1, 0, 0}}), 0); // the first image is not changed
    // No parent, so the caller owns the result, as unique_ptr does here.
    EXPECT_EQ(combined->parent(), nullptr);

    auto odd = makeZeroImage({3, 1, 1});
    // Width 3 against a's 2 throws, and a stays unchanged.
    EXPECT_THROW(VolumeMask::combineMaskImages({a, odd}), std::runtime_error);
    EXPECT_EQ(a->GetPixel({{1, 0, 0}}), 0);
}
