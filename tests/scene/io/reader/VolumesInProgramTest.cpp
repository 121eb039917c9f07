// Volume files are read in the reader program, and the workstation takes no more voxels than
// the file can give: a program taken over that answers more is refused before any of the
// answer is mapped, in a line that names the file.

#include "ReaderProgramTestSupport.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/volume/LabelVolumeFile.h"
#include "scene/io/volume/RawVolumeReader.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/volume/VolumeIO.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "itkImage.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using readertest::ReaderProgramOnFiles;
using readertest::ScopedEnvironment;
using readertest::workstationLines;

constexpr uint64_t kMiB = uint64_t(1) << 20;

uint64_t statusBytes(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    EXPECT_TRUE(status.open(QIODevice::ReadOnly));
    const QRegularExpression line(
        QStringLiteral("^%1:\\s+(\\d+) kB$").arg(QLatin1String(field)), QRegularExpression::MultilineOption);
    return line.match(QString::fromLatin1(status.readAll())).captured(1).toULongLong() * 1024;
}

// How far this process's resident peak (VmHWM, set back to what it holds now) rose since made.
struct PeakGrowth
{
    PeakGrowth()
    {
        QFile refs(QStringLiteral("/proc/self/clear_refs"));
        EXPECT_TRUE(refs.open(QIODevice::WriteOnly) && refs.write("5") == 1) << "the peak cannot be set back";
        refs.close();
        start = statusBytes("VmRSS");
    }
    int64_t now() const { return int64_t(statusBytes("VmHWM")) - int64_t(start); }
    uint64_t start = 0;
};

struct Room
{
    explicit Room(uint64_t bytes) { readingroom::setRoomOverride(bytes); }
    ~Room() { readingroom::setRoomOverride(0); }
};

// Small volumes as nibabel writes them: 8 x 6 x 4 int16 voxels, plain and compressed; the same
// voxels as MetaImage (one voxel file, compressed, listed a slice a file), and as a raw 8-bit
// volume.
const char* const kFixtures = R"PY(
import sys, zlib
import numpy as np
import nibabel as nib
d = sys.argv[1]
voxels = np.arange(8 * 6 * 4, dtype=np.int16).reshape(8, 6, 4)
for name in ('small.nii', 'small.nii.gz'):
    nib.save(nib.Nifti1Image(voxels, np.diag([1.5, 2.0, 2.5, 1.0])), d + '/' + name)
stored = voxels.transpose(2, 1, 0).astype('<i2')  # x fastest
def mhd(name, data_file, extra=''):
    open(d + '/' + name, 'w').write('ObjectType = Image\nNDims = 3\nDimSize = 8 6 4\nElementType = MET_SHORT\n' +
                                    extra + 'ElementDataFile = ' + data_file + '\n')
open(d + '/small.raw', 'wb').write(stored.tobytes())
mhd('small.mhd', 'small.raw')
packed = zlib.compress(stored.tobytes())
open(d + '/small.zraw', 'wb').write(packed)
mhd('packed.mhd', 'small.zraw', 'CompressedData = True\nCompressedDataSize = %d\n' % len(packed))
for z in range(4):
    open(d + '/slice%d.raw' % z, 'wb').write(stored[z].tobytes())
mhd('listed.mhd', 'LIST\n' + ''.join('slice%d.raw\n' % z for z in range(4)))
open(d + '/small.hdr', 'w').write('8 6 4 0\n')
open(d + '/small.buchar', 'wb').write((np.arange(8 * 6 * 4) % 256).astype(np.uint8).tobytes())
)PY";

class VolumesInProgram : public ReaderProgramOnFiles<VolumesInProgram>
{
public:
    static constexpr const char* kFolder = "volumes-in-program";
    static const char* script() { return kFixtures; }
};

