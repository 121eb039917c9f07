#pragma once

// What a reader program (ReaderProcess.h) holds, as the workstation counts it, and the limits it
// sets on the program.
//
// Memory is counted in every form a program can hold it (countProgramMemory): its anonymous
// pages, resident and swapped out; each shared memory file once (by inode), by its blocks where
// the program holds its descriptor (written but unmapped and swapped out pages included), by
// what its mappings show where it only maps it; and the descriptor it sent beside a frame not
// yet whole, which the channel holds for it (ReaderChannel.h: one at most). Shared memory
// mapped without its descriptor is memory whose size the workstation cannot read without
// privilege, and the program's own code never holds it so (a block's mapping ends before its
// descriptor): seen on two counts in a row, it ends the program. All against one budget for
// the programs running at the time: half of what the machine and the workstation's control
// group still have room for (below memory.high where that is lower than memory.max), the file
// cache, which the kernel frees when it needs the room, counted as room. The block of the
// user's volume the workstation hands an export is the workstation's: it is counted once, as
// memory no longer available, and exempt as that block's pages only. A program that has no room
// even to start is not started, and the line says what left none. The kernel's memory a
// program makes it hold is counted with its own: its page tables (a page table of 4 KiB for each
// 2 MiB of addresses it has touched, which no limit on its data bounds: a read-only private
// mapping is not data, and a page handed back leaves its table behind).
//
// Limits the workstation sets on the program itself (prlimit), so that what it may take does not
// rest on its word: its data (RLIMIT_DATA) and its address space (RLIMIT_AS) from the budget, so
// that page tables cannot outgrow it between two counts (not in the sanitized builds, whose
// runtime reserves a vast address space of its own: there the count alone ends it), and from
// its start the descriptors it may hold (RLIMIT_NOFILE), a few more than its jobs open at once.

#include "TarvexExport.h"
#include "scene/io/reader/ReaderChannel.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace readerio {

// The memory all running programs together may hold (bytes): an override set for tests, else
// half of the smaller of the memory available and the room the control group leaves, with
// what the programs hold counted as available. Answers larger than this are refused.
TARVEX_EXPORT uint64_t memoryBudget();
// Overrides the budget for this process; 0 returns to the measured one. For tests.
TARVEX_TEST_SWITCH void setMemoryBudgetOverride(uint64_t bytes);
// Reads the control groups' limits from these folders instead of the workstation's own groups
// (each folder with cgroup v2's memory.max, memory.current and memory.stat, or v1's
// memory.limit_in_bytes, memory.usage_in_bytes and memory.stat). For tests.
TARVEX_TEST_SWITCH void setMemoryGroupsOverride(const std::vector<std::string>& folders);
// Returns to the groups found.
TARVEX_TEST_SWITCH void clearMemoryGroupsOverride();
// Calls `hook` with the program's pid each time a memory watch is about to look at its program
// (nullptr: none). For tests that hold a count back while the run goes on.
TARVEX_TEST_SWITCH void setBeforeProgramCountedHook(void (*hook)(pid_t));
// What a reader program holds, from its /proc/<pid>/status and smaps and its descriptors: its
// anonymous pages, resident and swapped out (RssAnon, VmSwap); the kernel's memory its status
// shows (page tables: VmPTE, and VmPMD where the kernel shows it); each shared memory file once
// (by inode): by its blocks where the program holds its descriptor (written, never mapped and
// swapped out pages included), by the pages its mappings show (resident and swapped) where it
// only maps it; the descriptors it sent that the workstation holds for it; shared memory of
// other files it maps. The export's block (`givenInode`) is exempt as that block's pages only.
struct ProgramMemorySources
{
    std::string status;
    std::string smaps;                         // or maps, where every shared memory mapped is held by a descriptor
    std::map<uint64_t, uint64_t> byDescriptor; // memfds it holds: inode, bytes of their blocks
    uint64_t givenInode = 0;                   // 0: none
    std::map<uint64_t, uint64_t> waiting;      // its descriptors the workstation holds
    std::string sharedMemoryDevice;            // the kernel's shared memory's, as maps writes it
    // The bytes of a mapping's file where they can be read (/proc/<pid>/map_files, for an
    // administrator), else 0; may be empty.
    std::function<uint64_t(const std::string& range)> fileBytes;
};
struct ProgramMemoryCount
{
    uint64_t bytes = 0;
    // Shared memory it maps without holding its descriptor (inodes): its pages in sight may be
    // a small part of it, and the program's own code never holds memory so.
    std::set<uint64_t> hidden;
    uint64_t hiddenBytes = 0; // what of it is in sight (counted in `bytes`)
    uint64_t pageTables = 0;  // the kernel's page tables it holds (counted in `bytes`)
};
TARVEX_EXPORT ProgramMemoryCount countProgramMemory(const ProgramMemorySources& sources);

