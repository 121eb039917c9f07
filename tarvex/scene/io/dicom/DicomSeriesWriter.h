#pragma once

#include "TarvexExport.h"

#include <QString>

#include <cstddef>
#include <functional>

class VolumeObject;

// Writing a volume as a DICOM series of one file per slice. Plain functions of a folder; the
// dialog that chooses the folder is in VolumeExport.h.

// One safe folder name made from a volume's name, which for imported series is the
// Patient's Name of a file from outside: control characters and the characters
// / \ : * ? " < > | become "_", surrounding blanks go, no ".." is left in it, a leading "."
// becomes "_" (so neither "." nor ".." nor a hidden folder), it is cut to at most 200 bytes
// in the local 8-bit encoding, and an empty result becomes "volume". "%" is kept (the writer
// escapes it).
TARVEX_EXPORT QString safeFolderName(const QString& name);

// Writes the volume into a new sub-folder of `folder` named safeFolderName(volume name), one
// file a slice named image0000.dcm, image0001.dcm, ... Every slice carries the series tags
// (Modality, Image Type "DERIVED\SECONDARY", Conversion Type "DV", Patient's Name the
// volume's name without its closing blanks, "-to-dcm" behind its first (alphabetic) group (so
// "Wang^XiaoDong-to-dcm=王^小東="), new Study, Series and Frame of Reference UIDs, Institution Name "ORLA
// Tarvex", Referring Physician's Name and Study Description "Tarvex", Study ID "12345",
// Series Number "1", Images in Acquisition = depth) and its own SOP Instance UID, Instance
// Number i + 1, Slice Location P z + i x spacing z, Slice Thickness and Spacing Between
// Slices spacing z, Image Orientation (Patient) from the first two columns of the direction
// matrix and Image Position (Patient) P + D (0, 0, i x spacing z), P the volume's patient
// origin, so that the series read back stands where the volume stands in patient space. Numbers are written with six
// significant digits, the C way. The image library itself writes Pixel Spacing (in DICOM's
// order: between rows, then between columns); Spacing Between Slices is the volume's step for every
// modality (set after the library for all but a CT: it writes 1 for an MR or NM). The values mean what the volume's
// value scale says they meant in the source (VolumeObject::getValueScale): an RT Dose carries Dose Grid Scaling =
// perVoxel and the source's Dose Units, Dose Type and Dose Summation Type; any other volume whose perVoxel is not 1
// carries Rescale Slope perVoxel and Intercept 0 (ten significant digits); a volume of identity scale is written as the
// library writes it. Slice i's SOP Instance UID is a root the workstation makes, then "." and i + 1.
//
// The series is written into a hidden folder beside the sub-folder
// (".<name>.saving-<machine><boot>-<pid>-<start>-<tag>": 8 hexadecimal digits of the machine id
// and 8 of the boot id, the workstation's process id and its start time in clock ticks after
// boot, as /proc/<pid>/stat gives it) and renamed to the sub-folder only when every file is
// whole and on the disk, with the hidden folder's entries; the chosen folder is brought to the
// disk after the rename. Whole is what the workstation itself finds in each file, not what the
// reader program says of it (exportedslice::problem): a DICOM file whose pixel data holds
// exactly the slice's pixels and ends it, behind a header no larger than the text sent for the
// series makes (readerjobs::largestDicomSliceHeader), and which holds what was sent: the voxels
// value for value, the names, UIDs, modality, positions, orientation, spacing, pixel
// representation and value scale the workstation gave (numbers within their six digits); each
// file is read once for it, and the workstation syncs each file itself.
// On any failure that folder is removed and nothing is left under the volume's name. Such
// folders left by a workstation of this machine that ended part-way (its process is gone, or
// the machine was started again since) are removed at the next export into the same folder;
// one still being written, or another machine's, is kept. As the image
// library aborts the process on a write that fails part-way, the free space of `folder` is
// checked first against dicomSeriesBytes with the folder's block.
//
// Returns true and logs "Saving DICOM Done! The series is in <sub-folder>" when written; `seriesFolder` (optional) then
// receives the sub-folder's path. Otherwise logs one line, which ends "nothing was kept in
// <folder>" (or what was kept where), and returns false: a volume without image, a folder that
// does not exist, a sub-folder that exists already (nothing is written into it) or cannot be
// created, too little free space (both sizes said, in bytes, kB, MB or GB), a file not whole
// ("the file <name> of the series is not a whole DICOM slice: <what is wrong>"), or
// "Exception thrown while writing the series: <text> (<the system's cause>)" for a library
// failure. A write that fails for want of room is said as other saves say it: "Saving DICOM
// failed: the disk is full; nothing was kept in <folder>" (or a quota used up): when the
// program says its call failed so, or, when it ended by itself without saying anything (the
// library aborts on some failed writes), when the folder has no room for one more slice. A
// program the workstation ended (memory, no progress) or did not start is said as such, with
// the folder chosen. A folder that
// cannot be brought to the disk after the rename adds a line. The volume is not changed.
TARVEX_EXPORT bool writeDicomSeries(VolumeObject& volume, const QString& folder, QString* seriesFolder = nullptr);

// The bytes writeDicomSeries asks to be free for `volume`: what its files take, each file its
// slice's pixels and a header (the writer's is about 1 KiB; 2 KiB are counted), rounded up to the
// file system's block of `blockBytes` (statvfs's fragment size of the chosen folder; 0 or less
// counts 4 KiB). 0 for a volume without image.
TARVEX_EXPORT qint64 dicomSeriesBytes(const VolumeObject& volume, qint64 blockBytes = 4096);

// The free bytes of the file system holding a folder, for its user; -1 when unknown (the
// check is then skipped).
using DicomFreeSpaceProbe = std::function<qint64(const QString& folder)>;
// Replaces how writeDicomSeries learns the free space (statvfs); an empty function restores
// it. For tests; GUI thread.
TARVEX_TEST_SWITCH void setDicomFreeSpaceProbe(DicomFreeSpaceProbe probe);

// Called with the hidden folder once the reader programs have written the series, before the
// workstation checks its files: a test stands in for a program that rewrites a file after it
// said it wrote it. An empty function removes it. For tests; GUI thread.
TARVEX_TEST_SWITCH void setDicomExportBeforeCheck(std::function<void(const QString& folder)> call);

// How many reader programs write one series side by side: by default as many as the machine
// has usable cores, at most 4 and one per 32 slices; an override (at most one per slice) for
// tests, 0 to return to the default.
TARVEX_TEST_SWITCH void setDicomWritingProgramsOverride(int programs);
// The most programs a large series is written by on this machine (the override aside): as many
// as the workstation keeps ready (readerio::keepProgramsReady).
TARVEX_EXPORT size_t dicomWritingProgramsAtMost();
