#include "scene/model/FileReplacement.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString systemError(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Room for the ".saving-XXXXXX" tag and a suffix within the 255 bytes a name may have.
constexpr int kMaxBaseBytes = 200;

QString randomTag()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString tag;
    for (int i = 0; i < 6; ++i)
        tag += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof(letters) - 1))]);
    return tag;
}

} // namespace

FileReplacement::FileReplacement(const QString& path, const QString& suffix)
    : target(path)
{
    const QFileInfo given(path);
    if (given.isSymLink() && !given.symLinkTarget().isEmpty())
        target = given.symLinkTarget();
    const QFileInfo info(target);
    QString base = info.fileName();
    while (QFile::encodeName(base).size() > kMaxBaseBytes)
        base.chop(1);
    QString tail = suffix;
    if (tail.isEmpty() && !info.suffix().isEmpty())
        tail = QLatin1Char('.') + info.suffix();

    struct stat existing;
    const bool found = ::stat(QFile::encodeName(target).constData(), &existing) == 0;
    const bool exists = found && S_ISREG(existing.st_mode);
    if (found && !exists && !S_ISDIR(existing.st_mode)) {
        // A device, pipe or socket: a file renamed over it would take the node's place, and a
        // library handed its path may remove it after a failed write.
        fail(QStringLiteral("it is not a plain file"));
        return;
    }

    int err = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = info.absolutePath() + QStringLiteral("/.") + base + QStringLiteral(".saving-") + randomTag() + tail;
        tempLocal = QFile::encodeName(temp);
        // 0666 before the umask, as a plain create would make the file.
        fd = ::open(tempLocal.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        err = errno;
        if (fd < 0 && err != EEXIST)
            break;
    }
    if (fd < 0) {
        fail(QStringLiteral("cannot create a file in the folder %1: %2").arg(info.absolutePath(), systemError(err)));
        temp.clear();
        tempLocal.clear();
        return;
    }
    if (exists)
        (void)::fchmod(fd, existing.st_mode & 07777);
}

FileReplacement::~FileReplacement() { discard(); }

std::string FileReplacement::tempLocalPath() const { return tempLocal.toStdString(); }

bool FileReplacement::fail(const QString& why)
{
    if (!failed) {
        failed = true;
        error = why;
    }
    return false;
}

bool FileReplacement::write(const char* data, size_t size)
{
    if (failed || fd < 0)
        return false;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(systemError(errno));
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

bool FileReplacement::commit()
{
    if (committed)
        return true;
    if (failed || fd < 0) {
        discard();
        return false;
    }
    const int own = fd;
    fd = -1;
    if (::close(own) != 0) {
        fail(systemError(errno));
        discard();
        return false;
    }
    // Opened again by name: a library that wrote through the path may have made a new file.
    const int check = ::open(tempLocal.constData(), O_RDONLY | O_CLOEXEC);
    if (check < 0) {
        fail(errno == ENOENT ? QStringLiteral("the new file was removed before it was complete") : systemError(errno));
        discard();
        return false;
    }
    struct stat st;
    const bool regular = ::fstat(check, &st) == 0 && S_ISREG(st.st_mode);
    // The data must be on the disk before the name points at it, or a crash could leave an
    // empty file where the old one was.
    const bool synced = regular && ::fsync(check) == 0;
    const int syncErr = errno;
    const bool closed = ::close(check) == 0;
    if (!regular || !synced || !closed) {
        fail(!regular ? QStringLiteral("the new file is not a plain file") : systemError(syncErr));
        discard();
        return false;
    }
    if (::rename(tempLocal.constData(), QFile::encodeName(target).constData()) != 0) {
        fail(systemError(errno));
        discard();
        return false;
    }
    committed = true;
    return true;
}

void FileReplacement::discard()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!committed && !tempLocal.isEmpty()) {
        ::unlink(tempLocal.constData());
        tempLocal.clear();
    }
}

bool replaceFileContents(const QString& target, const QByteArray& bytes, QString* error)
{
    FileReplacement file(target);
    if (file.write(bytes) && file.commit())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}
