#pragma once

#include "TarvexExport.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

class LoadMonitor;
class VolumeObject;

// Receives each volume as soon as it is read; it takes ownership.
using VolumeSink = std::function<void(std::unique_ptr<VolumeObject>)>;

// Reads every DICOM series of `folder` (not its sub-folders: one line says how many were not
// read) as 16-bit signed volumes, in the
// order of the image library's series list. Series are told apart by Series Instance UID and
// the further details the library compares, and split further by Series Date (0008|0021).
//
// The image library runs in the reader program (scene/io/reader/ReaderProcess.h), which says
// which file it is about to open before it opens it: a file on which the library aborts,
// crashes, hangs or takes more than half of the memory ends that program, never the calling
// process. That file is then left out with one line naming it and what happened, its series
// is not read, and the rest of the folder is read again without it (at most a few times).
// The volumes the program hands back are held together to what the folder's files can give,
// counted before the program starts: no more volumes than files, no more voxels than each
// file's bytes times the largest ratio of a lossless codec (DicomFileCheck.h) as 16-bit voxels,
// and no more than the memory budget of the programs when the reading begins. A volume past
// what is left is not loaded (none of its memory is mapped), with one line naming its series
// (a few such lines, then one counting the rest), and the series after it still are.
//
// Every file of the folder is walked first (DicomFileCheck.h): a file whose data elements do
// not all lie whole within it (a damaged header, a slice cut short by an interrupted copy, a
// file that is no DICOM, such as notes beside the slices) is left out with one line naming it
// and what is wrong, and the other files are read as usual; when the walk found the file's
// Series Instance UID, that series is not read at all (the same line says so), since a volume
// with a slice missing would look whole. Files that hold an image then go to the library's
// series scan, the one scan whose grouping and order the series reader uses. In a series of
// several slices, a slice that scan reads without an Instance Number is left out the same way
// (the library orders by that number when the positions do not). Sound files that hold no
// image are passed over without a line; a file with Rows and Columns but no Pixel Data is named
// in a line as left out. A slice whose header declares more pixels than its
// pixel data holds makes its series unreadable (one line). So does a slice whose geometry is
// not finite or degenerate: an Image Position (Patient), Image Orientation (Patient), Pixel
// Spacing, Slice Thickness or Spacing Between Slices that is present but not 3, 6, 2, 1 and 1
// finite numbers within 1 km, a Pixel Spacing or Spacing Between Slices that is not positive,
// a negative Slice Thickness, or row and column directions that do not span a plane (one line
// naming the file and the element); and the same for the origin, spacing and direction the
// library's reader itself takes from each file (positions within 1 km, spacings between 1 nm
// and 1 km, a direction matrix that is not near singular). A series whose slices are not all
// parallel (a localizer of three planes, a radial series) is split: slices whose Image
// Orientation (Patient) agree within 0.001 form one stack, ordered by position along its
// normal, and each stack is read as a volume of its own, in the order its first slice appears,
// named with the suffix "_1", "_2", ... (after the name without trailing blanks); one log line
// says the series was split and into how many volumes. A series whose slices all agree, or any
// of whose slices lacks a readable position or orientation, is read as one volume as before.
// The slices of a stack are then checked for even steps along its normal: the library places
// them on a grid whose step is the first-to-last distance over their count, so a slice missing
// from the middle or a step that changes would put the slices between elsewhere than their
// files say. Steps are even when they differ by no more than the positions' rounding allows
// (one unit of the last digit written, times the normal's sum of magnitudes, at least 0.01 mm,
// for either of two neighbours), and none is about nothing. An uneven stack is cut, in position
// order, into as few runs of evenly spaced slices as will do; each run is a volume, named with
// the suffix "_1", "_2", ... as the split by orientation names them (numbered on across the
// orientations), and one line names the series (by its Series Instance UID), its smallest and
// largest steps and the file before the largest, and says when that gap is a whole multiple
// (two or more) of the usual (median) step, and so seems to miss slices. Two or more slices at
// one position (repeats or time points of one series, whatever their number, two included) are
// never in one volume: each such slice goes to a run of its own, and the line instead says how
// many of the stack's images share a position. A stack that would take more than 16 runs is
// not read, with that line. Every slice of a volume thus stands where its file puts it. A
// single slice has no neighbour to measure the slice distance from; its volume keeps the
// library's 1 mm across. When the library split one Series Instance UID into several series
// (slices of other sizes, other Series Dates or other details it compares), their volumes are
// numbered "_1", "_2", ... on across those series, so that no two share a name. A series
// stored as MONOCHROME1 is inverted (the largest value minus the stored one), with one line.
// A series whose Image Type says MOSAIC (many slices tiled in one image) is read as the library
// reads it, each image one slice of tiles, with one line saying so. For each series (or stack):
//   - the monitor gets 0, then the reader's progress over the slices;
//   - a new volume without parent, living on the calling thread, takes the image (geometry
//     and direction as the series gives them; its voxels map the program's shared memory) and
//     the tags of the series (getTagValue);
//   - modality from 0008|0060 and name from 0010|0010 (Patient's Name, untrimmed, decoded by
//     the series' Specific Character Set, 0008|0005: DicomText.h) when present and not empty;
//     otherwise the default modality and the folder's own name;
//   - values of 8 and 16 bits are converted as VolumeIO.h describes (values that do not fit
//     16-bit signed voxels give one warning line naming the series' first file); wider values
//     (32-bit, or floating point after the rescale) that reach past -32768..32767, and unsigned
//     16-bit values past 32767, are all multiplied by one factor that brings the largest
//     magnitude to 32767, which keeps their order, proportions and zero, and one line naming
//     the first file says the range found and the factor; they are never clamped into a block
//     of one value. 32-bit values of big-endian files and 16-bit colour in RLE are read as the
//     files hold them (as pydicom reads them);
//   - the volume's value scale (VolumeObject::getValueScale) is one over that factor, times
//     the Dose Grid Scaling (3004|000e) of an RT Dose (SOP Class RT Dose Storage or Modality
//     RTDOSE), whose Dose Units, Dose Type and Dose Summation Type it keeps, pad trimmed;
//   - the volume is handed to `sink`.
// A series that cannot be read gives one log line (the library's text) and no volume, and the
// next series is read; what the libraries wrote on the standard error while the reader program
// read it follows that line, at most three lines and a count of the rest (DicomLibraryLines.h),
// and is not logged for series and files that read well. A folder without series gives nothing
// and no line. When the monitor asks to stop, the program is ended at once and nothing further
// is handed out. Returns the number of volumes handed out. Any thread.
TARVEX_EXPORT int readDicomSeriesFolder(const QString& folder, LoadMonitor* monitor, const VolumeSink& sink);

// As above, collecting the volumes in series order.
TARVEX_EXPORT std::vector<std::unique_ptr<VolumeObject>> readDicomSeriesFolder(
    const QString& folder, LoadMonitor* monitor = nullptr);
