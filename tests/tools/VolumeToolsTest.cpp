// The flip, permutation, subtraction and smoothing tools: voxels and geometry against closed
// forms on an index-valued ramp, the refusals that must add nothing, the subtraction dialog
// with its selectors, and the recursive Gaussian against scipy.ndimage.
#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "tools/volume/FlipTool.h"
#include "tools/volume/PermutationTool.h"
#include "tools/volume/SmoothingTool.h"
#include "tools/volume/SubtractTool.h"
#include "views/editors/NodeSelector.h"

#include <itkImage.h>
#include <itkMatrix.h>

#include <QDoubleSpinBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using volumefilters::SmoothingSettings;

namespace {

// The grid differs in size, spacing and origin along each axis, so a tool that swaps or mixes up
// two axes gives a wrong size, spacing or origin. The 6 x 5 x 4 grid holds 120 voxels.
constexpr unsigned kDims[3] = {6, 5, 4};
constexpr double kSpacing[3] = {0.5, 1.5, 2.5};
constexpr double kOrigin[3] = {10, -20, 5};

// Builds an image of the given size, spacing and origin and sets each voxel to f(i, j, k). Each of
// dims, spacing and origin must point to three values, ordered x, y, z.
VolumeImagePointer makeImage(
    const unsigned* dims, const double* spacing, const double* origin, const std::function<short(int, int, int)>& f)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{dims[0], dims[1], dims[2]}};
    image->SetRegions(size);
    // Allocate is called without a fill value because the loops below write every voxel.
    image->Allocate();
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    // Visits each index of the grid once, x fastest, so no voxel keeps its allocated contents.
    for (unsigned k = 0; k < dims[2]; ++k)
        for (unsigned j = 0; j < dims[1]; ++j)
            for (unsigned i = 0; i < dims[0]; ++i)
                image->SetPixel({{i, j, k}}, f(int(i), int(j), int(k)));
    return image;
}

// The value encodes its own index: i in the units, j in the tens and k in the hundreds, so (1, 2,
// 3) holds 321. Values stay unique while i and j stay below 10, which holds for every grid built
// from it here, up to 5 + 40 + 300 = 345 on kDims. So an output voxel's value shows which source
// voxel it came from.
short ramp(int i, int j, int k) { return short(i + 10 * j + 100 * k); }

// A form widget by its object name; a missing one fails the test.
template <typename T> T* child(QObject& parent, const char* name)
{
    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros only compile in functions
    // returning void. The failure is recorded with the name, and null is returned.
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
}

// Reads one voxel of the volume's image, with the int index converted into the image's index type.
short voxel(VolumeObject* v, int i, int j, int k) { return v->getImage()->GetPixel({{i, j, k}}); }

// Each test gets a new Scene, so volumes added by one test never show in another test's volumes()
// count.
class VolumeTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The logger is created only when none exists yet, so later tests in the process reuse the
        // first one.
        if (!MsgLogger::getInstance())
            new MsgLogger(nullptr);
        // The scene is created before any addRamp or addVolume, which both add to it.
        scene = std::make_unique<Scene>();
    }
    // Drops the scene after each test, together with the volumes it holds.
    void TearDown() override { scene.reset(); }

    // The ramp v = i + 10 j + 100 k, named "ramp", with its own window, level and ISO value.
    VolumeObject* addRamp()
    {
        auto* v = new VolumeObject;
        v->setImage(makeImage(kDims, kSpacing, kOrigin, ramp));
        v->setName("ramp");
        // Window 123, level 45 and ISO value 77 are not defaults, so the flip and permutation
        // tests can check that they reach the result.
        v->setWindowLevel(123, 45);
        v->setISOValue(77);
        scene->addVolume(v);
        return v;
    }
    // Like addRamp but with any grid and fill, and without window, level or ISO value.
    VolumeObject* addVolume(const char* name, const unsigned* dims, const double* spacing, const double* origin,
        const std::function<short(int, int, int)>& f)
    {
        auto* v = new VolumeObject;
        v->setImage(makeImage(dims, spacing, origin, f));
        v->setName(name);
        scene->addVolume(v);
        return v;
    }
    // Refusal checks compare this count before and after a call, so that the call is seen to add
    // nothing.
    size_t volumes() const { return scene->getVolumeCollection().size(); }

    std::unique_ptr<Scene> scene;
};

} // namespace

