// The 2-D image view on a real GL context: pictures read back from the widget's frame buffer.
#include "Image2DTestSupport.h"

#include "views/image2d/GLImageView.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QOpenGLShaderProgram>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using image2dtest::RGB;

namespace {

// Six colours of a 3 x 2 picture, row 0 first.
const std::vector<RGB> kColours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};

// Packs the colours into 3 interleaved bytes per pixel, in list order. With bgr each triple is
// reversed, so red {255, 0, 0} becomes 0, 0, 255. Six colours give 18 bytes, which is exactly a 3
// x 2, 3-channel frame. Values above 127 wrap to negative char, but the bit pattern the view reads
// is kept.
std::vector<char> rgbBytes(const std::vector<RGB>& colours, bool bgr)
{
    std::vector<char> bytes;
    for (const RGB& c : colours)
        for (int k = 0; k < 3; ++k)
            bytes.push_back(char(bgr ? c[2 - k] : c[k]));
    return bytes;
}

// Each test gets a fresh view, shown at 300 x 200 with a live GL context. If the test fails, the
// log is printed.
class ImageViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The logger and the overlay font file are set up before the view is built. Some tests
        // later read the view's messages back from the log file through logText.
        image2dtest::logWindow();
        image2dtest::installFont();
        view = std::make_unique<GLImageView>();
        show(*view);
    }
    void TearDown() override
    {
        // Prints the whole of logger.txt only when the test has failed, so the view's own messages
        // appear next to the failed expectations.
        if (HasFailure())
            std::fprintf(stderr, "log so far:\n%s\n", qPrintable(image2dtest::logText()));
    }

    // 300 x 200 pixels: a 3 x 2 picture fills it exactly, 100 pixels a picture pixel.
    static void show(GLImageView& v)
    {
        v.resize(300, 200);
        v.show();
        // The exposure wait and the grab that follows make the widget render once, so its GL state
        // exists before hasContext is asked. A failed ASSERT here returns from show only.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
        v.grabFramebuffer();
        ASSERT_TRUE(v.hasContext()) << "the image view got no GL context";
    }

    // Colour at the centre of picture pixel (i, j) with row 0 at the top.
    static QColor cell(GLImageView& v, int i, int j)
    {
        // Grabs a new frame on every call, so it always reflects the latest upload. QImage rows
        // grow downward, so j = 0 is the top row. Example: (i, j) = (2, 1) samples frame pixel
        // (250, 150), the centre of the bottom-right cell.
        const QImage frame = v.grabFramebuffer();
        return frame.pixelColor(50 + 100 * i, 50 + 100 * j);
    }

    // A tolerance of 2 per channel allows rounding in the texture and blend path. The string names
    // the case in each failure message.
    static void expectColour(const QColor& seen, int r, int g, int b, const std::string& what)
    {
        EXPECT_NEAR(seen.red(), r, 2) << what;
        EXPECT_NEAR(seen.green(), g, 2) << what;
        EXPECT_NEAR(seen.blue(), b, 2) << what;
    }

    void sendMouse(QEvent::Type type, Qt::MouseButton button, QPoint at)
    {
        // For a move, both the changed button and the held buttons are NoButton. For a press or
        // release, both are the given button. The global position comes from mapToGlobal.
        QMouseEvent event(
            type, at, view->mapToGlobal(at), button, type == QEvent::MouseMove ? Qt::NoButton : button, Qt::NoModifier);
        QApplication::sendEvent(view.get(), &event);
    }

    std::unique_ptr<GLImageView> view;
};

TEST_F(ImageViewTest, ShowsRgbBgrAndGreyWithRowZeroOnTop)
{
    struct Case
    {
        const char* name;
        int channels;
        // The order code passed as the last argument of setImageSize: 1 for RGB bytes, 2 for BGR
        // bytes, 0 for the single-channel grey case.
        int order;
        std::vector<char> bytes;
        bool grey;
    };
    // Grey values above 127 pass through char and wrap. The check below casts them back to
    // unsigned char, which restores 130, 170 and 210.
    std::vector<char> grey = {10, 50, 90, char(130), char(170), char(210)};
    const std::vector<Case> cases = {{"RGB", 3, 1, rgbBytes(kColours, false), false},
        {"BGR", 3, 2, rgbBytes(kColours, true), false}, {"grey", 1, 0, grey, true}};
    // Annotation is switched off so that no overlay text covers the sampled cell centres.
    view->annotationOnOff(false);
    for (const Case& c : cases) {
        // The same view is reused for every case. Calling setImageSize before each upload switches
        // the channel count and byte order between cases.
        view->setImageSize(3, 2, c.channels, 1.f, 1.f, c.order);
        view->updateImage(c.bytes.data());
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 3; ++i) {
                // Row-major index into the source bytes. For example, (i, j) = (2, 1) gives n = 5,
                // the magenta entry, which is expected at frame pixel (250, 150).
                const int n = j * 3 + i;
                const std::string what = std::string(c.name) + " pixel " + std::to_string(i) + "," + std::to_string(j);
                if (c.grey) {
                    const int g = static_cast<unsigned char>(grey[size_t(n)]);
                    expectColour(cell(*view, i, j), g, g, g, what);
                } else {
                    expectColour(cell(*view, i, j), kColours[size_t(n)][0], kColours[size_t(n)][1],
                        kColours[size_t(n)][2], what);
                }
            }
    }
}

