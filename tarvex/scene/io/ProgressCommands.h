#pragma once

// The two adapters that turn the image and mesh libraries' progress events into a loader's
// progress (LoadMonitor::reportProgress, which an IOWorkerThread emits as finishedStep).
// This header pulls in the base classes of both libraries; include it only where readers are
// set up.

#include "TarvexExport.h"

#include "itkCommand.h"
#include "vtkCommand.h"

class LoadMonitor;

// progress (0 to 1) x 100, truncated; values outside 0..1 (and NaN) are clamped to 0..100.
TARVEX_EXPORT unsigned progressPercent(double progress);

// Observer of itk::ProgressEvent. On each ProgressEvent from an ITK process object (the file
// and series readers) it reports progressPercent(caller->GetProgress()) to its monitor; any
// other event or caller is ignored. When the monitor asks to stop, it also sets the caller's
// AbortGenerateData, so that a series reader ends with itk::ProcessAborted at its next slice.
// Runs on the thread that updates the reader. Without a monitor it does nothing.
class TARVEX_EXPORT itkProgressCommand : public itk::Command
{
public:
    ITK_DISALLOW_COPY_AND_MOVE(itkProgressCommand);
    using Self = itkProgressCommand;
    using Superclass = itk::Command;
    using Pointer = itk::SmartPointer<Self>;
    itkNewMacro(Self);
    itkTypeMacro(itkProgressCommand, itk::Command);

    // Not owned; must outlive the readers the command observes.
    void setMonitor(LoadMonitor* monitor) { monitor_ = monitor; }
    LoadMonitor* getMonitor() const { return monitor_; }

    void Execute(itk::Object* caller, const itk::EventObject& event) override;
    void Execute(const itk::Object* caller, const itk::EventObject& event) override;

protected:
    itkProgressCommand() = default;
    ~itkProgressCommand() override = default;

private:
    LoadMonitor* monitor_ = nullptr;
};

// Observer of VTK's progress event (vtkCommand::ProgressEvent, 6), added with priority 0. On
// each event from a vtkAlgorithm it reports progressPercent(caller->GetProgress()) (the
// event's double when the caller is no algorithm); when the monitor asks to stop it sets the
// algorithm's AbortExecute. Without a monitor it does nothing.
class TARVEX_EXPORT vtkProgressCommand : public vtkCommand
{
public:
    vtkTypeMacro(vtkProgressCommand, vtkCommand);
    static vtkProgressCommand* New() { return new vtkProgressCommand; }

    void setMonitor(LoadMonitor* monitor) { monitor_ = monitor; }
    LoadMonitor* getMonitor() const { return monitor_; }

    void Execute(vtkObject* caller, unsigned long eventId, void* callData) override;

protected:
    vtkProgressCommand() = default;
    ~vtkProgressCommand() override = default;

private:
    LoadMonitor* monitor_ = nullptr;
};
