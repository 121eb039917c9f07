// The limits both sides of the reader program keep (ReaderLimits.h): an honest file past one
// costs its own volume, cut or refused by the program with a line naming the file, never the
// folder; an answer past one costs that volume alone; tags count at what they cost the
// workstation; and a file's bound is what its transfer syntax can give for its size.
#include "ReaderProgramTestSupport.h"
#include "support/FreshProcess.h"
#include "support/Sanitizers.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesReader.h"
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

// A stand-in for a taken-over program answers the series of `dir` that holds one small file with
// an invented volume of 513 MB: it is refused by the folder's bound, of which no more than `most`
// bytes (the small file's bound, and the sound files' few bytes) are left for it, and the sound
// series beside it loads.
void expectInventedVolumeRefused(LogCapture& log, const QString& dir, uint64_t most)
{
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "volumes");
    ScopedEnvironment size("TARVEX_STANDIN_SIZE", "16384,16384,1,4,3,2");
    ScopedEnvironment writtenBlocks("TARVEX_STANDIN_WRITTEN", "0,1");
    const int before = log.lines().size();
    const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
    EXPECT_EQ(volumes.size(), 1u);
    const QStringList lines = workstationLines(log.lines().mid(before));
    ASSERT_EQ(lines.size(), 1) << log.dump();
    const QString refused =
        QStringLiteral("The DICOM series 1.2.3.1 of %1 is not loaded: its volume of 513 MB is more than the ").arg(dir);
    EXPECT_TRUE(lines[0].startsWith(refused)) << lines[0].toStdString();
    const int left = lines[0].mid(refused.size()).section(QLatin1Char(' '), 0, 0).toInt();
    EXPECT_LE(uint64_t(left), most / (uint64_t(1) << 20) + 1) << lines[0].toStdString();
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

