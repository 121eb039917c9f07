#include "scene/io/reader/ProgramHoldings.h"

#include "scene/io/MemoryGroups.h"
#include "scene/io/reader/ProgramLife.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace readerio {

namespace {

    std::atomic<uint64_t> budgetOverride {0};
    constexpr int kWatchMs = 50;
    // Page tables of this much or more are named in the line that ends a program (a reader's own
    // hold well under 1 MB).
    constexpr uint64_t kNamedPageTables = uint64_t(16) << 20;

    // AddressSanitizer (and ThreadSanitizer) reserve address space for their allocators and
    // shadow as the program runs, far past anything a limit on it could allow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool kSanitizerReservesAddresses = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    constexpr bool kSanitizerReservesAddresses = true;
#else
    constexpr bool kSanitizerReservesAddresses = false;
#endif
#else
    constexpr bool kSanitizerReservesAddresses = false;
#endif

    // The addresses the C library's allocator reserves for the arenas of the program's threads
    // (64 MiB each, reserved whole, for the main thread, the pools' at most 16 and a few more).
    constexpr uint64_t kArenaRoom = uint64_t(2) << 30;

    // The "<name>: <n> kB" fields of a /proc file (meminfo, status), in bytes; 0 when missing.
    std::map<std::string, uint64_t> kilobyteFields(const std::string& path, std::initializer_list<const char*> names)
    {
        std::map<std::string, uint64_t> out;
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::ReadOnly))
            return out;
        const QByteArray all = file.readAll();
        for (const QByteArray& line : all.split('\n')) {
            for (const char* name : names) {
                const size_t length = std::strlen(name);
                if (line.startsWith(name) && line.size() > int(length) && line[int(length)] == ':')
                    out[name] = line.mid(int(length) + 1).trimmed().split(' ').value(0).toULongLong() * 1024;
            }
        }
        return out;
    }

    // Called by a memory watch before it looks at its program, with the program's pid. For tests.
    std::atomic<void (*)(pid_t)> beforeProgramCounted {nullptr};

    // What every running program holds, as its watch last counted it.
    std::mutex heldLock;
    std::map<const void*, uint64_t> heldByProgram;

    // The whole of a small file of /proc (read in parts: its size is not known); empty when it
    // cannot be read.
    std::string procText(const std::string& path)
    {
        std::string text;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return text;
        char part[16384];
        for (ssize_t n; (n = ::read(fd, part, sizeof part)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            text.append(part, size_t(n));
        }
        ::close(fd);
        return text;
    }

    // The device that the kernel's own shared memory lies on (memfds, shared anonymous
    // mappings and SysV segments alike), as /proc's maps write it ("00:01"); found once, by
    // making a memfd.
    const std::string& kernelsSharedMemoryDevice()
    {
        static const std::string device = [] {
            struct stat st;
            const int fd = ::memfd_create("tarvex-device", MFD_CLOEXEC);
            const bool found = fd >= 0 && ::fstat(fd, &st) == 0;
            if (fd >= 0)
                ::close(fd);
            char text[32] = {};
            if (found)
                std::snprintf(text, sizeof text, "%02x:%02x", unsigned(major(st.st_dev)), unsigned(minor(st.st_dev)));
            return std::string(text);
        }();
        return device;
    }

    // The memfds of a process's descriptors, each inode once, with the bytes of its pages
    // (written, never mapped and swapped out ones included: a shared memory file's blocks).
    std::map<uint64_t, uint64_t> memfdsHeld(const std::string& fdFolder)
    {
        std::map<uint64_t, uint64_t> held;
        DIR* dir = ::opendir(fdFolder.c_str());
        if (!dir)
            return held;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string link = fdFolder + "/" + entry->d_name;
            char target[64] = {};
            if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::strncmp(target, "/memfd:", 7) != 0)
                continue;
            struct stat st;
            if (::stat(link.c_str(), &st) == 0)
                held.emplace(uint64_t(st.st_ino), uint64_t(st.st_blocks) * 512);
        }
        ::closedir(dir);
        return held;
    }

    // What the program `pid` holds now (countProgramMemory), with the descriptors it sent that
    // the workstation holds (`waiting`, inode and bytes) and the block given with its job.
    ProgramMemoryCount programMemory(pid_t pid, ino_t givenInode, const std::map<uint64_t, uint64_t>& waiting)
    {
        const std::string proc = "/proc/" + std::to_string(pid);
        ProgramMemorySources in;
        // The descriptors before and after the mappings: the program's own code makes a block's
        // descriptor before its mapping and ends the mapping before the descriptor, so a block
        // it makes or lets go of while its mappings are read is held in one of the two looks.
        in.byDescriptor = memfdsHeld(proc + "/fd");
        const std::string maps = procText(proc + "/maps");
        in.status = procText(proc + "/status");
        for (const auto& held : memfdsHeld(proc + "/fd")) {
            uint64_t& bytes = in.byDescriptor[held.first];
            bytes = std::max(bytes, held.second);
        }
        in.givenInode = uint64_t(givenInode);
        in.sharedMemoryDevice = kernelsSharedMemoryDevice();
        // The pages of each mapping (smaps, which walks the page tables: many milliseconds for
        // a large program) only where shared memory is mapped that no descriptor held counts.
        in.smaps = maps;
        for (size_t at = 0; at < maps.size();) {
            const size_t end = std::min(maps.find('\n', at), maps.size());
            unsigned long long inode = 0;
            char device[16] = {};
            int pathAt = 0;
            const std::string line = maps.substr(at, end - at);
            at = end + 1;
            if (std::sscanf(line.c_str(), "%*s %*s %*s %15s %llu %n", device, &inode, &pathAt) < 2 || inode == 0)
                continue;
            const bool shared = in.sharedMemoryDevice == device || line.find(" /memfd:") != std::string::npos;
            if (shared && !in.byDescriptor.count(inode)) {
                in.smaps = procText(proc + "/smaps");
                break;
            }
        }
        in.waiting = waiting;
        // An administrator may look at a mapping's file: its blocks are then counted whole.
        in.fileBytes = [&proc](const std::string& range) -> uint64_t {
            unsigned long long start = 0, end = 0;
            if (std::sscanf(range.c_str(), "%llx-%llx", &start, &end) != 2)
                return 0;
            char name[64];
            std::snprintf(name, sizeof name, "/map_files/%llx-%llx", start, end);
            struct stat st;
            return ::stat((proc + name).c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
        };
        return readerio::countProgramMemory(in);
    }

} // namespace

