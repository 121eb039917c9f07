#pragma once

#include "TarvexExport.h"

// A view's overlay text, drawn with FreeType glyphs by the overlay-text program. The face is
// "font/arial.ttf" relative to the working directory; without it (or without FreeType) the
// overlay logs once when made and draws no text.
//
// Positions are in pixels of a view of viewWidth x viewHeight from its bottom-left corner;
// '\n' starts a new line `size` pixels lower. A null rgba draws white. Nothing is drawn for
// an empty text, a non-positive size or view size, or a program name of 0.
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
    void draw(const char* text, float penStartX, float penStartY, int size, const float* rgba, int viewWidth,
        int viewHeight, unsigned program);
    void releaseFreeType();

    void* ftLibrary = nullptr; // FT_Library
    void* ftFace = nullptr;    // FT_Face
    unsigned glyphTex = 0;
    unsigned glyphBuffer = 0;
};

namespace glview {

// Draws `text` glyph by glyph from FreeType face `ftFace` (an FT_Face, its pixel size already
// set) with the overlay-text program, one textured quad a glyph through the glyph texture and
// buffer given; the first baseline starts at (penStartX, penStartY) in pixels of the view.
// Shared by the scene views' overlay and the 2-D image view. Needs the context current.
TARVEX_EXPORT void drawGlyphRun(void* ftFace, unsigned glyphTex, unsigned glyphBuffer, unsigned program,
    const char* text, float penStartX, float penStartY, int size, const float* rgba, int viewWidth, int viewHeight);

} // namespace glview