TEST_F(ImageViewTest, PictureStaysBetweenTheClipPlanesAtAnyScale)
{
    // A camera frame at 0.01 mm a pixel would sit before the default near plane, a large
    // photo at 1 mm a pixel beyond the far one.
    view->annotationOnOff(false);
    const std::vector<char> pixels = rgbBytes(kColours, false);
    // The spacings range from 0.001 to 5000, a ratio of 5,000,000. In every case the test expects
    // the corner cells to keep their colours, so the picture must be refitted each time and never
    // clipped.
    for (float spacing : {0.001f, 0.01f, 1.f, 5000.f}) {
        view->setImageSize(3, 2, 3, spacing, spacing, 1);
        view->updateImage(pixels.data());
        expectColour(cell(*view, 0, 0), 255, 0, 0, "spacing " + std::to_string(spacing));
        expectColour(cell(*view, 2, 1), 255, 0, 255, "spacing " + std::to_string(spacing));
    }
}

TEST_F(ImageViewTest, MaskTintsUntilTheNextStreamedFrame)
{
    view->annotationOnOff(false);
    view->setImageSize(3, 2, 3, 1.f, 1.f, 1);
    const std::vector<char> pixels = rgbBytes(kColours, false);
    // Entries 1 and 5, which are the green cell (1, 0) and the magenta cell (2, 1), are non-zero.
    // Both the values 1 and 7 are expected to tint alike. Entry 3, the yellow cell (0, 1), is zero
    // and keeps its colour.
    const char mask[6] = {0, 1, 0, 0, 0, 7};
    view->updateImageAndMask(pixels.data(), mask);
    EXPECT_TRUE(view->isMaskOn());
    // Masked: 0.6 colour + 0.4 red. Green (0, 255, 0) -> (102, 153, 0); magenta -> (255, 0, 153).
    expectColour(cell(*view, 1, 0), 102, 153, 0, "masked green");
    expectColour(cell(*view, 2, 1), 255, 0, 153, "masked magenta");
    expectColour(cell(*view, 0, 1), 255, 255, 0, "unmasked yellow");

    // A plain updateImage is expected to drop the mask, so the green cell returns to its untinted
    // colour.
    view->updateImage(pixels.data());
    EXPECT_FALSE(view->isMaskOn());
    expectColour(cell(*view, 1, 0), 0, 255, 0, "green after updateImage");
}

TEST_F(ImageViewTest, StreamedFramesThenDirectUploadEachShowTheirOwnContent)
{
    view->annotationOnOff(false);
    view->setImageSize(3, 2, 3, 1.f, 1.f, 1);
    // Builds 18 bytes of a single colour, so any cell shows whether the newest frame replaced the
    // old one.
    auto solid = [](unsigned char r, unsigned char g, unsigned char b) {
        return rgbBytes(std::vector<RGB>(6, RGB {r, g, b}), false);
    };
    const std::vector<char> first = solid(200, 10, 10);
    const std::vector<char> second = solid(10, 200, 10);
    const std::vector<char> third = solid(10, 10, 200);
    view->updateImage(first.data());
    expectColour(cell(*view, 2, 1), 200, 10, 10, "first frame");
    view->updateImage(second.data());
    expectColour(cell(*view, 2, 1), 10, 200, 10, "second frame");
    // A pixel-unpack buffer left bound would turn this pointer into a buffer offset.
    const char mask[6] = {};
    view->updateImageAndMask(third.data(), mask);
    expectColour(cell(*view, 2, 1), 10, 10, 200, "direct upload");
    // A null frame pointer is expected to leave the picture black rather than keep the last frame.
    view->updateImage(nullptr);
    expectColour(cell(*view, 2, 1), 0, 0, 0, "null frame is black");
}