uint64_t heldByPrograms()
{
    std::lock_guard<std::mutex> guard(heldLock);
    uint64_t sum = 0;
    for (const auto& held : heldByProgram)
        sum += held.second;
    return sum;
}

QString megabytes(uint64_t bytes) { return QString::number(bytes >> 20); }

MemoryRoom memoryRoom()
{
    MemoryRoom room;
    if (budgetOverride > 0) {
        room.budget = budgetOverride;
        room.halfOf = QStringLiteral("the memory set aside for them in this process");
        return room;
    }
    // What the programs hold is taken from what the machine and the group still have: it is
    // theirs to use.
    const uint64_t held = heldByPrograms();
    const auto meminfo = kilobyteFields("/proc/meminfo", {"MemAvailable", "MemTotal"});
    uint64_t most = std::numeric_limits<uint64_t>::max();
    if (const auto available = meminfo.find("MemAvailable"); available != meminfo.end()) {
        most = available->second + held;
        room.halfOf = QStringLiteral("the memory the machine has available (%1 MB)").arg(megabytes(most));
    } else if (const auto total = meminfo.find("MemTotal"); total != meminfo.end()) {
        most = total->second;
        room.halfOf = QStringLiteral("the machine's memory (%1 MB)").arg(megabytes(most));
    }
    for (const memorygroups::Group& group : memorygroups::groups()) {
        const memorygroups::Limit limit = memorygroups::limitOf(group);
        if (limit.bytes == memorygroups::kNoLimit)
            continue;
        const uint64_t used = memorygroups::usedBesideFileCache(group);
        const uint64_t left = (limit.bytes > used ? limit.bytes - used : 0) + held;
        if (left < most) {
            most = left;
            room.halfOf = QStringLiteral("what the control group %1 leaves (%2 MB of its %3 of %4 MB in use, "
                                         "besides the file cache the system frees)")
                              .arg(QString::fromStdString(group.folder), megabytes(used),
                                  limit.byHigh ? QStringLiteral("high limit (memory.high)") : QStringLiteral("limit"),
                                  megabytes(limit.bytes));
        }
    }
    if (most == std::numeric_limits<uint64_t>::max()) {
        const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
        most = pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : uint64_t(16) << 30;
        room.halfOf = QStringLiteral("the machine's memory (%1 MB)").arg(megabytes(most));
    }
    // The other half is the workstation's, which takes the answers and builds on them.
    room.budget = most / 2;
    return room;
}

