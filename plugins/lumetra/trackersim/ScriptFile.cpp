/*
 * Turns JSON script text into a Script in two stages: the JsonCpp reader checks the syntax first,
 * then the Reader walks the parsed tree from the top (script, results, outages, tools, each tool's
 * poses), refusing unknown keys, wrong types and out-of-range values while it fills the Script.
 * readScriptFile opens and size-checks a file, reads it whole into memory and hands the text to
 * parseScript. Absent keys keep the defaults of the Simulator.h structs. A failure yields an empty
 * optional plus a one-line reason, which the file variant prefixes with the path.
 */
#include "ScriptFile.h"

#include <json/json.h>

#include <ext/stdio_filebuf.h>

#include <cmath>
#include <exception>
#include <istream>
#include <set>
#include <sstream>

#include <fcntl.h>

namespace trackersim {

namespace {

    // 16 << 20 = 16,777,216 bytes, the 16 MiB named in readScriptFile's error message.
    constexpr std::streamoff kMaxFileBytes = 16 << 20;

    // Every check fails through this: the first failure is the one reported.
    struct Reader
    {
        std::string error;

        // Returns false so that a check can end with "return fail(...)"; that false then unwinds
        // the whole walk through the callers' own false returns.
        bool fail(const std::string& where, const std::string& what)
        {
            if (error.empty())
                error = where + ": " + what;
            return false;
        }

        bool onlyKeys(const Json::Value& object, const std::string& where, const std::set<std::string>& allowed)
        {
            for (const std::string& key : object.getMemberNames())
                if (!allowed.count(key))
                    return fail(where, "unknown key \"" + key + "\"");
            return true;
        }

        bool text(const Json::Value& v, const std::string& where, std::string& out)
        {
            if (!v.isString())
                return fail(where, "expected a text");
            out = v.asString();
            return true;
        }

        bool flag(const Json::Value& v, const std::string& where, bool& out)
        {
            if (!v.isBool())
                return fail(where, "expected true or false");
            out = v.asBool();
            return true;
        }

        // Requires exactly `count` entries, so "t": [0, 0] is refused for count 3. Entries before
        // a failing one are already written to `out`, but the parse fails as a whole, so they are
        // never used.
        bool numbers(const Json::Value& v, const std::string& where, double* out, unsigned count)
        {
            if (!v.isArray() || v.size() != count)
                return fail(where, "expected " + std::to_string(count) + " numbers");
            for (Json::ArrayIndex i = 0; i < count; ++i) {
                if (!v[i].isNumeric() || !std::isfinite(v[i].asDouble()))
                    return fail(where, "expected " + std::to_string(count) + " finite numbers");
                out[i] = v[i].asDouble();
            }
            return true;
        }

        // Sets only the fields whose keys are present; the others keep PoseStep's defaults: status
        // 0, fresh, in the reply, identity rotation, origin.
        bool pose(const Json::Value& v, const std::string& where, PoseStep& step)
        {
            if (!v.isObject())
                return fail(where, "expected an object");
            if (!onlyKeys(v, where, {"t", "q", "status", "fresh", "inReply"}))
                return false;
            if (v.isMember("t") && !numbers(v["t"], where + ".t", step.t, 3))
                return false;
            if (v.isMember("q")) {
                if (!numbers(v["q"], where + ".q", step.q, 4))
                    return false;
                // Only the sum of squares is checked here; the division by the length happens in
                // Simulator::setScript. The finiteness test catches overflow from finite entries:
                // q = [1e200, 0, 0, 0] squares to infinity and is refused.
                const double n =
                    step.q[0] * step.q[0] + step.q[1] * step.q[1] + step.q[2] * step.q[2] + step.q[3] * step.q[3];
                if (!(n > 0) || !std::isfinite(n))
                    return fail(where + ".q", "the quaternion is zero");
            }
            if (v.isMember("status")) {
                const Json::Value& s = v["status"];
                // The range is checked on the wide value, so 70000 or -1 is refused instead of
                // wrapping when cast to uint16_t.
                if (!s.isIntegral() || s.asLargestInt() < 0 || s.asLargestInt() > 65535)
                    return fail(where + ".status", "expected an integer 0..65535");
                step.status = uint16_t(s.asLargestInt());
            }
            if (v.isMember("fresh") && !flag(v["fresh"], where + ".fresh", step.fresh))
                return false;
            if (v.isMember("inReply") && !flag(v["inReply"], where + ".inReply", step.inReply))
                return false;
            return true;
        }

        bool tool(const Json::Value& v, const std::string& where, ScriptedTool& tool)
        {
            if (!v.isObject())
                return fail(where, "expected an object");
            if (!onlyKeys(v, where, {"toolId", "serialNumber", "selfDetected", "poses"}))
                return false;
            if (v.isMember("toolId") && !text(v["toolId"], where + ".toolId", tool.toolId))
                return false;
            if (v.isMember("serialNumber") && !text(v["serialNumber"], where + ".serialNumber", tool.serialNumber))
                return false;
            if (v.isMember("selfDetected") && !flag(v["selfDetected"], where + ".selfDetected", tool.selfDetected))
                return false;
            if (v.isMember("poses")) {
                const Json::Value& poses = v["poses"];
                if (!poses.isArray())
                    return fail(where + ".poses", "expected a list");
                for (Json::ArrayIndex i = 0; i < poses.size(); ++i) {
                    PoseStep step;
                    if (!pose(poses[i], where + ".poses[" + std::to_string(i) + "]", step))
                        return false;
                    tool.poses.push_back(step);
                }
            }
            return true;
        }

