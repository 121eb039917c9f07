#include "scene/io/mesh/MeshFileIO.h"

#include "log/Log.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/ModelReaders.h"
#include "scene/io/ProgressCommands.h"
#include "scene/io/CNumericLocale.h"
#include "scene/io/ErrorLines.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderProcess.h"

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
#include <cctype>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <sys/stat.h>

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
    why =
        QStringLiteral("the binary file holds %1 bytes, but its %2 triangles need %3").arg(size).arg(count).arg(needed);
    return true;
}

// The legacy VTK reader goes on after a point or cell list that ends early (its file already
// closed) and then dereferences the closed stream. So the geometry of a polydata file is
// walked here first: POINTS and every cell list (VERTICES, LINES, POLYGONS, TRIANGLE_STRIPS;
// with OFFSETS and CONNECTIVITY from version 5) must hold the numbers their counts announce,
// as text or as binary blocks within the file. What follows the geometry (point and cell
// data) is left to the reader, which reports its own faults.
class LegacyVtkGeometry
{
public:
    explicit LegacyVtkGeometry(QByteArray bytes)
        : data(std::move(bytes))
    { }

    // Empty when the geometry is whole (or the file is no polydata, for the reader to report).
    QString fault()
    {
        // The version line and the title are read as lines (of at most 255 bytes: the reader
        // would take the rest of a longer one for words), then "ASCII" or "BINARY" as a word.
        const QByteArray version = line();
        const QByteArray title = line();
        if (version.size() > 255 || title.size() > 255)
            return QStringLiteral("its first lines are longer than the reader takes");
        const QByteArray kind = word().toUpper();
        if (!kind.startsWith("ASCII") && !kind.startsWith("BINARY"))
            return {};
        binary = kind.startsWith("BINARY");
        // The reader scans "<major>.<minor>" and takes the cell layout from the major number;
        // a version it cannot scan leaves it with a layout of its own choosing.
        const int at = version.indexOf("Version");
        const QList<QByteArray> numbers = at < 0 ? QList<QByteArray>() : version.mid(at + 7).trimmed().split('.');
        auto isNumber = [](const QByteArray& n) {
            return !n.isEmpty() && n.size() < 9 &&
                   std::all_of(n.begin(), n.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        };
        if (numbers.size() != 2 || !isNumber(numbers[0]) || !isNumber(numbers[1].trimmed()))
            return QStringLiteral("its version is not \"<major>.<minor>\"");
        newCells = numbers[0].toInt() >= 5;
        // Keywords are matched as the reader matches them: by their start, in any case.
        if (!word().toUpper().startsWith("DATASET") || !word().toUpper().startsWith("POLYDATA"))
            return {};
        for (;;) {
            QByteArray key = word().toUpper();
            for (const char* known :
                {"POINT_DATA", "POINTS", "VERTICES", "LINES", "POLYGONS", "TRIANGLE_STRIPS", "FIELD"})
                if (key.startsWith(known))
                    key = known;
            if (key == "FIELD") {
                // "FIELD <name> <arrays>", each "<name> <components> <tuples> <type>" and its
                // values. Arrays of text are the reader's to check, and so is what follows; an
                // unknown type makes the reader fail half-way, so it is refused here.
                word();
                const qint64 arrays = count();
                if (arrays < 0)
                    return QStringLiteral("its FIELD line is damaged");
                for (qint64 a = 0; a < arrays; ++a) {
                    if (word().toUpper().startsWith("NULL_ARRAY"))
                        continue;
                    const qint64 components = count(), tuples = count();
                    const QByteArray type = word();
                    const int width = typeSize(type);
                    if (components < 0 || tuples < 0)
                        return QStringLiteral("its FIELD arrays are damaged");
                    if (width == 0 && type.toLower().contains("string"))
                        return {};
                    if (width == 0)
                        return QStringLiteral("its FIELD arrays are of a type the reader does not know");
                    if (components > 0 && tuples > std::numeric_limits<int>::max() / components)
                        return QStringLiteral("its FIELD arrays announce more values than a file holds");
                    if (!values(components * tuples, width))
                        return QStringLiteral("its FIELD arrays hold fewer values than announced");
                }
            } else if (key == "POINTS") {
                const qint64 n = count();
                const int size = typeSize(word());
                if (n < 0 || size == 0)
                    return QStringLiteral("its POINTS line is damaged");
                // Every number takes at least a byte, so a count beyond the file's size cannot
                // be held (and 3 n stays far from overflowing).
                if (n > data.size())
                    return QStringLiteral("its POINTS announce %1 points, more than the file can hold").arg(n);
                if (!values(3 * n, size))
                    return QStringLiteral("its POINTS hold fewer than the %1 numbers announced").arg(3 * n);
                points = n;
            } else if (key == "VERTICES" || key == "LINES" || key == "POLYGONS" || key == "TRIANGLE_STRIPS") {
                const qint64 cells = count(), size = count();
                if (cells < 0 || size < 0)
                    return QStringLiteral("its %1 line is damaged").arg(QString::fromLatin1(key));
                if (!newCells) {
                    std::vector<qint64> list;
                    if (!values(size, 4, &list))
                        return QStringLiteral("its %1 hold fewer than the %2 numbers announced")
                            .arg(QString::fromLatin1(key))
                            .arg(size);
                    // Each cell: its point count, then that many point numbers, filling the
                    // list exactly with the announced number of cells.
                    qint64 at = 0, found = 0;
                    while (at < size && list[size_t(at)] >= 0 && list[size_t(at)] < size - at) {
                        at += 1 + list[size_t(at)];
                        ++found;
                    }
                    if (at != size || found != cells)
                        return QStringLiteral("its %1 do not make the %2 cells announced")
                            .arg(QString::fromLatin1(key))
                            .arg(cells);
                    // The point numbers after each cell's count.
                    for (qint64 cell = 0; cell < size; cell += 1 + list[size_t(cell)]) {
                        for (qint64 k = 1; k <= list[size_t(cell)]; ++k) {
                            if (!isPoint(list[size_t(cell + k)]))
                                return pointFault(key, list[size_t(cell + k)]);
                        }
                    }
                    continue;
                }
                // Version 5: "<offsets> <connectivity>", then both lists with their types.
                std::vector<qint64> offsets, connectivity;
                for (const char* list : {"OFFSETS", "CONNECTIVITY"}) {
                    const bool first = list[0] == 'O';
                    const qint64 n = first ? cells : size;
                    const int width = word().toUpper().startsWith(list) ? typeSize(word()) : 0;
                    if (width == 0 || !values(n, width, first ? &offsets : &connectivity))
                        return QStringLiteral("its %1 %2 are damaged or hold fewer than the %3 numbers announced")
                            .arg(QString::fromLatin1(key), QString::fromLatin1(list))
                            .arg(n);
                }
                // Offsets run from 0 up to the connectivity's length, never back.
                bool ordered = offsets.empty() || (offsets.front() == 0 && offsets.back() == size);
                for (size_t i = 1; ordered && i < offsets.size(); ++i)
                    ordered = offsets[i] >= offsets[i - 1];
                if (!ordered)
                    return QStringLiteral("its %1 OFFSETS do not run from 0 to the %2 point numbers")
                        .arg(QString::fromLatin1(key))
                        .arg(size);
                for (const qint64 point : connectivity) {
                    if (!isPoint(point))
                        return pointFault(key, point);
                }
            } else {
                // The end, point and cell data, or array information (METADATA): the rest is
                // the reader's to check.
                return {};
            }
        }
    }

private:
    // A point number of a cell names one of the points the file declared before it.
    bool isPoint(qint64 n) const { return n >= 0 && n < points; }
    QString pointFault(const QByteArray& key, qint64 n) const
    {
        return QStringLiteral("its %1 name the point %2, beyond the %3 points it holds")
            .arg(QString::fromLatin1(key))
            .arg(n)
            .arg(points);
    }

    QByteArray line()
    {
        const int end = data.indexOf('\n', pos);
        const QByteArray out = data.mid(pos, end < 0 ? -1 : end - pos);
        pos = end < 0 ? data.size() : end + 1;
        return out;
    }
    QByteArray word()
    {
        while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos])))
            ++pos;
        const int start = pos;
        while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos])))
            ++pos;
        return data.mid(start, pos - start);
    }
    // A count: digits only (a NUL or other byte inside would end the reader's number early).
    qint64 count()
    {
        const QByteArray w = word();
        bool ok = !w.isEmpty() && std::all_of(w.begin(), w.end(),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '+'; });
        const qint64 n = ok ? w.toLongLong(&ok) : -1;
        return ok && n >= 0 ? n : -1;
    }
    static int typeSize(const QByteArray& type)
    {
        const QByteArray t = type.toLower();
        if (t == "bit" || t == "char" || t == "unsigned_char")
            return 1;
        if (t == "short" || t == "unsigned_short")
            return 2;
        if (t == "int" || t == "unsigned_int" || t == "float")
            return 4;
        if (t == "long" || t == "unsigned_long" || t == "double" || t == "vtktypeint64" || t == "vtktypeuint64" ||
            t == "vtkidtype")
            return 8;
        return 0;
    }
    // `n` values follow: as many number words (text), or n * width bytes after the end of
    // the current line (binary, big-endian). When `out` is given, the values are whole
    // numbers and are kept there.
    bool values(qint64 n, int width, std::vector<qint64>* out = nullptr)
    {
        if (binary) {
            line();
            if (n > (data.size() - pos) / width)
                return false;
            for (qint64 i = 0; out && i < n; ++i) {
                quint64 v = 0;
                for (int b = 0; b < width; ++b)
                    v = v << 8 | static_cast<unsigned char>(data[pos + int(i) * width + b]);
                // Sign-extend the narrower widths.
                const int shift = 64 - 8 * width;
                out->push_back(shift > 0 ? static_cast<qint64>(v << shift) >> shift : static_cast<qint64>(v));
            }
            pos += int(n * width);
            return true;
        }
        for (qint64 i = 0; i < n; ++i) {
            const QByteArray w = word();
            // Only what the reader's number scanning takes: digits, signs, a point, exponents.
            bool ok = !w.isEmpty() && std::all_of(w.begin(), w.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' ||
                       c == 'E';
            });
            if (!ok)
                return false;
            if (out) {
                out->push_back(w.toLongLong(&ok));
            } else {
                w.toDouble(&ok);
            }
            if (!ok)
                return false;
        }
        return true;
    }

    QByteArray data;
    int pos = 0;
    bool binary = false;
    bool newCells = false;
    qint64 points = 0; // declared by POINTS; cells come after it
};

