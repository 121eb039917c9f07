#pragma once

#include "TarvexExport.h"

#include <QString>

#include <functional>
#include <memory>

class LoadMonitor;
class SceneObject;

// The model loader's choice of reader by file name and the one dispatcher that reads any
// model file. Plain functions of a path, callable from any thread;
// ModelIOWorkerThread runs readModelFile for every chosen file, tests and benchmarks call
// these directly. The format readers are in TextFormats.h, RawVolumeReader.h, MeshFileIO.h,
// Image2DReader.h and VolumeIO.h.

// What a file is read as, chosen from its complete suffix (everything after the first "." of
// the file name), compared exactly, letter case included, but for the NIfTI suffixes, which
// count in any case (".NII", ".nii.GZ": a volume is saved under whatever name is given):
//   "nii", "nii.gz"  NiftiVolume          "stl", "STL"  StlMesh
//   "mhd"            MetaImageVolume      "vtk"         VtkMesh
//   "hdr"            RawVolume            "tm"          TriangleMesh
//   "path"           Polyline             "txt"         PointCloud
//   "rgb"            ColouredPointCloud   "urdf"        Robot
//   "tif"            TiffImage            "png"         PngImage
//   "jpg"            JpegImage            anything else Unsupported
// So "a.b.nii" (suffix "b.nii"), "x.Stl", "x.tiff", "x.jpeg" and "x.volume" are Unsupported.
enum class ModelFileKind
{
    NiftiVolume,
    MetaImageVolume,
    RawVolume,
    StlMesh,
    VtkMesh,
    TriangleMesh,
    Polyline,
    PointCloud,
    ColouredPointCloud,
    Robot,
    TiffImage,
    PngImage,
    JpegImage,
    Unsupported,
};

TARVEX_EXPORT ModelFileKind modelFileKind(const QString& path);

// The name a loaded object gets: the file name up to its first "." ("head" for
// "/data/head.nii.gz"); empty for a name such as ".hidden.stl" (the object then reads as its
// default name).
TARVEX_EXPORT QString modelObjectName(const QString& path);

// Reads one model file as modelFileKind chooses and returns the new object (no parent,
// named modelObjectName(path), living on the calling thread; the caller owns it): a
// VolumeObject, a MeshObject, a PolylineObject, a PointCloudObject or an Image2DObject.
// Returns null after one log line when the file cannot be used: "Unsupported File" for an
// Unsupported kind and for a kind whose reader was never registered (see below); the
// readers' lines otherwise. Nothing thrown inside escapes: a library exception, missing memory or any other
// exception becomes one log line and null. With a monitor, every file starts with progress
// 0; a stop request gives null without a line.
TARVEX_EXPORT std::unique_ptr<SceneObject> readModelFile(const QString& path, LoadMonitor* monitor = nullptr);

// Readers of kinds whose objects live in targets above the scene (robot models: "urdf"). The
// target that defines the object registers its reader once, when the library loads, so the
// scene never includes it. A reader returns the new object (no parent, calling thread) or
// null after its own log line. With keepsOwnName the object keeps the name the reader gave
// it instead of modelObjectName(path). Registering a kind again replaces its reader. Safe to
// call from any thread.
using ModelFileReader = std::function<std::unique_ptr<SceneObject>(const QString& path, LoadMonitor* monitor)>;
TARVEX_EXPORT void registerModelFileReader(ModelFileKind kind, ModelFileReader reader, bool keepsOwnName);