// A program taken over answers a volume of the given size for each file, without writing a
// voxel. What the files can give is taken; more is refused before it is mapped (the shared
// memory this process holds and its peak stay where they were), with one line naming the file.
// A volume's files are the file and the voxel files its header names: a MetaImage's one, listed
// or compressed voxel files, a raw volume's voxel file.
TEST_F(VolumesInProgram, AnAnswerLargerThanTheFileCanGiveIsRefusedBeforeItIsMapped)
{
    const Room room(64 * kMiB);
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "volume-file");
    const auto bytesOf = [](std::initializer_list<const char*> names) {
        uint64_t bytes = 0;
        for (const char* name : names)
            bytes += uint64_t(QFileInfo(at(name)).size());
        return bytes;
    };
    const uint64_t plainBytes = bytesOf({"small.nii"});
    const uint64_t packedBytes = bytesOf({"small.nii.gz"});
    ASSERT_GT(plainBytes, 8u * 6 * 4 * 2);
    ASSERT_LT(packedBytes * 1032, 1024u * 1024 * 8);
    // A MetaImage gives its header's bytes and its voxel files' (each listed file counts).
    const uint64_t metaBytes = bytesOf({"small.mhd", "small.raw"});
    const uint64_t listedBytes = bytesOf({"listed.mhd", "slice0.raw", "slice1.raw", "slice2.raw", "slice3.raw"});
    const uint64_t metaPackedBytes = bytesOf({"packed.mhd", "small.zraw"});
    const uint64_t rawBytes = bytesOf({"small.hdr", "small.buchar"});
    ASSERT_LT(metaPackedBytes * 1032, uint64_t(2048) * 2048);
    enum class Reader
    {
        Volume,
        Labels,
        Raw
    };
    struct Case
    {
        const char* name;
        const char* file;
        std::string size;
        bool taken;
        Reader reader;
    };
    const auto row = [](uint64_t voxels) { return std::to_string(voxels) + ",1,1"; };
    const Case cases[] = {
        {"the file's own size", "small.nii", "8,6,4", true, Reader::Volume},
        // As many voxels as the file has bytes: a file of bytes widened to 16 bits.
        {"one voxel a stored byte", "small.nii", row(plainBytes), true, Reader::Volume},
        {"one voxel past its bytes", "small.nii", row(plainBytes + 1), false, Reader::Volume},
        {"a compressed file, past deflate's ratio", "small.nii.gz", "1024,1024,8", false, Reader::Volume},
        {"a compressed file, within it", "small.nii.gz", "8,6,4", true, Reader::Volume},
        {"labels past the file's bytes", "small.nii", "256,256,16", false, Reader::Labels},
        {"labels of the file's own size", "small.nii.gz", "8,6,4", true, Reader::Labels},
        {"a MetaImage, one voxel a stored byte of its files", "small.mhd", row(metaBytes), true, Reader::Volume},
        {"a MetaImage, one voxel past its files", "small.mhd", row(metaBytes + 1), false, Reader::Volume},
        {"a listed MetaImage, every listed file", "listed.mhd", row(listedBytes), true, Reader::Volume},
        {"a listed MetaImage, past its files", "listed.mhd", row(listedBytes + 1), false, Reader::Volume},
        {"a compressed MetaImage, within deflate's ratio", "packed.mhd", row(metaPackedBytes * 1032), true,
            Reader::Volume},
        {"a compressed MetaImage, past it", "packed.mhd", "2048,2048,1", false, Reader::Volume},
        {"a raw volume, one voxel a stored byte", "small.hdr", row(rawBytes), true, Reader::Raw},
        {"a raw volume, past its files", "small.hdr", row(rawBytes + 1), false, Reader::Raw},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", c.size.c_str());
        const QString path = at(c.file);
        const int before = log.lines().size();
        const PeakGrowth peak;
        const uint64_t sharedBefore = statusBytes("RssShmem");
        bool taken = false;
        switch (c.reader) {
        case Reader::Volume:
            taken = bool(readVolumeFile(path));
            break;
        case Reader::Labels:
            taken = bool(readLabelVolumeFile(path));
            break;
        case Reader::Raw:
            taken = bool(readRawVolume(path));
            break;
        }
        EXPECT_EQ(taken, c.taken) << log.dump();
        EXPECT_LT(peak.now(), int64_t(64 * kMiB));
        if (c.taken)
            continue;
        EXPECT_LE(statusBytes("RssShmem"), sharedBefore + kMiB);
        const QStringList lines = workstationLines(log.lines().mid(before));
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(path)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QLatin1String("more than its files can give"))) << lines[0].toStdString();
    }
}