// The least of the budget a program needs to be started (a waiting program holds about 10 MB).
constexpr uint64_t kLeastProgramBytes = uint64_t(16) << 20;

// The budget, and in words what it is half of: the memory the machine has available, or
// the room a control group's limit leaves.
struct MemoryRoom
{
    uint64_t budget = 0;
    QString halfOf;
};
MemoryRoom memoryRoom();
// What every running program holds, as its watch last counted it.
uint64_t heldByPrograms();
// Bytes as whole megabytes, for a line of the log.
QString megabytes(uint64_t bytes);

// Counts a program's memory every so often on a thread of its own, also while the answer
// handler runs, and ends the program (with what it started) when the programs running hold
// more than the budget.
class MemoryWatch
{
public:
    MemoryWatch(pid_t pid, int pidfd);
    ~MemoryWatch();
    void stop();
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;

    // Not 0 once it ended the program: the budget it went past, or 1 for memory held out of
    // its sight.
    uint64_t exceeded() const { return exceeded_; }
    // Why it ended the program, in the run's words.
    QString why() const;
    // The descriptor of the program's (-1: none) that the channel holds for a frame not yet
    // whole: counted as the program's until the frame is taken.
    void waiting(int descriptor);
    // The block the workstation gives the program with its job: not counted as the program's.
    void given(int descriptor);
    uint64_t givenBytes() const { return given_; }
    // Counts once from the caller's thread where no thread of its own could be started.
    void check();

private:
    void watch();
    // True once the budget is passed (the program is then ended).
    bool countOnce();

    const pid_t pid_;
    const int pidfd_;
    std::atomic<uint64_t> exceeded_ {0};
    std::atomic<ino_t> givenInode_ {0};
    std::atomic<uint64_t> given_ {0};
    QString halfOf_;
    bool hiddenEnd_ = false;
    uint64_t hiddenBytes_ = 0;
    uint64_t pageTables_ = 0;
    std::set<uint64_t> hiddenBefore_;
    UniqueFd waiting_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// The program's data limit: what it holds once it has started (a sanitizer's shadow
// memory, on its builds, is all there by then) plus the budget, and the block given with
// its job (mapped privately, it counts as data). And its address space: what it has once
// started, twice the budget (a buffer that grows is mapped twice while it is copied), the
// given block and room for its threads' allocator arenas; the page tables of that much are a
// small part of the budget. Not in a build whose sanitizer reserves address space as it runs.
void limitMemory(pid_t pid, uint64_t given);

// The most descriptors a program may hold at once (RLIMIT_NOFILE): its standard streams and
// channel, the block given with its job, a file for each thread that reads files side by side
// (at most 8 and the caller's, each opened and closed one after another: a folder of many
// files or an export of many slices needs no more), the blocks of the volumes it hands over
// and the libraries' own few. Past it, a program cannot pile up empty shared memory files and
// the kernel's memory they hold.
constexpr unsigned kProgramDescriptors = 64;
// Sets it on a program just started, before it has a job.
void limitDescriptors(pid_t pid);

} // namespace readerio
