#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <cstdint>

// What a file reader reports to while it runs, and asks whether it should stop. The loader
// threads implement it (IOWorkerThread); tests and benchmarks pass their own or none.
//
// Both calls come from the thread that runs the reader. A reader reports 0 when it starts a
// file or series and then the library's own progress; it checks stopRequested between files
// or series and at each progress report of the library, and a stopped reader hands out no
// further object.
class TARVEX_EXPORT LoadMonitor
{
public:
    virtual ~LoadMonitor() = default;

    // Progress of the current file or series, 0 to 100.
    virtual void reportProgress(unsigned percent) = 0;
    // True once the load should end as soon as possible.
    virtual bool stopRequested() const = 0;
    // The bytes moved so far (read, written or brought to the disk; only grows) and the bytes
    // the call about to start must move: what tells a slow disk from a call that hangs. Only
    // the reader program listens.
    virtual void reportWork(uint64_t done, uint64_t next)
    {
        (void)done;
        (void)next;
    }
    // The voxels of a volume are read whole and will not change; the volume itself follows
    // once setImage has done its work on them (the CPU gradient), or never when the load is
    // stopped or the volume refused. A monitor that shows volumes may start preparing the
    // voxels meanwhile, holding the image only as long as it is useful.
    virtual void voxelsInHand(const VolumeImagePointer& image) { (void)image; }
};
