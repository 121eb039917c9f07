#include "scene/io/dicom/DicomSeriesWriter.h"

#include "scene/io/dicom/DicomTags.h"
#include "scene/io/dicom/DicomText.h"
#include "scene/io/dicom/ExportedSliceCheck.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/SideBySide.h"
#include "scene/io/volume/VolumeReadSupport.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/math/UsableCores.h"
#include "scene/model/FileReplacement.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include "gdcmReader.h"
#include "gdcmUIDGenerator.h"
#include "gdcmWriter.h"
#include "itkGDCMImageIO.h"
#include "itkImageSeriesWriter.h"
#include "itkMetaDataObject.h"
#include "itkNumericSeriesFileNames.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

using SliceWriter = itk::ImageSeriesWriter<VolumeImageType, SliceImageType>;

// The tag of a dictionary key "gggg|eeee", as group << 16 | element.
uint32_t tagOf(const char* key)
{
    return uint32_t(std::strtoul(key, nullptr, 16)) << 16 | uint32_t(std::strtoul(key + 5, nullptr, 16));
}

QString num(double v)
{
    // QString::number never follows the process locale.
    return QString::number(v, 'g', 6);
}

void put(itk::MetaDataDictionary& dict, const char* tag, const QString& value)
{
    itk::EncapsulateMetaData<std::string>(dict, tag, value.toStdString());
}

// The export's Patient's Name: the volume's name without the blanks that pad it, with the mark
// of an export behind its first (alphabetic) group, the one every reader shows; the ideographic
// and phonetic groups stay as the source wrote them.
QString exportedPatientName(const QString& volumeName)
{
    auto withoutPad = [](QString text) {
        while (!text.isEmpty() && (text.back() == QLatin1Char(' ') || text.back() == QChar(0)))
            text.chop(1);
        return text;
    };
    const QString name = withoutPad(volumeName);
    const int firstGroupEnd = name.indexOf(QLatin1Char('='));
    const QString first = withoutPad(firstGroupEnd < 0 ? name : name.left(firstGroupEnd));
    return first + QStringLiteral("-to-dcm") + (firstGroupEnd < 0 ? QString() : name.mid(firstGroupEnd));
}

// An element of each slice that the image library does not let its caller set, set in each
// file after the library wrote it: the library writes the Spacing Between Slices of many
// modalities from the 2-D slice it is given (1 mm), and it takes a Rescale Slope or Dose Grid Scaling that is
// not a whole number for a change it must make to the voxels (and asserts).
struct AfterLibrary
{
    uint16_t group, element;
    const char* vr; // "DS" or "CS"
    std::string text;
    uint32_t tag() const { return uint32_t(group) << 16 | element; }
};

// A factor as a decimal string of at most 16 characters that reads back within rounding.
std::string factorText(double value) { return QString::number(value, 'g', 10).toStdString(); }

// What is set after the library in every slice of the job's series; empty when the library's
// files are the series as meant (a CT of voxels that are their values, as most exports are).
// Any other modality is rewritten once for its step, which costs that export a second write.
std::vector<AfterLibrary> valuesAfterLibrary(const readerio::DicomExportJob& job)
{
    std::vector<AfterLibrary> values;
    if (job.dose) {
        // A dose is the stored value times the Dose Grid Scaling, in the units the source named.
        values.push_back({0x3004, 0x000e, "DS", factorText(job.valuePerVoxel)});
        if (!job.doseUnits.empty())
            values.push_back({0x3004, 0x0002, "CS", job.doseUnits});
        if (!job.doseType.empty())
            values.push_back({0x3004, 0x0004, "CS", job.doseType});
        if (!job.doseSummationType.empty())
            values.push_back({0x3004, 0x000a, "CS", job.doseSummationType});
    } else if (job.valuePerVoxel != 1.0) {
        values.push_back({0x0028, 0x1052, "DS", "0"});
        values.push_back({0x0028, 0x1053, "DS", factorText(job.valuePerVoxel)});
    }
    // The library keeps the step it is given for a CT only: it writes 1 mm for an MR or NM
    // (from the 2-D slice it writes) and leaves it out of a segmentation.
    if (job.modality != "CT" || !values.empty())
        values.push_back({0x0018, 0x0088, "DS", num(job.spacing[2]).toStdString()});
    std::sort(
        values.begin(), values.end(), [](const AfterLibrary& a, const AfterLibrary& b) { return a.tag() < b.tag(); });
    return values;
}

// Sets `values` in the slice file `file` the library has written, through the library's own
// reader and writer (the file keeps its transfer syntax). Empty when done, else why not.
QString setAfterLibrary(const std::string& file, const std::vector<AfterLibrary>& values)
{
    gdcm::Reader reader;
    reader.SetFileName(file.c_str());
    if (!reader.Read())
        return QStringLiteral("could not be read back to complete it");
    gdcm::File& written = reader.GetFile();
    gdcm::DataSet& data = written.GetDataSet();
    for (const AfterLibrary& value : values) {
        std::string text = value.text;
        if (text.size() % 2 != 0)
            text += ' ';
        gdcm::DataElement element(gdcm::Tag(value.group, value.element));
        element.SetVR(gdcm::VR::GetVRType(value.vr));
        element.SetByteValue(text.data(), gdcm::VL(uint32_t(text.size())));
        data.Replace(element);
    }
    gdcm::Writer writer;
    writer.SetFileName(file.c_str());
    writer.SetFile(written);
    errno = 0;
    if (!writer.Write())
        return QStringLiteral("could not be completed: %1").arg(fileErrorText(errno));
    return {};
}

// Slice `i`'s (from 0) instance UID in the job's series.
QString instanceUidOf(const readerio::DicomExportJob& job, size_t i)
{
    return QString::fromStdString(job.instanceUidRoot) + QLatin1Char('.') + QString::number(i + 1);
}

// A printf-style pattern takes "%" as the start of a conversion; the folder part must stand
// as itself.
QString escapePercent(const QString& text)
{
    QString s = text;
    s.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return s;
}

// A size as people read it: bytes, kB, MB or GB (of 1024), with one decimal past bytes.
QString sizeText(qint64 bytes)
{
    const char* const units[] = {"kB", "MB", "GB", "TB"};
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    double value = double(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(QString::number(value, 'f', 1), QLatin1String(units[unit]));
}

// Two sizes side by side that tell one is the smaller: where the rounded texts look alike, both
// are said in bytes.
std::pair<QString, QString> sizesTold(qint64 larger, qint64 smaller)
{
    QString a = sizeText(larger), b = sizeText(smaller);
    if (a == b) {
        a = QStringLiteral("%1 bytes").arg(larger);
        b = QStringLiteral("%1 bytes").arg(smaller);
    }
    return {a, b};
}

// The block the file system of `folder` gives a file's bytes in; 0 when unknown.
qint64 fileSystemBlock(const QString& folder)
{
    struct statvfs fs;
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return 0;
    return qint64(fs.f_frsize > 0 ? fs.f_frsize : fs.f_bsize);
}

qint64 statvfsFreeBytes(const QString& folder)
{
    struct statvfs fs;
    // No blocks at all: a file system that does not count them (proc, some FUSE ones).
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0 || fs.f_blocks == 0)
        return -1;
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

std::function<void(const QString&)>& beforeCheckSlot()
{
    static std::function<void(const QString&)> slot;
    return slot;
}

DicomFreeSpaceProbe& probeSlot()
{
    static DicomFreeSpaceProbe slot;
    return slot;
}

DicomFreeSpaceProbe probe()
{
    const DicomFreeSpaceProbe& p = probeSlot();
    return p ? p : DicomFreeSpaceProbe(statvfsFreeBytes);
}

// What is wrong with a file written: in words, and the system's error number when a call failed.
struct FileProblem
{
    QString why;
    int error = 0;
};

// Empty when the file at `file` is a plain file of at least `minimum` bytes and reached the
// disk, else what is wrong.
FileProblem syncedFileProblem(const std::string& file, qint64 minimum)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {QStringLiteral("was not written"), errno == ENOENT ? 0 : errno};
    struct stat st;
    FileProblem problem;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem.why = QStringLiteral("is not a plain file");
    else if (qint64(st.st_size) < minimum)
        problem.why =
            QStringLiteral("holds %1 bytes, fewer than its %2 bytes of pixels").arg(qint64(st.st_size)).arg(minimum);
    else if (::fsync(fd) != 0) {
        problem.error = errno;
        problem.why = fileErrorText(problem.error);
    }
    ::close(fd);
    return problem;
}

