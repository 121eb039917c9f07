#pragma once

// The tracker simulator's script as a JSON file, for runs without a test around them (the
// file named by TARVEX_TRACKER_SIM). Every key is optional except where noted:
//
//   {
//     "apiRevision": "G.003",              // the revision text
//     "firmwareVersion": "1.0",            // read back as "tracker simulator 1.0"
//     "results": { "portHandleEnable": [0, -6] },  // per operation, its 1st, 2nd... results
//     "outages": [ [200, 300] ],           // reads 200..299 come back empty (the link is down)
//     "tools": {
//       "probe": {                         // a ROM name: "probe.rom", "probe.left.rom"
//         "toolId": "8700340", "serialNumber": "3A0B9C00",
//         "selfDetected": false,
//         "poses": [ { "t": [0, 0, -1000], "q": [1, 0, 0, 0], "status": 0,
//                      "fresh": true, "inReply": true } ]
//       }
//     }
//   }
//
// "q" is q0, qx, qy, qz (normalised on load, it must not be zero); "t" millimetres; "status"
// 0..65535 (256 missing, 9 out of volume, 3 partly). Result lists hold integers; the
// operations are "connect", "initialize", "portHandleRequest", "portHandleInitialize" and
// "portHandleEnable". An outage is [from, to] with whole read numbers, from below to (reads are
// counted from 0 as Simulator.h says). Unknown keys, wrong types and numbers that are not finite
// are refused.

#include "Simulator.h"

#include <optional>
#include <string>

namespace trackersim {

// The script in `text`, or nothing with the reason in `error` ("<where>: <what>").
std::optional<Script> parseScript(const std::string& text, std::string* error);
// The same from a file; a file that cannot be read, or is larger than 16 MiB, is refused.
std::optional<Script> readScriptFile(const std::string& path, std::string* error);

} // namespace trackersim
