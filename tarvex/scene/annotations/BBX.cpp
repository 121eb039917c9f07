/*
 * Keeps an axis-aligned box as a centre and a size, and recomputes its eight corners, in doubles
 * and floats, before each modified signal. Each drag move restores the state saved at the press
 * and applies the full offset from the press point, so moves do not accumulate.
 */
#include "scene/annotations/BBX.h"

#include "scene/model/ItemDrawing.h"

#include <cmath>

namespace {
// The twelve edges as pairs of corner indices in the numbering of calculateBBX, read for drawing
// through getEdgeIndices.
const unsigned int kEdges[24] = {0, 1, 1, 3, 3, 2, 2, 0, 4, 5, 5, 7, 7, 6, 6, 4, 0, 4, 1, 5, 3, 7, 2, 6};
}

BBX::BBX(QObject* parent)
    : AnnotationObject(parent)
{
    type = "ROI";
    calculateBBX();
}

const unsigned int* BBX::getEdgeIndices() { return kEdges; }

void BBX::calculateBBX()
{
    for (int c = 0; c < 8; ++c) {
        for (int a = 0; a < 3; ++a) {
            const int bit = (c >> a) & 1;
            // Bit a of c picks the low or high face on axis a. Example: centre 0, size (10, 20,
            // 30) and c = 5 (bits 1, 0, 1) give (5, -10, 15).
            corners[3 * c + a] = centre[a] + (bit - 0.5) * size[a];
            cornersF[3 * c + a] = static_cast<float>(corners[3 * c + a]);
        }
    }
}

void BBX::setPos(const double* c)
{
    for (int a = 0; a < 3; ++a)
        centre[a] = c[a];
    calculateBBX();
    emit modified();
}

void BBX::setPos(double w, double h, double d)
{
    size[0] = w;
    size[1] = h;
    size[2] = d;
    calculateBBX();
    emit modified();
}

void BBX::setPos(const double* c, double w, double h, double d)
{
    for (int a = 0; a < 3; ++a)
        centre[a] = c[a];
    size[0] = w;
    size[1] = h;
    size[2] = d;
    calculateBBX();
    emit modified();
}

void BBX::translate(const double* delta)
{
    for (int a = 0; a < 3; ++a)
        centre[a] += delta[a];
    calculateBBX();
    emit modified();
}

void BBX::adjust(int kind, const double* from, const double* to, VolumeObject*, unsigned int)
{
    if (kind == 1) {
        for (int a = 0; a < 3; ++a) {
            const double d = 2.0 * (to[a] - from[a]);
            // The side of the centre where the press started picks the sign, so the grabbed face
            // follows the cursor. Example: centre 0, size 10, from 5 to 7 gives d = 4 and size 14,
            // with the faces at ±7.
            size[a] = from[a] > centre[a] ? std::abs(size[a] + d) : std::abs(size[a] - d);
        }
    } else if (kind == 3) {
        for (int a = 0; a < 3; ++a)
            centre[a] += to[a] - from[a];
    } else {
        return;
    }
    calculateBBX();
    emit modified();
}

void BBX::saveState()
{
    stateSaved = true;
    for (int a = 0; a < 3; ++a) {
        savedCentre[a] = centre[a];
        savedSize[a] = size[a];
    }
}

void BBX::restoreState()
{
    // Nothing remembered yet: keep the box rather than collapse it to the empty state.
    if (!stateSaved)
        return;
    for (int a = 0; a < 3; ++a) {
        centre[a] = savedCentre[a];
        size[a] = savedSize[a];
    }
    // The corners follow the restored geometry without a modified signal.
    calculateBBX();
}

void BBX::drawSelf(GLContextWnd* view) { drawItem(itemDrawing().box, *this, view); }
