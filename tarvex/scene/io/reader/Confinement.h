#pragma once

// The wall the reader program puts around itself once it has loaded what it needs and before it
// hands the first byte from outside to a library: a library that a file takes over can then
// read only what the job names, write only where an export goes, and reach nothing else.
//
// - Landlock (the kernel's unprivileged access control, every ABI from 1 on, best effort: what a
//   kernel does not know is not asked for): read-only access beneath the file or folder of the
//   job, write access beneath an export's hidden folder, nothing else of the file system; from
//   ABI 4 no TCP port either, from ABI 6 no signal to a process outside the wall and no
//   abstract UNIX socket.
// - A seccomp filter: no sockets made, bound or connected (the channel, open before, still
//   sends and receives), no execve, no new processes (threads only), no ptrace or reaching into
//   other processes' memory, no signal to another process, no io_uring (its operations pass the
//   filter), nothing only an administrator needs; for a job that only reads, no opening for
//   writing and no change to any name, mode or owner of the file system. A call the filter
//   denies ends the program at once (SIGSYS).
// - PR_SET_NO_NEW_PRIVS, which both need and which keeps a set-user-ID program from raising
//   what the process may do.
//
// No Qt here: the program calls it before it touches anything from outside, and the tests'
// stand-ins link it alone.

#include <string>
#include <vector>

namespace readerconfine {

// What the job needs of the file system. Paths are local 8-bit paths; one that does not exist
// (yet) gives no access at all.
struct Allowance
{
    std::vector<std::string> readBeneath;  // a file, or a folder with all it holds
    std::vector<std::string> writeBeneath; // a folder the job writes files into (and reads)
    // Whether the job writes at all: without, the filter denies opening any file for writing,
    // wherever Landlock would allow it.
    bool writes = false;
};

// What the program managed.
struct Confined
{
    int landlockAbi = 0;     // the ABI the kernel offers, 0 for none
    bool landlock = false;   // the file system rules hold
    bool seccomp = false;    // the system call filter holds
    bool noNewPrivs = false; // PR_SET_NO_NEW_PRIVS is set
    std::string why;         // what failed beyond the kernel lacking a feature, when anything did
};

// Which layers to leave out: for the tests, which play a kernel that lacks one.
struct Leave
{
    bool landlock = false;
    bool seccomp = false;
};

// Confines the calling process. Call it with no other thread running: Landlock binds the
// calling thread and the threads it starts after, not threads already there (the filter is
// put on every thread).
Confined confineSelf(const Allowance& allowance, Leave leave = {});

// The line the program writes on its standard error after confining itself, which the
// workstation reads (ReaderProcess.cpp): "tarvex-reader confinement: files=<Landlock ABI or
// none> calls=<filter or none>".
std::string confinementNote(const Confined& confined);
constexpr const char* kConfinementNotePrefix = "tarvex-reader confinement: ";

} // namespace readerconfine