// ---- flip --------------------------------------------------------------------------------

TEST_F(VolumeTools, FlipMirrorsOneAxisAboutTheOriginAndKeepsTheDisplaySettings)
{
    // The same source is flipped along each axis in turn. Each flip adds a new volume, and the
    // test checks that it lands at the end of the scene.
    VolumeObject* source = addRamp();
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        VolumeObject* flipped = FlipTool::flip(source, axis, scene.get());
        ASSERT_TRUE(flipped);
        EXPECT_EQ(scene->getVolumeCollection().back(), flipped);
        EXPECT_EQ(std::string(flipped->getName()), "ramp_flip");
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(flipped->getDims()[a], kDims[a]);
            EXPECT_EQ(flipped->getSpacing()[a], kSpacing[a]);
            // The flipped volume is mirrored about coordinate zero, so its origin is the negated
            // far edge. Along x: 10 + 5 * 0.5 = 12.5, giving -12.5. Along y: -20 + 4 * 1.5 = -14,
            // giving 14. Along z: 5 + 3 * 2.5 = 12.5, giving -12.5.
            const double origin = a == axis ? -(kOrigin[a] + (kDims[a] - 1) * kSpacing[a]) : kOrigin[a];
            EXPECT_DOUBLE_EQ(flipped->getOrigin()[a], origin) << a;
        }
        for (int k = 0; k < int(kDims[2]); ++k)
            for (int j = 0; j < int(kDims[1]); ++j)
                for (int i = 0; i < int(kDims[0]); ++i) {
                    int at[3] = {i, j, k};
                    // Mirrors the index along the flipped axis only. Along x, voxel 0 holds source
                    // voxel 5 and voxel 5 holds source voxel 0.
                    at[axis] = int(kDims[axis]) - 1 - at[axis];
                    ASSERT_EQ(voxel(flipped, i, j, k), ramp(at[0], at[1], at[2])) << i << "," << j << "," << k;
                }
        EXPECT_EQ(flipped->getWindowLevel()[0], 123);
        EXPECT_EQ(flipped->getWindowLevel()[1], 45);
        EXPECT_EQ(flipped->getISOValue(), 77);
        EXPECT_EQ(flipped->getAxisNames(), source->getAxisNames());

        // Twice gives the source back, geometry included.
        VolumeObject* back = FlipTool::flip(flipped, axis, scene.get());
        ASSERT_TRUE(back);
        for (int a = 0; a < 3; ++a)
            EXPECT_DOUBLE_EQ(back->getOrigin()[a], kOrigin[a]);
        for (int k = 0; k < int(kDims[2]); ++k)
            for (int j = 0; j < int(kDims[1]); ++j)
                for (int i = 0; i < int(kDims[0]); ++i)
                    ASSERT_EQ(voxel(back, i, j, k), ramp(i, j, k));
    }
    // Every flip above made a new volume, so the source still holds its ramp.
    EXPECT_EQ(voxel(source, 1, 2, 3), ramp(1, 2, 3)); // the source is unchanged
}

// ---- permutation -------------------------------------------------------------------------

TEST_F(VolumeTools, PermutationReadsItsFieldsAsDecimalNumbers)
{
    // Each row gives the three text fields and the order they parse to. Text that is not a whole
    // decimal number gives 0: "x", "", "1.5", "0x2", and the value too big for an int. A sign is
    // kept, as in "-1", and a leading space is skipped. "012" reads as twelve, not as octal.
    // Parsing only reads the text; permute refuses orders such as {-1, 1, 2}.
    const struct
    {
        const char* fields[3];
        std::array<int, 3> order;
    } rows[] = {
        {{"2", "1", "0"}, {2, 1, 0}},
        {{"x", "1", "2"}, {0, 1, 2}},
        {{"-1", "1", "2"}, {-1, 1, 2}},
        {{"", " 2", "1.5"}, {0, 2, 0}},
        {{"0x2", "012", "99999999999"}, {0, 12, 0}},
    };
    // The failure message shows only the first field of the row.
    for (const auto& r : rows)
        EXPECT_EQ(PermutationTool::parseOrder(r.fields[0], r.fields[1], r.fields[2]), r.order) << r.fields[0];

    PermutationTool tool;
    EXPECT_EQ(tool.windowTitle(), QStringLiteral("PermutationTool"));
    // A new dialog starts on the order 2, 1, 0, which reverses the axes.
    EXPECT_EQ(tool.order(), (std::array<int, 3> {2, 1, 0}));
}

