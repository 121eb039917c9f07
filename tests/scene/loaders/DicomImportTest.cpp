// DICOM series import: folders written by pydicom, read by readDicomSeriesFolder and by the
// loader thread, which hands its volumes to the GUI thread, reports progress, deletes itself
// and its dialog, and can be stopped.
#include "DicomTestSupport.h"

#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesReader.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/loaders/DicomIOWorkerThread.h"
#include "scene/ui/LoadDialogs.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include "itkImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

using dicomtest::makeSeries;
using dicomtest::series;
using loadertest::LogCapture;

namespace {

std::multiset<std::string> namesOf(const std::vector<std::unique_ptr<VolumeObject>>& volumes)
{
    std::multiset<std::string> names;
    for (const auto& v : volumes)
        names.insert(v->getName());
    return names;
}

// Spins the event loop until `done` holds or 60 s passed.
template <typename F> bool spinUntil(F done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents alone leaves deleteLater to an event loop that is not running here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

// Explicit VR little endian bytes: a number, an element (undefined length: a sequence or
// encapsulated pixel data, ended by what `value` holds), an item of a sequence.
std::string le16(uint16_t v) { return std::string {char(v & 0xff), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v & 0xffff)) + le16(uint16_t(v >> 16)); }
std::string element(uint16_t group, uint16_t tag, const char* vr, const std::string& value, bool undefined = false)
{
    const std::string head = le16(group) + le16(tag) + vr;
    const bool longForm = std::string("OB OW SQ UN UT").find(vr) != std::string::npos;
    if (!longForm)
        return head + le16(uint16_t(value.size())) + value;
    return head + le16(0) + le32(undefined ? 0xffffffffu : uint32_t(value.size())) + value;
}
std::string item(const std::string& dataSet, bool undefined = false)
{
    const std::string itemEnd = le16(0xfffe) + le16(0xe00d) + le32(0);
    return le16(0xfffe) + le16(0xe000) + le32(undefined ? 0xffffffffu : uint32_t(dataSet.size())) + dataSet +
           (undefined ? itemEnd : std::string());
}
const std::string kSequenceEnd = le16(0xfffe) + le16(0xe0dd) + le32(0);

void deliverDeferredDeletes()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

class DicomImport : public ::testing::Test
{
protected:
    LogCapture log;
    QString root = loadertest::freshFolder(QStringLiteral("dicom"));
    QString folder(const QString& relative)
    {
        QDir(root).mkpath(relative);
        return root + QLatin1Char('/') + relative;
    }
};

} // namespace

TEST_F(DicomImport, ObliqueSeriesGivesVoxelsGeometryTagsAndName)
{
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    const QString dir = folder(QStringLiteral("oblique"));
    makeSeries(dir, QJsonArray {series("a", -300,
                        QJsonObject {{"name", "Doe^Jane"}, {"modality", "MR"}, {"row", QJsonArray {c, s, 0}},
                            {"col", QJsonArray {0, 0, -1}}, {"spacing", QJsonArray {0.5, 0.75, 2.5}},
                            {"origin", QJsonArray {10, -20, 30}}})});
    loadertest::RecordingMonitor monitor;
    auto volumes = readDicomSeriesFolder(dir, &monitor);
    ASSERT_EQ(volumes.size(), 1u) << log.dump();
    VolumeObject& v = *volumes[0];
    EXPECT_STREQ(v.getName(), "Doe^Jane");
    EXPECT_EQ(v.getModality(), "MR");
    EXPECT_EQ(v.getTagValue("0010|0010"), "Doe^Jane");
    ASSERT_EQ(v.width(), 5u);
    ASSERT_EQ(v.height(), 6u);
    ASSERT_EQ(v.depth(), 4u);
    const double spacing[3] = {0.5, 0.75, 2.5};
    const double origin[3] = {10, -20, 30};
    // Columns: row direction, column direction, their cross product.
    const double D[3][3] = {{c, 0, -s}, {s, 0, c}, {0, -1, 0}};
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(v.getSpacing()[a], spacing[a], 1e-6) << a;
        EXPECT_NEAR(v.getOrigin()[a], origin[a], 1e-5) << a;
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(v.getDirections()(a, b), D[a][b], 1e-5) << a << "," << b;
    }
    const short* p = v.getImage()->GetBufferPointer();
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 6; ++j)
            for (int i = 0; i < 5; ++i)
                ASSERT_EQ(p[(k * 6 + j) * 5 + i], dicomtest::seriesValue(-300, i, j, k)) << i << j << k;
    const auto seen = monitor.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0u);
    EXPECT_EQ(seen.back(), 100u);
    EXPECT_TRUE(log.linesWithoutProgramOutput().isEmpty()) << log.dump();
}

TEST_F(DicomImport, FolderCases)
{
    struct Case
    {
        const char* folder;
        QJsonArray layout;
        bool extraFile;
        std::multiset<std::string> names;
        const char* modality;             // of every volume
        const char* logNeedle;            // one line containing it, or null for no line at all
        const char* nextNeedle = nullptr; // a further line after it
    };
    // Names are taken without the blank that DICOM pads odd-length values with.
    const QJsonObject named {{"name", "Smith"}};
    QJsonArray mosaicType; // (a list of one list, which braces would take for a copy)
    mosaicType.append(QJsonArray {-1, "ImageType", "ORIGINAL\\PRIMARY\\M\\MOSAIC"});
    QJsonArray monochrome1;
    monochrome1.append(QJsonArray {-1, "PhotometricInterpretation", "MONOCHROME1"});
    const Case cases[] = {
        {"one", {series("a", 0, named)}, false, {"Smith"}, "CT", nullptr},
        {"two", {series("a", 0, QJsonObject {{"name", "Alpha"}}), series("b", 100, QJsonObject {{"name", "Beta"}})},
            false, {"Alpha", "Beta"}, "CT", nullptr},
        // One Series Instance UID the library splits by Series Date, or by size: volumes named apart.
        {"dates",
            {series("a", 0,
                QJsonObject {{"name", "Split"}, {"slices", 6}, {"dates", QJsonArray {"20240101", "20240202"}}})},
            false, {"Split_1", "Split_2"}, "CT", nullptr},
        {"sizes",
            {series("a", 0, QJsonObject {{"name", "Sized"}, {"series_uid", "s"}}),
                series("b", 0, QJsonObject {{"name", "Sized"}, {"series_uid", "s"}, {"rows", 8}})},
            false, {"Sized_1", "Sized_2"}, "CT", nullptr},
        // An image that lost its Pixel Data is named; the slices before it are read.
        {"nopixels", {series("a", 0, QJsonObject {{"name", "Px"}, {"no_pixels_slice", 3}})}, false, {"Px"}, "CT",
            "The image a003.dcm of the DICOM folder"},
        // Inverted as the library reads it, and said.
        {"monochrome1", {series("a", 0, QJsonObject {{"name", "Mono1"}, {"raw_tags", monochrome1}})}, false, {"Mono1"},
            "CT",
            "is stored as MONOCHROME1 (its lowest value the brightest): its values are "
            "inverted"},
        {"noname/knee_ct", {series("a", 0)}, false, {"knee_ct"}, "CT", nullptr},
        {"emptyname/knee_ct", {series("a", 0, QJsonObject {{"name", ""}})}, false, {"knee_ct"}, "CT", nullptr},
        {"modality", {series("a", 0, QJsonObject {{"name", "MM"}, {"modality", "PT"}})}, false, {"MM"}, "PT", nullptr},
        {"withtext", {series("a", 0, named)}, true, {"Smith"}, "CT", "notes.txt of the DICOM folder"},
        {"corrupt",
            {series("a", 0, QJsonObject {{"name", "Good"}}),
                series("b", 0, QJsonObject {{"name", "Bad"}, {"corrupt_slice", 2}})},
            false, {"Good"}, "CT", "pixel data is incomplete; its series"},
        {"unsigned", {series("a", 32700, QJsonObject {{"name", "UU"}, {"unsigned", true}})}, false, {"UU"}, "CT",
            "do not fit 16-bit signed voxels"},
        // Many slices tiled in one image: read as the tiles, with a line that says so.
        {"mosaic", {series("a", 0, QJsonObject {{"name", "Mosaic"}, {"slices", 2}, {"raw_tags", mosaicType}})}, false,
            {"Mosaic"}, "CT", "holds mosaic images (Image Type MOSAIC): each is shown as its tiles"},
        {"empty", {}, true, {}, "CT", "notes.txt of the DICOM folder"},
        {"nothing", {}, false, {}, "CT", nullptr},
        // A header declaring far more pixels than the file holds is refused before the volume
        // is allocated from it.
        {"declared",
            {series(
                "a", 0, QJsonObject {{"name", "Big"}, {"slices", 1}, {"declared_size", QJsonArray {40000, 40000}}})},
            false, {}, "CT", "holds 60 bytes where its header declares 3200000000"},
        {"compressed",
            {series("a", 0,
                QJsonObject {{"name", "Big"}, {"slices", 1}, {"compressed_stub", true},
                    {"declared_size", QJsonArray {60000, 60000}}})},
            false, {}, "CT", "bytes of compressed data can give; its series"},
        // Slices at one position, one without Instance Number: the library would order them by
        // that number and read it from nothing. (Any slice of a series of several needs one.)
        {"unordered",
            {series(
                "a", 0, QJsonObject {{"name", "Same"}, {"spacing", QJsonArray {1, 1, 0}}, {"no_instance_slice", 1}})},
            false, {}, "CT", "a001.dcm of the DICOM folder"},
        // The same, with the slice's UID set apart by a character the library drops from it.
        {"unordered_uid",
            {series("a", 0,
                QJsonObject {{"name", "Same"}, {"spacing", QJsonArray {1, 1, 0}}, {"no_instance_slice", 1},
                    {"raw_tags", QJsonArray {QJsonArray {-1, "SeriesInstanceUID", "1.2.3.4.5"},
                                     QJsonArray {1, "SeriesInstanceUID", "1.2.3.4.5("}}}})},
            false, {}, "CT", "a001.dcm of the DICOM folder"},
        // An RLE frame without segments: the library divides by their number in its folder scan,
        // which ends the reader program before the file's series is known to the workstation.
        {"rle", {series("a", 0, QJsonObject {{"name", "Rle"}, {"slices", 1}, {"compressed_stub", true}})}, false, {},
            "CT", "is left out: the reader program", "is not read: it lost the file a000.dcm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const QString dir = folder(QString::fromLatin1(c.folder));
        if (!c.layout.isEmpty())
            makeSeries(dir, c.layout);
        if (c.extraFile)
            loadertest::writeText(dir + QStringLiteral("/notes.txt"), "not a DICOM file\n");
        const int before = log.lines().size();
        auto volumes = readDicomSeriesFolder(dir);
        EXPECT_EQ(namesOf(volumes), c.names);
        for (const auto& v : volumes)
            EXPECT_EQ(v->getModality(), c.modality);
        const QStringList added = log.linesWithoutProgramOutput(before);
        // A folder that gives no volume says so in a last line of its own.
        QStringList expected;
        if (c.logNeedle)
            expected << QString::fromLatin1(c.logNeedle);
        if (c.nextNeedle)
            expected << QString::fromLatin1(c.nextNeedle);
        if (c.names.empty())
            expected << QStringLiteral("No readable DICOM series in ") + dir;
        ASSERT_EQ(added.size(), expected.size()) << log.dump();
        for (int i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(added[i].contains(expected[i])) << added[i].toStdString();
    }
}

// The image library aborts the process (inside its matrix code) on a series whose geometry is
// not finite or degenerate; such a series is refused with one line naming the file and the
// element, and a sound series beside it is read as usual.
TEST_F(DicomImport, SeriesWithGeometryTheLibraryCannotTakeIsRefusedWithOneLine)
{
    struct Case
    {
        const char* folder;
        int slice; // the slice given the text; -1 for all (the library splits a series by thickness)
        const char* keyword;
        const char* text;
        const char* needle;
    };
    const Case cases[] = {
        // What a fuzzer wrote: the position's text reads as an overflowing exponent.
        {"overflow", 2, "ImagePositionPatient", "1.-1e308000\\3.000",
            "Image Position (Patient) is not a list of numbers"},
        {"infinite", 1, "ImagePositionPatient", "0\\0\\inf",
            "Image Position (Patient) holds a value that is not finite"},
        {"nan", 0, "ImagePositionPatient", "nan\\0\\0", "Image Position (Patient) holds a value that is not finite"},
        {"far", 3, "ImagePositionPatient", "1e300\\0\\0",
            "Image Position (Patient) holds a value that is not finite or out of range"},
        {"short", 1, "ImagePositionPatient", "1\\2", "Image Position (Patient) holds 2 numbers, not 3"},
        {"parallel", 0, "ImageOrientationPatient", "1\\0\\0\\1\\0\\0",
            "Image Orientation (Patient) does not span a plane"},
        {"zero_row", 2, "ImageOrientationPatient", "0\\0\\0\\0\\1\\0",
            "Image Orientation (Patient) does not span a plane"},
        {"zero_pixel", 0, "PixelSpacing", "0\\0.5", "Pixel Spacing holds a value that is not finite or out of range"},
        {"one_pixel", 0, "PixelSpacing", "0.5", "Pixel Spacing holds 1 numbers, not 2"},
        {"thickness", -1, "SliceThickness", "-2.5", "Slice Thickness holds a value that is not finite or out of range"},
        {"between", 0, "SpacingBetweenSlices", "0",
            "Spacing Between Slices holds a value that is not finite or out of range"},
        {"between_inf", 3, "SpacingBetweenSlices", "1e999", "Spacing Between Slices is not a list of numbers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const QString dir = folder(QString::fromLatin1(c.folder));
        // Appended, not braced: QJsonArray{QJsonArray{...}} is a copy, not a nesting, for clang.
        QJsonArray rawTags;
        rawTags.append(QJsonArray {c.slice, c.keyword, c.text});
        makeSeries(dir, {series("a", 0, QJsonObject {{"name", "Good"}}),
                            series("b", 0, QJsonObject {{"name", "Bad"}, {"raw_tags", rawTags}})});
        const int before = log.lines().size();
        const auto volumes = readDicomSeriesFolder(dir);
        EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"Good"});
        const QStringList added = log.linesWithoutProgramOutput(before);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].contains(
            QStringLiteral(" is not read: in b%1.dcm, ").arg(std::max(c.slice, 0), 3, 10, QLatin1Char('0'))))
            << added[0].toStdString();
        EXPECT_TRUE(added[0].contains(QString::fromLatin1(c.needle))) << added[0].toStdString();
    }
}

