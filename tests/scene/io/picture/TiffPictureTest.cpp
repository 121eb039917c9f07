// TIFF pictures read with libtiff alone: valid files of every common layout give what the
// image library's own TIFF reader gives (used here as the oracle, on valid files only), kinds
// that reader gets wrong are checked against PIL, and damaged directories are refused with one
// line before anything is decoded.
#include "LoaderTestSupport.h"

#include "scene/images/Image2DObject.h"
#include "scene/io/picture/Image2DReader.h"

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkRGBPixel.h"
#include "itkTIFFImageIO.h"

#include <QFile>

#include <gtest/gtest.h>

using loadertest::LogCapture;

namespace {

// Pictures of 5 x 4 pixels with a different value in every pixel and channel (so row order,
// orientation and channel order all show), in the layouts and compressions TIFF writers use.
// pil_*.tif also get the picture as PIL turns it into RGB (pil_*.rgb, rows top down).
const char* kMakeFixtures = R"PY(
import sys, struct, numpy as np, tifffile
from PIL import Image
out = sys.argv[1] + '/'
g = (np.arange(20).reshape(4, 5) * 11 + 3).astype(np.uint8)
rgb = np.stack([g, 255 - g, (g * 3) % 256], -1).astype(np.uint8)
Image.fromarray(g).save(out + 'grey.tif')
Image.fromarray(g).save(out + 'grey_lzw.tif', compression='tiff_lzw')
Image.fromarray(g).save(out + 'grey_deflate.tif', compression='tiff_adobe_deflate')
Image.fromarray(g).save(out + 'grey_packbits.tif', compression='packbits')
Image.fromarray(g).save(out + 'grey_dpi.tif', dpi=(72, 36))
tifffile.imwrite(out + 'grey_tiled.tif', np.tile(g, (8, 8)), tile=(16, 16))
tifffile.imwrite(out + 'grey_miniswhite.tif', g, photometric='miniswhite')
tifffile.imwrite(out + 'grey_int8.tif', (g.astype(np.int16) - 100).astype(np.int8))
tifffile.imwrite(out + 'grey_16.tif', g.astype(np.uint16) * 300)
tifffile.imwrite(out + 'pages.tif', np.stack([g, 255 - g]), photometric='minisblack')
Image.fromarray(rgb).save(out + 'rgb.tif')
Image.fromarray(rgb).save(out + 'rgb_lzw.tif', compression='tiff_lzw')
Image.fromarray(np.tile(rgb, (4, 4, 1))).save(out + 'rgb_jpeg.tif', compression='jpeg')
Image.fromarray(np.concatenate([rgb, np.full((4, 5, 1), 128, np.uint8)], -1), 'RGBA').save(out + 'rgba.tif')
tifffile.imwrite(out + 'rgb_planar.tif', np.moveaxis(rgb, -1, 0), photometric='rgb', planarconfig='separate')
tifffile.imwrite(out + 'rgb_tiled.tif', np.tile(rgb, (8, 8, 1)), photometric='rgb', tile=(16, 16))
tifffile.imwrite(out + 'rgb_cm.tif', rgb, photometric='rgb', resolution=(10, 20), resolutionunit='CENTIMETER')
tifffile.imwrite(out + 'rgb_16.tif', rgb.astype(np.uint16) * 257 + 1, photometric='rgb')
p = Image.fromarray(g % 4).convert('P')
p.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0, 10, 20, 30] + [0] * 756)
p.save(out + 'pil_palette.tif')
Image.fromarray(g > 100).save(out + 'pil_bilevel.tif')
for name in ('pil_palette', 'pil_bilevel'):
    open(out + name + '.rgb', 'wb').write(np.asarray(Image.open(out + name + '.tif').convert('RGB')).tobytes())

# Hand-made directories: 8 x 2 grey pixels at offset 8, then the directory. (libtiff mends the
# byte count of a lone uncompressed strip itself, so the strip past the end is compressed.)
def tiff(name, entries, data=bytes(range(16)), next_ifd=0):
    ifd_at = 8 + len(data)
    ifd = struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', t, k, 1, v) for t, k, v in sorted(entries))
    nxt = ifd_at if next_ifd == 'self' else 0
    open(out + name, 'wb').write(b'II*\0' + struct.pack('<I', ifd_at) + data + ifd + struct.pack('<I', nxt))
base = {256: (4, 8), 257: (4, 2), 258: (3, 8), 259: (3, 1), 262: (3, 1), 273: (4, 8), 277: (3, 1),
        278: (4, 2), 279: (4, 16)}
