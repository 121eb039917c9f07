#pragma once

// The tracking loop's arithmetic on tracker records, as plain functions (no Qt, no scene), so
// tests and the benchmark run them without a window.

#include "CombinedApi.h"

#include <map>
#include <string>
#include <string_view>

namespace lumetra {

// The tool's pose in the reference tool's frame (millimetres, unit quaternions q0, qx, qy, qz):
// rotation conj(qr) ⊗ q, divided by its norm when that is above 0; translation t − tr turned
// by conj(qr). The reference's quaternion is used as given, not normalised. Handle, status
// and the other fields are the tool's.
Transform relativeTo(const Transform& reference, const Transform& tool);

// The records the table, the transforms and "save pose" see, derived anew from the raw
// records (the last record the tracker gave for each handle, never rewritten) on each refresh:
//  - reference 0: the raw records;
//  - a reference whose raw record is missing, or that has no record at all: every record
//    marked missing (status bit 0x0100 set), the rest of each record as read;
//  - otherwise: the reference's own record at the origin with the identity rotation, missing
//    records as read, every other record relative to the reference (relativeTo).
// Deriving from the raw records keeps a record the last reply did not renew from being made
// relative a second time.
std::map<int, ToolData> relativeRecords(const std::map<int, ToolData>& raw, int referenceHandle);

// Column 3 of a tool row: "Missing", else by status 3 "POV", 9 "OV", 14 "IF", any other "OK".
const char* stateText(const Transform& t);
// Column 4: "(-,-, -)" for a missing tool, else "(tx, ty, tz)" each with three decimals
// (C locale, whatever the process locale); a value that rounds to zero reads "0.000", never
// "-0.000".
std::string measurementText(const Transform& t);

// The seven numbers of "pose.txt": tx ty tz qx qy qz q0, each in the shortest general form with
// six significant digits (as printf's %g in the C locale) followed by one blank; no line end.
std::string poseFileText(const Transform& t);

// Replaces `path` with `text`, written to a file beside it first and renamed over it only when
// whole and on the disk (safefile::Replacement: a link is followed to its file and stays a
// link; a read-only file or folder, a pipe or device is refused before anything is written).
// False when that fails, with the reason in `why` when given; the earlier file is then kept
// byte for byte and no temporary file left.
bool writeTextFile(const std::string& path, const std::string& text, std::string* why = nullptr);

// The first `maxBytes` bytes of untrusted text, quoted for a log line: printable ASCII as it is
// (backslash and double quote escaped with a backslash), every other byte as \xNN; "..." after
// the closing quote when bytes were left out.
std::string quotedExcerpt(std::string_view bytes, size_t maxBytes);

// A tool-centre point from a text file: the first three white-space separated fields, each a
// whole finite number in the C locale. False (out untouched, reason in `why`) for a file that
// cannot be read, is larger than 1 MiB, or holds fewer than three such numbers first; a field
// that is no number is quoted in `why` through quotedExcerpt (at most 40 bytes of it).
bool readTcpFile(const std::string& path, double out[3], std::string* why);

} // namespace lumetra
