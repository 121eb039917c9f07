#pragma once

// Mesa keeps a few small blocks from the moment a process connects to the display and draws
// its first frames until exit (56-byte blocks allocated from llvmpipe's generated code, and a
// 128-byte one from the driver, which is unloaded before the check at exit: none has frames a
// suppression could name). The GUI test main makes its application object and then draws
// those first frames in a throw-away shown GL widget before any test runs, with leak tracking
// paused on its thread; from then on leak checking covers everything, the views' GL resources
// and the whole shut-down included.
namespace tarvex::test {

// Pauses leak tracking on this thread, before the application object connects to the display
// and loads the GL driver (which makes its own one-time blocks then).
void beginUntrackedWarmUp();

// Shows a small GL widget until it has drawn and swapped two frames, then resumes the leak
// tracking that beginUntrackedWarmUp paused. False, with the reason on stderr, when no frame
// came (no display or no GL): the program then fails rather than skip its GL tests.
bool drawFirstFramesUntracked();

} // namespace tarvex::test
