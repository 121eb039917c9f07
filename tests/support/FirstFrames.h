#pragma once

// Mesa's llvmpipe keeps a few small blocks from the first frames a process draws and swaps
// (two 56-byte blocks, allocated from its generated code, so without frames a suppression
// could name) until exit. The GUI test main draws those first frames in a throw-away shown GL
// widget with leak tracking paused, before any test runs; from then on leak checking covers
// everything, the views' GL resources and the whole shut-down included.
namespace tarvex::test {

// Shows a small GL widget until it has drawn and swapped two frames, with leak tracking
// paused. False, with the reason on stderr, when no frame came (no display or no GL): the
// program then fails rather than skip its GL tests.
bool drawFirstFramesUntracked();

// Mesa unloads its driver (and LLVM with it) when the display connection closes, before the
// leak check at exit: blocks that the driver's globals hold for good, some allocated on its own
// threads while the tests draw, would then count as leaked, from a module no suppression can
// name. Called before the application object goes, this keeps a copy of the driver's writable
// segments until exit, so that those blocks stay reachable. (Keeping the driver itself loaded
// instead makes the leak checker trip over LLVM's thread-local storage at exit.)
void keepGlDriverDataReachable();

} // namespace tarvex::test
