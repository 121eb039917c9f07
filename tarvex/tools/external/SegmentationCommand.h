#pragma once

#include "TarvexExport.h"

#include <QString>
#include <QStringList>

#include <array>

// The command line of the outside segmentation program, as data: the program and its
// argument list, never one text for a shell. Qt Core only; no file is read.
namespace segcommand {

// The program, looked up on PATH, and the script, relative to the working directory.
TARVEX_EXPORT QString program();    // "python"
TARVEX_EXPORT QString scriptPath(); // "data/segment/program/mainapp.py"

// The voxel range x0, x1, y0, y1, z0, z1 of a box (centre and edge lengths, world mm) in a
// volume (origin and spacing in mm, dims in voxels). Per axis: start = round((c - l/2 - o) /
// s) raised to 0, end = round((c + l/2 - o) / s) lowered to dims - 1; halves round away from
// zero. A box below the origin gives a negative end; a box past the far end a start past
// dims - 1 (neither is clipped further). Values beyond the int range saturate.
TARVEX_EXPORT std::array<long long, 6> voxelRange(
    const double* origin, const double* spacing, const unsigned* dims, const double* centre, const double* size);

// The arguments after the program: the script; `folder` as one argument, byte for byte,
// unless it is empty; "--range=x0,x1,y0,y1,z0,z1," (with the trailing comma); "--num=N".
TARVEX_EXPORT QStringList arguments(const QString& folder, const std::array<long long, 6>& range, int callNumber);

} // namespace segcommand
