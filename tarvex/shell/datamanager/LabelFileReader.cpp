#include "shell/datamanager/LabelFileReader.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/volume/VolumeReadSupport.h"

#include <itkImageFileReader.h>
#include <itkNiftiImageIO.h>

#include <limits>
#include <string>

namespace {

// Reads `file` with voxels of type T and converts them to 16-bit labels, truncating toward
// zero as the toolkit's own conversion does. Null, with the offending value in `value`, when
// a voxel is not a number or lies outside the 16-bit range: the toolkit's cast of such a value
// is undefined, and a label that wrapped around would name another structure.
template <typename T> VolumeImagePointer readAs(const std::string& file, double& value)
{
    using Image = itk::Image<T, 3>;
    auto reader = itk::ImageFileReader<Image>::New();
    reader->SetImageIO(itk::NiftiImageIO::New());
    reader->SetFileName(file);
    reader->Update();
    const Image* in = reader->GetOutput();
    auto out = VolumeImageType::New();
    out->CopyInformation(in);
    out->SetRegions(in->GetLargestPossibleRegion());
    out->Allocate();
    out->SetMetaDataDictionary(in->GetMetaDataDictionary());
    const T* from = in->GetBufferPointer();
    short* to = out->GetBufferPointer();
    const size_t count = in->GetLargestPossibleRegion().GetNumberOfPixels();
    constexpr double lowest = std::numeric_limits<short>::min();
    constexpr double highest = std::numeric_limits<short>::max();
    for (size_t i = 0; i < count; ++i) {
        const double v = double(from[i]);
        if (!(v > lowest - 1 && v < highest + 1)) {
            value = v;
            return nullptr;
        }
        to[i] = static_cast<short>(v);
    }
    return out;
}

} // namespace

VolumeImagePointer readLabelImageFile(const QString& path)
{
    // Saved under a name in any case, read under one the NIfTI library takes.
    const volio::NiftiLibraryName libraryName(path.toLocal8Bit().toStdString());
    const std::string& file = libraryName.path();
    try {
        // What would crash the image library's reader is refused first, as for volumes.
        checkNiftiFileForReading(path);
        auto io = itk::NiftiImageIO::New();
        io->SetFileName(file);
        io->ReadImageInformation();
        double value = 0;
        VolumeImagePointer image;
        switch (io->GetComponentType()) {
        case itk::IOComponentEnum::CHAR:
        case itk::IOComponentEnum::UCHAR:
        case itk::IOComponentEnum::SHORT: {
            // Every value of these fits; the toolkit converts them itself.
            auto reader = itk::ImageFileReader<VolumeImageType>::New();
            reader->SetImageIO(itk::NiftiImageIO::New());
            reader->SetFileName(file);
            reader->Update();
            image = reader->GetOutput();
            image->DisconnectPipeline();
            return image;
        }
        case itk::IOComponentEnum::USHORT:
        case itk::IOComponentEnum::FLOAT:
            image = readAs<float>(file, value); // exact for every 16-bit value
            break;
        default:
            image = readAs<double>(file, value);
            break;
        }
        if (!image)
            LOG << QStringLiteral("Cannot load the label file %1: a voxel holds %2, which is no 16-bit label")
                       .arg(path)
                       .arg(value);
        return image;
    } catch (itk::ExceptionObject& e) {
        libraryName.nameTheFileIn(e);
        LOG << QStringLiteral("ExceptionObject caught !") + libraryMessage(e);
        return nullptr;
    }
}
