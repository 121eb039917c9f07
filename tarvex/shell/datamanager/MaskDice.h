#pragma once

#include "TarvexExport.h"
#include "tools/processing/VolumeProcessing.h"

#include <cstddef>
#include <cstdint>

class VolumeMask;

// dice() itself is the processing function of tools/processing (VolumeProcessing.h).

// The counts behind the coefficient over `n` voxels of two label arrays.
struct DiceCounts
{
    uint64_t labelledA = 0;
    uint64_t labelledB = 0;
    uint64_t labelledBoth = 0;
};
TARVEX_EXPORT DiceCounts countDiceVoxels(const int16_t* a, const int16_t* b, size_t n);
// 2 both / (a + b), and 1 when both counts are 0 (two empty masks agree).
TARVEX_EXPORT double diceFromCounts(const DiceCounts& c);
