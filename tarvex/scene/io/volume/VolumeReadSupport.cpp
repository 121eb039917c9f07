#include "scene/io/volume/VolumeReadSupport.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/io/volume/GzipStreams.h"
#include "scene/io/InputFile.h"
#include "scene/model/FileReplacement.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "itkImageFileWriter.h"
#include "itkNiftiImageIO.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace volio {

Storage storageOf(itk::IOComponentEnum type)
{
    using C = itk::IOComponentEnum;
    switch (type) {
    case C::UCHAR:
    case C::CHAR:
    case C::SHORT:
        return Storage::Short;
    case C::USHORT:
        return Storage::UnsignedShort;
    case C::FLOAT:
        return Storage::Float;
    case C::DOUBLE:
    case C::LDOUBLE:
        return Storage::Double;
    case C::INT:
        return Storage::Int;
    case C::UINT:
        return Storage::UInt;
    case C::ULONG:
    case C::LONG:
    case C::LONGLONG:
    case C::ULONGLONG:
        return Storage::Wide;
    default:
        // Unknown: let the library convert, as it would for any reader of 16-bit voxels.
        return Storage::Short;
    }
}

void warnIfLossy(const QString& source, const FitReport& fit)
{
    if (!fit.lossy())
        return;
    QStringList what;
    if (fit.clamped)
        what << QStringLiteral("%1 outside -32768..32767 clamped").arg(fit.clamped);
    if (fit.fractional)
        what << QStringLiteral("%1 fractional truncated").arg(fit.fractional);
    if (fit.notFinite)
        what << QStringLiteral("%1 not finite: NaN set to 0, infinities to 32767 or -32768").arg(fit.notFinite);
    LOG << QStringLiteral("Warning: the values of %1 do not fit 16-bit signed voxels (%2)")
               .arg(source, what.join(QStringLiteral(", ")));
}

void foldWrappedUnsigned(VolumeImageType* image, FitReport& fit)
{
    const size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
    short* p = image->GetBufferPointer();
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0) {
            p[i] = std::numeric_limits<short>::max();
            ++fit.clamped;
        }
    }
}

namespace {

    // Empty when the single-file NIfTI at `file` holds every byte its header promises, else
    // what is wrong with it.
    QString niftiFileComplete(const std::string& file)
    {
        volio::InputFile in(file);
        const std::streamoff size = in.size();
        char header[348];
        if (size < 348 || !in.read(header, sizeof header))
            return QStringLiteral("the file is cut short in its header");
        int32_t headerSize;
        std::memcpy(&headerSize, header, 4);
        const bool swapped = headerSize != 348;
        auto fix = [swapped](char* p, size_t n) {
            if (swapped)
                std::reverse(p, p + n);
        };
        int16_t dim[8], bitpix;
        float offset;
        for (int i = 0; i < 8; ++i) {
            fix(header + 40 + 2 * i, 2);
            std::memcpy(&dim[i], header + 40 + 2 * i, 2);
        }
        fix(header + 72, 2);
        std::memcpy(&bitpix, header + 72, 2);
        fix(header + 108, 4);
        std::memcpy(&offset, header + 108, 4);
        if (dim[0] < 1 || dim[0] > 7 || bitpix <= 0 || !(offset >= 348))
            return QStringLiteral("the header written is not valid");
        int64_t bytes = bitpix / 8;
        for (int i = 1; i <= dim[0]; ++i)
            bytes *= std::max<int16_t>(dim[i], 1);
        const int64_t expected = int64_t(offset) + bytes;
        if (size != expected)
            return QStringLiteral("the file holds %1 bytes instead of %2").arg(size).arg(expected);
        return QString();
    }

    // The bytes the image library writes before the voxels of `image` (header and any
    // extensions), in `head`. It writes them for a 2 x 2 x 2 image of the same geometry into
    // `scratch`, whose header differs from the whole image's only in its sizes (a size of 1
    // could be taken for a missing dimension); those are then set to the image's. Empty on
    // success, else why not.
    QString niftiHeadOf(const VolumeImageType* image, const DirectionMatrix& direction, FileReplacement& scratch,
        const QString& target, std::string& head)
    {
        const auto size = image->GetBufferedRegion().GetSize();
        for (unsigned d = 0; d < 3; ++d)
            if (size[d] > size_t(std::numeric_limits<int16_t>::max()))
                return QStringLiteral("a NIfTI file holds at most 32767 voxels along an axis");
        auto small = VolumeImageType::New();
        small->SetRegions(VolumeImageType::SizeType {{2, 2, 2}});
        small->SetSpacing(image->GetSpacing());
        small->SetOrigin(image->GetOrigin());
        small->SetDirection(direction);
        small->Allocate(true);
        auto writer = itk::ImageFileWriter<VolumeImageType>::New();
        writer->SetImageIO(itk::NiftiImageIO::New());
        writer->SetFileName(scratch.tempLocalPath());
        writer->SetInput(small);
        try {
            writer->Update();
        } catch (const itk::ExceptionObject& e) {
            const QString cause = scratch.whyNoRoomFor(352 + 16);
            return cause.isEmpty() ? libraryMessage(e).replace(scratch.tempPath(), target) : cause;
        }
        const QString whole = niftiFileComplete(scratch.tempLocalPath());
        if (!whole.isEmpty()) {
            const QString cause = scratch.whyNoRoomFor(352 + 16);
            return cause.isEmpty() ? whole : cause;
        }
        volio::InputFile in(scratch.tempLocalPath());
        head.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // niftiFileComplete read a header of this machine's byte order (the writer's) holding
        // 16 voxel bytes after its head.
        if (head.size() < 348 + 16)
            return QStringLiteral("the header written cannot be read");
        head.resize(head.size() - 16);
        for (unsigned d = 0; d < 3; ++d) {
            const int16_t n = int16_t(size[d]);
            std::memcpy(&head[42 + 2 * d], &n, 2);
        }
        return QString();
    }

} // namespace

