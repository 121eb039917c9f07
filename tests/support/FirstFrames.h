#pragma once

// Mesa's llvmpipe keeps a few small blocks from the first frames a process draws and swaps
// (56-byte blocks allocated from its generated code, and a 128-byte one on one of its own
// threads, from a driver that is unloaded before the check at exit: none has frames a
// suppression could name) until exit, some of them made when the display connection opens.
// The GUI test main makes its application object and then draws those first frames in a
// throw-away shown GL widget before any test runs, and every block allocated meanwhile, on any
// thread, is left out of leak checking; from then on leak checking covers everything, the
// views' GL resources and the whole shut-down included.
namespace tarvex::test {

// Starts leaving blocks out of leak checking, before the application object connects to the
// display and loads the GL driver (which makes its own one-time blocks then).
void beginUntrackedWarmUp();

// Shows a small GL widget until it has drawn and swapped two frames, then ends what
// beginUntrackedWarmUp started. False, with the reason on stderr, when no frame came (no
// display or no GL): the program then fails rather than skip its GL tests.
bool drawFirstFramesUntracked();

} // namespace tarvex::test
