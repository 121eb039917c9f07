#include "views/GLTextLayout.h"

namespace gltext {

bool anchorBaseline(int anchor, int W, int H, int w, int lines, int size, int* x, int* y)
{
    const int bottom = (lines - 1) * size + 15;
    const int topLine = H - size - 15;
    const int middle = (H + lines * size) / 2 - size;
    int px = 0, py = 0;
    switch (anchor) {
    case 0:
        px = 15;
        py = bottom;
        break;
    case 1:
        px = (W - w) / 2;
        py = bottom;
        break;
    case 2:
        px = W - w - 15;
        py = bottom;
        break;
    case 3:
        px = W - w - 15;
        py = middle;
        break;
    case 4:
        px = W - w - 15;
        py = topLine;
        break;
    case 5:
        px = (W - w) / 2;
        py = topLine;
        break;
    case 6:
        px = 15;
        py = topLine;
        break;
    case 7:
        px = 15;
        py = middle;
        break;
    default:
        return false;
    }
    if (x)
        *x = px;
    if (y)
        *y = py;
    return true;
}

QString errorName(unsigned code)
{
    switch (code) {
    case 0x500:
        return QStringLiteral("GL_INVALID_ENUM");
    case 0x501:
        return QStringLiteral("GL_INVALID_VALUE");
    case 0x502:
        return QStringLiteral("GL_INVALID_OPERATION");
    case 0x503:
        return QStringLiteral("GL_STACK_OVERFLOW");
    case 0x504:
        return QStringLiteral("GL_STACK_UNDERFLOW");
    case 0x505:
        return QStringLiteral("GL_OUT_OF_MEMORY");
    default:
        return QStringLiteral("unknown error");
    }
}

} // namespace gltext
