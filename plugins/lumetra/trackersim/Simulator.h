#pragma once

// The tracker simulator behind CombinedApi: a deterministic stand-in for an optical tracker,
// driven by a script (from code in tests, from a JSON file for a user run, ScriptFile.h).
//
// Model: tools are scripted per ROM name (a ROM file's base name, up to the first '.'). A port
// handle is requested, given a ROM, initialised and enabled; enabled handles appear in tracking
// replies. Every tracking read while tracking is read number k (0, 1, 2...) and shows step
// k mod n of each tool's n poses: no wall clock is involved. A tool marked self-detected gets a
// handle of its own at initialize(), as a tracker that finds a wired tool by itself.
//
// Injected failures: per operation, the results of its first, second... calls (`results`); a
// negative entry makes that call fail with that code ("connect": any entry other than 0), other
// entries leave the call to its normal behaviour. Poses carry status words (0x0100 missing, 9 out
// of volume, 3 partly), a fresh flag and whether the tool is in the reply at all. Outages are
// spans of read numbers whose reads come back empty, as from a tracker whose link dropped and
// came back; the other calls are not affected.
//
// One thread; the simulator never sleeps and never touches the network.

#include "CombinedApi.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace trackersim {

constexpr const char* kVersion = "1.0";
// The host the module proposes; the simulator accepts any host text.
constexpr const char* kDefaultHost = "trackersim.local";
// Names the JSON script file that a connection without a script loads.
constexpr const char* kScriptVariable = "TARVEX_TRACKER_SIM";

// The codes the simulator returns (CombinedApi::errorToString names them).
enum ErrorCode : int
{
    NotConnected = -1,
    NoFreeHandle = -2,
    UnknownHandle = -3,
    NotInitialized = -4,
    NoScriptedTool = -5,
    ScriptedFailure = -6,
    NoScript = -7,
};

struct PoseStep
{
    uint16_t status = 0;        // 0x0100 missing; 3, 9, 14 as CombinedApi.h says; 0 seen
    bool fresh = true;          // the record's fresh-data flag
    bool inReply = true;        // false: the tool is left out of this reply
    double q[4] = {1, 0, 0, 0}; // q0, qx, qy, qz; setScript normalises it
    double t[3] = {0, 0, 0};    // millimetres
};

struct ScriptedTool
{
    std::string toolId;
    std::string serialNumber;
    std::vector<PoseStep> poses; // none: the tool is always missing
    bool selfDetected = false;
};

// Reads number `from` up to `to` - 1 (counted as readCount() counts them) return no record.
struct Outage
{
    uint64_t from = 0;
    uint64_t to = 0;
};

struct Script
{
    std::string apiRevision = "G.003";
    std::string firmwareVersion = kVersion;
    std::map<std::string, ScriptedTool> tools;       // by ROM name
    std::map<std::string, std::vector<int>> results; // by operation name, see above
    std::vector<Outage> outages;
};

class Simulator
{
public:
    // Called with every message of the simulator (a script file it could not read...).
    using LogSink = std::function<void(const std::string&)>;
    // Called by every tracking read while tracking, before the reply is returned, with the
    // read's number and the reply.
    using ReadObserver = std::function<void(uint64_t read, const std::vector<ToolData>& reply)>;

    // Installs a script and resets the device: not connected, not tracking, no handles, read
    // and call counters at 0. Quaternions are normalised (a zero one becomes the identity).
    void setScript(Script script);
    bool hasScript() const { return scripted; }
    // Back to no script, so that the next connection reads the file named by the variable.
    void clearScript();
    const Script& script() const { return current; }
    // Changes a tool's poses in place (tests); normalised as setScript does.
    void setPoses(const std::string& romName, std::vector<PoseStep> poses);

    void setLogSink(LogSink sink) { logSink = std::move(sink); }
    void setReadObserver(ReadObserver observer) { readObserver = std::move(observer); }

    // Every call in order, as "name(arg, arg)".
    const std::vector<std::string>& calls() const { return callLog; }
    void clearCalls() { callLog.clear(); }
    // The number of tracking reads made while tracking.
    uint64_t readCount() const { return reads; }
    bool isConnected() const { return connected; }
    bool isTracking() const { return tracking; }

    // --- the device, as CombinedApi forwards to it ---
    int connect(const std::string& host);
    std::string userParameter(const std::string& name);
    std::string apiRevision();
    int initialize();
    int portHandleRequest(const std::vector<std::string>& arguments);
    void loadSromToPort(const std::string& path, int handle);
    std::vector<PortHandleInfo> search(PortHandleSearchRequestOption option);
    int portHandleInitialize(const std::string& handleText);
    int portHandleEnable(const std::string& handleText, ToolTrackingPriority priority);
    PortHandleInfo portHandleInfo(const std::string& handleText);
    int portHandleFree(const std::string& handleText);
    int startTracking();
    int stopTracking();
    std::vector<ToolData> read(const std::string& call);

private:
    struct Port
    {
        std::string romName;
        bool initialized = false;
        bool enabled = false;
    };

    void record(const std::string& call);
    void log(const std::string& text);
    // The scripted result of this call of `operation`: 0 when none is scripted.
    int scriptedResult(const std::string& operation);
    int allocateHandle();
    // The port of a handle text, or null.
    Port* portOf(const std::string& handleText);
    const ScriptedTool* toolOf(const Port& port) const;
    bool inOutage(uint64_t read) const;

    Script current;
    bool scripted = false;
    bool connected = false;
    bool tracking = false;
    std::map<int, Port> ports;
    int lowestFree = 1;
    std::map<std::string, size_t> callCounts;
    uint64_t reads = 0;
    std::vector<std::string> callLog;
    LogSink logSink;
    ReadObserver readObserver;
};

// The decimal value of a whole text of digits with an optional sign; 0 otherwise.
int parseDecimal(const std::string& text);

} // namespace trackersim
