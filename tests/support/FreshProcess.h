#pragma once

// For what holds once per process (the first id, line or label a process hands out): the check
// runs in a process of its own, the test program started again for the calling test alone, so
// that it holds in whatever order the tests run. The check writes what it saw to stderr; the
// test fails unless it returns true.
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tarvex::test {

inline void expectInFreshProcess(const std::function<bool()>& check)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool ok = check();
            leavePrivateWorkingDirectory();
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace tarvex::test
