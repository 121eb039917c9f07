// The Dice coefficient of two masks: small cases with known answers, the two conventions
// (other sizes give NaN with a log line, two empty masks give 1), and agreement with numpy and
// with ITK's LabelOverlapMeasuresImageFilter on random masks.
#include "log/Log.h"
#include "scene/images/VolumeMask.h"
#include "tools/processing/VolumeProcessing.h"

#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <itkImage.h>
#include <itkLabelOverlapMeasuresImageFilter.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Fills an nx by ny by nz image so that buffer element i holds label(i). ITK stores x fastest, so
// i runs along x first, then y, then z, the same order as numpy's flatten(order='F') in the second
// test.
VolumeImagePointer labelImage(unsigned nx, unsigned ny, unsigned nz, const std::function<short(size_t)>& label)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{nx, ny, nz}};
    image->SetRegions(size);
    image->Allocate();
    // The product is taken in size_t so the voxel count is not formed in unsigned arithmetic.
    const size_t n = size_t(nx) * ny * nz;
    for (size_t i = 0; i < n; ++i)
        image->GetBufferPointer()[i] = label(i);
    return image;
}

// Wraps the image in a VolumeMask owned by the caller, so each case's masks are released at the
// end of its loop pass.
std::unique_ptr<VolumeMask> mask(const VolumeImagePointer& image)
{
    auto m = std::make_unique<VolumeMask>();
    m->setMaskImage(image);
    return m;
}

// Reference Dice from ITK's overlap filter, with a as source and b as target. The test passes it
// only 0/1 images made by the binary lambda, so its value can be set against dice() on the
// labelled masks.
double itkDice(const VolumeImagePointer& a, const VolumeImagePointer& b)
{
    auto filter = itk::LabelOverlapMeasuresImageFilter<VolumeImageType>::New();
    filter->SetSourceImage(a);
    filter->SetTargetImage(b);
    filter->Update();
    return filter->GetDiceCoefficient();
}

TEST(Dice, KnownCasesAndConventions)
{
    // One row per case: both image sizes, a label function for each mask, the expected coefficient
    // and how many log lines dice() should write.
    struct Case
    {
        const char* name;
        std::array<unsigned, 3> sizeA, sizeB;
        std::function<short(size_t)> a, b;
        double expected; // NaN: the sizes differ
        int logLines;
    };
    const double nan = std::nan("");
    const std::array<unsigned, 3> s = {4, 3, 2};
    // With s = 4 x 3 x 2 there are 24 voxels. In "half overlap", a covers i < 12 and b covers 6 to
    // 17, so they share 6 voxels: 2 * 6 / (12 + 12) = 0.5. In "other dims, same count", 3 x 4 x 2
    // is also 24 voxels, yet NaN is expected, so the dimensions decide, not the voxel count.
    const Case cases[] = {
        {"same voxels", s, s, [](size_t i) { return short(i % 3 == 0); }, [](size_t i) { return short(i % 3 == 0); }, 1,
            0},
        {"any positive label counts", s, s, [](size_t i) { return short(i < 6 ? 2 : 0); },
            [](size_t i) { return short(i < 6 ? 9 : 0); }, 1, 0},
        {"negative labels are background", s, s, [](size_t i) { return short(i < 6 ? -1 : 0); },
            [](size_t i) { return short(i < 6 ? 1 : 0); }, 0, 0},
        {"no common voxel", s, s, [](size_t i) { return short(i < 12); }, [](size_t i) { return short(i >= 12); }, 0,
            0},
        {"half overlap", s, s, [](size_t i) { return short(i < 12); }, [](size_t i) { return short(i >= 6 && i < 18); },
            0.5, 0},
        {"one empty", s, s, [](size_t) { return short(0); }, [](size_t i) { return short(i == 5); }, 0, 0},
        {"two empty masks agree", s, s, [](size_t) { return short(0); }, [](size_t) { return short(0); }, 1, 0},
        {"other dims, same count", s, {3, 4, 2}, [](size_t) { return short(1); }, [](size_t) { return short(1); }, nan,
            1},
        {"other dims", s, {5, 3, 2}, [](size_t) { return short(1); }, [](size_t) { return short(1); }, nan, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = mask(labelImage(c.sizeA[0], c.sizeA[1], c.sizeA[2], c.a));
        auto b = mask(labelImage(c.sizeB[0], c.sizeB[1], c.sizeB[2], c.b));
        // The log count is read just before the call, so the difference counts only the lines this
        // dice() call writes.
        const uint32_t lines = tarvex::log::lineCount();
        const double d = dice(a.get(), b.get());
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(d)) << d;
        else
            EXPECT_DOUBLE_EQ(d, c.expected);
        EXPECT_EQ(tarvex::log::lineCount() - lines, uint32_t(c.logLines));
        // Symmetric.
        const double back = dice(b.get(), a.get());
        // NaN never equals itself, so a NaN result is checked with isnan and any other result must
        // match exactly.
        EXPECT_TRUE(std::isnan(d) ? std::isnan(back) : back == d);
    }
    auto a = mask(labelImage(2, 2, 2, [](size_t) { return short(1); }));
    // A null mask, and a mask whose image was never set, both give NaN. The log count is not
    // checked for these calls.
    EXPECT_TRUE(std::isnan(dice(a.get(), nullptr)));
    VolumeMask empty;
    EXPECT_TRUE(std::isnan(dice(&empty, a.get())));
}

