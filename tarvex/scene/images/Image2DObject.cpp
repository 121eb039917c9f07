/*
 * Holds a 2-D picture as 8-bit RGB plus an optional one-byte mask behind the ItkState struct, so
 * the header needs only forward-declared ITK types. Grey input is expanded into a new RGB image,
 * and single channels are cut back out into new grey images. Both copies are bounded by
 * readablePixels, so a loop never runs past the pixels the source buffer really holds, and a
 * failed check logs and leaves the state unchanged.
 */
#include "scene/images/Image2DObject.h"

#include "log/Log.h"

#include <itkImage.h>
#include <itkRGBPixel.h>

#include <algorithm>

// Keeps the ITK smart pointers out of the header; it is destroyed in this file, where the ITK
// types are complete.
struct Image2DObject::ItkState
{
    RGBImagePointer image;
    GreyImagePointer mask;
};

namespace {

// Number of pixels that can safely be read from `image`: its buffered region, provided the
// pixel container really holds that many (an image whose regions were set but that was never
// allocated has none).
template <typename TImage> size_t readablePixels(const TImage* image)
{
    const size_t wanted = image->GetBufferedRegion().GetNumberOfPixels();
    const auto* container = image->GetPixelContainer();
    // For a 4 x 3 buffered region wanted is 12; a container of only 8 pixels gives 0, so callers
    // copy nothing instead of reading past the buffer.
    if (wanted == 0 || !container || !image->GetBufferPointer() || container->Size() < wanted)
        return 0;
    return wanted;
}

} // namespace

Image2DObject::Image2DObject(QObject* parent)
    : SceneObject(parent)
    , itk(std::make_unique<ItkState>())
{
    type = "Image2D";
}

Image2DObject::~Image2DObject()
{
    // Releases the mask before the picture, in the order the class promises; the unique_ptr then
    // frees the state itself.
    itk->mask = nullptr;
    itk->image = nullptr;
}

const Image2DObject::RGBImagePointer& Image2DObject::getImage() const { return itk->image; }

const Image2DObject::GreyImagePointer& Image2DObject::getMask() const { return itk->mask; }

void Image2DObject::setImage(const GreyImagePointer& grey)
{
    if (!grey) {
        LOG << "Image2DObject: no grey image given; the picture is left as it was";
        return;
    }
    const size_t n = readablePixels(grey.GetPointer());
    if (n == 0) {
        LOG << "Image2DObject: the grey image has no pixels to copy; the picture is left as it was";
        return;
    }
    RGBImagePointer rgb = RGBImageType::New();
    rgb->SetRegions(grey->GetBufferedRegion());
    rgb->Allocate();
    rgb->SetSpacing(grey->GetSpacing());
    rgb->SetOrigin(grey->GetOrigin());

    const unsigned char* src = grey->GetBufferPointer();
    // RGBPixel<unsigned char> is three packed bytes, so pixel j's r, g and b sit at bytes 3j, 3j+1
    // and 3j+2 of the buffer.
    auto* dst = reinterpret_cast<unsigned char*>(rgb->GetBufferPointer());
    for (size_t j = 0; j < n; ++j) {
        dst[3 * j] = src[j];
        dst[3 * j + 1] = src[j];
        dst[3 * j + 2] = src[j];
    }
    // Assigned only after the copy, so every early return above leaves the old picture in place.
    itk->image = rgb;
}

void Image2DObject::setImage(const RGBImagePointer& rgb) { itk->image = rgb; }

void Image2DObject::setMask(const GreyImagePointer& mask) { itk->mask = mask; }

Image2DObject::GreyImagePointer Image2DObject::getChannelImage(int channel) const
{
    if (!itk->image)
        return nullptr;
    if (channel < 0 || channel > 2) {
        LOG << QString("Image2DObject: channel %1 does not exist (0 red, 1 green, 2 blue)").arg(channel);
        return nullptr;
    }
    const RGBImageType* rgb = itk->image.GetPointer();
    const size_t n = readablePixels(rgb);
    if (n == 0) {
        LOG << "Image2DObject: the picture has no pixels to read";
        return nullptr;
    }
    GreyImagePointer grey = GreyImageType::New();
    grey->SetRegions(rgb->GetBufferedRegion());
    grey->Allocate();
    grey->SetSpacing(rgb->GetSpacing());
    grey->SetOrigin(rgb->GetOrigin());

    const auto* src = reinterpret_cast<const unsigned char*>(rgb->GetBufferPointer());
    unsigned char* dst = grey->GetBufferPointer();
    for (size_t j = 0; j < n; ++j)
        dst[j] = src[3 * j + size_t(channel)];
    return grey;
}
