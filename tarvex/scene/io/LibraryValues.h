#pragma once

// Values the image libraries make on their first use and keep for the process: the toolkit's
// global flags (the data objects' release flag, the warnings' display), its time stamp counter,
// its output window and its table of object factories. The toolkit makes each of them unguarded:
// it registers the new value in a process-wide map by an erase and an insert and deletes what
// another thread registered meanwhile. Two threads that meet one first at the same moment (the
// first slice read of a process, on several threads side by side) corrupt the heap. So every
// work that goes side by side makes them here first, on one thread.

namespace libraryvalues {

// Makes them, once in the process; later calls return at once. Safe from any thread: the
// first caller makes them while the others wait.
void makeOnce();

} // namespace libraryvalues
