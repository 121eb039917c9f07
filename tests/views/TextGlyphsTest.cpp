// The overlay text as characters, not bytes: UTF-8 decoded by code point (ill-formed bytes
// a mark of their own), glyphs taken from the face's own character map, names shown as the
// log shows them, and the result drawn by real views under Xvfb.
#include "GLContextWndTestFixture.h"

#include "views/GL3DWnd.h"
#include "views/GLSliceWnd.h"
#include "views/GLTextLayout.h"
#include "views/gl/TextOverlay.h"

#include <QImage>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <memory>
#include <string>
#include <vector>

using namespace glviewstest;

namespace {

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// DejaVu Sans opened straight through FreeType, apart from any view.
class Face
{
public:
    Face()
    {
        if (FT_Init_FreeType(&library) == 0 && FT_New_Face(library, kDejaVu, 0, &face) != 0)
            face = nullptr;
    }
    ~Face()
    {
        if (face)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;
    unsigned glyph(char32_t c) const { return FT_Get_Char_Index(face, FT_ULong(c)); }

    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

// A view whose overlay is one text at the top left.
class TextView : public GLContextWnd
{
public:
    using GLContextWnd::GLContextWnd;
    std::string text;
    int size = 20;
    void paintAnnotation() override
    {
        const float green[4] = {0, 1, 0, 1};
        renderText(text.c_str(), 6, size, green);
    }
};

using TextFixture = ViewsFixtureT<TextView>;

// Columns and rows (from the top) that hold green text.
struct Ink
{
    int left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
    int width() const { return right - left + 1; }
};

Ink findInk(const QImage& img)
{
    Ink ink;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qGreen(p) > 128 && qRed(p) < 60 && qBlue(p) < 60) {
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
            }
        }
    return ink;
}

// Rows (from the top) where two frames of one size differ.
std::vector<int> differingRows(const QImage& a, const QImage& b)
{
    std::vector<int> rows;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.pixel(x, y) != b.pixel(x, y)) {
                rows.push_back(y);
                break;
            }
    return rows;
}

} // namespace

