#pragma once

#include "scene/loaders/ModelIOWorkerThread.h"

#include <QString>
#include <QStringList>

// The model loader's pieces without widgets; the dialog and the start with its progress dialog
// (chooseModelFiles, startModelLoad) are in scene/ui/LoadDialogs.h.

// The name filter of the model dialog, the endings modelFileKind (scene/io/ModelReaders.h) reads:
// "Data Files (*.vtk *.stl *.tm *.urdf *.txt *.rgb *.path *.nii *.mhd *.nii.gz *.hdr *.png
// *.jpg *.tif)".
TARVEX_EXPORT QString modelFileFilter();

// The label of the loader's progress dialog, "Reading Model Data...".
TARVEX_EXPORT QString modelLoadLabel();

// A ModelIOWorkerThread without parent that will read `files`; not started.
TARVEX_EXPORT ModelIOWorkerThread* createModelLoader(const QStringList& files);
