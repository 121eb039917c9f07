#include "views/image2d/VideoSource.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

struct VideoSource::Capture {
    cv::VideoCapture video;
};

VideoSource& VideoSource::instance()
{
    static VideoSource source;
    return source;
}

VideoSource::VideoSource()
    : capture(std::make_unique<Capture>())
{
}

VideoSource::~VideoSource() = default;

bool VideoSource::openCamera(int index, int width, int height)
{
    if (!substitute.isEmpty())
        return openFile(substitute);
    release();
    try {
        if (!capture->video.open(index, cv::CAP_V4L2))
            return false;
        capture->video.set(cv::CAP_PROP_FRAME_WIDTH, width);
        capture->video.set(cv::CAP_PROP_FRAME_HEIGHT, height);
    } catch (const cv::Exception&) {
        capture->video.release();
        return false;
    }
    return capture->video.isOpened();
}

bool VideoSource::openFile(const QString& path)
{
    release();
    try {
        // A printf pattern is an image sequence: read it image by image, so that every frame
        // keeps its own size (a video demuxer would scale or drop a frame of another size).
        const int api = path.contains(QLatin1Char('%')) ? cv::CAP_IMAGES : cv::CAP_ANY;
        return capture->video.open(path.toStdString(), api) && capture->video.isOpened();
    } catch (const cv::Exception&) {
        capture->video.release();
        return false;
    }
}

bool VideoSource::isOpened() const
{
    return capture->video.isOpened();
}

void VideoSource::release()
{
    capture->video.release();
}

int VideoSource::frameWidth() const
{
    return isOpened() ? int(capture->video.get(cv::CAP_PROP_FRAME_WIDTH)) : 0;
}

int VideoSource::frameHeight() const
{
    return isOpened() ? int(capture->video.get(cv::CAP_PROP_FRAME_HEIGHT)) : 0;
}

bool VideoSource::read(cv::Mat& frame)
{
    frame.release();
    if (!isOpened())
        return false;
    try {
        return capture->video.read(frame) && !frame.empty();
    } catch (const cv::Exception&) {
        frame.release();
        return false;
    }
}

void VideoSource::setFileInsteadOfCamera(const QString& path)
{
    substitute = path;
}