MemoryWatch::MemoryWatch(pid_t pid, int pidfd)
    : pid_(pid)
    , pidfd_(pidfd)
{
    {
        std::lock_guard<std::mutex> guard(heldLock);
        heldByProgram[this] = 0;
    }
    try {
        thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        // No thread to spare: the run's loop counts instead (check()).
    }
}

MemoryWatch::~MemoryWatch() { stop(); }

void MemoryWatch::stop()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> guard(heldLock);
    heldByProgram.erase(this);
}

QString MemoryWatch::why() const
{
    std::lock_guard<std::mutex> guard(lock_);
    if (hiddenEnd_)
        return QStringLiteral("held shared memory the workstation cannot count (mapped without its "
                              "descriptor, %1 MB of it in sight), which the reader program never does")
            .arg(hiddenBytes_ >> 20);
    // Page tables are named where they are a good part of it: memory no allocation of its own
    // shows.
    const QString tables = pageTables_ >= kNamedPageTables
                               ? QStringLiteral(" (%1 MB of it the kernel's page tables)").arg(pageTables_ >> 20)
                               : QString();
    return QStringLiteral("took more than %1 MB of memory%2 with the other programs running (half of %3)")
        .arg(exceeded_ >> 20)
        .arg(tables, halfOf_);
}

void MemoryWatch::waiting(int descriptor)
{
    std::lock_guard<std::mutex> guard(lock_);
    struct stat now, before;
    if (descriptor >= 0 && waiting_.valid() && ::fstat(descriptor, &now) == 0 &&
        ::fstat(waiting_.get(), &before) == 0 && now.st_ino == before.st_ino)
        return;
    waiting_.reset(descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1);
}

void MemoryWatch::given(int descriptor)
{
    struct stat st;
    if (descriptor < 0 || ::fstat(descriptor, &st) != 0)
        return;
    givenInode_ = st.st_ino;
    given_ = std::max(uint64_t(st.st_size), uint64_t(st.st_blocks) * 512);
}

void MemoryWatch::check()
{
    if (!thread_.joinable() && !stop_)
        countOnce();
}

void MemoryWatch::watch()
{
    std::unique_lock<std::mutex> guard(lock_);
    while (!stop_) {
        guard.unlock();
        const bool over = countOnce();
        guard.lock();
        if (over)
            return;
        wake_.wait_for(guard, std::chrono::milliseconds(kWatchMs), [this] { return stop_; });
    }
}

