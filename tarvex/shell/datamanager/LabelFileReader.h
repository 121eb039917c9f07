#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <QString>

// Reads the NIfTI file `path` (".nii" or ".nii.gz") in the reader program, as readLabelVolumeFile
// (LabelVolumeFile.h) describes: a 3-D image of signed 16-bit labels
// (other voxel types are converted, truncating toward zero). A file that cannot be read gives
// one log line, "ExceptionObject caught !" followed by the reader's description, and a null
// pointer; so does a file the volume reader's checks in the program refuse, and a
// file with a voxel that lies outside -32768..32767 or is not finite after the header's scaling
// ("Cannot load the label file <path>: a voxel holds <value>, which is no 16-bit label").
// Stored NaN and infinities of a float file read as 0, the background: a label file marks
// "no label" that way, and the NIfTI library hands them over so.
// Kept apart from the widget code: the toolkit's headers bring their own Eigen.
TARVEX_EXPORT VolumeImagePointer readLabelImageFile(const QString& path);
