#pragma once
// What the 3-D view benchmarks share: the GL application set-up (a 4.5 compatibility context
// under Xvfb with llvmpipe at a fixed thread count, freeglut initialised for the cursor
// marker), a CT-like phantom, and a frame timer that draws paintGL on demand and waits until
// the driver is done.
#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "views/GL3DWnd.h"

#include <GL/freeglut.h>
#include <itkImage.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace viewbench {

// Draws a frame on demand: paintGL itself, without waiting for the window system.
class BenchView : public GL3DWnd
{
public:
    using GL3DWnd::GL3DWnd;
    using GLContextWnd::paintGL;
    // Samples per pixel of the view's frame targets, for the peers to match.
    int sampleCount() const { return frame.sampleCount(); }
};

// Environment and formats before the QApplication exists.
inline void prepareGL()
{
    if (qEnvironmentVariableIsEmpty("LP_NUM_THREADS"))
        qputenv("LP_NUM_THREADS", "2");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QSurfaceFormat format;
    format.setVersion(4, 5);
    format.setProfile(QSurfaceFormat::CompatibilityProfile);
    format.setOption(QSurfaceFormat::DeprecatedFunctions);
    QSurfaceFormat::setDefaultFormat(format);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

// After the QApplication: freeglut (the cursor's marker is its sphere) and the font.
inline void prepareWorkingDirectory(int* argc, char** argv)
{
    glutInit(argc, argv);
    QDir().mkpath("font");
    QFile::copy("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "font/arial.ttf");
}

// A view benchmark's application: the GL formats set before the QApplication exists, then a
// temporary working folder made current (the log, the font and whatever the run writes stay
// there), freeglut and the font. Make it first thing in main().
class BenchApplication
{
public:
    BenchApplication(int& argc, char** argv)
        : app(argc, argv)
    {
        QDir::setCurrent(work.path());
        prepareWorkingDirectory(&argc, argv);
    }
    QString workPath() const { return work.path(); }

private:
    struct Formats
    {
        Formats() { prepareGL(); }
    } formats;
    QApplication app;
    QTemporaryDir work;
};

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// One whole frame of `view` in milliseconds.
inline double drawFrameMs(BenchView* view)
{
    view->makeCurrent();
    QElapsedTimer timer;
    timer.start();
    view->paintGL();
    view->context()->functions()->glFinish();
    return timer.nsecsElapsed() / 1e6;
}

// Deterministic noise in [-1, 1].
inline double hashNoise(unsigned i, unsigned j, unsigned k)
{
    uint32_t h = i * 73856093u ^ j * 19349663u ^ k * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return (h & 0xffff) / 32767.5 - 1.0;
}

// A CT-like phantom of n^3 voxels of 1 mm: air (-1000) around an ellipsoidal body of soft
// tissue (40), a bone shell (1000) inside it around a marrow of 300, noise of +-20.
inline VolumeImagePointer makePhantom(unsigned n)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{n, n, n}};
    image->SetRegions(size);
    image->Allocate();
    const double spacing[3] = {1, 1, 1};
    image->SetSpacing(spacing);
    short* p = image->GetBufferPointer();
    const double c = (n - 1) / 2.0;
    for (unsigned k = 0; k < n; ++k)
        for (unsigned j = 0; j < n; ++j)
            for (unsigned i = 0; i < n; ++i) {
                const double x = (i - c) / (0.45 * n), y = (j - c) / (0.35 * n), z = (k - c) / (0.47 * n);
                const double body = x * x + y * y + z * z;
                const double bx = (i - c) / (0.2 * n), by = (j - c) / (0.2 * n), bz = (k - c) / (0.4 * n);
                const double bone = bx * bx + by * by + bz * bz;
                double v = -1000;
                if (body <= 1.0)
                    v = bone <= 0.6 ? 300 : (bone <= 1.0 ? 1000 : 40);
                *p++ = short(v + 20 * hashNoise(i, j, k));
            }
    return image;
}

} // namespace viewbench
