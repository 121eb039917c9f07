#pragma once

#include "TarvexExport.h"

#include <QString>

class VolumeMask;

// Saving a label mask (the mask's serialize() asks for the path: scene/ui/SaveDialogs.h). A mask
// is saved on its volume's grid: the spacing of its image with the patient origin and direction
// matrix of its reference volume, so that it overlays the volume's own export. Neither the mask
// nor its image changes. Only a bound mask is written: an unbound one, or one without image, is
// logged and gives false.

// Writes the mask's label image to `path` as NIfTI (compressed for a name ending in ".gz").
// Success logs "Saving Mask Done! Wrote "<absolute path>"" and gives true; a refused target
// (read-only, a pipe), a library failure or a file not written whole (a full disk) logs the one
// line "Could not write <path>: <reason>" (volio::writeNifti) and gives false, an earlier file of
// that name then kept byte for byte.
TARVEX_EXPORT bool writeMaskNifti(VolumeMask& mask, const QString& path);

// Writes the mask's label image as MetaImage: the header at `path` and its voxels in
// "<name>.raw" beside it (volio::writeMetaImage), as File > Open reads ".mhd", or under a free
// name the header gives when a "<name>.raw" is there that the header replaced does not name.
// Success logs "Saving Mask Done! Wrote "<header>" and its voxels "<voxel file>"" (and that
// "<name>.raw" was left as it was, when it was); failures as writeMaskNifti, each file
// replacing an earlier one only once it is complete.
TARVEX_EXPORT bool writeMaskMetaImage(VolumeMask& mask, const QString& path);

// What Save Mask writes: the format the file name's extension gives, as File > Open reads it
// (modelFileName in ModelReaders.h; any letter case): ".nii" and ".nii.gz" with writeMaskNifti,
// ".mhd" with writeMaskMetaImage. Any other name is refused before anything is written, with the
// one line "Cannot save mask "<name>" as "<absolute path>": ..." that says which names are
// saved, and false: a file that would not open again as what it holds is never made.
TARVEX_EXPORT bool writeMaskFile(VolumeMask& mask, const QString& path);
