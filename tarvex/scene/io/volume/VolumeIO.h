#pragma once

#include "TarvexExport.h"

#include <QString>

#include <memory>
#include <string>

class LoadMonitor;
class VolumeObject;

namespace itk {
class ImageIOBase;
}

// Reading volume files into VolumeObjects and writing them as NIfTI or MetaImage: plain functions of a
// path, callable from any thread (the loader threads, the GUI thread's export dialogs, tests
// and benchmarks). The dialogs that choose the path are in VolumeExport.h.
//
// Voxels. Every volume holds 16-bit signed voxels. Files of 8-bit or 16-bit signed voxels
// are read as they are; other voxel types are converted: values are truncated toward zero
// and clamped to -32768..32767 (unsigned 16-bit values above 32767 become 32767, NaN
// becomes 0). Whenever that loses anything, one warning line naming the file is logged.
//
// Geometry. The volume takes the file's spacing and origin (mm) and keeps its direction
// matrix beside the image (VolumeObject::setImage); NIfTI files are read in the library's
// LPS convention (x and y of the file's RAS affine negated). A file of more than three
// dimensions (a time series) gives its first volume, with the orientation of the file's first
// three axes, and one log line "<path> holds N volumes; the first is shown" when N > 1.
//
// Numbers in headers are read and written the C way ("2.5") whatever the process locale.

enum class VolumeFileFormat
{
    Nifti,     // ".nii", ".nii.gz"
    MetaImage, // ".mhd" with its voxel file, ".mha"
};

// Reads one volume file. Returns a new volume without parent and without a name, living on
// the calling thread; the caller owns it. On failure returns null after one log line:
// "ExceptionObject caught !" followed directly by the library's description (missing,
// unreadable or malformed file), or a line on missing memory. Only a regular file is read (links
// followed; a device, a pipe or a socket is refused by name), and only when what the read holds
// at its peak (the volume, the voxels as stored when they are converted, a compressed file read
// whole) fits the memory the workstation has room for, checked from the header before any voxel
// is allocated ("Cannot read <file>: reading it needs N MB of memory (...), and the workstation
// has M MB free"). With a monitor: reports 0 at
// the start and the reader's progress after, and returns null without a line when the
// monitor asks to stop.
// Both formats are read in the reader program (readVolumeFileInProgram, reader/VolumeFileClient.h),
// where the checks above are made before the libraries see the file: a file that crashes a
// library or takes the program's budget costs that file only, in one line that names it, and the
// volume taken is held to what its files can give and to the room. The workstation's own process
// only looks at the file (a device or a pipe is refused by name without opening it) and reads a
// MetaImage header's text to name the voxel files the program may open
// (metaimage::nameVoxelFiles, MetaImageFiles.h).
TARVEX_EXPORT std::unique_ptr<VolumeObject> readVolumeFile(
    const QString& path, VolumeFileFormat format, LoadMonitor* monitor = nullptr);

// As above with the format chosen by the file name's ending, ignoring letter case: ".nii"
// and ".nii.gz" NIfTI, ".mhd" and ".mha" MetaImage. Any other ending: the log line
// unsupportedFileLine (ModelReaders.h, "Unsupported File: " and the path) and null.
TARVEX_EXPORT std::unique_ptr<VolumeObject> readVolumeFile(const QString& path, LoadMonitor* monitor = nullptr);

// Removes what reads of NIfTI files left behind in the temporary folder when their workstation
// died mid-read: the private folders through which mixed-case names are opened (each with one
// link, named with the workstation's pid and start time). Only folders of the user's own, of
// workstations no longer running, and only their links. Called once at start-up.
TARVEX_EXPORT void removeStaleNiftiLinkFolders();

// As readVolumeFile with an image IO the caller has created and configured (for instance a
// raw IO with sizes from a header of its own). The IO is used for this one read.
TARVEX_EXPORT std::unique_ptr<VolumeObject> readVolumeWithImageIO(
    itk::ImageIOBase* io, const QString& path, LoadMonitor* monitor = nullptr);

// Writes the volume's voxels, spacing, patient origin and direction matrix as NIfTI to `path`
// (gzip-compressed at zlib's fastest level when it ends in ".gz"; an existing file is replaced
// only once the new one is complete). The volume and its image are not changed. Logs "Saving
// Volume Done! Wrote "<absolute path>"" and returns true on success; on failure logs the one line
// "Could not write <path>: <reason>" (volio::writeNifti) and returns false: a read-only file or
// folder, a pipe, a full disk. A volume without an image is logged and gives false.
TARVEX_EXPORT bool writeVolumeNifti(VolumeObject& volume, const QString& path);

// Writes the volume's voxels, spacing, patient origin and direction matrix as MetaImage: the
// header at `path` and its voxels in "<name>.raw" beside it (volio::writeMetaImage), as the
// model loader reads ".mhd"; a "<name>.raw" that the header replaced does not name is left
// alone, the voxels then written under the free name "<name>_1.raw" (or _2 ...) that the header
// gives. Each file replaces an earlier one only once it is complete. Logs "Saving Volume Done!
// Wrote "<header>" and its voxels "<voxel file>"" (and that "<name>.raw" was left as it was, when
// it was) and returns true on success; on failure the one line "Could not write <path>:
// <reason>" and false.
TARVEX_EXPORT bool writeVolumeMetaImage(VolumeObject& volume, const QString& path);

// What Save Volume writes: the format the file name's extension gives, as the model loader reads
// it (modelFileName in ModelReaders.h; any letter case): ".nii" and ".nii.gz" with
// writeVolumeNifti, ".mhd" with writeVolumeMetaImage. Any other name is refused before anything
// is written, with the one line "Cannot save volume "<name>" as "<absolute path>": ..." that says
// which names are saved, and false.
TARVEX_EXPORT bool writeVolumeFile(VolumeObject& volume, const QString& path);
