/*
 * Maps a widget pixel into the frame buffer, builds the clipped rectangle that a windowed pick
 * reads, and chooses the pixel to report from the ids read there. choosePixel indexes ids by the
 * rectangle readRect returns, so both must use the same bottom-up row order.
 */
#include "views/input/PickWindow.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pickwindow {

int mapToFrame(int x, int widgetSize, int frameSize)
{
    if (widgetSize <= 0)
        return x;
    // Maps pixel centres rather than edges: widget 100, frame 200 and x 10 give lround(20.5) = 21.
    return int(std::lround((x + 0.5) / widgetSize * frameSize - 0.5));
}

Rect readRect(int x, int row, int frameWidth, int frameHeight, const int* window)
{
    Rect r;
    if (!window) {
        r.x0 = x;
        r.y0 = row;
        return r;
    }
    const int hw = window[0] / 2;
    const int hh = window[1] / 2;
    r.x0 = std::max(0, x - hw);
    r.y0 = std::max(0, row - hh);
    r.width = std::min(x + hw, frameWidth - 1) - r.x0 + 1;
    r.height = std::min(row + hh, frameHeight - 1) - r.y0 + 1;
    return r;
}

int choosePixel(const unsigned* ids, const Rect& rect, int x, int row, unsigned volumeId)
{
    // Needs (x, row) inside rect, which readRect gives when the point lies inside the frame, or
    // the centre index falls outside ids.
    const int centre = (row - rect.y0) * rect.width + (x - rect.x0);
    const unsigned centreId = ids[centre];
    if (centreId != 0 && (volumeId == 0 || centreId != volumeId))
        return centre;
    int best = -1;
    long bestDistance = std::numeric_limits<long>::max();
    for (int i = 0; i < rect.width; ++i) {
        for (int j = 0; j < rect.height; ++j) {
            const int index = j * rect.width + i;
            const unsigned id = ids[index];
            if (id == 0 || (volumeId != 0 && id == volumeId))
                continue;
            const long dx = rect.x0 + i - x;
            const long dy = rect.y0 + j - row;
            const long d = dx * dx + dy * dy;
            if (d < bestDistance) {
                bestDistance = d;
                best = index;
            }
        }
    }
    return best < 0 ? centre : best;
}

} // namespace pickwindow
