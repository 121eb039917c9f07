#include "files/SafeReplacement.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace safefile {

namespace {

    // Room for the ".saving-XXXXXX" tag and a suffix within the 255 bytes a name may have.
    constexpr size_t kMaxBaseBytes = 200;
    // As many links as the system itself follows in one path before it gives up (ELOOP).
    constexpr int kMaxLinks = 40;

    std::string randomTag(std::mt19937& random)
    {
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        std::uniform_int_distribution<int> pick(0, int(sizeof(letters)) - 2);
        std::string tag;
        for (int i = 0; i < 6; ++i)
            tag += letters[pick(random)];
        return tag;
    }

    // The folder part of `path` with its final slash ("" for a bare name, "/" for a name at the
    // root).
    std::string folderPrefix(const std::string& path)
    {
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    }

    std::string folderOf(const std::string& path)
    {
        const std::string prefix = folderPrefix(path);
        if (prefix.empty())
            return ".";
        return prefix.size() == 1 ? prefix : prefix.substr(0, prefix.size() - 1);
    }

    std::string readLink(const std::string& path)
    {
        std::string buffer(256, '\0');
        for (;;) {
            const ssize_t n = ::readlink(path.c_str(), &buffer[0], buffer.size());
            if (n < 0)
                return std::string();
            if (size_t(n) < buffer.size())
                return buffer.substr(0, size_t(n));
            buffer.resize(buffer.size() * 2);
        }
    }

    // The end of the chain of links that starts at `path` (`path` itself when it is no link,
    // whether or not it exists). Empty when the chain does not end.
    std::string endOfLinks(const std::string& path)
    {
        std::string current = path;
        for (int hop = 0; hop <= kMaxLinks; ++hop) {
            struct stat st;
            if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
                return current;
            const std::string to = readLink(current);
            if (to.empty())
                return current;
            // A relative link is relative to the folder the link is in.
            current = to[0] == '/' ? to : folderPrefix(current) + to;
        }
        return std::string();
    }

    // Empty when the user may change the file or folder `path` with status `st`, else why not.
    // The mode bits come first: root passes every access check, but a file or folder marked
    // read-only for everyone is not meant to change, whoever saves.
    std::string readOnlyReason(const std::string& path, const struct stat& st, bool folder)
    {
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return folder ? "the folder is read-only" : "the file is read-only";
        if (::faccessat(AT_FDCWD, path.c_str(), folder ? W_OK | X_OK : W_OK, AT_EACCESS) == 0)
            return std::string();
        if (errno == EROFS)
            return "the file system is read-only";
        if (errno == EACCES || errno == EPERM)
            return folder ? "no permission to write in the folder" : "no permission to change the file";
        return std::string(); // anything else shows when the file is made
    }

    // The plain words of an error that tells of the disk; empty for any other.
    std::string diskReason(int errorNumber)
    {
        if (errorNumber == ENOSPC || errorNumber == EDQUOT || errorNumber == EFBIG || errorNumber == EIO)
            return writeErrorText(errorNumber);
        return std::string();
    }

} // namespace

std::string writeErrorText(int errorNumber)
{
    switch (errorNumber) {
    case ENOSPC:
        return "the disk is full";
    case EDQUOT:
        return "the disk quota is used up";
    case EROFS:
        return "the file system is read-only";
    case EACCES:
    case EPERM:
        return "no permission";
    case EFBIG:
        return "the file would be larger than the system allows";
    case EIO:
        return "the disk reported an input/output error";
    default:
        return std::strerror(errorNumber);
    }
}

