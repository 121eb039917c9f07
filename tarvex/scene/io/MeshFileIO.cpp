#include "scene/io/MeshFileIO.h"

#include "scene/io/LoadMonitor.h"
#include "scene/io/ProgressCommands.h"
#include "scene/io/CNumericLocale.h"
#include "scene/io/ErrorLines.h"
#include "scene/pointsets/MeshObject.h"
#include "shell/log/Log.h"

#include <QFile>
#include <QStringList>

#include "vtkAlgorithm.h"
#include "vtkCellArray.h"
#include "vtkDataArray.h"
#include "vtkExecutive.h"
#include "vtkPolyData.h"
#include "vtkPolyDataReader.h"
#include "vtkSTLReader.h"
#include "vtkSmartPointer.h"

#include <algorithm>
#include <cstring>

namespace {

// Takes over the error and warning output of a VTK reader (and of its executive, which
// reports the reader's failure once more): the messages end up in our one log line instead
// of the console, and a reader that failed without setting its error code is still noticed.
class MessageCollector : public vtkCommand
{
public:
    static MessageCollector* New() { return new MessageCollector; }
    void Execute(vtkObject*, unsigned long eventId, void* callData) override
    {
        if (eventId != vtkCommand::ErrorEvent)
            return;
        QString text = callData ? QString::fromLocal8Bit(static_cast<const char*>(callData)) : QString();
        errors << volio::oneLine(text);
    }
    QStringList errors;
};

// A binary STL file holds an 80-byte header, a 32-bit triangle count and 50 bytes a triangle.
// The library reads a short file without complaint and returns the triangles that are there,
// so a cut-off file is caught here. Files that begin with "solid" are left to the library
// unless their size matches the binary layout exactly (then they are binary, and whole) or
// their first bytes are not all text.
bool truncatedBinarySTL(const QString& path, QString& why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false; // the reader reports it
    const qint64 size = file.size();
    if (size < 84)
        return false;
    const QByteArray head = file.read(84);
    if (head.size() < 84)
        return false;
    uint32_t count = 0;
    std::memcpy(&count, head.constData() + 80, 4); // little-endian on every target we build for
    const uint64_t needed = 84 + 50 * uint64_t(count);
    if (uint64_t(size) >= needed)
        return false;
    // A "solid" file with bytes that are no text is read as binary by the library, which then
    // allocates for the count it finds at byte 80 (a few bytes could ask for gigabytes).
    if (head.trimmed().startsWith("solid")) {
        file.seek(0);
        const QByteArray start = file.read(256);
        const bool text = std::all_of(start.begin(), start.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u >= 0x20 && u < 0x7f) || u == '\t' || u == '\n' || u == '\r';
        });
        if (text)
            return false;
    }
    why = QStringLiteral("the binary file holds %1 bytes, but its %2 triangles need %3").arg(size).arg(count).arg(needed);
    return true;
}

bool idsInRange(vtkCellArray* cells, vtkIdType points)
{
    if (!cells || cells->GetNumberOfCells() == 0)
        return true;
    vtkDataArray* ids = cells->GetConnectivityArray();
    if (!ids || ids->GetNumberOfTuples() == 0)
        return true;
    double range[2];
    ids->GetRange(range, 0);
    return range[0] >= 0 && range[1] < double(points);
}

} // namespace

std::unique_ptr<MeshObject> readMeshFile(const QString& path, MeshFileFormat format, LoadMonitor* monitor, double scale)
{
    if (monitor) {
        if (monitor->stopRequested())
            return nullptr;
        monitor->reportProgress(0);
    }
    auto refuse = [&](const QString& why) {
        LOG << QStringLiteral("Cannot read mesh \"%1\": %2; nothing loaded").arg(path, why);
        return nullptr;
    };

    QString why;
    if (format == MeshFileFormat::STL && truncatedBinarySTL(path, why))
        return refuse(why);

    vtkSmartPointer<vtkAlgorithm> reader;
    const QByteArray file = QFile::encodeName(path);
    if (format == MeshFileFormat::STL) {
        auto stl = vtkSmartPointer<vtkSTLReader>::New();
        stl->SetFileName(file.constData());
        reader = stl;
    } else {
        auto legacy = vtkSmartPointer<vtkPolyDataReader>::New();
        legacy->SetFileName(file.constData());
        reader = legacy;
    }
    auto messages = vtkSmartPointer<MessageCollector>::New();
    reader->AddObserver(vtkCommand::ErrorEvent, messages);
    reader->AddObserver(vtkCommand::WarningEvent, messages);
    reader->GetExecutive()->AddObserver(vtkCommand::ErrorEvent, messages);
    auto progress = vtkSmartPointer<vtkProgressCommand>::New();
    progress->setMonitor(monitor);
    reader->AddObserver(vtkCommand::ProgressEvent, progress, 0.0f);
    {
        // Whatever number scanning the readers do through the C library reads "2.5" then,
        // whatever LC_NUMERIC the process runs with.
        volio::ScopedCNumericLocale cNumbers;
        reader->Update();
    }
    if (monitor && monitor->stopRequested())
        return nullptr;

    if (!messages->errors.isEmpty() || reader->GetErrorCode() != 0) {
        const QString text = messages->errors.isEmpty() ? QStringLiteral("error code %1").arg(reader->GetErrorCode())
                                                        : messages->errors.first();
        return refuse(QStringLiteral("the reader failed: %1").arg(text));
    }
    vtkPolyData* data = vtkPolyData::SafeDownCast(reader->GetOutputDataObject(0));
    if (!data || data->GetNumberOfPoints() == 0 || data->GetNumberOfPolys() + data->GetNumberOfStrips() == 0)
        return refuse(QStringLiteral("it holds no triangles"));
    if (!idsInRange(data->GetPolys(), data->GetNumberOfPoints()) || !idsInRange(data->GetStrips(), data->GetNumberOfPoints()))
        return refuse(QStringLiteral("its polygons name points beyond the %1 points it holds").arg(data->GetNumberOfPoints()));

    auto mesh = std::make_unique<MeshObject>();
    mesh->setPolyData(data, scale, scale, scale);
    if (mesh->getNumOfPrimitives() == 0)
        return refuse(QStringLiteral("it holds no triangles"));
    if (monitor)
        monitor->reportProgress(100);
    return mesh;
}

std::unique_ptr<MeshObject> readMeshFile(const QString& path, LoadMonitor* monitor)
{
    const QString lower = path.toLower();
    if (lower.endsWith(QLatin1String(".stl")))
        return readMeshFile(path, MeshFileFormat::STL, monitor);
    if (lower.endsWith(QLatin1String(".vtk")))
        return readMeshFile(path, MeshFileFormat::LegacyVTK, monitor);
    LOG << "Unsupported File";
    return nullptr;
}