// A file's bound follows what its codec can give for its bytes of pixel data, and no more than
// the frame its header declares: 9 KB naming RLE, JPEG-LS or JPEG 2000 with a fragment of 64
// bytes once gave up to a gigabyte, whatever they held. A volume of 512 MB for them is refused,
// the next one loaded.
TEST_F(ReaderLimits, NamingACompressedSyntaxDoesNotRaiseTheBoundPastWhatItsBytesGive)
{
    readerio::setMemoryBudgetOverride(uint64_t(8) << 30);
    struct BudgetReset
    {
        ~BudgetReset() { readerio::setMemoryBudgetOverride(0); }
    } reset;
    const struct
    {
        const char* name;
        const char* syntax;
        QJsonArray declared; // [rows, columns] over the 6 x 5 written, or empty
        // The most voxel bytes the file gives: its 6 x 5 frame of 16-bit voxels, or what 64
        // bytes of its code stream decode to at most (RLE 64 : 1 a segment, 8 pixels a byte
        // packed; JPEG-LS 2^15 samples a bit).
        uint64_t most;
    } cases[] = {
        {"rle", "1.2.840.10008.1.2.5", {}, 6 * 5 * 2},
        {"jpeg-ls", "1.2.840.10008.1.2.4.80", {}, 6 * 5 * 2},
        {"jpeg-ls-near", "1.2.840.10008.1.2.4.81", {}, 6 * 5 * 2},
        {"jpeg-2000", "1.2.840.10008.1.2.4.90", {}, 6 * 5 * 2},
        {"jpeg-baseline", "1.2.840.10008.1.2.4.50", {}, 6 * 5 * 2},
        {"rle-large", "1.2.840.10008.1.2.5", {16384, 16384}, 64 * 64 * 8 * 2},
        {"jpeg-ls-large", "1.2.840.10008.1.2.4.80", {16384, 16384}, 64 * 8 * (1 << 15) * 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = folder(QString::fromLatin1(c.name));
        QJsonObject stub {{"slices", 1}, {"compressed_stub", c.syntax}};
        if (!c.declared.isEmpty())
            stub[QStringLiteral("declared_size")] = c.declared;
        makeSeries(dir, QJsonArray {series("cmp", 0, stub), series("sound", 0)});
        // Padded to 9 KB within the file, after its pixel data.
        QFile file(dir + QStringLiteral("/cmp000.dcm"));
        ASSERT_TRUE(file.resize(9 << 10));
        const std::string path = QFile::encodeName(file.fileName()).toStdString();
        EXPECT_LE(readerio::dicomVoxelBytesAtMost(path, 9 << 10), c.most);
        expectInventedVolumeRefused(log, dir, c.most);
    }
}

// Honest files that truly compress that far still load through the reader program: blank RLE,
// JPEG-LS (dcmtk) and JPEG 2000 (OpenJPEG) slices and a uniform deflated slice.
TEST_F(ReaderLimits, HonestFilesThatCompressFarStillLoad)
{
    const char* const makeCompressed = R"PY(
import sys, os, subprocess, tempfile, numpy as np, pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRLittleEndian, DeflatedExplicitVRLittleEndian, RLELossless, generate_uid
folder, kind = sys.argv[1], sys.argv[2]
series = generate_uid()
for k in range(1 if kind == 'deflated' else 3):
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
    value = 7 if kind == 'deflated' else 0
    ds.PixelData = np.full((512, 512), value, np.uint8).tobytes()
    path = os.path.join(folder, '%s%03d.dcm' % (kind, k))
    if kind == 'rle':
        ds.compress(RLELossless)
    if kind == 'j2k':
        # OpenJPEG's encoder, lossless, on the slice as a PGM; its code stream one fragment.
        with tempfile.TemporaryDirectory() as t:
            with open(os.path.join(t, 's.pgm'), 'wb') as f:
                f.write(b'P5\n512 512\n255\n' + ds.PixelData)
            subprocess.run(['opj_compress', '-i', os.path.join(t, 's.pgm'), '-o', os.path.join(t, 's.j2k')],
                           check=True, stdout=subprocess.DEVNULL)
            stream = open(os.path.join(t, 's.j2k'), 'rb').read()
        meta.TransferSyntaxUID = '1.2.840.10008.1.2.4.90'
        ds.PixelData = encapsulate([stream])
        ds['PixelData'].VR = 'OB'
        ds['PixelData'].is_undefined_length = True
    ds.save_as(path, write_like_original=False)
    if kind == 'jpegls':
        # dcmtk's JPEG-LS encoder, lossless.
        subprocess.run(['dcmcjpls', path, path + '.ls'], check=True)
        os.replace(path + '.ls', path)
)PY";
    for (const char* kind : {"rle", "deflated", "jpegls", "j2k"}) {
        SCOPED_TRACE(kind);
        const QString dir = folder(QString::fromLatin1(kind));
        loadertest::runPython(makeCompressed, {dir, QString::fromLatin1(kind)});
        // They give more voxels than an uncompressed file of their size could hold.
        uint64_t fileBytes = 0;
        for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files))
            fileBytes += uint64_t(f.size());
        const uint64_t slices = QString::fromLatin1(kind) == QLatin1String("deflated") ? 1 : 3;
        ASSERT_GT(slices * 512 * 512 * 2, fileBytes * readerio::kUncompressedVoxelBytesPerByte);
        const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
        ASSERT_EQ(volumes.size(), 1u) << log.dump();
        const VolumeObject& v = *volumes.front();
        ASSERT_EQ(uint64_t(v.width()) * v.height() * v.depth(), slices * 512 * 512);
        const short* voxels = v.getImage()->GetBufferPointer();
        const short expected = QString::fromLatin1(kind) == QLatin1String("deflated") ? 7 : 0;
        size_t other = 0;
        for (uint64_t i = 0; i < slices * 512 * 512; ++i)
            other += voxels[i] != expected;
        EXPECT_EQ(other, 0u);
    }
}