// Asks the system to start writing a file's pages to the disk, without waiting for it. Nothing
// depends on it: the file is brought to the disk (and checked) later either way.
void startWriteBack(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

// What tells who writes a hidden export folder: this machine and its boot (16 hex digits: 8 of
// the machine id, 8 of the boot id), the writing process and its start time (clock ticks since
// boot). Empty parts where the system does not tell.
struct ExportWriter
{
    QString machineBoot;
    qint64 pid = 0;
    quint64 start = 0;
};

// The first line of a small system file (at most 4 KiB of it), empty when it cannot be read.
// Opened close-on-exec: another thread may be starting a program at that moment.
std::string firstLineOf(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text(4096, '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t n = ::read(fd, &text[have], text.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += size_t(n);
    }
    ::close(fd);
    text.resize(have);
    const size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    return text;
}

QString firstHexDigits(const char* file)
{
    const std::string text = firstLineOf(file);
    QString hex;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += QLatin1Char(char(std::tolower(static_cast<unsigned char>(c))));
        if (hex.size() == 8)
            break;
    }
    return hex.size() == 8 ? hex : QString();
}

// The start time of process `pid`, 0 when there is no such process.
quint64 processStart(qint64 pid)
{
    const std::string text = firstLineOf("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold blanks and parentheses itself; the fields follow the last.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // Field 22 of the line; the state (field 3) is the first after the name.
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22)
            return std::strtoull(field.c_str(), nullptr, 10);
    }
    return 0;
}

ExportWriter thisWriter()
{
    ExportWriter w;
    const QString machine = firstHexDigits("/etc/machine-id");
    const QString boot = firstHexDigits("/proc/sys/kernel/random/boot_id");
    if (!machine.isEmpty() && !boot.isEmpty())
        w.machineBoot = machine + boot;
    w.pid = ::getpid();
    w.start = processStart(w.pid);
    return w;
}

// ".<name>.saving-<machine and boot>-<pid>-<start>-<random>", as a workstation names the folder
// it writes a series into.
const QRegularExpression& exportFolderPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^\\..*\\.saving-([0-9a-f]{16})-([0-9]+)-([0-9]+)-[0-9a-z]+$"));
    return pattern;
}

// The names in the folder open as `folderFd` that `keep` accepts, read through a descriptor of
// its own (`folderFd` stays open for the unlinking); false when the folder cannot be listed.
template <typename Keep> bool namesIn(int folderFd, Keep keep, std::vector<std::string>& names)
{
    const int listFd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!entries) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    // The end of the listing and a failure to read on look alike but for errno.
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (!entry)
            break;
        if (keep(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    const bool whole = errno == 0;
    ::closedir(entries);
    return whole;
}

bool isEntry(const char* name) { return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0; }

// Folders within folders deeper than this are not entered (a program that made them stays
// said as what was kept).
constexpr int kDeepestFolder = 64;

// Removes every entry of the folder open as `fd`, subfolders with all they hold, through
// descriptors: a link goes itself, never what it points at, and a subfolder is entered by a
// descriptor opened without following a link, so a name swapped for a link meanwhile leads
// nowhere. Returns the system's error number of the first entry that stayed, 0 when none did.
int emptyFolderAt(int fd, int depth)
{
    std::vector<std::string> names;
    if (!namesIn(fd, isEntry, names))
        return errno != 0 ? errno : EIO;
    int first = 0;
    for (const std::string& name : names) {
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT)
            continue;
        int error = errno;
        // A folder is said so (EISDIR) and removed once it is empty.
        if (error == EISDIR && depth < kDeepestFolder) {
            const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            error = sub >= 0 ? emptyFolderAt(sub, depth + 1) : errno;
            if (sub >= 0)
                ::close(sub);
            if (error == 0 && ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                error = errno;
        }
        if (first == 0)
            first = error;
    }
    return first;
}

// Removes the hidden export folder `name` of the folder open as `parentFd` with every entry it
// holds, through descriptors: the folder is opened without following a link and must be a
// folder of this user. Whoever may write in the chosen folder can swap the name for a link at
// any moment; the descriptor still names the folder that was checked, and a link in its place
// is never removed as a folder (nor is a folder that is not empty). Returns the system's error
// number of what stayed, 0 when nothing did.
int removeExportFolderAt(int parentFd, const char* name)
{
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return EPERM;
    }
    int error = emptyFolderAt(fd, 0);
    ::close(fd);
    if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && error == 0)
        error = errno;
    return error;
}

// Whether the hidden export folder named `raw` is one whose writer is gone (see
// removeAbandonedExports).
bool writerIsGone(const ExportWriter& self, const char* raw)
{
    const QRegularExpressionMatch m = exportFolderPattern().match(QFile::decodeName(raw));
    if (!m.hasMatch())
        return false;
    const QString machineBoot = m.captured(1);
    if (!machineBoot.startsWith(self.machineBoot.left(8)))
        return false; // another machine's
    if (machineBoot == self.machineBoot) {
        bool pidOk = false, startOk = false;
        const qint64 pid = m.captured(2).toLongLong(&pidOk);
        const quint64 start = m.captured(3).toULongLong(&startOk);
        // A start of 0 is a writer that could not read its own: nothing tells it is gone.
        if (!pidOk || !startOk || pid <= 0 || start == 0)
            return false;
        // Alive is the process of that number with that start; another under the number
        // is not the writer.
        if (processStart(pid) == start)
            return false;
    } // else an earlier boot of this machine: its processes are all gone
    return true;
}

// Removes the hidden export folders in `parent` whose writer is gone: a workstation of this
// machine that ended (or was killed) before it moved its series into place (no process of its
// number and start time shows in /proc), or one of an earlier boot of this machine. A folder of a
// live process, of another machine (a shared folder), of another user, or named otherwise is
// kept; see removeExportFolderAt for what goes of one.
void removeAbandonedExports(const QString& parent)
{
    const ExportWriter self = thisWriter();
    if (self.machineBoot.isEmpty())
        return;
    const int parentFd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return;
    std::vector<std::string> gone;
    const bool listed = namesIn(
        parentFd, [&self](const char* raw) { return writerIsGone(self, raw); }, gone);
    if (listed) {
        for (const std::string& name : gone)
            removeExportFolderAt(parentFd, name.c_str());
    }
    ::close(parentFd);
}