TEST_F(VolumeTools, PermutationMovesVoxelsGeometryAndAxisNamesTogether)
{
    VolumeObject* source = addRamp();
    // A kept direction that is not the identity: image axes 0, 1, 2 run along patient y, z, x.
    DirectionMatrix d;
    d.Fill(0);
    d(1, 0) = 1;
    d(2, 1) = -1;
    d(0, 2) = 1;
    source->setDirections(d);
    const std::vector<std::string> names = source->getAxisNames();
    // Six names: positions n and n + 3 both belong to axis n, as the checks below use them.
    ASSERT_EQ(names.size(), 6u);

    // A full reversal, the identity, and a cycle in which each axis moves.
    const std::array<int, 3> orders[] = {{2, 1, 0}, {0, 1, 2}, {1, 2, 0}};
    for (const auto& order : orders) {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
        VolumeObject* out = PermutationTool::permute(source, order, scene.get());
        ASSERT_TRUE(out);
        EXPECT_EQ(std::string(out->getName()), "ramp_permutation");
        for (int n = 0; n < 3; ++n) {
            // Output axis n takes size and spacing from source axis order[n]. For {1, 2, 0} the
            // size is 5 x 4 x 6 and the spacing is 1.5, 2.5, 0.5.
            EXPECT_EQ(out->getDims()[n], kDims[order[n]]);
            EXPECT_DOUBLE_EQ(out->getSpacing()[n], kSpacing[order[n]]);
            // The origin is compared with kOrigin[n], not kOrigin[order[n]]: voxel (0, 0, 0) is
            // the same point in both volumes.
            EXPECT_DOUBLE_EQ(out->getOrigin()[n], kOrigin[n]); // voxel (0, 0, 0) stays where it was
            // The names travel with their axes.
            EXPECT_EQ(out->getAxisNames()[n], names[order[n]]);
            EXPECT_EQ(out->getAxisNames()[n + 3], names[order[n] + 3]);
        }
        for (int k = 0; k < int(out->getDims()[2]); ++k)
            for (int j = 0; j < int(out->getDims()[1]); ++j)
                for (int i = 0; i < int(out->getDims()[0]); ++i) {
                    const int outIndex[3] = {i, j, k};
                    int in[3];
                    // Inverts the order to find the source index. For {1, 2, 0}, output (i, j, k)
                    // reads source (k, i, j).
                    for (int n = 0; n < 3; ++n)
                        in[order[n]] = outIndex[n];
                    ASSERT_EQ(voxel(out, i, j, k), ramp(in[0], in[1], in[2]));
                }
        EXPECT_EQ(out->getWindowLevel()[0], 123);
        EXPECT_EQ(out->getWindowLevel()[1], 45);
        EXPECT_EQ(out->getISOValue(), 77);
    }
}

TEST_F(VolumeTools, RefusedOrdersAddNothingAndWriteOneLine)
{
    VolumeObject* source = addRamp();
    // A repeated axis, an axis past 2, a negative axis, and one axis three times. Each one must
    // return null, add no volume and write exactly one log line.
    const std::array<int, 3> refused[] = {{0, 0, 2}, {3, 1, 0}, {-1, 1, 2}, {2, 2, 2}};
    for (const auto& order : refused) {
        SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
        const size_t before = volumes();
        const uint32_t lines = tarvex::log::lineCount();
        EXPECT_EQ(PermutationTool::permute(source, order, scene.get()), nullptr);
        EXPECT_EQ(volumes(), before);
        EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
    }
    // No volume or no scene: nothing, silently.
    const uint32_t lines = tarvex::log::lineCount();
    // A null volume gives null for both tools, and the log line count stays where it was.
    EXPECT_EQ(PermutationTool::permute(nullptr, {2, 1, 0}, scene.get()), nullptr);
    EXPECT_EQ(FlipTool::flip(nullptr, 0, scene.get()), nullptr);
    EXPECT_EQ(tarvex::log::lineCount(), lines);
}