// The workstation's walk to a compressed file's pixel data finds the bytes pydicom finds in
// it: fragments of frames after an offset table, past sequences and items of undefined
// length, an icon's own encapsulated pixels and an unknown element of undefined length (whose
// items are implicit VR); in a data set without a meta header, in implicit or explicit VR, read
// from its first element. A file the walk cannot follow to its pixel data (cut inside them,
// without its marker or a first element of an image's data set) is said to be so; bytes after
// the pixel data are not read.
TEST(DicomPixelData, WalkFindsThePixelBytesPydicomFinds)
{
    const char* const makeFiles = R"PY(
import sys, os, json, struct, warnings, numpy as np, pydicom
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.encaps import encapsulate, decode_data_sequence
from pydicom.sequence import Sequence
warnings.filterwarnings('ignore')
folder = sys.argv[1]
JPEG_LS = '1.2.840.10008.1.2.4.80'

def base(rows=16, cols=8, with_image=True):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = pydicom.uid.generate_uid()
    meta.TransferSyntaxUID = JPEG_LS
    ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    if with_image:
        ds.Rows, ds.Columns = rows, cols
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 8, 8, 7, 0
    return ds

def encapsulated(ds, fragments, bot=True):
    ds.PixelData = encapsulate(fragments, fragments_per_frame=1, has_bot=bot)
    ds['PixelData'].VR = 'OB'
    ds['PixelData'].is_undefined_length = True

def save(name, ds):
    path = os.path.join(folder, name)
    ds.save_as(path, write_like_original=False)
    return path

expected = {}
def expect(name, path, syntax=JPEG_LS):
    ds = pydicom.dcmread(path, force=True)
    pixels = ds.get('PixelData')
    fragments = pixels is not None and ds['PixelData'].is_undefined_length
    if pixels is None:
        n = None
    elif fragments:
        n = sum(len(f) for f in decode_data_sequence(pixels))
    else:
        n = len(pixels)
    frames = int(ds.get('NumberOfFrames', 1) or 1)
    expected[name] = {'walked': True, 'pixelBytes': n, 'declared': int(ds.Rows) * int(ds.Columns) * frames,
                      'syntax': syntax, 'fragments': fragments}

# The data set alone, as older writers leave it: its syntax is read from its first element.
def bare(name, source, implicit=False, keep_meta=False):
    ds = pydicom.dcmread(os.path.join(folder, source))
    ds.preamble = None
    if not keep_meta:
        ds.file_meta = FileMetaDataset()
    ds.is_little_endian, ds.is_implicit_VR = True, implicit
    ds.save_as(os.path.join(folder, name), write_like_original=True)
    return os.path.join(folder, name)

ds = base()
ds.NumberOfFrames = 3
encapsulated(ds, [b'\1' * 10, b'\2' * 20, b'\3' * 30])
expect('frames', save('frames.dcm', ds))

ds = base(rows=300, cols=2)
ds.NumberOfFrames = 2
encapsulated(ds, [b'\1' * 4000, b'\2' * 70000], bot=False)
expect('large fragments, no offsets', save('large.dcm', ds))

ds = base()
inner = Dataset()
inner.ReferencedSOPInstanceUID = '1.2.3'
outer = Dataset()
outer.ReferencedSOPClassUID = '1.2.4'
outer.ReferencedImageSequence = Sequence([inner, inner])
ds.ReferencedImageSequence = Sequence([outer])
ds['ReferencedImageSequence'].is_undefined_length = True
outer['ReferencedImageSequence'].is_undefined_length = True
for item in (outer, inner):
    item.is_undefined_length_sequence_item = True
icon = base(rows=4, cols=4)
del icon.SOPClassUID, icon.SOPInstanceUID
encapsulated(icon, [b'\7' * 100])
icon_item = Dataset()
icon_item.update(icon)
ds.IconImageSequence = Sequence([icon_item])
ds['IconImageSequence'].is_undefined_length = True
encapsulated(ds, [b'\5' * 12])
expect('nested sequences', save('nested.dcm', ds))

# An unknown private element of undefined length, its item implicit VR, before the image.
ds = base(with_image=False)
path = save('unknown.dcm', ds)
def el(group, element, vr, value):
    return struct.pack('<HH2sH', group, element, vr, len(value)) + value
item = struct.pack('<HHI', 0x0010, 0x0010, 4) + b'AB^C'
raw = el(0x0009, 0x0010, b'LO', b'TARVEX')
raw += struct.pack('<HH2sHI', 0x0009, 0x1001, b'UN', 0, 0xffffffff)
raw += struct.pack('<HHI', 0xfffe, 0xe000, 0xffffffff) + item + struct.pack('<HHI', 0xfffe, 0xe00d, 0)
raw += struct.pack('<HHI', 0xfffe, 0xe0dd, 0)
raw += el(0x0028, 0x0010, b'US', struct.pack('<H', 5)) + el(0x0028, 0x0011, b'US', struct.pack('<H', 7))
raw += struct.pack('<HH2sHI', 0x7fe0, 0x0010, b'OB', 0, 0xffffffff)
raw += struct.pack('<HHI', 0xfffe, 0xe000, 0) + struct.pack('<HHI', 0xfffe, 0xe000, 6) + b'\0' * 6
raw += struct.pack('<HHI', 0xfffe, 0xe0dd, 0)
open(path, 'ab').write(raw)
expect('unknown element of undefined length', path)

ds = base()
path = save('none.dcm', ds)
expect('no pixel data', path)
# pydicom writes no pixel data of defined length in a compressed syntax: added as bytes.
data = open(path, 'rb').read()
open(os.path.join(folder, 'native.dcm'), 'wb').write(
    data + struct.pack('<HH2sHI', 0x7fe0, 0x0010, b'OB', 0, 128) + b'\0' * 128)
expect('pixel data of defined length', os.path.join(folder, 'native.dcm'))

data = open(os.path.join(folder, 'frames.dcm'), 'rb').read()
open(os.path.join(folder, 'trailing.dcm'), 'wb').write(data + b'\xff' * 99)
expected['bytes after the pixel data'] = dict(expected['frames'])
open(os.path.join(folder, 'cut.dcm'), 'wb').write(data[:-20])
expected['cut inside the fragments'] = {'walked': False}
open(os.path.join(folder, 'nomarker.dcm'), 'wb').write(data[128:])
expected['no marker'] = {'walked': False}
expect('no meta header, fragments', bare('bare.dcm', 'frames.dcm'), '')
expect('no meta header, implicit VR, fragments', bare('bareimplicit.dcm', 'frames.dcm', implicit=True), '')
expect('no meta header, implicit VR, no pixel data', bare('barenone.dcm', 'none.dcm', implicit=True), '')
expect('no meta header, pixel data of defined length', bare('barenative.dcm', 'native.dcm'), '')
expect('meta header without the preamble', bare('baremeta.dcm', 'large.dcm', keep_meta=True))
# A data set that starts past group 0008 (no image does) or in big endian is not walked.
data = open(os.path.join(folder, 'bare.dcm'), 'rb').read()
open(os.path.join(folder, 'late.dcm'), 'wb').write(struct.pack('<HH2sH', 0x0010, 0x0010, b'PN', 4) + b'AB^C' + data)
expected['no meta header, starts with group 0010'] = {'walked': False}
open(os.path.join(folder, 'big.dcm'), 'wb').write(struct.pack('>HH2sH', 0x0008, 0x0060, b'CS', 2) + b'OT' + data)
expected['no meta header, big endian'] = {'walked': False}
files = {'frames': 'frames.dcm', 'large fragments, no offsets': 'large.dcm', 'nested sequences': 'nested.dcm',
         'unknown element of undefined length': 'unknown.dcm', 'pixel data of defined length': 'native.dcm',
         'no pixel data': 'none.dcm', 'bytes after the pixel data': 'trailing.dcm',
         'cut inside the fragments': 'cut.dcm', 'no marker': 'nomarker.dcm',
         'no meta header, fragments': 'bare.dcm', 'no meta header, implicit VR, fragments': 'bareimplicit.dcm',
         'no meta header, implicit VR, no pixel data': 'barenone.dcm',
         'no meta header, pixel data of defined length': 'barenative.dcm',
         'meta header without the preamble': 'baremeta.dcm', 'no meta header, starts with group 0010': 'late.dcm',
         'no meta header, big endian': 'big.dcm'}
for name, f in files.items():
    expected[name]['file'] = f
print(json.dumps(expected))
)PY";
    const QString dir = loadertest::freshFolder(QStringLiteral("pixel-walk"));
    const QJsonObject expected = loadertest::runPython(makeFiles, {dir}, true).object();
    ASSERT_FALSE(expected.isEmpty());
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QJsonObject e = it.value().toObject();
        const QString path = dir + QLatin1Char('/') + e[QStringLiteral("file")].toString();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const readerio::PixelDataHeld fromFile =
            readerio::dicomPixelDataOf(QFile::encodeName(path).toStdString(), uint64_t(bytes.size()));
        const readerio::PixelDataHeld fromMemory =
            readerio::dicomPixelDataOf(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()));
        for (const readerio::PixelDataHeld* held : {&fromFile, &fromMemory}) {
            ASSERT_EQ(held->walked, e[QStringLiteral("walked")].toBool());
            if (!held->walked)
                continue;
            EXPECT_EQ(held->syntax, e[QStringLiteral("syntax")].toString().toStdString());
            const QJsonValue pixelBytes = e[QStringLiteral("pixelBytes")];
            EXPECT_EQ(held->pixelData, !pixelBytes.isNull());
            EXPECT_EQ(held->encapsulated, e[QStringLiteral("fragments")].toBool());
            EXPECT_EQ(held->pixelBytes, uint64_t(pixelBytes.toDouble()));
            EXPECT_EQ(held->declaredPixels, uint64_t(e[QStringLiteral("declared")].toDouble()));
        }
    }
}