// An element out of order ahead of the geometry elements hid them from a parse of the header
// alone, while the image library's full read of the file still found them and aborted in its
// matrix code. The series' check reads the geometry from the library's own scan of each file,
// and what the library's reader gives is checked as well: such a series is refused with one
// line naming the file, a sound one beside it read.
TEST_F(DicomImport, GeometryHiddenFromTheHeaderCheckIsRefusedWithOneLine)
{
    struct Case
    {
        const char* folder;
        int slice;
        const char* keyword;
        const char* text;   // null: the element as written
        const char* needle; // null: the series is sound and read
    };
    const char* const kNotNumbers = "Image Position (Patient) is not a list of numbers";
    const char* const kFar = "Image Position (Patient) holds a value that is not finite or out of range";
    const char* const kSpacing = "a spacing the image library reads from it is not finite or not between 1 pm and 1 km";
    const Case cases[] = {
        {"sound", 1, "ImagePositionPatient", nullptr, nullptr},
        // What a fuzzer wrote: read as a position beyond any double.
        {"overflow_last", 3, "ImagePositionPatient", "1.-1e308000\\3.000", kNotNumbers},
        {"overflow_first", 0, "ImagePositionPatient", "1.-1e308000\\3.000", kNotNumbers},
        // Finite, but the distance between the first and last slice overflows.
        {"far_first", 0, "ImagePositionPatient", "1e300\\0\\0", kFar},
        {"far_middle", 1, "ImagePositionPatient", "-1e300\\0\\0", kFar},
        // Positive, so the elements pass; the spacing the library's reader makes of them does not.
        {"tiny_pixels", 0, "PixelSpacing", "1e-300\\1e-300", kSpacing},
        {"huge_pixels", 3, "PixelSpacing", "1e300\\1",
            "Pixel Spacing holds a value that is not finite or out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const QString dir = folder(QStringLiteral("hidden_") + QString::fromLatin1(c.folder));
        QJsonObject bad {{"name", "Hidden"}};
        QJsonArray stray;
        stray.append(QJsonArray {c.slice, c.keyword});
        bad["stray_before"] = stray;
        if (c.text) {
            QJsonArray rawTags;
            rawTags.append(QJsonArray {c.slice, c.keyword, c.text});
            bad["raw_tags"] = rawTags;
        }
        makeSeries(dir, {series("a", 0, QJsonObject {{"name", "Good"}}), series("b", 0, bad)});
        const int before = log.lines().size();
        const auto volumes = readDicomSeriesFolder(dir);
        const QStringList added = log.linesWithoutProgramOutput(before);
        if (!c.needle) {
            EXPECT_EQ(namesOf(volumes), (std::multiset<std::string> {"Good", "Hidden"})) << log.dump();
            EXPECT_TRUE(added.isEmpty()) << log.dump();
            continue;
        }
        EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"Good"});
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(
            added[0].contains(QStringLiteral(" is not read: in b%1.dcm, ").arg(c.slice, 3, 10, QLatin1Char('0'))))
            << added[0].toStdString();
        EXPECT_TRUE(added[0].contains(QString::fromLatin1(c.needle))) << added[0].toStdString();
    }
}

// Pixel types the library's reader asserts on, which the structure walk lets pass: single bits
// marked signed (Bits Allocated 1, Pixel Representation 1), pixels its rescale slope and
// intercept map to a narrower type than their own (4 bits stored in 16 bits, rescaled), or a
// Photometric Interpretation of another number of samples a pixel, a palette picture without
// a palette, a colour model of compressed pixels on uncompressed ones.
// The library ends the reader program on them; the slice is left out with one line and its
// series not read, and a sound series beside it and a series of the same pixels without
// rescale are read.
TEST_F(DicomImport, PixelTypesTheLibraryCannotReadAreLeftOutWithOneLine)
{
    struct Number
    {
        const char* keyword;
        double value;
    };
    struct Case
    {
        const char* folder;
        std::vector<Number> numbers; // given to slice 1
        const char* photometric;     // Photometric Interpretation of slice 1; null: as written
        const char* needle;          // null: the series is read
        bool inTheScan = false;      // the program ended in the library's folder scan
    };
    // The file named is the slice the series read had reached.
    const char* const kProgramEnded = "the reader program ";
    const Case cases[] = {
        {"signed_bits", {{"BitsAllocated", 1}}, nullptr, kProgramEnded},
        {"four_bits", {{"BitsStored", 4}, {"HighBit", 3}, {"RescaleIntercept", 1}, {"RescaleSlope", 1}}, nullptr,
            kProgramEnded},
        {"four_bits_plain", {{"BitsStored", 4}, {"HighBit", 3}}, nullptr, nullptr},
        // Read as the library's default, monochrome: it does not end the program.
        {"unknown_photometric", {{"RescaleIntercept", -1024}, {"RescaleSlope", 1}}, "MONOCHROM@2", nullptr},
        {"colour_of_one_sample", {{"RescaleIntercept", -1024}, {"RescaleSlope", 1}}, "YBR_FULL", kProgramEnded},
        // The library takes a leading part of one of its names for that name: "PA" is a palette
        // picture, and its reader asserts on one without a palette.
        // A Bits Allocated of 0: the library's scan passes over the slice without a word, and
        // the series would be read without it.
        {"no_bits", {{"BitsAllocated", 0}}, nullptr, "the DICOM library does not read it as an image"},
        // Colour models of compressed pixel data on uncompressed pixels, whole or by a leading
        // part of the name ("YBR_P"), which the library takes for the whole.
        {"partial_colour", {}, "YBR_PARTIAL_422", kProgramEnded},
        {"partial_colour_by_its_first_letters", {}, "YBR_P", kProgramEnded},
        // Palette pictures without a palette ("PA" is one to the library: it takes a leading part
        // of one of its names for that name). The library ends the program in its folder scan,
        // before the file's series is known to the workstation: the series has a line of its own.
        {"palette_without_palette", {}, "PALETTE COLOR", kProgramEnded, true},
        {"palette_by_a_leading_part", {}, "PA", kProgramEnded, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const QString dir = folder(QString::fromLatin1(c.folder));
        QJsonArray numbers;
        for (const Number& n : c.numbers)
            numbers.append(QJsonArray {1, n.keyword, n.value});
        QJsonObject pixels {{"name", "Pixels"}, {"numbers", numbers}};
        if (c.photometric) {
            QJsonArray rawTags;
            rawTags.append(QJsonArray {1, "PhotometricInterpretation", c.photometric});
            pixels["raw_tags"] = rawTags;
        }
        makeSeries(dir, {series("a", 0, QJsonObject {{"name", "Good"}}), series("b", 0, pixels)});
        const int before = log.lines().size();
        const auto volumes = readDicomSeriesFolder(dir);
        const QStringList added = log.linesWithoutProgramOutput(before);
        if (!c.needle) {
            EXPECT_EQ(namesOf(volumes), (std::multiset<std::string> {"Good", "Pixels"})) << log.dump();
            continue;
        }
        EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"Good"});
        ASSERT_EQ(added.size(), c.inTheScan ? 2 : 1) << log.dump();
        EXPECT_TRUE(added[0].contains(QStringLiteral("The file b00"))) << added[0].toStdString();
        EXPECT_TRUE(added[0].contains(QStringLiteral(".dcm of the DICOM folder "))) << added[0].toStdString();
        EXPECT_TRUE(added[0].contains(QStringLiteral("is left out: ") + QString::fromLatin1(c.needle)))
            << added[0].toStdString();
        if (c.inTheScan)
            EXPECT_TRUE(added[1].contains(QStringLiteral(" is not read: it lost the file b001.dcm")))
                << added[1].toStdString();
        else
            EXPECT_TRUE(added[0].contains(QStringLiteral("; its series "))) << added[0].toStdString();
    }
}