Replacement::Replacement(const std::string& path, const std::string& suffix)
    : target(endOfLinks(path))
{
    if (target.empty()) {
        target = path;
        fail("the link leads round in a circle or through too many links");
        return;
    }
    const std::string prefix = folderPrefix(target);
    const std::string folder = folderOf(target);
    std::string base = target.substr(prefix.size());
    if (base.size() > kMaxBaseBytes) {
        // Cut on a character boundary of UTF-8.
        base.resize(kMaxBaseBytes);
        while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80)
            base.pop_back();
        if (!base.empty() && static_cast<unsigned char>(base.back()) >= 0xC0)
            base.pop_back();
    }
    std::string tail = suffix;
    const size_t dot = target.rfind('.');
    if (tail.empty() && dot != std::string::npos && dot >= prefix.size() && dot + 1 < target.size())
        tail = target.substr(dot);

    struct stat existing;
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists) {
        if (S_ISDIR(existing.st_mode)) {
            fail("a folder of that name exists");
            return;
        }
        if (!S_ISREG(existing.st_mode)) {
            // A device, pipe or socket: a file renamed over it would take the node's place, and
            // a library handed its path may remove it after a failed write.
            fail("it is not a plain file");
            return;
        }
        const std::string why = readOnlyReason(target, existing, false);
        if (!why.empty()) {
            fail(why);
            return;
        }
    }
    struct stat folderStatus;
    if (::stat(folder.c_str(), &folderStatus) == 0 && S_ISDIR(folderStatus.st_mode)) {
        const std::string why = readOnlyReason(folder, folderStatus, true);
        if (!why.empty()) {
            fail(why);
            return;
        }
    }

    std::mt19937 random(std::random_device {}());
    int err = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = prefix + "." + base + ".saving-" + randomTag(random) + tail;
        // 0666 before the umask, as a plain create would make the file.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        err = errno;
        if (fd < 0 && err != EEXIST)
            break;
    }
    if (fd < 0) {
        fail("cannot create a file in the folder " + folder + ": " + writeErrorText(err));
        temp.clear();
        return;
    }
    if (exists) {
        // Root saving another user's file leaves it theirs. Anyone else cannot give a file away,
        // but may keep its group when a member of it: the file stays shared with the group.
        if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
            if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno == EPERM)
                (void)::fchown(fd, uid_t(-1), existing.st_gid);
        }
        // After the owner: a change of owner by anyone but root clears the set-id bits.
        (void)::fchmod(fd, existing.st_mode & 07777);
    }
}

Replacement::~Replacement() { discard(); }

bool Replacement::fail(const std::string& why)
{
    if (!failed) {
        failed = true;
        error = why;
    }
    return false;
}

bool Replacement::write(const char* data, size_t size)
{
    if (failed || fd < 0)
        return false;
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(writeErrorText(errno));
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

std::string Replacement::whyNoRoomFor(uint64_t bytes) const
{
    if (temp.empty() || committed)
        return std::string();
    // A library may have removed its output after the failure: the room is then tried with a
    // file of the same name, removed again at once.
    int file = ::open(temp.c_str(), O_WRONLY | O_CLOEXEC);
    const bool madeAgain = file < 0 && errno == ENOENT;
    if (madeAgain)
        file = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0)
        return std::string();
    const int err = ::posix_fallocate(file, 0, off_t(bytes));
    ::close(file);
    if (madeAgain)
        ::unlink(temp.c_str());
    // Only the reasons that tell of the disk; a file system without reservations says nothing.
    return diskReason(err);
}

std::string whyNoRoomIn(const std::string& folder, uint64_t bytes)
{
    std::mt19937 random(std::random_device {}());
    int file = -1;
    std::string probe;
    for (int attempt = 0; attempt < 100 && file < 0; ++attempt) {
        probe = folder + "/.tarvex-room-" + randomTag(random);
        file = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file < 0 && errno != EEXIST)
            return diskReason(errno); // no file left to make: ENOSPC too
    }
    if (file < 0)
        return std::string();
    const int err = bytes > 0 ? ::posix_fallocate(file, 0, off_t(bytes)) : 0;
    ::close(file);
    ::unlink(probe.c_str());
    return diskReason(err);
}

bool syncFolder(const std::string& folder, std::string* error)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = writeErrorText(errno);
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    // Some file systems have nothing to sync for a folder and say so.
    if (synced || err == EINVAL || err == EROFS)
        return true;
    if (error)
        *error = writeErrorText(err);
    return false;
}

bool Replacement::commit()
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
        fail(writeErrorText(errno));
        discard();
        return false;
    }
    // Opened again by name: a library that wrote through the path may have made a new file.
    const int check = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (check < 0) {
        fail(errno == ENOENT ? "the new file was removed before it was complete" : writeErrorText(errno));
        discard();
        return false;
    }
    struct stat st;
    const bool regular = ::fstat(check, &st) == 0 && S_ISREG(st.st_mode);
    // The data must be on the disk before the name points at it, or a crash could leave an empty
    // file where the old one was.
    const bool synced = regular && ::fsync(check) == 0;
    const int syncErr = errno;
    const bool closed = ::close(check) == 0;
    if (!regular || !synced || !closed) {
        fail(!regular ? "the new file is not a plain file" : writeErrorText(syncErr));
        discard();
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        fail(writeErrorText(errno));
        discard();
        return false;
    }
    committed = true;
    // The rename is in the folder, not in the file: without this a power cut can take the new
    // name back. The file is replaced either way, so a folder that cannot be synced fails
    // nothing.
    (void)syncFolder(folderOf(target));
    return true;
}

void Replacement::discard()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (!committed && !temp.empty()) {
        ::unlink(temp.c_str());
        temp.clear();
    }
}

bool replaceContents(const std::string& target, const char* data, size_t size, std::string* error)
{
    Replacement file(target);
    if (file.write(data, size) && file.commit())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

} // namespace safefile
