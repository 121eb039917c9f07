// The 2-D image view against a plain QOpenGLWidget that draws the same pixels as one
// QOpenGLTexture quad, both 1000 x 750 under Xvfb with Mesa's llvmpipe (LP_NUM_THREADS 2):
//  - opening a 4000 x 3000 RGB photo with mask (setImageSize, updateImageAndMask, a finished
//    frame) against QOpenGLTexture(QImage) without mipmaps plus a finished frame;
//  - a 1920 x 1080 BGR video tick (updateImage, a finished frame) against setData(BGR) into
//    fixed texture storage plus a finished frame.
// Each benchmark reports both medians and their ratio (ours over the peer's), also printed at
// the end. Goals: photo <= 0.8, video tick <= 1.3 with our median tick under 20 ms.
#include "shell/MsgLogger.h"
#include "views/image2d/GLImageView.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLPixelTransferOptions>
#include <QOpenGLShaderProgram>
#include <QOpenGLTexture>
#include <QOpenGLWidget>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// Both widgets are resized to this size in main, so ours and the peer fill the same 1000 x 750
// pixels each frame.
constexpr int kViewW = 1000;
constexpr int kViewH = 750;

// Makes GLImageView's paintGL public, so that finishOurs can draw a frame at once instead of
// waiting for a repaint from the event loop.
class BenchImageView : public GLImageView
{
public:
    using GLImageView::paintGL;
};

// The peer: one texture drawn over the whole widget.
class PeerView : public QOpenGLWidget, protected QOpenGLFunctions
{
public:
    // Stays null until a benchmark sets it, and paintGL then only clears. It is replaced on every
    // photo iteration, and it is deleted in main with this widget's context current.
    std::unique_ptr<QOpenGLTexture> texture;
    std::unique_ptr<QOpenGLShaderProgram> program;

    void initializeGL() override
    {
        initializeOpenGLFunctions();
        // The shaders ask for GLSL 450, which needs the 4.5 default format that main sets before
        // any widget exists. The vertex shader builds the full-screen quad from gl_VertexID, so no
        // vertex buffer is bound. Flipping st.y puts the image's first row at the top.
        program = std::make_unique<QOpenGLShaderProgram>();
        program->addShaderFromSourceCode(QOpenGLShader::Vertex,
            "#version 450\n"
            "const vec2 corners[4] = vec2[](vec2(-1,-1), vec2(1,-1), vec2(-1,1), vec2(1,1));\n"
            "out vec2 st;\n"
            "void main() { st = corners[gl_VertexID] * 0.5 + 0.5;"
            " st.y = 1.0 - st.y; gl_Position = vec4(corners[gl_VertexID], 0, 1); }\n");
        program->addShaderFromSourceCode(QOpenGLShader::Fragment,
            "#version 450\n"
            "in vec2 st; uniform sampler2D tex; out vec4 colour;\n"
            "void main() { colour = vec4(texture(tex, st).rgb, 1.0); }\n");
        program->link();
    }
    void paintGL() override
    {
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        if (!texture)
            return;
        program->bind();
        texture->bind(0);
        // Four strip vertices give the two triangles that cover the widget.
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        texture->release(0);
        program->release();
    }
    // glFinish makes the timer include the finished frame, not just the queued commands.
    void drawNow()
    {
        makeCurrent();
        paintGL();
        context()->functions()->glFinish();
    }
};

BenchImageView* gView = nullptr;
PeerView* gPeer = nullptr;
std::map<std::string, double> gMedians;

// Takes the vector by value, so nth_element reorders a copy. An empty vector gives 0. For an even
// count it takes the upper middle value: of 4 values, index 2, the third smallest.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// Byte i is (7i + 31 seed) & 0xff, so seed 1 gives 31, 38, 45 and so on. Different seeds give
// different frames, so each video tick uploads changed content. The size is computed in size_t.
std::vector<char> pattern(int w, int h, int seed)
{
    std::vector<char> bytes(size_t(w) * size_t(h) * 3);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + size_t(seed) * 31) & 0xff);
    return bytes;
}

void finishOurs()
{
    // The peer's context may be current from its last draw, so ours is made current before
    // painting.
    gView->makeCurrent();
    gView->paintGL();
    gView->context()->functions()->glFinish();
}

// Ours and the peer take turns within one loop, so that both see the same machine load
// (the test machine is shared); the manual time of an iteration is the sum of both.
double openPhotoOurs(const std::vector<char>& photo, const std::vector<char>& mask)
{
    // Untimed: the view is set to a zero size first, so the timed call always goes from zero to
    // 4000 x 3000, as when a photo is opened.
    gView->setImageSize(0, 0, 3, 1.f, 1.f, 1);
    QElapsedTimer t;
    t.start();
    gView->setImageSize(4000, 3000, 3, 1.f, 1.f, 1);
    gView->updateImageAndMask(photo.data(), mask.data());
    finishOurs();
    return t.nsecsElapsed() / 1e6;
}

double openPhotoPeer(const QImage& image)
{
    gPeer->makeCurrent();
    // The previous texture is freed before the timer starts, with the peer's context current, so
    // its deletion is not counted.
    gPeer->texture.reset();
    QElapsedTimer t;
    t.start();
    gPeer->texture = std::make_unique<QOpenGLTexture>(image, QOpenGLTexture::DontGenerateMipMaps);
    gPeer->drawNow();
    return t.nsecsElapsed() / 1e6;
}

