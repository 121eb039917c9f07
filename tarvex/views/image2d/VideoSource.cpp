#include "views/image2d/VideoSource.h"

#include "log/Log.h"
#include "views/image2d/VideoCaptureModule.h"

#include <QFileInfo>
#include <QLibrary>

#include <opencv2/core.hpp>

#include <dlfcn.h>

namespace {

// Where libTarvex itself was loaded from: the capture module is built beside it.
QString libraryFolder()
{
    Dl_info info {};
    if (!dladdr(reinterpret_cast<const void*>(&libraryFolder), &info) || !info.dli_fname)
        return QString();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

// The module's table, loaded once; null (logged once) when it cannot be loaded.
const VideoCaptureFunctions* captureFunctions()
{
    static const VideoCaptureFunctions* functions = [] {
        const QString path = libraryFolder() + QStringLiteral("/" TARVEX_VIDEO_CAPTURE_MODULE);
        // Never unloaded: the process-wide source holds a capture of it until exit. Kept in a
        // static, so that it stays reachable (not a leak) to the end.
        static QLibrary* library = nullptr;
        library = new QLibrary(path);
        using Entry = const VideoCaptureFunctions* (*)();
        const auto entry = reinterpret_cast<Entry>(library->resolve(TARVEX_VIDEO_CAPTURE_ENTRY));
        const VideoCaptureFunctions* table = entry ? entry() : nullptr;
        if (!table || table->version != kVideoCaptureVersion) {
            LOG << QStringLiteral("Video capture is not available: %1")
                       .arg(table ? QStringLiteral("%1 is of another build").arg(path) : library->errorString());
            return static_cast<const VideoCaptureFunctions*>(nullptr);
        }
        return table;
    }();
    return functions;
}

} // namespace

// The capture of the loaded module; made on the first open, so that merely showing the 2-D
// view never loads the video libraries.
struct VideoSource::Capture
{
    const VideoCaptureFunctions* functions = nullptr;
    void* handle = nullptr;
    ~Capture()
    {
        if (handle)
            functions->destroy(handle);
    }
};

VideoSource& VideoSource::instance()
{
    static VideoSource source;
    return source;
}

VideoSource::VideoSource() = default;

VideoSource::~VideoSource() = default;

bool VideoSource::openCapture()
{
    release();
    if (capture)
        return true;
    const VideoCaptureFunctions* functions = captureFunctions();
    if (!functions)
        return false;
    capture = std::make_unique<Capture>();
    capture->functions = functions;
    capture->handle = functions->create();
    return true;
}

bool VideoSource::openCamera(int index, int width, int height)
{
    if (!substitute.isEmpty())
        return openFile(substitute);
    return openCapture() && capture->functions->openCamera(capture->handle, index, width, height);
}

bool VideoSource::openFile(const QString& path)
{
    // A printf pattern is an image sequence: read it image by image, so that every frame
    // keeps its own size (a video demuxer would scale or drop a frame of another size).
    const bool imageSequence = path.contains(QLatin1Char('%'));
    return openCapture() && capture->functions->openFile(capture->handle, path.toStdString().c_str(), imageSequence);
}

bool VideoSource::isOpened() const { return capture && capture->functions->isOpened(capture->handle); }

void VideoSource::release()
{
    if (capture)
        capture->functions->release(capture->handle);
}

int VideoSource::frameWidth() const { return isOpened() ? capture->functions->frameWidth(capture->handle) : 0; }

int VideoSource::frameHeight() const { return isOpened() ? capture->functions->frameHeight(capture->handle) : 0; }

bool VideoSource::read(cv::Mat& frame)
{
    frame.release();
    if (!isOpened())
        return false;
    return capture->functions->read(capture->handle, &frame);
}

void VideoSource::setFileInsteadOfCamera(const QString& path) { substitute = path; }
