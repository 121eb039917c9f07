#pragma once

#include "TarvexExport.h"

class BBX;
class Scene;
class VolumeObject;

// Hands the voxels of `volume` inside `box` to the outside segmentation program and waits
// for it; nothing is read back. The program is "python" found on PATH, run without a shell
// with the argument list of segcommand::arguments: the script
// "data/segment/program/mainapp.py" (relative to the working directory), the settings key
// "last_directory" as one argument (none when unset or empty), the box's voxel range and the
// call counter. The counter starts at 0 and rises by one each time a list is built.
//
// While the program runs a modal busy dialog keeps the event loop going; its Cancel asks the
// program to terminate and kills it 5 s later. The program's output goes where the
// application's goes. One log line gives the exit code (or that it was stopped).
//
// Refused with one log line, nothing run: a null volume or box, a volume without image, no
// "python" on PATH, no script (the line names the absolute path looked for), a folder that
// holds a NUL character (no program could receive it whole), a program that fails to start.
// The volume and box are not touched once the program starts. `scene` is not used. GUI
// thread only.
TARVEX_EXPORT void segmentationNN(VolumeObject* volume, Scene* scene, BBX* box);

// The number the next command will carry.
TARVEX_EXPORT int segmentationCallCounter();
