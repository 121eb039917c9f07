// Frames of a real view: frame buffers complete with the right sample count and growth,
// the background gradient row by row, overlay text at its anchors and the GL error line.
#include "GLContextWndTestFixture.h"

#include "views/GLTextLayout.h"

#include <QImage>

#include <cmath>
#include <string>
#include <vector>

using namespace glviewstest;

namespace {

// A view whose overlay is one text at one anchor.
class TextView : public GLContextWnd
{
public:
    using GLContextWnd::GLContextWnd;
    // Tests set text, anchor and size before each grab; empty text makes paintAnnotation draw
    // nothing.
    std::string text;
    int anchor = 0;
    int size = 20;
    // Draws in opaque pure green so that findInk can tell text pixels from any background colour;
    // anchor and size go to renderText unchanged.
    void paintAnnotation() override
    {
        if (!text.empty()) {
            const float green[4] = {0, 1, 0, 1};
            renderText(text.c_str(), anchor, size, green);
        }
    }
};

using FrameFixture = ViewsFixtureT<TextView>;

// Rows (counted from the bottom) and columns that hold any green text pixel.
struct Ink
{
    // Left and bottom start huge and right and top at -1, so the first ink pixel replaces them;
    // right staying -1 is how the tests tell that nothing was drawn.
    int left = 1 << 30, right = -1, bottom = 1 << 30, top = -1;
    std::vector<int> rowsFromBottom;
};

// Scans every pixel; a pixel counts as ink when green is above 128 and red and blue are below 60.
// Rows are counted from the bottom (height - 1 - y), so in a 300-row image row 299 becomes 0, the
// same origin the baselines use.
Ink findInk(const QImage& img)
{
    Ink ink;
    for (int y = 0; y < img.height(); ++y) {
        bool any = false;
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qGreen(p) > 128 && qRed(p) < 60 && qBlue(p) < 60) {
                any = true;
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
            }
        }
        if (any) {
            const int fromBottom = img.height() - 1 - y;
            ink.rowsFromBottom.push_back(fromBottom);
            ink.bottom = std::min(ink.bottom, fromBottom);
            ink.top = std::max(ink.top, fromBottom);
        }
    }
    return ink;
}

} // namespace

TEST(TextLayout, BaselinesFollowTheAnchorTable)
{
    struct Case
    {
        int anchor, x, y;
    };
    // W 400, H 300, block width 100, 2 lines of 16.
    const Case cases[] = {{0, 15, 31}, {1, 150, 31}, {2, 285, 31}, {3, 285, 150}, {4, 285, 269}, {5, 150, 269},
        {6, 15, 269}, {7, 15, 150}};
    // The table fits a 15 px margin: anchor 0 gives x 15, anchor 2 gives 400 - 15 - 100 = 285,
    // anchor 1 centres at (400 - 100) / 2 = 150; bottom anchors put the first baseline at 15 + 16
    // = 31, top anchors at 300 - 15 - 16 = 269.
    for (const Case& c : cases) {
        int x = -1, y = -1;
        ASSERT_TRUE(gltext::anchorBaseline(c.anchor, 400, 300, 100, 2, 16, &x, &y));
        EXPECT_EQ(x, c.x) << c.anchor;
        EXPECT_EQ(y, c.y) << c.anchor;
    }
    // Anchor 8 is outside the table: the call fails and x keeps its sentinel 7, even with a null y
    // pointer.
    int x = 7;
    EXPECT_FALSE(gltext::anchorBaseline(8, 400, 300, 100, 1, 16, &x, nullptr));
    EXPECT_EQ(x, 7);
    EXPECT_EQ(gltext::errorName(0x502), QStringLiteral("GL_INVALID_OPERATION"));
    EXPECT_EQ(gltext::errorName(0x506), QStringLiteral("unknown error"));
}

TEST_F(FrameFixture, FrameBuffersAreCompleteWithTheSmallerSampleCountAndOnlyGrow)
{
    GL45* f = gl();
    // The limits are read while the master context is current, then it is released before the
    // views are checked. Expected samples are min(8, color, depth): limits 32 and 16 give 8,
    // limits 4 and 8 give 4.
    GLint maxColor = 0, maxDepth = 0;
    f->glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &maxColor);
    f->glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &maxDepth);
    views->master->doneCurrent();
    for (GLContextWnd* v : views->all()) {
        EXPECT_TRUE(v->isFrameBufferComplete());
        EXPECT_EQ(v->getSampleCount(), std::min({8, int(maxColor), int(maxDepth)}));
    }
    GLContextWnd* v = views->refs[0];
    struct Step
    {
        int w, h, expectW, expectH;
    };
    // The buffer is rebuilt at the requested size when either side exceeds the current one, and
    // kept otherwise: 900x500 after 800x600 becomes 900x500, 800x600 after that becomes 800x600,
    // and 700x400 keeps 800x600.
    const Step steps[] = {{800, 600, 800, 600}, {900, 500, 900, 500}, {800, 600, 800, 600}, {700, 400, 800, 600}};
    for (const Step& s : steps) {
        // createFrameBuffer needs the view's context current, so each call is wrapped in
        // makeCurrent and doneCurrent.
        v->makeCurrent();
        v->createFrameBuffer(s.w, s.h);
        v->doneCurrent();
        EXPECT_EQ(v->getFrameBufferWidth(), s.expectW);
        EXPECT_EQ(v->getFrameBufferHeight(), s.expectH);
        EXPECT_TRUE(v->isFrameBufferComplete());
    }
}

