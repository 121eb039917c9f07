#pragma once

// The places a save may be pointed at that must not lose or change what is there: a read-only
// file, a file in a read-only folder, links and a link to a link (followed to their file, which
// is replaced; the links stay), a loop of links, a link that leads nowhere yet, a pipe. Every
// saver runs the same table: makeSaveTargets() builds each case in a folder of its own, the
// saver is handed `path`, checkSaveTarget() says what is wrong with the folder afterwards.
//
// "Read-only" is by the mode bits, so the table means the same when the tests run as root (who
// may write any file): a file or folder without a write bit for anyone is not to be changed.
// Plain C++ and POSIX (no Qt), for the programs without the library too.

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarvex::test {

struct SaveTarget
{
    std::string name;                // the case, for messages
    std::string path;                // what the saver is given
    std::string file;                // the file at the end of any links: replaced or kept
    bool replaced = false;           // the save must succeed (else it must be refused)
    std::string reason;              // words a refusal must give, in its error or log line
    std::vector<std::string> links;  // what must still be a link afterwards
    std::string folder;              // the case's own folder
    std::vector<std::string> unlock; // folders made read-only, writable again when checked
    bool pipe = false;               // `file` is a pipe and must stay one
    mode_t mode = 0;                 // the plain file's permissions before, kept after; 0: no file
};

inline const std::string kOldSaveBytes = "old contents that no saver writes\n";

inline bool writeSaveFixture(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return bool(out.flush());
}

inline std::string readSaveFixture(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<unreadable>");
}

// The cases under `root` (an existing, writable folder), for files whose names end in `suffix`
// (the path-taking writers choose their format by it). Empty when a fixture could not be made.
inline std::vector<SaveTarget> makeSaveTargets(const std::string& root, const std::string& suffix)
{
    std::vector<SaveTarget> cases;
    bool ok = true;
    int index = 0;
    const auto add = [&](const char* name) -> SaveTarget& {
        SaveTarget t;
        t.name = name;
        t.folder = root + "/case" + std::to_string(index++);
        ok = ok && ::mkdir(t.folder.c_str(), 0755) == 0;
        cases.push_back(t);
        return cases.back();
    };
    const auto file = [&](SaveTarget& t, mode_t mode) {
        ok = ok && writeSaveFixture(t.file, kOldSaveBytes) && ::chmod(t.file.c_str(), mode) == 0;
        t.mode = mode;
    };
    const auto folder = [&](const std::string& path) { ok = ok && ::mkdir(path.c_str(), 0755) == 0; };
    const auto link = [&](const std::string& to, const std::string& at) {
        ok = ok && ::symlink(to.c_str(), at.c_str()) == 0;
    };

    {
        SaveTarget& t = add("read-only file");
        t.path = t.file = t.folder + "/kept" + suffix;
        file(t, 0444);
        t.reason = "read-only";
    }
    {
        SaveTarget& t = add("file in a read-only folder");
        folder(t.folder + "/locked");
        t.path = t.file = t.folder + "/locked/kept" + suffix;
        file(t, 0644);
        ok = ok && ::chmod((t.folder + "/locked").c_str(), 0555) == 0;
        t.unlock = {t.folder + "/locked"};
        t.reason = "read-only";
    }
    {
        SaveTarget& t = add("new file in a read-only folder");
        folder(t.folder + "/locked");
        t.path = t.file = t.folder + "/locked/new" + suffix;
        ok = ok && ::chmod((t.folder + "/locked").c_str(), 0555) == 0;
        t.unlock = {t.folder + "/locked"};
        t.reason = "read-only";
    }
    {
        SaveTarget& t = add("link");
        folder(t.folder + "/real");
        t.file = t.folder + "/real/data" + suffix;
        file(t, 0644);
        t.path = t.folder + "/link" + suffix;
        link("real/data" + suffix, t.path);
        t.links = {t.path};
        t.replaced = true;
    }
    {
        // An absolute link to a relative one in another folder: the relative one is read from
        // its own folder, not the first link's.
        SaveTarget& t = add("link to a link");
        folder(t.folder + "/real");
        folder(t.folder + "/sub");
        t.file = t.folder + "/real/data" + suffix;
        file(t, 0640);
        link("../real/data" + suffix, t.folder + "/sub/inner" + suffix);
        t.path = t.folder + "/outer" + suffix;
        link(t.folder + "/sub/inner" + suffix, t.path);
        t.links = {t.path, t.folder + "/sub/inner" + suffix};
        t.replaced = true;
    }
    {
        SaveTarget& t = add("link to a file not there yet");
        folder(t.folder + "/real");
        t.file = t.folder + "/real/new" + suffix;
        t.path = t.folder + "/link" + suffix;
        link("real/new" + suffix, t.path);
        t.links = {t.path};
        t.replaced = true;
    }
    {
        SaveTarget& t = add("link to a read-only file");
        t.file = t.folder + "/kept" + suffix;
        file(t, 0444);
        t.path = t.folder + "/link" + suffix;
        link("kept" + suffix, t.path);
        t.links = {t.path};
        t.reason = "read-only";
    }
    {
        SaveTarget& t = add("links in a loop");
        t.path = t.file = t.folder + "/a" + suffix;
        link("b" + suffix, t.path);
        link("a" + suffix, t.folder + "/b" + suffix);
        t.links = {t.path, t.folder + "/b" + suffix};
        t.reason = "circle";
    }
    {
        SaveTarget& t = add("pipe");
        t.path = t.file = t.folder + "/pipe" + suffix;
        ok = ok && ::mkfifo(t.file.c_str(), 0644) == 0;
        t.pipe = true;
        t.reason = "not a plain file";
    }
    {
        SaveTarget& t = add("link to a pipe");
        t.file = t.folder + "/pipe" + suffix;
        ok = ok && ::mkfifo(t.file.c_str(), 0644) == 0;
        t.path = t.folder + "/link" + suffix;
        link("pipe" + suffix, t.path);
        t.links = {t.path};
        t.pipe = true;
        t.reason = "not a plain file";
    }
    if (!ok)
        cases.clear();
    return cases;
}

// What the save left that it must not have: a refused save changed the file (or made one), a
// save that should have replaced the file did not, a link is no longer a link, a temporary file
// was left beside. Empty when all is well. Makes the case's read-only folders writable again.
inline std::string checkSaveTarget(const SaveTarget& t, bool returned)
{
    std::string wrong;
    const auto add = [&wrong](const std::string& what) { wrong += (wrong.empty() ? "" : "; ") + what; };
    if (returned != t.replaced)
        add(returned ? "the save said it succeeded" : "the save failed");
    struct stat st;
    const bool there = ::lstat(t.file.c_str(), &st) == 0;
    if (t.pipe) {
        if (!there || !S_ISFIFO(st.st_mode))
            add("the pipe is gone");
    } else if (t.replaced) {
        if (!there || !S_ISREG(st.st_mode))
            add("no plain file at the end of the links");
        else if (readSaveFixture(t.file) == kOldSaveBytes)
            add("the file was not replaced");
    } else if (t.mode == 0) {
        if (there && !S_ISLNK(st.st_mode))
            add("a file was made");
    } else if (!there || !S_ISREG(st.st_mode) || readSaveFixture(t.file) != kOldSaveBytes) {
        add("the file was changed");
    }
    if (t.mode != 0 && there && S_ISREG(st.st_mode) && (st.st_mode & 07777) != t.mode)
        add("the file's permissions changed");
    for (const std::string& link : t.links)
        if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            add(link + " is no longer a link");
    for (const std::string& folder : t.unlock)
        ::chmod(folder.c_str(), 0755);

    // Nothing left beside: no temporary file anywhere in the case's folders.
    std::vector<std::string> folders {t.folder};
    while (!folders.empty()) {
        const std::string folder = folders.back();
        folders.pop_back();
        DIR* d = ::opendir(folder.c_str());
        if (!d)
            continue;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = folder + "/" + name;
            if (name.find(".saving-") != std::string::npos)
                add("left beside: " + path);
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                folders.push_back(path);
        }
        ::closedir(d);
    }
    return wrong;
}

} // namespace tarvex::test
