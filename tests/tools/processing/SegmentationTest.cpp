// The label-image operations of the segmentation tools and the threshold run, against numpy
// and scipy.ndimage (segmentation_oracle.py), with the refusals that must leave nothing behind
// (this program runs with the leak checker on).
#include "SegmentationOracle.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "support/LogCapture.h"
#include "tools/ToolWidget.h"
#include "tools/processing/Segmentation.h"
#include "tools/segmentation/ThresholdingTool.h"

#include <itkImage.h>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace {

using segmentation::MorphologyOp;

// Builds an nx x ny x nz int16 volume whose voxel (i, j, k) holds f(i, j, k). Spacing, origin and
// direction are not the defaults, so tests can check that operations carry the geometry through.
VolumeImagePointer makeImage(int nx, int ny, int nz, const std::function<short(int, int, int)>& f)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{unsigned(nx), unsigned(ny), unsigned(nz)}};
    image->SetRegions(size);
    image->Allocate();
    const double spacing[3] = {0.8, 0.6, 1.5};
    const double origin[3] = {-20, 12.5, 3};
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    VolumeImageType::DirectionType d;
    d.SetIdentity();
    d(0, 0) = -1; // patient axes other than the identity must survive too
    d(1, 1) = -1;
    image->SetDirection(d);
    // Buffer order has x fastest, then y, then z: voxel (1, 2, 3) in a 12x10 slice sits at
    // (3*10+2)*12+1 = 385.
    short* p = image->GetBufferPointer();
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                p[(size_t(k) * ny + j) * nx + i] = f(i, j, k);
    return image;
}

// A CT-like volume: air, a body ellipsoid of soft tissue with noise, a bone ring, and voxels
// exactly on the default range ends (330 and 3000) and just outside them.
VolumeImagePointer ctLike(int n)
{
    // A fixed seed and a linear congruential step make the noise identical on every run, so the
    // code and the oracle see the same input; bits 16 and up taken modulo 201, minus 100, give
    // values in [-100, 100].
    uint32_t seed = 12345;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return int((seed >> 16) % 201) - 100;
    };
    return makeImage(n, n, n, [&](int i, int j, int k) -> short {
        // Normalised coordinates of an ellipsoid centred in the cube, with semi-axes of 0.45n,
        // 0.35n and 0.48n voxels.
        const double x = (i - n / 2.0) / (n * 0.45), y = (j - n / 2.0) / (n * 0.35), z = (k - n / 2.0) / (n * 0.48);
        const double r = x * x + y * y;
        // Checked first, so along the column i = j = 3 the cycle 329, 330, 3000, 3001 overrides
        // every other case.
        if (i == 3 && j == 3)
            return short(k % 4 == 0 ? 329 : k % 4 == 1 ? 330 : k % 4 == 2 ? 3000 : 3001);
        // Air is -1000 plus noise/10, so it lies in -1010..-990.
        if (r + z * z > 1)
            return short(-1000 + noise() / 10);
        // The bone ring gives 1200 plus 8 times the noise, 400..2000; soft tissue below gives 40
        // plus the noise, -60..140.
        if (r > 0.3 && r < 0.45)
            return short(1200 + 8 * noise());
        return short(40 + noise());
    });
}

// Returns a new, unowned VolumeObject; each test wraps it in a unique_ptr or hands it to a scene.
VolumeObject* volumeOf(const VolumeImagePointer& image)
{
    auto* v = new VolumeObject;
    v->setImage(image);
    return v;
}

struct SceneFixture : ::testing::Test
{
    // Registering VolumeMask* lets QSignalSpy store the maskAdd argument and lets
    // value<VolumeMask*>() read it back.
    SceneFixture() { qRegisterMetaType<VolumeMask*>("VolumeMask*"); }
    std::unique_ptr<Scene> scene = std::make_unique<Scene>(nullptr);
};

// ---- thresholding -------------------------------------------------------------------