def entries(**changes):
    e = dict(base)
    for tag, value in changes.items():
        t = int(tag[1:])
        e[t] = (e[t][0] if t in e else 4, value)
    return [(t, k, v) for t, (k, v) in e.items()]
tiff('hand.tif', entries())
tiff('looping.tif', entries(), next_ifd='self')
tiff('strip_past_end.tif', entries(t259=32773, t279=1 << 20))
tiff('strip_short.tif', entries(t259=32773, t279=2))
tiff('compression_unknown.tif', entries(t259=34712))
tiff('tile_huge.tif', [(t, k, v) for t, k, v in entries() if t not in (273, 278, 279)]
     + [(322, 4, 1 << 16), (323, 4, 1 << 16), (324, 4, 8), (325, 4, 16)])
)PY";

using RGBImage = Image2DObject::RGBImageType;

// Reads a file with the image library's TIFF reader into RGB pixels. The reader is named
// explicitly and the path is encoded with QFile::encodeName. It is used only on files that are
// known to be valid.
RGBImage::Pointer readWithImageLibrary(const QString& path)
{
    auto reader = itk::ImageFileReader<RGBImage>::New();
    reader->SetImageIO(itk::TIFFImageIO::New());
    reader->SetFileName(QFile::encodeName(path).toStdString());
    reader->Update();
    return reader->GetOutput();
}

class TiffPictures : public ::testing::Test
{
protected:
    // The Python script makes every fixture once for the whole suite. dir lives on the heap from
    // here until TearDownTestSuite, and at() is valid only in between.
    static void SetUpTestSuite()
    {
        dir = new QString(loadertest::freshFolder(QStringLiteral("tiff")));
        loadertest::runPython(kMakeFixtures, {*dir});
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    static QString at(const char* name) { return *dir + QLatin1Char('/') + QString::fromLatin1(name); }
    static QString* dir;
    LogCapture log;
};

QString* TiffPictures::dir = nullptr;

} // namespace

TEST_F(TiffPictures, ValidFilesReadAsTheImageLibraryReadsThem)
{
    struct Case
    {
        const char* file;
        const char* warning; // the sample type named in the conversion warning, or null
    };
    // 16-bit files are narrowed to 8 bits and must log exactly one line that starts with "Warning"
    // and names unsigned_short. All other files must log nothing.
    const Case cases[] = {
        {"grey.tif", nullptr},
        {"grey_lzw.tif", nullptr},
        {"grey_deflate.tif", nullptr},
        {"grey_packbits.tif", nullptr},
        {"grey_dpi.tif", nullptr},
        {"grey_tiled.tif", nullptr},
        {"grey_miniswhite.tif", nullptr},
        {"grey_int8.tif", nullptr},
        {"pages.tif", nullptr},
        {"hand.tif", nullptr},
        {"looping.tif", nullptr},
        {"rgb.tif", nullptr},
        {"rgb_lzw.tif", nullptr},
        {"rgb_jpeg.tif", nullptr},
        {"rgba.tif", nullptr},
        {"rgb_planar.tif", nullptr},
        {"rgb_tiled.tif", nullptr},
        {"rgb_cm.tif", nullptr},
        {"grey_16.tif", "unsigned_short"},
        {"rgb_16.tif", "unsigned_short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Counting first separates this file's log lines from those of earlier cases.
        const int before = log.lines().size();
        std::unique_ptr<Image2DObject> ours = readImage2D(at(c.file), Image2DFormat::TIFF);
        const QStringList lines = log.lines().mid(before);
        ASSERT_TRUE(ours) << log.dump();
        if (c.warning) {
            ASSERT_EQ(lines.size(), 1) << log.dump();
            EXPECT_TRUE(lines[0].startsWith(QLatin1String("Warning"))) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(QLatin1String(c.warning))) << lines[0].toStdString();
        } else {
            EXPECT_TRUE(lines.isEmpty()) << log.dump();
        }
        // looping.tif has already passed the checks above: it was read, with no log line.
        if (QString::fromLatin1(c.file).startsWith(QLatin1String("looping")))
            continue; // the image library follows the loop for ever
        const RGBImage::Pointer want = readWithImageLibrary(at(c.file));
        const RGBImage* got = ours->getImage().GetPointer();
        // The reading must match the oracle in extent, in spacing and origin on both axes, and
        // then byte for byte in every pixel.
        ASSERT_EQ(got->GetBufferedRegion(), want->GetBufferedRegion());
        for (int a = 0; a < 2; ++a) {
            EXPECT_DOUBLE_EQ(got->GetSpacing()[a], want->GetSpacing()[a]) << a;
            EXPECT_DOUBLE_EQ(got->GetOrigin()[a], want->GetOrigin()[a]) << a;
        }
        const size_t pixels = got->GetBufferedRegion().GetNumberOfPixels();
        for (size_t i = 0; i < pixels; ++i)
            ASSERT_EQ(got->GetBufferPointer()[i], want->GetBufferPointer()[i]) << "pixel " << i;
    }
}