// A white picture is shown first, then the size is shrunk to 0 x 0. The whole frame must then be
// black: no leftover texture and no size text.
TEST_F(ImageViewTest, EmptyViewIsBlackWithoutText)
{
    view->setImageSize(3, 2, 3, 1.f, 1.f, 1);
    const std::vector<char> pixels(18, char(255));
    view->updateImage(pixels.data());
    view->setImageSize(0, 0, 3, 1.f, 1.f, 1);
    const QImage frame = view->grabFramebuffer();
    // Samples every 7th pixel in each direction, about 43 x 29 points. ASSERT stops at the first
    // wrong pixel.
    for (int y = 0; y < frame.height(); y += 7)
        for (int x = 0; x < frame.width(); x += 7)
            ASSERT_EQ(frame.pixelColor(x, y), QColor(0, 0, 0)) << x << "," << y;
}

TEST_F(ImageViewTest, SizeTextFollowsTheAnnotationSwitch)
{
    view->setImageSize(3, 2, 3, 1.f, 1.f, 1);
    const std::vector<char> black(18, 0);
    view->updateImage(black.data());
    // Counts cyan-like pixels (red below 60, green and blue above 120) in x 0..149, y 150..199.
    // The picture is black, so any such pixel there comes from the size text.
    auto cyanPixels = [&] {
        const QImage frame = view->grabFramebuffer();
        int n = 0;
        for (int y = 150; y < 200; ++y)
            for (int x = 0; x < 150; ++x) {
                const QColor c = frame.pixelColor(x, y);
                n += c.red() < 60 && c.green() > 120 && c.blue() > 120;
            }
        return n;
    };
    EXPECT_GT(cyanPixels(), 20);
    view->annotationOnOff(false);
    EXPECT_EQ(cyanPixels(), 0);
    view->annotationOnOff(true);
    EXPECT_GT(cyanPixels(), 20);
}

TEST_F(ImageViewTest, RightDragUpAndBackRestoresTheZoom)
{
    view->setImageSize(3, 2, 3, 1.f, 1.f, 1);
    // Baseline plane position, taken before the right button is pressed.
    const double before = view->getCamera().getPosOfParallelPlane();
    sendMouse(QEvent::MouseButtonPress, Qt::RightButton, QPoint(150, 100));
    // A 10-pixel upward move while the right button is held.
    sendMouse(QEvent::MouseMove, Qt::NoButton, QPoint(150, 90));
    const double up = view->getCamera().getPosOfParallelPlane();
    EXPECT_GT(up, before) << "dragging up moves the plane away";
    // A second button during the drag changes nothing.
    sendMouse(QEvent::MouseButtonPress, Qt::MiddleButton, QPoint(10, 10));
    sendMouse(QEvent::MouseMove, Qt::NoButton, QPoint(150, 100));
    EXPECT_DOUBLE_EQ(view->getCamera().getPosOfParallelPlane(), before);
    sendMouse(QEvent::MouseButtonRelease, Qt::RightButton, QPoint(150, 100));
}

TEST_F(ImageViewTest, MiddleDragPansThePictureWithThePointer)
{
    view->annotationOnOff(false);
    view->setImageSize(3, 2, 3, 1.f, 1.f, 1);
    const std::vector<char> pixels = rgbBytes(kColours, false);
    view->updateImage(pixels.data());
    // A middle drag of 100 pixels, one cell width at this size.
    sendMouse(QEvent::MouseButtonPress, Qt::MiddleButton, QPoint(100, 100));
    sendMouse(QEvent::MouseMove, Qt::NoButton, QPoint(200, 100));
    sendMouse(QEvent::MouseButtonRelease, Qt::MiddleButton, QPoint(200, 100));
    // Pixel (0, 0) now stands where pixel (1, 0) was.
    expectColour(cell(*view, 1, 0), 255, 0, 0, "red moved right");
    // The R key is expected to reset the camera, which puts red back in cell (0, 0).
    QTest::keyClick(view.get(), Qt::Key_R);
    expectColour(cell(*view, 0, 0), 255, 0, 0, "R resets");
}

TEST_F(ImageViewTest, ResetCameraFitsTheLongerSide)
{
    view->annotationOnOff(false);
    // Wide picture (6 x 1) in a 300 x 200 view: the width fits, black above and below.
    std::vector<char> white(18, char(255));
    view->setImageSize(6, 1, 3, 1.f, 1.f, 1);
    view->updateImage(white.data());
    QImage frame = view->grabFramebuffer();
    EXPECT_EQ(frame.pixelColor(3, 100), QColor(255, 255, 255));
    EXPECT_EQ(frame.pixelColor(296, 100), QColor(255, 255, 255));
    // With the width fitted, each picture pixel is 300 / 6 = 50 frame pixels, so the picture is 50
    // high. Any 50-high band that covers y = 100 cannot reach y = 20.
    EXPECT_EQ(frame.pixelColor(150, 20), QColor(0, 0, 0));
    // Tall picture (1 x 6): the height fits, black left and right.
    view->setImageSize(1, 6, 3, 1.f, 1.f, 1);
    view->updateImage(white.data());
    frame = view->grabFramebuffer();
    EXPECT_EQ(frame.pixelColor(150, 3), QColor(255, 255, 255));
    EXPECT_EQ(frame.pixelColor(150, 196), QColor(255, 255, 255));
    // With the height fitted, the picture is 200 / 6, about 33 pixels wide. Any such band covering
    // x = 150 cannot reach x = 20.
    EXPECT_EQ(frame.pixelColor(20, 100), QColor(0, 0, 0));
}

