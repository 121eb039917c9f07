#pragma once

// The camera and video-file capture lives in a module of its own (libtarvex_videoio.so,
// beside libTarvex), loaded on the first open: OpenCV's video I/O pulls in GStreamer and
// FFmpeg, some two hundred libraries that would otherwise be loaded, and their symbols
// resolved, at every start of the workstation. The module exports one C function that gives
// this table; VideoSource is its only caller.

namespace cv {
class Mat;
}

struct VideoCaptureFunctions
{
    int version; // kVideoCaptureVersion of the module's build
    void* (*create)();
    void (*destroy)(void* capture);
    // Camera `index` through Video4Linux, asking for width x height pixels.
    bool (*openCamera)(void* capture, int index, int width, int height);
    // A video file, or with `imageSequence` a printf-style pattern of image files (UTF-8).
    bool (*openFile)(void* capture, const char* path, bool imageSequence);
    bool (*isOpened)(const void* capture);
    void (*release)(void* capture);
    int (*frameWidth)(const void* capture);
    int (*frameHeight)(const void* capture);
    // The next frame into `frame`; false (and `frame` empty) at the end or on an error.
    bool (*read)(void* capture, cv::Mat* frame);
};

constexpr int kVideoCaptureVersion = 1;

// The module's file name and its one exported symbol.
#define TARVEX_VIDEO_CAPTURE_MODULE "libtarvex_videoio.so"
#define TARVEX_VIDEO_CAPTURE_ENTRY "tarvexVideoCaptureFunctions"
