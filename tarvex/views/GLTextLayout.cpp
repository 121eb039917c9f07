/*
 * Helpers for overlay text and GL errors that need no GL context and keep no state. anchorBaseline
 * places a text block at one of eight edge anchors. codePoints decodes UTF-8, putting one
 * replacement mark on each bad sequence. shownNames builds the volume and mask line, and errorName
 * names GL error codes.
 */
#include "views/GLTextLayout.h"

#include "log/Log.h"

namespace gltext {

bool anchorBaseline(int anchor, int W, int H, int w, int lines, int size, int* x, int* y)
{
    // The first baseline is raised by lines-1 rows so the last line sits 15 px up; two 16-px lines
    // give 31.
    const int bottom = (lines - 1) * size + 15;
    // Worked example: H 400 and size 16 give 369, so the first line's top is 15 px below the top
    // edge.
    const int topLine = H - size - 15;
    // This centres the block vertically: H 400, two lines of 16 give (432)/2-16 = 200.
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
    // Either output pointer may be null.
    if (x)
        *x = px;
    if (y)
        *y = py;
    return true;
}

std::u32string codePoints(const char* text)
{
    std::u32string out;
    if (!text)
        return out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        const unsigned b0 = *s;
        if (b0 < 0x80) {
            out.push_back(char32_t(b0));
            ++s;
            continue;
        }
        // Length and the range of the second byte by the lead byte (the table of well-formed
        // sequences): this is what rules out overlong forms, surrogates and values past U+10FFFF.
        int length = 0;
        unsigned low = 0x80, high = 0xBF;
        char32_t value = 0;
        // Worked example: C3 A9 gives (3<<6)|0x29 = U+00E9. A lead byte outside every range here
        // leaves length at 0, so that one byte becomes U+FFFD.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            value = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            value = b0 & 0x0F;
            // Worked example: ED A0 80 stops at A0 > 9F and gives three U+FFFD, one for ED and one
            // each for A0 and 80.
            if (b0 == 0xE0)
                low = 0xA0;
            else if (b0 == 0xED)
                high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            value = b0 & 0x07;
            if (b0 == 0xF0)
                low = 0x90;
            else if (b0 == 0xF4)
                high = 0x8F;
        }
        int taken = 1;
        for (; length > 0 && taken < length; ++taken) {
            const unsigned b = s[taken]; // the terminating null ends a short sequence here
            if (b < low || b > high)
                break;
            value = (value << 6) | (b & 0x3F);
            // Only the second byte has the narrowed range; later bytes take any 80..BF.
            low = 0x80;
            high = 0xBF;
        }
        out.push_back(length > 0 && taken == length ? value : char32_t(0xFFFD));
        // Only the accepted bytes are consumed, so the byte that broke a sequence is read again as
        // a new start: C3 41 gives U+FFFD then 'A'.
        s += taken;
    }
    return out;
}

QString shownNames(const QString& volumeName, const QString* maskName)
{
    const QString volume = tarvex::log::plainLine(volumeName);
    if (!maskName)
        return volume;
    // Both names are substituted in one pass, so a "%1" inside the volume name is not replaced by
    // the mask name.
    return QStringLiteral("%1\nMask: %2").arg(volume, tarvex::log::plainLine(*maskName));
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
