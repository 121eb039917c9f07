/*
 * Makes ITK's object factory hand out a FailingMetric, whose Initialize() throws with the shared
 * description, wherever a Metric is requested, for as long as an ItkFailure lives. The constructor
 * stores the text and registers the factory; the destructor unregisters that same factory before
 * deleting the holder that keeps it alive.
 */
#include "ItkFailure.h"

#include <itkCreateObjectFunction.h>
#include <itkEuclideanDistancePointMetric.h>
#include <itkObjectFactoryBase.h>
#include <itkPointSet.h>
#include <itkVersion.h>

#include <string>

namespace itkfailure {

using PointSetType = itk::PointSet<float, 3>;
using Metric = itk::EuclideanDistancePointMetric<PointSetType, PointSetType>;

// Shared by every FailingMetric and set by each constructor, so a newer ItkFailure replaces the
// text for all of them.
std::string description;

class FailingMetric : public Metric
{
public:
    using Self = FailingMetric;
    using Pointer = itk::SmartPointer<Self>;
    itkNewMacro(Self);

    void Initialize() override { itkExceptionMacro(<< description); }
};

class FailingMetricFactory : public itk::ObjectFactoryBase
{
public:
    using Self = FailingMetricFactory;
    using Pointer = itk::SmartPointer<Self>;
    itkFactorylessNewMacro(Self);

    const char* GetITKSourceVersion() const override { return ITK_SOURCE_VERSION; }
    const char* GetDescription() const override { return "a point metric that fails"; }

protected:
    FailingMetricFactory()
    {
        // The final true turns the override on as soon as it is registered.
        RegisterOverride(typeid(Metric).name(), typeid(FailingMetric).name(), "a point metric that fails", true,
            itk::CreateObjectFunction<FailingMetric>::New());
    }
};

} // namespace itkfailure

struct ItkFailure::Factory
{
    itkfailure::FailingMetricFactory::Pointer pointer = itkfailure::FailingMetricFactory::New();
};

ItkFailure::ItkFailure(const char* description)
    : factory(new Factory)
{
    itkfailure::description = description;
    itk::ObjectFactoryBase::RegisterFactory(factory->pointer);
}

ItkFailure::~ItkFailure()
{
    itk::ObjectFactoryBase::UnRegisterFactory(factory->pointer);
    delete factory;
}
