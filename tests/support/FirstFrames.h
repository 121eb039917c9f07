#pragma once

// Mesa's llvmpipe keeps a few small blocks from the first frames a process draws and swaps
// (two 56-byte blocks, allocated from its generated code, so without frames a suppression
// could name) until exit. The GUI test main draws those first frames in a throw-away shown GL
// widget with leak tracking paused, before any test runs; from then on leak checking covers
// everything, the views' GL resources and the whole shut-down included.
// The GL driver stays loaded until exit, so that blocks it keeps for good can be suppressed by
// its name.
namespace tarvex::test {

// Shows a small GL widget until it has drawn and swapped two frames, with leak tracking
// paused. False, with the reason on stderr, when no frame came (no display or no GL): the
// program then fails rather than skip its GL tests.
bool drawFirstFramesUntracked();

} // namespace tarvex::test
