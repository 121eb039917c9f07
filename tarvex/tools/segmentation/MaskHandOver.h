#pragma once

#include <memory>

class VolumeMask;
class VolumeObject;

// Adds a new mask to `volume` (VolumeObject::addMask: it becomes the volume's child and the
// views make it current). Returns it, or null when the volume refused it (it logs why; a
// mask of another size is logged here): the mask is deleted then, so a refused hand-over
// leaves nothing behind.
VolumeMask* handOverMask(VolumeObject* volume, std::unique_ptr<VolumeMask> mask);
