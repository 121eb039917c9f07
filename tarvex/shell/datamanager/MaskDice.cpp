#include "shell/datamanager/MaskDice.h"

#include "scene/images/VolumeMask.h"
#include "shell/log/Log.h"

#include <itkImage.h>

#include <algorithm>
#include <limits>

DiceCounts countDiceVoxels(const int16_t* a, const int16_t* b, size_t n)
{
    DiceCounts total;
    // Blocks with 32-bit counters keep the inner loop branch-free and narrow enough for the
    // compiler to vectorise it; a block never holds more voxels than a counter can count.
    constexpr size_t block = size_t(1) << 20;
    for (size_t start = 0; start < n; start += block) {
        const size_t end = std::min(n, start + block);
        uint32_t na = 0, nb = 0, nab = 0;
        for (size_t i = start; i < end; ++i) {
            const uint32_t inA = a[i] > 0;
            const uint32_t inB = b[i] > 0;
            na += inA;
            nb += inB;
            nab += inA & inB;
        }
        total.labelledA += na;
        total.labelledB += nb;
        total.labelledBoth += nab;
    }
    return total;
}

double diceFromCounts(const DiceCounts& c)
{
    const uint64_t sum = c.labelledA + c.labelledB;
    if (sum == 0)
        return 1.0;
    return 2.0 * double(c.labelledBoth) / double(sum);
}