// ---- subtraction -------------------------------------------------------------------------

TEST_F(VolumeTools, SubtractionSaturatesInsteadOfWrapping)
{
    // One row per voxel along x. The result must stay inside the short range: 3000 - (-32768) =
    // 35768 does not fit in 16 bits and must come out as 32767, not as a negative number.
    const struct
    {
        const char* what;
        short a, b, difference;
    } rows[] = {
        {"plain", 100, 30, 70},
        {"negative", -5, 10, -15},
        {"CT padding subtracted: wraps negative unsaturated", 3000, -32768, 32767},
        {"just inside the top", 32766, -1, 32767},
        {"over the top", 32767, -1, 32767},
        {"under the bottom", -32768, 32767, -32768},
        {"just under the bottom", -32767, 2, -32768},
        {"equal", 1234, 1234, 0},
    };
    // The rows lie along x on an n x 1 x 1 grid, so voxel i of A and B holds rows[i].a and
    // rows[i].b.
    const unsigned n = unsigned(std::size(rows));
    const unsigned dims[3] = {n, 1, 1};
    VolumeObject* a = addVolume("A", dims, kSpacing, kOrigin, [&](int i, int, int) { return rows[i].a; });
    VolumeObject* b = addVolume("B", dims, kSpacing, kOrigin, [&](int i, int, int) { return rows[i].b; });

    SubtractTool tool;
    EXPECT_EQ(tool.fromSelector()->getType(), 3);
    EXPECT_EQ(tool.subtractSelector()->getType(), 3);
    EXPECT_TRUE(tool.windowTitle().isEmpty());
    EXPECT_GE(tool.minimumWidth(), 250);
    tool.fromSelector()->setCurrentNode(a);
    tool.subtractSelector()->setCurrentNode(b);
    const size_t before = volumes();
    tool.applyButton()->click();
    ASSERT_EQ(volumes(), before + 1);
    VolumeObject* out = scene->getVolumeCollection().back();
    EXPECT_EQ(std::string(out->getName()), "A-subtract-B");
    // Start lo and hi at the opposite ends of the short range, so the first row replaces both.
    short lo = 32767, hi = -32768;
    for (unsigned i = 0; i < n; ++i) {
        EXPECT_EQ(voxel(out, int(i), 0, 0), rows[i].difference) << rows[i].what;
        lo = std::min(lo, rows[i].difference);
        hi = std::max(hi, rows[i].difference);
    }
    // Window and level come from the result's own range, not from A.
    EXPECT_EQ(out->getWindowLevel()[0], int(hi) - int(lo));
    // (32767 + -32768) / 2 = -1 / 2, which int division truncates to 0, so the expected level is
    // 0.
    EXPECT_EQ(out->getWindowLevel()[1], (int(hi) + int(lo)) / 2);
    EXPECT_EQ(out->getAxisNames(), a->getAxisNames());
}

