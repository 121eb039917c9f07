/*
 * Implements the simulated device. Each call first appends its text to the call log, then answers
 * from the installed Script and a small state: connection and tracking flags, a map from handles
 * to ports, a lowest-free-handle hint, per-operation call counters and a read counter. connect()
 * loads the script file named by the environment variable when no script is installed yet.
 * initialize and the request, initialize and enable of handles consult scriptedResult before their
 * normal work. read() turns each enabled port into one record, taking pose step k mod n of its
 * tool.
 */
#include "Simulator.h"

#include "ScriptFile.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <algorithm>

namespace trackersim {

namespace {

    constexpr int kMaxHandle = 65535;

    // Divides by the Euclidean length: [1, 1, 1, 1] has length 2 and becomes [0.5, 0.5, 0.5, 0.5].
    // A zero or non-finite length gives the identity instead of a division by it.
    void normalise(PoseStep& step)
    {
        const double n =
            std::sqrt(step.q[0] * step.q[0] + step.q[1] * step.q[1] + step.q[2] * step.q[2] + step.q[3] * step.q[3]);
        if (!(n > 0) || !std::isfinite(n)) {
            step.q[0] = 1;
            step.q[1] = step.q[2] = step.q[3] = 0;
            return;
        }
        for (double& c : step.q)
            c /= n;
    }

