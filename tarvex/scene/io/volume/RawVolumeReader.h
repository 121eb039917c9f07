#pragma once

#include "TarvexExport.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class LoadMonitor;
class VolumeObject;

// The raw 8-bit volume with a text header: "<name>.hdr" holds four whitespace-separated
// integers, the voxels along x, y and z and the number of bytes to skip at the start of the
// voxel file; the voxel file "<name>.buchar" (the header's name without ".hdr") beside it holds,
// after those bytes, x·y·z unsigned 8-bit voxels, x fastest, then y, then z. The volume gets
// spacing 1, 1, 2 mm (x, y, z), origin 0 and the identity direction; its voxels become 16-bit
// signed values of the same magnitude. Plain functions of a path, callable from any thread.

struct TARVEX_EXPORT RawVolumeHeader
{
    int64_t size[3] = {0, 0, 0}; // voxels along x, y, z, each at least 1
    int64_t headerBytes = 0;     // bytes skipped at the start of the voxel file, at least 0
    QString voxelPath;           // the ".buchar" file beside the header
};

// Reads and checks a ".hdr" header: four integers (numbers such as "2.5" are not integers)
// with positive sizes and a non-negative header size, and a voxel file that exists and is at
// least headerBytes + x·y·z bytes long (computed in 64 bits; a product that does not fit is
// refused); both regular files (links followed). Anything else: one log line naming the file
// and no header.
TARVEX_EXPORT std::optional<RawVolumeHeader> readRawVolumeHeader(const QString& hdrPath);

// Reads the volume a ".hdr" header describes. Returns a new volume without parent and without
// a name (the caller owns it), or null after one log line (the header's, or the image
// library's "ExceptionObject caught !" line, which also refuses a volume that needs more memory
// than the workstation has room for, as readVolumeFile does). The header is read here; its voxel
// file is read by the image library in the reader program, which may open the header and that
// file alone, and the volume taken is held to what they can give (readVolumeFileInProgram,
// reader/VolumeFileClient.h). With a monitor: 0 at the start, then the reader's progress; null
// without a line when the monitor asks to stop.
TARVEX_EXPORT std::unique_ptr<VolumeObject> readRawVolume(const QString& hdrPath, LoadMonitor* monitor = nullptr);
