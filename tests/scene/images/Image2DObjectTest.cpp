/*
 * Checks how Image2DObject stores an RGB picture. A grey input is expanded into a new RGB copy
 * keeping spacing and origin, while an RGB input or a mask is shared by reference count.
 * getChannelImage returns a freshly owned grey image of one channel. Requests it cannot serve,
 * such as no picture, a channel outside 0..2, or a null or unallocated grey image, give null or
 * leave the stored picture as it was. Copies must follow the buffered region, not the largest
 * possible one.
 */
#include "scene/images/Image2DObject.h"

#include <itkImage.h>
#include <itkRGBPixel.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using RGBImage = Image2DObject::RGBImageType;
using GreyImage = Image2DObject::GreyImageType;
using RGBPixel = itk::RGBPixel<unsigned char>;

// A width x height grey image whose pixel j (row by row) holds value(j), with the given
// spacing and origin.
template <typename TImage, typename F>
typename TImage::Pointer makeImage(
    unsigned width, unsigned height, F value, double sx = 1, double sy = 1, double ox = 0, double oy = 0)
{
    // The region's index stays zero, so buffer offset j is x + width * y.
    auto image = TImage::New();
    typename TImage::RegionType region;
    region.SetSize({{width, height}});
    image->SetRegions(region);
    image->Allocate();
    const double spacing[2] = {sx, sy};
    const double origin[2] = {ox, oy};
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    for (unsigned j = 0; j < width * height; ++j)
        image->GetBufferPointer()[j] = value(j);
    return image;
}

// Builds a pixel from three channel values.
RGBPixel rgb(unsigned char r, unsigned char g, unsigned char b)
{
    RGBPixel p;
    p.Set(r, g, b);
    return p;
}

} // namespace

TEST(Image2DObject, GreyImageIsExpandedToRGBWithItsSpacingAndOrigin)
{
    // Pixel j of the 4 x 3 grey image holds j, so each channel of RGB pixel j must read j.
    auto grey = makeImage<GreyImage>(
        4, 3, [](unsigned j) { return static_cast<unsigned char>(j); }, 0.5, 2.0, 10.0, -3.0);
    // A direction other than the identity is not taken over.
    GreyImage::DirectionType flipped;
    flipped.SetIdentity();
    flipped(0, 0) = -1;
    // Identity direction with x mirrored.
    grey->SetDirection(flipped);

    Image2DObject object;
    EXPECT_STREQ(object.getType(), "Image2D");
    object.setImage(grey);

    const auto& image = object.getImage();
    ASSERT_TRUE(image);
    // A distinct image object, because the grey input is converted, not kept.
    EXPECT_NE(static_cast<const void*>(image.GetPointer()), static_cast<const void*>(grey.GetPointer()));
    EXPECT_EQ(image->GetBufferedRegion().GetSize()[0], 4u);
    EXPECT_EQ(image->GetBufferedRegion().GetSize()[1], 3u);
    EXPECT_DOUBLE_EQ(image->GetSpacing()[0], 0.5);
    EXPECT_DOUBLE_EQ(image->GetSpacing()[1], 2.0);
    EXPECT_DOUBLE_EQ(image->GetOrigin()[0], 10.0);
    EXPECT_DOUBLE_EQ(image->GetOrigin()[1], -3.0);
    // The copy keeps the identity direction rather than the mirrored one.
    EXPECT_DOUBLE_EQ(image->GetDirection()(0, 0), 1.0);
    for (unsigned j = 0; j < 12; ++j) {
        const RGBPixel p = image->GetBufferPointer()[j];
        EXPECT_EQ(p.GetRed(), j);
        EXPECT_EQ(p.GetGreen(), j);
        EXPECT_EQ(p.GetBlue(), j);
    }
    // The grey image is copied, not shared: changing it later changes nothing here.
    grey->GetBufferPointer()[0] = 200;
    EXPECT_EQ(image->GetBufferPointer()[0].GetRed(), 0);
}

TEST(Image2DObject, ChannelExtractionTakesEachChannelOfEachPixel)
{
    // Pixel j = (j, j + 100, j + 200): channel c of pixel j must read j + 100 c, so a wrong
    // stride or offset shows at once.
    auto picture = makeImage<RGBImage>(
        5, 2, [](unsigned j) { return rgb(j, j + 100, j + 200); }, 0.25, 4.0, -7.0, 8.0);
    Image2DObject object;
    object.setImage(picture);
    for (int channel = 0; channel < 3; ++channel) {
        SCOPED_TRACE(channel);
        auto grey = object.getChannelImage(channel);
        ASSERT_TRUE(grey);
        EXPECT_EQ(grey->GetBufferedRegion(), picture->GetBufferedRegion());
        EXPECT_EQ(grey->GetSpacing(), picture->GetSpacing());
        EXPECT_EQ(grey->GetOrigin(), picture->GetOrigin());
        // The caller holds the only reference, so the object keeps no copy of the channel image.
        EXPECT_EQ(grey->GetReferenceCount(), 1);
        for (unsigned j = 0; j < 10; ++j)
            EXPECT_EQ(grey->GetBufferPointer()[j], j + 100 * channel);
    }
}

TEST(Image2DObject, ChannelOfAUniformPicture)
{
    // All nine pixels are (10, 20, 30), so green reads 20 everywhere.
    auto picture = makeImage<RGBImage>(3, 3, [](unsigned) { return rgb(10, 20, 30); });
    Image2DObject object;
    object.setImage(picture);
    auto green = object.getChannelImage(1);
    ASSERT_TRUE(green);
    for (unsigned j = 0; j < 9; ++j)
        EXPECT_EQ(green->GetBufferPointer()[j], 20);
}