bool MemoryWatch::countOnce()
{
    if (exceeded_ > 0)
        return true;
    const ino_t inode = givenInode_;
    const uint64_t given = given_;
    if (const auto hook = beforeProgramCounted.load())
        hook(pid_);
    std::map<uint64_t, uint64_t> waiting;
    {
        std::lock_guard<std::mutex> guard(lock_);
        struct stat st;
        if (waiting_.valid() && ::fstat(waiting_.get(), &st) == 0)
            waiting[uint64_t(st.st_ino)] = uint64_t(st.st_blocks) * 512;
    }
    ProgramMemoryCount mine = programMemory(pid_, inode, waiting);
    // The block given with the job while the count ran may be among what the program
    // holds already (it is given before the job is sent): counted again, knowing it.
    if (given_ != given)
        mine = programMemory(pid_, givenInode_, waiting);
    {
        std::lock_guard<std::mutex> guard(heldLock);
        heldByProgram[this] = mine.bytes;
    }
    // Shared memory mapped without its descriptor, seen on two counts in a row (a block
    // the program makes or lets go of is never so, and not twice).
    bool hiddenTwice = false;
    for (const uint64_t hidden : mine.hidden)
        hiddenTwice = hiddenTwice || hiddenBefore_.count(hidden) > 0;
    hiddenBefore_ = std::move(mine.hidden);
    const MemoryRoom room = memoryRoom();
    if (heldByPrograms() <= room.budget && !hiddenTwice)
        return false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        halfOf_ = room.halfOf;
        hiddenEnd_ = heldByPrograms() <= room.budget;
        hiddenBytes_ = mine.hiddenBytes;
        pageTables_ = mine.pageTables;
    }
    exceeded_ = std::max<uint64_t>(room.budget, 1);
    // Only signalled here: the run's thread reaps it, after this watch has stopped.
    killAll(pid_, pidfd_);
    return true;
}

void limitMemory(pid_t pid, uint64_t given)
{
    const auto status = kilobyteFields("/proc/" + std::to_string(pid) + "/status", {"VmData", "VmSize"});
    const auto data = status.find("VmData");
    const auto size = status.find("VmSize");
    if (data == status.end() || size == status.end())
        return;
    // Each term held to a quarter of the range, so that the sums below cannot wrap.
    constexpr uint64_t kLargestTerm = std::numeric_limits<uint64_t>::max() / 4;
    const auto plus = [](uint64_t held, uint64_t more) {
        return held > std::numeric_limits<uint64_t>::max() - more ? RLIM_INFINITY : rlim_t(held + more);
    };
    const uint64_t budget = std::min(memoryBudget(), kLargestTerm);
    given = std::min(given, kLargestTerm);
    const rlim_t dataLimit = plus(data->second, budget + given);
    const rlimit dataValue {dataLimit, dataLimit};
    ::prlimit(pid, RLIMIT_DATA, &dataValue, nullptr);
    if (kSanitizerReservesAddresses)
        return;
    const rlim_t addresses = plus(size->second, 2 * budget + given + kArenaRoom);
    const rlimit space {addresses, addresses};
    ::prlimit(pid, RLIMIT_AS, &space, nullptr);
}

void limitDescriptors(pid_t pid)
{
    const rlimit few {kProgramDescriptors, kProgramDescriptors};
    ::prlimit(pid, RLIMIT_NOFILE, &few, nullptr);
}

