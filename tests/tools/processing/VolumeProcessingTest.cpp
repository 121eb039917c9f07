// Volume processing: crop regions by table, masking, reorientation, smoothing and Dice (against
// ITK's label overlap filter), with the refusals that must add nothing.
#include "tools/processing/VolumeProcessing.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"

#include <itkCovariantVector.h>
#include <itkImage.h>
#include <itkLabelOverlapMeasuresImageFilter.h>
#include <itkMatrix.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {

// Checks the volume operations of the processing module on voxel images whose contents show where
// each voxel came from: crop by bounding box, masking, reorientation, smoothing and the Dice
// overlap of masks. Each test builds source volumes with makeImage, adds them to the fixture's
// scene, calls the operation and reads back the new volume's geometry, display settings and
// voxels. A refusal is checked for a null result and an unchanged scene volume count, and where
// stated for exactly one new log line per refused call. The Dice test compares against ITK's label
// overlap filter run on binarised copies of the same masks.
constexpr double kOrigin[3] = {10, -5, 2};
// A different spacing on each axis means an axis mix-up in the crop geometry changes the expected
// origins.
constexpr double kSpacing[3] = {2, 1, 0.5};
// 10 x 8 x 6 = 480 voxels, so the largest offset, 479, fits in a short; the Dice test sizes its
// label vectors to the same 480.
constexpr unsigned kDims[3] = {10, 8, 6};

// Voxel value = its linear offset, so every cropped voxel tells where it came from.
VolumeImagePointer makeImage(const unsigned* dims = kDims)
{
    auto image = VolumeImageType::New();
    VolumeImageType::RegionType region;
    region.SetSize({{dims[0], dims[1], dims[2]}});
    image->SetRegions(region);
    image->Allocate();
    // Origin and spacing stay kOrigin and kSpacing whatever dims are passed, so the smaller images
    // in the refusal tests start on the same grid.
    image->SetOrigin(kOrigin);
    image->SetSpacing(kSpacing);
    // ITK's buffer runs x fastest, so with the default dims voxel (i, j, k) holds i + 10 j + 80 k;
    // for example (2, 1, 1) holds 92.
    const size_t n = region.GetNumberOfPixels();
    for (size_t i = 0; i < n; ++i)
        image->GetBufferPointer()[i] = short(i);
    return image;
}

// Gradient vector (i, j, k) at voxel (i, j, k).
VolumeGradientPointer makeGradient()
{
    auto grad = VolumeGradientType::New();
    VolumeGradientType::RegionType region;
    region.SetSize({{kDims[0], kDims[1], kDims[2]}});
    grad->SetRegions(region);
    grad->Allocate();
    grad->SetOrigin(kOrigin);
    grad->SetSpacing(kSpacing);
    for (unsigned k = 0; k < kDims[2]; ++k)
        for (unsigned j = 0; j < kDims[1]; ++j)
            for (unsigned i = 0; i < kDims[0]; ++i) {
                // Each component equals the voxel's index on that axis, so the first gradient
                // vector of a crop reads back the crop's start index directly.
                VolumeGradientType::PixelType g;
                g[0] = float(i);
                g[1] = float(j);
                g[2] = float(k);
                grad->SetPixel({{i, j, k}}, g);
            }
    return grad;
}

// Indices are taken as long to match ITK's signed index type; a crop's region may not start at
// zero, so callers add that base themselves.
short valueAt(const VolumeImagePointer& image, long i, long j, long k) { return image->GetPixel({{i, j, k}}); }

// centre and size give the box in world units, size being its full extent on each axis. added says
// whether cropVolume should return a new volume. start and extent are read only when added is
// true, and give the source index of the first kept voxel and the crop's dimensions.
struct CropCase
{
    const char* name;
    double centre[3];
    double size[3];
    bool withGradient;
    bool added;
    long start[3];
    unsigned long extent[3];
};

// The scene is rebuilt for each test, but every test adds its own sources first, so counts are
// taken just before the call under test.
class VolumeProcessingTest : public ::testing::Test
{
protected:
    Scene scene;
};

