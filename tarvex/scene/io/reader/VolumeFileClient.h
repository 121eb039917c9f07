#pragma once

// The workstation's side of a volume file read in the reader program (ReaderProcess.h): the job,
// the answer's description and what the workstation holds the answer to before it takes it.
// A volume is no more than its files can give: each stored byte of its voxel files gives at most
// one voxel (a file of bytes, widened to 16 bits), a gzip stream at most kLargestDeflateRatio
// (ReaderLimits.h) for each of its bytes. An answer past that comes from a program that lies and
// is refused before anything of it is mapped, as is one the workstation has no room for.

#include "TarvexExport.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/reader/ReaderMessages.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LoadMonitor;
class VolumeObject;

namespace readerio {

// A volume file's answer: the volume (no series, name or modality) and, when the file holds
// infinities, the window over its finite values (width above 0 and level, both finite).
struct VolumeFileHeader
{
    VolumeHeader volume;
    bool window = false;
    double windowWidth = 0, windowLevel = 0;
};
TARVEX_EXPORT std::string encodeVolumeFileHeader(const VolumeFileHeader& header);

// The most voxels the files of a volume can give: the sum of their sizes (bytes, read by stat;
// a file that is missing or not regular gives none), times kLargestDeflateRatio when they are
// compressed.
TARVEX_EXPORT uint64_t mostVoxelsOfFiles(const std::vector<std::string>& files, bool compressed);

// The description of a VolumeFile message, checked with nothing mapped (checkVolumeHeader, a
// window that is a number), and held to `mostVoxels`. False with `why` when a check fails: the
// program lied.
TARVEX_EXPORT bool decodeVolumeFileHeader(
    const Message& message, uint64_t mostVoxels, VolumeFileHeader& header, std::string& why);

// The volume of a VolumeFile message whose description decodeVolumeFileHeader gave: its voxels
// mapped (no copy), geometry, tags and window set, named as a new volume is. Null with `why` when the memory
// fails its check.
TARVEX_EXPORT std::unique_ptr<VolumeObject> decodeVolumeFile(
    Message& message, const VolumeFileHeader& header, std::string& why, LoadMonitor* monitor = nullptr);

// As above, the image alone (no volume is made): its voxels mapped, geometry and tags set.
TARVEX_EXPORT VolumeImagePointer decodeVolumeFileImage(
    Message& message, const VolumeFileHeader& header, std::string& why);

} // namespace readerio

// Reads the volume file at `path` in the reader program, as `reading` says, and takes its volume,
// as readVolumeFile (VolumeIO.h) and readRawVolume (RawVolumeReader.h) describe. `dataFiles`
// are the other files the read opens, as the library names them (a MetaImage header's voxel
// files, a raw volume's voxel file), which the workstation named from the header's text: the
// program may open those and the file, nothing else, and the volume is held to what they give
// (mostVoxelsOfFiles, `compressed` when their voxels are). The file's lines are the program's,
// passed on. A program that ends before it answers (a crash, its budget) costs this file only:
// "Cannot read <path>: the reader program <what happened>; nothing loaded". An answer larger
// than the workstation's room is not taken: "Cannot read <path>: reading it needs ...".
TARVEX_EXPORT std::unique_ptr<VolumeObject> readVolumeFileInProgram(const QString& path,
    readerio::VolumeFileReading reading, const std::vector<std::string>& dataFiles, bool compressed,
    LoadMonitor* monitor);
