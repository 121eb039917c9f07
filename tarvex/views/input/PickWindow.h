#pragma once

#include "TarvexExport.h"

// The CPU rules of picking: which frame-buffer pixel a widget pixel reads, the rectangle a
// windowed pick reads, and which pixel of that rectangle a pick chooses.
namespace pickwindow {

// Widget pixel coordinate -> frame-buffer coordinate when the frame has another size than
// the widget: round((x + 0.5) / widgetSize * frameSize - 0.5).
TARVEX_EXPORT int mapToFrame(int x, int widgetSize, int frameSize);

// The rectangle read around (x, row) in a frame of width x height pixels, rows bottom-up:
// the pixel alone without window, else the window of w x h pixels (integer halves) clipped
// to the frame. `x0, y0` is its bottom-left pixel.
struct Rect
{
    int x0 = 0;
    int y0 = 0;
    int width = 1;
    int height = 1;
};
TARVEX_EXPORT Rect readRect(int x, int row, int frameWidth, int frameHeight, const int* window);

// `ids` holds rect.width x rect.height object ids, row by row from the bottom. Returns the
// index into `ids` of the chosen pixel: the centre pixel (x, row), unless its id is 0 or
// `volumeId` and some other pixel has an id that is neither 0 nor `volumeId`; then the
// nearest such pixel by squared pixel distance, ties going to the first met scanning
// columns left to right and each column bottom to top. `volumeId` 0 means no current
// volume (then any non-zero id qualifies).
TARVEX_EXPORT int choosePixel(const unsigned* ids, const Rect& rect, int x, int row, unsigned volumeId);

} // namespace pickwindow
