#pragma once

#include "scene/images/VolumeObject.h"
#include "scene/io/LoadMonitor.h"

#include <itkImage.h>

#include <algorithm>

// The loading bar of a volume whose CPU gradient setImage computes (VolumeObject::
// isCalGradInCPU): reading the voxels fills it up to kReadingPercent, the gradient the rest, so
// that the bar does not stand at 100 while the gradient runs. Without the gradient reading
// fills all of it.
namespace volprogress {

constexpr unsigned kReadingPercent = 50;

// The share of the bar a reader reports into: its 0 to 100 become 0 to kReadingPercent while
// the gradient is on. Stop requests pass through.
class ReadingPart : public LoadMonitor
{
public:
    explicit ReadingPart(LoadMonitor* whole)
        : whole_(whole)
        , top_(VolumeObject::isCalGradInCPU ? kReadingPercent : 100)
    { }
    // Null when there is no bar: readers then report nothing.
    LoadMonitor* monitor() { return whole_ ? this : nullptr; }

    void reportProgress(unsigned percent) override { whole_->reportProgress(std::min(percent, 100u) * top_ / 100); }
    bool stopRequested() const override { return whole_->stopRequested(); }

private:
    LoadMonitor* whole_;
    unsigned top_;
};

// setImage's gradient progress into the rest of the bar; stops when the load is asked to stop.
// Empty without a bar.
inline VolumeObject::GradientProgress gradientPart(LoadMonitor* whole)
{
    if (!whole)
        return {};
    return [whole](double done) {
        whole->reportProgress(kReadingPercent + unsigned(done * (100 - kReadingPercent)));
        return !whole->stopRequested();
    };
}

// Gives a read image to the volume of a load: the monitor hears of the voxels first, so that
// what shows them can start on them while setImage computes the gradient into the bar.
inline void setLoadedImage(VolumeObject& volume, const VolumeImagePointer& image, LoadMonitor* whole)
{
    if (whole && image)
        whole->voxelsInHand(image);
    volume.setImage(image, gradientPart(whole));
}

} // namespace volprogress
