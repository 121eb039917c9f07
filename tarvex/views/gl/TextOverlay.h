#pragma once

#include "TarvexExport.h"

#include <vector>

namespace glview {

// Glyph indices of a text in one face, one vector a line.
using GlyphLines = std::vector<std::vector<unsigned>>;

// The glyphs that draw the UTF-8 `text` in FreeType face `ftFace` (an FT_Face), line by line:
// '\n' ends a line (an empty text is one empty line), every other code point
// (gltext::codePoints, so ill-formed bytes are U+FFFD) maps through the face's character map.
// A code point the face has no glyph for draws the glyph of U+FFFD, or glyph 0 (the face's
// missing-glyph box) when the face lacks that too; so nothing is ever dropped unseen. A null
// face or text gives one empty line. Needs no GL context.
TARVEX_EXPORT GlyphLines glyphLines(void* ftFace, const char* text);

// The advance of each line in whole pixels at the face's current pixel size.
TARVEX_EXPORT std::vector<int> lineWidths(void* ftFace, const GlyphLines& lines);

// Draws `lines` glyph by glyph from FreeType face `ftFace` (its pixel size already set) with
// the overlay-text program, one textured quad a glyph through the glyph texture and buffer
// given; the first baseline starts at (penStartX, penStartY) in pixels of the view, each next
// line `size` pixels lower. Shared by the scene views' overlay and the 2-D image view. Needs
// the context current.
TARVEX_EXPORT void drawGlyphRun(void* ftFace, unsigned glyphTex, unsigned glyphBuffer, unsigned program,
    const GlyphLines& lines, float penStartX, float penStartY, int size, const float* rgba, int viewWidth,
    int viewHeight);

} // namespace glview

// A view's overlay text, drawn with FreeType glyphs by the overlay-text program. The face is
// "font/arial.ttf" relative to the working directory; without it (or without FreeType) the
// overlay logs once when made and draws no text.
//
// Texts are UTF-8 and drawn by code point (glview::glyphLines): a character the face lacks,
// and bytes that are not UTF-8, draw a visible mark. Positions are in pixels of a view of
// viewWidth x viewHeight from its bottom-left corner; '\n' starts a new line `size` pixels
// lower. A null rgba draws white. Nothing is drawn for an empty text, a non-positive size or
// view size, or a program name of 0.
//
// create() and destroy() and the drawing calls need the view's context current and GLEW
// loaded. The destructor releases FreeType only; destroy() also deletes the GL objects.
class TARVEX_EXPORT TextOverlay
{
public:
    TextOverlay() = default;
    ~TextOverlay();
    TextOverlay(const TextOverlay&) = delete;
    TextOverlay& operator=(const TextOverlay&) = delete;

    void create();
    void destroy();
    bool hasFace() const { return ftFace != nullptr; }

    // The block's baseline placed by gltext::anchorBaseline (anchor 0..7; others draw nothing).
    void drawAnchored(
        const char* text, int anchor, int size, const float* rgba, int viewWidth, int viewHeight, unsigned program);
    // The first baseline at (x, y) as fractions of the view.
    void drawAt(const char* text, float x, float y, int size, const float* rgba, int viewWidth, int viewHeight,
        unsigned program);

private:
    void draw(const glview::GlyphLines& lines, float penStartX, float penStartY, int size, const float* rgba,
        int viewWidth, int viewHeight, unsigned program);
    void releaseFreeType();

    void* ftLibrary = nullptr; // FT_Library
    void* ftFace = nullptr;    // FT_Face
    unsigned glyphTex = 0;
    unsigned glyphBuffer = 0;
};
