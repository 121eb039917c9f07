#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <QString>

class Image2DObject;
class QImage;

// What the 2-D view panel does with a picture, apart from its dialogs.
namespace image2d {

// A one-slice 16-bit volume image of the picture: voxel (x, y, 0) is the red byte of pixel
// (x, y); spacing (sx, sy, 1), origin (ox, oy, 0), identity direction. Null without picture.
TARVEX_EXPORT VolumeImagePointer toVolumeImage(const Image2DObject& image);

// Writes the RGB picture to `path` as TIFF and, when the object has a mask, the mask to
// "mask.tif" in the same folder (replacing an earlier one). Refused with a log line and
// nothing written: a suffix other than exactly "tif" ("unsupported file format!"); the name
// "mask.tif" itself (the mask would overwrite the picture); no picture. A failed or refused
// write (a read-only file or folder, a pipe, a full disk) logs the one line "Cannot write
// <path>: <reason>" and returns false; an earlier file then stays as it was (each file is
// written beside its target and renamed over it when whole). The mask is not written after a
// failed picture.
TARVEX_EXPORT bool saveAsTiff(const Image2DObject& image, const QString& path);

// Reads the picture file at `path` through Qt's image readers (JPEG, BMP, what the main window
// opens) into `picture`. Qt's readers run in the reader program (reader/ReaderProcess.h), never
// in this process: a reader that crashes or runs out of memory costs that file only. Refused
// with the one line "Cannot read the picture <path>: <why>" and false, `picture` untouched: a
// file that is not regular (links followed; a device, a pipe, a socket), one whose picture takes
// more than the memory the workstation has room for (the picture as it decoded, and the rows
// the view is given; checked before any is copied), or one the program could not read to its
// end (it crashed or ran past its budget). True otherwise; `picture` is then null when Qt
// cannot read the file.
TARVEX_EXPORT bool readPicture(const QString& path, QImage& picture);

} // namespace image2d
