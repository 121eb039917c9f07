#pragma once

#include "TarvexExport.h"

#include <QString>

#include <memory>

namespace cv {
class Mat;
}

// The live picture source of the 2-D view: a camera by index through Video4Linux, or (for
// tests and recorded sessions) a video file or an image sequence such as "frame_%02d.png".
// One process-wide instance, made on first use and destroyed at exit. The capture itself
// comes from a module loaded on the first open (views/image2d/VideoCaptureModule.h); when
// that module is missing, the open fails with a log line.
//
// open() releases whatever was open first. Sizes are what the capture reports after the
// request; a source that does not open reports 0 x 0 and read() then gives false.
// GUI thread only.
class TARVEX_EXPORT VideoSource
{
public:
    static VideoSource& instance();

    VideoSource();
    ~VideoSource();
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;

    // Camera `index` through V4L2, asking for width x height pixels.
    bool openCamera(int index, int width, int height);
    // A video file or an image sequence (printf-style pattern).
    bool openFile(const QString& path);
    bool isOpened() const;
    void release();

    int frameWidth() const;
    int frameHeight() const;
    // The next frame, as the capture delivers it (8-bit BGR for cameras and common files).
    // False at the end or without a source; `frame` is then left empty.
    bool read(cv::Mat& frame);

    // Where the next open goes: when set, openCamera opens this file instead of a camera.
    // For tests; an empty path restores cameras.
    void setFileInsteadOfCamera(const QString& path);
    const QString& fileInsteadOfCamera() const { return substitute; }

private:
    // Releases what is open; makes the capture on the first call. False without the module.
    bool openCapture();

    struct Capture;
    std::unique_ptr<Capture> capture;
    QString substitute;
};
