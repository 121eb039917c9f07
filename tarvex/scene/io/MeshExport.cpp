/*
 * Writes a MeshObject to a file in the format its suffix picks: binary STL, legacy VTK polydata,
 * or the mesh's own world-point text. Both VTK formats go through one shared routine. It converts
 * the mesh to polydata, routes the writer's error events into a collector and writes under the C
 * numeric locale. It turns any failure into one log line and false. STL output is also checked
 * against the exact size its binary layout fixes, since the writer can miss a write that the
 * device dropped.
 */
#include "scene/io/MeshExport.h"

#include "scene/io/CNumericLocale.h"
#include "scene/io/ErrorLines.h"
#include "scene/pointsets/MeshObject.h"
#include "shell/log/Log.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "vtkPolyData.h"
#include "vtkPolyDataWriter.h"
#include "vtkSTLWriter.h"
#include "vtkCommand.h"
#include "vtkSmartPointer.h"

#include <memory>

namespace {

// Takes the writer's error output into our log line instead of the console.
class ErrorCollector : public vtkCommand
{
public:
    static ErrorCollector* New() { return new ErrorCollector; }
    // Only error events that carry message text are kept, each folded to a single line by
    // volio::oneLine.
    void Execute(vtkObject*, unsigned long eventId, void* callData) override
    {
        if (eventId == vtkCommand::ErrorEvent && callData)
            errors << volio::oneLine(QString::fromLocal8Bit(static_cast<const char*>(callData)));
    }
    QStringList errors;
};

// Deletes the polydata that convertToVTKPolyData hands back, so runWriter releases it on every
// return path; a null result is tolerated.
struct PolyDataRelease
{
    void operator()(vtkPolyData* p) const
    {
        if (p)
            p->Delete();
    }
};

template <typename Writer> bool runWriter(Writer* writer, MeshObject& mesh, const QString& path, const char* format)
{
    std::unique_ptr<vtkPolyData, PolyDataRelease> data(mesh.convertToVTKPolyData(true));
    const QByteArray file = QFile::encodeName(path);
    writer->SetFileName(file.constData());
    writer->SetInputData(data.get());
    auto errors = vtkSmartPointer<ErrorCollector>::New();
    writer->AddObserver(vtkCommand::ErrorEvent, errors);
    int written = 0;
    {
        // The locale scope covers only Write, so numbers printed into a text VTK file take the C
        // locale's form whatever LC_NUMERIC the process has.
        volio::ScopedCNumericLocale cNumbers;
        written = writer->Write();
    }
    // Success needs all three: a nonzero Write result, no collected error and error code 0. As the
    // reason, the first collected message is preferred over the bare code.
    if (written && errors->errors.isEmpty() && writer->GetErrorCode() == 0)
        return true;
    const QString why =
        errors->errors.isEmpty() ? QStringLiteral("error code %1").arg(writer->GetErrorCode()) : errors->errors.first();
    LOG << QStringLiteral("Cannot write mesh \"%1\" as %2 to \"%3\": %4")
               .arg(QString::fromUtf8(mesh.getName()), QLatin1String(format), path, why);
    return false;
}

} // namespace

MeshExportFormat meshExportFormat(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix();
    // The suffix is what follows the last dot, compared case-insensitively: "part.v2.STL" is STL.
    // Any other suffix, or none, falls to point text.
    if (suffix.compare(QLatin1String("stl"), Qt::CaseInsensitive) == 0)
        return MeshExportFormat::BinarySTL;
    if (suffix.compare(QLatin1String("vtk"), Qt::CaseInsensitive) == 0)
        return MeshExportFormat::LegacyVTK;
    return MeshExportFormat::PointText;
}

bool writeMeshSTL(MeshObject& mesh, const QString& path)
{
    auto writer = vtkSmartPointer<vtkSTLWriter>::New();
    writer->SetFileTypeToBinary();
    if (!runWriter(writer.Get(), mesh, path, "STL"))
        return false;
    // The writer does not notice every failed write (a full device takes the bytes and drops
    // them); the binary layout fixes the size, so check that what is there is whole.
    const qint64 expected = 84 + 50 * qint64(mesh.getNumOfPrimitives());
    const QFileInfo written(path);
    if (written.isFile() && written.size() == expected)
        return true;
    LOG << QStringLiteral("Cannot write mesh \"%1\" as STL to \"%2\": the file holds %3 bytes instead of %4")
               .arg(QString::fromUtf8(mesh.getName()), path)
               .arg(written.size())
               .arg(expected);
    return false;
}

bool writeMeshVTK(MeshObject& mesh, const QString& path)
{
    auto writer = vtkSmartPointer<vtkPolyDataWriter>::New();
    return runWriter(writer.Get(), mesh, path, "VTK");
}

bool exportMesh(MeshObject& mesh, const QString& path)
{
    switch (meshExportFormat(path)) {
    case MeshExportFormat::BinarySTL:
        return writeMeshSTL(mesh, path);
    case MeshExportFormat::LegacyVTK:
        return writeMeshVTK(mesh, path);
    case MeshExportFormat::PointText:
        break;
    }
    // PointText, reached for every suffix other than stl and vtk, is written by the mesh itself.
    return mesh.exportWorldPoints(path);
}