// Names from the hidden folder in a line: what a program made there may hold anything.
QString shownName(const std::string& name)
{
    QString shown = QFile::decodeName(QByteArray::fromStdString(name));
    for (QChar& c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return shown;
}

// The check of a written series takes up to 8 threads, one for every 8 slices: each sync waits
// for the disk, and the disk serves the waits of several at once.
constexpr size_t kCheckThreads = 8;
constexpr size_t kSlicesPerCheckThread = 8;

// A hidden folder beside the series' final place, which the series' files are made in, checked
// and renamed into place; removed with all it holds unless moved.
struct SeriesFolder
{
    SeriesFolder(const QString& parent, const QString& name)
        : parent(parent)
    {
        parentFd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parentFd < 0) {
            error = errno;
            return;
        }
        // Room for the writer's marks within the 255 bytes a name may have.
        QString base = name;
        while (QFile::encodeName(base).size() > 180)
            base.chop(1);
        const ExportWriter writer = thisWriter();
        const QString mark =
            QStringLiteral("%1-%2-%3-")
                .arg(writer.machineBoot.isEmpty() ? QStringLiteral("0").repeated(16) : writer.machineBoot)
                .arg(writer.pid)
                .arg(writer.start);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const QString tag = QString::number(QRandomGenerator::global()->generate(), 36);
            const QString candidate = QStringLiteral(".") + base + QStringLiteral(".saving-") + mark + tag;
            const QByteArray encoded = QFile::encodeName(candidate);
            if (::mkdirat(parentFd, encoded.constData(), 0777) == 0) {
                leaf = encoded.toStdString();
                fd = ::openat(parentFd, encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    error = errno;
                    (void)::unlinkat(parentFd, encoded.constData(), AT_REMOVEDIR);
                    leaf.clear();
                    return;
                }
                path = parent + QLatin1Char('/') + candidate;
                return;
            }
            error = errno;
            if (error != EEXIST)
                return;
        }
    }
    ~SeriesFolder()
    {
        discard();
        if (fd >= 0)
            ::close(fd);
        if (parentFd >= 0)
            ::close(parentFd);
    }
    SeriesFolder(const SeriesFolder&) = delete;
    SeriesFolder& operator=(const SeriesFolder&) = delete;

    // Makes the series' files, empty, under `names`: the only ones the reader program may write.
    // The system's error number of the first that could not be made, 0 when all were.
    int makeFiles(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (file < 0)
                return errno;
            ::close(file);
        }
        return 0;
    }

    // Empty when the folder holds `names` and nothing else, each a plain file of its own (no
    // link, device, pipe or folder, no second name elsewhere) of at most `largest` bytes; else
    // what is wrong, in plain words.
    QString strayEntry(const std::vector<std::string>& names, uint64_t largest) const
    {
        std::vector<std::string> found;
        if (!namesIn(fd, isEntry, found))
            return QStringLiteral("the folder %1 could not be checked: %2").arg(path, fileErrorText(errno));
        const std::set<std::string> expected(names.begin(), names.end());
        for (const std::string& name : found) {
            if (expected.count(name) == 0)
                return QStringLiteral("the reader program left %1 beside the series").arg(shownName(name));
        }
        for (const std::string& name : names) {
            struct stat st;
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return QStringLiteral("the file %1 of the series is missing").arg(shownName(name));
            if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
                return QStringLiteral("the file %1 of the series is not a plain file").arg(shownName(name));
            if (uint64_t(st.st_size) > largest)
                return QStringLiteral("the file %1 of the series holds %2 bytes, more than a slice may (%3)")
                    .arg(shownName(name))
                    .arg(qint64(st.st_size))
                    .arg(largest);
        }
        // As many names found as expected, none unexpected: each expected one is there once.
        if (found.size() != expected.size())
            return QStringLiteral("the folder %1 does not hold the series").arg(path);
        return {};
    }

    // Empty when each of `names` holds a whole slice as `expectedOf(its index)` says
    // (exportedslice::problem: its text and its pixels as sent, read once) and reached the disk,
    // brought there here: what the programs said of their files is not taken on their word.
    // Else what is wrong with the first that does not, in plain words, and in `systemError` the
    // error number of a call that failed (0 when none did).
    //
    // The slices are checked side by side on a few threads: most of a slice's time is its sync,
    // a wait for the disk that several slices share, and the rest is its bytes read and compared.
    // What each slice must be is made here first, on this thread (the image library's text
    // objects are made through its factories, which are not for several threads at once).
    template <typename ExpectedOf>
    QString unwholeSlice(const std::vector<std::string>& names, ExpectedOf expectedOf, int& systemError) const
    {
        systemError = 0;
        std::vector<exportedslice::Expected> expected;
        expected.reserve(names.size());
        for (size_t slice = 0; slice < names.size(); ++slice)
            expected.push_back(expectedOf(slice));
        struct Found
        {
            std::string why; // what is wrong with the file, empty when nothing is
            int error = 0;   // the error number of a call that failed
            bool opened = true;
        };
        std::vector<Found> found(names.size());
        // The lowest slice found wrong so far: no later one need be looked at, and every earlier
        // one is looked at whole (they are handed out in rising order), so the first is said.
        std::atomic<size_t> firstWrong {names.size()};
        sidebyside::forEachIndex(
            names.size(),
            [&](size_t slice) {
                if (slice > firstWrong.load())
                    return;
                Found& f = found[slice];
                checkSlice(names[slice], expected[slice], f.why, f.error, f.opened);
                if (!f.why.empty() || f.error != 0) {
                    size_t lowest = firstWrong.load();
                    while (slice < lowest && !firstWrong.compare_exchange_weak(lowest, slice)) { }
                }
            },
            kSlicesPerCheckThread, kCheckThreads);
        const size_t wrong = firstWrong.load();
        if (wrong == names.size())
            return {};
        const Found& f = found[wrong];
        const QString name = shownName(names[wrong]);
        // A file that could not be opened says its error in words only.
        systemError = f.opened ? f.error : 0;
        if (f.error != 0)
            return QStringLiteral("the file %1 of the series could not be checked: %2")
                .arg(name, fileErrorText(f.error));
        return QStringLiteral("the file %1 of the series is not a whole DICOM slice: %2")
            .arg(name, QString::fromStdString(f.why));
    }

    // One slice of unwholeSlice: what is wrong with the file `name` (`why`), or the error number
    // of a call that failed (`error`; `opened` false when the file could not be opened).
    void checkSlice(const std::string& name, const exportedslice::Expected& expected, std::string& why, int& error,
        bool& opened) const
    {
        // Without touching the access time: a file whose inode changed would make each sync
        // below wait for the file system's journal, once a file.
        const int plain = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
        int file = ::openat(fd, name.c_str(), plain | O_NOATIME);
        if (file < 0 && errno == EPERM) // not the files' owner (the flag needs it)
            file = ::openat(fd, name.c_str(), plain);
        if (file < 0) {
            error = errno;
            opened = false;
            return;
        }
        struct stat st;
        if (::fstat(file, &st) != 0)
            error = errno;
        else if (!S_ISREG(st.st_mode))
            why = "it is not a plain file";
        else {
            const uint64_t fileBytes = uint64_t(st.st_size);
            // Room for what is read, not cleared first: only the bytes read are looked at.
            const size_t wanted = size_t(exportedslice::headBytes(expected, fileBytes));
            const std::unique_ptr<unsigned char[]> head(new unsigned char[std::max<size_t>(wanted, 1)]);
            size_t have = 0;
            while (have < wanted) {
                const ssize_t n = ::pread(file, head.get() + have, wanted - have, off_t(have));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    error = errno;
                if (n <= 0)
                    break;
                have += size_t(n);
            }
            if (error == 0)
                why = exportedslice::problem(head.get(), have, fileBytes, expected);
            // Brought to the disk by the workstation itself before the series is moved: its
            // bytes and what finds them (the size); the times need not wait for the disk.
            if (error == 0 && why.empty() && ::fdatasync(file) != 0)
                error = errno;
        }
        ::close(file);
    }

    // Removes the folder with every entry it holds (nothing when it was moved into place).
    // Returns the words that end a failure's line: that nothing was kept in the chosen folder, or
    // what was kept where.
    QString discard()
    {
        if (!leaf.empty()) {
            const int stayed = removeExportFolderAt(parentFd, leaf.c_str());
            leaf.clear();
            if (stayed != 0)
                return QStringLiteral("what could not be removed was kept in %1: %2").arg(path, fileErrorText(stayed));
        }
        return QStringLiteral("nothing was kept in %1").arg(parent);
    }

    // Renames the folder to `target`, which must not exist (not even empty), its entries brought
    // to the disk before and its new name after.
    bool moveTo(const QString& target)
    {
        QString why;
        if (!syncFolderEntries(path, &why)) {
            reason = why;
            return false;
        }
        const QByteArray from = QFile::encodeName(path), to = QFile::encodeName(target);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
            error = errno;
            // A file system without the no-replace flag: a plain rename still refuses a folder
            // that holds anything, and the name was free a moment ago.
            if (error != EINVAL || ::rename(from.constData(), to.constData()) != 0) {
                error = errno;
                reason = fileErrorText(error);
                return false;
            }
        }
        leaf.clear();
        // The series is in place either way; a folder that cannot be synced fails nothing, but
        // the user learns that its new name may not survive a power cut.
        const QString folder = QFileInfo(target).absolutePath();
        QString unsynced;
        if (!syncFolderEntries(folder, &unsynced))
            LOG << QStringLiteral("Saving DICOM: the folder %1 could not be brought to the disk: %2")
                       .arg(folder, unsynced);
        return true;
    }

    QString parent;   // the chosen folder
    QString path;     // the hidden folder, empty when it could not be made
    std::string leaf; // its name in `parent` while it is there to remove
    int parentFd = -1;
    int fd = -1;
    int error = 0;
    QString reason; // of a failed move, in plain words
};

