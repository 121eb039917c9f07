#include "shell/datamanager/LabelFileReader.h"

#include "shell/log/Log.h"

#include <itkImageFileReader.h>
#include <itkNiftiImageIO.h>

#include <string>

VolumeImagePointer readLabelImageFile(const QString& path)
{
    using Reader = itk::ImageFileReader<VolumeImageType>;
    auto reader = Reader::New();
    reader->SetImageIO(itk::NiftiImageIO::New());
    reader->SetFileName(path.toLocal8Bit().constData());
    try {
        reader->Update();
    } catch (const itk::ExceptionObject& e) {
        LOG << (std::string("ExceptionObject caught !") + e.GetDescription());
        return nullptr;
    }
    VolumeImagePointer image = reader->GetOutput();
    image->DisconnectPipeline();
    return image;
}
