/*
 * Forwards each call to one owned safefile::Replacement, and the free helpers to safefile
 * functions, converting paths with QFile::encodeName and decodeName and messages with
 * fromLocal8Bit. A save is construction, writes or a library writing to tempLocalPath(), then
 * commit() or discard().
 */
#include "scene/model/FileReplacement.h"

#include "files/SafeReplacement.h"

#include <QFile>

#include <algorithm>

// An empty suffix encodes to an empty string, which the replacement then takes as the target's own
// suffix.
FileReplacement::FileReplacement(const QString& target, const QString& suffix)
    : file(std::make_unique<safefile::Replacement>(
          QFile::encodeName(target).toStdString(), QFile::encodeName(suffix).toStdString()))
{ }

FileReplacement::~FileReplacement() = default;

bool FileReplacement::isOpen() const { return file->isOpen(); }

QString FileReplacement::targetPath() const { return QFile::decodeName(QByteArray::fromStdString(file->targetPath())); }

QString FileReplacement::tempPath() const { return QFile::decodeName(QByteArray::fromStdString(file->tempPath())); }

std::string FileReplacement::tempLocalPath() const { return file->tempPath(); }

bool FileReplacement::write(const char* data, size_t size) { return file->write(data, size); }

QString FileReplacement::whyNoRoomFor(qint64 bytes) const
{
    // A negative size returns empty rather than becoming a huge unsigned count.
    return bytes < 0 ? QString() : QString::fromLocal8Bit(file->whyNoRoomFor(uint64_t(bytes)).c_str());
}

bool FileReplacement::commit() { return file->commit(); }

void FileReplacement::discard() { file->discard(); }

QString FileReplacement::errorString() const { return QString::fromLocal8Bit(file->errorString().c_str()); }

bool replaceFileContents(const QString& target, const QByteArray& bytes, QString* error)
{
    FileReplacement file(target);
    // The && skips commit() after a failed write; errorString() names the step that failed, and
    // destroying `file` removes the temporary file.
    if (file.write(bytes) && file.commit())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

QString whyNoRoomInFolder(const QString& folder, qint64 bytes)
{
    // A negative size is asked as 0.
    return QString::fromLocal8Bit(
        safefile::whyNoRoomIn(QFile::encodeName(folder).toStdString(), uint64_t(std::max<qint64>(bytes, 0))).c_str());
}

bool syncFolderEntries(const QString& folder, QString* error)
{
    std::string why;
    if (safefile::syncFolder(QFile::encodeName(folder).toStdString(), &why))
        return true;
    if (error)
        *error = QString::fromLocal8Bit(why.c_str());
    return false;
}

QString fileErrorText(int errorNumber) { return QString::fromLocal8Bit(safefile::writeErrorText(errorNumber).c_str()); }
