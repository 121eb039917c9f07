#pragma once

// The reader program: a process of the project's own ("tarvex-reader") that runs the image
// and mesh libraries on files from outside, so that a library that aborts, crashes or reads
// past its buffers on some bytes ends that process, never the workstation. Each job runs in a
// program of its own (posix_spawn, never a fork of the running workstation; one started
// before the job and waiting for it where the workstation keeps some ready, ProgramLife.h),
// which reports what it is about to open before it opens it, its progress and its log lines,
// and hands volumes and meshes back in sealed shared memory (ReaderMessages.h).
//
// The program is ended at once when the load is cancelled, when it makes no progress for a
// while, when its job runs past the longest it may take, or when the programs running hold
// more than their memory budget (below); it also ends by itself when the workstation goes.
// Ending it never waits for ever: the program leads a process group of its own, the whole
// group is killed, and a program that cannot die at once (in uninterruptible sleep on a
// failing disk or a hard network mount) is left to a reaper thread after a moment, so that
// Cancel returns.
//
// Progress is work done, not talk: a progress above the last one, files of the job taken up
// that were not announced before in this run (each file once in a folder's scan and once in a
// series' read), a volume or mesh handed over, more bytes moved (a Work message). The job's
// files are those the workstation knows itself (JobFiles below): the entries of a DICOM folder
// as the workstation lists them, a mesh's one file, an export's folder and the slices it
// names. Log lines, a progress that does not rise, the same file again and bytes moved past
// what was announced reset nothing. A slow disk is not a hung program: the program
// announces the bytes of each call it starts that moves many of them (a file read in one
// library call, a series brought to the disk), and the time allowed since the last progress
// is the setting "reader/noProgressSeconds" (60 by default) plus those bytes at the slowest
// rate a disk or share is taken to move them ("reader/slowestBytesPerSecond", 512 KiB by
// default). The bytes announced cannot pass what the job can move, which the workstation
// counts itself (jobBytes below), and a job as a whole may take at most twice the no-progress
// limit plus those bytes at the slowest rate. A call that truly hangs is ended once that
// time is up.
//
// A program that says what the workstation does not take (a message or answer it refuses, a
// frame that breaks the channel, a file that is not one of its job's) has lied once and is not
// believed again: the run ends at once as a protocol fault (RunEnd::protocolFault), and the
// file or folder it was given is read no further, in one line that says what the program said.
// What it claimed to be on is not left out of another run, as a crash on a file is. A run also
// ends when the program's process exits, whoever else holds its channel open.
//
// The program's log lines are its words, not the workstation's: each is marked as the
// program's, and a run logs at most kLoggedLinesARun of them, then how many more it wrote.
//
// What a program holds is counted against a memory budget, and the program is held to limits
// (ProgramHoldings.h).

// Another library found to crash moves behind the same wall by a new JobKind, its encoder and
// decoder in ReaderMessages, and a case in the program's main.

#include "TarvexExport.h"
#include "scene/io/reader/ProgramHoldings.h"
#include "scene/io/reader/ReaderMessages.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

class LoadMonitor;