        bool results(const Json::Value& v, Script& script)
        {
            if (!v.isObject())
                return fail("results", "expected an object");
            if (!onlyKeys(v, "results",
                    {"connect", "initialize", "portHandleRequest", "portHandleInitialize", "portHandleEnable"}))
                return false;
            // Each operation name appears only once, because onlyKeys has limited the names and
            // the reader refuses duplicate keys. An empty list is accepted and scripts nothing, so
            // every call of that operation behaves normally.
            for (const std::string& op : v.getMemberNames()) {
                const Json::Value& list = v[op];
                const std::string where = "results." + op;
                if (!list.isArray())
                    return fail(where, "expected a list of integers");
                std::vector<int>& out = script.results[op];
                for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
                    if (!list[i].isInt())
                        return fail(where + "[" + std::to_string(i) + "]", "expected an integer");
                    out.push_back(list[i].asInt());
                }
            }
            return true;
        }

        bool outages(const Json::Value& v, Script& script)
        {
            if (!v.isArray())
                return fail("outages", "expected a list");
            for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
                const Json::Value& span = v[i];
                const std::string where = "outages[" + std::to_string(i) + "]";
                // isUInt64 refuses negative and fractional numbers. Spans may overlap or come in
                // any order, because a read is down when any span covers it.
                if (!span.isArray() || span.size() != 2 || !span[0].isUInt64() || !span[1].isUInt64())
                    return fail(where, "expected two read numbers [from, to]");
                const Outage outage {span[0].asUInt64(), span[1].asUInt64()};
                // The span is half-open, so [5, 5] would cover no read and is refused; [5, 6]
                // covers read 5 only.
                if (outage.from >= outage.to)
                    return fail(where, "the first read number must be below the second");
                script.outages.push_back(outage);
            }
            return true;
        }

        // Checks run in this order: the text fields, then results, outages and tools. When several
        // faults are present, the reported one is the first in that order.
        bool script(const Json::Value& root, Script& script)
        {
            if (!root.isObject())
                return fail("script", "expected an object");
            if (!onlyKeys(root, "script", {"apiRevision", "firmwareVersion", "results", "tools", "outages"}))
                return false;
            if (root.isMember("apiRevision") && !text(root["apiRevision"], "apiRevision", script.apiRevision))
                return false;
            if (root.isMember("firmwareVersion") &&
                !text(root["firmwareVersion"], "firmwareVersion", script.firmwareVersion))
                return false;
            if (root.isMember("results") && !results(root["results"], script))
                return false;
            if (root.isMember("outages") && !outages(root["outages"], script))
                return false;
            if (root.isMember("tools")) {
                const Json::Value& tools = root["tools"];
                if (!tools.isObject())
                    return fail("tools", "expected an object");
                for (const std::string& name : tools.getMemberNames()) {
                    // Simulator.cpp's romNameOf cuts a ROM path at its last '/' and then at the
                    // first '.'. A name holding either character could never match what a loaded
                    // ROM file yields, and empty names are refused as well.
                    if (name.empty() || name.find('.') != std::string::npos || name.find('/') != std::string::npos)
                        return fail("tools", "\"" + name + "\" is no ROM name (no '.', no '/', not empty)");
                    ScriptedTool t;
                    if (!tool(tools[name], "tools." + name, t))
                        return false;
                    script.tools[name] = std::move(t);
                }
            }
            return true;
        }
    };

} // namespace

std::optional<Script> parseScript(const std::string& text, std::string* error)
{
    // These options make the parse strict: rejectDupKeys turns a repeated key into a syntax error,
    // failIfExtra refuses text after the top-level value, and stackLimit caps nesting at 100
    // levels.
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    builder["stackLimit"] = 100;
    Json::Value root;
    std::string parseErrors;
    std::istringstream in(text);
    bool parsed = false;
    try {
        parsed = Json::parseFromStream(builder, in, &root, &parseErrors);
    } catch (const std::exception& e) {
        // The reader throws instead of reporting for input nested deeper than its stack limit.
        parseErrors = e.what();
    }
    if (!parsed) {
        if (error) {
            // Trailing newlines and spaces of the reader's message are trimmed, so the reason does
            // not end in blank space.
            while (!parseErrors.empty() && (parseErrors.back() == '\n' || parseErrors.back() == ' '))
                parseErrors.pop_back();
            *error = "not JSON: " + parseErrors;
        }
        return std::nullopt;
    }
    Reader reader;
    Script script;
    if (!reader.script(root, script)) {
        if (error)
            *error = reader.error;
        return std::nullopt;
    }
    return script;
}

std::optional<Script> readScriptFile(const std::string& path, std::string* error)
{
    // Opened close-on-exec, which std::ifstream cannot ask for: a program started meanwhile
    // must not inherit the file. The buffer closes the descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = "cannot read the script \"" + path + "\"";
        return std::nullopt;
    }
    __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);
    std::istream in(&file);
    // Seeking to the end measures the size before anything is allocated. A stream that cannot seek
    // reports -1 and is refused like an oversize file.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxFileBytes) {
        if (error)
            *error = "the script \"" + path + "\" is not a file of at most 16 MiB";
        return std::nullopt;
    }
    in.seekg(0);
    // The buffer has exactly the measured size. If the file shrank after the size was taken, the
    // read comes up short, leaves the stream failed, and is caught below.
    std::string text(size_t(size), '\0');
    in.read(text.data(), size);
    if (!in) {
        if (error)
            *error = "cannot read the script \"" + path + "\"";
        return std::nullopt;
    }
    std::string why;
    std::optional<Script> script = parseScript(text, &why);
    // The path goes in front, so a reason reads "<path>: <where>: <what>".
    if (!script && error)
        *error = path + ": " + why;
    return script;
}

} // namespace trackersim