// Bottom-up rows are put top down; resolution tags give the spacing in mm.
TEST_F(TiffPictures, OrientationAndResolution)
{
    // A resolution of 72 by 36 dots per inch gives spacings of 25.4/72, about 0.353 mm, and
    // 25.4/36, about 0.706 mm.
    auto grey = readImage2D(at("grey_dpi.tif"), Image2DFormat::TIFF);
    ASSERT_TRUE(grey);
    EXPECT_NEAR(grey->getImage()->GetSpacing()[0], 25.4 / 72, 1e-9);
    EXPECT_NEAR(grey->getImage()->GetSpacing()[1], 25.4 / 36, 1e-9);
    // Pixel (4, 3) is index 19 in row-major order, top down, so its value is 19*11+3 = 212.
    EXPECT_EQ(grey->getImage()->GetPixel({{4, 3}})[0], 19 * 11 + 3);

    // QFile::copy does not overwrite an existing file, so any copy left by an earlier run is
    // removed first.
    QFile::remove(at("grey_bottom_up.tif"));
    ASSERT_TRUE(QFile::copy(at("grey.tif"), at("grey_bottom_up.tif")));
    // tiffset from libtiff's tools changes tag 274, Orientation, to 4, which declares that the
    // first stored row is the bottom one.
    ASSERT_EQ(std::system(("tiffset -s 274 4 '" + at("grey_bottom_up.tif").toStdString() + "'").c_str()), 0);
    auto flipped = readImage2D(at("grey_bottom_up.tif"), Image2DFormat::TIFF);
    ASSERT_TRUE(flipped);
    // Row y of the result must hold stored row 3-y. For example, (0, 0) must be (15*11)+3 = 168.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            ASSERT_EQ(flipped->getImage()->GetPixel({{x, y}})[0], ((3 - y) * 5 + x) * 11 + 3) << x << "," << y;
}

// Palettes and bi-level pictures, which the image library's reader turns into black, give the
// colours PIL gives.
TEST_F(TiffPictures, PalettesAndBilevelGiveTheirColours)
{
    // Each fixture comes with PIL's RGB rendering of it, 5*4 pixels of 3 bytes each. Every channel
    // of every pixel must match.
    for (const char* name : {"pil_palette", "pil_bilevel"}) {
        SCOPED_TRACE(name);
        auto picture = readImage2D(at(name) + QStringLiteral(".tif"), Image2DFormat::TIFF);
        ASSERT_TRUE(picture) << log.dump();
        QFile expected(at(name) + QStringLiteral(".rgb"));
        ASSERT_TRUE(expected.open(QIODevice::ReadOnly));
        const QByteArray want = expected.readAll();
        ASSERT_EQ(want.size(), 5 * 4 * 3);
        const auto* px = picture->getImage()->GetBufferPointer();
        for (int i = 0; i < 20; ++i)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(int(px[i][c]), int(uint8_t(want[i * 3 + c]))) << "pixel " << i << " channel " << c;
    }
}

TEST_F(TiffPictures, DamagedDirectoriesAreRefusedBeforeDecoding)
{
    struct Case
    {
        const char* file;
        const char* needle;
    };
    // Files with a huge PackBits strip count, a 2-byte strip, an unsupported compression number,
    // and 65536-square tiles. Each must give no picture and exactly one log line containing its
    // phrase.
    const Case cases[] = {
        {"strip_past_end.tif", "strip 0 lies beyond the end of the file"},
        {"strip_short.tif", "Not enough data for scanline"},
        {"compression_unknown.tif", "compression (34712)"},
        {"tile_huge.tif", "tiles are larger than the file can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Counting first keeps only the lines that this file's read adds.
        const int before = log.lines().size();
        EXPECT_FALSE(readImage2D(at(c.file), Image2DFormat::TIFF));
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(QLatin1String(c.needle))) << lines[0].toStdString();
    }
}
