#pragma once

// Writing a volume's image as MetaImage, the form the model loader reads under ".mhd"; internal
// to the scene model (the header pulls in ITK). VolumeIO.h's writeVolumeFile is the caller.

#include "scene/images/VolumeTypes.h"

#include <QString>

namespace volio {

// The voxel file a MetaImage header `headerPath` gets: beside it, named as the header without
// its ".mhd" ("CT v1.2.mhd" keeps "CT v1.2.raw").
QString metaImageVoxelPath(const QString& headerPath);

// The files a save to `path` writes as a rule, for its log line: "\"<absolute path>\"", and for a
// MetaImage header (".mhd" in any case) "\"<header>\" and its voxels \"<voxel file>\"", so that
// the user sees both files a MetaImage is made of (writeMetaImage says which voxel file it
// wrote when it wrote another).
QString savedFilesText(const QString& path);

// Writes `image` (16-bit signed voxels, its spacing and origin) with `direction` in place of the
// image's own as a MetaImage header at `headerPath` (ASCII "Key = Value" lines, numbers the C
// way whatever the locale) and its voxels, uncompressed in the machine's byte order, to
// metaImageVoxelPath beside it, which the header names without a folder (through "./" when
// the name starts with "LIST", which the format would read as a list of files, or with a space,
// which its reader would drop). A file of that name is replaced only when the header being
// replaced names it: one that no such header names (another program's voxels, or a header
// saved elsewhere) is left as it was, and the voxels go to the first of "<name>_1.raw",
// "<name>_2.raw", ... (up to 999) that is free or that the replaced header names; when all are
// taken the save is refused. On success `written`, when given, gets the files for the log line:
// "\"<header>\" and its voxels \"<voxel file>\"", followed by " (\"<name>.raw\" was left as
// it was: no header replaced here names it)" when the voxels went elsewhere. Each file is written
// beside its target and moved over it only when complete (FileReplacement): the voxels first,
// then the header, so a header never names voxels that are not there in full. Returns empty on
// success, else the one line for the user, "Could not write <file>: <reason>": nothing is then
// replaced, except when the header alone could not be moved into place, which the line says.
// Refused before anything is written: a voxel file name the header cannot hold (bytes outside
// printable ASCII, or "%", which the format reads as a pattern of numbered files).
QString writeMetaImage(const VolumeImageType* image, const DirectionMatrix& direction, const QString& headerPath,
    QString* written = nullptr);

} // namespace volio
