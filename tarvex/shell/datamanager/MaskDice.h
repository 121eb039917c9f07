#pragma once

#include "TarvexExport.h"

#include <cstddef>
#include <cstdint>

class VolumeMask;

// The Dice coefficient of two label masks: 2 |A ∩ B| / (|A| + |B|), where A and B are the
// voxels with a label greater than 0 (any positive label counts, its value does not) and the
// two label images are compared voxel by voxel in memory order.
//
// Conventions:
//  - two masks whose images differ in size in any direction give NaN and one log line
//    naming both sizes: their voxels do not correspond, so there is nothing to compare;
//  - two masks without any labelled voxel give 1: they agree everywhere;
//  - a null mask, or a mask without an image, gives NaN and a log line.
// Nothing else is changed.
TARVEX_EXPORT double dice(VolumeMask* a, VolumeMask* b);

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
