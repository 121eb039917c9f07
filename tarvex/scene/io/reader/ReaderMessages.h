#pragma once

// What the workstation and its reader program say to each other over ReaderChannel: the job
// a run of the program does, and the volumes, meshes and notes it sends back. The decoders of
// the program's answers are the workstation's only way to take them: every size, count, index
// and number is checked against its mapping and the geometry a volume may have before
// anything is built, and an answer that fails a check builds nothing.

#include "TarvexExport.h"
#include "scene/images/VolumeObject.h"
#include "scene/images/VolumeTypes.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderLimits.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class LoadMonitor;

class MeshObject;
class VolumeObject;

namespace readerio {

enum class JobKind : uint32_t
{
    DicomFolder = 1, // read every series of a folder
    Mesh = 2,        // read one STL or legacy VTK mesh
    DicomExport = 3, // write a volume as a DICOM series into a folder
    Picture = 4,     // decode one picture file
    VolumeFile = 5,  // read one NIfTI, MetaImage or raw volume file
};

struct DicomFolderJob
{
    std::string folder;                     // local 8-bit path
    std::vector<std::string> leftOut;       // file names of the folder the program must not open
    std::vector<std::string> skippedSeries; // series it must not read (read or refused before)
    uint32_t alreadyRead = 0;               // volumes earlier runs of this job handed out
    bool oneFileAtATime = false;            // scan the files one after another, not side by side
};

struct MeshJob
{
    std::string path; // local 8-bit path
    uint32_t format = 0;
    double scale = 1.0;
};

// The volume comes as 16-bit voxels in the job's shared memory.
struct DicomExportJob
{
    std::string folder;      // the (hidden) folder the files go into; exists and is empty
    std::string shownFolder; // the folder's name in messages
    std::string volumeName, modality;
    uint64_t size[3] = {0, 0, 0};
    int64_t index[3] = {0, 0, 0}; // of the first voxel; the third numbers the file names
    // The volume's place in patient space (the slices' positions and orientation)...
    double origin[3] = {0, 0, 0}, spacing[3] = {1, 1, 1};
    double direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}; // row-major
    // ... and the geometry of its image as the scene keeps it, which the image library sees.
    double imageOrigin[3] = {0, 0, 0}, imageSpacing[3] = {1, 1, 1};
    double imageDirection[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The slices this program writes (several programs may share a series; the shared
    // memory beside the job holds these slices only), and the UIDs every file of the series
    // carries.
    uint64_t firstSlice = 0, sliceCount = 0;
    std::string studyUid, seriesUid, frameUid;
    // Slice n of the series (from 0) is the instance `instanceUidRoot`.(n + 1): the workstation
    // knows every UID the files must carry without being told them by the program.
    std::string instanceUidRoot;
    // What one unit of the voxels stands for in the source's values (finite, above 0), and for
    // an RT Dose its units and kinds (each at most kLargestCodeText characters).
    double valuePerVoxel = 1.0;
    bool dose = false;
    std::string doseUnits, doseType, doseSummationType;
};

// The longest code string a DICOM element holds (Dose Units and the like).
constexpr size_t kLargestCodeText = 16;
// The longest instance UID root: room for a slice's number behind it within a UID's 64.
constexpr size_t kLargestUidRoot = 56;

// How a picture is decoded: by Qt's image handlers, whichever reads the content (Open Image),
// or as the model loader reads a TIFF, PNG or JPEG file (8-bit RGB with its pixel spacing).
enum class PictureReading : uint32_t
{
    AnyKind = 0,
    Tiff = 1,
    Png = 2,
    Jpeg = 3,
};

struct PictureJob
{
    std::string path; // local 8-bit path
    PictureReading reading = PictureReading::AnyKind;
    // The most bytes the picture may decode to: a picture that declares more is refused before
    // it is decoded (the workstation holds the answer to it again).
    uint64_t mostBytes = 0;
};

// How a volume file is read: by the NIfTI reader, the MetaImage reader with the voxel files its
// header names, the label reader's NIfTI reader, or the raw 8-bit volume reader with the voxel
// file beside its text header.
enum class VolumeFileReading : uint32_t
{
    Nifti = 0,
    MetaImage = 1,
    NiftiLabels = 2, // a label file's NIfTI (readLabelVolumeFile, LabelVolumeFile.h)
    RawVolume = 3,   // a ".hdr" and its ".buchar" (readRawVolume, RawVolumeReader.h)
};

struct VolumeFileJob
{
    std::string path; // the file as the user named it (local 8-bit): the lines name it
    // The name the library opens it by: `path`, or a link to it the workstation made (the NIfTI
    // library takes a file's kind from its name's ending in small letters alone).
    std::string libraryPath;
    VolumeFileReading reading = VolumeFileReading::Nifti;
    // Every other file the read may open: a MetaImage header's voxel files, as the library
    // names them, or a raw volume's voxel file. The workstation named them from the header; the program opens no other.
    std::vector<std::string> dataFiles;
    // The memory the workstation has room for (bytes): the reader's own checks measure against
    // it, not against the program's.
    uint64_t room = 0;
};

struct Job
{
    JobKind kind = JobKind::DicomFolder;
    DicomFolderJob dicom;
    MeshJob mesh;
    DicomExportJob dicomExport;
    PictureJob picture;
    VolumeFileJob volumeFile;
};

std::string encodeJob(const Job& job);
bool decodeJob(const std::string& payload, Job& job, std::string& why);

// The files in the library's hands from now on (none: between files), and the series they
// belong to (empty outside a series read). A series the library reads in order is announced a
// file at a time, as the library opens each.
struct Touching
{
    std::vector<std::string> files; // local 8-bit paths
    std::string seriesId;
};
std::string encodeTouching(const Touching& touching);
// False when the note is damaged, names more than `mostFiles` files (the count is looked at
// before any name is read) or names a file twice.
bool decodeTouching(const std::string& payload, Touching& touching, size_t mostFiles = SIZE_MAX);

// The end of a job: whether it did what it was asked and how many objects it handed out; for
// a job that failed without a log line of its own (an export, whose one line the workstation
// writes), what went wrong.
struct Done
{
    bool ok = false;
    uint32_t count = 0;
    std::string why;
    // The system's error number of the call that failed (errno), 0 when none is known.
    uint32_t error = 0;
};
std::string encodeDone(const Done& done);
bool decodeDone(const std::string& payload, Done& done);

// What the program moves: `done` counts the bytes it has read, written or brought to the disk
// so far in this job (it only grows), `next` the bytes the library or system call it starts
// now must move. A slow disk is told from a call that hangs by these (ReaderProcess.h).
struct Work
{
    uint64_t done = 0;
    uint64_t next = 0;
};
std::string encodeWork(const Work& work);
bool decodeWork(const std::string& payload, Work& work);

// ---- volumes ----

// The volume's description; its voxels (size[0] x size[1] x size[2] 16-bit values, x fastest)
// are the whole of the shared memory sent with it.
struct VolumeHeader
{
    std::string seriesId;
    uint32_t stack = 0; // which stack of a split series (0 for a whole series)
    std::string name, modality;
    uint64_t size[3] = {0, 0, 0};
    double origin[3] = {0, 0, 0}, spacing[3] = {1, 1, 1};
    double direction[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}; // row-major: direction[3 * row + column]
    // What a voxel stands for in the files' values (perVoxel finite and above 0, each text
    // within kLargestText); the volume keeps it.
    VoxelValueScale valueScale;
    // The program's tags. decodeVolumeHeader leaves them in the message (decodeVolume takes them
    // once the answer is taken) and counts what they cost the workstation, their keys, values
    // and entries (tagCost), in `tagBytes`.
    std::vector<std::pair<std::string, std::string>> tags;
    uint64_t tagBytes = 0;
    uint64_t tagCount = 0;
};
TARVEX_EXPORT std::string encodeVolumeHeader(const VolumeHeader& header);

// An image of `size` voxels from `index` with the given geometry (row-major direction) and no
// voxels yet: the frame both sides put the shared voxels into.
VolumeImagePointer imageWithGeometry(const uint64_t size[3], const int64_t index[3], const double origin[3],
    const double spacing[3], const double direction[9]);

// The bytes of a volume's voxels.
inline uint64_t voxelBytes(const VolumeHeader& header)
{
    return header.size[0] * header.size[1] * header.size[2] * sizeof(short);
}

// The bytes of its text: the series, name, modality, the dose's units and kinds, and every
// tag's cost (as decodeVolumeHeader counted them).
TARVEX_EXPORT uint64_t textBytes(const VolumeHeader& header);

// What the workstation holds of a volume answer: its voxels and its text.
inline uint64_t answerBytes(const VolumeHeader& header) { return voxelBytes(header) + textBytes(header); }

// What is wrong with a volume's geometry by the limits both sides keep (ReaderLimits.h), or an
// empty string: finite, within 1 km, spacings between 1 pm and 1 km, a direction that spans
// the space. The program looks before it sends, the workstation when it takes.
TARVEX_EXPORT std::string volumeGeometryFault(
    const double origin[3], const double spacing[3], const double direction[9]);

// How a volume's description fares.
enum class HeaderCheck
{
    Sound,
    OverALimit, // whole, but past a limit of ReaderLimits.h: that volume is refused, no more
    Damaged,    // not whole, or of a size no program could hold: the program lied
};

// The description of a Volume message, with every check made that needs no voxels (sizes,
// geometry, text lengths, tags within kLargestTagCount and kLargestTagBytes, the largest
// answer); nothing is mapped, no tag copied. `why` says what failed.
TARVEX_EXPORT HeaderCheck checkVolumeHeader(const Message& message, VolumeHeader& header, std::string& why);
// As above, true when Sound.
TARVEX_EXPORT bool decodeVolumeHeader(const Message& message, VolumeHeader& header, std::string& why);

// The volume of a Volume message whose description decodeVolumeHeader gave as `header`: its
// image maps the shared memory (no copy), with the geometry, tags (read from the message now),
// name and modality sent. Null
// with `why` when the memory fails its check (nothing else is made). `monitor` (may be null)
// hears of the voxels and follows the CPU gradient of setImage in its bar
// (volprogress::setLoadedImage).
TARVEX_EXPORT std::unique_ptr<VolumeObject> decodeVolume(
    Message& message, const VolumeHeader& header, std::string& why, LoadMonitor* monitor = nullptr);

// The image of such a message alone, its voxels mapped, with the geometry and tags sent: no
// volume is made. Null with `why` when the memory fails its check.
TARVEX_EXPORT VolumeImagePointer decodeVolumeImage(Message& message, const VolumeHeader& header, std::string& why);

// Both steps at once; `seriesId` receives the series.
TARVEX_EXPORT std::unique_ptr<VolumeObject> decodeVolume(
    Message& message, std::string& seriesId, std::string& why, LoadMonitor* monitor = nullptr);

// ---- meshes ----

// The mesh as MeshObject lays it out: 9 floats a vertex (position, colour, normal), then 3
// 32-bit indices a triangle, one after the other in the shared memory sent with it.
struct MeshHeader
{
    uint32_t vertices = 0, triangles = 0;
    bool scalarColour = false, smoothShading = false;
};
constexpr size_t kMeshFloatsPerVertex = 9;
TARVEX_EXPORT std::string encodeMeshHeader(const MeshHeader& header);
TARVEX_EXPORT size_t meshBytes(const MeshHeader& header);

// The most a mesh answer may hold: what its file can hold in its format (MeshFileIO.h).
struct MeshLimit
{
    uint64_t vertices = UINT64_MAX;
    uint64_t triangles = UINT64_MAX;
};

// The mesh of a Mesh message, or null with `why` (counts within `most` and the largest answer
// before anything is mapped, indices checked against the vertex count, every value finite).
TARVEX_EXPORT std::unique_ptr<MeshObject> decodeMesh(Message& message, std::string& why, const MeshLimit& most = {});

// ---- pictures ----

// The picture's description; its rows (`height` rows of `bytesPerLine` bytes, top down) are the
// whole of the shared memory sent with it. `pixelFormat` is Qt's QImage::Format number for a
// picture of any kind; the model loader's pictures are 8-bit RGB (kRgbPixels).
struct PictureHeader
{
    uint32_t width = 0, height = 0;
    uint32_t pixelFormat = 0;
    uint64_t bytesPerLine = 0;
    std::vector<uint32_t> colours; // a palette's colours (at most 256), for indexed pictures
    double spacing[2] = {1, 1};    // mm per pixel
    // The type of the samples of a picture converted to 8 bits ("unsigned_short", ...), else
    // empty: the workstation says so.
    std::string convertedFrom;
};
constexpr uint32_t kRgbPixels = 13; // QImage::Format_RGB888, three bytes a pixel
constexpr size_t kLargestPalette = 256;
TARVEX_EXPORT std::string encodePictureHeader(const PictureHeader& header);
inline uint64_t pictureBytes(const PictureHeader& header) { return header.bytesPerLine * header.height; }

// The description of a Picture message, checked with nothing mapped: sides of 1 to
// kLargestSide pixels, at least one byte and at most 16 a pixel in a row, spacing finite and
// positive, at most kLargestPalette colours. False with `why` when a check fails.
TARVEX_EXPORT bool decodePictureHeader(const Message& message, PictureHeader& header, std::string& why);

// Its pixels, mapped (no copy), once the description's bytes were held to `mostBytes` and the
// largest answer: a mapping reads every page in, so nothing is mapped before. An invalid block
// with `why` when a check fails.
TARVEX_EXPORT SharedBlock mapPicture(
    Message& message, const PictureHeader& header, uint64_t mostBytes, std::string& why);

// The most memory a volume or a mesh of the program may take: what the programs may hold
// together before the workstation ends them (memoryBudget, ReaderProcess.h). A larger answer
// is refused before any of it is mapped or allocated.
TARVEX_EXPORT uint64_t largestAnswerBytes();

} // namespace readerio