TEST_F(SceneFixture, ThresholdBoundsAreBothIncluded)
{
    const struct
    {
        const char* name;
        short lower, upper, voxel;
        bool in;
    } rows[] = {
        {"below the lower end", 330, 3000, 329, false},
        {"on the lower end", 330, 3000, 330, true},
        {"inside", 330, 3000, 1000, true},
        {"on the upper end", 330, 3000, 3000, true},
        {"above the upper end", 330, 3000, 3001, false},
        {"a one-value range", -1000, -1000, -1000, true},
        {"beside a one-value range", -1000, -1000, -999, false},
        {"the short extremes", -32768, 32767, -32768, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A 3x2x2 volume holding one value everywhere, so the voxel at (1, 1, 1) has the row's
        // value.
        std::unique_ptr<VolumeObject> v(volumeOf(makeImage(3, 2, 2, [&](int, int, int) { return r.voxel; })));
        std::vector<VolumeObject*> unused;
        VolumeMask* m = ThresholdingTool::thresholding(v.get(), unused, r.lower, r.upper);
        ASSERT_TRUE(m);
        // Voxels inside the range carry the current ToolWidget::cInd label; voxels outside it
        // carry 0.
        EXPECT_EQ(m->getVoxelLabel(1, 1, 1), r.in ? ToolWidget::cInd : 0);
        EXPECT_EQ(m->getLabel(), short(ToolWidget::cInd));
    }
}

TEST_F(SceneFixture, ThresholdOfCtVolumeMatchesNumpyAndKeepsTheGeometry)
{
    const int n = 64;
    const VolumeImagePointer image = ctLike(n);
    std::unique_ptr<VolumeObject> v(volumeOf(image));
    QSignalSpy added(v.get(), &VolumeObject::maskAdd);
    std::vector<VolumeObject*> unused;
    VolumeMask* m = ThresholdingTool::thresholding(v.get(), unused, 330, 3000);
    ASSERT_TRUE(m);
    // Exactly one maskAdd emission, and it carries the returned mask.
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(added.at(0).at(0).value<VolumeMask*>(), m);
    EXPECT_EQ(m->getRefVolume(), v.get());
    EXPECT_EQ(v->getMasks(), std::vector<VolumeMask*> {m});
    EXPECT_EQ(QString::fromUtf8(m->getName()), QStringLiteral("mask-%1").arg(m->getId()));

    const short label = short(ToolWidget::cInd);
    // numpy gets the same inclusive range 330..3000 and the same label the mask uses.
    const std::vector<short> expected =
        segtest::oracle("threshold", segtest::voxels(image), n, n, n, {"330", "3000", QString::number(label)});
    // An empty answer means the oracle failed, and its message is already on stderr.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(segtest::voxels(m->getMaskImage()), expected);

    const VolumeImagePointer& labels = m->getMaskImage();
    // Size, spacing, origin and flipped direction must all match the source volume.
    EXPECT_EQ(labels->GetLargestPossibleRegion(), image->GetLargestPossibleRegion());
    EXPECT_EQ(labels->GetSpacing(), image->GetSpacing());
    EXPECT_EQ(labels->GetOrigin(), image->GetOrigin());
    EXPECT_EQ(labels->GetDirection(), image->GetDirection());
}

TEST_F(SceneFixture, RefusedThresholdAddsNoMaskLogsOnceAndUsesTheLabel)
{
    std::unique_ptr<VolumeObject> v(volumeOf(ctLike(8)));
    QSignalSpy added(v.get(), &VolumeObject::maskAdd);
    // The label counter and the log line count are taken before the refused run, so their changes
    // can be measured.
    const int labelBefore = ToolWidget::cInd;
    const uint32_t linesBefore = tarvex::log::lineCount();
    tarvex::test::LogCapture log;
    std::vector<VolumeObject*> unused;
    EXPECT_EQ(ThresholdingTool::thresholding(v.get(), unused, 3000, 330), nullptr);
    const QStringList lines = log.lines();
    EXPECT_EQ(added.count(), 0);
    EXPECT_TRUE(v->getMasks().empty());
    // The refused run still advanced the label counter by one.
    EXPECT_EQ(ToolWidget::cInd, labelBefore + 1);
    EXPECT_EQ(tarvex::log::lineCount(), linesBefore + 1);
    // The tool's words, then the library's description without its file, class and address.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0].toStdString(),
        "Thresholding [3000, 330] refused, no mask added: Lower threshold cannot be greater than upper threshold.");
    // The unparented mask the run would have made is gone: the leak checker sees to that.

    // A missing volume is no run at all.
    EXPECT_EQ(ThresholdingTool::thresholding(nullptr, unused, 0, 1), nullptr);
    // The null-volume call leaves the counter where the refused run left it, so it takes no label.
    EXPECT_EQ(ToolWidget::cInd, labelBefore + 1);
}