TEST_F(FrameFixture, BackgroundIsAVerticalGradientFromBottomToTopColour)
{
    const float bottom[3] = {1.0f, 0.0f, 0.2f};
    const float top[3] = {0.0f, 0.4f, 1.0f};
    GLContextWnd* v = views->master;
    v->setBKColor(bottom, top);
    const QImage img = v->grabFramebuffer();
    ASSERT_FALSE(img.isNull());
    const int H = img.height();
    for (int y = 0; y < H; ++y) {
        // For H 300, the bottom row y 299 gives t = 0.5 / 300, almost the bottom colour; the top
        // row y 0 gives 299.5 / 300.
        const double t = (H - 1 - y + 0.5) / H; // pixel centre, from the bottom
        const QRgb p = img.pixel(img.width() / 2, y);
        EXPECT_NEAR(qRed(p), 255 * (bottom[0] + t * (top[0] - bottom[0])), 2.5) << y;
        EXPECT_NEAR(qGreen(p), 255 * (bottom[1] + t * (top[1] - bottom[1])), 2.5) << y;
        EXPECT_NEAR(qBlue(p), 255 * (bottom[2] + t * (top[2] - bottom[2])), 2.5) << y;
        // The two columns are inset symmetrically; equal pixels mean the gradient has no
        // horizontal component.
        EXPECT_EQ(img.pixel(3, y), img.pixel(img.width() - 4, y)) << y; // rows are uniform
    }
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    // A null top colour gives a flat fill: 0.5 * 255 = 127.5, within 1.5 of 128, and opposite
    // corners match.
    v->setBKColor(grey, nullptr);
    const QImage flat = v->grabFramebuffer();
    EXPECT_NEAR(qRed(flat.pixel(5, 5)), 128, 1.5);
    EXPECT_EQ(flat.pixel(5, 5), flat.pixel(flat.width() - 5, flat.height() - 5));
}

TEST_F(FrameFixture, OverlayTextSitsAtItsAnchors)
{
    TextView* v = views->master;
    const int W = v->width();
    const int H = v->height();
    struct Case
    {
        int anchor;
        bool left, right, bottom, top; // which edges lie 15 pixels from the block
    };
    const Case cases[] = {{0, true, false, true, false}, {2, false, true, true, false}, {4, false, true, false, true},
        {6, true, false, false, true}};
    for (const Case& c : cases) {
        v->text = "HH";
        v->anchor = c.anchor;
        v->size = 20;
        const Ink ink = findInk(v->grabFramebuffer());
        ASSERT_GE(ink.right, 0) << "no text drawn at anchor " << c.anchor;
        // "H" has no descender: its ink starts on the baseline; it stays below the line top.
        if (c.left) {
            // Accepts a left ink edge from 15 to 19.
            EXPECT_NEAR(ink.left, 15 + 2, 2) << c.anchor;
        }
        if (c.right) {
            EXPECT_NEAR(ink.right, W - 15 - 3, 3) << c.anchor;
        }
        if (c.bottom) {
            EXPECT_NEAR(ink.bottom, 15, 1) << c.anchor;
        }
        if (c.top) {
            // For a top anchor at size 20 the baseline lies 20 + 15 below the top, e.g. 265 in a
            // 300-row view.
            EXPECT_NEAR(ink.bottom, H - 20 - 15, 1) << c.anchor;
            EXPECT_LE(ink.top, H - 15) << c.anchor;
        }
    }
    // Two lines at anchor 0, size 16: baselines 31 and 15.
    v->text = "H\nH";
    v->anchor = 0;
    v->size = 16;
    const Ink two = findInk(v->grabFramebuffer());
    ASSERT_FALSE(two.rowsFromBottom.empty());
    EXPECT_NEAR(two.bottom, 15, 1);
    bool secondLine = false;
    for (int r : two.rowsFromBottom)
        secondLine = secondLine || std::abs(r - 31) <= 1;
    EXPECT_TRUE(secondLine);
    // Empty text draws nothing.
    v->text = "";
    const Ink none = findInk(v->grabFramebuffer());
    EXPECT_EQ(none.right, -1);
}

TEST_F(FrameFixture, PendingGlErrorIsLoggedOnceWithCodeFileAndName)
{
    GLContextWnd* v = views->refs[1];
    v->makeCurrent();
    auto* f = v->context()->versionFunctions<GL45>();
    ASSERT_NE(f, nullptr);
    f->initializeOpenGLFunctions();
    // The message counter is read here so that logRecordsAfter returns only lines logged from now
    // on.
    unsigned before = MsgLogger::NumOfMsg;
    // The expected log holds only the first location, so the first testError consumes the pending
    // error and the second finds none.
    f->glEnable(0x1234); // GL_INVALID_ENUM
    v->testError(QStringLiteral("Here.cpp: 12"));
    v->testError(QStringLiteral("Here.cpp: 13"));
    v->doneCurrent();
    EXPECT_EQ(viewstest::logRecordsAfter(before),
        QStringList {QStringLiteral("GL Error 0x500 Captured in Here.cpp: 12: GL_INVALID_ENUM")});

    // A pending error at the start of a frame: the frame check reports it.
    v->makeCurrent();
    before = MsgLogger::NumOfMsg;
    // This error is read and cleared by glGetError, so only the later glEndQuery error is still
    // pending when grabFramebuffer starts a frame; the single expected line shows the frame check
    // reports it once.
    f->glUseProgram(0xFFFFFF); // GL_INVALID_VALUE or GL_INVALID_OPERATION depending on the name
    GLenum pending = f->glGetError();
    ASSERT_NE(pending, GLenum(GL_NO_ERROR));
    f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    f->glEndQuery(GL_SAMPLES_PASSED); // no active query: GL_INVALID_OPERATION
    v->doneCurrent();
    v->grabFramebuffer();
    const QStringList lines = viewstest::logRecordsAfter(before);
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("GL Error 0x502 Captured in GLContextWnd.cpp: ")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(": GL_INVALID_OPERATION"))) << lines[0].toStdString();
}