QString legacyVtkGeometryFault(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > std::numeric_limits<int>::max() / 2)
        return {}; // the reader reports an unreadable file; a huge one is read as it is
    return LegacyVtkGeometry(file.readAll()).fault();
}

// The most a mesh answer may hold for the file at `path` of `bytes` in `format`: what the file's
// records can give at their shortest, whatever the program says. A binary STL holds 50 bytes a
// triangle after its 84-byte head, each with three vertices of its own (merged, they are
// fewer), and its size tells it: 84 + 50 times the count at byte 80, exactly (a file of text
// never has that size, whose count's last byte would be a zero). Any other STL may be read as
// ASCII, a "vertex" record for each corner (the word and three one-character numbers, 12
// bytes; a vertex is at most one point, and a triangle takes at least one record of its own
// even where a loop of more corners is cut into triangles), or as binary with bytes to spare,
// fewer triangles than that. A legacy VTK file holds a point in three values and a triangle in
// one point number more of a polygon or strip, each at least a byte (a binary char; as text a
// digit and a separator).
readerio::MeshLimit meshLimitOf(MeshFileFormat format, const std::string& path, uint64_t bytes)
{
    readerio::MeshLimit most;
    if (format == MeshFileFormat::STL) {
        constexpr uint64_t kBinaryHead = 84, kBinaryTriangle = 50, kTextVertex = 12;
        uint32_t count = 0;
        QFile file(QFile::decodeName(QByteArray::fromStdString(path)));
        const bool counted = file.open(QIODevice::ReadOnly) && file.seek(80) &&
                             file.read(reinterpret_cast<char*>(&count), 4) == 4; // little-endian targets only
        if (counted && bytes == kBinaryHead + kBinaryTriangle * uint64_t(count)) {
            most.triangles = count;
            most.vertices = 3 * uint64_t(count);
            return most;
        }
        const uint64_t binary = bytes > kBinaryHead ? (bytes - kBinaryHead) / kBinaryTriangle : 0;
        most.triangles = std::max(binary, bytes / kTextVertex);
        most.vertices = std::max(3 * binary, bytes / kTextVertex);
    } else {
        most.triangles = bytes;
        most.vertices = bytes / 3;
    }
    return most;
}

