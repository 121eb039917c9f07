#pragma once

#include "TarvexExport.h"

#include <QString>

#include <string>

// The display-free parts of the views' overlay text and GL error report.
namespace gltext {

// Baseline (x, y) of the first line of a text block, in pixels from the bottom-left corner of
// a widget of width W and height H, for block width w (widest line), `lines` lines of
// `size` pixels and anchor 0..7 (0 bottom left, 1 bottom centre, 2 bottom right, 3 right
// middle, 4 top right, 5 top centre, 6 top left, 7 left middle), 15 pixels from the edges.
// Returns false (and writes nothing) for any other anchor.
TARVEX_EXPORT bool anchorBaseline(int anchor, int W, int H, int w, int lines, int size, int* x, int* y);

// The code points of the UTF-8 `text` (null-terminated; null gives none). Each maximal
// ill-formed subsequence (a stray continuation byte, a lead byte without its continuation
// bytes, an overlong form, a surrogate half, anything past U+10FFFF) becomes one U+FFFD, so
// undecodable bytes show as a mark instead of as letters of another character set.
TARVEX_EXPORT std::u32string codePoints(const char* text);

// The overlay line naming a view's volume and, when `maskName` is not null, its mask on a
// second line ("Mask: <name>"). Each name is shown as the log shows it (tarvex::log::plainLine):
// a newline or other control character in a name is a visible escape, never a line break.
TARVEX_EXPORT QString shownNames(const QString& volumeName, const QString* maskName);

// "GL_INVALID_ENUM" .. "GL_OUT_OF_MEMORY" for 0x500..0x505, "unknown error" otherwise.
TARVEX_EXPORT QString errorName(unsigned code);

} // namespace gltext
