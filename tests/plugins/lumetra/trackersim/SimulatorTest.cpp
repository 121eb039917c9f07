// The tracker simulator's contract: what the tracker module relies on of the combined API,
// and the script that drives it (from code and from JSON).
#include "CombinedApi.h"
#include "ScriptFile.h"
#include "Simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using trackersim::PoseStep;
using trackersim::Script;
using trackersim::ScriptedTool;
using trackersim::simulatorOf;

// A pose step at the given position and status; the other fields keep their defaults.
PoseStep at(double x, double y, double z, uint16_t status = 0)
{
    PoseStep s;
    s.t[0] = x;
    s.t[1] = y;
    s.t[2] = z;
    s.status = status;
    return s;
}

// Two scripted tools keyed by ROM base name: the probe with one pose, the tip with three that the
// reads step through; neither is self-detected.
Script twoTools()
{
    Script s;
    s.tools["probe"] = ScriptedTool {"8700340", "3A0B9C00", {at(1, 2, 3)}, false};
    s.tools["tip"] = ScriptedTool {"8700449", "4B11", {at(10, 0, 0), at(20, 0, 0), at(30, 0, 0)}, false};
    return s;
}

// Requests, loads, initialises and enables one tool; returns its handle.
int loadTool(CombinedApi& api, const std::string& rom)
{
    // Every request uses the same wildcard arguments; the simulator picks the handle.
    const int handle = api.portHandleRequest("********", "*", "1", "00", "**");
    // The ROM path's base name selects the scripted tool.
    api.loadSromToPort(rom, handle);
    const std::string text = std::to_string(handle);
    EXPECT_EQ(api.portHandleInitialize(text), 0) << rom;
    // A non-zero result is recorded as a test failure but the handle is still returned.
    EXPECT_EQ(api.portHandleEnable(text, ToolTrackingPriority::Dynamic), 0) << rom;
    return handle;
}

std::vector<int> handlesOf(CombinedApi& api, PortHandleSearchRequestOption option)
{
    std::vector<int> out;
    // Handles come back as texts and are turned into numbers for comparison.
    for (const PortHandleInfo& info : api.portHandleSearchRequest(option))
        out.push_back(api.stringToInt(info.getPortHandle()));
    return out;
}