// At most this many programs write one series side by side.
constexpr size_t kMaxWritingPrograms = 4;
std::atomic<int> writingProgramsOverride {0};

// The monitor of programs that write parts of one series: none of them shows progress, and
// all of them are stopped once one failed.
struct StopWhenOneFails : LoadMonitor
{
    std::atomic<bool> failed {false};
    void reportProgress(unsigned) override { }
    bool stopRequested() const override { return failed; }
};

// Why writing the series failed: the line to log, the system's error number of the call that
// failed (0 when unknown), and whether a program ended by itself without an answer (it crashed
// or aborted), which tells no cause. One the workstation ended (memory, no progress) has its
// cause in the line.
struct ExportFailure
{
    QString line;
    int error = 0;
    bool unanswered = false;
};

// The export of `volume` into the hidden folder `work`, shown to the user as `sub`: the whole
// series, each program given its part of it.
readerio::DicomExportJob exportJobOf(VolumeObject& volume, const QString& work, const QString& sub)
{
    const VolumeImagePointer& image = volume.getImage();
    const auto region = image->GetLargestPossibleRegion();
    readerio::DicomExportJob e;
    e.folder = QFile::encodeName(work).toStdString();
    e.shownFolder = QFile::encodeName(sub).toStdString();
    e.volumeName = volume.getName();
    e.modality = volume.getModality();
    const DirectionMatrix& d = volume.getDirections();
    for (unsigned i = 0; i < 3; ++i) {
        e.size[i] = region.GetSize(i);
        e.index[i] = region.GetIndex(i);
        e.origin[i] = volume.getPatientOrigin()[i];
        e.spacing[i] = volume.getSpacing()[i];
        e.imageOrigin[i] = image->GetOrigin()[i];
        e.imageSpacing[i] = image->GetSpacing()[i];
        for (unsigned j = 0; j < 3; ++j) {
            e.direction[3 * i + j] = d(i, j);
            e.imageDirection[3 * i + j] = image->GetDirection()(i, j);
        }
    }
    e.firstSlice = 0;
    e.sliceCount = region.GetSize(2);
    // The series' UIDs, shared by every program that writes a part of it.
    gdcm::UIDGenerator uids;
    e.studyUid = uids.Generate();
    e.seriesUid = uids.Generate();
    e.frameUid = uids.Generate();
    // The slices' instance UIDs too, as a root the slice's number follows: a UID of its own cut
    // to leave room for the number (a cut part keeps its first digit, so none starts with 0).
    std::string root = uids.Generate();
    root.resize(std::min(root.size(), readerio::kLargestUidRoot));
    while (!root.empty() && root.back() == '.')
        root.pop_back();
    e.instanceUidRoot = root;
    // What the voxels stand for in the source's values goes with them.
    const VoxelValueScale& scale = volume.getValueScale();
    e.valuePerVoxel = std::isfinite(scale.perVoxel) && scale.perVoxel > 0 ? scale.perVoxel : 1.0;
    e.dose = scale.dose;
    // Code strings as DICOM holds them: capitals, digits, blanks and "_", at most 16 of them.
    auto code = [](const std::string& text) {
        std::string kept;
        for (const char c : text) {
            const unsigned char u = static_cast<unsigned char>(c);
            if ((std::isupper(u) || std::isdigit(u) || c == ' ' || c == '_') &&
                kept.size() < readerio::kLargestCodeText)
                kept += c;
        }
        while (!kept.empty() && kept.back() == ' ')
            kept.pop_back();
        return kept;
    };
    e.doseUnits = code(scale.doseUnits);
    e.doseType = code(scale.doseType);
    e.doseSummationType = code(scale.doseSummationType);
    return e;
}

