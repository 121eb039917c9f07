#include "scene/io/volume/MetaImageFiles.h"

#include "scene/io/ReadingRoom.h"
#include "scene/io/reader/ReaderLimits.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "itkMacro.h"

#include <algorithm>
#include <cctype>

namespace metaimage {

namespace {

    // A header is a few hundred bytes, a list a name a line.
    constexpr qint64 kLongestLine = 4096;

    // Whether a MetaImage boolean value says yes, as the library reads it: by its first letter.
    bool saysTrue(const QByteArray& value)
    {
        return value.startsWith('T') || value.startsWith('t') || value.startsWith('1');
    }

    // The name a numbered-file pattern that passed its check ("%d", "%03d" ...) gives `n`.
    QString numberedName(const QString& pattern, long long n)
    {
        const int at = int(pattern.indexOf(QLatin1Char('%')));
        int i = at + 1;
        const bool zeros = pattern[i] == QLatin1Char('0');
        i += zeros;
        const int width = pattern[i].isDigit() ? pattern[i++].digitValue() : 0;
        return pattern.left(at) + QStringLiteral("%1").arg(n, width, 10, QLatin1Char(zeros ? '0' : ' ')) +
               pattern.mid(i + 1);
    }

    // Where the library opens a voxel file the header names: a relative name after the header's
    // folder as it stands, blanks and all.
    QByteArray besideHeader(const std::string& file, const QByteArray& name)
    {
        if (name.startsWith('/'))
            return name;
        return QFile::encodeName(QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).absolutePath()) + '/' +
               name;
    }

    void checkRegular(const QByteArray& path)
    {
        const std::string why = readingroom::notRegularFile(path.toStdString());
        if (!why.empty())
            itkGenericExceptionMacro(<< "Cannot read " << path.constData() << ": " << why);
    }

} // namespace

HeaderText readHeaderText(const std::string& file)
{
    HeaderText text;
    QFile f(QFile::decodeName(QByteArray::fromStdString(file)));
    if (!f.open(QIODevice::ReadOnly))
        return text; // the reader reports it
    constexpr int kMaxDims = 10;
    int dimsLines = 0;
    int dims = 0;
    QList<QByteArray> sizes;
    bool sizesGiven = false;
    // A header is a few hundred bytes; what lies beyond 64 KiB is voxels.
    const QList<QByteArray> lines = f.read(64 * 1024).split('\n');
    auto refuse = [&](const std::string& why) { itkGenericExceptionMacro(<< "The header of " << file << " " << why); };
    auto wholeNumber = [](const QByteArray& value, long long lowest) {
        bool ok = false;
        const long long n = value.toLongLong(&ok);
        return ok && n >= lowest;
    };
    for (QByteArray raw : lines) {
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (raw.trimmed().isEmpty())
            continue;
        const bool isText = std::all_of(raw.begin(), raw.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u >= 0x20 && u < 0x7f) || u == '\t';
        });
        const int eq = raw.indexOf('=');
        const QByteArray key = eq < 0 ? QByteArray() : raw.left(eq).trimmed();
        const QByteArray value = raw.mid(eq + 1).trimmed();
        const bool keyIsWord = !key.isEmpty() && std::all_of(key.begin(), key.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        });
        if (!isText || !keyIsWord)
            refuse("holds a line that is not \"Key = Value\" text");
        // The reader copies keys and text values into fields of 255 bytes without a bound.
        if (key.size() > 254)
            refuse("holds a key of " + std::to_string(key.size()) + " bytes, more than the reader holds");
        if (value.size() > 254 && key != "ElementDataFile")
            refuse("gives " + key.toStdString() + " a value of " + std::to_string(value.size()) +
                   " bytes, more than the reader holds");
        // Voxels written as text make the library free a buffer it did not allocate.
        if (key == "BinaryData" && !saysTrue(value))
            refuse("gives BinaryData = \"" + value.toStdString() + "\": voxels written as text are not read");
        if ((key == "CompressedDataSize" || key == "HeaderSize") && !wholeNumber(value, key == "HeaderSize" ? -1 : 0))
            refuse("gives " + key.toStdString() + " = \"" + value.toStdString() + "\", not a byte count");
        if (key == "ElementNumberOfChannels" && !wholeNumber(value, 1))
            refuse("gives ElementNumberOfChannels = \"" + value.toStdString() + "\", not a count of at least 1");
        if (key == "CompressedData")
            text.compressed = saysTrue(value);
        else if (key == "CompressedDataSize")
            text.compressedClaim = value.toLongLong();
        if (key == "NDims") {
            ++dimsLines;
            bool ok = false;
            dims = value.toInt(&ok);
            if (!ok)
                dims = -1;
        } else if (key == "DimSize") {
            sizes = value.simplified().split(' ');
            sizesGiven = true;
        } else if (key == "ElementDataFile") {
            // The reader takes an empty name for a file of its own and then works out the
            // size of compressed voxels from a file that is not there.
            if (value.isEmpty())
                refuse("gives no ElementDataFile (\"LOCAL\" or a file name)");
            text.dataFile = value;
            break;
        }
    }
    if (dimsLines == 0)
        return text; // the reader reports the missing field
    if (dimsLines > 1 || dims < 1 || dims > kMaxDims)
        itkGenericExceptionMacro(<< "The header of " << file << " gives "
                                 << (dimsLines > 1 ? std::string("NDims more than once")
                                                   : "NDims = " + std::to_string(dims))
                                 << "; a MetaImage has 1 to " << kMaxDims << " dimensions");
    bool sizesOk = sizesGiven && sizes.size() >= dims;
    for (int i = 0; sizesOk && i < dims; ++i) {
        bool ok = false;
        const long long n = sizes[i].toLongLong(&ok);
        sizesOk = ok && n >= 1;
        if (sizesOk)
            text.sizes << n;
    }
    if (sizesGiven && !sizesOk)
        itkGenericExceptionMacro(<< "The header of " << file << " needs " << dims << " sizes of at least 1 in DimSize");
    if (!sizesOk)
        text.sizes.clear();
    text.dims = dims;
    return text;
}