TEST_F(VolumeTools, SubtractionOfAnotherGridIsRefusedAndTheSameVolumeDoesNothing)
{
    VolumeObject* a = addRamp();
    // Each other volume differs from the ramp in only one grid property: 5 slices instead of 4, z
    // spacing 2.0 instead of 2.5, or z origin 6 instead of 5.
    const unsigned otherDims[3] = {6, 5, 5};
    const double otherSpacing[3] = {0.5, 1.5, 2.0};
    const double otherOrigin[3] = {10, -20, 6};
    struct Row
    {
        const char* what;
        VolumeObject* b;
    } refused[] = {
        {"another size", addVolume("size", otherDims, kSpacing, kOrigin, ramp)},
        {"another spacing", addVolume("spacing", kDims, otherSpacing, kOrigin, ramp)},
        {"another origin", addVolume("origin", kDims, kSpacing, otherOrigin, ramp)},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        const size_t before = volumes();
        const uint32_t lines = tarvex::log::lineCount();
        // The static call refuses each one with exactly one log line and adds nothing.
        EXPECT_EQ(SubtractTool::subtract(a, r.b, scene.get()), nullptr);
        EXPECT_EQ(volumes(), before);
        EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
    }
    // The dialog: a click that cannot subtract adds nothing and says why in one line.
    SubtractTool tool;
    // The other-size volume, used again below as a valid second volume beside a null first one.
    VolumeObject* b = refused[0].b;
    // "From :" is checked before "Subtract :", so with both on None only the "From :" reason is
    // expected. The same-volume reason names the volume, here "ramp".
    const struct
    {
        const char* what;
        VolumeObject *from, *subtracted;
        const char* reason;
    } clicks[] = {
        {"both on None", nullptr, nullptr, "choose a volume under \"From :\""},
        {"From on None", nullptr, a, "choose a volume under \"From :\""},
        {"Subtract on None", a, nullptr, "choose a volume under \"Subtract :\""},
        {"the same volume twice", a, a, "are the same volume ramp"},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(c.what);
        // Setting null puts the selector on None. The asserts confirm both selectors hold exactly
        // what the row asked for before the click.
        tool.fromSelector()->setCurrentNode(c.from);
        tool.subtractSelector()->setCurrentNode(c.subtracted);
        ASSERT_EQ(tool.fromSelector()->getCurrentNode(), c.from);
        ASSERT_EQ(tool.subtractSelector()->getCurrentNode(), c.subtracted);
        const size_t before = volumes();
        // Made after the selectors are set, so the capture holds only what the click logs.
        const tarvex::test::LogCapture log;
        tool.applyButton()->click();
        EXPECT_EQ(volumes(), before);
        ASSERT_EQ(log.lines().size(), 1) << log.dump();
        EXPECT_TRUE(log.lines().front().contains(QString::fromUtf8(c.reason))) << log.dump();
    }
    // The static run stays silent for the same cases: the dialog is what speaks to the user.
    const tarvex::test::LogCapture log;
    EXPECT_EQ(SubtractTool::subtract(nullptr, b, scene.get()), nullptr);
    EXPECT_EQ(SubtractTool::subtract(a, a, scene.get()), nullptr);
    EXPECT_TRUE(log.lines().isEmpty()) << log.dump();
}

// ---- smoothing ---------------------------------------------------------------------------

TEST_F(VolumeTools, SmoothingFormReadsTheChosenGroup)
{
    SmoothingTool tool;
    EXPECT_EQ(tool.windowTitle(), QStringLiteral("SmoothingTool"));
    // With no changes, the form gives a recursive Gaussian with sigma 0.5.
    SmoothingSettings s = tool.settings();
    EXPECT_EQ(s.method, SmoothingSettings::Method::RecursiveGaussian);
    EXPECT_DOUBLE_EQ(s.sigma, 0.5);

    // Checking another button unchecks the default one, and settings() then reads the fields of
    // the checked method.
    child<QRadioButton>(tool, "radioButton_cad")->setChecked(true);
    EXPECT_FALSE(child<QRadioButton>(tool, "radioButton_rg")->isChecked()); // one exclusive group
    s = tool.settings();
    EXPECT_EQ(s.method, SmoothingSettings::Method::CurvatureDiffusion);
    // Curvature diffusion defaults to 5 iterations, time step 0.0625 and conductance 3.
    EXPECT_EQ(s.iterations, 5);
    EXPECT_DOUBLE_EQ(s.timeStep, 0.0625);
    EXPECT_DOUBLE_EQ(s.conductance, 3);
    // Four decimals let the box show 0.0625 as it is. With two decimals it would round to 0.06.
    EXPECT_EQ(child<QDoubleSpinBox>(tool, "doubleSpinBox_cad_ts")->decimals(), 4);

    child<QRadioButton>(tool, "radioButton_sm")->setChecked(true);
    s = tool.settings();
    EXPECT_EQ(s.method, SmoothingSettings::Method::Sigmoid);
    EXPECT_DOUBLE_EQ(s.alpha, -50);
    EXPECT_DOUBLE_EQ(s.beta, 300);
    EXPECT_DOUBLE_EQ(s.outputMin, 0);
    EXPECT_DOUBLE_EQ(s.outputMax, 1);
    // The minimum of -10000 leaves room for a large negative alpha such as the default -50.
    EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(tool, "doubleSpinBox_sm_alpha")->minimum(), -10000);
}