// Files whose elements do not lie whole within them (a damaged file meta header, a file without
// the "DICM" marker whose encoding cannot be told, an element declaring gigabytes the file does
// not hold) are left out of the scan with one line naming each; the series beside it read as
// usual. What sound elements hold is the library's to judge: a file it cannot read as an image
// is left out with one line, one without pixel data passed over without a line.
TEST_F(DicomImport, FilesTheLibraryCannotReadAreLeftOutWithOneLineEach)
{
    // 128-byte preamble, "DICM", then group 0002 elements in explicit VR little endian.
    const std::string head = std::string(128, '\0') + "DICM";
    const std::string length4 = std::string("\x04\x00", 2);
    const std::string explicitSyntax =
        std::string("\x02\x00\x10\x00UI\x14\x00", 8) + std::string("1.2.840.10008.1.2.1\0", 20);
    const std::string modalityCT("\x08\x00\x60\x00"
                                 "CS\x02\x00"
                                 "CT",
        10);
    // Encapsulated Document (0042,0011) of 70000 bytes (0x11170).
    const std::string longElement =
        std::string("\x42\x00\x11\x00OB\x00\x00\x70\x11\x01\x00", 12) + std::string(70000, 'x');
    struct Case
    {
        const char* name;
        std::string bytes;
        const char* needle; // null: the file is kept (and is no image)
    };
    const Case cases[] = {
        {"sound",
            head + explicitSyntax +
                std::string("\x08\x00\x60\x00"
                            "CS\x02\x00"
                            "CT",
                    10),
            nullptr},
        {"ends after it", head + std::string("\x02\x00\x10\x00UI", 6) + length4 + "1.2.",
            "ends inside its file meta header"},
        {"sequence", head + std::string("\x02\x00\x01\x00SQ\x00\x00\xff\xff\xff\xff", 12), "holds a sequence"},
        {"undefined", head + std::string("\x02\x00\x01\x00OB\x00\x00\xff\xff\xff\xff", 12), "undefined length"},
        {"past the end", head + std::string("\x02\x00\x10\x00UI\x40\x00", 8) + "1.2", "past the end of the file"},
        {"cut off", head + std::string("\x02\x00\x10\x00", 4), "cut off"},
        {"no VR", head + std::string("\x02\x00\x10\x00\x01\x02", 6) + length4 + "1.2.", "valid value representation"},
        // A data set element declaring nearly 4 GiB, which the library would allocate.
        {"gigabytes", head + explicitSyntax + std::string("\x09\x00\x10\x00OB\x00\x00\xf0\xff\xff\xff", 12) + "xy",
            "runs past the end of the file"},
        // Image elements of another value representation or number of values than the library
        // expects, in files without pixel data.
        {"rows as text",
            head + explicitSyntax +
                std::string("\x28\x00\x10\x00UI\x02\x00"
                            "1\0",
                    10),
            nullptr},
        {"rows of four bytes", head + explicitSyntax + std::string("\x28\x00\x10\x00US\x04\x00\x01\x00\x01\x00", 12),
            nullptr},
        {"five samples", head + explicitSyntax + std::string("\x28\x00\x02\x00US\x02\x00\x05\x00", 10), nullptr},
        {"pixels without bits",
            head + explicitSyntax + std::string("\xe0\x7f\x10\x00OW\x00\x00\x02\x00\x00\x00\x01\x00", 14),
            "the DICOM library does not read it as an image"},
        {"frame pointer alone",
            head + explicitSyntax +
                std::string("\x28\x00\x09\x00"
                            "AT\x04\x00\x04\x30\x0c\x00",
                    12),
            nullptr},
        {"palette without palette",
            head + explicitSyntax +
                std::string("\x28\x00\x04\x00"
                            "CS\x0e\x00"
                            "PALETTE COLOR ",
                    22),
            nullptr},
        // Colour models of compressed pixel data on uncompressed pixels (whole and by a leading part
        // of the name, which the library takes for the whole), and on compressed ones.
        {"partial colour uncompressed",
            head + explicitSyntax +
                std::string("\x28\x00\x04\x00"
                            "CS\x10\x00"
                            "YBR_PARTIAL_422 ",
                    24),
            nullptr},
        {"partial colour by its first letters",
            head + explicitSyntax +
                std::string("\x28\x00\x04\x00"
                            "CS\x06\x00"
                            "YBR_P ",
                    14),
            nullptr},
        {"irreversible colour compressed",
            head + std::string("\x02\x00\x10\x00UI\x16\x00", 8) + "1.2.840.10008.1.2.4.91" +
                std::string("\x28\x00\x04\x00"
                            "CS\x08\x00"
                            "YBR_ICT ",
                    16),
            nullptr},
        {"deflated", head + std::string("\x02\x00\x10\x00UI\x16\x00", 8) + "1.2.840.10008.1.2.1.99" + "xxxxxxxx",
            "its deflated data set does not inflate"},
        // An element occurs once in a data set. A slice of another series with a short Pixel
        // Data element before its image header and a whole one after: the library decodes the
        // short one past its end (a volume of stray bytes).
        {"pixel data twice",
            head + explicitSyntax + modalityCT + element(0x0020, 0x000e, "UI", std::string("1.2.3.4.5\0", 10)) +
                element(0x7fe0, 0x0010, "OW", std::string(8, '\x11')) + element(0x0028, 0x0002, "US", le16(1)) +
                element(0x0028, 0x0004, "CS", "MONOCHROME2 ") + element(0x0028, 0x0010, "US", le16(4)) +
                element(0x0028, 0x0011, "US", le16(5)) + element(0x0028, 0x0100, "US", le16(16)) +
                element(0x0028, 0x0101, "US", le16(16)) + element(0x0028, 0x0102, "US", le16(15)) +
                element(0x0028, 0x0103, "US", le16(0)) + element(0x7fe0, 0x0010, "OW", std::string(40, '\x22')),
            "the element (7FE0,0010) occurs twice in its data set; its series 1.2.3.4.5 is not read"},
        // Out of order, the second one far from the first.
        {"twice out of order",
            head + explicitSyntax + element(0x0010, 0x0010, "PN", "Doe ") + modalityCT +
                element(0x0010, 0x0020, "LO", "12") + element(0x0010, 0x0010, "PN", "Roe "),
            "the element (0010,0010) occurs twice in its data set"},
        {"twice in the file meta header", head + explicitSyntax + explicitSyntax + modalityCT,
            "the element (0002,0010) occurs twice in its file meta header"},
        // Within one item (of undefined length), nested in an item of another sequence.
        {"twice in an item",
            head + explicitSyntax + modalityCT +
                element(0x0008, 0x1115, "SQ",
                    item(element(0x0008, 0x1140, "SQ",
                        item(element(0x0008, 0x1150, "UI", "1.2\0") + element(0x0008, 0x1155, "UI", "1.3\0") +
                                 element(0x0008, 0x1150, "UI", "1.4\0"),
                            true) +
                            kSequenceEnd,
                        true))),
            "the element (0008,1150) occurs twice in an item of a sequence"},
        // One tag in the data set and in items at two depths, and in two items of one sequence;
        // elements out of order, none twice: the file is kept.
        {"one tag in several data sets",
            head + explicitSyntax + modalityCT +
                element(0x0008, 0x1115, "SQ",
                    item(element(0x0008, 0x0060, "CS", "MR") +
                         element(0x0008, 0x1115, "SQ", item(element(0x0008, 0x0060, "CS", "PT"), true) + kSequenceEnd,
                             true)) +
                        item(element(0x0008, 0x0060, "CS", "US"))) +
                element(0x0010, 0x0020, "LO", "12") + element(0x0010, 0x0010, "PN", "Doe "),
            nullptr},
        // Without the marker: zeros (group 0000) and then text, as the fuzzer found it.
        {"bare zeros", std::string(64, '\0') + "1.000\\2.000 text", "does not start with a data element"},
        // Text beside the slices (a read-me, the companions of a DICOMDIR), short text, and a
        // data set starting with a private group (odd) or past group 0008.
        {"text", "# Scans of 2024-03-01\n\nSeries 1: head CT, 0.5 mm.\n", "it is not a DICOM file"},
        {"short text", "ok\n", "it is not a DICOM file"},
        {"bare private group", element(0x0009, 0x0010, "LO", "ACME") + modalityCT, "it is not a DICOM file"},
        {"bare past group 0008", element(0x0010, 0x0010, "PN", "Doe ") + element(0x0010, 0x0020, "LO", "12"),
            "it is not a DICOM file"},
        {"bare cut",
            std::string("\x08\x00\x60\x00"
                        "CS\x02\x00"
                        "CT"
                        "\x10\x00\x10\x00"
                        "PN\x40\x00"
                        "Doe",
                21),
            "runs past the end of the file"},
        {"bare big endian",
            std::string("\x00\x08\x00\x60"
                        "CS\x00\x02"
                        "CT",
                10),
            "big endian"},
        {"bare implicit item",
            std::string("\x08\x00\x60\x00\x02\x00\x00\x00"
                        "CT"
                        "\xfe\xff\x00\xe0\x00\x00\x00\x00",
                18),
            "item tag"},
        // Elements beyond the first 64 KiB of the file, which the walk reads first: a sound one
        // and a fault are found all the same.
        {"sound past the head",
            head + explicitSyntax + modalityCT + longElement +
                std::string("\x50\x00\x04\x00"
                            "CS\x02\x00"
                            "NO",
                    10),
            nullptr},
        {"fault past the head",
            head + explicitSyntax + modalityCT + longElement +
                std::string("\x50\x00\x04\x00OB\x00\x00\xff\xff\xff\xff", 12),
            "no sequence has an undefined length"},
        {"cut off past the head",
            head + explicitSyntax + modalityCT + longElement +
                std::string("\x50\x00\x04\x00"
                            "CS\x08\x00"
                            "NO",
                    10),
            "runs past the end of the file"},
    };
    // One good series, written once and copied beside each case's file.
    const QString good = folder(QStringLiteral("leftout/good"));
    makeSeries(good, {series("a", 0, QJsonObject {{"name", "Good"}})});
    const QStringList goodFiles = QDir(good).entryList(QDir::Files);
    ASSERT_EQ(goodFiles.size(), 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = folder(QStringLiteral("leftout/") + QString::fromLatin1(c.name).replace(' ', '_'));
        for (const QString& f : goodFiles)
            ASSERT_TRUE(QFile::copy(good + QLatin1Char('/') + f, dir + QLatin1Char('/') + f));
        loadertest::writeText(dir + QStringLiteral("/extra.dcm"), c.bytes);
        const int before = log.lines().size();
        auto volumes = readDicomSeriesFolder(dir);
        const QStringList added = log.linesWithoutProgramOutput(before);
        ASSERT_EQ(volumes.size(), 1u) << log.dump();
        EXPECT_EQ(volumes[0]->depth(), 4u);
        if (!c.needle) {
            EXPECT_TRUE(added.isEmpty()) << log.dump();
            continue;
        }
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].contains(QStringLiteral("extra.dcm"))) << added[0].toStdString();
        EXPECT_TRUE(added[0].contains(QString::fromLatin1(c.needle))) << added[0].toStdString();
    }
}