// Only an optional sign and decimal digits are taken; spaces, hex, trailing text and values beyond
// int all give 0.
TEST(TrackerSimulatorTest, StringToIntTakesWholeDecimalTextsOnly)
{
    CombinedApi api;
    const struct
    {
        const char* text;
        int value;
    } cases[] = {
        {"1", 1},
        {"003", 3},
        {"65535", 65535},
        {"+7", 7},
        {"-5", -5},
        {"", 0},
        {"G", 0},
        {".", 0},
        {"12a", 0},
        {" 1", 0},
        {"1 ", 0},
        {"-", 0},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"2147483648", 0},
        {"99999999999999999999", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api.stringToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(TrackerSimulatorTest, ConnectNeedsAScriptAndHonoursScriptedResults)
{
    ::unsetenv(trackersim::kScriptVariable);
    CombinedApi bare;
    std::vector<std::string> messages;
    // The sink collects the simulator's log lines so the reason can be checked.
    simulatorOf(bare).setLogSink([&](const std::string& m) { messages.push_back(m); });
    EXPECT_NE(bare.connect(trackersim::kDefaultHost), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("no script"), std::string::npos);
    EXPECT_LT(bare.initialize(), 0) << "nothing works unconnected";

    CombinedApi api;
    Script s = twoTools();
    // Scripted results are used one per call in order: the first connect gives 0, the second 7 and
    // leaves the simulator unconnected, the third 0 again.
    s.results["connect"] = {0, 7, 0};
    s.apiRevision = "H.005";
    simulatorOf(api).setScript(s);
    EXPECT_EQ(api.connect("any host"), 0);
    EXPECT_EQ(api.connect("any host"), 7);
    EXPECT_FALSE(simulatorOf(api).isConnected());
    EXPECT_EQ(api.connect("any host"), 0);
    // The firmware version text is built from kVersion; an unknown parameter reads as empty.
    EXPECT_EQ(
        api.getUserParameter("Features.Firmware.Version"), std::string("tracker simulator ") + trackersim::kVersion);
    EXPECT_EQ(api.getUserParameter("Other.Name"), "");
    EXPECT_EQ(api.getApiRevision(), "H.005");
}

TEST(TrackerSimulatorTest, HandlesStartAtOneAndMatchTheirTextsAndRecords)
{
    CombinedApi api;
    simulatorOf(api).setScript(twoTools());
    ASSERT_EQ(api.connect(trackersim::kDefaultHost), 0);
    ASSERT_EQ(api.initialize(), 0);
    const int a = loadTool(api, "/roms/probe.rom");
    const int b = loadTool(api, "/roms/tip.left.rom"); // the base name stops at the first '.'
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);

    const std::vector<PortHandleInfo> enabled = api.portHandleSearchRequest(PortHandleSearchRequestOption::Enabled);
    ASSERT_EQ(enabled.size(), 2u);
    // Search results follow handle order, so index 1 is the tip.
    EXPECT_EQ(enabled[1].getToolId(), "8700449");
    EXPECT_EQ(enabled[1].getSerialNumber(), "4B11");
    EXPECT_EQ(api.portHandleInfo(enabled[0].getPortHandle()).getToolId(), "8700340");

    ASSERT_EQ(api.startTracking(), 0);
    const std::vector<ToolData> reply = api.getTrackingDataBX(0x0801);
    ASSERT_EQ(reply.size(), 2u);
    // Reply records come in handle order, carrying the handles of the enabled tools.
    EXPECT_EQ(reply[0].transform.toolHandle, api.stringToInt(enabled[0].getPortHandle()));
    EXPECT_EQ(reply[1].transform.toolHandle, b);

    // A freed handle is handed out again; handles are never 0.
    EXPECT_EQ(api.portHandleFree("1"), 0);
    EXPECT_LT(api.portHandleFree("1"), 0);
    // The lowest free handle is reused first, then 3, since 2 is still taken.
    EXPECT_EQ(api.portHandleRequest("********", "*", "1", "00", "**"), 1);
    EXPECT_EQ(api.portHandleRequest("********", "*", "1", "00", "**"), 3);
}

// Handles run from 1 to 65535; the next request fails with the no-free-handle text.
TEST(TrackerSimulatorTest, HandlesRunOutAfter65535)
{
    CombinedApi api;
    simulatorOf(api).setScript(Script {});
    ASSERT_EQ(api.connect("h"), 0);
    int last = 0;
    for (int i = 0; i < 65535; ++i)
        last = api.portHandleRequest("********", "*", "1", "00", "**");
    EXPECT_EQ(last, 65535);
    const int none = api.portHandleRequest("********", "*", "1", "00", "**");
    EXPECT_LT(none, 0);
    EXPECT_EQ(CombinedApi::errorToString(none), "tracker simulator: no free port handle");
}

TEST(TrackerSimulatorTest, SearchesSplitRequestedFromEnabledHandles)
{
    CombinedApi api;
    Script s = twoTools();
    // The first initialisation returns 0 and the second −6.
    s.results["portHandleInitialize"] = {0, -6}; // the second initialisation fails
    // A self-detected tool needs no ROM; initialize() adds it as the next handle, 4.
    s.tools["wired"] = ScriptedTool {"wired-id", "W1", {at(0, 0, 0)}, true};
    simulatorOf(api).setScript(s);
    ASSERT_EQ(api.connect("h"), 0);

    const int a = api.portHandleRequest("********", "*", "1", "00", "**");
    const int b = api.portHandleRequest("********", "*", "1", "00", "**");
    const int c = api.portHandleRequest("********", "*", "1", "00", "**");
    api.loadSromToPort("/r/probe.rom", a);
    api.loadSromToPort("/r/tip.rom", b);
    // A ROM with no scripted tool still gets its handle, but initialising it fails.
    api.loadSromToPort("/r/unscripted.rom", c);
    // A negative handle is ignored, so no fourth handle appears here.
    api.loadSromToPort("/r/probe.rom", -3); // ignored
    EXPECT_EQ(handlesOf(api, PortHandleSearchRequestOption::NotEnabled), (std::vector<int> {1, 2, 3}));
    // initialize() adds the tool the tracker finds by itself.
    ASSERT_EQ(api.initialize(), 0);
    EXPECT_EQ(handlesOf(api, PortHandleSearchRequestOption::NotEnabled), (std::vector<int> {1, 2, 3, 4}));

    EXPECT_EQ(api.portHandleInitialize("1"), 0);
    EXPECT_EQ(api.portHandleInitialize("2"), -6);
    EXPECT_EQ(api.portHandleInitialize("3"), trackersim::NoScriptedTool);
    EXPECT_EQ(api.portHandleInitialize("4"), 0);
    EXPECT_EQ(api.portHandleInitialize("77"), trackersim::UnknownHandle);
    // Handle 2's failed initialisation leaves it unable to be enabled.
    EXPECT_EQ(api.portHandleEnable("2", ToolTrackingPriority::Dynamic), trackersim::NotInitialized);
    for (const char* h : {"1", "4"})
        EXPECT_EQ(api.portHandleEnable(h, ToolTrackingPriority::Dynamic), 0);

    EXPECT_EQ(handlesOf(api, PortHandleSearchRequestOption::NotEnabled), (std::vector<int> {2, 3}));
    EXPECT_EQ(handlesOf(api, PortHandleSearchRequestOption::Enabled), (std::vector<int> {1, 4}));
    EXPECT_EQ(api.portHandleInfo("4").getToolId(), "wired-id");
    // An unknown handle gives info with an empty tool id.
    EXPECT_EQ(api.portHandleInfo("9").getToolId(), "");
}

TEST(TrackerSimulatorTest, FailureCodesAreNegativeWithTextsOfTheirOwn)
{
    // All seven failure codes must be negative, start with the simulator prefix and have distinct
    // texts.
    const int codes[] = {trackersim::NotConnected, trackersim::NoFreeHandle, trackersim::UnknownHandle,
        trackersim::NotInitialized, trackersim::NoScriptedTool, trackersim::ScriptedFailure, trackersim::NoScript};
    std::vector<std::string> texts;
    for (int code : codes) {
        EXPECT_LT(code, 0);
        const std::string text = CombinedApi::errorToString(code);
        EXPECT_EQ(text.rfind("tracker simulator: ", 0), 0u) << text;
        for (const std::string& other : texts)
            EXPECT_NE(text, other);
        texts.push_back(text);
    }
    // A code the simulator does not know gets a generic text with its number.
    EXPECT_EQ(CombinedApi::errorToString(-42), "tracker simulator: error -42");

    CombinedApi api;
    Script s = twoTools();
    // A scripted list is used up one call at a time; after it runs out, calls behave as
    // unscripted, so the second initialize() returns 0.
    s.results["initialize"] = {-42};
    s.results["portHandleRequest"] = {0, -9};
    s.results["portHandleEnable"] = {-11};
    simulatorOf(api).setScript(s);
    // Before connect, the request fails without using up a scripted result: after connecting, the
    // first request still takes the 0 and gets handle 1.
    EXPECT_EQ(api.portHandleRequest("********", "*", "1", "00", "**"), trackersim::NotConnected);
    ASSERT_EQ(api.connect("h"), 0);
    EXPECT_EQ(api.initialize(), -42);
    EXPECT_EQ(api.initialize(), 0);
    EXPECT_EQ(api.portHandleRequest("********", "*", "1", "00", "**"), 1);
    EXPECT_EQ(api.portHandleRequest("********", "*", "1", "00", "**"), -9);
    api.loadSromToPort("probe.rom", 1);
    EXPECT_EQ(api.portHandleInitialize("1"), 0);
    EXPECT_EQ(api.portHandleEnable("1", ToolTrackingPriority::Dynamic), -11);
    EXPECT_EQ(api.portHandleEnable("1", ToolTrackingPriority::Dynamic), 0);
}

TEST(TrackerSimulatorTest, RecordsDefaultToMissingAndStatusBitDecidesMissing)
{
    // A default record is missing (status 0x0100) and not new.
    const ToolData fresh;
    EXPECT_TRUE(fresh.transform.isMissing());
    EXPECT_EQ(fresh.transform.status, 0x0100);
    EXPECT_EQ(fresh.dataIsNew, 0);
    const struct
    {
        uint16_t status;
        bool missing;
    } cases[] = {{0, false}, {3, false}, {9, false}, {14, false}, {0x00FF, false}, {0x0200, false}, {0x0100, true},
        {0x0101, true}, {0x0300, true}, {0xFFFF, true}};
    // Only bit 0x0100 decides missing; 0x0200 and the low byte do not.
    for (const auto& c : cases) {
        Transform t;
        t.status = c.status;
        EXPECT_EQ(t.isMissing(), c.missing) << c.status;
    }
}

TEST(TrackerSimulatorTest, ReadsStepTheScriptOncePerReadWhileTracking)
{
    CombinedApi api;
    Script s = twoTools();
    // Status 9, a non-unit quaternion and fresh false: the second read must give status 9, a
    // normalised quaternion and dataIsNew 0.
    PoseStep turned = at(5, 6, 7, 9);
    turned.q[0] = 2; // normalised on install: (2, 0, 0, 2) / sqrt 8
    turned.q[3] = 2;
    turned.fresh = false;
    PoseStep away = at(0, 0, 0);
    // inReply false leaves the probe out of the third read.
    away.inReply = false;
    s.tools["probe"].poses = {at(1, 2, 3), turned, away};
    simulatorOf(api).setScript(s);
    ASSERT_EQ(api.connect("h"), 0);
    loadTool(api, "probe.rom");
    loadTool(api, "tip.rom");

    // Before startTracking a read returns nothing and is not counted.
    EXPECT_TRUE(api.getTrackingDataBX(0x0801).empty()) << "no records before tracking";
    EXPECT_EQ(simulatorOf(api).readCount(), 0u);
    std::vector<uint64_t> observed;
    // The observer gets each read's index, counted from 0.
    simulatorOf(api).setReadObserver([&](uint64_t k, const std::vector<ToolData>&) { observed.push_back(k); });
    ASSERT_EQ(api.startTracking(), 0);

    std::vector<std::vector<ToolData>> replies;
    // BX and BX2 reads alternate and both step the script; each tool takes step (read index mod
    // its pose count), so the tip gives 10, 20, 30, 10.
    for (int i = 0; i < 4; ++i)
        replies.push_back(i % 2 ? api.getTrackingDataBX2("--6d=tools --3d=none --sensor=none --1d=none")
                                : api.getTrackingDataBX(0x0801));
    EXPECT_EQ(observed, (std::vector<uint64_t> {0, 1, 2, 3}));
    ASSERT_EQ(replies[0].size(), 2u);
    EXPECT_EQ(replies[0][0].transform.tx, 1);
    EXPECT_EQ(replies[0][0].dataIsNew, 1);
    EXPECT_EQ(replies[0][1].transform.tx, 10);
    ASSERT_EQ(replies[1].size(), 2u);
    EXPECT_EQ(replies[1][0].transform.status, 9);
    EXPECT_EQ(replies[1][0].dataIsNew, 0);
    EXPECT_NEAR(replies[1][0].transform.q0, std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(replies[1][0].transform.qz, std::sqrt(0.5), 1e-15);
    EXPECT_EQ(replies[1][1].transform.tx, 20);
    ASSERT_EQ(replies[2].size(), 1u) << "the probe is left out of the third reply";
    EXPECT_EQ(replies[2][0].transform.toolHandle, 2);
    EXPECT_EQ(replies[2][0].transform.tx, 30);
    ASSERT_EQ(replies[3].size(), 2u);
    EXPECT_EQ(replies[3][0].transform.tx, 1) << "the script starts over";
    EXPECT_EQ(replies[3][1].transform.tx, 10);

    const std::vector<std::string>& calls = simulatorOf(api).calls();
    // The call list logs each call with its arguments, 0x0801 as decimal 2049.
    EXPECT_EQ(calls[calls.size() - 4], "getTrackingDataBX(2049)");
    EXPECT_EQ(calls.back(), "getTrackingDataBX2(--6d=tools --3d=none --sensor=none --1d=none)");

    ASSERT_EQ(api.stopTracking(), 0);
    EXPECT_TRUE(api.getTrackingDataBX(0x0801).empty());
    // After stopTracking reads return nothing and are not counted, so the count stays at 4.
    EXPECT_EQ(simulatorOf(api).readCount(), 4u);
}

TEST(TrackerSimulatorTest, OutagesEmptyTheirReadsAndLeaveTheRestAlone)
{
    CombinedApi api;
    Script s = twoTools();
    // Outages are half-open read spans: [2, 4) and [3, 5) join into [2, 5), and [6, 7) covers read
    // 6 alone.
    s.outages = {{2, 4}, {6, 7}, {3, 5}}; // overlapping spans join
    simulatorOf(api).setScript(s);
    ASSERT_EQ(api.connect("h"), 0);
    loadTool(api, "probe.rom");
    loadTool(api, "tip.rom");
    ASSERT_EQ(api.startTracking(), 0);
    std::vector<uint64_t> observedEmpty;
    simulatorOf(api).setReadObserver([&](uint64_t k, const std::vector<ToolData>& reply) {
        if (reply.empty())
            observedEmpty.push_back(k);
    });
    std::vector<size_t> sizes;
    for (int i = 0; i < 9; ++i)
        sizes.push_back(api.getTrackingDataBX(0x0801).size());
    EXPECT_EQ(sizes, (std::vector<size_t> {2, 2, 0, 0, 0, 2, 0, 2, 2}));
    EXPECT_EQ(observedEmpty, (std::vector<uint64_t> {2, 3, 4, 6}));
    // Reads inside an outage still advance the count, so the poses stay in step with it.
    EXPECT_EQ(simulatorOf(api).readCount(), 9u) << "reads in an outage count";
    simulatorOf(api).setReadObserver(nullptr);

    // Nothing else is touched: still connected, the tools still enabled, and the poses go on by
    // the read count (read 10 is the tip's step 10 mod 3 = 1).
    EXPECT_TRUE(simulatorOf(api).isConnected());
    EXPECT_TRUE(simulatorOf(api).isTracking());
    EXPECT_EQ(handlesOf(api, PortHandleSearchRequestOption::Enabled), (std::vector<int> {1, 2}));
    // Read 9 is skipped; read 10 gives the tip's step 10 mod 3 = 1, at x 20.
    api.getTrackingDataBX(0x0801);
    const std::vector<ToolData> reply = api.getTrackingDataBX(0x0801);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[1].transform.tx, 20);
}

// A tool with no poses still appears in the reply, missing and not new.
TEST(TrackerSimulatorTest, ToolsWithoutPosesReadAsMissing)
{
    CombinedApi api;
    Script s;
    s.tools["ghost"] = ScriptedTool {"g", "0", {}, false};
    simulatorOf(api).setScript(s);
    ASSERT_EQ(api.connect("h"), 0);
    loadTool(api, "ghost.rom");
    api.startTracking();
    const std::vector<ToolData> reply = api.getTrackingDataBX(0x0801);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_TRUE(reply[0].transform.isMissing());
    EXPECT_EQ(reply[0].dataIsNew, 0);
}

// Writes the text in binary into the test temp folder and returns its path.
std::string writeText(const std::string& name, const std::string& text)
{
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(TrackerScriptFileTest, ReadsEveryFieldOfAScript)
{
    // The last outage's end is the largest uint64 value; the empty pose {} takes defaults: status
    // 0, fresh, q0 of 1.
    const std::string text = R"({
      "apiRevision": "G.004", "firmwareVersion": "2.5",
      "results": {"connect": [3], "portHandleEnable": [0, -6]},
      "tools": {
        "probe": {"toolId": "8700340", "serialNumber": "3A0B", "selfDetected": true,
                  "poses": [{"t": [1.5, -2, 300], "q": [0, 0, 0, 3], "status": 3, "fresh": false, "inReply": false},
                            {}]}
      },
      "outages": [[0, 1], [250, 18446744073709551615]]})";
    std::string error;
    std::optional<Script> s = trackersim::parseScript(text, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->apiRevision, "G.004");
    EXPECT_EQ(s->firmwareVersion, "2.5");
    EXPECT_EQ(s->results.at("connect"), std::vector<int> {3});
    EXPECT_EQ(s->results.at("portHandleEnable"), (std::vector<int> {0, -6}));
    const ScriptedTool& probe = s->tools.at("probe");
    EXPECT_EQ(probe.toolId, "8700340");
    EXPECT_EQ(probe.serialNumber, "3A0B");
    EXPECT_TRUE(probe.selfDetected);
    ASSERT_EQ(probe.poses.size(), 2u);
    EXPECT_EQ(probe.poses[0].t[2], 300);
    EXPECT_EQ(probe.poses[0].q[3], 3); // normalised when installed, not when read
    EXPECT_EQ(probe.poses[0].status, 3);
    EXPECT_FALSE(probe.poses[0].fresh);
    EXPECT_FALSE(probe.poses[0].inReply);
    EXPECT_EQ(probe.poses[1].status, 0);
    EXPECT_TRUE(probe.poses[1].fresh);
    EXPECT_EQ(probe.poses[1].q[0], 1);
    ASSERT_EQ(s->outages.size(), 2u);
    EXPECT_EQ(s->outages[0].from, 0u);
    EXPECT_EQ(s->outages[0].to, 1u);
    EXPECT_EQ(s->outages[1].from, 250u);
    EXPECT_EQ(s->outages[1].to, UINT64_MAX);
}