TEST_F(VolumeTools, RecursiveGaussianSmoothsEachAxisOnceAsScipyDoes)
{
    // A step along x only: 0 below i = 16, 1000 from there; spacing 0.8 mm along x.
    const unsigned dims[3] = {32, 5, 6};
    const double spacing[3] = {0.8, 1, 1};
    const double origin[3] = {0, 0, 0};
    // Constant along y and z, so only smoothing along x changes any voxel.
    auto step = [](int i, int, int) { return short(i < 16 ? 0 : 1000); };
    VolumeObject* source = addVolume("step", dims, spacing, origin, step);
    SmoothingSettings s;
    // 1.6 mm over 0.8 mm spacing is 2 voxels, the sigma passed to scipy, which works in voxels.
    s.sigma = 1.6; // two voxels along x
    VolumeObject* out = SmoothingTool::smooth(source, s, scene.get());
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out->getName()), "step_smooth");

    // Constant along y and z, up to the truncation of each pass's result to a short.
    for (int k = 0; k < 6; ++k)
        for (int j = 0; j < 5; ++j)
            for (int i = 0; i < 32; ++i)
                ASSERT_NEAR(voxel(out, i, j, k), voxel(out, i, 0, 0), 1) << i << "," << j << "," << k;

    std::string text;
    // runCommand must exit with 0. Its output, 32 values with four decimals, goes into text.
    // truncate=8.0 gives a kernel reaching 16 voxels each side.
    ASSERT_EQ(
        tarvex::test::runCommand(std::string(tarvex::test::kDebianPython) +
                                     " -c \"import numpy as np; from scipy.ndimage import gaussian_filter1d; "
                                     "x = np.where(np.arange(32) < 16, 0.0, 1000.0); "
                                     "print(' '.join('%.4f' % v for v in gaussian_filter1d(x, 2.0, truncate=8.0)))\"",
            &text),
        0);
    std::istringstream values(text);
    std::vector<double> expected;
    // Reads numbers split by whitespace until none are left.
    for (double v; values >> v;)
        expected.push_back(v);
    ASSERT_EQ(expected.size(), 32u);
    // The recursive filter approximates the Gaussian to a few parts in a thousand of the
    // step; its edges follow other boundary rules, so the comparison stays inside.
    for (int i = 6; i < 26; ++i)
        EXPECT_NEAR(voxel(out, i, 0, 0), expected[size_t(i)], 4.0) << i;
    // Smoothing adds a new volume: voxel 16 of the source still holds the step's 1000.
    EXPECT_EQ(voxel(source, 16, 0, 0), 1000); // the source is unchanged
}

TEST_F(VolumeTools, GradientMagnitudeOfARampIsItsSlope)
{
    const unsigned dims[3] = {16, 8, 8};
    const double spacing[3] = {0.5, 1, 1};
    const double origin[3] = {0, 0, 0};
    // The value rises 7 per voxel along x, and the spacing is 0.5 mm, so the slope is 14 per mm.
    VolumeObject* source = addVolume("ramp7", dims, spacing, origin, [](int i, int, int) { return short(7 * i); });
    SmoothingSettings s;
    s.method = SmoothingSettings::Method::GradientMagnitude;
    s.sigma = 0.5;
    VolumeObject* out = SmoothingTool::smooth(source, s, scene.get());
    ASSERT_TRUE(out);
    // Only interior voxels are checked, at least two voxels from each border and three along x, so
    // border handling cannot move the result.
    for (int k = 2; k < 6; ++k)
        for (int j = 2; j < 6; ++j)
            for (int i = 3; i < 13; ++i)
                EXPECT_NEAR(voxel(out, i, j, k), 14, 1) << i << "," << j << "," << k; // 7 per 0.5 mm
}