// The files of a folder and the slices of a series are checked side by side; what is reported
// follows the order of the files all the same: one line for each bad file in name order, and
// for a series with several slices of bad geometry the first of them.
TEST_F(DicomImport, SeveralBadFilesAreReportedInFileOrder)
{
    const QString walked = folder(QStringLiteral("order/walk"));
    makeSeries(walked, {series("a", 0, QJsonObject {{"name", "Good"}, {"slices", 20}})});
    const int bad = 12;
    for (int i = 0; i < bad; ++i)
        loadertest::writeText(walked + QStringLiteral("/x%1.dcm").arg(i, 2, 10, QLatin1Char('0')),
            std::string(128, '\0') + "DICM" + std::string("\x02\x00\x10\x00", 4));
    int before = log.lines().size();
    auto volumes = readDicomSeriesFolder(walked);
    ASSERT_EQ(volumes.size(), 1u) << log.dump();
    EXPECT_EQ(volumes[0]->depth(), 20u);
    QStringList added = log.linesWithoutProgramOutput(before);
    ASSERT_EQ(added.size(), bad) << log.dump();
    for (int i = 0; i < bad; ++i)
        EXPECT_TRUE(added[i].contains(QStringLiteral("The file x%1.dcm of").arg(i, 2, 10, QLatin1Char('0'))))
            << added[i].toStdString();

    const QString geometry = folder(QStringLiteral("order/geometry"));
    QJsonArray rawTags;
    rawTags.append(QJsonArray {7, "ImagePositionPatient", "1\\2"});
    rawTags.append(QJsonArray {19, "ImageOrientationPatient", "1\\0\\0\\1\\0\\0"});
    rawTags.append(QJsonArray {21, "PixelSpacing", "0\\0.5"});
    makeSeries(geometry, {series("b", 0, QJsonObject {{"name", "Bad"}, {"slices", 24}, {"raw_tags", rawTags}})});
    before = log.lines().size();
    volumes = readDicomSeriesFolder(geometry);
    EXPECT_TRUE(volumes.empty());
    added = log.linesWithoutProgramOutput(before);
    ASSERT_EQ(added.size(), 2) << log.dump(); // the series, and the folder that gave nothing
    EXPECT_TRUE(
        added[0].contains(QStringLiteral(" is not read: in b007.dcm, Image Position (Patient) holds 2 numbers")))
        << added[0].toStdString();
}

// File names an older system wrote in Latin-1 are no valid UTF-8; they are read as any other, in
// their place of the series (Qt's own listing leaves such names out).
TEST_F(DicomImport, FilesWhoseNamesAreNotUtf8AreRead)
{
    const QString dir = folder(QStringLiteral("latin1"));
    makeSeries(dir, {series("a", 0, QJsonObject {{"name", "Latin"}})});
    loadertest::runPython(R"PY(
import os, sys
folder = os.fsencode(sys.argv[1])
for k in (0, 2):
    os.rename(os.path.join(folder, b'a%03d.dcm' % k), os.path.join(folder, ('M\xfcller_%03d.dcm' % k).encode('latin-1')))
)PY",
        {dir});
    const auto volumes = readDicomSeriesFolder(dir);
    ASSERT_EQ(volumes.size(), 1u) << log.dump();
    ASSERT_EQ(volumes[0]->depth(), 4u) << log.dump();
    const short* px = volumes[0]->getImage()->GetBufferPointer();
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(px[size_t(k) * 30], dicomtest::seriesValue(0, 0, 0, k)) << "slice " << k;
    EXPECT_TRUE(log.linesWithoutProgramOutput().isEmpty()) << log.dump();
}

// The subfolders of the chosen folder are not read; one line says how many there are.
TEST_F(DicomImport, SubfoldersOfTheFolderAreNamedAsNotRead)
{
    const QString dir = folder(QStringLiteral("study"));
    makeSeries(dir, {series("a", 0, QJsonObject {{"name", "Top"}})});
    loadertest::writeText(folder(QStringLiteral("study/series2")) + QStringLiteral("/b000.dcm"), "never read\n");
    folder(QStringLiteral("study/.hidden"));
    const auto volumes = readDicomSeriesFolder(dir);
    EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"Top"});
    EXPECT_EQ(log.linesWithoutProgramOutput(),
        QStringList {QStringLiteral("The DICOM folder %1 holds 2 subfolders, not read: only the files of the folder "
                                    "itself are")
                         .arg(dir)});
}

// Files without the preamble and "DICM" (as some older writers leave them) read like any
// other: with their file meta header, or the data set alone in explicit or implicit VR.
TEST_F(DicomImport, SeriesWithoutPreambleReadTheSameVoxels)
{
    for (const char* variant : {"meta", "explicit", "implicit"}) {
        SCOPED_TRACE(variant);
        const QString dir = folder(QStringLiteral("bare/") + QString::fromLatin1(variant));
        makeSeries(dir,
            {series("a", -40,
                QJsonObject {{"name", "Bare"}, {"no_preamble", variant}, {"spacing", QJsonArray {0.5, 0.75, 2.5}}})});
        const int before = log.lines().size();
        auto volumes = readDicomSeriesFolder(dir);
        ASSERT_EQ(volumes.size(), 1u) << log.dump();
        EXPECT_TRUE(log.linesWithoutProgramOutput(before).isEmpty()) << log.dump();
        const VolumeObject& v = *volumes[0];
        ASSERT_EQ(v.width(), 5u);
        ASSERT_EQ(v.height(), 6u);
        ASSERT_EQ(v.depth(), 4u);
        EXPECT_NEAR(v.getSpacing()[2], 2.5, 1e-6);
        const short* p = v.getImage()->GetBufferPointer();
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 6; ++j)
                for (int i = 0; i < 5; ++i)
                    ASSERT_EQ(p[(k * 6 + j) * 5 + i], dicomtest::seriesValue(-40, i, j, k)) << i << j << k;
    }
}

// A deflated data set is one stream the walk cannot follow; the library inflates and reads it.
// A series pydicom rewrote deflated reads the same voxels; one with a slice whose stream is cut
// short is not read, with a line naming that slice, and the sound series beside it is.
TEST_F(DicomImport, DeflatedSeriesAreReadAndACutOneIsLeftOut)
{
    const char* const deflate = R"PY(
import sys, glob, pydicom
from pydicom.uid import DeflatedExplicitVRLittleEndian
for path in sorted(glob.glob(sys.argv[1] + '/b*.dcm')):
    ds = pydicom.dcmread(path)
    ds.file_meta.TransferSyntaxUID = DeflatedExplicitVRLittleEndian
    ds.save_as(path, write_like_original=False)
    assert pydicom.dcmread(path).file_meta.TransferSyntaxUID == DeflatedExplicitVRLittleEndian
if len(sys.argv) > 2:
    data = open(sys.argv[2], 'rb').read()
    open(sys.argv[2], 'wb').write(data[:len(data) - 40])
)PY";
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut" : "sound");
        const QString dir = folder(cut ? QStringLiteral("deflated/cut") : QStringLiteral("deflated/sound"));
        makeSeries(dir,
            {series("a", 0, QJsonObject {{"name", "Good"}}), series("b", -40, QJsonObject {{"name", "Deflated"}})});
        QStringList args {dir};
        if (cut)
            args << dir + QStringLiteral("/b002.dcm");
        loadertest::runPython(deflate, args);
        const int before = log.lines().size();
        const auto volumes = readDicomSeriesFolder(dir);
        const QStringList added = log.linesWithoutProgramOutput(before);
        if (cut) {
            EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"Good"});
            ASSERT_EQ(added.size(), 1) << log.dump();
            EXPECT_TRUE(added[0].contains(QStringLiteral("The file b002.dcm of the DICOM folder "))) << log.dump();
            EXPECT_TRUE(added[0].contains(QStringLiteral("; its series "))) << log.dump();
            continue;
        }
        ASSERT_EQ(namesOf(volumes), (std::multiset<std::string> {"Good", "Deflated"})) << log.dump();
        EXPECT_TRUE(added.isEmpty()) << log.dump();
        const VolumeObject& v = *volumes[volumes[0]->getName() == std::string("Good") ? 1 : 0];
        ASSERT_EQ(v.width(), 5u);
        ASSERT_EQ(v.height(), 6u);
        ASSERT_EQ(v.depth(), 4u);
        const short* p = v.getImage()->GetBufferPointer();
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 6; ++j)
                for (int i = 0; i < 5; ++i)
                    ASSERT_EQ(p[(k * 6 + j) * 5 + i], dicomtest::seriesValue(-40, i, j, k)) << i << j << k;
    }
}

TEST_F(DicomImport, SeriesSplitByDateKeepTheirSlices)
{
    const QString dates = folder(QStringLiteral("splitdates"));
    makeSeries(dates, {series("a", 0, QJsonObject {{"slices", 6}, {"dates", QJsonArray {"20240101", "20240202"}}})});
    auto split = readDicomSeriesFolder(dates);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0]->depth() + split[1]->depth(), 6u);
}

// Unsigned 16-bit values past 32767 (b=0 images reach 65535) are all multiplied by one factor
// that brings the largest to 32767, with the line wider values get, so the brightest voxels
// keep their order; a series within 32767 is read exactly, without a line. The volume says the
// factor in its value scale. Each slice's voxels are read side by side.
TEST_F(DicomImport, UnsignedValuesPastTheSignedRangeAreScaledByOneFactor)
{
    struct Case
    {
        const char* folder;
        int base; // the largest voxel is base + 4 + 35 + 950
    };
    const Case cases[] = {
        {"within", 32767 - 989},   // reaches 32767: taken as it is
        {"just past", 32760},      // reaches 33749
        {"to 65535", 65535 - 989}, // reaches the top of the unsigned range
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.folder);
        LogCapture caseLog;
        const QString dir = folder(QString::fromLatin1(tc.folder));
        makeSeries(dir, {series("a", tc.base, QJsonObject {{"unsigned", true}, {"slices", 20}})});
        const auto volumes = readDicomSeriesFolder(dir);
        ASSERT_EQ(volumes.size(), 1u) << caseLog.dump();
        const VolumeObject& v = *volumes[0];
        ASSERT_EQ(v.depth(), 20u);
        const double largest = dicomtest::seriesValue(tc.base, 4, 5, 19);
        const double factor = std::min(1.0, 32767 / largest);
        const short* px = v.getImage()->GetBufferPointer();
        for (int k = 0; k < 20; ++k)
            for (int j = 0; j < 6; ++j)
                for (int i = 0; i < 5; ++i)
                    ASSERT_NEAR(px[(k * 6 + j) * 5 + i], dicomtest::seriesValue(tc.base, i, j, k) * factor, 0.5)
                        << i << "," << j << "," << k;
        EXPECT_EQ(px[5 * 6 * 20 - 1], 32767);
        EXPECT_DOUBLE_EQ(v.getValueScale().perVoxel, 1 / factor);
        EXPECT_FALSE(v.getValueScale().dose);
        const QStringList lines = caseLog.linesWithoutProgramOutput();
        if (factor == 1.0) {
            EXPECT_TRUE(lines.isEmpty()) << caseLog.dump();
            continue;
        }
        ASSERT_EQ(lines.size(), 1) << caseLog.dump();
        EXPECT_TRUE(lines[0].contains(dir + QStringLiteral("/a000.dcm"))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("(%1 to %2)").arg(tc.base).arg(largest)))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("keeping their order and proportions: a voxel's value times %1 "
                                                     "is the file's")
                                          .arg(1 / factor, 0, 'g', 6)))
            << lines[0].toStdString();
    }
}

TEST_F(DicomImport, ProgressStartsAtZeroForEachSeries)
{
    const QString dir = folder(QStringLiteral("progress"));
    makeSeries(dir, {series("a", 0), series("b", 0)});
    loadertest::RecordingMonitor monitor;
    ASSERT_EQ(readDicomSeriesFolder(dir, &monitor).size(), 2u);
    const auto seen = monitor.seen();
    int starts = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i] == 0 && (i == 0 || seen[i - 1] > 0))
            ++starts;
        EXPECT_LE(seen[i], 100u);
    }
    EXPECT_EQ(starts, 2);
    // Each series ends at 100 before the next starts again at 0.
    int ends = 0;
    for (size_t i = 0; i < seen.size(); ++i)
        ends += seen[i] == 100 && (i + 1 == seen.size() || seen[i + 1] == 0);
    EXPECT_EQ(ends, 2);
}

