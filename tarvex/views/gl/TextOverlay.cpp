/*
 * Draws a view's overlay text with FreeType glyphs through GL. create opens the library and a face
 * and makes the glyph texture and vertex buffer. drawAnchored and drawAt set the face's pixel
 * size, turn the text into glyph lines and give them with a pen position to drawGlyphRun.
 * drawGlyphRun rasterises each glyph and draws it as its own quad. The free functions take the
 * face as void* and are called by GLImageView too.
 */
#include <GL/glew.h>

#include "views/gl/TextOverlay.h"

#include "log/Log.h"
#include "views/GLTextLayout.h"
#include "views/gl/GLHelpers.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <vector>

TextOverlay::~TextOverlay() { releaseFreeType(); }

void TextOverlay::create()
{
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) {
        LOG << "failed to initialize FT Library";
    } else {
        // The library is kept even when the face fails to open, so releaseFreeType still frees it.
        ftLibrary = lib;
        FT_Face face = nullptr;
        if (FT_New_Face(lib, "font/arial.ttf", 0, &face))
            LOG << "failed to load arial.ttf";
        else
            ftFace = face;
    }
    // Made whatever FreeType did; drawing without a face returns early anyway.
    glyphTex = glhelpers::createClampedTexture2D(GL_LINEAR);
    glGenBuffers(1, &glyphBuffer);
}

void TextOverlay::destroy()
{
    glDeleteTextures(1, &glyphTex);
    glDeleteBuffers(1, &glyphBuffer);
    // Zeroed so a second destroy deletes nothing, since GL ignores name 0.
    glyphTex = glyphBuffer = 0;
    releaseFreeType();
}

void TextOverlay::releaseFreeType()
{
    if (ftFace)
        FT_Done_Face(static_cast<FT_Face>(ftFace));
    if (ftLibrary)
        FT_Done_FreeType(static_cast<FT_Library>(ftLibrary));
    // Nulled so the destructor, running after destroy, frees nothing twice.
    ftFace = ftLibrary = nullptr;
}

void TextOverlay::drawAnchored(
    const char* text, int anchor, int size, const float* rgba, int viewWidth, int viewHeight, unsigned program)
{
    if (!text || !*text || !ftFace || size <= 0)
        return;
    FT_Set_Pixel_Sizes(static_cast<FT_Face>(ftFace), FT_UInt(size), FT_UInt(size));
    const glview::GlyphLines lines = glview::glyphLines(ftFace, text);
    const std::vector<int> widths = glview::lineWidths(ftFace, lines);
    // glyphLines never returns an empty vector, so max_element has an element; the widest line
    // sets the block's width.
    const int blockWidth = *std::max_element(widths.begin(), widths.end());
    int x = 0, y = 0;
    if (!gltext::anchorBaseline(anchor, viewWidth, viewHeight, blockWidth, int(lines.size()), size, &x, &y))
        return;
    draw(lines, float(x), float(y), size, rgba, viewWidth, viewHeight, program);
}

void TextOverlay::drawAt(
    const char* text, float x, float y, int size, const float* rgba, int viewWidth, int viewHeight, unsigned program)
{
    if (!text || !*text || !ftFace || size <= 0)
        return;
    FT_Set_Pixel_Sizes(static_cast<FT_Face>(ftFace), FT_UInt(size), FT_UInt(size));
    // Fractions become pixels: x 0.5 in an 800-pixel view starts the pen at 400.
    draw(glview::glyphLines(ftFace, text), x * float(viewWidth), y * float(viewHeight), size, rgba, viewWidth,
        viewHeight, program);
}

void TextOverlay::draw(const glview::GlyphLines& lines, float penStartX, float penStartY, int size, const float* rgba,
    int viewWidth, int viewHeight, unsigned program)
{
    if (!program || viewWidth <= 0 || viewHeight <= 0)
        return;
    glview::drawGlyphRun(
        ftFace, glyphTex, glyphBuffer, program, lines, penStartX, penStartY, size, rgba, viewWidth, viewHeight);
}