// Each error names the place of the bad field as a dotted path; syntax errors, duplicate keys and
// numbers too large for a double all read as "not JSON", and ROM names with a dot are refused
// since base names stop at the first dot.
TEST(TrackerScriptFileTest, RefusesMalformedScriptsWithTheirPlace)
{
    const struct
    {
        const char* name;
        const char* text;
        const char* where;
    } cases[] = {
        {"not json", "{\"tools\": ", "not JSON"},
        {"trailing text", "{} {}", "not JSON"},
        {"duplicate key", R"({"apiRevision": "G.003", "apiRevision": "G.004"})", "not JSON"},
        {"a list at the top", "[]", "script: expected an object"},
        {"unknown key", R"({"revision": "G.003"})", "unknown key \"revision\""},
        {"revision a number", R"({"apiRevision": 3})", "apiRevision: expected a text"},
        {"tools a list", R"({"tools": []})", "tools: expected an object"},
        {"ROM name with a dot", R"({"tools": {"tip.left": {}}})", "tools: \"tip.left\""},
        {"pose key typo", R"({"tools": {"p": {"poses": [{"pos": [1, 2, 3]}]}}})",
            "tools.p.poses[0]: unknown key \"pos\""},
        {"two coordinates", R"({"tools": {"p": {"poses": [{"t": [1, 2]}]}}})",
            "tools.p.poses[0].t: expected 3 numbers"},
        {"text coordinate", R"({"tools": {"p": {"poses": [{"t": [1, "2", 3]}]}}})", "tools.p.poses[0].t"},
        {"huge coordinate", R"({"tools": {"p": {"poses": [{"t": [1e999, 0, 0]}]}}})", "not JSON"},
        {"zero quaternion", R"({"tools": {"p": {"poses": [{"q": [0, 0, 0, 0]}]}}})", "the quaternion is zero"},
        {"status too large", R"({"tools": {"p": {"poses": [{"status": 65536}]}}})", "tools.p.poses[0].status"},
        {"status negative", R"({"tools": {"p": {"poses": [{"status": -1}]}}})", "tools.p.poses[0].status"},
        {"status fraction", R"({"tools": {"p": {"poses": [{"status": 1.5}]}}})", "tools.p.poses[0].status"},
        {"fresh a number", R"({"tools": {"p": {"poses": [{"fresh": 1}]}}})", "tools.p.poses[0].fresh"},
        {"unknown operation", R"({"results": {"startTracking": [-1]}})", "unknown key \"startTracking\""},
        {"result a fraction", R"({"results": {"initialize": [-1.5]}})", "results.initialize[0]"},
        {"result beyond int", R"({"results": {"initialize": [-3000000000]}})", "results.initialize[0]"},
        {"outages an object", R"({"outages": {"from": 1, "to": 2}})", "outages: expected a list"},
        {"outage of one number", R"({"outages": [[1, 2], [5]]})", "outages[1]: expected two read numbers"},
        {"outage of three numbers", R"({"outages": [[1, 2, 3]]})", "outages[0]: expected two read numbers"},
        {"outage negative", R"({"outages": [[-1, 2]]})", "outages[0]: expected two read numbers"},
        {"outage fraction", R"({"outages": [[1.5, 2]]})", "outages[0]: expected two read numbers"},
        {"outage of texts", R"({"outages": [["1", "2"]]})", "outages[0]: expected two read numbers"},
        {"outage empty", R"({"outages": [[4, 4]]})", "outages[0]: the first read number must be below"},
        {"outage backwards", R"({"outages": [[9, 4]]})", "outages[0]: the first read number must be below"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(trackersim::parseScript(c.text, &error)) << c.name;
        EXPECT_NE(error.find(c.where), std::string::npos) << c.name << ": " << error;
    }
}

// The script variable names the file that connect reads; a malformed file makes connect return
// NoScript with the parse error logged, and the next connect reads the file again.
TEST(TrackerScriptFileTest, ConnectLoadsTheFileNamedByTheVariable)
{
    std::vector<std::string> messages;
    auto sink = [&](const std::string& m) { messages.push_back(m); };

    // A malformed file: the connection fails with the reason logged, and a fixed file is
    // read at the next attempt.
    const std::string path = writeText("sim-script.json", R"({"tools": {"p": {"poses": [{"t": [1]}]}}})");
    ::setenv(trackersim::kScriptVariable, path.c_str(), 1);
    CombinedApi api;
    simulatorOf(api).setLogSink(sink);
    EXPECT_EQ(api.connect("h"), trackersim::NoScript);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("tools.p.poses[0].t: expected 3 numbers"), std::string::npos) << messages[0];

    writeText("sim-script.json", R"({"apiRevision": "G.007", "tools": {"p": {"toolId": "P"}}})");
    EXPECT_EQ(api.connect("h"), 0);
    EXPECT_EQ(api.getApiRevision(), "G.007");
    // The failed connect stays first in the call list.
    EXPECT_EQ(simulatorOf(api).calls().front(), "connect(h)") << "the first call stays in the call list";

    ::setenv(trackersim::kScriptVariable, (::testing::TempDir() + "no-such-script.json").c_str(), 1);
    CombinedApi missing;
    simulatorOf(missing).setLogSink(sink);
    // A missing file is refused with a "cannot read" reason logged.
    EXPECT_NE(missing.connect("h"), 0);
    EXPECT_NE(messages.back().find("cannot read the script"), std::string::npos) << messages.back();
    ::unsetenv(trackersim::kScriptVariable);
}

