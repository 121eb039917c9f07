#pragma once

// Starting and ending the reader program (ReaderProcess.h), on the workstation's side.
//
// A program started afresh for a job spends most of its start linking its libraries and
// setting them up (the DICOM dictionaries), about a tenth of a second alone and more when
// several start side by side, as an export's do. So the workstation keeps a few programs
// started and waiting for a job (keepProgramsReady in ReaderProcess.h): a job takes one of
// them, and only after the runs are over and the workstation has been quiet a moment are new
// ones started in their place. A waiting program has read nothing from outside: it confines
// itself once its job arrives, as a fresh one does. One is taken only while it is the same
// program file, started with the same environment and working folder as a fresh one would be
// now; the others are ended. A waiting program holds about 10 MB of its own (the libraries'
// set-up) and is not counted against the running programs' memory budget; one is started only
// while that budget leaves room for it and a job beside. One that dies while it waits is reaped
// and another started in its place.
//
// A mesh job wants the program's allocator on huge pages (every page of the few large arrays it
// grows is new to the program and costs a fault, and a 2 MiB page takes the place of 512), which
// only the program's start can ask for, and which the other jobs are better without. So the
// programs kept for mesh jobs are a kind of their own, started with huge pages: a mesh job takes
// only one of those, any other job only one of the others.

#include "scene/io/reader/ReaderChannel.h"

#include <QString>

#include <sys/types.h>

namespace readerio {

// A started program: its process, a descriptor of it (pidfd, -1 where the kernel has none),
// the workstation's end of its channel and the read end of its standard output and error.
struct StartedProgram
{
    pid_t pid = -1;
    int pidfd = -1;
    UniqueFd channel;
    UniqueFd output;
    bool wasWaiting = false; // taken from those kept ready
};

// A program for a job: one kept ready when there is one for `program` of the job's kind (with
// its allocator on huge pages when `hugePages`, for a mesh job), else one started now. False
// with `why` when none could be started.
bool startProgram(const QString& program, bool hugePages, StartedProgram& started, QString& why);

// Held by each run while it lasts: programs are started for the ready set only while no run
// is going on, and a moment after the last ended.
class RunUnderway
{
public:
    RunUnderway();
    ~RunUnderway();
    RunUnderway(const RunUnderway&) = delete;
    RunUnderway& operator=(const RunUnderway&) = delete;
};

// SIGKILL to the program and to every process in its group (it leads a group of its own,
// so what it forked goes with it).
void killAll(pid_t pid, int pidfd);
// Waits at most `ms` for the program to end; true (with its status) once it is reaped, also
// when there was nothing left to wait for.
bool waitAtMost(pid_t pid, int pidfd, int ms, int& status);
// Ends the program and what it started; returns at once or after a moment at most (a program
// that cannot die yet is left to a reaper thread). The pidfd is closed or handed on.
void endNow(pid_t pid, int pidfd);

} // namespace readerio