namespace readerio {

// The program's file name.
constexpr const char* kReaderProgramName = "tarvex-reader";

// Where the program is: the environment variable TARVEX_READER (tests, fuzz replays), else
// beside the library, else beside the running program. Empty when none is there.
QString readerProgramPath();

// Keeps `count` programs started and waiting for any job but a mesh's, and `forMeshes` more
// for mesh jobs (their allocator on huge pages), so that a job does not wait for the program's
// start (ProgramLife.h); 0 ends those waiting. A job that finds none of its kind waiting starts
// its own.
TARVEX_EXPORT void keepProgramsReady(size_t count, size_t forMeshes = 0);
// How many are waiting now for any job but a mesh's, and for mesh jobs (some may still be
// starting).
TARVEX_EXPORT size_t programsReady();
TARVEX_EXPORT size_t meshProgramsReady();

// The no-progress limit a run gets (seconds): an override set for tests, else the setting.
int noProgressSeconds();
// Overrides the setting for this process; 0 or less returns to the setting. For tests.
TARVEX_TEST_SWITCH void setNoProgressSecondsOverride(int seconds);
// The slowest rate (bytes a second) at which the announced bytes of a call are allowed to
// move: an override set for tests, else the setting.
uint64_t slowestBytesPerSecond();
// Overrides the setting for this process; 0 returns to the setting. For tests.
TARVEX_TEST_SWITCH void setSlowestBytesPerSecondOverride(uint64_t bytesPerSecond);

// The program's log lines a run passes on to the log (as they are: they are meant for the user,
// who has no use for knowing which process read the file); the rest are counted.
constexpr unsigned kLoggedLinesARun = 200;

// What a job can move, counted by the workstation: a folder's files (read by the scan and
// again by their series' read) or a mesh file twice over, an export's voxels twice over
// (written, then brought to the disk).
uint64_t jobBytes(const Job& job);

// Whether the readers run their jobs in this process instead of the program: for the fuzz
// targets, which look for faults in the reading code itself. Off unless switched on.
TARVEX_TEST_SWITCH void setReadersInProcess(bool inProcess);
bool readersInProcess();

// The files a job may name in its notes, as the workstation knows them itself, never from the
// program: the entries of a DICOM folder listed when the job is made (a name not listed is
// looked for in the folder again: a file added since), a mesh's one file, an export's folder
// and the names of the slices it writes there, a volume file with the name the library opens
// it by and the voxel files its header names. Made empty, it knows no file.
class TARVEX_EXPORT JobFiles
{
public:
    JobFiles() = default;
    explicit JobFiles(const Job& job);
    // Whether `path` (as the program names it, local 8-bit) is one of the job's files.
    bool has(const std::string& path);
    // How many files the job has as it knows them now (a folder's entries, with those found
    // since): no note names more.
    size_t count() const;

private:
    JobKind kind_ = JobKind::DicomFolder;
    bool known_ = false;
    std::string file_;                      // a mesh's file, an export's folder
    std::string folder_;                    // a folder's path with its closing '/'
    std::unordered_set<std::string> names_; // a folder's entries, an export's slices, a volume's other files
};

// How a run ended.
struct RunEnd
{
    enum class Kind
    {
        Finished, // the program said Done and exited
        Failed,   // it died, hung, grew too large, or said something the workstation refused
        Stopped,  // the monitor asked to stop; the program was ended
    };
    Kind kind = Kind::Failed;
    QString why;          // for Failed: what happened, e.g. "was ended by signal 11 (Segmentation fault)"
    Touching lastTouched; // what the program last said the library holds
    Done done;            // for Finished
    // The workstation ended it or did not start it (memory, no progress, time, an answer
    // refused, a program that did not exit, a stop); false when it ended by itself.
    bool endedByWorkstation = false;
    // For Failed: it said what the workstation does not take (`why` says what). What it said it
    // was on is worth nothing then, and the job is not given to a program again.
    bool protocolFault = false;
};

// Called on the calling thread for each Volume and Mesh message; returns false (with `why`)
// to refuse the answer, which ends the run as Failed.
using AnswerHandler = std::function<bool(Message& message, std::string& why)>;

// What the workstation makes of one message of the program, kept across a run: log lines
// go to the log, a progress above the last one and one more start for each step to `monitor`
// (no other: a program may write notes far faster than a window can show them), volumes and meshes to `handle`. False
// with `why` when the message is refused, a note that names a file not of `files`, a file twice, or more files than the
// job has among them (the run then ends as a protocol fault). The fuzz target of the answers calls it on any bytes.
struct AnswerState
{
    RunEnd end;
    bool doneSeen = false;
    // Whether the last message taken was progress (work done, see above), the bytes moved so
    // far and the bytes of the call the program is in.
    bool advanced = false;
    unsigned progress = 0; // percent, of the step last announced
    // How many more times a progress that does not rise is passed on all the same: the run's
    // first, and one for each step taken up (whose progress starts again from 0).
    uint64_t startsLeft = 1;
    uint64_t workDone = 0;
    uint64_t stepBytes = 0;
    // What the job can move (jobBytes; 0 lets no byte count), and the most bytes announced so
    // far: the bytes done never pass it.
    uint64_t jobBytes = 0;
    uint64_t announced = 0;
    // The files the job may name, and those taken up so far (each in a scan or in a series),
    // by their hash, up to a bound.
    JobFiles files;
    std::unordered_set<uint64_t> touched;
    // The program's log lines passed on, and those left out.
    unsigned loggedLines = 0;
    uint64_t linesLeftOut = 0;
};
TARVEX_EXPORT bool takeAnswer(
    Message& message, AnswerState& state, LoadMonitor* monitor, const AnswerHandler& handle, QString& why);

// Starts the program for `job` (with `descriptor`, when not -1, sent beside it), relays its log
// lines to the log and its progress to `monitor`, hands its volumes and meshes to `handle`,
// and waits until it ends. Any thread; no process is left behind when it returns, nor when
// `handle` throws (the exception goes on to the caller).
TARVEX_EXPORT RunEnd runReader(const Job& job, int descriptor, LoadMonitor* monitor, const AnswerHandler& handle);

// As above, with the descriptor made once the program was started, while it loads: what goes
// beside the job can take as long to make as the program takes to start. -1 fails the run
// with `why` (the program is ended).
using JobDescriptorMaker = std::function<int(QString& why)>;
TARVEX_EXPORT RunEnd runReader(
    const Job& job, const JobDescriptorMaker& descriptor, LoadMonitor* monitor, const AnswerHandler& handle);

// The files a failed run was on: those it last said the library held (one, or several read
// side by side). Empty when it had announced nothing, had no file in hand, or lied (a protocol
// fault).
std::vector<std::string> filesOfFailure(const RunEnd& end);

} // namespace readerio
