#include "scene/io/mesh/MeshExport.h"

#include "log/Log.h"
#include "scene/io/CNumericLocale.h"
#include "scene/io/ErrorLines.h"
#include "scene/model/FileReplacement.h"
#include "scene/pointsets/MeshObject.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "vtkPolyData.h"
#include "vtkPolyDataWriter.h"
#include "vtkSTLWriter.h"
#include "vtkCommand.h"
#include "vtkSmartPointer.h"

#include <limits>
#include <memory>

namespace {

// Takes the writer's error output into our log line instead of the console.
class ErrorCollector : public vtkCommand
{
public:
    static ErrorCollector* New() { return new ErrorCollector; }
    void Execute(vtkObject*, unsigned long eventId, void* callData) override
    {
        if (eventId == vtkCommand::ErrorEvent && callData)
            errors << volio::oneLine(QString::fromLocal8Bit(static_cast<const char*>(callData)));
    }
    QStringList errors;
};

struct PolyDataRelease
{
    void operator()(vtkPolyData* p) const
    {
        if (p)
            p->Delete();
    }
};

// `why` in plain words; the earlier file is named as kept when there is one.
void logFailure(MeshObject& mesh, const QString& path, const char* format, const QString& why)
{
    LOG << QStringLiteral("Cannot write mesh \"%1\" as %2 to \"%3\": %4%5")
               .arg(QString::fromUtf8(mesh.getName()), QLatin1String(format), path, why,
                   QFileInfo(path).isFile() ? QStringLiteral("; the earlier file is kept") : QString());
}

// Runs the writer on the mesh's world copy; the writer's file name or output string is set
// by the caller. Empty when it reported success, else the reason.
template <typename Writer> QString runWriter(Writer* writer, MeshObject& mesh)
{
    std::unique_ptr<vtkPolyData, PolyDataRelease> data(mesh.convertToVTKPolyData(true));
    writer->SetInputData(data.get());
    auto errors = vtkSmartPointer<ErrorCollector>::New();
    writer->AddObserver(vtkCommand::ErrorEvent, errors);
    int written = 0;
    {
        volio::ScopedCNumericLocale cNumbers;
        written = writer->Write();
    }
    if (written && errors->errors.isEmpty() && writer->GetErrorCode() == 0)
        return QString();
    return errors->errors.isEmpty() ? QStringLiteral("error code %1").arg(writer->GetErrorCode())
                                    : errors->errors.first();
}

} // namespace

MeshExportFormat meshExportFormat(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix();
    if (suffix.compare(QLatin1String("stl"), Qt::CaseInsensitive) == 0)
        return MeshExportFormat::BinarySTL;
    if (suffix.compare(QLatin1String("vtk"), Qt::CaseInsensitive) == 0)
        return MeshExportFormat::LegacyVTK;
    return MeshExportFormat::PointText;
}

bool writeMeshSTL(MeshObject& mesh, const QString& path)
{
    FileReplacement file(path, QStringLiteral(".stl"));
    if (!file.isOpen()) {
        logFailure(mesh, path, "STL", file.errorString());
        return false;
    }
    auto writer = vtkSmartPointer<vtkSTLWriter>::New();
    writer->SetFileTypeToBinary();
    const QByteArray temp = QFile::encodeName(file.tempPath());
    writer->SetFileName(temp.constData());
    // The binary layout fixes the size. On a failure the system's reason, when it has one ("the
    // disk is full"), says more than the writer's own words, which name the temporary file.
    const qint64 expected = 84 + 50 * qint64(mesh.getNumOfPrimitives());
    const QString why = runWriter(writer.Get(), mesh);
    if (!why.isEmpty()) {
        const QString cause = file.whyNoRoomFor(expected);
        logFailure(mesh, path, "STL", cause.isEmpty() ? why : cause);
        return false;
    }
    // The writer does not notice every failed write (a full device takes the bytes and drops
    // them): check that what is there is whole.
    const QFileInfo written(file.tempPath());
    if (!written.isFile() || written.size() != expected) {
        const QString cause = file.whyNoRoomFor(expected);
        logFailure(mesh, path, "STL",
            !cause.isEmpty()
                ? cause
                : QStringLiteral("the file holds %1 bytes instead of %2").arg(written.size()).arg(expected));
        return false;
    }
    if (!file.commit()) {
        logFailure(mesh, path, "STL", file.errorString());
        return false;
    }
    return true;
}

bool writeMeshVTK(MeshObject& mesh, const QString& path)
{
    // The writer's file stream does not report a failed last flush; written to memory, every
    // byte goes through checked writes.
    auto writer = vtkSmartPointer<vtkPolyDataWriter>::New();
    writer->WriteToOutputStringOn();
    const QString why = runWriter(writer.Get(), mesh);
    if (!why.isEmpty()) {
        logFailure(mesh, path, "VTK", why);
        return false;
    }
    if (writer->GetOutputStringLength() > std::numeric_limits<int>::max()) {
        logFailure(mesh, path, "VTK", QStringLiteral("the text exceeds 2 GiB"));
        return false;
    }
    const QByteArray text(writer->GetOutputString(), int(writer->GetOutputStringLength()));
    QString error;
    if (!replaceFileContents(path, text, &error)) {
        logFailure(mesh, path, "VTK", error);
        return false;
    }
    return true;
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
    return mesh.exportWorldPoints(path);
}