TEST_F(ImageViewTest, RefusesLayoutsItCannotHold)
{
    const int tooWide = view->maxTextureSize() + 1;
    // Guards that the texture-size query gave a real positive value before it is used to build a
    // width that is too large.
    ASSERT_GT(tooWide, 1);
    view->setImageSize(tooWide, 2, 3, 1.f, 1.f, 1);
    EXPECT_EQ(view->getImageWidth(), 0);
    EXPECT_TRUE(image2dtest::logText().contains(QStringLiteral("exceeds the largest texture side")));
    // A 2-channel layout is refused just like the oversized width: the width stays 0.
    view->setImageSize(3, 2, 2, 1.f, 1.f, 1);
    EXPECT_EQ(view->getImageWidth(), 0);
    // On the empty layout, updateImage with a null pointer must not read anything.
    view->updateImage(nullptr); // empty: nothing read
}

// shaderPrograms and numOfInstance are static and shared by every view. The test checks that two
// programs exist while a view has drawn, and none once the last view is gone, across repeated
// creation and across two live views.
TEST(ImageViewLifecycle, CreateDestroyCreateAgainAndTwoViewsShareThePrograms)
{
    image2dtest::logWindow();
    image2dtest::installFont();
    const std::vector<char> pixels = rgbBytes(kColours, false);
    auto drawOnce = [&](GLImageView& v) {
        v.annotationOnOff(false);
        v.resize(300, 200);
        v.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&v));
        v.grabFramebuffer();
        v.setImageSize(3, 2, 3, 1.f, 1.f, 1);
        v.updateImage(pixels.data());
        // Frame pixel (250, 150) is the centre of cell (2, 1), which is magenta in kColours.
        const QColor c = v.grabFramebuffer().pixelColor(250, 150);
        EXPECT_EQ(c, QColor(255, 0, 255));
    };
    // A second round checks that the programs are built again after all of them were released.
    for (int round = 0; round < 2; ++round) {
        auto v = std::make_unique<GLImageView>();
        drawOnce(*v);
        EXPECT_EQ(GLImageView::shaderPrograms.size(), 2u);
        v.reset();
        EXPECT_TRUE(GLImageView::shaderPrograms.empty()) << "round " << round;
        EXPECT_EQ(GLImageView::numOfInstance, 0);
    }
    auto a = std::make_unique<GLImageView>();
    auto b = std::make_unique<GLImageView>();
    drawOnce(*a);
    drawOnce(*b);
    // With b still alive the two programs must stay, and b must still draw red in cell (0, 0).
    a.reset();
    EXPECT_EQ(GLImageView::shaderPrograms.size(), 2u);
    b->update();
    EXPECT_EQ(b->grabFramebuffer().pixelColor(50, 50), QColor(255, 0, 0)) << "the second view still draws";
    b.reset();
    EXPECT_TRUE(GLImageView::shaderPrograms.empty());
}

TEST(ImageViewLifecycle, SizeBeforeTheContextOnlyLogsAndTakesEffectWhenShown)
{
    image2dtest::logWindow();
    image2dtest::installFont();
    // A view that has never been shown, so it has no GL context yet.
    GLImageView v;
    v.annotationOnOff(false);
    v.setImageSize(3, 2, 3, 1.f, 1.f, 1);
    // Without a context, these calls are expected only to log "no GL context yet". The stored size
    // takes effect once the widget is shown.
    v.updateImage(nullptr);
    EXPECT_TRUE(image2dtest::logText().contains(QStringLiteral("no GL context yet")));
    v.resize(300, 200);
    v.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));
    v.grabFramebuffer();
    const std::vector<char> pixels = rgbBytes(kColours, false);
    v.updateImageAndMask(pixels.data(), nullptr);
    v.resetCamera();
    // Frame pixel (150, 50) is the centre of cell (1, 0), green, after the refit by resetCamera.
    EXPECT_EQ(v.grabFramebuffer().pixelColor(150, 50), QColor(0, 255, 0));
}

} // namespace