// Hands the volume's voxels and the export `whole` to the reader programs, which write the series
// into its folder; an empty line when each reports every file it wrote whole, else what went
// wrong first (the caller adds what became of the folder).
ExportFailure writeInReader(VolumeObject& volume, const readerio::DicomExportJob& whole)
{
    // Held here: the events may go on while the programs write (below).
    const VolumeImagePointer image = volume.getImage();
    const auto region = image->GetLargestPossibleRegion();
    readerio::Job job;
    job.kind = readerio::JobKind::DicomExport;
    job.dicomExport = whole;
    const readerio::DicomExportJob& e = job.dicomExport;

    if (readerio::readersInProcess()) {
        ExportFailure failure;
        readerjobs::writeDicomSlicesHere(image, e, nullptr, failure.line, &failure.error);
        return failure;
    }

    // Several programs write runs of slices side by side: most of a slice's time is the library
    // encoding it and the file system taking it, and the library's writer cannot be run by
    // several threads of one process (it sets process-wide values on each write).
    const size_t depth = region.GetSize(2);
    const size_t programs =
        writingProgramsOverride > 0
            ? std::clamp<size_t>(size_t(writingProgramsOverride.load()), 1, std::max<size_t>(depth, 1))
            : std::max<size_t>(1, std::min(dicomWritingProgramsAtMost(), depth / 32));

    // Each program is given its own slices in a block of shared memory of their own, copied by
    // its thread once the program is there: the copies go side by side (one block's writes
    // would take turns on its one file).
    const size_t sliceVoxels = size_t(region.GetSize(0)) * size_t(region.GetSize(1));
    auto fill = [&](const readerio::DicomExportJob& part, readerio::UniqueFd& sealed, QString& failure) {
        std::string why;
        const size_t bytes = size_t(part.sliceCount) * sliceVoxels * sizeof(short);
        readerio::SharedBlock block = readerio::SharedBlock::create(bytes, why);
        if (block.valid() && !block.write(0, image->GetBufferPointer() + part.firstSlice * sliceVoxels, bytes))
            why = std::string("the volume could not be copied: ") + std::strerror(errno);
        else if (block.valid())
            sealed = block.seal(why);
        if (!sealed.valid())
            failure = QStringLiteral("could not be given the volume: %1").arg(QString::fromStdString(why));
        return sealed.valid() ? sealed.get() : -1;
    };
    // A program that fails stops the others.
    StopWhenOneFails stop;
    std::vector<readerio::RunEnd> ends(programs);
    auto run = [&](size_t program) {
        readerio::Job part = job;
        part.dicomExport.firstSlice = depth * program / programs;
        part.dicomExport.sliceCount = depth * (program + 1) / programs - part.dicomExport.firstSlice;
        // This runs on a thread of its own: what the run throws (no memory, no thread left for
        // its log) ends this part as failed, never the workstation.
        // Sent beside the job, and held until the run is over.
        readerio::UniqueFd voxels;
        try {
            ends[program] = readerio::runReader(
                part, [&](QString& failure) { return fill(part.dicomExport, voxels, failure); }, &stop, nullptr);
        } catch (const std::exception& thrown) {
            ends[program] = readerio::RunEnd();
            ends[program].why = QStringLiteral("could not be run: %1").arg(QString::fromLocal8Bit(thrown.what()));
        } catch (...) {
            ends[program] = readerio::RunEnd();
            ends[program].why = QStringLiteral("could not be run");
        }
        if (ends[program].kind != readerio::RunEnd::Kind::Finished || !ends[program].done.ok)
            stop.failed = true;
    };
    // On the thread of the application's events (the export is modal), every program runs on
    // a thread of its own and the events go on meanwhile without the user's input: the window
    // keeps painting through a slow disk, and a program that hangs is ended at its limits.
    QCoreApplication* application = QCoreApplication::instance();
    const bool eventsGoOn = application && QThread::currentThread() == application->thread();
    std::mutex endedLock;
    std::condition_variable endedOne;
    size_t ended = 0;
    auto runAndSay = [&](size_t program) {
        struct Said
        {
            std::mutex& lock;
            std::condition_variable& one;
            size_t& ended;
            ~Said()
            {
                std::lock_guard<std::mutex> guard(lock);
                ++ended;
                one.notify_all();
            }
        } said {endedLock, endedOne, ended};
        run(program);
    };
    // Each helper runs the next program; with no thread to spare, the parts left are written
    // from here, one after another.
    const size_t first = eventsGoOn ? 0 : 1;
    std::atomic<size_t> nextProgram {first};
    sidebyside::Helpers others(programs - first, [&] { runAndSay(nextProgram++); });
    if (first == 1)
        run(0);
    for (size_t program = first + others.started(); program < programs; ++program)
        run(program);
    if (eventsGoOn) {
        std::unique_lock<std::mutex> guard(endedLock);
        while (ended < others.started()) {
            guard.unlock();
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
            guard.lock();
            endedOne.wait_for(guard, std::chrono::milliseconds(10), [&] { return ended >= others.started(); });
        }
    }
    others.join();

    // The first program that failed says what happened; a stopped one has nothing to say.
    for (const readerio::RunEnd& end : ends) {
        if (end.kind != readerio::RunEnd::Kind::Failed)
            continue;
        std::vector<std::string> files = readerio::filesOfFailure(end);
        // Before its first file the program is on the hidden folder, which means nothing to the user.
        if (!files.empty() && files.front() == e.folder)
            files.clear();
        ExportFailure failure;
        // Ended by the workstation (memory, no progress), its cause is known.
        failure.unanswered = !end.endedByWorkstation;
        failure.line =
            QStringLiteral("Saving DICOM failed: the reader program %1%2")
                .arg(end.why,
                    files.empty()
                        ? QString()
                        : QStringLiteral(" while writing %1")
                              .arg(QFileInfo(QFile::decodeName(QByteArray::fromStdString(files.front()))).fileName()));
        return failure;
    }
    const QString unwritten = QStringLiteral("Saving DICOM failed: the reader program did not write the series");
    for (const readerio::RunEnd& end : ends) {
        if (end.kind == readerio::RunEnd::Kind::Finished && !end.done.ok)
            return {end.done.why.empty() ? unwritten : QString::fromStdString(end.done.why), int(end.done.error)};
    }
    for (const readerio::RunEnd& end : ends)
        if (end.kind != readerio::RunEnd::Kind::Finished || !end.done.ok)
            return {unwritten};

    // Each program checked every file it wrote (a plain file holding its pixels, on the disk).
    return {};
}

// The text every slice of the job's series carries; `uidOr` gives the study's, series' and
// frame of reference's UID where the job names none. What the writer hands the image library,
// and what the workstation bounds a slice's header by (largestDicomSliceHeader).
template <typename UidOr> itk::MetaDataDictionary seriesDictionary(const readerio::DicomExportJob& job, UidOr uidOr)
{
    const QString volumeName = QString::fromStdString(job.volumeName);
    const unsigned depth = static_cast<unsigned>(job.size[2]);
    itk::MetaDataDictionary series;
    put(series, dicomtag::Modality, QString::fromStdString(job.modality));
    put(series, dicomtag::ImageType, QStringLiteral("DERIVED\\SECONDARY"));
    put(series, dicomtag::ConversionType, QStringLiteral("DV"));
    const QString patientName = exportedPatientName(volumeName);
    // The name goes out as UTF-8 bytes; a reader takes bytes past ASCII for what the series
    // declares, and the default repertoire declares nothing for them.
    if (!dicomtext::isAscii(patientName))
        put(series, dicomtag::SpecificCharacterSet, QString::fromLatin1(dicomtext::kUtf8Term));
    put(series, dicomtag::PatientName, patientName);
    put(series, dicomtag::SeriesInstanceUid, uidOr(job.seriesUid));
    put(series, dicomtag::FrameOfReferenceUid, uidOr(job.frameUid));
    put(series, dicomtag::StudyInstanceUid, uidOr(job.studyUid));
    put(series, dicomtag::InstitutionName, QStringLiteral("ORLA Tarvex"));
    put(series, dicomtag::ReferringPhysicianName, QStringLiteral("Tarvex"));
    put(series, dicomtag::StudyDescription, QStringLiteral("Tarvex"));
    put(series, dicomtag::StudyId, QStringLiteral("12345"));
    put(series, dicomtag::SeriesNumber, QStringLiteral("1"));
    put(series, dicomtag::ImagesInAcquisition, QString::number(depth));
    return series;
}

// Adds slice `i`'s own text to `dict`: `sop` its instance UID, its number and place.
void addSliceText(itk::MetaDataDictionary& dict, const readerio::DicomExportJob& job, size_t i, const QString& sop)
{
    const double* spacing = job.spacing;
    const double* origin = job.origin;
    auto d = [&job](int row, int column) { return job.direction[3 * row + column]; };
    put(dict, dicomtag::SopInstanceUid, sop);
    put(dict, dicomtag::MediaStorageSopInstanceUid, sop);
    put(dict, dicomtag::InstanceNumber, QString::number(i + 1));
    const double offset = i * spacing[2];
    put(dict, dicomtag::SliceLocation, num(offset + origin[2]));
    put(dict, dicomtag::SliceThickness, num(spacing[2]));
    put(dict, dicomtag::SpacingBetweenSlices, num(spacing[2]));
    // Slice i lies along the image's third axis, which in patient space is the third
    // column of the direction matrix, not the z axis.
    put(dict, dicomtag::ImagePositionPatient,
        QStringLiteral("%1\\%2\\%3")
            .arg(num(origin[0] + d(0, 2) * offset), num(origin[1] + d(1, 2) * offset),
                num(origin[2] + d(2, 2) * offset)));
    put(dict, dicomtag::PixelSpacing, QStringLiteral("%1\\%2").arg(num(spacing[0]), num(spacing[1])));
    put(dict, dicomtag::ImageOrientationPatient,
        QStringLiteral("%1\\%2\\%3\\%4\\%5\\%6")
            .arg(num(d(0, 0)), num(d(1, 0)), num(d(2, 0)))
            .arg(num(d(0, 1)), num(d(1, 1)), num(d(2, 1))));
}

