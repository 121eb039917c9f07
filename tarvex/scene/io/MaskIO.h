#pragma once

#include "TarvexExport.h"

#include <QString>

class VolumeMask;

// Saving a label mask as NIfTI (the mask's serialize() asks for the path: scene/ui/SaveDialogs.h).

// Writes the mask's label image to `path` as NIfTI (compressed for a name ending in ".gz")
// with the spacing of its image and the patient origin and direction matrix of its reference
// volume, so that it overlays the volume's own NIfTI export. Neither the mask nor its image changes.
// Only a bound mask is written: an unbound one, or one without image, is logged and gives
// false. Success logs nothing and gives true; a refused target (read-only, a pipe), a library
// failure or a file not written whole (a full disk) logs the one line "Could not write <path>:
// <reason>" (volio::writeNifti) and gives false, an earlier file of that name then kept byte for
// byte.
TARVEX_EXPORT bool writeMaskNifti(VolumeMask& mask, const QString& path);