TEST(TrackerScriptFileTest, TheDemoScriptLoads)
{
    std::string error;
    // The path comes from TARVEX_TRACKER_DEMO; the demo needs at least two tools, each with poses.
    std::optional<Script> demo = trackersim::readScriptFile(TARVEX_TRACKER_DEMO, &error);
    ASSERT_TRUE(demo) << error;
    EXPECT_GE(demo->tools.size(), 2u);
    for (const auto& [name, tool] : demo->tools)
        EXPECT_FALSE(tool.poses.empty()) << name;
}

// The dropout demo, played as the module plays it: the probe is in one reply of ten, the tip and
// the reference in every reply outside the two outages, and nothing at all comes in them.
TEST(TrackerScriptFileTest, TheDropoutDemoLosesTheProbeAndTheLink)
{
    std::string error;
    std::optional<Script> demo = trackersim::readScriptFile(TARVEX_TRACKER_DROPOUTS, &error);
    ASSERT_TRUE(demo) << error;
    CombinedApi api;
    simulatorOf(api).setScript(*demo);
    ASSERT_EQ(api.connect("h"), 0);
    const int probe = loadTool(api, "probe.rom");
    const int tip = loadTool(api, "tip.rom");
    const int reference = loadTool(api, "reference.rom");
    ASSERT_EQ(api.startTracking(), 0);
    // The outages cover reads [250, 350) and [600, 700); the probe shows only on reads where k mod
    // 10 is 0.
    auto down = [](int k) { return (k >= 250 && k < 350) || (k >= 600 && k < 700); };
    int probeSeen = 0, wrong = 0;
    for (int k = 0; k < 1000; ++k) {
        const std::vector<ToolData> reply = api.getTrackingDataBX2("--6d=tools --3d=none --sensor=none --1d=none");
        std::vector<int> handles;
        for (const ToolData& d : reply) {
            handles.push_back(d.transform.toolHandle);
            // Counts records that are missing or not new; every record in a reply must be seen and
            // fresh.
            wrong += d.transform.isMissing() || !d.dataIsNew;
        }
        std::vector<int> expected;
        if (!down(k))
            expected = k % 10 == 0 ? std::vector<int> {probe, tip, reference} : std::vector<int> {tip, reference};
        EXPECT_EQ(handles, expected) << "read " << k;
        probeSeen += std::count(handles.begin(), handles.end(), probe);
    }
    EXPECT_EQ(wrong, 0) << "every record in a reply is seen and fresh";
    // 100 reads of 1000 are multiples of 10; the outages take 10 each, leaving 80.
    EXPECT_EQ(probeSeen, 80) << "one read of ten, outside the 200 reads of the outages";
}

} // namespace
