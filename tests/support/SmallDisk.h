#pragma once

// A small tmpfs mounted on a folder for the length of a scope: a disk that fills up, or runs out
// of file nodes, for real rather than through a stand-in. Mounting needs root, as the tests run
// in CI; a mount that fails fails the test that asked for it:
//     SmallDisk disk(path, "size=64k");
//     ASSERT_TRUE(disk.mounted()) << disk.error();

#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mount.h>

namespace tarvex::test {

class SmallDisk
{
public:
    SmallDisk(const QString& at, const char* options)
        : at_(QFile::encodeName(at))
    {
        if (::mount("tmpfs", at_.constData(), "tmpfs", 0, options) == 0)
            mounted_ = true;
        else
            error_ = std::string("a small tmpfs is needed (run the tests as root): ") + std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted_)
            ::umount2(at_.constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    QByteArray at_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace tarvex::test