TEST_F(SceneFixture, TwoRunsGiveConsecutiveLabels)
{
    std::unique_ptr<VolumeObject> v(volumeOf(ctLike(8)));
    std::vector<VolumeObject*> unused;
    VolumeMask* a = ThresholdingTool::thresholding(v.get(), unused, 330, 3000);
    VolumeMask* b = ThresholdingTool::thresholding(v.get(), unused, 330, 3000);
    ASSERT_TRUE(a && b);
    // Each run takes the next value of the label counter.
    EXPECT_EQ(b->getLabel(), a->getLabel() + 1);
    // Masks are listed in the order of the runs.
    EXPECT_EQ(v->getMasks(), (std::vector<VolumeMask*> {a, b}));
}

// ---- connected regions ----------------------------------------------------------------

// Label 4 in three blobs: A and B share only an edge, B and C only a corner; label 6 sits
// right beside A (another value, so never part of it).
VolumeImagePointer touchingBlobs()
{
    return makeImage(12, 10, 8, [](int i, int j, int k) -> short {
        // A spans (1..4, 1..4, 1..3) and B spans (5..7, 5..7, 1..3), so they meet only diagonally
        // in i-j, along k; C starts at (8, 8, 4), one step past B's far corner (7, 7, 3) on every
        // axis.
        const bool a = i >= 1 && i <= 4 && j >= 1 && j <= 4 && k >= 1 && k <= 3;
        const bool b = i >= 5 && i <= 7 && j >= 5 && j <= 7 && k >= 1 && k <= 3;  // edge with A along k
        const bool c = i >= 8 && i <= 10 && j >= 8 && j <= 9 && k >= 4 && k <= 6; // corner with B
        // The 6 layer lies at k = 4, directly above A and face-adjacent to it.
        const bool six = i >= 1 && i <= 4 && j >= 1 && j <= 4 && k == 4;
        return a || b || c ? 4 : six ? 6 : 0;
    });
}

