// The limits both sides of the reader program keep (ReaderLimits.h): an honest file past one
// costs its own volume, cut or refused by the program with a line naming the file, never the
// folder; an answer past one costs that volume alone; tags count at what they cost the
// workstation; and a file's bound is what its transfer syntax can give for its size.
#include "ReaderProgramTestSupport.h"
#include "support/FreshProcess.h"
#include "support/Sanitizers.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/DicomSeriesReader.h"
#include "scene/io/reader/DicomFileGives.h"
#include "scene/io/reader/ReaderLimits.h"
#include "scene/io/reader/ReaderMessages.h"
#include "scene/io/reader/ReaderProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "itkImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace readertest;

namespace {

class ReaderLimits : public ReaderProgram
{ };

// Files that are sound DICOM but unusual, written by pydicom beside a sound series: argv[1]
// names the kind, argv[2] the folder.
const char* const kUnusualFile = R"PY(
import sys, os, numpy as np, pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian, generate_uid
kind, folder = sys.argv[1], sys.argv[2]

def slice_of(position, spacing, series, implicit=False):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.2'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ImplicitVRLittleEndian if implicit else ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.is_little_endian, ds.is_implicit_VR = True, implicit
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = generate_uid(), series, generate_uid()
    ds.PatientName = 'odd'
    ds.Modality = 'CT'
    ds.ImagePositionPatient = ['0', '0', position]
    ds.ImageOrientationPatient = ['1', '0', '0', '0', '1', '0']
    ds.PixelSpacing = [spacing, spacing]
    ds.Rows, ds.Columns = 6, 5
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
    ds.PixelData = (np.arange(30, dtype=np.int16) + 3).tobytes()
    return ds

if kind == 'long-uid':
    # No UID is this long; only a 32-bit length (implicit VR) can carry it.
    ds = slice_of('0', '1', '1.2.' + '3' * 70000, implicit=True)
    ds.save_as(os.path.join(folder, 'odd000.dcm'), write_like_original=False)
elif kind == 'tiny-pixels':
    ds = slice_of('0', '0.0000001', generate_uid())
    ds.save_as(os.path.join(folder, 'odd000.dcm'), write_like_original=False)
elif kind == 'close-slices':
    series = generate_uid()
    for k in range(3):
        ds = slice_of('%.7f' % (k * 1e-7), '0.5', series)
        ds.InstanceNumber = k + 1
        ds.save_as(os.path.join(folder, 'odd%03d.dcm' % k), write_like_original=False)
elif kind == 'many-tags':
    ds = slice_of('0', '1', generate_uid())
    # 70,000 short elements in two even groups no dictionary names, before the pixel data's.
    for n in range(70000):
        group, element = (0x7fdc, 0x1000 + n) if n < 0xf000 else (0x7fde, 0x1000 + n - 0xf000)
        ds.add_new((group, element), 'LO', 'x')
    ds.save_as(os.path.join(folder, 'odd000.dcm'), write_like_original=False)
)PY";

readerio::Message messageOf(const readerio::VolumeHeader& h, const std::string& extra = {})
{
    readerio::Message m;
    m.type = readerio::MessageType::Volume;
    m.payload = readerio::encodeVolumeHeader(h) + extra;
    return m;
}

} // namespace