namespace {

// A series of two slices pydicom writes without the preamble, "DICM" and (but where the kind
// says "meta") the file meta header: argv[1] the folder, argv[2] the kind. Prints the slices'
// voxels, slice by slice and row by row, as JSON.
const char* const kWithoutMetaHeader = R"PY(
import sys, os, json, subprocess, tempfile, warnings, numpy as np, pydicom
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.encaps import encapsulate
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian, ExplicitVRBigEndian, RLELossless, generate_uid
warnings.filterwarnings('ignore')
folder, kind = sys.argv[1], sys.argv[2]
bits = 1 if '1bit' in kind else 8 if ('8bit' in kind or kind in ('j2k', 'rle-blank')) else 16
rows, cols = (256, 256) if 'blank' in kind else (12, 10)
series, study, frame = generate_uid(), generate_uid(), generate_uid()
values = []
for k in range(2):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
    ds.is_little_endian, ds.is_implicit_VR = True, False
    ds.SOPClassUID, ds.SOPInstanceUID = meta.MediaStorageSOPClassUID, meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = study, series, frame
    ds.PatientName = kind
    ds.Modality = 'OT'
    ds.ImagePositionPatient = ['0', '0', str(k)]
    ds.ImageOrientationPatient = ['1', '0', '0', '0', '1', '0']
    ds.PixelSpacing = ['1', '1']
    ds.InstanceNumber = k + 1
    ds.Rows, ds.Columns = rows, cols
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = bits, bits, bits - 1
    j, i = np.mgrid[0:rows, 0:cols]
    if 'blank' in kind:
        v = np.zeros((rows, cols), np.uint8)
    elif bits == 1:
        v = ((i + j + k) % 2).astype(np.uint8)
    elif bits == 8:
        v = ((i + 7 * j + 50 * k) % 256).astype(np.uint8)
    else:
        v = (i * 3 + 41 * j + 500 * k - 200).astype(np.int16)
    ds.PixelRepresentation = 1 if bits == 16 else 0
    # The library gives a set bit as 255.
    values += (v * 255 if bits == 1 else v).flatten().tolist()
    if bits == 1:
        ds.PixelData = np.packbits(v.flatten(), bitorder='little').tobytes()
    elif kind == 'big-endian':
        meta.TransferSyntaxUID = ExplicitVRBigEndian
        ds.is_little_endian = False
        ds.PixelData = v.astype('>i2').tobytes()
    else:
        ds.PixelData = v.tobytes()
    if kind == 'implicit':
        meta.TransferSyntaxUID = ImplicitVRLittleEndian
        ds.is_implicit_VR = True
    path = os.path.join(folder, 'n%03d.dcm' % k)
    if kind.startswith('rle'):
        ds.compress(RLELossless)
    elif kind == 'j2k':
        # OpenJPEG's encoder, lossless, on the slice as a PGM; its code stream one fragment.
        with tempfile.TemporaryDirectory() as t:
            with open(os.path.join(t, 's.pgm'), 'wb') as f:
                f.write(b'P5\n%d %d\n255\n' % (cols, rows) + v.tobytes())
            subprocess.run(['opj_compress', '-n', '2', '-i', os.path.join(t, 's.pgm'), '-o', os.path.join(t, 's.j2k')],
                           check=True, stdout=subprocess.DEVNULL)
            stream = open(os.path.join(t, 's.j2k'), 'rb').read()
        meta.TransferSyntaxUID = '1.2.840.10008.1.2.4.90'
        ds.PixelData = encapsulate([stream])
        ds['PixelData'].VR = 'OB'
        ds['PixelData'].is_undefined_length = True
    ds.save_as(path, write_like_original=False)
    if kind == 'jpegls':
        # dcmtk's JPEG-LS encoder, lossless.
        subprocess.run(['dcmcjpls', path, path + '.ls'], check=True)
        os.replace(path + '.ls', path)
    ds = pydicom.dcmread(path)
    if bits > 1 and ds.file_meta.TransferSyntaxUID in (ExplicitVRLittleEndian, ImplicitVRLittleEndian, RLELossless):
        assert (ds.pixel_array == v).all()
    ds.preamble = None
    if 'meta' not in kind:
        ds.file_meta = FileMetaDataset()
    ds.save_as(path, write_like_original=True)
    with open(path, 'rb') as f:
        head = f.read(132)
    assert head[128:132] != b'DICM' and (head[:2] == b'\2\0') == ('meta' in kind)
print(json.dumps({'values': values, 'pixels': rows * cols}))
)PY";

} // namespace