TEST(ConnectedRegion, ThreeDimensionalPieceMatchesScipyFaceConnectivity)
{
    const VolumeImagePointer labels = touchingBlobs();
    const struct
    {
        const char* name;
        int seed[3];
    } rows[] = {{"blob A", {2, 2, 2}}, {"blob B, edge-touching", {6, 6, 2}}, {"blob C, corner-touching", {9, 8, 5}},
        {"label 6 beside A", {3, 3, 4}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto index = VolumeImageType::IndexType {{r.seed[0], r.seed[1], r.seed[2]}};
        // The seed's own label value is passed, and 17 goes to both sides as the same last
        // argument, so the outputs must agree on it.
        const short d = labels->GetPixel(index);
        VolumeImagePointer out = segmentation::connectedRegion(labels, r.seed, d, 17);
        ASSERT_TRUE(out);
        const std::vector<short> expected = segtest::oracle("region3d", segtest::voxels(labels), 12, 10, 8,
            {QString::number(r.seed[0]), QString::number(r.seed[1]), QString::number(r.seed[2]), "17"});
        ASSERT_FALSE(expected.empty());
        // With face connectivity, a seed in A gives A alone, even though B touches it along an
        // edge.
        EXPECT_EQ(segtest::voxels(out), expected);
        EXPECT_EQ(out->GetSpacing(), labels->GetSpacing());
    }
}

TEST(ConnectedRegion, SlicePieceMatchesScipyFourConnectivity)
{
    // Two pieces of 3 touching at a corner, a piece of 5 beside them.
    const VolumeImagePointer labels = makeImage(9, 7, 1, [](int x, int y, int) -> short {
        if (x <= 2 && y <= 2)
            return 3;
        if (x >= 3 && x <= 5 && y >= 3 && y <= 4)
            return 3;
        if (x >= 6 && y <= 2)
            return 5;
        return 0;
    });
    // With nz = 1, the volume buffer is exactly the 9x7 slice in x-fastest order, so the first 63
    // values can be copied over.
    auto slice = SliceImageType::New();
    SliceImageType::SizeType size = {{9, 7}};
    slice->SetRegions(size);
    slice->Allocate();
    std::copy_n(labels->GetBufferPointer(), 63, slice->GetBufferPointer());
    // One seed in each piece; under 4-connectivity the corner contact at (2, 2)-(3, 3) does not
    // join the two pieces of 3.
    for (const auto& seed : {std::array<int, 2> {1, 1}, std::array<int, 2> {4, 3}, std::array<int, 2> {7, 1}}) {
        // The seed's x (1, 4 or 7) is enough to tell the three cases apart.
        SCOPED_TRACE(seed[0]);
        const short d = slice->GetPixel({{seed[0], seed[1]}});
        SliceImagePointer out = segmentation::connectedRegion2D(slice, seed[0], seed[1], d);
        ASSERT_TRUE(out);
        const std::vector<short> expected = segtest::oracle(
            "region2d", segtest::voxels(labels), 9, 7, 1, {QString::number(seed[0]), QString::number(seed[1])});
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(std::vector<short>(out->GetBufferPointer(), out->GetBufferPointer() + 63), expected);
    }
}

// ---- morphology -----------------------------------------------------------------------

// 24^3, labels 2, 3, 5: a hollow ball of 2 (cavity with one voxel of 5 inside), a box of 5
// touching the ball, a slab of 2 on the image border, a one-voxel-thick plate of 3, and a
// scatter of single voxels of 2.
VolumeImagePointer phantom()
{
    return makeImage(24, 24, 24, [](int i, int j, int k) -> short {
        // Centred at (10, 11, 12): r2 = 0 gives 5, r2 1..4 is the cavity and r2 5..36 the shell of
        // 2. The shell reaches i = 16, face-adjacent to the box of 5 starting at i = 17.
        const int x = i - 10, y = j - 11, z = k - 12;
        const int r2 = x * x + y * y + z * z;
        if (r2 == 0)
            return 5;
        if (r2 <= 4)
            return 0;
        if (r2 <= 36)
            return 2;
        if (i >= 17 && i <= 20 && j >= 8 && j <= 14 && k >= 9 && k <= 15)
            return 5;
        // The slab touches the image border at k = 0 and k = 1.
        if (k <= 1 && i >= 2 && i <= 12)
            return 2;
        // The plate is one voxel thick at j = 21, so an erosion of radius 1 removes all of it.
        if (j == 21 && i >= 3 && i <= 18 && k >= 4 && k <= 20)
            return 3;
        // Tested last, so this sparse pattern only marks voxels that no earlier case claimed.
        if ((i * 7 + j * 13 + k * 5) % 97 == 0)
            return 2;
        return 0;
    });
}

TEST(Morphology, EveryOperationAndRadiusMatchesScipyWithTheMerge)
{
    const VolumeImagePointer labels = phantom();
    VolumeMask source;
    source.setMaskImage(labels);
    const std::vector<short> before = segtest::voxels(labels);
    const struct
    {
        MorphologyOp op;
        const char* name;
    } ops[] = {{MorphologyOp::Dilate, "dilate"}, {MorphologyOp::Erode, "erode"}, {MorphologyOp::Closing, "closing"},
        {MorphologyOp::Opening, "opening"}, {MorphologyOp::FillHoles, "fill"}};
    for (const auto& o : ops)
        for (int r = 1; r <= 3; ++r) {
            if (o.op == MorphologyOp::FillHoles && r > 1)
                continue; // no kernel: the radius plays no part
            SCOPED_TRACE(std::string(o.name) + " r=" + std::to_string(r));
            QString error;
            // Processes label 2 with radius r; any refusal message is streamed on failure.
            std::unique_ptr<VolumeMask> result = segmentation::morphologyMask(source, o.op, 2, r, &error);
            ASSERT_TRUE(result) << error.toStdString();
            // The result keeps the processed label 2 and has no reference volume.
            EXPECT_EQ(result->getLabel(), 2);
            EXPECT_EQ(result->getRefVolume(), nullptr);
            // The oracle receives the untouched input, the operation name, the label and the
            // radius.
            const std::vector<short> expected =
                segtest::oracle("morphology", before, 24, 24, 24, {o.name, "2", QString::number(r)});
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(segtest::voxels(result->getMaskImage()), expected);
            EXPECT_EQ(segtest::voxels(labels), before); // the source stays as it was
        }
}

TEST(Morphology, AbsentLabelCopiesAndAThinLabelErodesAway)
{
    const VolumeImagePointer labels = phantom();
    VolumeMask source;
    source.setMaskImage(labels);
    const std::vector<short> before = segtest::voxels(labels);

    // Label 9 is absent from the phantom, so dilating it changes nothing. The result equals the
    // input but is a separate image, as the pointer check shows.
    std::unique_ptr<VolumeMask> copy = segmentation::morphologyMask(source, MorphologyOp::Dilate, 9, 2);
    ASSERT_TRUE(copy);
    EXPECT_EQ(segtest::voxels(copy->getMaskImage()), before);
    EXPECT_NE(copy->getMaskImage().GetPointer(), labels.GetPointer());

    // Label 3 exists only in the one-voxel plate, so an erosion of radius 1 removes it entirely.
    // Every other voxel keeps its value; the loop checks this voxel by voxel and reports the index
    // on failure.
    std::unique_ptr<VolumeMask> eroded = segmentation::morphologyMask(source, MorphologyOp::Erode, 3, 1);
    ASSERT_TRUE(eroded);
    const std::vector<short> after = segtest::voxels(eroded->getMaskImage());
    for (size_t n = 0; n < after.size(); ++n) {
        ASSERT_NE(after[n], 3) << n;
        ASSERT_EQ(after[n], before[n] == 3 ? 0 : before[n]) << n;
    }
}

TEST(Morphology, RefusedRunsLeaveNoMaskBehind)
{
    VolumeMask source;
    source.setMaskImage(phantom());
    QString error;
    // MorphologyOp(9) lies outside the listed operations; it is refused with a message.
    EXPECT_EQ(segmentation::morphologyMask(source, MorphologyOp(9), 2, 1, &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
    // A mask with no image set is refused in the same way.
    VolumeMask empty;
    error.clear();
    EXPECT_EQ(segmentation::morphologyMask(empty, MorphologyOp::Dilate, 2, 1, &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
}

// ---- mask combination -----------------------------------------------------------------

TEST(CombineMasks, UnionIntersectionAndSubtractionMatchNumpy)
{
    const int nx = 11, ny = 9, nz = 6;
    const VolumeImagePointer a = makeImage(nx, ny, nz,
        [](int i, int j, int k) -> short { return i >= 2 && i <= 7 && j >= 1 && j <= 6 && k >= 1 ? 2 : 0; });
    const VolumeImagePointer b = makeImage(nx, ny, nz,
        [](int i, int j, int k) -> short { return i >= 5 && j >= 3 && k <= 4 ? 7 : (i == 0 && j == 0 ? -3 : 0); });
    VolumeMask ma, mb;
    ma.setMaskImage(a);
    mb.setMaskImage(b);
    // The oracle takes a single volume, so a and b are stacked along z into an 11x9x12 buffer: the
    // first 594 values are a, the next 594 are b.
    std::vector<short> stacked = segtest::voxels(a);
    const std::vector<short> vb = segtest::voxels(b);
    stacked.insert(stacked.end(), vb.begin(), vb.end());
    // The op codes 0, 1 and 2 are passed unchanged to both combineMasks and the oracle.
    for (int op = 0; op < 3; ++op) {
        SCOPED_TRACE(op);
        std::unique_ptr<VolumeMask> r = segmentation::combineMasks(ma, mb, op);
        ASSERT_TRUE(r);
        // The combined mask carries label 0.
        EXPECT_EQ(r->getLabel(), 0);
        std::vector<short> expected = segtest::oracle("maskop", stacked, nx, ny, 2 * nz, {QString::number(op)});
        ASSERT_FALSE(expected.empty());
        // The oracle's output has the stacked size, but only its first 594 values (nx*ny*nz) are
        // compared.
        expected.resize(vb.size());
        EXPECT_EQ(segtest::voxels(r->getMaskImage()), expected);
    }
    // Code 3 is outside the three operations and gives no mask.
    EXPECT_EQ(segmentation::combineMasks(ma, mb, 3), nullptr);
    VolumeMask small;
    small.setMaskImage(makeImage(2, 2, 2, [](int, int, int) -> short { return 1; }));
    QString error;
    // An 11x9x6 mask combined with a 2x2x2 mask is refused with a message.
    EXPECT_EQ(segmentation::combineMasks(ma, small, 0, &error), nullptr);
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