QList<QByteArray> listedEntries(const std::string& file, long long maxListed)
{
    QList<QByteArray> listed;
    QFile f(QFile::decodeName(QByteArray::fromStdString(file)));
    if (!f.open(QIODevice::ReadOnly))
        return listed;
    bool listing = false;
    while (!f.atEnd() && (!listing || listed.size() < maxListed)) {
        QByteArray line = f.readLine(kLongestLine);
        if (listing) {
            while (!line.isEmpty() && (uchar(line.back()) < '!' || uchar(line.back()) > '~'))
                line.chop(1);
            listed << line;
            continue;
        }
        line = line.trimmed();
        const int eq = line.indexOf('=');
        const QByteArray key = line.left(std::max(eq, 0)).trimmed();
        const QByteArray value = line.mid(eq + 1).trimmed();
        if (key == "ElementDataFile" && value.split(' ').value(0) == "LIST")
            listing = true;
        else if (key == "ElementDataFile")
            break;
    }
    return listed;
}

void forEachVoxelFile(const std::string& file, const HeaderText& text, long long slices,
    const std::function<bool(const QByteArray& name)>& each)
{
    const QByteArray& dataName = text.dataFile;
    if (dataName.isEmpty() || dataName == "LOCAL")
        return;
    const QString name = QFile::decodeName(dataName);
    if (name.contains(QLatin1Char('%'))) {
        // Numbered voxel files: "<pattern> <first> <last> <step>". The MetaImage library
        // divides by the step without checking it, so a pattern without a step of its own
        // never reaches it.
        const QStringList parts = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool ok = parts.size() == 4;
        for (int i = 1; ok && i < 4; ++i)
            parts[i].toInt(&ok);
        if (!ok || parts[3].toInt() == 0)
            itkGenericExceptionMacro(<< "The numbered voxel files \"" << dataName.constData()
                                     << "\" need a first number, a last number and a step that is not 0");
        // The library prints each file's name from the pattern, after the header's folder,
        // into 255 bytes: one whole-number field, and room for the longest number.
        static const QRegularExpression oneNumber(QStringLiteral("^[^%]*%0?[0-9]?d[^%]*$"));
        const int longest = QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).absolutePath().size() +
                            int(parts[0].size()) + 12;
        if (!oneNumber.match(parts[0]).hasMatch() || longest > 254)
            itkGenericExceptionMacro(<< "The numbered voxel files \"" << dataName.constData()
                                     << "\" need a pattern with one number field (such as %03d) and a short name");
        // The files of the range, as many as the image has slices (one a slice).
        const long long last = parts[2].toInt(), step = parts[3].toInt();
        long long n = parts[1].toInt();
        for (long long named = 0; named < slices && (step > 0 ? n <= last : n >= last); ++named, n += step)
            if (!each(besideHeader(file, QFile::encodeName(numberedName(parts[0], n)))))
                return;
        return;
    }
    // "LIST", or "LIST 2D" and the like: the files' dimensions, which must be the slices'.
    static const QRegularExpression listOf(QStringLiteral("^LIST(?: +([0-9]+)D)? *$"));
    const QRegularExpressionMatch list = listOf.match(name);
    if (list.hasMatch()) {
        if (!list.captured(1).isEmpty() && int(list.captured(1).toUInt()) + 1 != text.dims)
            itkGenericExceptionMacro(<< "The voxel file list \"" << dataName.constData() << "\" of " << file
                                     << " names files of another dimension than the image's slices (" << text.dims - 1
                                     << "D)");
        const QList<QByteArray> listed = listedEntries(file, slices);
        for (int i = 0; i < listed.size(); ++i) {
            if (listed[i].isEmpty())
                itkGenericExceptionMacro(<< "The voxel file list of " << file << " has an empty entry (" << i + 1
                                         << " of " << slices << ")");
            if (!each(besideHeader(file, listed[i])))
                return;
        }
        return;
    }
    // The library takes any name that begins so for a list of files and, finding none after
    // the header, hands back voxels nobody wrote.
    if (name.startsWith(QLatin1String("LIST")))
        itkGenericExceptionMacro(<< "The voxel file name \"" << dataName.constData()
                                 << "\" begins with LIST, which the MetaImage library reads as a list of files"
                                 << " (\"./" << dataName.constData() << "\" names the file)");
    each(besideHeader(file, dataName));
}