// What passes a limit of the table is told from what is no description at all: the first
// costs its volume (the run goes on), the second ends the run. Cryo-EM spacings are within
// the table.
TEST(ReaderLimitsTable, AnswersPastALimitAreToldFromDamagedOnes)
{
    auto sound = [] {
        readerio::VolumeHeader h;
        h.seriesId = "1.2.3";
        h.name = "Doe^Jane";
        h.size[0] = 4, h.size[1] = 3, h.size[2] = 2;
        return h;
    };
    auto tiny = [](readerio::VolumeHeader& h, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            char key[16];
            std::snprintf(key, sizeof key, "%04x|%04x", unsigned(0x7001 + 2 * (i >> 16)), unsigned(i & 0xffff));
            h.tags.emplace_back(key, std::string());
        }
    };
    using Check = readerio::HeaderCheck;
    struct Case
    {
        const char* name;
        std::function<void(readerio::VolumeHeader&)> change;
        std::string extra;
        Check expected;
        const char* needle;
    };
    const Case cases[] = {
        {"pixels of 1e-7 mm", [](readerio::VolumeHeader& h) { h.spacing[0] = h.spacing[1] = 1e-7; }, "", Check::Sound,
            ""},
        {"slices 1e-9 mm apart", [](readerio::VolumeHeader& h) { h.spacing[2] = 1e-9; }, "", Check::Sound, ""},
        {"slices 1e-10 mm apart", [](readerio::VolumeHeader& h) { h.spacing[2] = 1e-10; }, "", Check::OverALimit,
            "between 1 pm and 1 km"},
        {"a series key of 70,000 bytes",
            [](readerio::VolumeHeader& h) { h.seriesId = "1.2." + std::string(70000, '3'); }, "", Check::OverALimit,
            "longer than 65536"},
        {"a name of 70,000 bytes", [](readerio::VolumeHeader& h) { h.name.assign(70000, 'n'); }, "", Check::OverALimit,
            "longer than 65536"},
        {"65,536 tiny tags", [&](readerio::VolumeHeader& h) { tiny(h, 65536); }, "", Check::Sound, ""},
        {"65,537 tiny tags", [&](readerio::VolumeHeader& h) { tiny(h, 65537); }, "", Check::OverALimit,
            "65537 tags, more than 65536"},
        // 270 values of 60,000 bytes: within the count, past what their text and entries may cost.
        {"tags past 16 MiB",
            [](readerio::VolumeHeader& h) {
                for (int i = 0; i < 290; ++i)
                    h.tags.emplace_back("7001|" + std::to_string(1000 + i), std::string(60000, 't'));
            },
            "", Check::OverALimit, "more than 16 MiB of tags"},
        {"bytes after the description", [](readerio::VolumeHeader&) {}, "x", Check::Damaged, "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readerio::VolumeHeader h = sound();
        c.change(h);
        const readerio::Message m = messageOf(h, c.extra);
        readerio::VolumeHeader got;
        std::string why;
        EXPECT_EQ(readerio::checkVolumeHeader(m, got, why), c.expected) << why;
        EXPECT_NE(why.find(c.needle), std::string::npos) << why;
    }
    // A description cut short is damaged, whatever it would have held.
    readerio::VolumeHeader h = sound();
    tiny(h, 70000);
    readerio::Message cut = messageOf(h);
    cut.payload.resize(cut.payload.size() - 3);
    readerio::VolumeHeader got;
    std::string why;
    EXPECT_EQ(readerio::checkVolumeHeader(cut, got, why), Check::Damaged) << why;
}

