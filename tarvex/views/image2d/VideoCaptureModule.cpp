// The capture module: OpenCV's VideoCapture behind the table of VideoCaptureModule.h. Every
// OpenCV exception stays inside; the caller sees false or 0.
#include "views/image2d/VideoCaptureModule.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace {

// Each table function gets its cv::VideoCapture back from the opaque handle this way. The handle
// must come from create() and must not yet have gone through destroy().
cv::VideoCapture& video(void* capture) { return *static_cast<cv::VideoCapture*>(capture); }

const cv::VideoCapture& video(const void* capture) { return *static_cast<const cv::VideoCapture*>(capture); }

// The caller owns the new, unopened capture and gives it back through destroy().
void* create() { return new cv::VideoCapture; }

void destroy(void* capture) { delete static_cast<cv::VideoCapture*>(capture); }

void release(void* capture)
{
    // Any OpenCV exception is swallowed, so the catch blocks below can call release() as well.
    try {
        video(capture).release();
    } catch (const cv::Exception&) { }
}

bool openCamera(void* capture, int index, int width, int height)
{
    cv::VideoCapture& v = video(capture);
    try {
        if (!v.open(index, cv::CAP_V4L2))
            return false;
        // Width and height are only requests made after the open. The device may settle on another
        // size, which frameWidth and frameHeight then report.
        v.set(cv::CAP_PROP_FRAME_WIDTH, width);
        v.set(cv::CAP_PROP_FRAME_HEIGHT, height);
        return v.isOpened();
    } catch (const cv::Exception&) {
        // A throw partway through may leave the device half open, so it is closed before false is
        // returned.
        release(capture);
        return false;
    }
}

bool openFile(void* capture, const char* path, bool imageSequence)
{
    try {
        const int api = imageSequence ? cv::CAP_IMAGES : cv::CAP_ANY;
        return video(capture).open(path, api) && video(capture).isOpened();
    } catch (const cv::Exception&) {
        release(capture);
        return false;
    }
}

bool isOpened(const void* capture) { return video(capture).isOpened(); }

int property(const void* capture, int id)
{
    try {
        // OpenCV gives the property as a double, which is truncated to int; a throwing backend
        // gives 0.
        return int(video(capture).get(id));
    } catch (const cv::Exception&) {
        return 0;
    }
}

int frameWidth(const void* capture) { return property(capture, cv::CAP_PROP_FRAME_WIDTH); }

int frameHeight(const void* capture) { return property(capture, cv::CAP_PROP_FRAME_HEIGHT); }

bool read(void* capture, cv::Mat* frame)
{
    try {
        return video(capture).read(*frame) && !frame->empty();
    } catch (const cv::Exception&) {
        // On a throw the frame is emptied, so false always comes with an empty frame.
        frame->release();
        return false;
    }
}

// The initialisation is positional, so the entries must follow the fields of VideoCaptureFunctions
// in order.
const VideoCaptureFunctions kFunctions = {
    kVideoCaptureVersion,
    create,
    destroy,
    openCamera,
    openFile,
    isOpened,
    release,
    frameWidth,
    frameHeight,
    read,
};

} // namespace

// C linkage and default visibility keep the name unmangled and exported, so the loader finds it
// under TARVEX_VIDEO_CAPTURE_ENTRY. The table lives as long as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const VideoCaptureFunctions* tarvexVideoCaptureFunctions()
{
    return &kFunctions;
}