TEST_F(DicomImport, WithTheCpuGradientReadingFillsPartOfTheBarAndTheGradientTheRest)
{
    struct GradientOff
    {
        ~GradientOff() { VolumeObject::calGradInCpuOnOff(false); }
    } off;
    const QString dir = folder(QStringLiteral("gradient"));
    makeSeries(dir, {series("a", 0)});
    VolumeObject::calGradInCpuOnOff(true);
    loadertest::RecordingMonitor monitor;
    const auto volumes = readDicomSeriesFolder(dir, &monitor);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_TRUE(volumes[0]->getGrad());
    loadertest::expectReadingThenGradient(monitor.seen());
    loadertest::expectVoxelsAnnouncedBeforeGradient(monitor, *volumes[0]);

    // Stopped while the gradient runs: the volume is not handed out.
    loadertest::StopInGradient stopping;
    EXPECT_TRUE(readDicomSeriesFolder(dir, &stopping).empty());
    EXPECT_TRUE(stopping.stop);
}

TEST_F(DicomImport, ThreadHandsVolumesToTheGuiThreadAndDeletesItselfAndItsDialog)
{
    const QString dir = folder(QStringLiteral("thread"));
    makeSeries(dir, {series("a", 0, QJsonObject {{"name", "AA"}}), series("b", 0, QJsonObject {{"name", "BB"}})});

    QObject receiver;
    std::vector<std::unique_ptr<VolumeObject>> received;
    bool allOnGuiThread = true;
    auto* thread = new DicomIOWorkerThread();
    QObject::connect(thread, &DicomIOWorkerThread::readVolume, &receiver, [&](VolumeObject* v) {
        allOnGuiThread = allOnGuiThread && v->thread() == QThread::currentThread() &&
                         QThread::currentThread() == qApp->thread() && v->parent() == nullptr;
        received.emplace_back(v);
    });
    QSignalSpy steps(thread, &IOWorkerThread::finishedStep);
    thread->setFolder(QFile::encodeName(dir).toStdString());
    QPointer<QProgressDialog> dialog = createDicomProgressDialog();
    QPointer<DicomIOWorkerThread> alive = thread;
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Reading DICOM Data..."));
    EXPECT_EQ(dialog->styleSheet(), QStringLiteral("color: #b1b1b1; background - color: #323232; "));
    EXPECT_EQ(dialog->minimum(), 0);
    EXPECT_EQ(dialog->maximum(), 100);
    EXPECT_EQ(dialog->minimumWidth(), 300);
    EXPECT_TRUE(dialog->isModal());
    EXPECT_FALSE(dialog->autoReset());
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));

    thread->startLoading(nullptr, dialog);
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_TRUE(spinUntil([&] { return alive.isNull() && dialog.isNull(); })) << "thread or dialog not deleted";
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(allOnGuiThread);
    const std::multiset<std::string> names {received[0]->getName(), received[1]->getName()};
    EXPECT_EQ(names, (std::multiset<std::string> {"AA", "BB"}));
    ASSERT_GE(steps.size(), 4);
    EXPECT_EQ(steps.front().at(0).toUInt(), 0u);
    EXPECT_EQ(steps.back().at(0).toUInt(), 100u);
    EXPECT_EQ(IOWorkerThread::loaderCount(), 0);
}

// A reader program taken over that writes progress 0 and 1 by turns, as fast as it can for a
// second, leaves the window as responsive as an honest import does: a 100 ms timer of the GUI
// thread is never more than 2 s late (a bound a loaded machine keeps), and the workstation's
// memory rises no more than 100 MB past what the honest import of a 40-slice series took. The
// program is ended at the no-progress limit.
TEST_F(DicomImport, AFloodOfProgressNotesLeavesTheWindowResponsive)
{
    struct Import
    {
        qint64 latestMs = 0;    // the latest the timer fired
        long riseKb = 0;        // the most the resident memory rose
        unsigned lastShown = 0; // the dialog's value before it went
    };
    auto residentKb = [] {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return 0L;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLong();
        return 0L;
    };
    auto import = [&](const QString& dir) {
        Import out;
        auto* thread = new DicomIOWorkerThread();
        QObject receiver;
        QObject::connect(thread, &DicomIOWorkerThread::readVolume, &receiver, [](VolumeObject* v) { delete v; });
        QObject::connect(thread, &IOWorkerThread::shownStep, &receiver, [&](unsigned p) { out.lastShown = p; });
        QPointer<DicomIOWorkerThread> alive = thread;
        QPointer<QProgressDialog> dialog = createDicomProgressDialog();
        thread->setFolder(QFile::encodeName(dir).toStdString());
        const long before = residentKb();
        QElapsedTimer clock;
        QTimer ticks;
        ticks.setTimerType(Qt::PreciseTimer);
        qint64 lastTick = 0;
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            out.latestMs = std::max(out.latestMs, clock.elapsed() - lastTick - 100);
            lastTick = clock.elapsed();
            out.riseKb = std::max(out.riseKb, residentKb() - before);
        });
        clock.start();
        ticks.start(100);
        thread->startLoading(nullptr, dialog);
        EXPECT_TRUE(spinUntil([&] { return alive.isNull() && dialog.isNull(); }));
        return out;
    };
    const QString honestDir = folder(QStringLiteral("honest"));
    makeSeries(honestDir, {series("a", 0, QJsonObject {{"slices", 40}, {"rows", 64}, {"cols", 64}})});
    const Import honest = import(honestDir);

    // Each variable as it was afterwards (the test's own reader program is one of them).
    struct Environment
    {
        const char* name;
        bool was;
        QByteArray before;
        Environment(const char* name, const QByteArray& value)
            : name(name)
            , was(qEnvironmentVariableIsSet(name))
            , before(qgetenv(name))
        {
            qputenv(name, value);
        }
        ~Environment()
        {
            if (was)
                qputenv(name, before);
            else
                qunsetenv(name);
        }
    };
    Environment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    Environment playing("TARVEX_STANDIN", "talk");
    Environment shape("TARVEX_STANDIN_TALK", "progress 0 and 1 by turns for a second");
    readerio::setNoProgressSecondsOverride(2);
    struct Restore
    {
        ~Restore() { readerio::setNoProgressSecondsOverride(0); }
    } restore;
    const QString floodDir = folder(QStringLiteral("flood"));
    // A file for the job (the stand-in reads none).
    loadertest::writeText(floodDir + QStringLiteral("/a.dcm"), std::string(64, 'x'));
    const Import flooded = import(floodDir);
    EXPECT_LT(flooded.latestMs, 2000);
    EXPECT_LE(flooded.riseKb, honest.riseKb + 100 * 1024) << "the honest import rose " << honest.riseKb << " kB";
    EXPECT_EQ(flooded.lastShown, 1u);
    EXPECT_EQ(log.count(QStringLiteral("made no progress for 2 s")), 1) << log.dump();
}

TEST_F(DicomImport, ClosingTheDialogLeavesTheImportRunning)
{
    const QString dir = folder(QStringLiteral("closed"));
    makeSeries(dir, {series("a", 0, QJsonObject {{"name", "Kept"}, {"slices", 40}, {"rows", 64}, {"cols", 64}})});
    QObject receiver;
    std::vector<std::unique_ptr<VolumeObject>> received;
    auto* thread = new DicomIOWorkerThread();
    QObject::connect(
        thread, &DicomIOWorkerThread::readVolume, &receiver, [&](VolumeObject* v) { received.emplace_back(v); });
    QPointer<DicomIOWorkerThread> alive = thread;
    QPointer<QProgressDialog> dialog = createDicomProgressDialog();
    thread->setFolder(QFile::encodeName(dir).toStdString());
    thread->startLoading(nullptr, dialog);
    dialog->close();
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
    EXPECT_TRUE(dialog.isNull());
    ASSERT_EQ(received.size(), 1u);
    EXPECT_STREQ(received[0]->getName(), "Kept");
}

TEST_F(DicomImport, StoppingARunningImportEndsItWithoutVolumes)
{
    const QString dir = folder(QStringLiteral("stop"));
    makeSeries(dir, {series("a", 0, QJsonObject {{"slices", 120}, {"rows", 64}, {"cols", 64}}),
                        series("b", 0, QJsonObject {{"slices", 10}})});
    QObject receiver;
    int received = 0;
    auto* thread = new DicomIOWorkerThread();
    QObject::connect(thread, &DicomIOWorkerThread::readVolume, &receiver, [&](VolumeObject* v) {
        ++received;
        delete v;
    });
    // Asks to stop from the worker thread as soon as the reader is under way, so the stop
    // lands inside the running series.
    QObject::connect(
        thread, &IOWorkerThread::finishedStep, thread,
        [thread](unsigned p) {
            if (p > 0)
                thread->requestStop();
        },
        Qt::DirectConnection);
    QPointer<DicomIOWorkerThread> alive = thread;
    thread->setFolder(QFile::encodeName(dir).toStdString());
    thread->startLoading(nullptr, nullptr);
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
    EXPECT_EQ(received, 0);
    EXPECT_EQ(log.count(QStringLiteral("stopped")), 1) << log.dump();
    EXPECT_EQ(log.linesWithoutProgramOutput().size(), 1) << log.dump();
}

TEST_F(DicomImport, StopAllLoadersWaitsForRunningImports)
{
    const QString dir = folder(QStringLiteral("stopall"));
    makeSeries(dir, {series("a", 0, QJsonObject {{"slices", 150}, {"rows", 64}, {"cols", 64}})});
    QObject receiver;
    std::vector<std::unique_ptr<VolumeObject>> received;
    std::vector<QPointer<DicomIOWorkerThread>> threads;
    for (int n = 0; n < 2; ++n) {
        auto* thread = new DicomIOWorkerThread();
        QObject::connect(
            thread, &DicomIOWorkerThread::readVolume, &receiver, [&](VolumeObject* v) { received.emplace_back(v); });
        thread->setFolder(QFile::encodeName(dir).toStdString());
        thread->startLoading(nullptr, createDicomProgressDialog());
        threads.emplace_back(thread);
    }
    EXPECT_EQ(IOWorkerThread::loaderCount(), 2);
    IOWorkerThread::stopAllLoaders();
    for (const auto& t : threads) {
        ASSERT_FALSE(t.isNull());
        EXPECT_TRUE(t->isFinished());
    }
    // What was emitted before the stop is still delivered and owned; then everything goes.
    deliverDeferredDeletes();
    ASSERT_TRUE(spinUntil([&] { return IOWorkerThread::loaderCount() == 0; }));
    EXPECT_LE(received.size(), 2u);
}

