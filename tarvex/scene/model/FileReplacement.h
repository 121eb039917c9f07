#pragma once

#include "TarvexExport.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>

namespace safefile {
class Replacement;
}

// Saving over a user's file without the risk of losing it: the library's face of
// safefile::Replacement (files/SafeReplacement.h), which says in full what is checked and
// refused. The new contents go to a temporary file in the target's folder, every write, the
// flush to disk and the close are checked, and only then is the temporary file renamed over
// the target. On any failure the earlier file stays byte for byte and the temporary file is
// removed. Nothing here logs: the caller writes its one line from errorString().
//
// Two ways to use it:
// - writers that take a path (the image and mesh libraries): write to tempLocalPath(), check
//   what the library wrote as far as its format allows, then commit();
// - text and byte writers: write() (or replaceFileContents for a whole buffer), then commit().
//
// Refused before anything is written (isOpen() false): a read-only file or folder (no write bit
// for anyone, even when root saves; or not writable by the user; or on a read-only file
// system), a folder, device or pipe of that name, and a chain of links that does not end. A
// link, or a link to a link, is followed: the file at the end of the chain is replaced, the
// links stay. A new file gets the permissions a plain create gives it; an existing one keeps
// its own. Not thread-safe; one object per save.
class TARVEX_EXPORT FileReplacement
{
public:
    // Checks the target and creates the temporary file "." + target name + ".saving-XXXXXX" +
    // `suffix` beside it. An empty `suffix` takes the target's last suffix (".nii", ".stl"), as
    // the path-taking writers choose their format by it. isOpen() is false when the target is
    // refused or the temporary file cannot be created; errorString() says why.
    explicit FileReplacement(const QString& target, const QString& suffix = QString());
    ~FileReplacement(); // removes the temporary file unless committed

    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    bool isOpen() const;
    // The file replaced: the given path, or the end of its chain of links.
    QString targetPath() const;
    QString tempPath() const;
    // The temporary path in the local 8-bit encoding, for the ITK and VTK writers.
    std::string tempLocalPath() const;

    // Appends bytes to the temporary file; false (and every later write and commit false)
    // when any byte could not be written.
    bool write(const char* data, size_t size);
    bool write(const QByteArray& bytes) { return write(bytes.constData(), size_t(bytes.size())); }

    // For a library writer that stopped short without telling why: the system's reason why the
    // temporary file cannot grow to `bytes` ("the disk is full"), or empty.
    QString whyNoRoomFor(qint64 bytes) const;

    // Flushes the temporary file to disk, closes it and renames it over the target. False
    // when any step (or an earlier write) failed, or when the temporary file is gone (a
    // library that removes its output after an error); the target is then untouched and the
    // temporary file removed.
    bool commit();
    // Gives up: removes the temporary file, leaves the target alone.
    void discard();

    // Why the last step failed, in plain words (no file name).
    QString errorString() const;

private:
    std::unique_ptr<safefile::Replacement> file;
};

// Replaces `target` with `bytes` through a FileReplacement. On failure returns false with
// `error` (when given) set to the reason; the earlier file stays as it was.
TARVEX_EXPORT bool replaceFileContents(const QString& target, const QByteArray& bytes, QString* error = nullptr);

// For writers that fill a folder of their own (the DICOM series): the system's reason, in plain
// words, why `folder` cannot take a new file of `bytes` bytes ("the disk is full", "the disk
// quota is used up"), found by making one; empty when it can.
TARVEX_EXPORT QString whyNoRoomInFolder(const QString& folder, qint64 bytes);
// Brings the entries of `folder` (a rename in it) to the disk; false with the reason in plain
// words. True on a file system that does not sync folders.
TARVEX_EXPORT bool syncFolderEntries(const QString& folder, QString* error = nullptr);
// A failed file operation's error number in plain words ("the disk is full", "no permission").
TARVEX_EXPORT QString fileErrorText(int errorNumber);
