#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <QString>

// Reads the NIfTI file `path` (".nii" or ".nii.gz", any letter case) as a 3-D image of signed
// 16-bit labels, in the reader program (ReaderProcess.h): other voxel types are converted,
// truncating toward zero. A file that cannot be read gives one log line, "ExceptionObject caught
// !" followed by the reader's description, and a null pointer; so does a file the volume
// reader's checks in the program refuse (checkNiftiFileForReading, reader/ReaderJobs.h), and a
// file with a voxel that lies outside -32768..32767 or is not finite after the header's scaling
// ("Cannot load the label file <path>: a voxel holds <value>, which is no 16-bit label"). Stored
// NaN and infinities of a float file read as 0, the background: a label file marks "no label"
// that way, and the NIfTI library hands them over so. The workstation's own process only looks
// at the file (a device or a pipe is refused by name without opening it). A program that ends
// before it answers costs this file only: "Cannot load the label file <path>: the reader
// program <what happened>; nothing loaded". Any thread.
TARVEX_EXPORT VolumeImagePointer readLabelVolumeFile(const QString& path);