TEST(Image2DObject, RequestsThatCannotBeServedGiveNullAndChangeNothing)
{
    auto picture = makeImage<RGBImage>(2, 2, [](unsigned j) { return rgb(j, j, j); });
    Image2DObject withPicture;
    withPicture.setImage(picture);
    Image2DObject empty;

    struct Case
    {
        const char* name;
        Image2DObject* object;
        int channel;
    };
    // Each case must yield a null pointer.
    const Case cases[] = {
        {"no picture", &empty, 0},
        {"channel -1", &withPicture, -1},
        {"channel 3 would read the next pixel's red", &withPicture, 3},
        {"channel far outside", &withPicture, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.object->getChannelImage(c.channel));
    }
    // Failed requests leave the shared picture in place.
    EXPECT_EQ(withPicture.getImage().GetPointer(), picture.GetPointer());
}

TEST(Image2DObject, NullOrUnallocatedGreyImageLeavesThePictureInPlace)
{
    auto picture = makeImage<RGBImage>(2, 2, [](unsigned j) { return rgb(j, j, j); });
    Image2DObject object;
    object.setImage(picture);

    // A null grey pointer is ignored, unlike the null RGB pointer further down, which clears the
    // picture.
    object.setImage(Image2DObject::GreyImagePointer());
    EXPECT_EQ(object.getImage().GetPointer(), picture.GetPointer());

    // Regions set but never allocated: there are no pixels to read.
    auto unallocated = GreyImage::New();
    GreyImage::RegionType region;
    region.SetSize({{8, 8}});
    unallocated->SetRegions(region);
    // No pixels were allocated, so conversion is refused and the previous picture stays.
    object.setImage(unallocated);
    EXPECT_EQ(object.getImage().GetPointer(), picture.GetPointer());
}

// A streamed image may hold fewer pixels than its largest possible region. Sizing the copy
// by the largest region read and wrote far past the buffers (ASan reports it).
TEST(Image2DObject, CopiesCoverTheBufferedRegionOnly)
{
    GreyImage::RegionType largest;
    largest.SetSize({{64, 64}});
    GreyImage::RegionType buffered;
    buffered.SetIndex({{2, 5}});
    // Buffered region x 2..5, y 5..7, twelve pixels inside a 64 x 64 largest region.
    buffered.SetSize({{4, 3}});

    auto grey = GreyImage::New();
    grey->SetLargestPossibleRegion(largest);
    grey->SetBufferedRegion(buffered);
    grey->SetRequestedRegion(buffered);
    grey->Allocate();
    // Buffer offset j maps to index (2 + j % 4, 5 + j / 4).
    for (unsigned j = 0; j < 12; ++j)
        grey->GetBufferPointer()[j] = static_cast<unsigned char>(7 * j);

    Image2DObject object;
    object.setImage(grey);
    const auto& image = object.getImage();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetBufferedRegion(), buffered);
    // Same pixel by index in source and copy.
    const GreyImage::IndexType at = {{3, 6}};
    EXPECT_EQ(image->GetPixel(at).GetRed(), grey->GetPixel(at));
    EXPECT_EQ(image->GetPixel(at).GetBlue(), grey->GetPixel(at));

    auto picture = RGBImage::New();
    picture->SetLargestPossibleRegion(largest);
    picture->SetBufferedRegion(buffered);
    picture->SetRequestedRegion(buffered);
    picture->Allocate();
    for (unsigned j = 0; j < 12; ++j)
        picture->GetBufferPointer()[j] = rgb(j, 2 * j, 3 * j);
    object.setImage(picture);
    auto blue = object.getChannelImage(2);
    ASSERT_TRUE(blue);
    EXPECT_EQ(blue->GetBufferedRegion(), buffered);
    EXPECT_EQ(blue->GetPixel(at), picture->GetPixel(at).GetBlue());
}

TEST(Image2DObject, SharesRGBImageAndMaskAndReleasesThem)
{
    auto first = makeImage<RGBImage>(2, 2, [](unsigned) { return rgb(1, 2, 3); });
    auto second = makeImage<RGBImage>(2, 2, [](unsigned) { return rgb(4, 5, 6); });
    auto mask = makeImage<GreyImage>(2, 2, [](unsigned) { return 1; });
    // The test's pointer is the only owner before the object takes it.
    ASSERT_EQ(first->GetReferenceCount(), 1);

    auto object = std::make_unique<Image2DObject>();
    object->setImage(first);
    object->setMask(mask);
    // The object holds a second reference to the picture and the mask instead of copying them.
    EXPECT_EQ(first->GetReferenceCount(), 2);
    EXPECT_EQ(mask->GetReferenceCount(), 2);
    // Shared, so a change through our reference is seen by the object.
    first->GetBufferPointer()[0] = rgb(9, 9, 9);
    EXPECT_EQ(object->getImage()->GetBufferPointer()[0].GetRed(), 9);

    object->setImage(second);
    // Replacing the picture drops the reference to the old one.
    EXPECT_EQ(first->GetReferenceCount(), 1);
    EXPECT_EQ(second->GetReferenceCount(), 2);

    // A null RGB pointer clears the picture.
    object->setImage(Image2DObject::RGBImagePointer());
    EXPECT_FALSE(object->getImage());
    EXPECT_EQ(second->GetReferenceCount(), 1);

    object->setImage(second);
    // Destroying the object releases both the picture and the mask.
    object.reset();
    EXPECT_EQ(second->GetReferenceCount(), 1);
    EXPECT_EQ(mask->GetReferenceCount(), 1);
}
