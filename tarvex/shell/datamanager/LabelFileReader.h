#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <QString>

// Reads the NIfTI file `path` (".nii" or ".nii.gz") as a 3-D image of signed 16-bit labels
// (other voxel types are converted, truncating toward zero). A file that cannot be read gives
// one log line, "ExceptionObject caught !" followed by the reader's description, and a null
// pointer; so does a file the volume reader's checks refuse (checkNiftiFileForReading), and a
// file with a voxel that is not a number or lies outside -32768..32767
// ("Cannot load the label file <path>: a voxel holds <value>, which is no 16-bit label").
// Kept apart from the widget code: the toolkit's headers bring their own Eigen.
TARVEX_EXPORT VolumeImagePointer readLabelImageFile(const QString& path);