glview::GlyphLines glview::glyphLines(void* ftFace, const char* text)
{
    // Starts with one empty line, so an empty text or null input still yields one line.
    GlyphLines lines(1);
    if (!ftFace || !text)
        return lines;
    auto face = static_cast<FT_Face>(ftFace);
    // Looked up once a text, not once a character: most texts have no missing character.
    FT_UInt mark = 0;
    bool markKnown = false;
    for (const char32_t c : gltext::codePoints(text)) {
        if (c == U'\n') {
            lines.emplace_back();
            continue;
        }
        FT_UInt index = FT_Get_Char_Index(face, FT_ULong(c));
        if (index == 0) {
            if (!markKnown) {
                // When the face lacks U+FFFD too, this is 0, the missing-glyph index.
                mark = FT_Get_Char_Index(face, 0xFFFD);
                markKnown = true;
            }
            index = mark;
        }
        lines.back().push_back(unsigned(index));
    }
    return lines;
}

std::vector<int> glview::lineWidths(void* ftFace, const GlyphLines& lines)
{
    std::vector<int> widths(lines.size(), 0);
    if (!ftFace)
        return widths;
    auto face = static_cast<FT_Face>(ftFace);
    for (size_t i = 0; i < lines.size(); ++i)
        for (const unsigned index : lines[i])
            // Advances only: rasterising here too would render every glyph twice a frame.
            if (FT_Load_Glyph(face, FT_UInt(index), FT_LOAD_DEFAULT) == 0)
                widths[i] += int(face->glyph->advance.x / 64);
    return widths;
}

void glview::drawGlyphRun(void* ftFace, unsigned glyphTex, unsigned glyphBuffer, unsigned program,
    const GlyphLines& lines, float penStartX, float penStartY, int size, const float* rgba, int viewWidth,
    int viewHeight)
{
    if (!ftFace || !program || viewWidth <= 0 || viewHeight <= 0)
        return;
    auto face = static_cast<FT_Face>(ftFace);
    const float W = float(viewWidth);
    const float H = float(viewHeight);
    const float white[4] = {1, 1, 1, 1};

    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glUseProgram(program);
    glUniform4fv(0, 1, rgba ? rgba : white);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, glyphTex);
    glBindBuffer(GL_ARRAY_BUFFER, glyphBuffer);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    // Each vertex is 16 bytes: two floats of clip-space position, then two of texture coordinate
    // from byte 8.
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(0));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(8));

    float penY = penStartY;
    for (const std::vector<unsigned>& line : lines) {
        float penX = penStartX;
        for (const unsigned index : line) {
            // A glyph that fails to load is skipped without moving the pen.
            if (FT_Load_Glyph(face, FT_UInt(index), FT_LOAD_RENDER) != 0)
                continue;
            const FT_GlyphSlot g = face->glyph;
            const int bw = int(g->bitmap.width);
            const int bh = int(g->bitmap.rows);
            if (bw > 0 && bh > 0) {
                // Each glyph replaces the single texture's contents just before its own quad is
                // drawn.
                glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, bw, bh, 0, GL_RED, GL_UNSIGNED_BYTE, g->bitmap.buffer);
                const float left = penX + float(g->bitmap_left);
                const float topEdge = penY + float(g->bitmap_top);
                const float right = left + float(bw);
                // FreeType rows run downward from bitmap_top above the baseline, so the bottom
                // lies bh pixels lower and texture v 0 sits at the top edge.
                const float bottom = topEdge - float(bh);
                // Pixels to clip space: in an 800-pixel view, 0 maps to -1, 400 to 0 and 800 to 1.
                auto nx = [W](float px) { return 2.f * px / W - 1.f; };
                auto ny = [H](float py) { return 2.f * py / H - 1.f; };
                const float quad[16] = {nx(left), ny(topEdge), 0.f, 0.f, nx(left), ny(bottom), 0.f, 1.f, nx(right),
                    ny(topEdge), 1.f, 0.f, nx(right), ny(bottom), 1.f, 1.f};
                glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_DYNAMIC_DRAW);
                glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            }
            penX += float(g->advance.x / 64);
        }
        // y grows upward, so each next line starts size pixels lower.
        penY -= float(size);
    }

    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
    glDisable(GL_BLEND);
    // Depth testing is switched back on whatever it was before the call.
    glEnable(GL_DEPTH_TEST);
}
