// ITK's registration headers carry their own copy of Eigen, which clashes with the project's:
// this file includes ITK and no Eigen.
#include "ItkPointSetRegistration.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"

#include <itkCommand.h>
#include <itkEuclideanDistancePointMetric.h>
#include <itkEuler3DTransform.h>
#include <itkLevenbergMarquardtOptimizer.h>
#include <itkPointSet.h>
#include <itkPointSetToPointSetRegistrationMethod.h>

#include <iostream>

namespace {

using PointSetType = itk::PointSet<float, 3>;

// Prints the optimiser's residuals and parameters after every iteration.
class CommandIterationUpdate : public itk::Command
{
public:
    using Self = CommandIterationUpdate;
    using Superclass = itk::Command;
    using Pointer = itk::SmartPointer<Self>;
    // Gives the New() factory with ITK's smart pointer; the protected constructor leaves New as
    // the only way to build one.
    itkNewMacro(Self);

    // ITK may call either overload; this one forwards to the const one so the printing lives in
    // one place.
    void Execute(itk::Object* caller, const itk::EventObject& event) override
    {
        Execute(static_cast<const itk::Object*>(caller), event);
    }

    void Execute(const itk::Object* object, const itk::EventObject& event) override
    {
        // Any caller other than the Levenberg–Marquardt optimizer throws instead of printing.
        const auto* optimizer = dynamic_cast<const itk::LevenbergMarquardtOptimizer*>(object);
        if (!optimizer)
            itkExceptionMacro("Could not cast optimizer.");
        // Other events that reach the observer print nothing.
        if (!itk::IterationEvent().CheckEvent(&event))
            return;
        std::cout << "Value = " << optimizer->GetCachedValue() << std::endl;
        std::cout << "Position = " << optimizer->GetCachedCurrentPosition();
        std::cout << std::endl << std::endl;
    }

protected:
    CommandIterationUpdate() = default;
};

// Copies the first three floats of each vertex into a new point set, with ids 0..n-1. A null data
// pointer gives an empty set, whatever count says.
PointSetType::Pointer toItk(const ItkVertices& vertices)
{
    auto set = PointSetType::New();
    auto points = set->GetPoints();
    const float* data = vertices.data;
    const int stride = vertices.stride;
    const unsigned n = data ? vertices.count : 0u;
    points->Reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        // The product is taken in size_t so i·stride cannot overflow int; e.g. vertex 5 at stride
        // 8 starts at float 40.
        const float* v = data + size_t(i) * size_t(stride);
        PointSetType::PointType p;
        p[0] = v[0];
        p[1] = v[1];
        p[2] = v[2];
        points->SetElement(i, p);
    }
    return set;
}

} // namespace

bool itkRigidPointSetRegistration(
    const ItkVertices& fixed, const ItkVertices& moving, double* rowMajor, std::string& error)
{
    using Metric = itk::EuclideanDistancePointMetric<PointSetType, PointSetType>;
    using Transform = itk::Euler3DTransform<double>;
    using Optimizer = itk::LevenbergMarquardtOptimizer;
    using Method = itk::PointSetToPointSetRegistrationMethod<PointSetType, PointSetType>;

    auto metric = Metric::New();
    auto transform = Transform::New();
    // The identity is zero angles and zero translation, so the parameters read at the initial step
    // are all zero.
    transform->SetIdentity();
    auto optimizer = Optimizer::New();
    optimizer->SetUseCostFunctionGradient(false);
    // Euler3DTransform has six parameters: three rotation angles, then three translations; the
    // scales index them in that order.
    Optimizer::ScalesType scales(transform->GetNumberOfParameters());
    scales[0] = scales[1] = scales[2] = 1.0;
    scales[3] = scales[4] = scales[5] = 0.01;
    optimizer->SetScales(scales);
    optimizer->SetNumberOfIterations(100);
    optimizer->SetValueTolerance(1e-4);
    optimizer->SetGradientTolerance(1e-4);
    optimizer->SetEpsilonFunction(1e-5);

    auto method = Method::New();
    method->SetMetric(metric);
    method->SetOptimizer(optimizer);
    method->SetTransform(transform);
    method->SetInitialTransformParameters(transform->GetParameters());
    method->SetFixedPointSet(toItk(fixed));
    method->SetMovingPointSet(toItk(moving));
    // The observer is attached before Update so that every iteration prints.
    optimizer->AddObserver(itk::IterationEvent(), CommandIterationUpdate::New());

    LOG << "begin registration!";
    try {
        // Runs the whole optimization synchronously on this thread.
        method->Update();
    } catch (const itk::ExceptionObject& e) {
        // The words alone: never the library's "ITK ERROR: Class(0x…):" head.
        error = libraryMessage(e).toStdString();
        // rowMajor is left unwritten on failure.
        return false;
    }
    LOG << "Optimizer stop condition: " + optimizer->GetStopConditionDescription();
    // The metric maps moving points into the fixed set: T is moving model -> fixed model.
    const auto R = transform->GetMatrix();
    // Offset, not translation: it is the last column of the map x -> R·x + offset, whatever the
    // transform's center.
    const auto t = transform->GetOffset();
    // Row r takes R's row and then t[r]; e.g. R(1,2) goes to index 6 and t[1] to index 7.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            rowMajor[4 * r + c] = R(r, c);
        rowMajor[4 * r + 3] = t[r];
    }
    // The bottom row 0 0 0 1 makes the matrix homogeneous.
    rowMajor[12] = rowMajor[13] = rowMajor[14] = 0.0;
    rowMajor[15] = 1.0;
    return true;
}