TEST_F(VolumeProcessingTest, CropTable)
{
    // Voxel centres: x 10..28 (step 2), y -5..2 (step 1), z 2..4.5 (step 0.5).
    const CropCase cases[] = {
        {"inside", {17, -2.5, 3}, {6, 3, 1}, false, true, {2, 1, 1}, {4, 4, 3}},
        {"below x", {7, -2.5, 3}, {14, 3, 1}, false, true, {0, 1, 1}, {3, 4, 3}},
        {"above x", {32, -2.5, 3}, {16, 3, 1}, false, true, {7, 1, 1}, {3, 4, 3}},
        {"below y", {17, -6.5, 3}, {6, 7, 1}, false, true, {2, 0, 1}, {4, 3, 3}},
        {"above y", {17, 5, 3}, {6, 10, 1}, false, true, {2, 5, 1}, {4, 3, 3}},
        {"below z", {17, -2.5, 1.25}, {6, 3, 2.5}, false, true, {2, 1, 0}, {4, 4, 2}},
        {"above z", {17, -2.5, 6.5}, {6, 3, 5}, false, true, {2, 1, 4}, {4, 4, 2}},
        {"around the whole volume", {19, -1.5, 3.25}, {100, 100, 100}, false, true, {0, 0, 0}, {10, 8, 6}},
        {"half a voxel wide", {16, -3, 3}, {1, 0.5, 0.25}, false, true, {3, 2, 2}, {1, 1, 1}},
        {"outside above x", {45, -2.5, 3}, {10, 3, 1}, false, false, {}, {}},
        {"outside below z", {17, -2.5, -7.5}, {6, 3, 5}, false, false, {}, {}},
        {"far outside", {1e12, -1e12, 3}, {6, 3, 1}, false, false, {}, {}},
        {"inside with gradient", {17, -2.5, 3}, {6, 3, 1}, true, true, {2, 1, 1}, {4, 4, 3}},
    };
    // Row "inside": x from 17 - 3 to 17 + 3 = 14..20 covers centres 14, 16, 18 and 20, indices
    // 2..5, so start 2 and extent 4; y -4..-1 gives indices 1..4 and z 2.5..3.5 gives 1..3.
    // Centres lying on a box face are kept, and the "half a voxel wide" row keeps the single voxel
    // whose centre the box contains.
    for (const CropCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto* volume = new VolumeObject;
        if (c.withGradient)
            volume->setImage(makeImage(), makeGradient());
        else
            volume->setImage(makeImage());
        volume->setName("ct");
        volume->setWindowLevel(400, 40);
        volume->setISOValue(123);
        // The flipped x direction separates the view origin from the file origin checked below,
        // and the crop must copy the matrix unchanged.
        DirectionMatrix flip;
        flip.SetIdentity();
        flip(0, 0) = -1;
        volume->setDirections(flip);
        scene.addVolume(volume);
        BBX box;
        box.setPos(c.centre, c.size[0], c.size[1], c.size[2]);

        // Both counts are taken after the source is added, so only what cropVolume itself adds or
        // logs is measured.
        const size_t volumes = scene.getVolumeCollection().size();
        const uint32_t lines = tarvex::log::lineCount();
        VolumeObject* crop = cropVolume(volume, &box, &scene);
        // A box that misses the volume must return null, add no volume and write exactly one log
        // line.
        if (!c.added) {
            EXPECT_EQ(crop, nullptr);
            EXPECT_EQ(scene.getVolumeCollection().size(), volumes);
            EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
            continue;
        }
        ASSERT_NE(crop, nullptr);
        // The crop is appended at the end of the scene's collection and named after the source
        // with the _crop suffix.
        EXPECT_EQ(scene.getVolumeCollection().back(), crop);
        EXPECT_STREQ(crop->getName(), "ct_crop");
        EXPECT_EQ(crop->getWindowLevel()[0], 400);
        EXPECT_EQ(crop->getWindowLevel()[1], 40);
        EXPECT_EQ(crop->getISOValue(), 123);
        EXPECT_EQ(crop->getDirections(), flip);
        EXPECT_EQ(crop->getAxisNames(), volume->getAxisNames());
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(crop->getDims()[k], c.extent[k]) << "axis " << k;
            // The first kept voxel where the views draw it in the source, axis-aligned, and
            // where the source's file places it: x runs backwards under the flip.
            EXPECT_DOUBLE_EQ(crop->getOrigin()[k], kOrigin[k] + double(c.start[k]) * kSpacing[k]) << "axis " << k;
            // For "inside" the x start is 2: view origin 10 + 2 x 2 = 14, file origin 10 - 4 = 6,
            // because the flipped x axis runs the other way.
            const double along = k == 0 ? -1.0 : 1.0;
            EXPECT_DOUBLE_EQ(crop->getPatientOrigin()[k], kOrigin[k] + along * double(c.start[k]) * kSpacing[k])
                << "axis " << k;
            EXPECT_DOUBLE_EQ(crop->getSpacing()[k], kSpacing[k]);
        }
        // First and last voxel came from the region's corners.
        const long e[3] = {long(c.extent[0]) - 1, long(c.extent[1]) - 1, long(c.extent[2]) - 1};
        // The crop's index region may not begin at zero, so the corner reads are offset by the
        // crop's own base index.
        const long base[3] = {crop->getImage()->GetLargestPossibleRegion().GetIndex()[0],
            crop->getImage()->GetLargestPossibleRegion().GetIndex()[1],
            crop->getImage()->GetLargestPossibleRegion().GetIndex()[2]};
        // Each source voxel stores its own linear offset, so matching first and last voxels show
        // that both the start and the extent came from the right place.
        EXPECT_EQ(valueAt(crop->getImage(), base[0], base[1], base[2]),
            valueAt(volume->getImage(), c.start[0], c.start[1], c.start[2]));
        EXPECT_EQ(valueAt(crop->getImage(), base[0] + e[0], base[1] + e[1], base[2] + e[2]),
            valueAt(volume->getImage(), c.start[0] + e[0], c.start[1] + e[1], c.start[2] + e[2]));
        // The crop has a gradient exactly when its source had one.
        ASSERT_EQ(bool(crop->getGrad()), c.withGradient);
        if (c.withGradient) {
            const auto g = crop->getGrad()->GetPixel(crop->getGrad()->GetLargestPossibleRegion().GetIndex());
            for (int k = 0; k < 3; ++k)
                EXPECT_FLOAT_EQ(g[k], float(c.start[k]));
        }
        // The source sees its whole image again.
        EXPECT_EQ(volume->getImage()->GetRequestedRegion(), volume->getImage()->GetLargestPossibleRegion());
    }
    // A null volume with a null box gives null; no log count is checked for this call.
    EXPECT_EQ(cropVolume(nullptr, nullptr, &scene), nullptr);
}