bool isGzipName(const std::string& file)
{
    return file.size() >= 3 && file[file.size() - 3] == '.' &&
           std::tolower(static_cast<unsigned char>(file[file.size() - 2])) == 'g' &&
           std::tolower(static_cast<unsigned char>(file[file.size() - 1])) == 'z';
}

namespace {

    // The extension the NIfTI library looks for at the end of `file` (".nii" or ".nii.gz"),
    // in any case; empty when it has neither.
    std::string niftiExtension(const std::string& file)
    {
        auto endsWith = [&](const char* lower) {
            const size_t n = std::strlen(lower);
            if (file.size() < n)
                return false;
            for (size_t i = 0; i < n; ++i)
                if (std::tolower(static_cast<unsigned char>(file[file.size() - n + i])) != lower[i])
                    return false;
            return true;
        };
        if (endsWith(".nii.gz"))
            return file.substr(file.size() - 7);
        if (endsWith(".nii"))
            return file.substr(file.size() - 4);
        return {};
    }

    bool mixedCase(const std::string& text)
    {
        bool lower = false, upper = false;
        for (unsigned char c : text) {
            lower = lower || std::islower(c);
            upper = upper || std::isupper(c);
        }
        return lower && upper;
    }

    // A link folder's name: the prefix, the pid and start time of the workstation that made it
    // (so one whose workstation is gone is known at the next start, even when its pid has been
    // given to another process since), and mkdtemp's six letters.
    constexpr const char* kLinkFolderPrefix = "tarvex-nifti-";

    // When the process `pid` started (clock ticks after boot, /proc/<pid>/stat's 22nd field);
    // empty when there is no such process.
    std::string processStart(const std::string& pid)
    {
        FILE* f = std::fopen(("/proc/" + pid + "/stat").c_str(), "re");
        if (!f)
            return {};
        char text[1024] = {};
        const size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        // The command name in parentheses may hold spaces; the fields after it do not.
        const char* at = std::strrchr(text, ')');
        if (!at || n == 0)
            return {};
        // Fields 3 to 21 are skipped: 19 of them.
        for (int field = 0; field < 20 && at; ++field)
            at = std::strchr(at + 1, ' ');
        if (!at)
            return {};
        const char* end = at + 1 + std::strspn(at + 1, "0123456789");
        return std::string(at + 1, end);
    }

    std::string ownLinkFolderTag()
    {
        static const std::string tag = [] {
            const std::string pid = std::to_string(::getpid());
            return pid + "-" + processStart(pid);
        }();
        return tag;
    }

} // namespace

void removeStaleLinkFolders()
{
    const std::string temp = QFile::encodeName(QDir::tempPath()).toStdString();
    DIR* dir = ::opendir(temp.c_str());
    if (!dir)
        return;
    const size_t prefix = std::strlen(kLinkFolderPrefix);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix, kLinkFolderPrefix) != 0)
            continue;
        // "<pid>-<start>-XXXXXX"
        const size_t pidEnd = name.find('-', prefix);
        const size_t startEnd = pidEnd == std::string::npos ? pidEnd : name.find('-', pidEnd + 1);
        if (startEnd == std::string::npos)
            continue;
        const std::string pid = name.substr(prefix, pidEnd - prefix);
        const std::string start = name.substr(pidEnd + 1, startEnd - pidEnd - 1);
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || start.empty() ||
            processStart(pid) == start)
            continue; // its workstation still runs
        const std::string folder = temp + "/" + name;
        struct stat st
        { };
        // Only the user's own folders, and never through a link.
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            continue;
        // It holds the one link to the file it opened; links alone are removed, never a file.
        if (DIR* inside = ::opendir(folder.c_str())) {
            while (const dirent* link = ::readdir(inside)) {
                const std::string path = folder + "/" + link->d_name;
                struct stat linkStat
                { };
                if (::lstat(path.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode))
                    ::unlink(path.c_str());
            }
            ::closedir(inside);
        }
        ::rmdir(folder.c_str());
    }
    ::closedir(dir);
}

