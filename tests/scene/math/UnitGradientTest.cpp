#include "scene/math/UnitGradient.h"

#include <gtest/gtest.h>

#include "itkCovariantVector.h"
#include "itkGradientRecursiveGaussianImageFilter.h"
#include "itkImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

// The reference is the image library's own recursive-Gaussian gradient filter run in double
// (given a double image, its passes keep doubles between them), scaled to unit length
// afterwards, on the same voxels and spacing with sigma = spacing[2]. Its float form would not
// do: its float images between passes stand up to 5e-3 off where large derivatives cancel.
// Each comparison runs both kernels, the baseline and the AVX2 one; a processor without AVX2
// fails the tests that ask for it.

namespace {

using Dims = std::array<std::size_t, 3>;
using Spacing = std::array<double, 3>;
using Image = itk::Image<double, 3>;
using GradientImage = itk::Image<itk::CovariantVector<double, 3>, 3>;

constexpr gradient::Kernels kBothKernels[] = {gradient::Kernels::Baseline, gradient::Kernels::Avx2};

const char* nameOf(gradient::Kernels kernels)
{
    return kernels == gradient::Kernels::Baseline ? "baseline kernels"
           : kernels == gradient::Kernels::Avx2   ? "AVX2 kernels"
                                                  : "fastest kernels";
}

struct Volume
{
    Dims dims;
    Spacing spacing;
    std::vector<short> voxels;
    std::size_t count() const { return dims[0] * dims[1] * dims[2]; }
    short at(std::size_t x, std::size_t y, std::size_t z) const { return voxels[(z * dims[1] + y) * dims[0] + x]; }
};

using Fill = std::function<short(std::size_t, std::size_t, std::size_t, std::mt19937&)>;

Volume makeVolume(Dims dims, Spacing spacing, const Fill& fill, unsigned seed = 7)
{
    std::mt19937 random(seed);
    Volume v {dims, spacing, {}};
    v.voxels.reserve(v.count());
    for (std::size_t z = 0; z < dims[2]; ++z)
        for (std::size_t y = 0; y < dims[1]; ++y)
            for (std::size_t x = 0; x < dims[0]; ++x)
                v.voxels.push_back(fill(x, y, z, random));
    return v;
}

// Noise over the whole value range of a CT.
short noise(std::size_t, std::size_t, std::size_t, std::mt19937& random)
{
    return short(std::uniform_int_distribution<int>(-1024, 3071)(random));
}

// A body: an ellipsoid of soft tissue with a bony core in air, with noise of +-`noise`.
short body(std::size_t x, std::size_t y, std::size_t z, std::mt19937& random, const Dims& dims, int noise = 20)
{
    const double u = (x + 0.5) / dims[0] - 0.5, v = (y + 0.5) / dims[1] - 0.5, w = (z + 0.5) / dims[2] - 0.5;
    const double r = std::sqrt(u * u / 0.16 + v * v / 0.12 + w * w / 0.2);
    const int base = r > 1 ? -1000 : r > 0.4 ? 40 : 1200;
    return short(base + std::uniform_int_distribution<int>(-noise, noise)(random));
}

// The library's gradient of the volume in double, scaled to unit length; its vectors as they
// came in `raw`.
std::vector<float> referenceGradient(const Volume& v, std::vector<double>* raw = nullptr)
{
    auto image = Image::New();
    Image::SizeType size = {{v.dims[0], v.dims[1], v.dims[2]}};
    image->SetRegions(size);
    image->Allocate();
    image->SetSpacing(v.spacing.data());
    std::copy(v.voxels.begin(), v.voxels.end(), image->GetBufferPointer());
    auto filter = itk::GradientRecursiveGaussianImageFilter<Image, GradientImage>::New();
    filter->SetInput(image);
    filter->SetSigma(v.spacing[2]);
    filter->Update();
    const auto* g = filter->GetOutput()->GetBufferPointer();
    std::vector<float> unit(3 * v.count());
    if (raw)
        raw->resize(3 * v.count());
    for (std::size_t i = 0; i < v.count(); ++i) {
        const double norm = g[i].GetNorm();
        for (int a = 0; a < 3; ++a) {
            unit[3 * i + a] = norm > 0 ? float(g[i][a] / norm) : 0.0f;
            if (raw)
                (*raw)[3 * i + a] = g[i][a];
        }
    }
    return unit;
}

std::vector<float> ours(
    const Volume& v, std::size_t threads = 0, gradient::Kernels kernels = gradient::Kernels::Fastest)
{
    std::vector<float> out(3 * v.count(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(gradient::kernelsRun(kernels)) << "this processor does not run the " << nameOf(kernels);
    const gradient::Outcome outcome = gradient::unitGradient(
        v.voxels.data(), v.dims.data(), v.spacing.data(), v.spacing[2], out.data(), {}, threads, kernels);
    EXPECT_EQ(outcome, gradient::Outcome::Done) << nameOf(kernels);
    return out;
}

double largestMagnitude(const Volume& v)
{
    double m = 0;
    for (short s : v.voxels)
        m = std::max(m, std::abs(double(s)));
    return m;
}

// The header's flat threshold: below this share of the largest voxel magnitude a gradient in
// value per voxel has no direction.
constexpr double kFlat = 1e-6;

// The header's threshold above which the 1e-3 holds wherever derivatives cancel, in the same
// units.
constexpr double kExact = 1e-4;

struct Compared
{
    std::size_t voxels = 0;   // compared with the reference
    std::size_t nearFlat = 0; // of those, gradients below 10 times the flat threshold
    double worst = 0;         // the largest difference of a component
};

// Compares with the reference wherever the reference's gradient, in value per voxel, is above
// `from` times the largest voxel magnitude (the flat threshold unless said otherwise);
// elsewhere ours must be a unit vector or zero. A gradient within 1e-3 of the flat threshold
// may fall on either side of it, in ours as in the reference.
Compared expectMatches(const Volume& v, const std::vector<float>& got, double from = kFlat)
{
    std::vector<double> raw;
    const std::vector<float> want = referenceGradient(v, &raw);
    const double flat = kFlat * largestMagnitude(v), compareFrom = std::max(from / kFlat, 1 + 1e-3) * flat;
    Compared compared;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < v.count() && failures < 5; ++i) {
        double perVoxel = 0, length = 0;
        for (int a = 0; a < 3; ++a) {
            perVoxel += std::pow(raw[3 * i + a] * v.spacing[a], 2);
            length += double(got[3 * i + a]) * got[3 * i + a];
        }
        perVoxel = std::sqrt(perVoxel);
        if (perVoxel > compareFrom) {
            ++compared.voxels;
            compared.nearFlat += perVoxel < 10 * flat;
            for (int a = 0; a < 3; ++a) {
                compared.worst = std::max(compared.worst, double(std::abs(got[3 * i + a] - want[3 * i + a])));
                if (!(std::abs(got[3 * i + a] - want[3 * i + a]) <= 1e-3)) {
                    ADD_FAILURE() << "voxel " << i << " component " << a << ": " << got[3 * i + a] << " against "
                                  << want[3 * i + a] << " (gradient per voxel " << perVoxel / flat
                                  << " times the flat threshold)";
                    ++failures;
                }
            }
        } else if (!(length == 0 || std::abs(length - 1) < 1e-5)) {
            ADD_FAILURE() << "voxel " << i << ": a vector of length " << std::sqrt(length) << " where it is flat";
            ++failures;
        }
    }
    return compared;
}

// Between the flat threshold and kExact: each component within the header's bound,
// kRounding times the largest voxel magnitude over the gradient per voxel. `worst` is the
// largest difference over that bound.
constexpr double kRounding = 1e-7;
Compared expectNearFlatWithin(const Volume& v, const std::vector<float>& got)
{
    std::vector<double> raw;
    const std::vector<float> want = referenceGradient(v, &raw);
    const double magnitude = largestMagnitude(v), flat = kFlat * magnitude;
    Compared compared;
    std::size_t failures = 0;
    for (std::size_t i = 0; i < v.count() && failures < 5; ++i) {
        double perVoxel = 0;
        for (int a = 0; a < 3; ++a)
            perVoxel += std::pow(raw[3 * i + a] * v.spacing[a], 2);
        perVoxel = std::sqrt(perVoxel);
        if (!(perVoxel > flat * (1 + 1e-3)) || perVoxel > kExact * magnitude)
            continue;
        ++compared.voxels;
        compared.nearFlat += perVoxel < 10 * flat;
        const double bound = kRounding * magnitude / perVoxel;
        for (int a = 0; a < 3; ++a) {
            const double off = std::abs(got[3 * i + a] - want[3 * i + a]);
            compared.worst = std::max(compared.worst, off / bound);
            if (!(off <= bound)) {
                ADD_FAILURE() << "voxel " << i << " component " << a << ": " << got[3 * i + a] << " against "
                              << want[3 * i + a] << ", more than " << bound << " (gradient per voxel "
                              << perVoxel / flat << " times the flat threshold)";
                ++failures;
            }
        }
    }
    return compared;
}

} // namespace

// ---- Against the library's filter -------------------------------------------------------------

TEST(UnitGradient, MatchesTheLibraryFilter)
{
    struct Case
    {
        const char* what;
        Dims dims;
        Spacing spacing;
        bool bodyShape;
    };
    const Case cases[] = {
        {"noise, odd sizes, unit spacing", {37, 29, 23}, {1, 1, 1}, false},
        {"noise, CT-like anisotropy", {41, 33, 19}, {0.7, 0.7, 2.5}, false},
        {"noise, thin slices (sigma below a voxel in x and y)", {24, 20, 30}, {1.5, 2, 0.5}, false},
        {"noise, one axis of each length class", {5, 13, 70}, {0.9, 1.3, 1.1}, false},
        {"noise, the shortest lines the library takes", {4, 4, 4}, {1, 1, 1}, false},
        {"body, wide sigma in x and y (many voxels)", {64, 48, 12}, {0.3, 0.35, 5}, true},
        {"body, anisotropic", {61, 45, 27}, {0.8, 0.6, 1.25}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Dims dims = c.dims;
        const Volume v = c.bodyShape ? makeVolume(c.dims, c.spacing,
                                           [&](std::size_t x, std::size_t y, std::size_t z, std::mt19937& r) {
                                               return body(x, y, z, r, dims);
                                           })
                                     : makeVolume(c.dims, c.spacing, noise);
        for (gradient::Kernels kernels : kBothKernels) {
            SCOPED_TRACE(nameOf(kernels));
            const Compared compared = expectMatches(v, ours(v, 0, kernels));
            // Noise is nowhere flat; the body's air and core are, its shell and noise are not.
            EXPECT_GT(compared.voxels, v.count() / 2);
        }
    }
}

// Gradients a little above the flat threshold in bright regions, where the smoothed volume
// between passes must keep more than a float's precision: a derivative of values rounded at
// 6e-8 of 30,000 is a few per cent of a gradient of 0.03 a voxel.
TEST(UnitGradient, MatchesTheLibraryFilterDownToTheFlatThreshold)
{
    struct Case
    {
        const char* what;
        Dims dims;
        Spacing spacing;
        Fill fill;
    };
    const Case cases[] = {
        {"a body without noise (its smooth tails far from the edges)", {61, 45, 27}, {0.8, 0.6, 1.25},
            [](std::size_t x, std::size_t y, std::size_t z, std::mt19937& r) {
                return body(x, y, z, r, {61, 45, 27}, 0);
            }},
        {"steps of a few units near the top of the range", {48, 40, 36}, {0.9, 0.8, 1.1},
            [](std::size_t x, std::size_t y, std::size_t z, std::mt19937&) {
                return short(
                    30000 + (x > 20) + 2 * (y > 25) - 3 * (z > 12) + ((x / 5 + y / 7 + z / 3) % 9 == 0 ? 4 : 0));
            }},
        {"noise of a few units near the top of the range", {40, 40, 30}, {1, 1, 1},
            [](std::size_t, std::size_t, std::size_t, std::mt19937& r) {
                return short(32000 + std::uniform_int_distribution<int>(-3, 3)(r));
            }},
        {"crossing plates of half the range", {40, 36, 30}, {1, 1, 1},
            [](std::size_t x, std::size_t y, std::size_t, std::mt19937& r) {
                return short((x % 8 == 0 ? 16383 : 0) + (y % 9 == 0 ? 16383 : 0) - 1 +
                             std::uniform_int_distribution<int>(-1, 1)(r));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Volume v = makeVolume(c.dims, c.spacing, c.fill);
        for (gradient::Kernels kernels : kBothKernels) {
            SCOPED_TRACE(nameOf(kernels));
            const Compared compared = expectMatches(v, ours(v, 0, kernels));
            EXPECT_GT(compared.nearFlat, 100u);
        }
    }
}

// Where large derivatives of opposite signs meet around a voxel, the float planes between the
// passes round each at 6e-8 of its own size, and what is left of the gradient can be small:
// four quadrants of +-16000 (sign changes on a voxel's centre, where the derivative along
// one axis cancels in the smoothing along the other), with noise of +-1, each pair of axes.
// Above the header's second threshold the 1e-3 holds; between the two, the header's bound.
TEST(UnitGradient, WhereLargeDerivativesCancelAroundAVoxel)
{
    struct Case
    {
        const char* what;
        int first, second; // the axes whose signs make the quadrants
    };
    const Case cases[] = {{"quadrants in x and y", 0, 1}, {"in y and z", 1, 2}, {"in x and z", 0, 2}};
    const Dims dims = {31, 29, 27};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Volume v =
            makeVolume(dims, {0.9, 1, 1.1}, [&](std::size_t x, std::size_t y, std::size_t z, std::mt19937& r) {
                const std::size_t at[3] = {x, y, z};
                auto sign = [&](int a) { return (at[a] > dims[a] / 2) - (at[a] < dims[a] / 2); };
                return short(16000 * sign(c.first) * sign(c.second) + std::uniform_int_distribution<int>(-1, 1)(r));
            });
        for (gradient::Kernels kernels : kBothKernels) {
            SCOPED_TRACE(nameOf(kernels));
            const std::vector<float> got = ours(v, 0, kernels);
            const Compared above = expectMatches(v, got, kExact);
            EXPECT_GT(above.voxels, v.count() / 2);
            const Compared all = expectNearFlatWithin(v, got);
            EXPECT_GT(all.nearFlat, 10u);
        }
    }
}

TEST(UnitGradient, EdgesAtTheBordersOfTheVolume)
{
    // Steps one voxel from each face, where the border values stand in for the outside.
    const Dims dims = {19, 17, 15};
    const Volume v = makeVolume(dims, {1.1, 0.9, 1.4}, [&](std::size_t x, std::size_t y, std::size_t z, std::mt19937&) {
        int value = 0;
        value += x == 0 ? 900 : x + 1 == dims[0] ? -700 : 0;
        value += y == 1 ? 500 : y + 1 == dims[1] ? 300 : 0;
        value += z == 0 ? -800 : z + 2 == dims[2] ? 600 : 0;
        return short(value + 3 * int(x) - 2 * int(y) + int(z));
    });
    for (gradient::Kernels kernels : kBothKernels) {
        SCOPED_TRACE(nameOf(kernels));
        expectMatches(v, ours(v, 0, kernels));
    }
}

// The library refuses lines of fewer than four voxels; its answer for such a volume is that of
// the volume with its border slices repeated, since both take the border value as going on
// for ever beyond the border.
TEST(UnitGradient, ShortAxesAsTheVolumeWithItsBordersRepeated)
{
    const Dims shapes[] = {{9, 8, 1}, {9, 8, 2}, {9, 8, 3}, {1, 7, 6}, {6, 2, 5}, {3, 3, 3}};
    for (const Dims& dims : shapes) {
        SCOPED_TRACE(::testing::Message() << dims[0] << " x " << dims[1] << " x " << dims[2]);
        const Volume v = makeVolume(dims, {0.8, 1.2, 1.5}, noise, 11);
        const std::size_t pad = 4;
        Dims big;
        for (int a = 0; a < 3; ++a)
            big[a] = dims[a] < 4 ? dims[a] + 2 * pad : dims[a];
        auto inside = [&](std::size_t i, int a) {
            if (dims[a] >= 4)
                return i;
            return std::size_t(std::clamp<long>(long(i) - long(pad), 0, long(dims[a]) - 1));
        };
        const Volume padded =
            makeVolume(big, v.spacing, [&](std::size_t x, std::size_t y, std::size_t z, std::mt19937&) {
                return v.at(inside(x, 0), inside(y, 1), inside(z, 2));
            });
        const std::vector<float> want = referenceGradient(padded);
        for (gradient::Kernels kernels : kBothKernels) {
            const std::vector<float> got = ours(v, 0, kernels);
            for (std::size_t z = 0; z < dims[2]; ++z)
                for (std::size_t y = 0; y < dims[1]; ++y)
                    for (std::size_t x = 0; x < dims[0]; ++x) {
                        const std::size_t px = dims[0] < 4 ? x + pad : x, py = dims[1] < 4 ? y + pad : y,
                                          pz = dims[2] < 4 ? z + pad : z;
                        const std::size_t i = (z * dims[1] + y) * dims[0] + x, j = (pz * big[1] + py) * big[0] + px;
                        for (int a = 0; a < 3; ++a)
                            ASSERT_NEAR(got[3 * i + a], want[3 * j + a], 1e-3)
                                << "voxel " << x << ", " << y << ", " << z << ", " << nameOf(kernels);
                    }
        }
    }
}

TEST(UnitGradient, SameVectorsOnAnyNumberOfThreads)
{
    const Volume v = makeVolume({33, 21, 17}, {0.7, 0.7, 1.25}, noise, 3);
    for (gradient::Kernels kernels : kBothKernels) {
        const std::vector<float> one = ours(v, 1, kernels);
        for (std::size_t threads : {2, 3, 8})
            EXPECT_EQ(ours(v, threads, kernels), one) << threads << " threads, " << nameOf(kernels);
    }
}

// ---- Volumes of a CT's size ------------------------------------------------------------------

// The per-thread buffers grow with the longest line and the row; at these sizes the C library
// serves them from fresh mappings, not from its heap, which is what an assumption about their
// alignment trips over.
TEST(UnitGradient, VolumesOfACtsSizeAndLongRows)
{
    // A ramp: away from the borders (where the volume goes on as its border value) the smoothed
    // gradient is the ramp's own, (20, -15, 100) a voxel, in closed form.
    struct Ramp
    {
        Dims dims;
        std::size_t threads;
    };
    const Spacing spacing = {0.7, 0.7, 1.25};
    for (const Ramp& c : {Ramp {{512, 512, 48}, 4}, Ramp {{256, 256, 64}, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.dims[0] << " x " << c.dims[1] << " x " << c.dims[2]);
        const Volume v = makeVolume(c.dims, spacing, [](std::size_t x, std::size_t y, std::size_t z, std::mt19937&) {
            return short(20 * int(x) - 15 * int(y) + 100 * int(z) - 9000);
        });
        const std::vector<float> got = ours(v, c.threads);
        const double perMm[3] = {20 / spacing[0], -15 / spacing[1], 100 / spacing[2]};
        const double norm = std::sqrt(perMm[0] * perMm[0] + perMm[1] * perMm[1] + perMm[2] * perMm[2]);
        // The border's influence falls by a factor of about 0.46 a voxel along x and y (sigma of
        // 1.8 voxels) and 0.25 along z (1 voxel): below 1e-6 after these many voxels.
        const std::size_t margin[3] = {25, 25, 15};
        std::size_t failures = 0, inside = 0;
        for (std::size_t z = 0; z < c.dims[2]; ++z)
            for (std::size_t y = 0; y < c.dims[1]; ++y)
                for (std::size_t x = 0; x < c.dims[0] && failures < 5; ++x) {
                    const float* g = &got[3 * ((z * c.dims[1] + y) * c.dims[0] + x)];
                    const double length = std::sqrt(double(g[0]) * g[0] + double(g[1]) * g[1] + double(g[2]) * g[2]);
                    if (!(std::abs(length - 1) < 1e-5)) {
                        ADD_FAILURE() << "voxel " << x << ", " << y << ", " << z << ": length " << length;
                        ++failures;
                    }
                    const std::size_t at[3] = {x, y, z};
                    bool interior = true;
                    for (int a = 0; a < 3; ++a)
                        interior = interior && at[a] >= margin[a] && at[a] + margin[a] < c.dims[a];
                    if (!interior)
                        continue;
                    ++inside;
                    for (int a = 0; a < 3; ++a)
                        if (!(std::abs(g[a] - perMm[a] / norm) < 1e-5)) {
                            ADD_FAILURE() << "voxel " << x << ", " << y << ", " << z << " component " << a << ": "
                                          << g[a] << " against " << perMm[a] / norm;
                            ++failures;
                        }
                }
        EXPECT_GT(inside, v.count() / 4);
    }

    // Rows of 600 to 800 voxels against the library.
    for (const Dims& dims : {Dims {600, 9, 7}, Dims {701, 6, 5}, Dims {800, 5, 4}}) {
        SCOPED_TRACE(::testing::Message() << "rows of " << dims[0]);
        const Volume v = makeVolume(dims, {0.6, 0.9, 1.2}, noise, 13);
        expectMatches(v, ours(v, 2));
    }
}

// ---- Flat regions -------------------------------------------------------------------------

TEST(UnitGradient, FlatVolumesAndRegionsAreZero)
{
    for (short value : {0, 7, -1024, 32767}) {
        SCOPED_TRACE(value);
        const Volume v = makeVolume({12, 10, 9}, {0.5, 0.5, 2}, [&](auto, auto, auto, auto&) { return value; });
        const std::vector<float> got = ours(v);
        EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float f) { return f == 0.0f; }));
    }
    // An edge in x only: far from it the gradient decays to nothing and is stored as zero;
    // near it the vectors point along x and match the library.
    const Volume step = makeVolume(
        {80, 9, 8}, {1, 1, 1}, [](std::size_t x, auto, auto, auto&) { return short(x < 40 ? -1000 : 2000); });
    const std::vector<float> got = ours(step);
    EXPECT_GT(expectMatches(step, got).voxels, 0u);
    for (std::size_t i = 0; i < step.count(); ++i) {
        const std::size_t x = i % 80;
        if (x < 10 || x >= 70) {
            for (int a = 0; a < 3; ++a)
                ASSERT_EQ(got[3 * i + a], 0.0f) << "x " << x;
        }
        if (x >= 37 && x <= 42) {
            EXPECT_NEAR(got[3 * i], 1.0f, 1e-5) << "x " << x;
        }
    }
}

// ---- Refusals, progress and stopping ------------------------------------------------------------

TEST(UnitGradient, RefusesEmptyAxesAndBadSpacingOrSigmaWithoutWriting)
{
    const std::vector<short> voxels(64, 5);
    struct Case
    {
        Dims dims;
        Spacing spacing;
        double sigma;
        const char* says;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {{0, 4, 4}, {1, 1, 1}, 1, "no voxels along x"},
        {{4, 4, 0}, {1, 1, 1}, 1, "no voxels along z"},
        {{4, 4, 4}, {1, 0, 1}, 1, "spacing along y"},
        {{4, 4, 4}, {1, 1, -2}, 1, "spacing along z"},
        {{4, 4, 4}, {nan, 1, 1}, 1, "spacing along x"},
        {{4, 4, 4}, {1, 1, 1}, 0, "sigma"},
        {{4, 4, 4}, {1, 1, 1}, nan, "sigma"},
    };
    for (const Case& c : cases) {
        std::vector<float> out(3 * 64, 42.0f);
        EXPECT_NE(gradient::gradientRefusal(c.dims.data(), c.spacing.data(), c.sigma).find(c.says), std::string::npos)
            << c.says;
        bool called = false;
        EXPECT_EQ(gradient::unitGradient(voxels.data(), c.dims.data(), c.spacing.data(), c.sigma, out.data(),
                      [&](double) { return called = true; }),
            gradient::Outcome::Refused)
            << c.says;
        EXPECT_FALSE(called);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float f) { return f == 42.0f; })) << c.says;
    }
    const Dims fine = {4, 4, 4};
    const Spacing unit = {1, 1, 1};
    EXPECT_EQ(gradient::gradientRefusal(fine.data(), unit.data(), 1.0), "");
}

