#pragma once

#include "TarvexExport.h"

#include <QString>

#include <memory>

class LoadMonitor;
class MeshObject;

// Reading surface meshes from STL (ASCII or binary) and legacy VTK poly-data files into a
// MeshObject with the mesh library's own readers. Plain functions of a path, callable from
// any thread; the loader thread, tests and benchmarks call them directly.
//
// The mesh takes the file's points unscaled (millimetres), its polygons and triangle strips
// as triangles, and, from a VTK file, point normals (smooth shading) and 3- or 4-component
// point scalars (vertex colours); see MeshObject::setPolyData. An STL reader merges
// coincident points, so the triangles share their vertices.
//
// Refused with one log line naming the file, returning null (nothing half-built):
//  - the reader reports an error (missing file, unknown or broken content, a VTK file that
//    holds another kind of data set); the reader's own message ends the line;
//  - a binary STL file shorter than its triangle count says (84 + 50 bytes a triangle);
//  - a polygon naming a point the file does not hold;
//  - a result without a single triangle (an empty STL, a VTK file of points or lines only);
//  - an answer of the reader program with more vertices or triangles than the file can hold in
//    its format (readerio::MeshLimit; the line says what the program sent).
// The reader's error output is taken over into that line instead of the console.
//
// With a monitor: reports 0 at the start and the reader's progress after; when it asks to
// stop, the reader is aborted and null is returned without a line.

enum class MeshFileFormat
{
    STL,       // ".stl": vtkSTLReader
    LegacyVTK, // ".vtk": vtkPolyDataReader
};

// `scale` multiplies every coordinate (1000 for a file in metres).
TARVEX_EXPORT std::unique_ptr<MeshObject> readMeshFile(
    const QString& path, MeshFileFormat format, LoadMonitor* monitor = nullptr, double scale = 1.0);

// As above with the format chosen by the file name's ending, ignoring letter case (".stl",
// ".vtk"). Any other ending: the log line unsupportedFileLine (ModelReaders.h) and null.
TARVEX_EXPORT std::unique_ptr<MeshObject> readMeshFile(const QString& path, LoadMonitor* monitor = nullptr);
