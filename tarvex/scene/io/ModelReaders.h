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

// What a file is read as, chosen by the known extension at the end of its file name, in any
// letter case (".NII.GZ", ".Stl"; ".nii.gz" before any shorter ending):
//   ".nii", ".nii.gz"  NiftiVolume          ".stl"   StlMesh
//   ".mhd"             MetaImageVolume      ".vtk"   VtkMesh
//   ".hdr"             RawVolume            ".tm"    TriangleMesh
//   ".path"            Polyline             ".txt"   PointCloud
//   ".rgb"             ColouredPointCloud   ".urdf"  Robot
//   ".tif"             TiffImage            ".png"   PngImage
//   ".jpg"             JpegImage            anything else Unsupported
// Dots before the extension belong to the name: "CT_0.8mm.nii.gz" is a NIfTI volume named
// "CT_0.8mm", "sphere.v2.stl" a mesh named "sphere.v2". "x.tiff", "x.jpeg", "x.gz" and
// "x.volume" are Unsupported. The open dialog's filter (modelFileFilter) lists these endings.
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

// A file name taken apart: the kind its extension gives, that extension as written in the name
// (".NII.GZ"), and the name without it, which a loaded object is called ("head" for
// "/data/head.nii.gz", "CT v1.2" for "CT v1.2.nii.gz"; "" for ".stl", whose object then reads
// as its default name). A name without a known extension loses its last suffix ("a.b" for
// "a.b.xyz"); a name without a dot is whole.
struct ModelFileName
{
    ModelFileKind kind = ModelFileKind::Unsupported;
    QString extension;
    QString name;
};

TARVEX_EXPORT ModelFileName modelFileName(const QString& path);
TARVEX_EXPORT ModelFileKind modelFileKind(const QString& path);
TARVEX_EXPORT QString modelObjectName(const QString& path);

// The line a file that is not read gets: "Unsupported File: "<path>"", so that of several
// files chosen together the one meant is known.
TARVEX_EXPORT QString unsupportedFileLine(const QString& path);

// Reads one model file as modelFileKind chooses and returns the new object (no parent,
// named modelObjectName(path), living on the calling thread; the caller owns it): a
// VolumeObject, a MeshObject, a PolylineObject, a PointCloudObject or an Image2DObject.
// Returns null after one log line when the file cannot be used: unsupportedFileLine for an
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