// With the CPU gradient on, the views hear of each series' voxels, on the GUI thread, before
// its volume comes; without it the volume follows its voxels at once and nothing is announced
// (textures begun ahead would only make the views wait for them).
TEST_F(DicomImport, StartDicomImportAddsEverySeriesToTheScene)
{
    struct GradientOff
    {
        ~GradientOff() { VolumeObject::calGradInCpuOnOff(false); }
    } off;
    for (bool cpuGradient : {true, false}) {
        SCOPED_TRACE(cpuGradient ? "CPU gradient" : "GPU gradient");
        VolumeObject::calGradInCpuOnOff(cpuGradient);
        const QString dir = folder(cpuGradient ? QStringLiteral("scene-cpu") : QStringLiteral("scene-gpu"));
        makeSeries(dir, {series("a", 0, QJsonObject {{"name", "AA"}}), series("b", 0, QJsonObject {{"name", "BB"}})});
        Scene scene;
        std::vector<VolumeObject*> added;
        bool onGuiThread = true;
        QObject::connect(&scene, &Scene::addVolumeEvent, &scene, [&](VolumeObject* v) {
            added.push_back(v);
            onGuiThread = onGuiThread && v->thread() == qApp->thread();
        });
        std::vector<const VolumeImageType*> announced;
        QObject::connect(&scene, &Scene::volumeVoxelsArriving, &scene, [&](const VolumeImagePointer& image) {
            EXPECT_EQ(added.size(), announced.size());
            announced.push_back(image.GetPointer());
            onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
        });
        QPointer<DicomIOWorkerThread> thread = startDicomImport(&scene, dir);
        ASSERT_FALSE(thread.isNull());
        QPointer<QProgressDialog> dialog = thread->getProgressDialog();
        ASSERT_FALSE(dialog.isNull());
        EXPECT_EQ(dialog->labelText(), QStringLiteral("Reading DICOM Data..."));
        EXPECT_EQ(thread->getScene(), &scene);
        ASSERT_TRUE(spinUntil([&] { return thread.isNull() && dialog.isNull(); }));
        ASSERT_EQ(added.size(), 2u) << log.dump();
        EXPECT_TRUE(onGuiThread);
        const std::multiset<std::string> names {added[0]->getName(), added[1]->getName()};
        EXPECT_EQ(names, (std::multiset<std::string> {"AA", "BB"}));
        EXPECT_EQ(bool(added[0]->getGrad()), cpuGradient);
        const std::vector<const VolumeImageType*> expected =
            cpuGradient ? std::vector<const VolumeImageType*> {added[0]->getImage().GetPointer(),
                              added[1]->getImage().GetPointer()}
                        : std::vector<const VolumeImageType*> {};
        EXPECT_EQ(announced, expected);
    }
}

namespace {

struct Plane
{
    double row[3], col[3], origin[3];
    int slices;
};

// Finds the split volume (named with the prefix) whose first direction column is `row` and
// whose second is `col`.
VolumeObject* volumeWithOrientation(
    const std::vector<std::unique_ptr<VolumeObject>>& volumes, const Plane& p, const std::string& prefix)
{
    for (const auto& v : volumes) {
        bool same = std::string(v->getName()).rfind(prefix, 0) == 0;
        for (int a = 0; a < 3; ++a)
            same = same && std::abs(v->getDirections()(a, 0) - p.row[a]) < 1e-5 &&
                   std::abs(v->getDirections()(a, 1) - p.col[a]) < 1e-5;
        if (same)
            return v.get();
    }
    return nullptr;
}

} // namespace

// One Series Instance UID holding slices in several orientations becomes one volume per
// orientation, each with its own geometry and voxels; the spacing across slices is the
// distance between the plane's own slices, never between planes.
TEST_F(DicomImport, SeriesOfNonParallelSlicesSplitsIntoOneVolumePerOrientation)
{
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    struct Case
    {
        const char* folder;
        std::vector<Plane> planes;
    };
    const Case cases[] = {
        // A localizer: axial, sagittal and coronal planes of three slices each.
        {"localizer", {{{1, 0, 0}, {0, 1, 0}, {-10, -12, 5}, 3}, {{0, 1, 0}, {0, 0, -1}, {4, -12, 20}, 3},
                          {{1, 0, 0}, {0, 0, -1}, {-10, 7, 20}, 3}}},
        // A radial series: single slices rotated by 30 degrees about the patient's z axis.
        {"radial", {{{1, 0, 0}, {0, 0, -1}, {-2.5, 0, 3}, 1}, {{c, s, 0}, {0, 0, -1}, {-2.5 * c, -2.5 * s, 3}, 1},
                       {{s, c, 0}, {0, 0, -1}, {-2.5 * s, -2.5 * c, 3}, 1}, {{0, 1, 0}, {0, 0, -1}, {0, -2.5, 3}, 1}}},
    };
    const double spacing[3] = {0.5, 0.75, 2.5};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.folder);
        LogCapture caseLog;
        const QString dir = folder(QString::fromLatin1(tc.folder));
        QJsonArray layout;
        for (size_t n = 0; n < tc.planes.size(); ++n) {
            const Plane& p = tc.planes[n];
            layout.append(series(("p" + std::to_string(n) + "_").c_str(), int(1000 * n),
                QJsonObject {{"name", "Loc^Alpha"}, {"series_uid", "one"}, {"slices", p.slices},
                    {"row", QJsonArray {p.row[0], p.row[1], p.row[2]}},
                    {"col", QJsonArray {p.col[0], p.col[1], p.col[2]}},
                    {"spacing", QJsonArray {spacing[0], spacing[1], spacing[2]}},
                    {"origin", QJsonArray {p.origin[0], p.origin[1], p.origin[2]}}}));
        }
        // A parallel series beside it is read as before: one volume, its name without suffix.
        layout.append(series("plain", 0, QJsonObject {{"name", "Plain"}}));
        makeSeries(dir, layout);

        auto volumes = readDicomSeriesFolder(dir);
        ASSERT_EQ(volumes.size(), tc.planes.size() + 1) << caseLog.dump();
        // Patient's Name without the blank that pads it to even length, as the split volumes.
        std::multiset<std::string> expectedNames {"Plain"};
        for (size_t n = 1; n <= tc.planes.size(); ++n)
            expectedNames.insert("Loc^Alpha_" + std::to_string(n));
        EXPECT_EQ(namesOf(volumes), expectedNames);

        for (size_t n = 0; n < tc.planes.size(); ++n) {
            SCOPED_TRACE(n);
            const Plane& p = tc.planes[n];
            // The parallel series beside it may share an orientation; it is not one of these.
            VolumeObject* v = volumeWithOrientation(volumes, p, "Loc^Alpha_");
            ASSERT_TRUE(v);
            ASSERT_EQ(v->width(), 5u);
            ASSERT_EQ(v->height(), 6u);
            ASSERT_EQ(v->depth(), unsigned(p.slices));
            const double normal[3] = {p.row[1] * p.col[2] - p.row[2] * p.col[1],
                p.row[2] * p.col[0] - p.row[0] * p.col[2], p.row[0] * p.col[1] - p.row[1] * p.col[0]};
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(v->getOrigin()[a], p.origin[a], 1e-4) << a;
                EXPECT_NEAR(v->getDirections()(a, 2), normal[a], 1e-5) << a;
            }
            EXPECT_NEAR(v->getSpacing()[0], spacing[0], 1e-6);
            EXPECT_NEAR(v->getSpacing()[1], spacing[1], 1e-6);
            // Across slices: the plane's own slice distance; a single slice has no neighbour to
            // measure, so it keeps the reader's default of 1 mm rather than a distance to
            // another plane.
            EXPECT_NEAR(v->getSpacing()[2], p.slices > 1 ? spacing[2] : 1.0, 1e-6);
            const short* px = v->getImage()->GetBufferPointer();
            for (int k = 0; k < p.slices; ++k)
                for (int j = 0; j < 6; ++j)
                    for (int i = 0; i < 5; ++i)
                        ASSERT_EQ(px[(k * 6 + j) * 5 + i], dicomtest::seriesValue(int(1000 * n), i, j, k))
                            << i << "," << j << "," << k;
        }
        const QString split =
            QStringLiteral("holds slices in %1 orientations that are not parallel; read as %1 volumes")
                .arg(tc.planes.size());
        EXPECT_EQ(caseLog.count(split), 1) << caseLog.dump();
        EXPECT_EQ(caseLog.linesWithoutProgramOutput().size(), 1) << caseLog.dump();
    }
}

namespace {

// Each file's Image Position (Patient) and Series Instance UID as pydicom reads them back, by
// file name.
struct FilePlace
{
    double position[3];
    std::string seriesUid;
};
std::map<std::string, FilePlace> placesOfFiles(const QString& dir)
{
    static const char* kPlaces = R"PY(
import sys, os, json, pydicom
out = {}
for name in sorted(os.listdir(sys.argv[1])):
    if name.endswith('.dcm'):
        ds = pydicom.dcmread(os.path.join(sys.argv[1], name))
        out[name] = [[float(v) for v in ds.ImagePositionPatient], str(ds.SeriesInstanceUID)]
print(json.dumps(out))
)PY";
    const QJsonObject places = loadertest::runPython(kPlaces, {dir}, true).object();
    std::map<std::string, FilePlace> out;
    for (auto it = places.begin(); it != places.end(); ++it) {
        const QJsonArray entry = it.value().toArray();
        FilePlace place;
        for (int a = 0; a < 3; ++a)
            place.position[a] = entry[0].toArray()[a].toDouble();
        place.seriesUid = entry[1].toString().toStdString();
        out[it.key().toStdString()] = place;
    }
    return out;
}

} // namespace

// A series with a slice missing, or whose steps change, is read as runs of evenly spaced slices:
// every slice of every volume stands where its file says (within the hundredth of a millimetre
// the import allows for rounding), and one line names the series by its Series Instance UID and
// the gap, and says when the gap is whole steps (slices missing), and only then.
TEST_F(DicomImport, UnevenlySpacedSeriesPutsEverySliceWhereItsFileSays)
{
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    struct Case
    {
        const char* folder;
        std::vector<double> positions; // each slice's offset along the normal, in file order
        QJsonArray row, col;
        std::multiset<std::string> names;
        const char* gap;     // in the line: the largest step, as shown
        const char* missing; // in the line: what seems missing, or null for no such words
    };
    const Case cases[] = {
        // The slice at 3.75 mm is missing.
        {"missing", {0, 1.25, 2.5, 5.0, 6.25}, {1, 0, 0}, {0, 1, 0}, {"Gap_1", "Gap_2"}, "2.5 mm after a002.dcm",
            "where a slice seems to be missing (steps of 1.25 mm elsewhere)"},
        // Two slices missing.
        {"two_missing", {0, 1.25, 2.5, 6.25, 7.5}, {1, 0, 0}, {0, 1, 0}, {"Gap_1", "Gap_2"}, "3.75 mm after a002.dcm",
            "where 2 slices seem to be missing (steps of 1.25 mm elsewhere)"},
        // A scout far from three evenly spaced slices: one volume of one slice, one of three. The
        // gap is whole steps, but more than the stack holds: no slices are said to be missing.
        {"far_first", {-99.48, 103.02, 104.27, 105.52}, {1, 0, 0}, {0, 1, 0}, {"Gap_1", "Gap_2"},
            "202.5 mm after a000.dcm", nullptr},
        // Oblique slices 0.8 mm apart with the fourth missing, and then 1.6 mm steps: the step
        // changes, nothing is missing.
        {"oblique", {0, 0.8, 1.6, 3.2, 4.8, 6.4}, {c, s, 0}, {0, 0, -1}, {"Gap_1", "Gap_2"}, "1.6 mm after a002.dcm",
            nullptr},
        // Files named out of position order: the runs are made in position order.
        {"shuffled", {5.0, 0, 2.5, 1.25, 6.25}, {1, 0, 0}, {0, 1, 0}, {"Gap_1", "Gap_2"}, "2.5 mm after a002.dcm",
            "where a slice seems to be missing"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.folder);
        LogCapture caseLog;
        const QString dir = folder(QString::fromLatin1(tc.folder));
        QJsonArray positions;
        for (const double p : tc.positions)
            positions.append(p);
        const int slices = int(tc.positions.size());
        makeSeries(dir,
            {series("a", 0,
                QJsonObject {{"name", "Gap"}, {"slices", slices}, {"positions", positions}, {"row", tc.row},
                    {"col", tc.col}, {"spacing", QJsonArray {0.5, 0.75, 1.0}}, {"origin", QJsonArray {10, -20, 30}}})});
        const std::map<std::string, FilePlace> places = placesOfFiles(dir);
        ASSERT_EQ(places.size(), size_t(slices));

        const auto volumes = readDicomSeriesFolder(dir);
        EXPECT_EQ(namesOf(volumes), tc.names) << caseLog.dump();
        std::set<int> seen;
        for (const auto& v : volumes) {
            ASSERT_EQ(v->width(), 5u);
            ASSERT_EQ(v->height(), 6u);
            const short* px = v->getImage()->GetBufferPointer();
            for (unsigned z = 0; z < v->depth(); ++z) {
                // Voxel (0, 0) of file k holds 50 k.
                const int k = px[size_t(z) * 30] / 50;
                ASSERT_TRUE(k >= 0 && k < slices) << px[size_t(z) * 30];
                EXPECT_TRUE(seen.insert(k).second) << "file " << k << " is in two places";
                char file[32];
                std::snprintf(file, sizeof file, "a%03d.dcm", k);
                const FilePlace& place = places.at(file);
                for (int a = 0; a < 3; ++a) {
                    const double at = v->getOrigin()[a] + v->getDirections()(a, 2) * v->getSpacing()[2] * z;
                    EXPECT_NEAR(at, place.position[a], 0.01) << file << " axis " << a << " slice " << z;
                }
            }
        }
        EXPECT_EQ(seen.size(), size_t(slices)) << "every file is a slice";
        const QStringList lines = caseLog.linesWithoutProgramOutput();
        ASSERT_EQ(lines.size(), 1) << caseLog.dump();
        // The UID as the files hold it, and not the library's key, which glues details on.
        EXPECT_TRUE(lines[0].startsWith(
            QStringLiteral("The DICOM series %1 of ").arg(QString::fromStdString(places.begin()->second.seriesUid))))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("is not evenly spaced"))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QString::fromLatin1(tc.gap))) << lines[0].toStdString();
        if (tc.missing)
            EXPECT_TRUE(lines[0].contains(QString::fromLatin1(tc.missing))) << lines[0].toStdString();
        else
            EXPECT_FALSE(lines[0].contains(QStringLiteral("missing"))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("read as 2 volumes"))) << lines[0].toStdString();
    }
}