// Files without a meta header (the data set alone, as older writers and pydicom leave it) name
// no syntax: the workstation walks them from their first element as the reader program's check
// does. Pixel data of defined length gives what an uncompressed file of its size does, pixel
// data in fragments at most the frame its header declares; such a file gave 131,072 voxel
// bytes a byte of any content. Every kind the reader program loads loads as it did, with the
// voxels pydicom wrote; a big endian data set without the marker is refused by its check.
TEST_F(ReaderLimits, FilesWithoutAMetaHeaderAreBoundByWhatTheirWalkFinds)
{
    const struct
    {
        const char* kind;
        bool fragments; // the pixel data is encapsulated
        bool loads;
    } cases[] = {
        {"implicit", false, true},
        {"explicit", false, true},
        {"explicit-8bit", false, true},
        {"explicit-1bit", false, true},
        {"big-endian", false, false},
        {"meta-no-preamble", false, true},
        // The library does not take fragments for any codec's without a syntax named; they
        // keep the bound of the frame they declare all the same.
        {"rle", true, false},
        {"rle-blank", true, false},
        {"jpegls", true, false},
        {"j2k", true, false},
        {"rle-meta-no-preamble", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const QString dir = folder(QString::fromLatin1(c.kind));
        const QJsonObject written =
            loadertest::runPython(kWithoutMetaHeader, {dir, QString::fromLatin1(c.kind)}, true).object();
        const QJsonArray values = written[QStringLiteral("values")].toArray();
        const uint64_t pixels = uint64_t(written[QStringLiteral("pixels")].toDouble());
        ASSERT_EQ(uint64_t(values.size()), 2 * pixels);
        for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files)) {
            const uint64_t size = uint64_t(f.size());
            const uint64_t bound = readerio::dicomVoxelBytesAtMost(QFile::encodeName(f.filePath()).toStdString(), size);
            EXPECT_GE(bound, pixels * sizeof(short));
            EXPECT_EQ(bound, c.fragments ? pixels * sizeof(short) : size * readerio::kUncompressedVoxelBytesPerByte);
        }
        const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
        ASSERT_EQ(volumes.size(), c.loads ? 1u : 0u) << log.dump();
        if (!c.loads)
            continue;
        const VolumeObject& v = *volumes.front();
        ASSERT_EQ(uint64_t(v.width()) * v.height() * v.depth(), 2 * pixels);
        const short* voxels = v.getImage()->GetBufferPointer();
        int wrong = 0;
        for (int n = 0; n < values.size(); ++n)
            wrong += voxels[n] != values[n].toInt();
        EXPECT_EQ(wrong, 0);
    }
}