// Volumes large enough that the program holds their voxels in shared memory (a million voxels
// and more), written by nibabel in both byte orders, plain and compressed, with an extension
// before the voxels, and compressed as two gzip members (which the program reads through the
// NIfTI library instead); and as MetaImage, plain, in both byte orders, after header bytes,
// listed and numbered, in 8-bit and unsigned 16-bit voxels: each reads to the values numpy gave,
// placed as written. A stream or a voxel file cut short is refused in a line that names it.
const char* const kLargeFixtures = R"PY(
import gzip, sys
import numpy as np
import nibabel as nib
d = sys.argv[1]
n = 128 * 96 * 90
values = ((np.arange(n, dtype=np.int64) * 7919) % 65536 - 32768).astype(np.int16)
voxels = values.reshape((128, 96, 90), order='F')
affine = np.diag([0.5, 0.75, 1.25, 1.0])
for order, tag in (('<', 'le'), ('>', 'be')):
    image = nib.Nifti1Image(voxels, affine, header=nib.Nifti1Header(endianness=order))
    image.set_data_dtype(np.int16)
    assert image.header.endianness == order and image.get_data_dtype() == np.dtype(order + 'i2')
    for ext in ('.nii', '.nii.gz'):
        nib.save(image, d + '/large-' + tag + ext)
image = nib.Nifti1Image(voxels, affine)
assert image.get_data_dtype() == np.dtype('<i2')
image.header.extensions.append(nib.nifti1.Nifti1Extension(6, b'an extension before the voxels' * 40))
nib.save(image, d + '/large-extended.nii.gz')
plain = open(d + '/large-le.nii', 'rb').read()
half = len(plain) // 2
with open(d + '/large-members.nii.gz', 'wb') as f:
    f.write(gzip.compress(plain[:half]) + gzip.compress(plain[half:]))
