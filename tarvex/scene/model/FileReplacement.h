#pragma once

#include "TarvexExport.h"

#include <QByteArray>
#include <QString>

#include <string>

// Saving over a user's file without the risk of losing it. The new contents go to a temporary
// file in the target's folder (so the last step is one atomic rename), every write, the flush
// to disk and the close are checked, and only then is the temporary file renamed over the
// target. On any failure the earlier file stays byte for byte and the temporary file is
// removed. Nothing here logs: the caller writes its one line from errorString().
//
// Two ways to use it:
// - writers that take a path (the image and mesh libraries): write to tempLocalPath(), check
//   what the library wrote as far as its format allows, then commit();
// - text and byte writers: write() (or replaceFileContents for a whole buffer), then commit().
//
// A target that is a link is resolved: the file it points to is replaced, the link stays. A
// new file gets the permissions a plain create gives it; an existing one keeps its own. A
// target that exists and is neither a plain file nor a folder (a device, a pipe) is refused:
// isOpen() is false.
// Not thread-safe; one object per save.
class TARVEX_EXPORT FileReplacement
{
public:
    // Creates the temporary file "." + target name + ".saving-XXXXXX" + `suffix` beside the
    // target. An empty `suffix` takes the target's last suffix (".nii", ".stl"), as the
    // path-taking writers choose their format by it. isOpen() is false when it cannot be
    // created (no such folder, no write permission); errorString() says why.
    explicit FileReplacement(const QString& target, const QString& suffix = QString());
    ~FileReplacement(); // removes the temporary file unless committed

    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    bool isOpen() const { return fd >= 0 || committed; }
    const QString& targetPath() const { return target; }
    const QString& tempPath() const { return temp; }
    // The temporary path in the local 8-bit encoding, for the ITK and VTK writers.
    std::string tempLocalPath() const;

    // Appends bytes to the temporary file; false (and every later write and commit false)
    // when any byte could not be written.
    bool write(const char* data, size_t size);
    bool write(const QByteArray& bytes) { return write(bytes.constData(), size_t(bytes.size())); }

    // Flushes the temporary file to disk, closes it and renames it over the target. False
    // when any step (or an earlier write) failed, or when the temporary file is gone (a
    // library that removes its output after an error); the target is then untouched and the
    // temporary file removed.
    bool commit();
    // Gives up: removes the temporary file, leaves the target alone.
    void discard();

    // Why the last step failed, in plain words (no file name).
    const QString& errorString() const { return error; }

private:
    bool fail(const QString& why);

    QString target;
    QString temp;
    QByteArray tempLocal;
    int fd = -1;
    bool committed = false;
    bool failed = false;
    QString error;
};

// Replaces `target` with `bytes` through a FileReplacement. On failure returns false with
// `error` (when given) set to the reason; the earlier file stays as it was.
TARVEX_EXPORT bool replaceFileContents(const QString& target, const QByteArray& bytes, QString* error = nullptr);