NiftiLibraryName::NiftiLibraryName(const std::string& file)
    : file_(file)
    , path_(file)
{
    const std::string extension = niftiExtension(file);
    if (!mixedCase(extension))
        return;
    const QFileInfo info(QFile::decodeName(QByteArray::fromStdString(file)));
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/" + kLinkFolderPrefix +
                        QByteArray::fromStdString(ownLinkFolderTag()) + "-XXXXXX";
    if (!::mkdtemp(folder.data()))
        return;
    folder_ = folder.toStdString();
    std::string lowered = extension;
    std::transform(
        lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::string base = QFile::encodeName(info.fileName()).toStdString();
    const std::string link = folder_ + "/" + base.substr(0, base.size() - extension.size()) + lowered;
    if (::symlink(QFile::encodeName(info.absoluteFilePath()).constData(), link.c_str()) == 0)
        path_ = link;
}

NiftiLibraryName::~NiftiLibraryName()
{
    if (path_ != file_)
        ::unlink(path_.c_str());
    if (!folder_.empty())
        ::rmdir(folder_.c_str());
}

void NiftiLibraryName::nameTheFileIn(itk::ExceptionObject& e) const { volio::nameTheFileIn(e, path_, file_); }

void nameTheFileIn(itk::ExceptionObject& e, const std::string& opened, const std::string& file)
{
    if (opened == file || opened.empty())
        return;
    std::string text = e.GetDescription();
    for (size_t at = text.find(opened); at != std::string::npos; at = text.find(opened, at + file.size()))
        text.replace(at, opened.size(), file);
    e.SetDescription(text);
}

void writeNifti(const VolumeImageType* image, const DirectionMatrix& direction, const std::string& file)
{
    ScopedCNumericLocale cNumbers;
    auto view = VolumeImageType::New();
    view->CopyInformation(image);
    view->SetRegions(image->GetBufferedRegion());
    view->SetPixelContainer(const_cast<VolumeImageType::PixelContainer*>(image->GetPixelContainer()));
    view->SetDirection(direction);

    const QString target = QFile::decodeName(QByteArray::fromStdString(file));
    // The one line the caller logs: the target's name (the temporary file means nothing to the
    // user) and the reason in plain words.
    const bool earlier = QFileInfo(target).isFile();
    const auto failed = [&](const QString& why, bool written) {
        itkGenericExceptionMacro(<< "Could not write " << file << ": " << why.toStdString()
                                 << (written && earlier ? "; the earlier file is kept" : ""));
    };
    if (QFileInfo(target).isDir())
        failed(QStringLiteral("a folder of that name exists"), false);

    // The file is written beside the target and moved over it only when complete, so a failed
    // save leaves the old file as it was.
    const qint64 voxelBytes = qint64(image->GetBufferedRegion().GetNumberOfPixels()) * qint64(sizeof(short));
    const bool compressed = isGzipName(file);
    if (compressed) {
        // The image library writes ".nii.gz" at zlib's default level whatever level it is
        // given, several times slower than the fastest level for a file a few per cent
        // smaller. So it writes the header only (of a small image), and the header and the
        // voxels are compressed here as they are written: nothing uncompressed is stored, and
        // the folder needs room for the compressed file alone.
        std::string head;
        {
            FileReplacement scratch(target, QStringLiteral(".nii"));
            if (!scratch.isOpen())
                failed(scratch.errorString(), false);
            const QString why = niftiHeadOf(view, direction, scratch, target, head);
            scratch.discard();
            if (!why.isEmpty())
                failed(why, true);
        }
        FileReplacement packed(target, QStringLiteral(".nii.gz"));
        if (!packed.isOpen())
            failed(packed.errorString(), false);
        gzipstreams::GzipWriter gzip(packed, kNiftiGzipLevel);
        if (!gzip.write(head.data(), head.size()) || !gzip.write(image->GetBufferPointer(), size_t(voxelBytes)) ||
            !gzip.finish()) {
            const QString why = gzip.error();
            packed.discard();
            failed(why, true);
        }
        if (!packed.commit())
            failed(packed.errorString(), true);
        return;
    }

    FileReplacement plain(target, QStringLiteral(".nii"));
    if (!plain.isOpen())
        failed(plain.errorString(), false);
    auto writer = itk::ImageFileWriter<VolumeImageType>::New();
    writer->SetImageIO(itk::NiftiImageIO::New());
    writer->SetFileName(plain.tempLocalPath());
    writer->SetInput(view);
    try {
        writer->Update();
    } catch (const itk::ExceptionObject& e) {
        const QString cause = plain.whyNoRoomFor(348 + voxelBytes);
        failed(cause.isEmpty() ? libraryMessage(e).replace(plain.tempPath(), target) : cause, true);
    }
    // The NIfTI library reports a failed write on stderr only and returns as if it had
    // written: the size the header promises is the proof, and the system says why it fell short.
    const QString whole = niftiFileComplete(plain.tempLocalPath());
    if (!whole.isEmpty()) {
        const QString cause = plain.whyNoRoomFor(348 + voxelBytes);
        failed(cause.isEmpty() ? whole : cause, true);
    }
    if (!plain.commit())
        failed(plain.errorString(), true);
}

} // namespace volio
