#pragma once

// The optical tracker's combined API, reduced to what the tracker module calls. In this build
// no device stands behind it: every call is answered by the scriptable tracker simulator of
// Simulator.h (no socket, no hardware), which the firmware parameter names ("tracker simulator
// <version>").
//
// Results: connect() gives 0 when connected; initialize() and the port handle operations give a
// negative code on failure, which errorToString() names. Port handles are the integers 1..65535
// (never 0), written in decimal as their handle texts: stringToInt(getPortHandle()) is the
// integer that portHandleRequest() returned and the toolHandle of the tool's records.
//
// One instance is one simulated tracker; all calls are synchronous, on one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CombinedApi;

namespace trackersim {
class Simulator;
// The simulator answering `api`: for scripting and inspecting it (Simulator.h).
Simulator& simulatorOf(CombinedApi& api);
} // namespace trackersim

// Which port handles a search lists.
enum class PortHandleSearchRequestOption : int
{
    NotEnabled = 2, // requested (or found by the tracker itself) and not yet enabled, failed ones included
    Enabled = 4,    // enabled, in ascending handle order
};

enum class ToolTrackingPriority : int
{
    Dynamic = 'D', // 68
};

// One tool's pose in one reply. Millimetres; the rotation is a unit quaternion with the scalar
// part q0. Bit 0x0100 of the status word marks a tool that is not seen; the other values the
// tracker gives: 0 seen, 3 partly out of the volume, 9 out of the volume, 14 another fault.
struct Transform
{
    static constexpr uint16_t kMissingBit = 0x0100;

    uint16_t toolHandle = 0;
    uint16_t status = kMissingBit;
    double q0 = 1, qx = 0, qy = 0, qz = 0;
    double tx = 0, ty = 0, tz = 0;

    // True exactly when the status word has bit 0x0100.
    bool isMissing() const { return (status & kMissingBit) != 0; }
};

// One record of a tracking reply. A default record is missing, with its fresh flag clear.
struct ToolData
{
    Transform transform;
    uint8_t dataIsNew = 0; // 1 when the record carries data measured for this reply
};

class PortHandleInfo
{
public:
    PortHandleInfo() = default;
    PortHandleInfo(std::string portHandle, std::string toolId, std::string serialNumber);

    std::string getPortHandle() const { return portHandle; }
    std::string getToolId() const { return toolId; }
    std::string getSerialNumber() const { return serialNumber; }

private:
    std::string portHandle;
    std::string toolId;
    std::string serialNumber;
};

class CombinedApi
{
public:
    CombinedApi();
    ~CombinedApi();
    CombinedApi(const CombinedApi&) = delete;
    CombinedApi& operator=(const CombinedApi&) = delete;

    // 0 when connected, any other value a failure (also without a script).
    int connect(std::string hostname);
    // "Features.Firmware.Version" gives "tracker simulator <version>"; other names "".
    std::string getUserParameter(std::string paramName);
    std::string getApiRevision();
    // The decimal value of a text of digits (an optional sign first); 0 for anything else,
    // an empty text or a value beyond int. Never throws.
    int stringToInt(std::string text);
    int initialize();
    static std::string errorToString(int errorCode);

    // A new port handle (1..65535, the lowest free one), or a negative code.
    int portHandleRequest(std::string hardwareDevice, std::string systemType, std::string toolType,
        std::string portNumber, std::string dummyTool);
    // The file is opaque: only its base name (up to the first '.') is kept, which picks the
    // scripted tool. An unknown or negative handle is ignored.
    void loadSromToPort(std::string romFilePath, int portHandle);
    std::vector<PortHandleInfo> portHandleSearchRequest(PortHandleSearchRequestOption option);
    int portHandleInitialize(std::string portHandle);
    int portHandleEnable(std::string portHandle, ToolTrackingPriority priority);
    // The handle text, the tool id and serial of its scripted tool; empty ids for an unknown handle.
    PortHandleInfo portHandleInfo(std::string portHandle);
    int portHandleFree(std::string portHandle);

    int startTracking();
    int stopTracking();
    // One record per enabled tool in ascending handle order, unless the script leaves one out;
    // nothing while not tracking. Every read while tracking steps the script once.
    std::vector<ToolData> getTrackingDataBX(uint16_t options);
    std::vector<ToolData> getTrackingDataBX2(std::string options);

private:
    friend trackersim::Simulator& trackersim::simulatorOf(CombinedApi& api);
    std::unique_ptr<trackersim::Simulator> simulator;
};
