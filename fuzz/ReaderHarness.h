#pragma once

// One run of a file reader on arbitrary bytes, shared by the fuzz targets and the regression
// test that replays the inputs they found.
//
// The input is written to the target's files in `folder` (emptied first): split at every
// separator line kSplitLine into at most as many parts as there are files (the last part takes
// the rest; files without a part are left out), and a part for a file ending in ".gz" is
// compressed unless it already starts with the gzip magic bytes. Then the target's reader is
// called on the first file (or the folder, for "dicomFolder") and its result is checked:
//  - an object must be complete: a volume with an image whose voxel count matches its
//    dimensions, a point set with points and indices below the point count, a picture with
//    pixels; every voxel, coordinate and index is read, so a short buffer shows;
//  - a refused file (null) must have written at least one log line;
//  - nothing may be thrown out of the reader.
// Sanitizer faults (overflows, leaks, undefined behaviour) are the sanitizers' to report.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzharness {

constexpr const char* kSplitLine = "\n--tarvex-next-file--\n";

struct ReaderTarget
{
    const char* name; // the fuzz target's name
    // "model" (the model loader's reader for the first file's suffix, ".urdf" included),
    // "dicomFolder", "trackerScript" (the tracker simulator's JSON script), "toolCentrePoint"
    // (the tracker panel's tool-centre-point file), "matrixFile" (the Data Manager's "Load
    // Matrix") -- these three refuse with a reason instead of a log line -- "robotJson" (the
    // robot JSON model), "labelFile" (the Data Manager's label files), "shaderCopy" (an
    // enciphered shader copy, "wrong" when it is none), "iconSize" (the size Open Image measures
    // an icon file by, refused with a reason), "dicomPixelData" (the workstation's walk to a
    // DICOM file's pixel data, of the file and of the bytes themselves), "controlDatagram" (the robot-control
    // message parser, given the bytes themselves; no file is written), "exportedSlice" (the
    // workstation's check of a slice file an export wrote, given the bytes as the file; no file
    // is written), "readerAnswer" (the
    // workstation's reading of the reader program's answers, given the bytes themselves as the
    // frames and the shared memory beside them), "dicomText" (a DICOM value's text by its
    // Specific Character Set: the bytes up to the first line break as the set, the rest as the
    // value; no file is written), or "segmentationArguments"
    // (the outside segmentation program's argument list, the bytes as the folder; no file is written)
    const char* reader;
    const char* files; // the files the input is written to, separated by blanks
};

// Needs a QCoreApplication. Returns an empty string when the contract held, else what was
// broken.
std::string exerciseReader(const ReaderTarget& target, const uint8_t* data, size_t size, const QString& folder);

// Lines logged since the process started.
uint64_t loggedLines();

} // namespace fuzzharness