TEST_F(VolumeTools, SigmoidMapsOntoByteRangeWithItsOwnWindow)
{
    const unsigned dims[3] = {3, 4, 4};
    const double spacing[3] = {1, 1, 1};
    const double origin[3] = {0, 0, 0};
    // One voxel at beta (300), one far below and one far above, each repeated along y and z.
    const short values[3] = {300, -1000, 2000};
    VolumeObject* source = addVolume("ct", dims, spacing, origin, [&](int i, int, int) { return values[i]; });
    SmoothingSettings s;
    s.method = SmoothingSettings::Method::Sigmoid; // alpha -50, beta 300, 0 .. 1
    VolumeObject* out = SmoothingTool::smooth(source, s, scene.get());
    ASSERT_TRUE(out);
    // At beta the sigmoid is halfway, and either rounding of half the 0 to 255 range is accepted.
    const short atBeta = voxel(out, 0, 1, 1);
    EXPECT_TRUE(atBeta == 127 || atBeta == 128) << atBeta;
    EXPECT_EQ(voxel(out, 1, 1, 1), 255); // well below beta with a negative alpha
    EXPECT_EQ(voxel(out, 2, 1, 1), 0);   // well above
    // The result's own window and level: 255 and 128.
    EXPECT_EQ(out->getWindowLevel()[0], 255);
    EXPECT_EQ(out->getWindowLevel()[1], 128);
}

TEST_F(VolumeTools, RefusedSmoothingAddsNothingAndWritesOneLine)
{
    const unsigned dims[3] = {8, 8, 3};
    const double spacing[3] = {1, 1, 1};
    const double origin[3] = {0, 0, 0};
    // Built while ramp still names the fill function. The local volume declared on the next line
    // hides that function for the rest of the test.
    VolumeObject* thin = addVolume("thin", dims, spacing, origin, ramp);
    VolumeObject* ramp = addRamp();
    // Starts from default settings, picks the method, and lets the lambda change one field.
    auto settings = [](SmoothingSettings::Method m, const std::function<void(SmoothingSettings&)>& change) {
        SmoothingSettings s;
        s.method = m;
        change(s);
        return s;
    };
    using M = SmoothingSettings::Method;
    const struct
    {
        const char* what;
        VolumeObject* volume;
        SmoothingSettings settings;
    } rows[] = {
        {"sigma 0", ramp, settings(M::RecursiveGaussian, [](SmoothingSettings& s) { s.sigma = 0; })},
        {"recursive Gaussian on three slices", thin, settings(M::RecursiveGaussian, [](SmoothingSettings&) {})},
        {"gradient magnitude on three slices", thin, settings(M::GradientMagnitude, [](SmoothingSettings&) {})},
        {"alpha 0", ramp, settings(M::Sigmoid, [](SmoothingSettings& s) { s.alpha = 0; })},
        {"min = max", ramp, settings(M::Sigmoid, [](SmoothingSettings& s) { s.outputMin = s.outputMax = 3; })},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = volumes();
        const uint32_t lines = tarvex::log::lineCount();
        // Each one returns null, adds no volume and writes exactly one log line.
        EXPECT_EQ(SmoothingTool::smooth(r.volume, r.settings, scene.get()), nullptr);
        EXPECT_EQ(volumes(), before);
        EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
    }
}

