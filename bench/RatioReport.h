#pragma once
// Ratios of one benchmark program's rows, printed after its table: a console reporter that
// keeps each row's time (the median of its repetitions where it repeats, else the row itself),
// and a line per ratio of ours over the peer's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace ratioreport {

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Counters in columns; colours only on a terminal, as the library's own reporter does.
    RatioReporter()
        : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular)
    { }

    // Seconds per iteration by row name: the function's name and its arguments ("BM_X/12/1"),
    // without the iteration, repetition and time settings.
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred)
                continue;
            const std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            const double s = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                seconds[name] = s;
                medians.insert({name, true});
            } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians.count(name)) {
                seconds[name] = s;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Seconds of the row `name`, or a negative value when it did not run.
    double time(const std::string& name) const
    {
        const auto it = seconds.find(name);
        return it == seconds.end() ? -1.0 : it->second;
    }

    // "label: ours X ms, peer Y ms, ratio Z" when both rows ran; returns the ratio (or -1).
    double printRatio(const std::string& label, const std::string& ours, const std::string& peer) const
    {
        const double a = time(ours), b = time(peer);
        if (a < 0 || b <= 0) {
            std::printf("ratio %s: not measured (%s or %s did not run)\n", label.c_str(), ours.c_str(), peer.c_str());
            return -1.0;
        }
        std::printf("ratio %s: %.3f (ours %.1f ms, peer %.1f ms)\n", label.c_str(), a / b, a * 1e3, b * 1e3);
        return a / b;
    }

private:
    std::map<std::string, bool> medians;
};

// Initialises Google Benchmark with the rows interleaved at random (unless the command line
// says otherwise), so that a slow stretch of the machine does not fall on one side only. False
// when the command line holds an argument neither knows.
inline bool initializeInterleaved(int argc, char** argv)
{
    static std::vector<char*> args;
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + argc);
    args.insert(args.begin() + 1, interleave.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

} // namespace ratioreport