TEST(UnitGradient, ReportsProgressOnTheCallingThreadUpToTheWholeAndStopsWhenAsked)
{
    const Volume v = makeVolume({40, 36, 32}, {1, 1, 1}, noise);
    std::vector<float> out(3 * v.count());
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<double> shares;
    bool otherThread = false;
    EXPECT_EQ(gradient::unitGradient(
                  v.voxels.data(), v.dims.data(), v.spacing.data(), 1.0, out.data(),
                  [&](double share) {
                      otherThread |= std::this_thread::get_id() != caller;
                      shares.push_back(share);
                      return true;
                  },
                  4),
        gradient::Outcome::Done);
    EXPECT_FALSE(otherThread);
    ASSERT_GE(shares.size(), 2u);
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_GT(shares.front(), 0.0);
    EXPECT_DOUBLE_EQ(shares.back(), 1.0);

    // Whichever thread did the items, the end of each pass is reported: a stop at the first
    // report ends the run there.
    int calls = 0;
    EXPECT_EQ(
        gradient::unitGradient(
            v.voxels.data(), v.dims.data(), v.spacing.data(), 1.0, out.data(), [&](double) { return ++calls > 1; }, 4),
        gradient::Outcome::Stopped);
    EXPECT_EQ(calls, 1);
}
