#include "scene/io/LibraryValues.h"

#include "itkDataObject.h"
#include "itkImage.h"
#include "itkObject.h"
#include "itkObjectFactoryBase.h"
#include "itkOutputWindow.h"

namespace libraryvalues {

void makeOnce()
{
    // A function's static is made by one thread while the others wait for it.
    static const bool made = [] {
        itk::Object::GetGlobalWarningDisplay();
        itk::DataObject::GetGlobalReleaseDataFlag();
        itk::ObjectFactoryBase::GetRegisteredFactories();
        itk::OutputWindow::GetInstance();
        // An object made and changed makes the time stamp counter.
        auto image = itk::Image<short, 3>::New();
        image->Modified();
        return true;
    }();
    (void)made;
}

} // namespace libraryvalues