// A file without a meta header names no syntax, and once gave the bound of the least bounded
// codec: 9 KB of a data set alone raised the folder's bound past a gigabyte, whatever it held.
// Its walk now finds what it holds: pixel data of defined length (implicit or explicit VR)
// gives what an uncompressed file of 9 KB does, fragments the 6 x 5 frame they declare, no
// pixel data nothing. A volume of 512 MB for it is refused, the sound series beside it loaded.
TEST_F(ReaderLimits, AFileWithoutAMetaHeaderDoesNotRaiseTheBoundPastWhatItHolds)
{
    readerio::setMemoryBudgetOverride(uint64_t(8) << 30);
    struct BudgetReset
    {
        ~BudgetReset() { readerio::setMemoryBudgetOverride(0); }
    } reset;
    constexpr uint64_t kFileBytes = 9 << 10;
    const struct
    {
        const char* name;
        QJsonObject layout;
        uint64_t most; // voxel bytes the file gives at most
    } cases[] = {
        {"implicit", {{"no_preamble", "implicit"}}, kFileBytes * 16},
        {"explicit", {{"no_preamble", "explicit"}}, kFileBytes * 16},
        {"fragments", {{"no_preamble", "explicit"}, {"compressed_stub", true}}, 6 * 5 * 2},
        {"no-pixels", {{"no_preamble", "explicit"}, {"no_pixels_slice", 0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = folder(QStringLiteral("bare-") + QString::fromLatin1(c.name));
        QJsonObject layout = c.layout;
        layout[QStringLiteral("slices")] = 1;
        makeSeries(dir, QJsonArray {series("bare", 0, layout), series("sound", 0)});
        QFile file(dir + QStringLiteral("/bare000.dcm"));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite | QIODevice::Append));
        ASSERT_LT(file.size(), 8 << 10);
        // Padded to 9 KB by a last element of trailing padding (FFFC,FFFC), in the data set's VR.
        const bool implicitVR = c.layout[QStringLiteral("no_preamble")] == QLatin1String("implicit");
        const int header = implicitVR ? 8 : 12;
        const uint32_t padding = uint32_t(kFileBytes - uint64_t(file.size()) - uint64_t(header));
        QByteArray element = QByteArray::fromHex(implicitVR ? "fcfffcff" : "fcfffcff4f420000");
        for (int b = 0; b < 4; ++b)
            element += char(padding >> (8 * b) & 0xff);
        element += QByteArray(int(padding), '\0');
        ASSERT_EQ(file.write(element), element.size());
        file.close();
        ASSERT_EQ(uint64_t(QFileInfo(file).size()), kFileBytes);
        QFile head(file.fileName());
        ASSERT_TRUE(head.open(QIODevice::ReadOnly));
        ASSERT_NE(head.read(132).mid(128), QByteArray("DICM"));
        const std::string path = QFile::encodeName(file.fileName()).toStdString();
        EXPECT_EQ(readerio::dicomVoxelBytesAtMost(path, kFileBytes), c.most);
        expectInventedVolumeRefused(log, dir, c.most);
    }
}