TEST(TextGlyphs, Utf8DecodesByCodePointWithOneMarkPerIllFormedPart)
{
    struct Case
    {
        const char* name;
        const char* bytes;
        std::u32string expected;
    };
    const char32_t R = U'\uFFFD';
    const Case cases[] = {
        {"ascii", "w/l:40/400", U"w/l:40/400"},
        {"two-byte", "Buc^J\xc3\xa9r\xc3\xb4me", U"Buc^J\u00e9r\u00f4me"},
        {"two-byte capital",
            "\xc3\x84neas^R\xc3\xbc"
            "diger",
            U"\u00c4neas^R\u00fcdiger"},
        {"three-byte", "\xe7\x8e\x8b^\xe5\xb0\x8f\xe6\x9d\xb1", U"\u738b^\u5c0f\u6771"},
        {"four-byte", "\xf0\x9f\x98\x80!", U"\U0001F600!"},
        {"newline kept", "a\nb", U"a\nb"},
        {"latin-1 byte", "Ren\xe9", std::u32string(U"Ren") + R},
        {"stray continuation", "a\x80z", std::u32string(U"a") + R + U"z"},
        {"lead at the end", "ab\xc3", std::u32string(U"ab") + R},
        {"lead before ascii",
            "\xc3("
            "x",
            std::u32string(1, R) + U"(x"},
        {"truncated three-byte",
            "\xe2\x82"
            "x",
            std::u32string(1, R) + U"x"},
        {"truncated four-byte at the end", "\xf0\x9f\x98", std::u32string(1, R)},
        {"overlong two-byte", "\xc0\xaf", std::u32string(2, R)},
        {"overlong three-byte", "\xe0\x80\xaf", std::u32string(3, R)},
        {"surrogate half", "\xed\xa0\x80", std::u32string(3, R)},
        {"past U+10FFFF", "\xf4\x90\x80\x80", std::u32string(4, R)},
        {"invalid lead", "\xff\xfe", std::u32string(2, R)},
        {"empty", "", U""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gltext::codePoints(c.bytes), c.expected) << c.name;
    EXPECT_TRUE(gltext::codePoints(nullptr).empty());
}

TEST(TextGlyphs, NamesShowTheLogsMarksAndOnlyTheMaskStartsALine)
{
    const QString volume = QStringLiteral("A\nB\tC\x1b[2J");
    EXPECT_EQ(gltext::shownNames(volume, nullptr), QStringLiteral(R"(A\nB\tC\x1b[2J)"));
    const QString mask = QStringLiteral("m\r\nx");
    EXPECT_EQ(gltext::shownNames(volume, &mask),
        QStringLiteral(R"(A\nB\tC\x1b[2J)") + QStringLiteral("\nMask: ") + QStringLiteral(R"(m\r\nx)"));
    const QString accented = QString::fromUtf8(u8"Jérôme");
    EXPECT_EQ(gltext::shownNames(accented, nullptr), accented);
}

// The glyph sequence the overlay will draw, against the face's own character map looked up
// by code point here: one glyph a character, and the replacement glyph where the face has
// none or the bytes are not UTF-8.
TEST(TextGlyphs, GlyphsComeFromTheFacesCharacterMapByCodePoint)
{
    Face f;
    ASSERT_TRUE(f.face) << "cannot open " << kDejaVu;
    const unsigned mark = f.glyph(U'\uFFFD');
    ASSERT_NE(mark, 0u) << "DejaVu Sans is expected to have U+FFFD";
    ASSERT_EQ(f.glyph(U'\u738b'), 0u) << "DejaVu Sans is expected to lack CJK ideographs";
    auto glyphs = [&f](const std::u32string& s) {
        std::vector<unsigned> out;
        for (char32_t c : s)
            out.push_back(f.glyph(c));
        return out;
    };
    using Lines = glview::GlyphLines;
    struct Case
    {
        const char* name;
        const char* bytes;
        Lines expected;
    };
    const Case cases[] = {
        {"accented name", "Buc^J\xc3\xa9r\xc3\xb4me", {glyphs(U"Buc^J\u00e9r\u00f4me")}},
        {"capital with umlaut", "\xc3\x84neas", {glyphs(U"\u00c4neas")}},
        {"two lines", "Ab\n\xc3\xa9", {glyphs(U"Ab"), glyphs(U"\u00e9")}},
        {"ideograph the face lacks", "\xe7\x8e\x8b!", {{mark, f.glyph(U'!')}}},
        {"latin-1 byte", "a\xe9z", {{f.glyph(U'a'), mark, f.glyph(U'z')}}},
        {"empty", "", {{}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(glview::glyphLines(f.face, c.bytes), c.expected) << c.name;
    // What a byte-by-byte reading drew: "Ã" and "©" in place of "é".
    EXPECT_NE(glview::glyphLines(f.face, "J\xc3\xa9")[0], glyphs(U"J\u00c3\u00a9"));
    EXPECT_EQ(glview::glyphLines(nullptr, "abc"), Lines(1));
}

// Rendered: "é" has the width of "e" and a mark above it, where a byte-by-byte reading drew
// two glyphs; an accented name is as wide as its plain twin; a character the face lacks, or
// a byte that is not UTF-8, draws exactly what U+FFFD draws.
TEST_F(TextFixture, AccentedAndMissingCharactersDrawAsOneGlyphEach)
{
    TextView* v = views->master;
    auto inkOf = [v](const char* text) {
        v->text = text;
        return findInk(v->grabFramebuffer());
    };
    auto frameOf = [v](const char* text) {
        v->text = text;
        return v->grabFramebuffer();
    };

    const Ink e = inkOf("e");
    const Ink eAcute = inkOf("\xc3\xa9");
    ASSERT_GE(e.right, 0) << "no text drawn";
    ASSERT_GE(eAcute.right, 0) << "no text drawn";
    EXPECT_NEAR(eAcute.width(), e.width(), 1);
    EXPECT_EQ(eAcute.bottom, e.bottom);
    EXPECT_LE(eAcute.top, e.top - 3) << "the accent sits above the letter";

    v->size = 16; // the longer names fit the 160-pixel view
    const Ink plain = inkOf("Buc^Jerome");
    const Ink accented = inkOf("Buc^J\xc3\xa9r\xc3\xb4me");
    const Ink umlaut = inkOf("\xc3\x84neas^R\xc3\xbc"
                             "diger");
    const Ink umlautPlain = inkOf("Aneas^Rudiger");
    EXPECT_EQ(accented.left, plain.left);
    EXPECT_NEAR(accented.right, plain.right, 2);
    EXPECT_EQ(umlaut.left, umlautPlain.left);
    EXPECT_NEAR(umlaut.right, umlautPlain.right, 2);

    const QImage replacement = frameOf("a\xef\xbf\xbd"
                                       "b");
    EXPECT_EQ(frameOf("a\xe7\x8e\x8b"
                      "b"),
        replacement);
    EXPECT_EQ(frameOf("a\xff"
                      "b"),
        replacement);
    EXPECT_NE(frameOf("ab"), replacement) << "the mark is drawn";
}

// A volume whose name holds a newline and an escape byte: the 3-D view and the slice view
// draw its name on the one line a plain name takes, the marks drawn beside it.
TEST(TextGlyphs, NameWithANewlineStaysOnOneLineInTheViews)
{
    logWindow();
    installFont();
    VolumeObject::calGradInCpuOnOff(false);
    auto scene = std::make_unique<Scene>();
    std::unique_ptr<QWidget> window;
    GL3DWnd* master = nullptr;
    GLSliceWnd* slice = nullptr;
    ASSERT_TRUE(showMasterAndSlice(window, 240, master, slice, true));
    VolumeObject* v = makeVolume(6, 6, 6, [](int, int, int) -> short { return 0; });
    v->setName("A");
    scene->addVolume(v);
    ASSERT_EQ(master->getCurrentVolume(), v);
    ASSERT_EQ(slice->getCurrentVolume(), v);

    const std::vector<GLContextWnd*> views = {master, slice};
    std::vector<QImage> before;
    for (GLContextWnd* view : views) {
        before.push_back(view->grabFramebuffer());
        ASSERT_EQ(view->grabFramebuffer(), before.back()) << "the frame is not steady; no diff can tell";
    }
    v->setName("A\nB\x1b");
    for (size_t i = 0; i < views.size(); ++i) {
        const QImage after = views[i]->grabFramebuffer();
        const std::vector<int> rows = differingRows(before[i], after);
        ASSERT_FALSE(rows.empty()) << i << ": the marks are not drawn";
        // The name's first line: baseline 16 + 15 pixels below the top, 16-pixel glyphs
        // with descenders of at most 5; a second line would reach 16 pixels lower.
        EXPECT_GE(rows.front(), 15 - 1) << i;
        EXPECT_LE(rows.back(), 15 + 16 + 5) << i << ": the name took a second line";
    }
    window.reset();
    scene.reset();
}
