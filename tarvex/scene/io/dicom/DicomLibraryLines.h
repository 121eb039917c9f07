#pragma once

// What the DICOM and image libraries write on the standard error while the reader program reads
// a folder: a codec that tries 8 bits before 12 says so on every slice of a sound series, and a
// refused file comes with a screen of such lines. They are kept apart and reach the log only
// after the plain line of a file or series that failed, and then at most a few. Internal to the
// DICOM reader; where nothing was kept apart (the workstation's own process) every call does
// nothing and the lines go where they always went.

namespace dicomlines {

// The lines a failure brings into the log; a count of the rest follows them.
constexpr int kLinesShown = 3;

// In the reader program, before its wall goes up: from here on the standard error is a file in
// memory, read back by the calls below. The sanitizers' reports (sanitized builds) still go to
// the standard error the program was given, and so do the first kLinesShown lines kept when a
// library asserts (SIGABRT), unless `passOnAtAbort` is false: the workstation shows them as the
// program's, as they come. An export, whose plain line the workstation writes after the program
// ended, passes none on: a library's assertion would stand before the line that says what
// failed. False, with nothing changed, when it cannot.
bool keepApart(bool passOnAtAbort = true);

// The standard error the program was given, for what the workstation reads of it itself (the
// note of its confinement): STDERR_FILENO while nothing is kept apart.
int givenStandardError();

// Drops the lines kept so far: the work they came with went well.
void forget();

// Right after the plain line of a failed file or series: at most kLinesShown of the lines kept
// since the last forget(), blank ones passed over, each a line of the log, and one counting the
// rest; then forgets them.
void tellAfterFailure();

} // namespace dicomlines