// The elements of the series the workstation gives, as every slice file must hold them (the
// export's check): the names, the UIDs, and what the values of the voxels mean. The library
// writes a CT's Rescale Slope and Intercept (of a volume whose voxels are their values) and an
// RT Dose's Dose Grid Scaling of itself: where it does, they say the same.
std::map<uint32_t, exportedslice::Value> givenValues(const readerio::DicomExportJob& job)
{
    std::map<uint32_t, exportedslice::Value> values;
    const itk::MetaDataDictionary series =
        seriesDictionary(job, [](const std::string& given) { return QString::fromStdString(given); });
    auto text = [&series](const char* key) {
        std::string value;
        itk::ExposeMetaData<std::string>(series, key, value);
        return value;
    };
    for (const char* key : {dicomtag::Modality, dicomtag::PatientName, dicomtag::StudyInstanceUid,
             dicomtag::SeriesInstanceUid, dicomtag::FrameOfReferenceUid})
        values[tagOf(key)] = {text(key), false, false};
    values[0x00281052] = {"0", true, true};
    values[0x00281053] = {"1", true, true};
    values[0x3004000e] = {"1", true, true};
    for (const AfterLibrary& value : valuesAfterLibrary(job))
        values[value.tag()] = {value.text, std::strcmp(value.vr, "DS") == 0, false};
    return values;
}

// Adds slice `i`'s own elements to `values`: its instance UID (in the file meta group too), its
// number, place, orientation and spacing.
void addGivenSliceValues(
    std::map<uint32_t, exportedslice::Value>& values, const readerio::DicomExportJob& job, size_t i)
{
    // A segmentation's slices are written without their plane's orientation and pixel spacing.
    const bool dropsPlane = job.modality == "SEG";
    itk::MetaDataDictionary own;
    addSliceText(own, job, i, instanceUidOf(job, i));
    for (const std::string& key : own.GetKeys()) {
        std::string value;
        itk::ExposeMetaData<std::string>(own, key, value);
        const uint32_t tag = tagOf(key.c_str());
        const bool uid = tag == tagOf(dicomtag::SopInstanceUid) || tag == tagOf(dicomtag::MediaStorageSopInstanceUid);
        // The slice's number, location and thickness may be left out by the library for some
        // modalities; where they are there, they say what was sent.
        const bool mayLack = tag == tagOf(dicomtag::InstanceNumber) || tag == tagOf(dicomtag::SliceLocation) ||
                             tag == tagOf(dicomtag::SliceThickness) ||
                             (dropsPlane && tag == tagOf(dicomtag::ImageOrientationPatient));
        // What is set after the library (a spacing it does not keep) stays as given.
        if (values.count(tag) == 0)
            values[tag] = {value, !uid, mayLack};
    }
    // The library writes Pixel Spacing of itself, from the image it is given, in DICOM's order:
    // between rows, then between columns.
    values[tagOf(dicomtag::PixelSpacing)] = {
        QStringLiteral("%1\\%2").arg(num(job.imageSpacing[1]), num(job.imageSpacing[0])).toStdString(), true,
        dropsPlane};
}

// What a slice's header holds besides the text the job makes, each element counted at the
// largest its value may be: the preamble and "DICM" (132 bytes); the file meta group's own
// elements (its length, version, SOP Class UID, transfer syntax, implementation UID and name,
// source title: 310); and what the image library writes of itself into the data set (SOP Class
// UID, study date and time, four empty patient and study elements, the pixels' description,
// rescale intercept, slope and type, its own Pixel Spacing, the pixel data's element header:
// 488). 930 bytes, and room for an element a version of the library adds.
constexpr uint64_t kPreambleAndLibraryText = 1536;

// The bytes `dict`'s text takes in a file at most: each value behind the longest element header
// (12 bytes) and padded to an even length. The library writes decimal values in its own way, up
// to 16 characters a number: a value of n parts counts as n such numbers where that is longer.
uint64_t headerBytesOf(const itk::MetaDataDictionary& dict)
{
    uint64_t bytes = 0;
    for (const std::string& key : dict.GetKeys()) {
        std::string value;
        itk::ExposeMetaData<std::string>(dict, key, value);
        const uint64_t parts = uint64_t(std::count(value.begin(), value.end(), '\\')) + 1;
        bytes += 12 + std::max<uint64_t>(value.size(), 17 * parts) + 1;
    }
    return bytes;
}

// Writes `files`, slices `first`, `first` + 1, ... of `image`'s buffer with their dictionaries, a
// run of slices at a time over the one volume (no copy), then brings each file to the disk. The
// series has `depth` slices, written by this and other programs side by side. Returns what is
// wrong with each file (syncedFileProblem), empty where nothing is. The monitor hears of the
// bytes of each run and each sync before it starts, and of every file synced.
std::vector<FileProblem> writeSlices(const VolumeImageType* image, size_t first, const std::vector<std::string>& files,
    const SliceWriter::DictionaryArrayType& dictionaries, size_t depth, const std::vector<AfterLibrary>& after,
    LoadMonitor* monitor)
{
    std::vector<FileProblem> problems(files.size());
    // Runs of up to 8 slices, and at least 32 runs where there are as many slices: the
    // progress moves once a run.
    const size_t slicesPerRun = std::clamp<size_t>(files.size() / 32, 1, 8);
    const auto region = image->GetLargestPossibleRegion();
    const size_t sliceVoxels = size_t(region.GetSize(0)) * size_t(region.GetSize(1));
    const uint64_t pixelBytes = uint64_t(sliceVoxels) * sizeof(short);
    uint64_t moved = 0;
    for (size_t begin = 0; begin < files.size(); begin += slicesPerRun) {
        const size_t end = std::min(files.size(), begin + slicesPerRun);
        if (monitor)
            monitor->reportWork(moved, (end - begin) * pixelBytes);
        auto part = VolumeImageType::New();
        auto partRegion = region;
        partRegion.SetIndex(2, region.GetIndex(2) + itk::IndexValueType(first + begin));
        partRegion.SetSize(2, end - begin);
        part->SetRegions(partRegion);
        part->SetOrigin(image->GetOrigin());
        part->SetSpacing(image->GetSpacing());
        part->SetDirection(image->GetDirection());
        // Only read: the writer copies each slice out before it encodes it.
        part->GetPixelContainer()->SetImportPointer(
            const_cast<short*>(image->GetBufferPointer()) + (first + begin) * sliceVoxels, (end - begin) * sliceVoxels,
            false);
        const SliceWriter::DictionaryArrayType partDictionaries(
            dictionaries.begin() + std::ptrdiff_t(begin), dictionaries.begin() + std::ptrdiff_t(end));
        // The study, series and frame of reference UIDs of the dictionaries, which every
        // program writing a part of the series shares, not ones of this writer's own.
        auto io = itk::GDCMImageIO::New();
        io->KeepOriginalUIDOn();
        auto writer = SliceWriter::New();
        writer->SetImageIO(io);
        writer->SetInput(part);
        writer->SetFileNames(
            std::vector<std::string>(files.begin() + std::ptrdiff_t(begin), files.begin() + std::ptrdiff_t(end)));
        writer->SetMetaDataDictionaryArray(&partDictionaries);
        // A write that fails leaves its error number; none from before may pass for it.
        errno = 0;
        writer->Update();
        for (size_t i = begin; i < end && !after.empty(); ++i) {
            const QString why = setAfterLibrary(files[i], after);
            if (!why.isEmpty()) {
                problems[i].why = why;
                return problems;
            }
        }
        // The disk starts on the run's files now, while the next runs are encoded: the syncs at
        // the end then find little left to write.
        for (size_t i = begin; i < end; ++i)
            startWriteBack(files[i]);
        moved += (end - begin) * pixelBytes;
        if (monitor)
            monitor->reportProgress(unsigned(100 * end / files.size()));
    }
    // Brought to the disk once all are written: the system has written much of them back by then.
    // One sync may have to wait for every byte not on the disk yet, of this part and of the
    // parts other programs write beside it onto the same disk.
    const uint64_t others = (uint64_t(depth) - std::min<uint64_t>(depth, files.size())) * pixelBytes;
    for (size_t i = 0; i < files.size(); ++i) {
        if (monitor)
            monitor->reportWork(moved, (files.size() - i) * pixelBytes + others);
        problems[i] = syncedFileProblem(files[i], qint64(pixelBytes));
        moved += pixelBytes;
    }
    if (monitor)
        monitor->reportWork(moved, 0);
    return problems;
}

} // namespace

