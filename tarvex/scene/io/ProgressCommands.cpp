#include "scene/io/ProgressCommands.h"

#include "scene/io/LoadMonitor.h"

#include "itkProcessObject.h"
#include "vtkAlgorithm.h"

#include <cmath>

unsigned progressPercent(double progress)
{
    if (!(progress > 0.0))
        return 0;
    if (progress >= 1.0)
        return 100;
    // The libraries keep progress as float (ITK even as fixed point), so 0.29 comes back as
    // 0.28999...; a hundredth of a percent of slack keeps such values on their percent.
    return static_cast<unsigned>(std::floor(progress * 100.0 + 1e-4));
}

void itkProgressCommand::Execute(itk::Object* caller, const itk::EventObject& event)
{
    if (!monitor_ || !itk::ProgressEvent().CheckEvent(&event))
        return;
    auto* process = dynamic_cast<itk::ProcessObject*>(caller);
    if (!process)
        return;
    monitor_->reportProgress(progressPercent(process->GetProgress()));
    // Raised here, on the reader's own thread: the flag is a plain bool of the reader.
    if (monitor_->stopRequested())
        process->AbortGenerateDataOn();
}

void itkProgressCommand::Execute(const itk::Object* caller, const itk::EventObject& event)
{
    if (!monitor_ || !itk::ProgressEvent().CheckEvent(&event))
        return;
    if (const auto* process = dynamic_cast<const itk::ProcessObject*>(caller))
        monitor_->reportProgress(progressPercent(process->GetProgress()));
}

void vtkProgressCommand::Execute(vtkObject* caller, unsigned long eventId, void* callData)
{
    if (!monitor_ || eventId != vtkCommand::ProgressEvent)
        return;
    vtkAlgorithm* algorithm = vtkAlgorithm::SafeDownCast(caller);
    double progress = 0.0;
    if (algorithm)
        progress = algorithm->GetProgress();
    else if (callData)
        progress = *static_cast<const double*>(callData);
    monitor_->reportProgress(progressPercent(progress));
    if (algorithm && monitor_->stopRequested())
        algorithm->SetAbortExecute(1);
}
