#pragma once

// What the readers of the workstation's own process may take before they allocate. A header may
// claim any size (a few kilobytes of TIFF that declare a picture of gigabytes, a gzip stream that
// unpacks to a thousand times its size), and a name may be a link to a device that never ends.
// Linux grants such an allocation and its out-of-memory killer then ends the workstation, or
// whichever process it picks, with everything unsaved. So each reader reads regular files only,
// and measures what a file will take (its own size when it is read whole, what its header says
// it decodes to) against the memory the workstation has room for, before it allocates any of it.
// Internal to the readers but for the test switch.

#include "TarvexExport.h"

#include <cstdint>
#include <string>

namespace readingroom {

// The memory the workstation has room for now (bytes): the smaller of what the machine has
// available (MemAvailable) and what the limits of the workstation's control groups leave (their
// file cache counted as room, as MemAvailable counts it); the override when a test set one. The
// same room the reader programs' budget is half of (reader/ReaderProcess.h), measured afresh.
uint64_t workstationRoom();

// Sets the room for this process; 0 returns to the measured one. For tests.
TARVEX_TEST_SWITCH void setRoomOverride(uint64_t bytes);

// Empty when `file` (local 8-bit path, links followed to their end) is a regular file, or does
// not exist (its reader says so); otherwise why it is not read, without its name: "it is a
// device, not a regular file". Looked at without opening it: opening a pipe waits for a writer.
std::string notRegularFile(const std::string& file);

// Empty when `bytes` more fit the room; otherwise, without the file's name: "reading it needs
// 385 MB of memory (<what>), and the workstation has 64 MB free".
std::string beyondRoom(uint64_t bytes, const std::string& what);

} // namespace readingroom
