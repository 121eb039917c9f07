#pragma once

#include "scene/model/SceneObject.h"

#include <memory>

namespace itk {
template <typename TObjectType> class SmartPointer;
template <typename TPixel, unsigned int VImageDimension> class Image;
template <typename TComponent> class RGBPixel;
} // namespace itk

// A two-dimensional picture in the scene (type "Image2D"): a photograph or screenshot read
// by the model loader, or a slice of a volume with its label mask cut out by a slice view.
// Shown by the 2-D image view only; kept in the Scene's list of other scene objects.
//
// The picture is always held as 8-bit RGB (three bytes r, g, b a pixel, rows one after the
// other); a grey picture is expanded to RGB when it is set. The mask is one byte a pixel.
// Both are reference-counted ITK images: the object holds one reference to each and releases
// them when it is destroyed (mask first). Callers that use the image types include
// "itkImage.h" and "itkRGBPixel.h" themselves.
//
// No operation emits modified. Copies are made over the source's buffered region (the
// pixels that actually exist), which is also the region of the copy.
class TARVEX_EXPORT Image2DObject : public SceneObject
{
    Q_OBJECT
public:
    using RGBImageType = itk::Image<itk::RGBPixel<unsigned char>, 2>;
    using RGBImagePointer = itk::SmartPointer<RGBImageType>;
    using GreyImageType = itk::Image<unsigned char, 2>;
    using GreyImagePointer = itk::SmartPointer<GreyImageType>;

    explicit Image2DObject(QObject* parent = nullptr);
    ~Image2DObject() override;

    // The RGB picture and the mask; either may be null.
    const RGBImagePointer& getImage() const;
    const GreyImagePointer& getMask() const;

    // Replaces the picture by a new RGB image with r = g = b = the grey byte, over the grey
    // image's buffered region, with its spacing and origin (the direction stays the
    // identity). The grey image is not kept. A null image, or one without a pixel buffer,
    // is logged and changes nothing.
    void setImage(const GreyImagePointer& grey);
    // Shares `rgb` (one more reference) and releases the previous picture; null clears it.
    // Later changes made through another reference are seen here too.
    void setImage(const RGBImagePointer& rgb);
    // Shares `mask` and releases the previous one; null clears it.
    void setMask(const GreyImagePointer& mask);

    // A new grey image of one channel (0 red, 1 green, 2 blue) over the picture's buffered
    // region, with its spacing and origin; the caller holds the only reference. Null when
    // there is no picture; a channel outside 0..2, or a picture without pixel buffer, is
    // logged and gives null.
    GreyImagePointer getChannelImage(int channel) const;

private:
    struct ItkState;
    std::unique_ptr<ItkState> itk;
};
