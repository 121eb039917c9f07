#pragma once

// Pauses the leak checker on the calling thread for a scope: blocks allocated meanwhile are
// never reported. Only for a driver's one-time allocations that no suppression can name (see
// FirstFrames.h); everything a test builds is checked. Does nothing without AddressSanitizer.
#include "support/Sanitizers.h"

#if TARVEX_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace tarvex::test {

class LeakTrackingPause
{
public:
    LeakTrackingPause()
    {
#if TARVEX_TEST_ASAN
        __lsan_disable();
#endif
    }
    ~LeakTrackingPause()
    {
#if TARVEX_TEST_ASAN
        __lsan_enable();
#endif
    }
    LeakTrackingPause(const LeakTrackingPause&) = delete;
    LeakTrackingPause& operator=(const LeakTrackingPause&) = delete;
};

} // namespace tarvex::test
