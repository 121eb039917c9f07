/*
 * Implements CombinedApi over a trackersim::Simulator that each instance creates and owns: every
 * tracker call forwards to it, most with their arguments unchanged. The two tracking reads hand
 * the simulator one text naming the call and its options, and errorToString turns the simulator's
 * error codes into messages. simulatorOf reaches the simulator behind an instance, as
 * TrackerProcess.cpp does to send the simulator's log lines to the program log.
 */
#include "CombinedApi.h"

#include "Simulator.h"

PortHandleInfo::PortHandleInfo(std::string portHandle, std::string toolId, std::string serialNumber)
    : portHandle(std::move(portHandle))
    , toolId(std::move(toolId))
    , serialNumber(std::move(serialNumber))
{ }

namespace trackersim {
// The constructor always makes the simulator, so this reference stays valid for as long as `api`
// lives.
Simulator& simulatorOf(CombinedApi& api) { return *api.simulator; }
} // namespace trackersim

CombinedApi::CombinedApi()
    : simulator(std::make_unique<trackersim::Simulator>())
{ }

// Defined here, where Simulator.h is included, so the unique_ptr deletes a complete Simulator
// type.
CombinedApi::~CombinedApi() = default;

int CombinedApi::connect(std::string hostname) { return simulator->connect(hostname); }

std::string CombinedApi::getUserParameter(std::string paramName) { return simulator->userParameter(paramName); }

std::string CombinedApi::getApiRevision() { return simulator->apiRevision(); }

// Uses the simulator's decimal parser; no connection is needed.
int CombinedApi::stringToInt(std::string text) { return trackersim::parseDecimal(text); }

int CombinedApi::initialize() { return simulator->initialize(); }

std::string CombinedApi::errorToString(int errorCode)
{
    // Each code the simulator names gets a fixed message; any other code N reads "tracker
    // simulator: error N", N in decimal.
    switch (errorCode) {
    case trackersim::NotConnected:
        return "tracker simulator: not connected";
    case trackersim::NoFreeHandle:
        return "tracker simulator: no free port handle";
    case trackersim::UnknownHandle:
        return "tracker simulator: unknown port handle";
    case trackersim::NotInitialized:
        return "tracker simulator: port handle not initialised";
    case trackersim::NoScriptedTool:
        return "tracker simulator: no scripted tool for the loaded ROM";
    case trackersim::ScriptedFailure:
        return "tracker simulator: scripted failure";
    case trackersim::NoScript:
        return "tracker simulator: no script";
    default:
        return "tracker simulator: error " + std::to_string(errorCode);
    }
}

int CombinedApi::portHandleRequest(std::string hardwareDevice, std::string systemType, std::string toolType,
    std::string portNumber, std::string dummyTool)
{
    // The five strings travel as one braced argument, in the order of this method's parameters.
    return simulator->portHandleRequest({hardwareDevice, systemType, toolType, portNumber, dummyTool});
}

void CombinedApi::loadSromToPort(std::string romFilePath, int portHandle)
{
    simulator->loadSromToPort(romFilePath, portHandle);
}

std::vector<PortHandleInfo> CombinedApi::portHandleSearchRequest(PortHandleSearchRequestOption option)
{
    return simulator->search(option);
}

int CombinedApi::portHandleInitialize(std::string portHandle) { return simulator->portHandleInitialize(portHandle); }

int CombinedApi::portHandleEnable(std::string portHandle, ToolTrackingPriority priority)
{
    return simulator->portHandleEnable(portHandle, priority);
}

PortHandleInfo CombinedApi::portHandleInfo(std::string portHandle) { return simulator->portHandleInfo(portHandle); }

int CombinedApi::portHandleFree(std::string portHandle) { return simulator->portHandleFree(portHandle); }

int CombinedApi::startTracking() { return simulator->startTracking(); }

int CombinedApi::stopTracking() { return simulator->stopTracking(); }

std::vector<ToolData> CombinedApi::getTrackingDataBX(uint16_t options)
{
    // The options appear in decimal: options 5 gives the text getTrackingDataBX(5).
    return simulator->read("getTrackingDataBX(" + std::to_string(options) + ")");
}

std::vector<ToolData> CombinedApi::getTrackingDataBX2(std::string options)
{
    // The options text goes between the parentheses exactly as given.
    return simulator->read("getTrackingDataBX2(" + options + ")");
}
