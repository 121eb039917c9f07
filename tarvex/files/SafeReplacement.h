#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Saving over a user's file without the risk of losing it, in plain C++ on POSIX calls (no Qt),
// for the library's FileReplacement and for the small static libraries below it.
//
// The new contents go to a temporary file in the target's folder (so the last step is one
// atomic rename), every write, the flush to disk and the close are checked, and only then is
// the temporary file renamed over the target. On any failure the earlier file stays byte for
// byte and the temporary file is removed.
//
// Before anything is written the target is checked, and refused (isOpen() false) when:
// - it is a link whose chain does not end (a loop, or more links than the system follows);
// - it exists and is not a plain file (a folder, device, pipe or socket): a file renamed over
//   it would take the node's place;
// - it is read-only: a file without a write bit for anyone, or one the user may not write, or
//   one on a read-only file system. The mode bits decide even for root, who may write any file:
//   a file marked read-only is not meant to change, whoever saves;
// - its folder is read-only in the same sense (no write bit for anyone, or not writable by the
//   user): the temporary file could not be made, and a root user must not save there either.
// A target that is a link, or a link to a link, is followed to the file at the end of the chain:
// that file is replaced, every link stays a link. A new file gets the permissions a plain create
// gives it; an existing one keeps its own permissions and, where the system allows, its owner
// and group (a user who may not give the file to its owner still keeps its group, when a member
// of it). After the rename the folder is brought to the disk too, so that the new name survives
// a power cut. Not thread-safe; one object per save.
namespace safefile {

class Replacement
{
public:
    // Checks the target and creates the temporary file "." + target name + ".saving-XXXXXX" +
    // `suffix` beside it. An empty `suffix` takes the target's last suffix (".nii", ".stl"), as
    // path-taking writers choose their format by it. isOpen() is false when the target is
    // refused or the temporary file cannot be created; errorString() says why.
    explicit Replacement(const std::string& target, const std::string& suffix = std::string());
    ~Replacement(); // removes the temporary file unless committed

    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    bool isOpen() const { return fd >= 0 || committed; }
    // The file replaced: the given path, or the end of its chain of links.
    const std::string& targetPath() const { return target; }
    const std::string& tempPath() const { return temp; }

    // Appends bytes to the temporary file; false (and every later write and commit false) when
    // any byte could not be written.
    bool write(const char* data, size_t size);

    // For a writer that stopped short without telling why (a library that reports a failed
    // write on the console only): the system's reason why the temporary file cannot grow to
    // `bytes`, found by reserving that much room for it ("the disk is full"); empty when the room
    // is there. Call it before commit() or discard(), never after.
    std::string whyNoRoomFor(uint64_t bytes) const;

    // Flushes the temporary file to disk, closes it and renames it over the target. False when
    // any step (or an earlier write) failed, or when the temporary file is gone (a library that
    // removes its output after an error); the target is then untouched and the temporary file
    // removed.
    bool commit();
    // Gives up: removes the temporary file, leaves the target alone.
    void discard();

    // Why the last step failed, in plain words (no file name).
    const std::string& errorString() const { return error; }

private:
    bool fail(const std::string& why);

    std::string target;
    std::string temp;
    int fd = -1;
    bool committed = false;
    bool failed = false;
    std::string error;
};

// Replaces `target` with `size` bytes at `data` through a Replacement. On failure returns false
// with `error` (when given) set to the reason; the earlier file stays as it was.
bool replaceContents(const std::string& target, const char* data, size_t size, std::string* error = nullptr);

// What a failed file operation's error number means for the user, in plain words: "the disk is
// full", "the file system is read-only", "no permission"; the system's own text for the rest.
std::string writeErrorText(int errorNumber);

// The system's reason, in plain words, why `folder` cannot take a new file of `bytes` bytes (no
// room, no file left to make, a quota used up), found by making one and reserving that much room
// for it (then removed); empty when it can, or when the reason is not one of the disk's.
std::string whyNoRoomIn(const std::string& folder, uint64_t bytes);

// Brings the entries of `folder` (a rename, a new or removed name in it) to the disk. True when
// done or when its file system does not sync folders; false with the reason in `error`.
bool syncFolder(const std::string& folder, std::string* error = nullptr);

} // namespace safefile
