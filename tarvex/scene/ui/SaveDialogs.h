#pragma once

#include "TarvexExport.h"

#include <QString>

class MeshObject;
class PointSetObject;
class VolumeMask;

// The save dialogs of point sets, meshes and masks, on the GUI thread: they ask for the path,
// remember its folder under the settings key "last_directory" where noted and call the
// writers that take a path (scene/io), which log the outcome. The items' serialize() opens
// them through scene/model/FileDialogs.h. The volume dialogs are in VolumeExport.h.

// Save dialog "Save Model" (filter "Model Files (*.txt)", no parent) proposing
// "<last_directory>/<name>"; cancel writes nothing, otherwise
// PointSetObject::exportWorldPoints writes the file. The setting is left alone.
TARVEX_EXPORT void savePointSetWithDialog(PointSetObject& points);

// exportMesh, then, for STL and VTK, the absolute path of the file's folder is stored under
// the settings key "last_directory" (also when the write failed); the text list leaves the
// setting alone. Returns what exportMesh returned.
TARVEX_EXPORT bool saveMeshAs(MeshObject& mesh, const QString& path);

// The save dialog of a mesh: caption "Save Model", filter "Model Files (*.stl *.vtk *.txt)",
// no parent, proposing "<last_directory>/<the mesh's name>.stl" (getName, so an unnamed mesh
// proposes its default name; binary STL, which the model loader opens again under that name). Cancel writes nothing and
// changes no setting; otherwise saveMeshAs with the chosen file.
TARVEX_EXPORT void saveMeshWithDialog(MeshObject& mesh);

// For a bound mask: save dialog "Save Mask" (filter "Mask Files (*.*)") proposing
// "<last_directory>/<mask name>.nii.gz"; an empty answer does nothing; otherwise the chosen
// file's folder is stored under "last_directory" and writeMaskFile writes it (NIfTI or MetaImage
// as the name says; any other name refused). An unbound mask does nothing.
TARVEX_EXPORT void saveMaskWithDialog(VolumeMask& mask);
