#pragma once

#include "TarvexExport.h"

#include <QString>

class MeshObject;

// Writing a mesh to a file: binary STL, legacy VTK poly data, or a text list of vertex
// positions, chosen by the file name's suffix. Every format holds world coordinates: the
// mesh's model matrix (its pose and the transform node it follows) is applied to the
// vertices. The mesh is not changed apart from its cached model matrix. GUI thread (the mesh
// belongs to it). The save dialog is in scene/ui/SaveDialogs.h.

enum class MeshExportFormat
{
    BinarySTL, // suffix "stl" in any letter case
    LegacyVTK, // suffix "vtk" in any letter case
    PointText, // anything else (".txt", no suffix, ...)
};

// The format for `path` from the text after the last "." of its file name, ignoring case:
// "x.STL" is BinarySTL.
TARVEX_EXPORT MeshExportFormat meshExportFormat(const QString& path);

// Standard binary STL as the mesh library writes it: 80-byte header, 32-bit triangle count,
// per triangle a facet normal computed from its vertices, the three vertices (single
// precision, world) and a 16-bit attribute word. Replaces an existing file only with a whole
// new one (written beside it first). Returns false after one log line naming the file when it
// cannot be written; the earlier file then stays as it was.
TARVEX_EXPORT bool writeMeshSTL(MeshObject& mesh, const QString& path);

// Legacy VTK poly data, ASCII: the world positions, one polygon a triangle, and in the point
// data the normals (only with smooth shading on) and the colours as 3-component float
// scalars (only with the mesh's own colours on); see MeshObject::convertToVTKPolyData(true).
// Numbers are written the C way ("2.5") whatever the process locale. Replaces an existing
// file only with a whole new one; false after one log line when it cannot be written, the
// earlier file then kept.
TARVEX_EXPORT bool writeMeshVTK(MeshObject& mesh, const QString& path);

// Writes `path` in meshExportFormat(path); PointText is the point sets' text export
// (PointSetObject::exportWorldPoints: "x y z" a vertex, world, six significant digits).
// Returns false after one log line when the file cannot be written; success logs nothing.
TARVEX_EXPORT bool exportMesh(MeshObject& mesh, const QString& path);