TEST_F(VolumeTools, BothDiffusionsFollowANumpyReferenceAcrossAStepEdge)
{
    // A step edge along x with a one-voxel spike on its plateau, constant along y and z,
    // smoothed through the form with iterations, time step and conductance away from their
    // defaults and from each other; numpy steps the same profile by the diffusion equations.
    // Ignored iterations (the default 5, or one), or time step and conductance read in each
    // other's place, move the edge or the spike by tens of grey values.
    const std::vector<int> profile = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 300, 1000, 1000, 1000, 1000, 1000, 1600, 1000, 1000,
        1000, 1000, 1000, 1000, 1000};
    // The profile runs along x over a 3 x 3 cross-section, 24 x 3 x 3 voxels.
    const unsigned dims[3] = {unsigned(profile.size()), 3, 3};
    const double spacing[3] = {1, 1, 1};
    const double origin[3] = {0, 0, 0};
    VolumeObject* edge =
        addVolume("edge", dims, spacing, origin, [&](int i, int, int) { return short(profile[size_t(i)]); });
    // Each method names its radio button and three field widgets, so the test sets both methods
    // through the form, as a user does.
    const struct
    {
        const char* kind;
        const char* radio;
        const char* iterations;
        const char* timeStep;
        const char* conductance;
    } methods[] = {
        {"gradient", "radioButton_gad", "spinBox_gad_it", "doubleSpinBox_gad_ts", "doubleSpinBox_gad_c"},
        {"curvature", "radioButton_cad", "spinBox_cad_it", "doubleSpinBox_cad_ts", "doubleSpinBox_cad_c"},
    };
    for (const auto& m : methods) {
        SCOPED_TRACE(m.kind);
        SmoothingTool tool;
        // 3 iterations, time step 0.04 and conductance 8, which differ from the defaults and from
        // each other.
        child<QRadioButton>(tool, m.radio)->setChecked(true);
        child<QSpinBox>(tool, m.iterations)->setValue(3);
        child<QDoubleSpinBox>(tool, m.timeStep)->setValue(0.04);
        child<QDoubleSpinBox>(tool, m.conductance)->setValue(8);
        VolumeObject* out = SmoothingTool::smooth(edge, tool.settings(), scene.get());
        ASSERT_TRUE(out);

        // The reference script gets the method, the same three settings, and then every profile
        // value.
        std::string command =
            std::string(tarvex::test::kDebianPython) + " " + TARVEX_DIFFUSION_ORACLE + " " + m.kind + " 3 0.04 8";
        for (int v : profile)
            command += " " + std::to_string(v);
        std::string text;
        // Exit status 0 is required, and on failure the output is printed. The script must print
        // one integer per profile value.
        ASSERT_EQ(tarvex::test::runCommand(command, &text), 0) << text;
        std::istringstream values(text);
        std::vector<int> expected;
        for (int v; values >> v;)
            expected.push_back(v);
        ASSERT_EQ(expected.size(), profile.size());
        // One grey value for single against double precision before the cast.
        for (size_t i = 0; i < profile.size(); ++i)
            EXPECT_NEAR(voxel(out, int(i), 1, 1), expected[i], 1) << "x index " << i;
        // Counts voxels that differ from the centre row at the same x. Any non-zero count means
        // smoothing changed values along y or z.
        int offRows = 0;
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                for (size_t i = 0; i < profile.size(); ++i)
                    offRows += voxel(out, int(i), j, k) != voxel(out, int(i), 1, 1);
        EXPECT_EQ(offRows, 0) << "the profile is not the same in every row";
    }
}

TEST_F(VolumeTools, BothDiffusionsKeepAFlatVolumeFlatAndNameTheChain)
{
    const unsigned dims[3] = {8, 8, 8};
    const double spacing[3] = {1, 1, 1};
    const double origin[3] = {0, 0, 0};
    VolumeObject* flat = addVolume("flat", dims, spacing, origin, [](int, int, int) { return short(420); });
    // Default settings for each diffusion method.
    for (auto m : {SmoothingSettings::Method::GradientDiffusion, SmoothingSettings::Method::CurvatureDiffusion}) {
        SmoothingSettings s;
        s.method = m;
        VolumeObject* once = SmoothingTool::smooth(flat, s, scene.get());
        ASSERT_TRUE(once);
        // Smoothing the result again appends "_smooth" to the name a second time.
        VolumeObject* twice = SmoothingTool::smooth(once, s, scene.get());
        ASSERT_TRUE(twice);
        EXPECT_EQ(std::string(twice->getName()), "flat_smooth_smooth");
        // A constant volume has no gradient, so two passes leave it at 420.
        EXPECT_EQ(voxel(twice, 3, 4, 5), 420);
    }
}
