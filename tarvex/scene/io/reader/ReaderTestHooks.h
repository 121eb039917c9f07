#pragma once

// The reader program's test hooks.
//
// Built twice: the program that ships ("tarvex-reader"), and for the tests only a program
// with test hooks compiled in ("tarvex-reader-testhooks", TARVEX_READER_TEST_HOOKS defined).
// The shipped program has none of them: nothing in its environment makes it end, hang or make
// a file. The hooks, read from the environment (the workstation's tests set them):
//   TARVEX_READER_TEST_KILL_AFTER_PROGRESS=N[:marker]
//                                             ends itself with SIGKILL at its N-th progress
//                                             report above 0 (a slice read or written); with a
//                                             marker file, only when it does not exist yet (it
//                                             is made first), so that a run after it goes on
//   TARVEX_READER_TEST_HANG_AT=<file name>[:N]
//                                             sleeps for ever when about to open that file
//                                             (the N-th time, 1 by default: a file is opened
//                                             by the folder's scan and again by its series')
//   TARVEX_READER_TEST_CRASH_AT=<file name>[:N]
//                                             raises SIGSEGV when about to open that file (the
//                                             N-th time)
//   TARVEX_READER_TEST_SLOW_DISK_MS=N         each call it announces to move bytes takes N ms
//                                             longer (a slow disk)
//   TARVEX_READER_TEST_TALK_AT=<file name>    when about to open that file, logs a line every
//                                             100 ms for ever (a hung program that talks)
//   TARVEX_READER_TEST_HOSTILE_AT=<file name>:<act>[:<target>]
//                                             when about to open that file ("*": the first file
//                                             it opens, an export's folder too), does what a
//                                             library taken over by it would try (after
//                                             confinement), then, if it is still there, aborts.
//                                             The acts (hostileAct and hostileActOnTheSystem):
//                                             read-outside (read <target>, log what it read),
//                                             list (list the folder <target>, log the names),
//                                             open-for-write (write into <target>), connect (to
//                                             port <target> of 127.0.0.1), fork and execve (each
//                                             making the file <target>), fill (the export's
//                                             first slice file grown as large as it can); on the
//                                             workstation: kill-parent (SIGUSR1), ptrace,
//                                             limits, priority, scheduler, processors,
//                                             disk-priority, pipe-owner (SIGUSR1 through the
//                                             owner of its standard error); SysV: shm-attach (segment of id
//                                             <target>), shm-make (key <target>), msg-send
//                                             (queue of id <target>), sem-change (set of id
//                                             <target>); on the file <target>: chmod,
//                                             fchmodat2, chown, utimensat, setxattr,
//                                             removexattr, setxattrat, removexattrat,
//                                             file-setattr, truncate; no-death-signal (would
//                                             outlive the workstation); what only an
//                                             administrator may: acct, sethostname, syslog,
//                                             fanotify, capset, clock, quotactl, realtime;
//                                             threads (as many as it can get, kept <target>
//                                             seconds), namespaces (threads in new ones),
//                                             madvise (advice that poisons a page, and one the
//                                             jobs never give), sendmsg (on
//                                             its standard error), environment (logs it),
//                                             read-outside-everywhere (read <target> on each
//                                             thread started before the wall).
//                                             An export's acts come once its slices are written
//                                             (the file name is not looked at): many-files (2000
//                                             files beside the slices), big-file (a file one byte
//                                             past a slice's limit), overgrown-slice (the first
//                                             slice grown to one byte past it), dicomdir (a file
//                                             "DICOMDIR"), link (the first slice replaced by a
//                                             link to <target>), fifo, subfolder (a folder with a
//                                             file in it), tmpfile (unnamed files of 1 MiB in the
//                                             folder), emptied-slices (each slice emptied
//                                             again: a program that says it is done before it
//                                             writes a byte), padded-slices (each slice grown
//                                             with junk after its pixels to the largest file it
//                                             may be), trailing-bytes (two bytes of junk after
//                                             each slice's pixels). Managed, it logs
//                                             "Managed <act>" and goes on as if nothing
//                                             happened; refused, it aborts
//   TARVEX_READER_TEST_WITHOUT=landlock|seccomp|both|all
//                                             confines itself without that layer, as on a kernel
//                                             that lacks it (all: nor the largest file it may
//                                             write either, as a program whose wall failed)
//   TARVEX_READER_TEST_LANDLOCK_ABI=N         uses Landlock of ABI N at most, as an older kernel
//                                             offers
//   TARVEX_READER_TEST_CONFINE_FAILS=no-new-privs|landlock-rule|filter-load
//                                             that step of the confinement fails

#include "scene/io/reader/Confinement.h"

#include <cstdint>
#include <string>
#include <vector>

namespace readerhooks {

// The progress report above 0 to end at, 0 for none. Read (and its marker made) before the
// program confines itself, which leaves it nothing to write outside an export.
int killAfterProgress();

// What the kernel is made to look like (a layer it lacks, an older Landlock, a step that fails).
readerconfine::Pretend pretended();

// The hooks on the one file the program is about to hand to a library.
void beforeOpening(const std::string& file);

// The files an export's program may write and the bytes each may hold, for the export's acts.
void rememberExport(const std::vector<std::string>& slices, uint64_t largest);

// The export's acts, once its slices are written.
void afterExportWritten();

// Each call it announces to move bytes waits as long longer, as on a slow disk.
void slowDisk();

} // namespace readerhooks