TEST_F(VolumeProcessingTest, ApplyMaskKeepsMaskedVoxelsAndRefusesOtherDims)
{
    auto* image = new VolumeObject;
    image->setImage(makeImage());
    image->setName("ct");
    scene.addVolume(image);
    auto* mask = new VolumeObject;
    VolumeImagePointer m = makeImage();
    // Every third offset gets label 0 and the rest get 7, so zero and non-zero mask voxels
    // alternate along every row.
    for (size_t i = 0; i < m->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
        m->GetBufferPointer()[i] = short(i % 3 == 0 ? 0 : 7);
    mask->setImage(m);
    scene.addVolume(mask);

    VolumeObject* masked = applyMask(image, mask, &scene);
    ASSERT_NE(masked, nullptr);
    EXPECT_STREQ(masked->getName(), "ct_mask");
    const short* out = masked->getImage()->GetBufferPointer();
    for (size_t i = 0; i < m->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
        ASSERT_EQ(out[i], i % 3 == 0 ? short(-1000) : short(i)) << i;

    // One slice fewer on z: 10 x 8 x 5.
    const unsigned smaller[3] = {10, 8, 5};
    auto* other = new VolumeObject;
    other->setImage(makeImage(smaller));
    scene.addVolume(other);
    const size_t volumes = scene.getVolumeCollection().size();
    const uint32_t lines = tarvex::log::lineCount();
    // A size mismatch is refused in either argument order, and each refusal writes one log line.
    EXPECT_EQ(applyMask(image, other, &scene), nullptr);
    EXPECT_EQ(applyMask(other, image, &scene), nullptr);
    EXPECT_EQ(tarvex::log::lineCount(), lines + 2);
    // A null mask gives null; its logging is not counted because the count check comes before it.
    EXPECT_EQ(applyMask(image, nullptr, &scene), nullptr);
    // None of the three refusals added a volume.
    EXPECT_EQ(scene.getVolumeCollection().size(), volumes);
}

TEST_F(VolumeProcessingTest, ReorientFlipsByTheDirectionAndAFailureAddsNothing)
{
    auto* volume = new VolumeObject;
    volume->setImage(makeImage());
    DirectionMatrix flip;
    flip.SetIdentity();
    flip(0, 0) = -1;
    volume->setDirections(flip);
    scene.addVolume(volume);
    // With x flipped in the direction matrix, the reoriented image must reverse its voxels along
    // x.
    VolumeObject* turned = reorient(volume, &scene);
    ASSERT_NE(turned, nullptr);
    // rfind from position 0 can only match at the start, so this checks for a "Volume-" prefix
    // rather than the source name with a suffix.
    EXPECT_EQ(std::string(turned->getName()).rfind("Volume-", 0), 0u);
    // Along the row j = 2, k = 3, turned voxel i must equal source voxel 9 - i.
    for (long i = 0; i < long(kDims[0]); ++i)
        EXPECT_EQ(valueAt(turned->getImage(), i, 2, 3), valueAt(volume->getImage(), long(kDims[0]) - 1 - i, 2, 3));

    // A singular direction cannot be reoriented.
    DirectionMatrix singular;
    // An all-zero matrix has no inverse; reorient must return null and add no volume.
    singular.Fill(0);
    volume->setDirections(singular);
    const size_t volumes = scene.getVolumeCollection().size();
    EXPECT_EQ(reorient(volume, &scene), nullptr);
    EXPECT_EQ(scene.getVolumeCollection().size(), volumes);
    EXPECT_EQ(reorient(nullptr, &scene), nullptr);
}

TEST_F(VolumeProcessingTest, SmoothingSpreadsAnImpulseAndKeepsAConstant)
{
    auto* volume = new VolumeObject;
    VolumeImagePointer image = makeImage();
    // A constant 100 with a single 1100 impulse at voxel (5, 4, 3).
    image->FillBuffer(100);
    image->SetPixel({{5, 4, 3}}, 1100);
    volume->setImage(image);
    volume->setName("ct");
    scene.addVolume(volume);
    VolumeObject* smooth = smoothingVolume(volume, &scene);
    ASSERT_NE(smooth, nullptr);
    EXPECT_STREQ(smooth->getName(), "ct_smooth");
    // The impulse is spread out, so the centre must fall strictly below 1100 and still stay above
    // the background.
    EXPECT_LT(valueAt(smooth->getImage(), 5, 4, 3), 1100);
    EXPECT_GT(valueAt(smooth->getImage(), 5, 4, 3), 100);
    // Corner (0, 0, 0) is 5, 4 and 3 voxels from the impulse and must still read exactly 100 after
    // the result is stored as short.
    EXPECT_EQ(valueAt(smooth->getImage(), 0, 0, 0), 100);
    // The source keeps its impulse, so the smoothing was written into a new image.
    EXPECT_EQ(valueAt(volume->getImage(), 5, 4, 3), 1100);
}

// A mask of its own volume, filled by `label(i)` over the linear offsets.
template <typename Label> VolumeMask* addMask(Scene& scene, const unsigned* dims, Label label)
{
    // Each mask gets its own volume from makeImage(dims), so masks built with different dims
    // differ in size.
    auto* volume = new VolumeObject;
    volume->setImage(makeImage(dims));
    scene.addVolume(volume);
    auto* mask = new VolumeMask;
    volume->addMask(mask);
    short* p = mask->getMaskImage()->GetBufferPointer();
    for (size_t i = 0; i < mask->getMaskImage()->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
        p[i] = label(i);
    return mask;
}

double itkDice(VolumeMask* a, VolumeMask* b)
{
    // Labels above zero become 1 and all others 0, so labels 1 and 2 count as one foreground and
    // negative labels count as background; dice must read labels the same way to agree.
    auto binary = [](VolumeMask* m) {
        VolumeImagePointer out = m->cloneMaskImage();
        for (size_t i = 0; i < out->GetLargestPossibleRegion().GetNumberOfPixels(); ++i)
            out->GetBufferPointer()[i] = out->GetBufferPointer()[i] > 0 ? 1 : 0;
        return out;
    };
    // The filter is templated on the volume image type, so the binarised short images feed it
    // without conversion.
    auto filter = itk::LabelOverlapMeasuresImageFilter<VolumeImageType>::New();
    filter->SetSourceImage(binary(a));
    filter->SetTargetImage(binary(b));
    filter->Update();
    return filter->GetDiceCoefficient();
}

TEST_F(VolumeProcessingTest, DiceAgreesWithItkAndHandlesTheZeroOverZeroCases)
{
    // A fixed seed gives the same masks on every run.
    std::mt19937 rng(7);
    std::vector<short> a(480), b(480);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = short(rng() % 3);          // labels 1 and 2 both count
        b[i] = short(int(rng() % 4) - 1); // -1 does not
    }
    VolumeMask* ma = addMask(scene, kDims, [&](size_t i) { return a[i]; });
    VolumeMask* mb = addMask(scene, kDims, [&](size_t i) { return b[i]; });
    EXPECT_NEAR(dice(ma, mb), itkDice(ma, mb), 1e-12);
    EXPECT_DOUBLE_EQ(dice(ma, ma), 1.0);

    // All 0 and all -3: neither mask has foreground, and 0 over 0 is expected to read as full
    // agreement, 1.0.
    VolumeMask* empty1 = addMask(scene, kDims, [](size_t) { return short(0); });
    VolumeMask* empty2 = addMask(scene, kDims, [](size_t) { return short(-3); });
    EXPECT_DOUBLE_EQ(dice(empty1, empty2), 1.0);
    // Foreground on one side only gives 0.
    EXPECT_DOUBLE_EQ(dice(ma, empty1), 0.0);

    const unsigned smaller[3] = {10, 8, 5};
    // For a mask of a different size, and for a null mask, dice must return NaN and write one log
    // line each.
    VolumeMask* other = addMask(scene, smaller, [](size_t) { return short(1); });
    const uint32_t lines = tarvex::log::lineCount();
    EXPECT_TRUE(std::isnan(dice(ma, other)));
    EXPECT_TRUE(std::isnan(dice(nullptr, ma)));
    EXPECT_EQ(tarvex::log::lineCount(), lines + 2);
}

} // namespace