// The size of the file at `path` (0 when it is not a regular file to be read).
uint64_t fileBytes(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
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

std::unique_ptr<MeshObject> readerjobs::readMeshFileHere(
    const QString& path, MeshFileFormat format, LoadMonitor* monitor, double scale)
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
    if (format == MeshFileFormat::LegacyVTK) {
        why = legacyVtkGeometryFault(path);
        if (!why.isEmpty())
            return refuse(why);
    }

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
    if (!idsInRange(data->GetPolys(), data->GetNumberOfPoints()) ||
        !idsInRange(data->GetStrips(), data->GetNumberOfPoints()))
        return refuse(
            QStringLiteral("its polygons name points beyond the %1 points it holds").arg(data->GetNumberOfPoints()));

    auto mesh = std::make_unique<MeshObject>();
    mesh->setPolyData(data, scale, scale, scale);
    if (mesh->getNumOfPrimitives() == 0)
        return refuse(QStringLiteral("it holds no triangles"));
    if (monitor)
        monitor->reportProgress(100);
    return mesh;
}

// The workstation's side: the library reads the file in the reader program.
std::unique_ptr<MeshObject> readMeshFile(const QString& path, MeshFileFormat format, LoadMonitor* monitor, double scale)
{
    if (readerio::readersInProcess())
        return readerjobs::readMeshFileHere(path, format, monitor, scale);
    if (monitor && monitor->stopRequested())
        return nullptr;
    readerio::Job job;
    job.kind = readerio::JobKind::Mesh;
    job.mesh.path = QFile::encodeName(path).toStdString();
    job.mesh.format = uint32_t(format);
    job.mesh.scale = scale;
    std::unique_ptr<MeshObject> mesh;
    // Its size when the program was given it, or later (a file written while it is read has
    // grown): the larger holds more.
    const uint64_t bytesGiven = fileBytes(job.mesh.path);
    auto takeMesh = [&](readerio::Message& message, std::string& why) {
        if (message.type != readerio::MessageType::Mesh || mesh) {
            why = "another answer than the one mesh asked for";
            return false;
        }
        mesh = readerio::decodeMesh(
            message, why, meshLimitOf(format, job.mesh.path, std::max(bytesGiven, fileBytes(job.mesh.path))));
        return mesh != nullptr;
    };
    const readerio::RunEnd end = readerio::runReader(job, -1, monitor, takeMesh);
    if (end.kind == readerio::RunEnd::Kind::Stopped)
        return nullptr;
    if (end.kind == readerio::RunEnd::Kind::Failed) {
        LOG << QStringLiteral("Cannot read mesh \"%1\": the reader program %2; nothing loaded").arg(path, end.why);
        return nullptr;
    }
    // A refusal was logged by the program.
    if (!end.done.ok || !mesh)
        return nullptr;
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
    LOG << unsupportedFileLine(path);
    return nullptr;
}