bool readerjobs::writeDicomSlicesHere(const VolumeImageType* image, const readerio::DicomExportJob& job,
    LoadMonitor* monitor, QString& failure, int* error)
{
    int ignored = 0;
    int& systemError = error ? *error : ignored;
    systemError = 0;
    const QString work = QFile::decodeName(QByteArray::fromStdString(job.folder));
    const QString sub = QFile::decodeName(QByteArray::fromStdString(job.shownFolder));
    volio::ScopedCNumericLocale cNumbers;
    try {
        // The series' depth is the job's; the image may hold the job's slices only.
        const auto region = image->GetLargestPossibleRegion();
        const unsigned depth = static_cast<unsigned>(job.size[2]);
        const int64_t imageFirst = int64_t(region.GetIndex(2)) - job.index[2];

        // The slices this program writes.
        const size_t first = size_t(std::min<uint64_t>(job.firstSlice, depth));
        const size_t count = size_t(std::min<uint64_t>(job.sliceCount, depth - first));
        if (imageFirst < 0 || size_t(imageFirst) > first ||
            first + count > size_t(imageFirst) + size_t(region.GetSize(2))) {
            failure = QStringLiteral("Saving DICOM failed: the volume given does not hold the slices to write");
            return false;
        }
        gdcm::UIDGenerator uids;
        const itk::MetaDataDictionary series = seriesDictionary(job, [&uids](const std::string& given) {
            return given.empty() ? QString::fromLatin1(uids.Generate()) : QString::fromStdString(given);
        });
        std::vector<std::unique_ptr<itk::MetaDataDictionary>> slices;
        SliceWriter::DictionaryArrayType sliceArray;
        slices.reserve(count);
        for (size_t i = first; i < first + count; ++i) {
            auto dict = std::make_unique<itk::MetaDataDictionary>(series);
            addSliceText(*dict, job, i, instanceUidOf(job, i));
            sliceArray.push_back(dict.get());
            slices.push_back(std::move(dict));
        }

        auto names = itk::NumericSeriesFileNames::New();
        names->SetSeriesFormat(QFile::encodeName(escapePercent(work) + QStringLiteral("/image%04d.dcm")).toStdString());
        const auto start = static_cast<itk::SizeValueType>(job.index[2]);
        names->SetStartIndex(start + first);
        names->SetEndIndex(start + first + count - 1);
        names->SetIncrementIndex(1);
        const std::vector<std::string>& files = names->GetFileNames();

        // Every file must be exactly one the workstation made for the job (and the only ones the
        // program may write); anything else means the pattern was read differently than meant,
        // and nothing is written then.
        if (count == 0 || files != readerjobs::dicomSliceFiles(job)) {
            failure = QStringLiteral("Saving DICOM failed: unexpected file names for the folder %1").arg(sub);
            return false;
        }

        const std::vector<FileProblem> problems =
            writeSlices(image, first - size_t(imageFirst), files, sliceArray, depth, valuesAfterLibrary(job), monitor);
        for (size_t i = 0; i < files.size(); ++i) {
            if (!problems[i].why.isEmpty()) {
                systemError = problems[i].error;
                failure = QStringLiteral("Saving DICOM failed: %1 %2")
                              .arg(QFile::decodeName(QByteArray::fromStdString(files[i])), problems[i].why);
                return false;
            }
        }
    } catch (const itk::ExceptionObject& e) {
        // The library's words seldom say why its write failed; the system's error number does.
        // Numbers that calls which went well leave behind (a probe for a file, a terminal
        // check) say nothing of the write.
        const int last = errno;
        systemError = last == ENOENT || last == EINVAL || last == ENOTTY || last == EAGAIN ? 0 : last;
        failure = QStringLiteral("Exception thrown while writing the series: %1%2")
                      .arg(libraryMessage(e),
                          systemError != 0 ? QStringLiteral(" (%1)").arg(fileErrorText(systemError)) : QString());
        return false;
    } catch (const std::bad_alloc&) {
        failure = QStringLiteral("Exception thrown while writing the series: not enough memory");
        return false;
    }
    return true;
}

std::vector<std::string> readerjobs::dicomSliceFiles(const readerio::DicomExportJob& job)
{
    std::vector<std::string> files;
    const uint64_t depth = job.size[2];
    if (depth > readerio::kLargestSide)
        return files;
    const uint64_t first = std::min<uint64_t>(job.firstSlice, depth);
    const uint64_t count = std::min<uint64_t>(job.sliceCount, depth - first);
    // Numbered as the image library numbers them: from the region's third index on, taken as
    // an unsigned value.
    const auto start = static_cast<itk::SizeValueType>(job.index[2]);
    files.reserve(size_t(count));
    for (uint64_t i = 0; i < count; ++i) {
        std::string number = std::to_string(start + first + i);
        if (number.size() < 4)
            number.insert(0, 4 - number.size(), '0');
        files.push_back(job.folder + "/image" + number + ".dcm");
    }
    return files;
}

uint64_t readerjobs::largestDicomSliceHeader(const readerio::DicomExportJob& job)
{
    // A UID the program makes itself (any the job leaves to it) is counted as long as a UID may
    // be, and so is each slice's instance UID.
    const QString longestUid(64, QLatin1Char('9'));
    const uint64_t series = headerBytesOf(seriesDictionary(job, [&longestUid](const std::string& given) {
        return given.empty() ? longestUid : QString::fromStdString(given);
    }));
    // The slices' own text differs in its numbers only: the longest of the job's slices counts.
    const uint64_t depth = std::min<uint64_t>(job.size[2], readerio::kLargestSide);
    const uint64_t first = std::min<uint64_t>(job.firstSlice, depth);
    const uint64_t count = std::min<uint64_t>(job.sliceCount, depth - first);
    uint64_t slice = 0;
    for (uint64_t i = first; i < first + count; ++i) {
        itk::MetaDataDictionary own;
        addSliceText(own, job, size_t(i), longestUid);
        slice = std::max(slice, headerBytesOf(own));
    }
    uint64_t after = 0;
    for (const AfterLibrary& value : valuesAfterLibrary(job))
        after += 12 + std::max<uint64_t>(value.text.size(), 17) + 1;
    return kPreambleAndLibraryText + series + slice + after;
}

uint64_t readerjobs::largestDicomSliceFile(const readerio::DicomExportJob& job)
{
    using readerio::kLargestSide;
    const bool sound = job.size[0] > 0 && job.size[0] <= kLargestSide && job.size[1] > 0 && job.size[1] <= kLargestSide;
    const uint64_t header = largestDicomSliceHeader(job);
    return sound ? job.size[0] * job.size[1] * sizeof(short) + header : header;
}

void setDicomFreeSpaceProbe(DicomFreeSpaceProbe probe) { probeSlot() = std::move(probe); }

void setDicomExportBeforeCheck(std::function<void(const QString& folder)> call) { beforeCheckSlot() = std::move(call); }

void setDicomWritingProgramsOverride(int programs) { writingProgramsOverride = std::max(programs, 0); }

size_t dicomWritingProgramsAtMost() { return std::min(machine::usableCores(), kMaxWritingPrograms); }

qint64 dicomSeriesBytes(const VolumeObject& volume, qint64 blockBytes)
{
    const VolumeImagePointer& image = volume.getImage();
    if (!image)
        return 0;
    const auto size = image->GetLargestPossibleRegion().GetSize();
    // The header the writer puts before the pixels: the preamble, the file meta group and the
    // series' and slice's elements (five UIDs, the volume's name as Patient's Name, which is cut
    // to about 200 bytes) take about 1 KiB.
    constexpr qint64 kHeaderBytes = 2048;
    const qint64 block = blockBytes > 0 ? blockBytes : 4096;
    const qint64 slice = qint64(size[0]) * qint64(size[1]) * qint64(sizeof(short)) + kHeaderBytes;
    return qint64(size[2]) * ((slice + block - 1) / block * block);
}