// Random masks from numpy (fixed seed) with labels 0 to 3: the value numpy gives for the
// labelled voxels, and ITK's overlap filter on the same masks made binary.
TEST(Dice, AgreesWithNumpyAndItk)
{
    // With seed 7 the script prints four lines for each of three shapes: the dimensions, both
    // label arrays with x fastest, and numpy's Dice of the voxels labelled above zero. That gives
    // 12 lines in all.
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import numpy as np
rng = np.random.default_rng(7)
for shape, pa, pb in (((17, 13, 11), 0.5, 0.3), ((64, 48, 9), 0.05, 0.9), ((33, 1, 7), 0.02, 0.02)):
    a = (rng.random(shape) < pa) * rng.integers(1, 4, shape)
    b = (rng.random(shape) < pb) * rng.integers(1, 4, shape)
    fa, fb = a > 0, b > 0
    d = 2.0 * np.count_nonzero(fa & fb) / (np.count_nonzero(fa) + np.count_nonzero(fb))
    print(*shape)
    print(' '.join(map(str, a.flatten(order='F'))))
    print(' '.join(map(str, b.flatten(order='F'))))
    print(repr(d))
)")});
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // SkipEmptyParts drops the empty piece after the final newline, which the line count of 12
    // relies on.
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 12);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(lines[4 * c].toStdString());
        const QStringList dims = lines[4 * c].split(' ');
        const QStringList va = lines[4 * c + 1].split(' ');
        const QStringList vb = lines[4 * c + 2].split(' ');
        const double numpyDice = lines[4 * c + 3].toDouble();
        const unsigned nx = dims[0].toUInt(), ny = dims[1].toUInt(), nz = dims[2].toUInt();
        ASSERT_EQ(size_t(va.size()), size_t(nx) * ny * nz);
        auto imageA = labelImage(nx, ny, nz, [&](size_t i) { return short(va[int(i)].toShort()); });
        auto imageB = labelImage(nx, ny, nz, [&](size_t i) { return short(vb[int(i)].toShort()); });
        auto a = mask(imageA);
        auto b = mask(imageB);
        const double d = dice(a.get(), b.get());
        EXPECT_NEAR(d, numpyDice, 1e-15);

        // Makes a 0/1 copy for ITK. The lambda reads through a raw buffer pointer, so the source
        // image must outlive the call.
        auto binary = [](const VolumeImagePointer& image, unsigned x, unsigned y, unsigned z) {
            const short* src = image->GetBufferPointer();
            return labelImage(x, y, z, [src](size_t i) { return short(src[i] > 0); });
        };
        EXPECT_NEAR(d, itkDice(binary(imageA, nx, ny, nz), binary(imageB, nx, ny, nz)), 1e-12);
    }
}

// Masks much larger than the counting blocks, with sizes that are no multiple of them: the
// counts of every block must add up (a lost or doubled block changes the value).
TEST(Dice, LargeMasksCountEveryBlockOnce)
{
    // Each slice has 301 * 257 = 77357 voxels. With nz of 1, 4 and 9 the totals are 77357, 309428
    // and 696213.
    for (unsigned nz : {1u, 4u, 9u}) {
        SCOPED_TRACE(nz);
        const unsigned nx = 301, ny = 257;
        const size_t n = size_t(nx) * ny * nz;
        // Only labels above zero count, so any value this gives that is zero or below is
        // background.
        auto la = [](size_t i) { return short(int((i * 2654435761u) >> 7) % 3 - 1); }; // -1, 0, 1
        auto lb = [](size_t i) { return short(((i * 40503u) >> 3) % 5); };
        // The reference counts are kept in 64 bits and taken voxel by voxel, so the expected value
        // is 2 * nab / (na + nb), worked out without dice().
        uint64_t na = 0, nb = 0, nab = 0;
        for (size_t i = 0; i < n; ++i) {
            na += la(i) > 0;
            nb += lb(i) > 0;
            nab += la(i) > 0 && lb(i) > 0;
        }
        auto a = mask(labelImage(nx, ny, nz, la));
        auto b = mask(labelImage(nx, ny, nz, lb));
        EXPECT_DOUBLE_EQ(dice(a.get(), b.get()), 2.0 * double(nab) / double(na + nb));
    }
}

} // namespace