void BM_OpenPhoto(benchmark::State& state)
{
    const std::vector<char> photo = pattern(4000, 3000, 1);
    // One byte a pixel, all set to 1.
    const std::vector<char> mask(size_t(4000) * 3000, 1);
    // Wraps photo's bytes with a 12,000-byte row stride. photo must outlive image, and it does
    // because both live in this scope.
    const QImage image(reinterpret_cast<const uchar*>(photo.data()), 4000, 3000, 4000 * 3, QImage::Format_RGB888);
    std::vector<double> ours, peer;
    for (auto _ : state) {
        ours.push_back(openPhotoOurs(photo, mask));
        peer.push_back(openPhotoPeer(image));
        // The sum is in seconds, for example 80 ms + 100 ms = 0.18 s.
        state.SetIterationTime((ours.back() + peer.back()) / 1000.0);
    }
    gMedians["photo_ours"] = median(ours);
    gMedians["photo_peer"] = median(peer);
    state.counters["ours_ms"] = gMedians["photo_ours"];
    state.counters["peer_ms"] = gMedians["photo_peer"];
    state.counters["ratio"] = gMedians["photo_ours"] / gMedians["photo_peer"];
}

void BM_VideoTick(benchmark::State& state)
{
    const std::vector<char> frames[2] = {pattern(1920, 1080, 2), pattern(1920, 1080, 3)};
    // The size is set once and untimed, so a tick times only updateImage and the frame.
    gView->setImageSize(1920, 1080, 3, 0.01f, 0.01f, 2);
    gPeer->makeCurrent();
    // Storage is allocated once at a fixed size, so each tick's setData only uploads the frame's
    // pixels in BGR order.
    gPeer->texture = std::make_unique<QOpenGLTexture>(QOpenGLTexture::Target2D);
    gPeer->texture->setSize(1920, 1080);
    gPeer->texture->setFormat(QOpenGLTexture::RGB8_UNorm);
    gPeer->texture->setMinMagFilters(QOpenGLTexture::Nearest, QOpenGLTexture::Nearest);
    gPeer->texture->allocateStorage(QOpenGLTexture::BGR, QOpenGLTexture::UInt8);
    QOpenGLPixelTransferOptions packing;
    // Rows are read as tightly packed, at 1920 x 3 = 5760 bytes a row.
    packing.setAlignment(1);
    std::vector<double> ours, peer;
    int n = 0;
    for (auto _ : state) {
        // n++ & 1 alternates between the two frames: 0, 1, 0, 1 and so on.
        const char* frame = frames[n++ & 1].data();
        QElapsedTimer t;
        t.start();
        gView->updateImage(frame);
        finishOurs();
        ours.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        gPeer->makeCurrent();
        gPeer->texture->setData(QOpenGLTexture::BGR, QOpenGLTexture::UInt8, frame, &packing);
        gPeer->drawNow();
        peer.push_back(t.nsecsElapsed() / 1e6);
        state.SetIterationTime((ours.back() + peer.back()) / 1000.0);
    }
    gMedians["video_ours"] = median(ours);
    gMedians["video_peer"] = median(peer);
    state.counters["ours_ms"] = gMedians["video_ours"];
    state.counters["peer_ms"] = gMedians["video_peer"];
    state.counters["ratio"] = gMedians["video_ours"] / gMedians["video_peer"];
}

} // namespace

BENCHMARK(BM_OpenPhoto)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_VideoTick)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

int main(int argc, char** argv)
{
    // Defaults are set only when unset, and before QApplication, so an environment value overrides
    // them.
    if (qEnvironmentVariableIsEmpty("LP_NUM_THREADS"))
        qputenv("LP_NUM_THREADS", "2");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QSurfaceFormat format;
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    QSurfaceFormat::setDefaultFormat(format);
    // This attribute must be set before the QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);

    // A font file is placed under font/ in a fresh working folder, and it is removed with the
    // folder at exit.
    QTemporaryDir work;
    QDir::setCurrent(work.path());
    QDir().mkpath("font");
    QFile::copy("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "font/arial.ttf");
    MsgLogger log;

    BenchImageView view;
    PeerView peer;
    for (QOpenGLWidget* w : {static_cast<QOpenGLWidget*>(&view), static_cast<QOpenGLWidget*>(&peer)}) {
        w->resize(kViewW, kViewH);
        w->show();
        if (!QTest::qWaitForWindowExposed(w)) {
            std::fprintf(stderr, "image_view_bench: no exposed window (is a display set?)\n");
            return 1;
        }
        // Grabbing renders a frame, which runs initializeGL, so both contexts and the peer's
        // shader program exist before anything is timed.
        w->grabFramebuffer();
    }
    if (!view.hasContext()) {
        std::fprintf(stderr, "image_view_bench: the image view got no GL context\n");
        return 1;
    }
    gView = &view;
    gPeer = &peer;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // gMedians[] inserts 0 for a missing name, so a missing or zero peer median gives a ratio of 0
    // instead of a division.
    auto ratio = [](const char* ours, const char* peerName) {
        const double p = gMedians[peerName];
        return p > 0 ? gMedians[ours] / p : 0.0;
    };
    // A line is printed only for benchmarks that ran, because the command-line filters can skip
    // either one.
    if (gMedians.count("photo_ours") && gMedians.count("photo_peer"))
        std::printf(
            "ratio open photo 4000x3000 (ours / peer): %.2f (goal <= 0.8)\n", ratio("photo_ours", "photo_peer"));
    if (gMedians.count("video_ours") && gMedians.count("video_peer"))
        std::printf(
            "ratio video tick 1920x1080 (ours / peer): %.2f (goal <= 1.3); our median tick %.1f ms (goal < 20)\n",
            ratio("video_ours", "video_peer"), gMedians["video_ours"]);
    // The GL objects are deleted with the peer's context current, before the widgets are
    // destroyed.
    peer.makeCurrent();
    peer.texture.reset();
    peer.program.reset();
    peer.doneCurrent();
    return 0;
}
