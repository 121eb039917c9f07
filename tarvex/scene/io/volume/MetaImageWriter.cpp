#include "scene/io/volume/MetaImageWriter.h"

#include "scene/io/ModelReaders.h"
#include "scene/model/FileReplacement.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include "itkImage.h"
#include "itkMatrix.h"

#include <algorithm>

#include <sys/stat.h>

namespace volio {

namespace {

    QByteArray numbers(const double* values, int count)
    {
        QByteArray line;
        for (int i = 0; i < count; ++i) {
            if (i)
                line += ' ';
            // Seventeen digits give back the very double; QByteArray::number ignores the locale.
            line += QByteArray::number(values[i], 'g', 17);
        }
        return line;
    }

    // The reader takes the lines up to ElementDataFile as printable text, and a name with "%" as
    // a pattern of numbered files.
    bool headerCanName(const QByteArray& name)
    {
        return !name.isEmpty() && !name.contains('%') && std::all_of(name.begin(), name.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x7f;
        });
    }

    // The one voxel file the MetaImage header at `headerPath` names, through its folder when
    // the name is relative; empty when there is no such header, or it keeps its voxels itself
    // or names a list or numbered files. A header is a few hundred bytes; a file that is no
    // header names nothing.
    QString voxelFileNamedBy(const QString& headerPath)
    {
        const QFileInfo header(headerPath);
        QFile file(headerPath);
        if (!header.isFile() || !file.open(QIODevice::ReadOnly))
            return QString();
        for (const QByteArray& line : file.read(64 * 1024).split('\n')) {
            const int eq = line.indexOf('=');
            if (eq < 0 || line.left(eq).trimmed() != "ElementDataFile")
                continue;
            const QByteArray value = line.mid(eq + 1).trimmed();
            if (value.isEmpty() || value == "LOCAL" || value.startsWith("LIST") || value.contains('%'))
                return QString();
            const QString name = QFile::decodeName(value);
            return QDir::isAbsolutePath(name) ? name : QDir(header.absolutePath()).filePath(name);
        }
        return QString();
    }

