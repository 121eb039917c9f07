/*
 * Maps a model file's name to a kind and an object name, and reads the file with the reader for
 * that kind. modelFileName scans an ordered extension table. readModelFile takes the kind and lets
 * readByKind dispatch, to the built-in format readers or, for Robot, to a reader registered at
 * runtime. It then names the object after the file unless the registered entry keeps the reader's
 * name. The registry is a mutex-guarded function-local map shared by registration and lookup from
 * any thread. Every exception is caught in readModelFile and becomes one log line and null.
 */
#include "scene/io/ModelReaders.h"

#include "log/Log.h"
#include "scene/images/Image2DObject.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/picture/Image2DReader.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/mesh/MeshFileIO.h"
#include "scene/io/volume/RawVolumeReader.h"
#include "scene/io/TextFormats.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/volume/VolumeReadSupport.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PolylineObject.h"

#include <QFileInfo>

#include "itkMacro.h"

#include <map>
#include <mutex>
#include <new>

ModelFileName modelFileName(const QString& path)
{
    // Longest first, so that ".nii.gz" is not taken for an unknown ".gz".
    static const struct
    {
        const char* extension;
        ModelFileKind kind;
    } table[] = {
        {".nii.gz", ModelFileKind::NiftiVolume},
        {".nii", ModelFileKind::NiftiVolume},
        {".mhd", ModelFileKind::MetaImageVolume},
        {".hdr", ModelFileKind::RawVolume},
        {".stl", ModelFileKind::StlMesh},
        {".vtk", ModelFileKind::VtkMesh},
        {".path", ModelFileKind::Polyline},
        {".txt", ModelFileKind::PointCloud},
        {".rgb", ModelFileKind::ColouredPointCloud},
        {".tm", ModelFileKind::TriangleMesh},
        {".urdf", ModelFileKind::Robot},
        {".tif", ModelFileKind::TiffImage},
        {".png", ModelFileKind::PngImage},
        {".jpg", ModelFileKind::JpegImage},
    };
    const QString fileName = QFileInfo(path).fileName();
    for (const auto& entry : table) {
        const QLatin1String extension(entry.extension);
        // Matched case-insensitively, but the extension is returned as written. "Head.NII.GZ"
        // gives ".NII.GZ", and with 11 − 7 = 4 characters left, the name "Head".
        if (fileName.endsWith(extension, Qt::CaseInsensitive)) {
            const int nameLength = fileName.size() - extension.size();
            return {entry.kind, fileName.right(extension.size()), fileName.left(nameLength)};
        }
    }
    // Not read; the name still loses its last suffix, as a known one would.
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    // Without a dot the whole file name is the name. With one, "a.b.xyz" gives ".xyz" and "a.b",
    // and ".bashrc" gives an empty name.
    if (dot < 0)
        return {ModelFileKind::Unsupported, QString(), fileName};
    return {ModelFileKind::Unsupported, fileName.mid(dot), fileName.left(dot)};
}

ModelFileKind modelFileKind(const QString& path) { return modelFileName(path).kind; }

QString modelObjectName(const QString& path) { return modelFileName(path).name; }

QString unsupportedFileLine(const QString& path) { return QStringLiteral("Unsupported File: \"%1\"").arg(path); }

namespace {

// One registry entry: the reader function, and whether the object it returns keeps the name the
// reader gave it.
struct RegisteredReader
{
    ModelFileReader read;
    bool keepsOwnName = false;
};

// Function-local statics, built on first use, so readers registered while libraries load find the
// mutex and map already constructed.
std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::map<ModelFileKind, RegisteredReader>& registry()
{
    static std::map<ModelFileKind, RegisteredReader> readers;
    return readers;
}

// Copies the entry out under the lock, so the reader later runs without holding the mutex. An
// entry with an empty function counts as unregistered.
bool registeredReader(ModelFileKind kind, RegisteredReader& out)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    auto it = registry().find(kind);
    if (it == registry().end() || !it->second.read)
        return false;
    out = it->second;
    return true;
}

// Built-in kinds go straight to their readers; Robot is read only through the registry. A kind
// with no reader falls through to the shared tail.
std::unique_ptr<SceneObject> readByKind(ModelFileKind kind, const QString& path, LoadMonitor* monitor)
{
    switch (kind) {
    case ModelFileKind::NiftiVolume:
        return readVolumeFile(path, VolumeFileFormat::Nifti, monitor);
    case ModelFileKind::MetaImageVolume:
        return readVolumeFile(path, VolumeFileFormat::MetaImage, monitor);
    case ModelFileKind::RawVolume:
        return readRawVolume(path, monitor);
    case ModelFileKind::StlMesh:
        return readMeshFile(path, MeshFileFormat::STL, monitor);
    case ModelFileKind::VtkMesh:
        return readMeshFile(path, MeshFileFormat::LegacyVTK, monitor);
    case ModelFileKind::TriangleMesh:
        return readTriangleMeshText(path, monitor);
    case ModelFileKind::Polyline:
        return readPolylinePath(path, monitor);
    case ModelFileKind::PointCloud:
        return readPointCloudText(path, false, monitor);
    case ModelFileKind::ColouredPointCloud:
        return readPointCloudText(path, true, monitor);
    case ModelFileKind::TiffImage:
        return readImage2D(path, Image2DFormat::TIFF, monitor);
    case ModelFileKind::PngImage:
        return readImage2D(path, Image2DFormat::PNG, monitor);
    case ModelFileKind::JpegImage:
        return readImage2D(path, Image2DFormat::JPEG, monitor);
    case ModelFileKind::Robot: {
        RegisteredReader reader;
        if (registeredReader(kind, reader))
            return reader.read(path, monitor);
        break;
    }
    case ModelFileKind::Unsupported:
        break;
    }
    // The unread path still honours a stop and reports 0, so with a monitor every file starts at
    // progress 0 before its unsupported line.
    if (monitor) {
        if (monitor->stopRequested())
            return nullptr;
        monitor->reportProgress(0);
    }
    LOG << unsupportedFileLine(path);
    return nullptr;
}

} // namespace

void registerModelFileReader(ModelFileKind kind, ModelFileReader reader, bool keepsOwnName)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    // operator[] inserts or overwrites, so registering a kind again replaces its reader and flag.
    registry()[kind] = RegisteredReader {std::move(reader), keepsOwnName};
}

std::unique_ptr<SceneObject> readModelFile(const QString& path, LoadMonitor* monitor)
{
    try {
        const ModelFileKind kind = modelFileKind(path);
        std::unique_ptr<SceneObject> object = readByKind(kind, path, monitor);
        // A stop request seen after the read discards even a finished object, returning null
        // without a log line.
        if (!object || (monitor && monitor->stopRequested()))
            return nullptr;
        RegisteredReader reader;
        // The registry is consulted for every kind here, not only Robot. Any kind registered with
        // keepsOwnName keeps the reader's name; all others take the file-derived name.
        if (!(registeredReader(kind, reader) && reader.keepsOwnName))
            object->setName(modelObjectName(path).toUtf8().constData());
        return object;
    } catch (const itk::ExceptionObject& e) {
        volio::logItkException(e);
    } catch (const std::bad_alloc&) {
        LOG << QStringLiteral("Not enough memory to read \"%1\"; nothing loaded").arg(path);
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Cannot read \"%1\": %2; nothing loaded").arg(path, libraryMessage(e));
    } catch (...) {
        LOG << QStringLiteral("Cannot read \"%1\": unknown error; nothing loaded").arg(path);
    }
    return nullptr;
}