std::vector<std::string> nameVoxelFiles(const std::string& file, bool& compressed)
{
    checkRegular(QByteArray::fromStdString(file));
    const HeaderText text = readHeaderText(file);
    compressed = text.compressed;
    std::vector<std::string> names;
    // A header the library will refuse (no dimensions, sizes or voxel file) names none: the
    // program reads it and says why.
    if (text.dims < 1 || text.sizes.size() != text.dims || text.dataFile.isEmpty())
        return names;
    const long long slices = text.sizes.back();
    const QString dataName = QFile::decodeName(text.dataFile);
    const bool manyFiles = dataName.contains(QLatin1Char('%')) || dataName.startsWith(QLatin1String("LIST"));
    // One file a slice, and no side is longer than a volume's (ReaderLimits.h): a header that
    // says more is refused before its names are counted out.
    if (manyFiles && slices > static_cast<long long>(readerio::kLargestSide))
        itkGenericExceptionMacro(<< "The header of " << file << " gives " << slices
                                 << " slices, each a voxel file of its own, more than a volume has ("
                                 << readerio::kLargestSide << ")");
    uint64_t nameBytes = 0;
    forEachVoxelFile(file, text, slices, [&](const QByteArray& name) {
        checkRegular(name);
        if (manyFiles && !QFileInfo::exists(QFile::decodeName(name)))
            itkGenericExceptionMacro(<< "Cannot read " << name.constData() << ": the voxel file does not exist");
        nameBytes += uint64_t(name.size()) + 8;
        // The names travel in the job, which holds 16 MiB.
        if (nameBytes > (uint64_t(8) << 20))
            itkGenericExceptionMacro(<< "The header of " << file
                                     << " names more voxel files than are read at once (8 MiB of names)");
        names.push_back(name.toStdString());
        return true;
    });
    if (manyFiles && static_cast<long long>(names.size()) < slices)
        itkGenericExceptionMacro(<< "The header of " << file << " names " << names.size() << " voxel files for its "
                                 << slices << " slices");
    return names;
}

} // namespace metaimage
