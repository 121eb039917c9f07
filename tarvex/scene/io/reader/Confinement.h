#pragma once

// The wall the reader program puts around itself once it has loaded what it needs and before it
// hands the first byte from outside to a library: a library that a file takes over can then
// read only the files the job names, write only where an export goes, and reach nothing else.
//
// - Landlock (the kernel's unprivileged access control, every ABI from 1 on, best effort: what a
//   kernel does not know is not asked for): read-only access to each file of the job (not the
//   folder around it, nor what lies beneath), write access to each of an export's slice files
//   (which the workstation made, empty: no file can be made, linked or renamed anywhere),
//   nothing else of the file system; from ABI 4 no TCP port either, from ABI 6 no signal to a
//   process outside the wall and no abstract UNIX socket.
// - A seccomp filter that allows only the calls a job needs and ends the program (SIGSYS) at
//   any other: no socket made (the channel, open before, still sends and receives), no execve,
//   no new process or thread, nothing of another process (no tracing, no signal, no
//   limit, priority, scheduling or processors set on it), no SysV shared memory, queues or
//   semaphores, no io_uring, no change to any mode, owner, time or attribute of a file, no
//   unnamed file (O_TMPFILE: refused with EPERM); for a job that only reads, no opening for
//   writing. What only an administrator could use is not on
//   the list either.
// - No new thread, no new process: the threads it needs are started before.
// - PR_SET_NO_NEW_PRIVS, which both need and which keeps a set-user-ID program from raising
//   what the process may do.
// - An export's files can grow no larger than its slices need (RLIMIT_FSIZE).
//
// It fails closed: a kernel that lacks Landlock or seccomp is said (confinementNote), any other
// failure leaves `why` set and the program must not go on with the job.
//
// No Qt here: the program calls it before it touches anything from outside.

#include <cstdint>
#include <string>
#include <vector>

namespace readerconfine {

// What the job needs of the file system. Paths are local 8-bit paths; one that does not exist
// (yet) gives no access at all.
struct Allowance
{
    // Files read, each alone: `readFile` as named (a link is followed: the user named it),
    // `readFolderEntry` only when it is itself a file, not a link (what a folder holds: a link
    // in it reaches only a file that is granted anyway).
    std::vector<std::string> readFile;
    std::vector<std::string> readFolderEntry;
    // Files the job writes (and truncates, reads back), each alone and only when it is a plain
    // file, not a link: an export's slices, made before by the workstation. Nothing may be made.
    std::vector<std::string> writeFile;
    // Whether the job writes at all: without, the filter denies opening any file for writing,
    // wherever Landlock would allow it.
    bool writes = false;
    // The largest file the job may write, 0 for no limit (a job that does not write).
    uint64_t largestFile = 0;
    // The channel to the workstation, the one descriptor it may send on.
    int channel = 3;
};

// What the program managed.
struct Confined
{
    int landlockAbi = 0;     // the ABI used, 0 for none
    bool landlock = false;   // the file system rules hold
    bool seccomp = false;    // the system call filter holds
    bool noNewPrivs = false; // PR_SET_NO_NEW_PRIVS is set
    std::string why;         // what failed beyond the kernel lacking a feature, when anything did
};

// What the tests make the kernel look like: a layer it lacks, an older Landlock, or a step
// that fails.
struct Pretend
{
    bool withoutLandlock = false;
    bool withoutSeccomp = false;
    int landlockAbiAtMost = 0;     // 0: the kernel's own
    bool withoutFileLimit = false; // the largest file is not set (what the workstation checks)
    enum class Failing
    {
        Nothing,
        NoNewPrivs,
        LandlockRule,
        FilterLoad,
    } failing = Failing::Nothing;
};

// Drops every capability the program was started with (all of them when the workstation runs
// as root): the effective, permitted, inheritable and ambient sets, and the bounding set where
// the program may lower it. Called first thing, before anything from outside is read: a file
// that only an administrator's override of the file modes could open (CAP_DAC_OVERRIDE) is then
// not opened, as for any user. Empty when done, else why not; the program must not go on.
std::string dropCapabilities();

// Confines the calling process, every thread of it: Landlock binds the calling thread, and each
// other thread is made to bind itself (they must not block the signal SIGRTMIN + 2); the filter
// is put on every thread. No thread may be started after it.
Confined confineSelf(const Allowance& allowance, const Pretend& pretend = {});

// The line the program writes on its standard error after confining itself, which the
// workstation reads (ReaderProcess.cpp): "tarvex-reader confinement: files=<Landlock ABI or
// none> calls=<filter or none>".
std::string confinementNote(const Confined& confined);
constexpr const char* kConfinementNotePrefix = "tarvex-reader confinement: ";

} // namespace readerconfine