    // Whether the two names reach one file.
    bool sameFile(const QString& a, const QString& b)
    {
        struct stat sa;
        struct stat sb;
        return ::stat(QFile::encodeName(a).constData(), &sa) == 0 &&
               ::stat(QFile::encodeName(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }

    // How many names after "<name>.raw" a save tries for its voxels before it gives up.
    constexpr int kVoxelNameTries = 999;

    // The voxel file a save of the header `headerPath` writes: metaImageVoxelPath, unless a file
    // of that name exists that the header being replaced does not name. That file belongs to
    // something else (another program's voxels, a header saved elsewhere), and a save replaces
    // only what it made or what it replaces names; the voxels then go to the first of
    // "<name>_1.raw", "<name>_2.raw", ... that is free or that the replaced header names.
    // Empty when every one of them is taken.
    QString voxelPathToWrite(const QString& headerPath)
    {
        const QString usual = metaImageVoxelPath(headerPath);
        const QString named = voxelFileNamedBy(headerPath);
        const QString base = QDir(QFileInfo(headerPath).path()).filePath(modelObjectName(headerPath));
        for (int n = 0; n <= kVoxelNameTries; ++n) {
            const QString path = n == 0 ? usual : base + QStringLiteral("_%1.raw").arg(n);
            const QFileInfo info(path);
            // A folder is named as such by the save's own check; a dangling link is taken too.
            if (n == 0 && info.isDir())
                return path;
            if (!info.exists() && !info.isSymLink())
                return path;
            if (!named.isEmpty() && sameFile(path, named))
                return path;
        }
        return QString();
    }

} // namespace

QString metaImageVoxelPath(const QString& headerPath)
{
    const QFileInfo header(headerPath);
    return QDir(header.path()).filePath(modelObjectName(headerPath) + QStringLiteral(".raw"));
}

QString savedFilesText(const QString& path)
{
    const QString file = QStringLiteral("\"%1\"").arg(QFileInfo(path).absoluteFilePath());
    if (modelFileKind(path) != ModelFileKind::MetaImageVolume)
        return file;
    return QStringLiteral("%1 and its voxels \"%2\"").arg(file, QFileInfo(metaImageVoxelPath(path)).absoluteFilePath());
}

QString writeMetaImage(
    const VolumeImageType* image, const DirectionMatrix& direction, const QString& headerPath, QString* written)
{
    const auto failed = [](const QString& file, const QString& why, bool earlierKept) {
        return QStringLiteral("Could not write %1: %2%3")
            .arg(file, why,
                earlierKept && QFileInfo(file).isFile() ? QStringLiteral("; the earlier file is kept") : QString());
    };
    const QString usualPath = metaImageVoxelPath(headerPath);
    const QString voxelPath = voxelPathToWrite(headerPath);
    if (voxelPath.isEmpty())
        return failed(headerPath,
            QStringLiteral("\"%1\" and the %2 names after it for its voxels (\"%3\" ...) are taken by files that "
                           "no header replaced here names; nothing was written")
                .arg(QFileInfo(usualPath).fileName())
                .arg(kVoxelNameTries)
                .arg(QFileInfo(usualPath).completeBaseName() + QStringLiteral("_1.raw")),
            false);
    const QByteArray voxelName = QFile::encodeName(QFileInfo(voxelPath).fileName());
    if (!headerCanName(voxelName))
        return failed(headerPath,
            QStringLiteral("a MetaImage header names its voxel file \"%1\" in printable ASCII without \"%\"; "
                           "choose such a name or save as .nii.gz")
                .arg(QFileInfo(voxelPath).fileName()),
            false);
    for (const QString& file : {headerPath, voxelPath})
        if (QFileInfo(file).isDir())
            return failed(file, QStringLiteral("a folder of that name exists"), false);

    const auto size = image->GetBufferedRegion().GetSize();
    const qint64 voxelBytes = qint64(image->GetBufferedRegion().GetNumberOfPixels()) * qint64(sizeof(short));

    QByteArray header;
    const auto line = [&](const char* key, const QByteArray& value) {
        header += key;
        header += " = ";
        header += value;
        header += '\n';
    };
    double columns[9];
    for (int axis = 0; axis < 3; ++axis)
        for (int row = 0; row < 3; ++row)
            columns[axis * 3 + row] = direction(row, axis);
    const double sizes[3] = {double(size[0]), double(size[1]), double(size[2])};
    const double zero[3] = {0, 0, 0};
    line("ObjectType", "Image");
    line("NDims", "3");
    line("BinaryData", "True");
    line("BinaryDataByteOrderMSB", Q_BYTE_ORDER == Q_BIG_ENDIAN ? "True" : "False");
    line("CompressedData", "False");
    // Each axis's direction in turn, as the image library reads the matrix back.
    line("TransformMatrix", numbers(columns, 9));
    line("Offset", numbers(image->GetOrigin().GetDataPointer(), 3));
    line("CenterOfRotation", numbers(zero, 3));
    line("ElementSpacing", numbers(image->GetSpacing().GetDataPointer(), 3));
    line("DimSize", numbers(sizes, 3));
    line("ElementType", "MET_SHORT");
    // The format reads a name that starts with "LIST" as a list of files, and drops the spaces
    // a name starts with (" lead.raw" would be read as "lead.raw", another file's voxels); the
    // same file named through its folder is read as itself.
    line("ElementDataFile", voxelName.startsWith("LIST") || voxelName.startsWith(' ') ? "./" + voxelName : voxelName);

    // Both files are made whole beside their targets before either is moved into place.
    FileReplacement voxels(voxelPath, QStringLiteral(".raw"));
    if (!voxels.isOpen())
        return failed(voxelPath, voxels.errorString(), false);
    FileReplacement text(headerPath, QStringLiteral(".mhd"));
    if (!text.isOpen())
        return failed(headerPath, text.errorString(), false);
    if (!voxels.write(reinterpret_cast<const char*>(image->GetBufferPointer()), size_t(voxelBytes))) {
        const QString cause = voxels.whyNoRoomFor(voxelBytes);
        return failed(voxelPath, cause.isEmpty() ? voxels.errorString() : cause, true);
    }
    if (!text.write(header))
        return failed(headerPath, text.errorString(), true);
    if (!voxels.commit())
        return failed(voxelPath, voxels.errorString(), true);
    if (!text.commit())
        return QStringLiteral("Could not write %1: %2; its voxels were written to %3")
            .arg(headerPath, text.errorString(), voxelPath);
    if (written) {
        *written = QStringLiteral("\"%1\" and its voxels \"%2\"")
                       .arg(QFileInfo(headerPath).absoluteFilePath(), QFileInfo(voxelPath).absoluteFilePath());
        if (voxelPath != usualPath)
            *written += QStringLiteral(" (\"%1\" was left as it was: no header replaced here names it)")
                            .arg(QFileInfo(usualPath).absoluteFilePath());
    }
    return QString();
}

} // namespace volio
