// One line at most per second for floods of one kind of event, with the count of the events
// each line stands for.
#include "LogThrottle.h"

#include <gtest/gtest.h>

#include <vector>

using brenno::LogThrottle;

TEST(LogThrottle, OneLineASecondCountingTheEventsInBetween)
{
    struct Step
    {
        int64_t at;
        bool line;
        uint64_t count; // checked when line
    };
    const struct
    {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"first event writes at once", {{5000, true, 1}}},
        {"events at time 0 count too", {{0, true, 1}, {10, false, 0}, {1000, true, 2}}},
        {"a burst gives one line", {{100, true, 1}, {101, false, 0}, {150, false, 0}, {999, false, 0}}},
        {"the next line reports the burst", {{100, true, 1}, {200, false, 0}, {300, false, 0}, {1100, true, 3}}},
        {"just under a second is too soon", {{100, true, 1}, {1099, false, 0}, {1100, true, 2}}},
        {"quiet spells start afresh", {{0, true, 1}, {60000, true, 1}, {60001, false, 0}, {61001, true, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogThrottle throttle;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at);
            EXPECT_EQ(throttle.note(s.at), s.line);
            if (s.line) {
                EXPECT_EQ(throttle.count(), s.count);
            }
        }
    }
}