// Positions rounded as scanners write them (two digits after the point, an oblique plane) are
// evenly spaced: the series stays one volume, named as it always was, without a line.
TEST_F(DicomImport, RoundedPositionsOfAnEvenSeriesKeepItWhole)
{
    const QString dir = folder(QStringLiteral("rounded"));
    QJsonArray rawTags;
    const double c = std::cos(0.3), s = std::sin(0.3);
    for (int k = 0; k < 8; ++k) {
        // Slices 0.7 mm apart along the normal (0, -s, c), each coordinate rounded to 0.01 mm.
        const double at[3] = {1.0 / 3, -s * 0.7 * k, c * 0.7 * k};
        rawTags.append(QJsonArray {k, "ImagePositionPatient",
            QStringLiteral("%1\\%2\\%3").arg(at[0], 0, 'f', 2).arg(at[1], 0, 'f', 2).arg(at[2], 0, 'f', 2)});
    }
    makeSeries(dir, {series("a", 0,
                        QJsonObject {{"name", "Even"}, {"slices", 8}, {"row", QJsonArray {1, 0, 0}},
                            {"col", QJsonArray {0, c, s}}, {"raw_tags", rawTags}})});
    const auto volumes = readDicomSeriesFolder(dir);
    ASSERT_EQ(volumes.size(), 1u) << log.dump();
    EXPECT_STREQ(volumes[0]->getName(), "Even");
    EXPECT_EQ(volumes[0]->depth(), 8u);
    EXPECT_TRUE(log.linesWithoutProgramOutput().isEmpty()) << log.dump();
}

// 32-bit values past the 16-bit range (a dose grid, values in the millions) are scaled into the
// voxels by one factor, which keeps their order and proportions and is said in the log; they
// are never clamped into a block of one value. Big-endian files give the values pydicom reads
// from them (the fixture checks that it does), also under a rescale. The volume's value scale
// says what a voxel stands for: the file's value over the factor, and for an RT Dose the dose
// (times Dose Grid Scaling), in the units and of the kinds the file declares, read by the
// program and in this process alike.
TEST_F(DicomImport, ValuesPastSixteenBitsAreScaledKeepingOrderAndProportions)
{
    struct Case
    {
        const char* folder;
        int base, multiply;
        bool isUnsigned;
        bool rtDose = false;
        bool bigEndian = false;
        double slope = 1, intercept = 0; // Rescale Slope and Intercept, when not 1 and 0
    };
    const Case cases[] = {
        {"dose", 0, 10000, true},                               // 0 .. 1.89 million
        {"signed", -100, 20000, false},                         // -2 million .. 1.78 million
        {"fits", -100, 100, false},                             // -10000 .. 8900: taken as it is
        {"rtdose", 0, 10000, true, true},                       // as "dose", in an RT Dose
        {"big", 0, 10000, true, false, true},                   // as "dose", big-endian
        {"bigsigned", -100, 20000, false, false, true},         // as "signed", big-endian
        {"bigrtdose", 0, 10000, true, true, true},              // as "rtdose", big-endian
        {"bigfits", -100, 100, false, false, true},             // as "fits", big-endian
        {"bigrescaled", -100, 20000, false, false, true, 2, 5}, // as "bigsigned", rescaled
    };
    const double kGridScaling = 1e-6;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.folder);
        const QString dir = folder(QString::fromLatin1(tc.folder));
        QJsonObject layout {{"name", "Wide"}, {"bits", 32}, {"unsigned", tc.isUnsigned}, {"multiply", tc.multiply},
            {"big_endian", tc.bigEndian}};
        QJsonArray numbers;
        if (tc.rtDose) {
            layout["sop_class"] = "1.2.840.10008.5.1.4.1.1.481.2";
            numbers.append(QJsonArray {-1, "DoseGridScaling", kGridScaling});
            numbers.append(QJsonArray {-1, "DoseUnits", "GY"});
            numbers.append(QJsonArray {-1, "DoseType", "PHYSICAL"});
            numbers.append(QJsonArray {-1, "DoseSummationType", "PLAN"});
        }
        if (tc.slope != 1 || tc.intercept != 0) {
            numbers.append(QJsonArray {-1, "RescaleSlope", tc.slope});
            numbers.append(QJsonArray {-1, "RescaleIntercept", tc.intercept});
        }
        layout["numbers"] = numbers;
        makeSeries(dir, {series("a", tc.base, layout)});
        // The file's value of voxel (i, j, k), after its rescale.
        auto fileValue = [&](int i, int j, int k) {
            return double(dicomtest::seriesValue(tc.base, i, j, k)) * tc.multiply * tc.slope + tc.intercept;
        };
        double largest = 0, least = INFINITY, most = -INFINITY;
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 6; ++j)
                for (int i = 0; i < 5; ++i) {
                    largest = std::max(largest, std::abs(fileValue(i, j, k)));
                    least = std::min(least, fileValue(i, j, k));
                    most = std::max(most, fileValue(i, j, k));
                }
        const bool fits = largest <= 32767;
        const double factor = fits ? 1.0 : 32767 / largest;
        for (const bool inProcess : {false, true}) {
            if (inProcess && !tc.rtDose)
                continue;
            SCOPED_TRACE(inProcess ? "in this process" : "by the reader program");
            LogCapture caseLog;
            readerio::setReadersInProcess(inProcess);
            const auto volumes = readDicomSeriesFolder(dir);
            readerio::setReadersInProcess(false);
            ASSERT_EQ(volumes.size(), 1u) << caseLog.dump();
            const VolumeObject& v = *volumes[0];
            const short* px = v.getImage()->GetBufferPointer();
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 6; ++j)
                    for (int i = 0; i < 5; ++i)
                        ASSERT_NEAR(px[(k * 6 + j) * 5 + i], fileValue(i, j, k) * factor, 0.5)
                            << i << "," << j << "," << k;
            const VoxelValueScale& scale = v.getValueScale();
            EXPECT_EQ(scale.dose, tc.rtDose);
            if (tc.rtDose) {
                // The dose a voxel stands for is the file's within the rounding to a voxel.
                EXPECT_NEAR(scale.perVoxel, kGridScaling / factor, 1e-12 * kGridScaling / factor);
                for (int k = 0; k < 4; ++k)
                    for (int j = 0; j < 6; ++j)
                        for (int i = 0; i < 5; ++i)
                            ASSERT_NEAR(px[(k * 6 + j) * 5 + i] * scale.perVoxel, fileValue(i, j, k) * kGridScaling,
                                0.5 * scale.perVoxel * (1 + 1e-9));
                EXPECT_EQ(scale.doseUnits, "GY");
                EXPECT_EQ(scale.doseType, "PHYSICAL");
                EXPECT_EQ(scale.doseSummationType, "PLAN");
            } else {
                EXPECT_DOUBLE_EQ(scale.perVoxel, 1 / factor);
                EXPECT_EQ(scale.doseUnits, "");
            }
            const QStringList lines = caseLog.linesWithoutProgramOutput();
            if (fits) {
                EXPECT_TRUE(lines.isEmpty()) << caseLog.dump();
                continue;
            }
            ASSERT_EQ(lines.size(), 1) << caseLog.dump();
            EXPECT_TRUE(lines[0].contains(QStringLiteral("a000.dcm"))) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(
                QStringLiteral("(%1 to %2)").arg(QString::number(least, 'g', 10), QString::number(most, 'g', 10))))
                << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(QStringLiteral("keeping their order and proportions: a voxel's value times "
                                                         "%1 is the file's")
                                              .arg(1 / factor, 0, 'g', 6)))
                << lines[0].toStdString();
            EXPECT_FALSE(lines[0].contains(QStringLiteral("clamped"))) << lines[0].toStdString();
        }
    }
}

namespace {

// One-slice colour images written by pydicom, each with the grey value every pixel must give,
// computed here in numpy: a 16-bit RGB image (Rec. 709 luminance of the samples' whole range;
// its brightest grey is past 32767, so all are scaled by one factor that brings it there) and
// an uncompressed YBR_FULL_422 image (two pixels share Cb and Cr and are stored Y Y Cb Cr; with
// neutral chroma the grey of a pixel is its Y).
const char* kMakeColour = R"PY(
import sys, os, json, subprocess, numpy as np, pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
folder = sys.argv[1]
def image(name, rows, cols, photometric, bits, samples):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID = generate_uid(), generate_uid()
    ds.PatientName, ds.Modality, ds.InstanceNumber = name, 'OT', 1
    ds.Rows, ds.Columns = rows, cols
    ds.SamplesPerPixel, ds.PhotometricInterpretation, ds.PlanarConfiguration = 3, photometric, 0
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = bits, bits, bits - 1, 0
    return ds
out = {}
rgb = np.array([[[0, 65535, 0], [65535, 0, 0], [0, 0, 65535], [65535, 65535, 65535]],
                [[1000, 2000, 3000], [30000, 100, 5], [0, 0, 0], [40000, 40000, 20000]]], np.uint16)
ds = image('Rgb16', 2, 4, 'RGB', 16, 3)
ds.PixelData = rgb.tobytes()
os.mkdir(os.path.join(folder, 'rgb16'))
ds.save_as(os.path.join(folder, 'rgb16', 'a.dcm'), write_like_original=False)
grey = rgb.astype(float) @ np.array([0.2125, 0.7154, 0.0721])
out['rgb16'] = (grey * min(1.0, 32767 / grey.max())).ravel().tolist()
# The same image in RLE, compressed by dcmtk; pydicom reads it back as the uncompressed one.
os.mkdir(os.path.join(folder, 'rgb16rle'))
rle = os.path.join(folder, 'rgb16rle', 'a.dcm')
subprocess.run(['dcmcrle', os.path.join(folder, 'rgb16', 'a.dcm'), rle], check=True)
assert pydicom.dcmread(rle).file_meta.TransferSyntaxUID == '1.2.840.10008.1.2.5'
assert (pydicom.dcmread(rle).pixel_array == pydicom.dcmread(os.path.join(folder, 'rgb16', 'a.dcm')).pixel_array).all()
out['rgb16rle'] = out['rgb16']
y = np.array([[10, 40, 90, 160, 200, 250], [0, 255, 128, 127, 64, 32]], np.uint8)
ds = image('Ybr422', 2, 6, 'YBR_FULL_422', 8, 3)
stored = []
for row in y:
    for i in range(0, len(row), 2):
        stored += [row[i], row[i + 1], 128, 128]
ds.PixelData = bytes(np.array(stored, np.uint8))
os.mkdir(os.path.join(folder, 'ybr422'))
ds.save_as(os.path.join(folder, 'ybr422', 'a.dcm'), write_like_original=False)
out['ybr422'] = y.astype(float).ravel().tolist()
print(json.dumps(out))
)PY";

} // namespace