// Honest but unusual files, each beside a sound series of 12 slices, read by the reader
// program: the sound series loads, and the odd file's volume loads with what it holds or is
// cut or refused by a line that names the file; the folder is never given up.
TEST_F(ReaderLimits, UnusualFilesCostTheirOwnVolumeOnly)
{
    struct Case
    {
        const char* kind;
        const char* line;    // what the line naming the file says; empty: none needed
        bool loads;          // the odd volume loads
        double spacing[3];   // its spacing when it loads (0: not looked at)
        bool spacingChecked; // false where how the slices stack is the series reader's to say
    };
    const Case cases[] = {
        {"long-uid", "Series Instance UID makes a key of", false, {0, 0, 0}, false},
        {"tiny-pixels", "", true, {1e-7, 1e-7, 0}, true},
        {"close-slices", "", true, {0.5, 0.5, 1e-7}, false},
        {"many-tags", "tags; ", true, {1, 1, 0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const QString dir = folder(QString::fromLatin1(c.kind));
        makeSeries(dir, QJsonArray {series("sound", 0, {{"slices", 12}})});
        loadertest::runPython(kUnusualFile, {QString::fromLatin1(c.kind), dir});
        const int before = log.lines().size();
        const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
        const QStringList added = log.lines().mid(before);
        EXPECT_TRUE(linesWith(added, QStringLiteral("read no further")).isEmpty()) << log.dump();
        EXPECT_TRUE(linesWith(added, QStringLiteral("does not accept")).isEmpty()) << log.dump();
        const std::multiset<std::string> names = namesOf(volumes);
        EXPECT_EQ(names.count("sound"), 1u) << log.dump();
        const VolumeObject* odd = nullptr;
        for (const auto& v : volumes)
            if (QString::fromUtf8(v->getName()).trimmed().startsWith(QLatin1String("odd")))
                odd = v.get();
        if (c.line[0] != '\0') {
            const QStringList named = linesWith(linesWith(added, QStringLiteral("odd000.dcm")), QLatin1String(c.line));
            EXPECT_EQ(named.size(), 1) << log.dump();
        }
        if (!c.spacingChecked && c.loads) {
            // Slices about one place apart are told apart into volumes of their own, each
            // named, as images at one position are; what matters is that the folder goes on.
            EXPECT_TRUE(odd != nullptr) << log.dump();
            continue;
        }
        ASSERT_EQ(odd != nullptr, c.loads) << log.dump();
        if (!odd)
            continue;
        for (int a = 0; a < 3; ++a)
            if (c.spacing[a] > 0)
                EXPECT_NEAR(odd->getSpacing()[a], c.spacing[a], c.spacing[a] * 1e-6) << a;
        // Tags past the count are cut in their order: the image's own come first and stay.
        EXPECT_FALSE(odd->getTagValue("0020|0032").empty());
        const short* voxels = odd->getImage()->GetBufferPointer();
        EXPECT_EQ(voxels[0], 3);
        EXPECT_EQ(voxels[29], 32);
    }
}

namespace {

// Reads the folder `dir` and writes how far this process's peak grew (bytes) into `out`.
bool peakOfImport(const QString& dir, const QString& out, size_t expectedVolumes)
{
    const PeakGrowth peak;
    const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
    const int64_t grown = peak.now();
    std::fprintf(stderr, "%s: %zu volumes, peak grew by %lld MiB\n", qPrintable(dir), volumes.size(),
        static_cast<long long>(grown >> 20));
    QFile f(out);
    return peak.ok && volumes.size() <= expectedVolumes && f.open(QIODevice::WriteOnly) &&
           f.write(QByteArray::number(qlonglong(grown))) > 0;
}

qlonglong numberIn(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toLongLong() : -1;
}

} // namespace

// 64 volumes of 65,535 tiny tags for a folder of 64 slices: each tag costs the workstation an
// entry of its dictionary, which its text alone does not show, so the folder's bound (and the
// budget) see that cost and take only the answers a folder of such files can give. The
// workstation's peak stays within three times an honest import's of the folder plus 64 MB
// (and what AddressSanitizer holds back of the refused answers' frames).
TEST_F(ReaderLimits, TinyTagsCountAtWhatTheyCost)
{
    const QString dir = folder(QStringLiteral("tiny-tags"));
    makeSeries(dir, QJsonArray {series("honest", 0, {{"rows", 64}, {"cols", 64}, {"slices", 64}})});
    // Each fresh process runs this test again up to its own check, in a working folder of its
    // own: the peaks go where the first of them says.
    constexpr const char* kOut = "TARVEX_TEST_PEAKS_FOLDER";
    const bool first = !qEnvironmentVariableIsSet(kOut);
    if (first)
        qputenv(kOut, QFile::encodeName(root));
    const QString out = QFile::decodeName(qgetenv(kOut));
    const QString honestPeak = out + QStringLiteral("/honest-peak"), tinyPeak = out + QStringLiteral("/tiny-peak");
    tarvex::test::expectInFreshProcess([&] { return peakOfImport(dir, honestPeak, 1); });
    QStringList sizes, written;
    for (int i = 0; i < 64; ++i) {
        sizes << QStringLiteral("4,3,2");
        written << QStringLiteral("1");
    }
    {
        ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
        ScopedEnvironment playing("TARVEX_STANDIN", "volumes");
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", sizes.join(QLatin1Char(',')).toLatin1());
        ScopedEnvironment writtenBlocks("TARVEX_STANDIN_WRITTEN", written.join(QLatin1Char(',')).toLatin1());
        ScopedEnvironment tags("TARVEX_STANDIN_TINY_TAGS", "65535");
        tarvex::test::expectInFreshProcess([&] { return peakOfImport(dir, tinyPeak, 64); });
    }
    if (first)
        qunsetenv(kOut);
    const qlonglong honest = numberIn(honestPeak), tiny = numberIn(tinyPeak);
    ASSERT_GE(honest, 0);
    ASSERT_GE(tiny, 0);
    EXPECT_LT(tiny, 3 * honest + (qlonglong(64) << 20) + PeakGrowth::kFreedHeldBack)
        << "an honest import's peak grew by " << (honest >> 20) << " MiB, the tiny tags' by " << (tiny >> 20) << " MiB";
}

// A file's bound follows what its transfer syntax can give for its size: 9 KB naming RLE give
// at most about 9 MB, where they once gave more than a gigabyte, and a volume of 512 MB for
// them is refused, the next one loaded.
TEST_F(ReaderLimits, NamingACompressedSyntaxDoesNotRaiseTheBoundPastWhatItsBytesGive)
{
    readerio::setMemoryBudgetOverride(uint64_t(8) << 30);
    struct BudgetReset
    {
        ~BudgetReset() { readerio::setMemoryBudgetOverride(0); }
    } reset;
    const QString dir = folder(QStringLiteral("named-rle"));
    makeSeries(dir, QJsonArray {series("rle", 0, {{"slices", 1}, {"compressed_stub", true}}), series("sound", 0)});
    // Padded to 9 KB within the file: its bound is that of 9 KB of RLE.
    QFile file(dir + QStringLiteral("/rle000.dcm"));
    ASSERT_TRUE(file.resize(9 << 10));
    const std::string path = QFile::encodeName(file.fileName()).toStdString();
    EXPECT_LE(readerio::dicomVoxelBytesAtMost(path, 9 << 10), uint64_t(10) << 20);
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "volumes");
    ScopedEnvironment size("TARVEX_STANDIN_SIZE", "16384,16384,1,4,3,2");
    ScopedEnvironment writtenBlocks("TARVEX_STANDIN_WRITTEN", "0,1");
    const int before = log.lines().size();
    const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
    EXPECT_EQ(volumes.size(), 1u);
    const QStringList lines = workstationLines(log.lines().mid(before));
    ASSERT_EQ(lines.size(), 1) << log.dump();
    EXPECT_TRUE(lines[0].startsWith(
        QStringLiteral("The DICOM series 1.2.3.1 of %1 is not loaded: its volume of 513 MB is more than the 9 MB")
            .arg(dir)))
        << lines[0].toStdString();
}

// Honest files that truly compress that far still load through the reader program: blank RLE
// slices and a uniform deflated slice.
TEST_F(ReaderLimits, HonestFilesThatCompressFarStillLoad)
{
    const char* const makeCompressed = R"PY(
import sys, os, numpy as np, pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, DeflatedExplicitVRLittleEndian, RLELossless, generate_uid
folder, kind = sys.argv[1], sys.argv[2]
series = generate_uid()
for k in range(3 if kind == 'rle' else 1):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = DeflatedExplicitVRLittleEndian if kind == 'deflated' else ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = generate_uid(), series, generate_uid()
    ds.PatientName = kind
    ds.ImagePositionPatient = ['0', '0', str(k)]
    ds.ImageOrientationPatient = ['1', '0', '0', '0', '1', '0']
    ds.PixelSpacing = ['1', '1']
    ds.InstanceNumber = k + 1
    ds.Rows = ds.Columns = 512
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    value = 0 if kind == 'rle' else 7
    ds.PixelData = np.full((512, 512), value, np.uint8).tobytes()
    if kind == 'rle':
        ds.compress(RLELossless)
    ds.save_as(os.path.join(folder, '%s%03d.dcm' % (kind, k)), write_like_original=False)
)PY";
    for (const char* kind : {"rle", "deflated"}) {
        SCOPED_TRACE(kind);
        const QString dir = folder(QString::fromLatin1(kind));
        loadertest::runPython(makeCompressed, {dir, QString::fromLatin1(kind)});
        // They give more voxels than an uncompressed file of their size could hold.
        uint64_t fileBytes = 0;
        for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files))
            fileBytes += uint64_t(f.size());
        const uint64_t slices = QString::fromLatin1(kind) == QLatin1String("rle") ? 3 : 1;
        ASSERT_GT(slices * 512 * 512 * 2, fileBytes * readerio::kUncompressedVoxelBytesPerByte);
        const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
        ASSERT_EQ(volumes.size(), 1u) << log.dump();
        const VolumeObject& v = *volumes.front();
        ASSERT_EQ(uint64_t(v.width()) * v.height() * v.depth(), slices * 512 * 512);
        const short* voxels = v.getImage()->GetBufferPointer();
        const short expected = QString::fromLatin1(kind) == QLatin1String("rle") ? 0 : 7;
        size_t other = 0;
        for (uint64_t i = 0; i < slices * 512 * 512; ++i)
            other += voxels[i] != expected;
        EXPECT_EQ(other, 0u);
    }
}