packed = open(d + '/large-le.nii.gz', 'rb').read()
open(d + '/large-cut.nii.gz', 'wb').write(packed[:len(packed) * 2 // 3])
# MetaImage: the same values in one voxel file of either byte order, after header bytes the
# header says to skip (a count, or -1 for the file's last bytes), listed and numbered a slice a
# file, and in the other element types read as 16-bit; beside each, the 16-bit values numpy makes
# of them (unsigned ones above 32767 at 32767).
def meta(name, element, data, msb=False, extra='', data_file=None, wanted=values):
    open(d + '/' + name + '.mhd', 'w').write(
        'ObjectType = Image\nNDims = 3\nDimSize = 128 96 90\nElementSpacing = 0.5 0.75 1.25\n' +
        'ElementType = ' + element + '\nBinaryDataByteOrderMSB = ' + str(msb) + '\n' + extra +
        'ElementDataFile = ' + (data_file or name + '.raw') + '\n')
    if data is not None:
        open(d + '/' + name + '.raw', 'wb').write(data)
    open(d + '/' + name + '.expected', 'wb').write(wanted.astype('<i2').tobytes())
meta('meta-le', 'MET_SHORT', values.astype('<i2').tobytes())
meta('meta-be', 'MET_SHORT', values.astype('>i2').tobytes(), msb=True)
meta('meta-skipped', 'MET_SHORT', b'\x7f' * 1000 + values.astype('<i2').tobytes(), extra='HeaderSize = 1000\n')
meta('meta-last', 'MET_SHORT', b'\x7f' * 777 + values.astype('>i2').tobytes(), msb=True, extra='HeaderSize = -1\n')
plane = 128 * 96
for z in range(90):
    open(d + '/meta-slice%02d.raw' % z, 'wb').write(values[z * plane:(z + 1) * plane].astype('>i2').tobytes())
meta('meta-listed', 'MET_SHORT', None, msb=True, data_file='LIST\n' + ''.join('meta-slice%02d.raw\n' % z for z in range(90)))
meta('meta-numbered', 'MET_SHORT', None, msb=True, data_file='meta-slice%02d.raw 0 89 1')
meta('meta-u8', 'MET_UCHAR', values.astype(np.uint8).tobytes(), wanted=values.astype(np.uint8))
meta('meta-s8', 'MET_CHAR', values.astype(np.int8).tobytes(), wanted=values.astype(np.int8))
unsigned = (values.astype(np.int64) % 65536).astype(np.uint16)
assert unsigned.max() > 32767
meta('meta-u16-be', 'MET_USHORT', unsigned.astype('>u2').tobytes(), msb=True, wanted=np.minimum(unsigned, 32767))
meta('meta-cut', 'MET_SHORT', values.astype('<i2').tobytes()[:plane * 2 * 60])
)PY";

TEST_F(VolumesInProgram, LargeVolumesReadToTheirValuesInEveryByteOrderAndPacking)
{
    loadertest::runPython(kLargeFixtures, {fixtureFolder()});
    constexpr unsigned kSize[3] = {128, 96, 90};
    struct Row
    {
        const char* name;
        const char* expected; // the values numpy wrote, or none for the values above
    };
    const Row rows[] = {{"large-le.nii", nullptr}, {"large-le.nii.gz", nullptr}, {"large-be.nii", nullptr},
        {"large-be.nii.gz", nullptr}, {"large-extended.nii.gz", nullptr}, {"large-members.nii.gz", nullptr},
        {"meta-le.mhd", "meta-le.expected"}, {"meta-be.mhd", "meta-be.expected"},
        {"meta-skipped.mhd", "meta-skipped.expected"}, {"meta-last.mhd", "meta-last.expected"},
        {"meta-listed.mhd", "meta-listed.expected"}, {"meta-numbered.mhd", "meta-numbered.expected"},
        {"meta-u8.mhd", "meta-u8.expected"}, {"meta-s8.mhd", "meta-s8.expected"},
        {"meta-u16-be.mhd", "meta-u16-be.expected"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<VolumeObject> volume = readVolumeFile(at(row.name));
        ASSERT_TRUE(volume) << log.dump();
        const VolumeImagePointer& image = volume->getImage();
        const auto region = image->GetBufferedRegion();
        for (unsigned i = 0; i < 3; ++i)
            ASSERT_EQ(region.GetSize(i), kSize[i]);
        EXPECT_DOUBLE_EQ(image->GetSpacing()[0], 0.5);
        EXPECT_DOUBLE_EQ(image->GetSpacing()[2], 1.25);
        QByteArray expectedBytes;
        if (row.expected) {
            QFile file(at(row.expected));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            expectedBytes = file.readAll();
            ASSERT_EQ(size_t(expectedBytes.size()), region.GetNumberOfPixels() * sizeof(short));
        }
        const short* voxels = image->GetBufferPointer();
        size_t wrong = 0, firstWrong = 0;
        for (size_t i = 0, n = region.GetNumberOfPixels(); i < n; ++i) {
            auto expected = static_cast<short>(static_cast<int64_t>((i * 7919) % 65536) - 32768);
            if (row.expected)
                std::memcpy(&expected, expectedBytes.constData() + 2 * i, 2); // little-endian host
            if (voxels[i] != expected && wrong++ == 0)
                firstWrong = i;
        }
        EXPECT_EQ(wrong, 0u) << "first at voxel " << firstWrong;
    }
    // A voxel file cut short is refused in a line that names it.
    {
        const int before = log.lines().size();
        EXPECT_FALSE(readVolumeFile(at("meta-cut.mhd")));
        const QStringList lines = workstationLines(log.lines().mid(before));
        ASSERT_FALSE(lines.isEmpty()) << log.dump();
        EXPECT_TRUE(lines.join(QLatin1Char('\n')).contains(at("meta-cut.raw"))) << log.dump();
    }
    const QString cut = at("large-cut.nii.gz");
    const int before = log.lines().size();
    EXPECT_FALSE(readVolumeFile(cut));
    const QStringList lines = workstationLines(log.lines().mid(before));
    ASSERT_FALSE(lines.isEmpty()) << log.dump();
    EXPECT_TRUE(lines.join(QLatin1Char('\n')).contains(cut)) << log.dump();
}

} // namespace