// Colour samples are turned to grey from their whole range: 16-bit RGB (uncompressed and in
// RLE, where each sample keeps its weight) and uncompressed YBR_FULL_422 (2 bytes a pixel) give
// the grey of each pixel.
TEST_F(DicomImport, ColourImagesGiveTheGreyOfEachPixel)
{
    const QJsonObject expected = loadertest::runPython(kMakeColour, {root}, true).object();
    for (const char* name : {"rgb16", "rgb16rle", "ybr422"}) {
        SCOPED_TRACE(name);
        LogCapture caseLog;
        const auto volumes = readDicomSeriesFolder(root + QLatin1Char('/') + QLatin1String(name));
        ASSERT_EQ(volumes.size(), 1u) << caseLog.dump();
        const QJsonArray grey = expected[QLatin1String(name)].toArray();
        const VolumeObject& v = *volumes[0];
        ASSERT_EQ(size_t(v.width()) * v.height() * v.depth(), size_t(grey.size()));
        const short* px = v.getImage()->GetBufferPointer();
        for (int i = 0; i < grey.size(); ++i)
            EXPECT_NEAR(px[i], grey[i].toDouble(), 1.0) << "pixel " << i;
    }
}

// A 12-bit JPEG series (dcmtk's extended process) reads with its values and without a line of
// the libraries, which try 8 bits first and say so on every slice. When a slice's JPEG stream is
// broken (the length of its scan header), the series' plain line comes first, then at most
// three of the libraries' lines and a count of the rest, not a screen of them before it.
TEST_F(DicomImport, TwelveBitJpegSeriesShowsLibraryLinesOnlyAfterAFailure)
{
    const char* kMakeTwelveBits = R"PY(
import sys, os, subprocess, numpy as np, pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid
folder, broken = sys.argv[1], int(sys.argv[2])
uid = generate_uid()
for k in range(3):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = ds.SeriesInstanceUID = ds.FrameOfReferenceUID = uid
    ds.PatientName, ds.Modality, ds.InstanceNumber = 'Twelve', 'CT', k + 1
    ds.ImagePositionPatient, ds.ImageOrientationPatient, ds.PixelSpacing = [0, 0, k], [1, 0, 0, 0, 1, 0], [1, 1]
    ds.Rows, ds.Columns, ds.SamplesPerPixel, ds.PhotometricInterpretation = 16, 16, 1, 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 12, 11, 0
    ds.PixelData = np.full((16, 16), 1000 + 1000 * k, np.uint16).tobytes()
    raw, jpeg = os.path.join(folder, 'raw%d.dcm' % k), os.path.join(folder, 'j%d.dcm' % k)
    ds.save_as(raw, write_like_original=False)
    subprocess.run(['dcmcjpeg', '+ee', raw, jpeg], check=True)
    os.remove(raw)
    if k == broken:
        data = open(jpeg, 'rb').read()
        sos = data.index(b'\xff\xda', data.index(b'\xff\xd8'))
        open(jpeg, 'wb').write(data[:sos + 2] + b'\x00\x02' + data[sos + 4:])
)PY";
    struct Case
    {
        const char* folder;
        int broken; // the slice whose scan header is broken; -1: none
    };
    for (const Case& tc : {Case {"twelve", -1}, Case {"broken", 1}}) {
        SCOPED_TRACE(tc.folder);
        LogCapture caseLog;
        const QString dir = folder(QString::fromLatin1(tc.folder));
        loadertest::runPython(kMakeTwelveBits, {dir, QString::number(tc.broken)});
        const auto volumes = readDicomSeriesFolder(dir);
        const QStringList lines = caseLog.lines();
        if (tc.broken < 0) {
            ASSERT_EQ(volumes.size(), 1u) << caseLog.dump();
            const VolumeObject& v = *volumes[0];
            ASSERT_EQ(v.depth(), 3u);
            const short* px = v.getImage()->GetBufferPointer();
            for (unsigned k = 0; k < 3; ++k)
                EXPECT_NEAR(px[k * 256 + 17], 1000 + 1000 * int(k), 2) << k; // lossy, but a flat image stays flat
            EXPECT_TRUE(lines.isEmpty()) << caseLog.dump();
            continue;
        }
        EXPECT_TRUE(volumes.empty());
        ASSERT_GE(lines.size(), 3) << caseLog.dump();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("Cannot read the DICOM series"))) << caseLog.dump();
        EXPECT_TRUE(lines.last().contains(QStringLiteral("No readable DICOM series"))) << caseLog.dump();
        const QStringList between = lines.mid(1, lines.size() - 2);
        ASSERT_LE(between.size(), 4) << caseLog.dump();
        for (int i = 0; i < between.size(); ++i) {
            const bool count = i == 3;
            EXPECT_TRUE(between[i].startsWith(
                count ? QStringLiteral("The DICOM library wrote ") : QStringLiteral("The DICOM library wrote: ")))
                << between[i].toStdString();
            EXPECT_FALSE(between[i].endsWith(QStringLiteral("wrote: "))) << "a blank line";
        }
    }
}

// Slices that share their positions (two echoes at each of 20 places in one series) cannot be
// read as a few evenly spaced volumes; the series is not read, with one line, rather than shown
// as one volume whose slices stand elsewhere than their files say.
TEST_F(DicomImport, SeriesOfSlicesSharingPositionsIsNotReadAsOneVolume)
{
    const QString dir = folder(QStringLiteral("echoes"));
    QJsonArray positions;
    for (int k = 0; k < 40; ++k)
        positions.append(1.5 * (k / 2));
    makeSeries(dir, {series("a", 0, QJsonObject {{"name", "Echo"}, {"slices", 40}, {"positions", positions}}),
                        series("b", 0, QJsonObject {{"name", "Beside"}})});
    const auto volumes = readDicomSeriesFolder(dir);
    EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"Beside"});
    const QStringList lines = log.linesWithoutProgramOutput();
    ASSERT_EQ(lines.size(), 1) << log.dump();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("has 40 of its 40 images at a position another of its images "
                                                 "shares (repeats or time points)")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("the series is not read: it would take 21 volumes, more than 16")))
        << lines[0].toStdString();
}

// Images that their files put at one position (repeats, time points, the mosaics of a diffusion
// series) are never stacked into one volume with a step made up for them, however few: each
// goes to a volume of its own, standing where its file says, with one line that names the
// series and how many images share a position; past 16 such volumes the series is not read.
TEST_F(DicomImport, ImagesAtOnePositionAreNeverStackedIntoOneVolume)
{
    const double c = std::cos(M_PI / 5), s = std::sin(M_PI / 5);
    struct Case
    {
        const char* folder;
        std::vector<double> positions; // each slice's offset along the normal, in file order
        std::multiset<std::string> names;
        const char* said; // in the line
    };
    const Case cases[] = {
        {"two", {2.5, 2.5}, {"Same_1", "Same_2"}, "has 2 of its 2 images at a position"},
        {"three", {2.5, 2.5, 2.5}, {"Same_1", "Same_2", "Same_3"}, "has 3 of its 3 images at a position"},
        // A repeat amid evenly spaced slices: two volumes, neither holds both images of 1.5 mm.
        {"repeat", {0, 1.5, 1.5, 3}, {"Same_1", "Same_2"}, "has 2 of its 4 images at a position"},
        {"twenty", std::vector<double>(20, 2.5), {},
            "has 20 of its 20 images at a position another of its images shares (repeats or time points); the series "
            "is not read: it would take 20 volumes, more than 16"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.folder);
        LogCapture caseLog;
        const QString dir = folder(QString::fromLatin1(tc.folder));
        QJsonArray positions;
        for (const double p : tc.positions)
            positions.append(p);
        const int slices = int(tc.positions.size());
        makeSeries(dir, {series("a", 0,
                            QJsonObject {{"name", "Same"}, {"slices", slices}, {"positions", positions},
                                {"row", QJsonArray {c, 0, s}}, {"col", QJsonArray {0, 1, 0}},
                                {"spacing", QJsonArray {0.5, 0.75, 1.0}}, {"origin", QJsonArray {10, -20, 30}}})});
        const std::map<std::string, FilePlace> places = placesOfFiles(dir);
        ASSERT_EQ(places.size(), size_t(slices));

        const auto volumes = readDicomSeriesFolder(dir);
        EXPECT_EQ(namesOf(volumes), tc.names) << caseLog.dump();
        std::set<int> seen;
        for (const auto& v : volumes) {
            const short* px = v->getImage()->GetBufferPointer();
            std::set<std::vector<long>> at; // the places of this volume's slices, in µm
            for (unsigned z = 0; z < v->depth(); ++z) {
                // Voxel (0, 0) of file k holds 50 k.
                const int k = px[size_t(z) * 30] / 50;
                ASSERT_TRUE(k >= 0 && k < slices) << px[size_t(z) * 30];
                EXPECT_TRUE(seen.insert(k).second) << "file " << k << " is in two places";
                char file[32];
                std::snprintf(file, sizeof file, "a%03d.dcm", k);
                const FilePlace& place = places.at(file);
                std::vector<long> micrometres;
                for (int a = 0; a < 3; ++a) {
                    const double p = v->getOrigin()[a] + v->getDirections()(a, 2) * v->getSpacing()[2] * z;
                    EXPECT_NEAR(p, place.position[a], 0.01) << file << " axis " << a << " slice " << z;
                    micrometres.push_back(std::lround(p * 1000));
                }
                EXPECT_TRUE(at.insert(micrometres).second) << "two images at one position in one volume";
            }
        }
        EXPECT_EQ(seen.size(), tc.names.empty() ? 0u : size_t(slices)) << "every file is a slice";
        const QStringList lines = caseLog.linesWithoutProgramOutput();
        ASSERT_EQ(lines.size(), tc.names.empty() ? 2 : 1) << caseLog.dump();
        EXPECT_TRUE(lines[0].startsWith(
            QStringLiteral("The DICOM series %1 of ").arg(QString::fromStdString(places.begin()->second.seriesUid))))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QString::fromLatin1(tc.said))) << lines[0].toStdString();
    }
}
