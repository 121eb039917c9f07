#pragma once

#include "TarvexExport.h"

#include <QString>

class VolumeObject;

// The export dialogs of a volume, on the GUI thread: thin wrappers that ask for the place,
// remember it under the settings key "last_directory" and call the writers (VolumeIO.h,
// DicomSeriesWriter.h), which log the outcome. VolumeObject::serialize() and
// serializeToDicom() are these calls.

// "%1/%2.nii.gz" with `lastDirectory` and `name`.
TARVEX_EXPORT QString proposedNiftiPath(const QString& lastDirectory, const QString& name);

// Save dialog "Save Volume" (filter "Volume Files (*.*)") proposing
// proposedNiftiPath(last_directory, volume name); an empty answer does nothing. Otherwise the
// chosen file's folder is stored under "last_directory" and writeVolumeFile writes the file in
// the format its name gives (NIfTI, MetaImage) or refuses the name with a log line.
TARVEX_EXPORT void saveVolumeNiftiWithDialog(VolumeObject& volume);

// Directory dialog "Open Directory" (directories only, links not resolved) starting in
// "last_directory"; an empty answer does nothing. Otherwise the folder is stored under
// "last_directory" and writeDicomSeries writes the series into a new sub-folder of it.
TARVEX_EXPORT void exportDicomSeriesWithDialog(VolumeObject& volume);