    // "/roms/probe.left.rom" gives "probe"; a name without '.' is kept whole, since substr with
    // npos takes the rest.
    std::string romNameOf(const std::string& path)
    {
        const size_t slash = path.find_last_of('/');
        const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
        return file.substr(0, file.find('.'));
    }

} // namespace

int parseDecimal(const std::string& text)
{
    if (text.empty())
        return 0;
    // A lone sign or any non-digit gives 0, so "12a", "+" and " 7" all give 0. Checking every
    // character first means strtoll never stops early or skips leading space.
    size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size())
        return 0;
    for (size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return 0;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    // errno is cleared beforehand because strtoll only sets it on overflow. "3000000000" fits a
    // long long but exceeds INT_MAX, so it also gives 0.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
        return 0;
    return int(v);
}

void Simulator::setScript(Script script)
{
    for (auto& [name, tool] : script.tools)
        for (PoseStep& step : tool.poses)
            normalise(step);
    current = std::move(script);
    scripted = true;
    connected = false;
    tracking = false;
    ports.clear();
    lowestFree = 1;
    // The call log is left alone. Only the counters that index the scripted results restart, so
    // the lists of a new script begin at their first entries.
    callCounts.clear();
    reads = 0;
}

void Simulator::clearScript()
{
    setScript(Script {});
    // setScript sets the flag, so it must be cleared afterwards; the next connect then loads the
    // file.
    scripted = false;
}

void Simulator::setPoses(const std::string& romName, std::vector<PoseStep> poses)
{
    for (PoseStep& step : poses)
        normalise(step);
    // operator[] creates an entry with empty ids for an unknown ROM name. The read counter is
    // kept, so the next read shows step k mod the new pose count.
    current.tools[romName].poses = std::move(poses);
}

void Simulator::record(const std::string& call) { callLog.push_back(call); }

void Simulator::log(const std::string& text)
{
    if (logSink)
        logSink(text);
}

int Simulator::scriptedResult(const std::string& operation)
{
    // Post-increment, so the first call uses entry 0. With "portHandleEnable": [0, -6], the first
    // call gets 0, the second -6, and the third, beyond the list, 0. Calls refused earlier for
    // lack of a connection never reach this line and do not count.
    const size_t call = callCounts[operation]++;
    const auto it = current.results.find(operation);
    if (it == current.results.end() || call >= it->second.size())
        return 0;
    return it->second[call];
}

int Simulator::connect(const std::string& host)
{
    record("connect(" + host + ")");
    if (!scripted) {
        const char* file = std::getenv(kScriptVariable);
        if (!file || !*file) {
            log(std::string("tracker simulator: no script; set ") + kScriptVariable + " to a script file");
            return NoScript;
        }
        std::string error;
        std::optional<Script> loaded = readScriptFile(file, &error);
        if (!loaded) {
            log("tracker simulator: " + error);
            return NoScript;
        }
        std::vector<std::string> keep = std::move(callLog);
        setScript(std::move(*loaded));
        callLog = std::move(keep);
        log(std::string("tracker simulator: script ") + file);
    }
    const int result = scriptedResult("connect");
    // Unlike the other operations, any non-zero entry fails connect, positive ones included, and
    // the failure also ends tracking.
    if (result != 0) {
        connected = false;
        tracking = false;
        return result;
    }
    connected = true;
    return 0;
}

std::string Simulator::userParameter(const std::string& name)
{
    record("getUserParameter(" + name + ")");
    if (name == "Features.Firmware.Version")
        return "tracker simulator " + current.firmwareVersion;
    return {};
}

std::string Simulator::apiRevision()
{
    record("getApiRevision()");
    return current.apiRevision;
}

int Simulator::initialize()
{
    record("initialize()");
    if (!connected)
        return NotConnected;
    if (const int r = scriptedResult("initialize"); r < 0)
        return r;
    // Each self-detected tool not yet on a port gets the lowest free handle, in ROM-name order. A
    // repeated initialize finds the tool present and adds nothing. The new port is neither
    // initialised nor enabled, so it shows in NotEnabled searches.
    for (const auto& [name, tool] : current.tools) {
        if (!tool.selfDetected)
            continue;
        bool present = false;
        for (const auto& [handle, port] : ports)
            present = present || port.romName == name;
        const int handle = allocateHandle();
        if (!present && handle > 0)
            ports[handle].romName = name;
    }
    return 0;
}

// The handle is not taken here; the caller inserts it, so two calls without an insert return the
// same number. With ports {1, 2, 4} and the hint at 1, this returns 3.
int Simulator::allocateHandle()
{
    // Every handle below the hint is taken; freeing one lowers the hint again.
    while (lowestFree <= kMaxHandle && ports.count(lowestFree))
        ++lowestFree;
    return lowestFree <= kMaxHandle ? lowestFree : NoFreeHandle;
}

int Simulator::portHandleRequest(const std::vector<std::string>& arguments)
{
    std::string call = "portHandleRequest(";
    for (size_t i = 0; i < arguments.size(); ++i)
        call += (i ? ", " : "") + arguments[i];
    record(call + ")");
    if (!connected)
        return NotConnected;
    if (const int r = scriptedResult("portHandleRequest"); r < 0)
        return r;
    const int handle = allocateHandle();
    // operator[] inserts a default Port: no ROM, not initialised, not enabled.
    if (handle > 0)
        ports[handle];
    return handle;
}

void Simulator::loadSromToPort(const std::string& path, int handle)
{
    record("loadSromToPort(" + path + ", " + std::to_string(handle) + ")");
    const auto it = ports.find(handle);
    if (it != ports.end())
        it->second.romName = romNameOf(path);
}

Simulator::Port* Simulator::portOf(const std::string& handleText)
{
    // parseDecimal gives 0 for text that is no number, and 0 is never a handle, so such text finds
    // no port.
    const auto it = ports.find(parseDecimal(handleText));
    return it == ports.end() ? nullptr : &it->second;
}

const ScriptedTool* Simulator::toolOf(const Port& port) const
{
    const auto it = current.tools.find(port.romName);
    return it == current.tools.end() ? nullptr : &it->second;
}

bool Simulator::inOutage(uint64_t read) const
{
    for (const Outage& outage : current.outages)
        if (read >= outage.from && read < outage.to)
            return true;
    return false;
}

std::vector<PortHandleInfo> Simulator::search(PortHandleSearchRequestOption option)
{
    record("portHandleSearchRequest(" + std::to_string(int(option)) + ")");
    std::vector<PortHandleInfo> found;
    if (!connected)
        return found;
    const bool wantEnabled = option == PortHandleSearchRequestOption::Enabled;
    // ports is ordered by handle, so the list comes out ascending. Any option other than Enabled
    // lists the ports that are not enabled.
    for (const auto& [handle, port] : ports) {
        if (port.enabled != wantEnabled)
            continue;
        const ScriptedTool* tool = toolOf(port);
        found.emplace_back(
            std::to_string(handle), tool ? tool->toolId : std::string(), tool ? tool->serialNumber : std::string());
    }
    return found;
}

int Simulator::portHandleInitialize(const std::string& handleText)
{
    record("portHandleInitialize(" + handleText + ")");
    if (!connected)
        return NotConnected;
    if (const int r = scriptedResult("portHandleInitialize"); r < 0)
        return r;
    Port* port = portOf(handleText);
    if (!port)
        return UnknownHandle;
    if (!toolOf(*port))
        return NoScriptedTool;
    port->initialized = true;
    return 0;
}

int Simulator::portHandleEnable(const std::string& handleText, ToolTrackingPriority priority)
{
    record("portHandleEnable(" + handleText + ", " + std::to_string(int(priority)) + ")");
    if (!connected)
        return NotConnected;
    if (const int r = scriptedResult("portHandleEnable"); r < 0)
        return r;
    Port* port = portOf(handleText);
    if (!port)
        return UnknownHandle;
    if (!port->initialized)
        return NotInitialized;
    port->enabled = true;
    return 0;
}

PortHandleInfo Simulator::portHandleInfo(const std::string& handleText)
{
    record("portHandleInfo(" + handleText + ")");
    const Port* port = portOf(handleText);
    const ScriptedTool* tool = port ? toolOf(*port) : nullptr;
    if (!tool)
        return PortHandleInfo(handleText, {}, {});
    return PortHandleInfo(handleText, tool->toolId, tool->serialNumber);
}

int Simulator::portHandleFree(const std::string& handleText)
{
    record("portHandleFree(" + handleText + ")");
    if (!connected)
        return NotConnected;
    const auto it = ports.find(parseDecimal(handleText));
    if (it == ports.end())
        return UnknownHandle;
    // Lowering the hint lets the freed handle be reused: freeing 2 while the hint is 5 gives 2 to
    // the next request.
    lowestFree = std::min(lowestFree, it->first);
    ports.erase(it);
    return 0;
}

int Simulator::startTracking()
{
    record("startTracking()");
    if (!connected)
        return NotConnected;
    tracking = true;
    return 0;
}

int Simulator::stopTracking()
{
    record("stopTracking()");
    tracking = false;
    return connected ? 0 : NotConnected;
}

std::vector<ToolData> Simulator::read(const std::string& call)
{
    record(call);
    std::vector<ToolData> reply;
    if (!connected || !tracking)
        return reply;
    // Only reads made while connected and tracking get a number. The counter advances during
    // outages too, so the pose schedule continues across them.
    const uint64_t k = reads++;
    // During an outage the tracker still counts the read, but nothing comes back.
    const bool linkDown = inOutage(k);
    for (const auto& [handle, port] : ports) {
        if (!port.enabled || linkDown)
            continue;
        const ScriptedTool* tool = toolOf(port);
        ToolData data;
        data.transform.toolHandle = uint16_t(handle);
        // A port whose ROM names no scripted tool, or whose tool has no poses, keeps the default
        // record: missing, not fresh, with only its handle set. With 3 poses, read 7 shows step 1.
        if (tool && !tool->poses.empty()) {
            const PoseStep& step = tool->poses[k % tool->poses.size()];
            if (!step.inReply)
                continue;
            data.transform.status = step.status;
            data.transform.q0 = step.q[0];
            data.transform.qx = step.q[1];
            data.transform.qy = step.q[2];
            data.transform.qz = step.q[3];
            data.transform.tx = step.t[0];
            data.transform.ty = step.t[1];
            data.transform.tz = step.t[2];
            data.dataIsNew = step.fresh ? 1 : 0;
        }
        reply.push_back(data);
    }
    if (readObserver)
        readObserver(k, reply);
    return reply;
}

} // namespace trackersim
