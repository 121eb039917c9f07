#pragma once

// At most one log line per interval for an event that may come thousands of times a second
// (datagrams from strangers, refused numbers): the first event writes at once, later ones
// are counted and the next line, an interval after the last, reports how many there were.

#include <cstdint>

namespace brenno {

class LogThrottle
{
public:
    explicit LogThrottle(int64_t intervalMs = 1000)
        : interval(intervalMs)
    { }

    // Counts one event at `nowMs` (a monotonic clock). True when a line is due now; the line
    // should then report count(), the events since the previous line, this one included.
    bool note(int64_t nowMs)
    {
        ++pending;
        if (hasWritten && nowMs - lastLine < interval)
            return false;
        hasWritten = true;
        lastLine = nowMs;
        reported = pending;
        pending = 0;
        return true;
    }
    // The events the due line reports (valid right after note() returned true).
    uint64_t count() const { return reported; }

private:
    int64_t interval;
    int64_t lastLine = 0;
    bool hasWritten = false;
    uint64_t pending = 0;
    uint64_t reported = 0;
};

} // namespace brenno