ProgramMemoryCount countProgramMemory(const ProgramMemorySources& in)
{
    ProgramMemoryCount count;
    const auto kilobytes = [](const std::string& text, size_t at) {
        return uint64_t(std::strtoull(text.c_str() + at, nullptr, 10)) * 1024;
    };
    uint64_t rssShmem = 0;
    for (size_t at = 0; at < in.status.size();) {
        const size_t end = std::min(in.status.find('\n', at), in.status.size());
        const std::string line = in.status.substr(at, end - at);
        for (const char* name : {"RssAnon:", "VmSwap:", "VmPTE:", "VmPMD:", "RssShmem:"}) {
            if (line.rfind(name, 0) != 0)
                continue;
            const uint64_t value = kilobytes(line, std::strlen(name));
            if (std::strcmp(name, "RssShmem:") == 0)
                rssShmem = value;
            else
                count.bytes += value;
            if (std::strncmp(name, "VmP", 3) == 0) // VmPTE, VmPMD
                count.pageTables += value;
        }
        at = end + 1;
    }
    // The shared memory mappings, by inode: their pages in sight, and where the bytes of the file
    // can be read, those.
    struct Mapped
    {
        uint64_t inSight = 0;
        uint64_t fileBytes = 0;
    };
    std::map<uint64_t, Mapped> mapped;
    uint64_t sharedResident = 0;
    Mapped* current = nullptr;
    uint64_t currentInode = 0;
    bool rssSeen = false;
    uint64_t rss = 0, anonymous = 0;
    std::set<uint64_t> heldAndMapped;
    auto closeMapping = [&] {
        if (current && rssSeen) {
            const uint64_t shared = rss > anonymous ? rss - anonymous : 0;
            sharedResident += shared;
            current->inSight += shared;
        } else if (current && in.byDescriptor.count(currentInode) && heldAndMapped.insert(currentInode).second) {
            // From maps alone (no page counts): what a memfd held maps is at most its blocks.
            sharedResident += in.byDescriptor.at(currentInode);
        }
        current = nullptr;
        rssSeen = false;
        rss = anonymous = 0;
    };
    for (size_t at = 0; at < in.smaps.size();) {
        const size_t end = std::min(in.smaps.find('\n', at), in.smaps.size());
        const std::string line = in.smaps.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && !std::isupper(static_cast<unsigned char>(line[0]))) {
            // "start-end perms offset device inode   path"
            closeMapping();
            char range[64] = {}, perms[8] = {}, device[16] = {};
            unsigned long long offset = 0, inode = 0;
            int pathAt = 0;
            if (std::sscanf(
                    line.c_str(), "%63s %7s %llx %15s %llu %n", range, perms, &offset, device, &inode, &pathAt) < 5)
                continue;
            const std::string path = pathAt > 0 ? line.substr(size_t(pathAt)) : std::string();
            const bool shared = inode != 0 && ((!in.sharedMemoryDevice.empty() && in.sharedMemoryDevice == device) ||
                                                  path.rfind("/memfd:", 0) == 0);
            if (!shared)
                continue;
            Mapped& m = mapped[inode];
            current = &m;
            currentInode = inode;
            if (in.fileBytes && m.fileBytes == 0 && inode != in.givenInode && !in.byDescriptor.count(inode))
                m.fileBytes = in.fileBytes(range);
            continue;
        }
        if (!current)
            continue;
        if (line.rfind("Rss:", 0) == 0) {
            rss = kilobytes(line, 4);
            rssSeen = true;
        } else if (line.rfind("Anonymous:", 0) == 0) {
            anonymous = kilobytes(line, 10);
        } else if (line.rfind("Swap:", 0) == 0) {
            current->inSight += kilobytes(line, 5);
        }
    }
    closeMapping();
    // Shared memory of other files (a file of a tmpfs) shows only in the resident count.
    count.bytes += rssShmem > sharedResident ? rssShmem - sharedResident : 0;
    for (const auto& held : in.byDescriptor)
        if (held.first != in.givenInode && !in.waiting.count(held.first))
            count.bytes += held.second;
    for (const auto& waiting : in.waiting)
        if (waiting.first != in.givenInode)
            count.bytes += waiting.second;
    for (const auto& m : mapped) {
        // The block given with the job is the workstation's; the pages the program wrote over
        // in its (private) mapping are its own, and counted as anonymous.
        if (m.first == in.givenInode || in.byDescriptor.count(m.first))
            continue;
        count.hidden.insert(m.first);
        const uint64_t bytes = std::max(m.second.inSight, m.second.fileBytes);
        count.hiddenBytes += bytes;
        if (!in.waiting.count(m.first))
            count.bytes += bytes;
    }
    return count;
}

uint64_t memoryBudget() { return memoryRoom().budget; }

void setMemoryBudgetOverride(uint64_t bytes) { budgetOverride = bytes; }

void setBeforeProgramCountedHook(void (*hook)(pid_t)) { beforeProgramCounted = hook; }

void setMemoryGroupsOverride(const std::vector<std::string>& folders) { memorygroups::setOverride(folders); }

void clearMemoryGroupsOverride() { memorygroups::clearOverride(); }

} // namespace readerio