QString safeFolderName(const QString& name)
{
    static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
    const QString trimmed = name.trimmed();
    QString s;
    s.reserve(trimmed.size());
    for (const QChar c : trimmed) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || forbidden.contains(c))
            s += QLatin1Char('_');
        else
            s += c;
    }
    while (s.contains(QLatin1String("..")))
        s.replace(QLatin1String(".."), QLatin1String("._"));
    if (s.startsWith(QLatin1Char('.')))
        s[0] = QLatin1Char('_');
    // File systems allow 255 bytes a name; keep room and never split a character.
    while (QFile::encodeName(s).size() > 200) {
        s.chop(1);
        if (!s.isEmpty() && s.at(s.size() - 1).isHighSurrogate())
            s.chop(1);
    }
    s = s.trimmed();
    if (s.isEmpty())
        s = QStringLiteral("volume");
    return s;
}

bool writeDicomSeries(VolumeObject& volume, const QString& folder, QString* seriesFolder)
{
    const VolumeImagePointer& image = volume.getImage();
    const QString volumeName = QString::fromUtf8(volume.getName());
    const QFileInfo parentInfo(folder);
    const bool folderThere = !folder.isEmpty() && parentInfo.isDir();
    const QString parent = folderThere ? QDir::cleanPath(parentInfo.absoluteFilePath()) : folder;
    if (!image || image->GetLargestPossibleRegion().GetNumberOfPixels() == 0) {
        LOG << QStringLiteral("Saving DICOM failed: the volume %1 holds no image; nothing was kept in %2")
                   .arg(volumeName, parent);
        return false;
    }
    if (!folderThere) {
        LOG << QStringLiteral("Saving DICOM failed: the folder %1 does not exist; nothing was kept in %1").arg(folder);
        return false;
    }
    // A folder marked read-only is not written into, whoever saves (root may write any folder).
    struct stat folderMode;
    if (::stat(QFile::encodeName(parent).constData(), &folderMode) == 0 && (folderMode.st_mode & 0222) == 0) {
        LOG << QStringLiteral("Saving DICOM failed: the folder %1 is read-only; nothing was kept in %1").arg(parent);
        return false;
    }
    const QString folderName = safeFolderName(volumeName);
    const QString sub = parent + QLatin1Char('/') + folderName;

    // An existing folder (or a link planted under that name) is refused, so nothing lands
    // outside the new folder.
    struct stat existing;
    if (::lstat(QFile::encodeName(sub).constData(), &existing) == 0) {
        LOG << QStringLiteral("Saving DICOM failed: the folder %1 exists already; nothing was kept in %2")
                   .arg(sub, parent);
        return false;
    }

    // What a workstation that ended part-way through an export left here goes first.
    removeAbandonedExports(parent);

    // Written into a hidden folder beside the target and renamed into place only when every
    // file is whole, so a failure never leaves a partial series under the volume's name.
    SeriesFolder staging(parent, folderName);
    // From here on every failure removes the hidden folder with all it holds and ends its line
    // with what became of it; a failure for want of room is said as every save says it.
    const auto failWith = [&staging](const QString& line) {
        LOG << QStringLiteral("%1; %2").arg(line, staging.discard());
        return false;
    };
    const auto fail = [&failWith](const QString& cause) {
        return failWith(QStringLiteral("Saving DICOM failed: %1").arg(cause));
    };
    const auto noRoom = [](int error) { return error == ENOSPC || error == EDQUOT; };
    if (staging.path.isEmpty()) {
        if (noRoom(staging.error))
            return fail(fileErrorText(staging.error));
        return fail(QStringLiteral("cannot create the folder %1: %2").arg(sub, fileErrorText(staging.error)));
    }
    const QString work = staging.path;

    // Too little room is said at once and plainly, before the reader program is started (a
    // write that fails part-way ends that program, and the user learns less from it).
    // What the files take, each rounded up to the file system's block; a disk that fills all the
    // same (metadata, another writer) is said by the full-disk handling below.
    const qint64 needed = dicomSeriesBytes(volume, fileSystemBlock(parent));
    const qint64 free = probe()(parent);
    if (free >= 0 && free < needed) {
        const auto [neededText, freeText] = sizesTold(needed, free);
        return fail(QStringLiteral("the series needs %1, the folder %2 has %3 free").arg(neededText, parent, freeText));
    }

    // The series' files are made here, empty: the reader programs may write those and make
    // nothing else in the folder.
    const readerio::DicomExportJob job = exportJobOf(volume, work, sub);
    std::vector<std::string> sliceNames = readerjobs::dicomSliceFiles(job);
    for (std::string& name : sliceNames)
        name.erase(0, job.folder.size() + 1);
    if (const int made = staging.makeFiles(sliceNames); made != 0) {
        if (noRoom(made))
            return fail(fileErrorText(made));
        return fail(QStringLiteral("cannot create the files of the series in %1: %2").arg(parent, fileErrorText(made)));
    }

    // The image library writes in the reader program: a write that fails part-way aborts it,
    // which ends that program and leaves the workstation and the target untouched.
    const ExportFailure failure = writeInReader(volume, job);
    if (!failure.line.isEmpty()) {
        // The program said why its call failed: room (a full disk, no file left to make, a
        // quota used up) is said as every save says it, anything else as the program said it.
        if (noRoom(failure.error))
            return fail(fileErrorText(failure.error));
        // A program that ended without an answer tells no cause (the library aborts on a write
        // that fails part-way): a disk without room for one more slice is taken for it.
        if (failure.unanswered) {
            const qint64 sliceFile = needed / qint64(std::max<size_t>(1, image->GetLargestPossibleRegion().GetSize(2)));
            const QString cause = whyNoRoomInFolder(work, sliceFile);
            if (!cause.isEmpty())
                return fail(cause);
        }
        // The hidden folder means nothing to the user.
        return failWith(QString(failure.line).replace(work, sub));
    }
    // What the programs left is moved only when it is the series: its files and nothing else,
    // none larger than a slice may be, each a whole slice on the disk.
    const QString stray = staging.strayEntry(sliceNames, readerjobs::largestDicomSliceFile(job));
    if (!stray.isEmpty())
        return fail(stray);
    if (beforeCheckSlot())
        beforeCheckSlot()(work);
    const uint64_t largestHeader = readerjobs::largestDicomSliceHeader(job);
    const std::map<uint32_t, exportedslice::Value> seriesValues = givenValues(job);
    const size_t sliceVoxels = size_t(job.size[0]) * size_t(job.size[1]);
    const auto expectedOf = [&](size_t i) {
        exportedslice::Expected slice;
        slice.columns = uint32_t(job.size[0]);
        slice.rows = uint32_t(job.size[1]);
        slice.largestHeader = largestHeader;
        slice.values = seriesValues;
        addGivenSliceValues(slice.values, job, i);
        slice.pixelRepresentation = 1;
        slice.pixels = image->GetBufferPointer() + i * sliceVoxels;
        return slice;
    };
    int checkError = 0;
    const QString unwhole = staging.unwholeSlice(sliceNames, expectedOf, checkError);
    if (!unwhole.isEmpty())
        return fail(noRoom(checkError) ? fileErrorText(checkError) : unwhole);
    if (!staging.moveTo(sub)) {
        if (noRoom(staging.error))
            return fail(staging.reason);
        return fail(QStringLiteral("cannot move the series into %1: %2").arg(sub, staging.reason));
    }
    if (seriesFolder)
        *seriesFolder = sub;
    LOG << QStringLiteral("Saving DICOM Done! The series is in %1").arg(sub);
    return true;
}
