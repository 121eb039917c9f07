/*
 * Derives the records the tracker panel shows from the raw tracker records, formats them for the
 * tool table and "pose.txt", and reads and writes the panel's small files. relativeRecords copies
 * the raw map and calls relativeTo once for each present tool other than the reference. Numbers
 * are written with std::to_chars and read with std::from_chars, so the process locale never
 * changes a decimal point. readTcpFile names a bad field through quotedExcerpt, which keeps the
 * log line to printable ASCII.
 */
#include "ToolRecords.h"

#include "files/SafeReplacement.h"

#include <ext/stdio_filebuf.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <istream>
#include <iterator>
#include <sstream>

#include <fcntl.h>

namespace lumetra {

Transform relativeTo(const Transform& reference, const Transform& tool)
{
    const double q0r = reference.q0, qxr = reference.qx, qyr = reference.qy, qzr = reference.qz;
    Transform out = tool;
    // conj(qr) ⊗ q
    double w = q0r * tool.q0 + qxr * tool.qx + qyr * tool.qy + qzr * tool.qz;
    double x = q0r * tool.qx - qxr * tool.q0 - qyr * tool.qz + qzr * tool.qy;
    double y = q0r * tool.qy + qxr * tool.qz - qyr * tool.q0 - qzr * tool.qx;
    double z = q0r * tool.qz - qxr * tool.qy + qyr * tool.qx - qzr * tool.q0;
    // The product's norm is the two norms multiplied, so dividing gives a unit rotation even when
    // the reference's quaternion is off unit length; a zero product stays zero instead of being
    // divided by zero.
    const double n2 = w * w + x * x + y * y + z * z;
    if (n2 > 0) {
        const double n = std::sqrt(n2);
        w /= n;
        x /= n;
        y /= n;
        z /= n;
    }
    out.q0 = w;
    out.qx = x;
    out.qy = y;
    out.qz = z;

    // d turned by conj(qr): with r = -(qxr, qyr, qzr), s = r × d, d + 2 q0r s + 2 r × s.
    const double d[3] = {tool.tx - reference.tx, tool.ty - reference.ty, tool.tz - reference.tz};
    // Worked case: a reference turned 180° about z (q0r 0, qzr 1) with d = (1, 0, 0) gives r = (0,
    // 0, −1), s = (0, −1, 0) and r × s = (−1, 0, 0), so the result is (−1, 0, 0); with the
    // identity reference r and s are zero and d passes unchanged.
    const double r[3] = {-qxr, -qyr, -qzr};
    const double s[3] = {r[1] * d[2] - r[2] * d[1], r[2] * d[0] - r[0] * d[2], r[0] * d[1] - r[1] * d[0]};
    const double rs[3] = {r[1] * s[2] - r[2] * s[1], r[2] * s[0] - r[0] * s[2], r[0] * s[1] - r[1] * s[0]};
    out.tx = d[0] + 2 * q0r * s[0] + 2 * rs[0];
    out.ty = d[1] + 2 * q0r * s[1] + 2 * rs[1];
    out.tz = d[2] + 2 * q0r * s[2] + 2 * rs[2];
    return out;
}

std::map<int, ToolData> relativeRecords(const std::map<int, ToolData>& raw, int referenceHandle)
{
    // Works on a copy, so the raw map is never rewritten; reference 0 returns that copy unchanged.
    std::map<int, ToolData> out = raw;
    if (referenceHandle == 0)
        return out;
    const auto ref = raw.find(referenceHandle);
    if (ref == raw.end() || ref->second.transform.isMissing()) {
        for (auto& [handle, record] : out)
            record.transform.status |= Transform::kMissingBit;
        return out;
    }
    const Transform reference = ref->second.transform;
    for (auto& [handle, record] : out) {
        Transform& t = record.transform;
        // The reference gets the identity pose set exactly, not through relativeTo's arithmetic.
        if (handle == referenceHandle) {
            t.q0 = 1;
            t.qx = t.qy = t.qz = 0;
            t.tx = t.ty = t.tz = 0;
        } else if (!t.isMissing()) {
            t = relativeTo(reference, t);
        }
    }
    return out;
}

const char* stateText(const Transform& t)
{
    if (t.isMissing())
        return "Missing";
    // The whole status word is compared: status 9 reads "OV", but 10 or 9 with any other bit set
    // reads "OK".
    switch (t.status) {
    case 3:
        return "POV";
    case 9:
        return "OV";
    case 14:
        return "IF";
    default:
        return "OK";
    }
}

namespace {

    void appendNumber(std::string& out, double v, std::chars_format format, int precision)
    {
        char buffer[64];
        const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, v, format, precision);
        out.append(buffer, r.ptr);
    }

    // A coordinate that rounds to zero reads "0.000": relative poses of tools on the reference's
    // axes come out as -1e-15 and the like.
    void appendMillimetres(std::string& out, double v)
    {
        std::string text;
        appendNumber(text, v, std::chars_format::fixed, 3);
        out += text == "-0.000" ? "0.000" : text;
    }

} // namespace

std::string measurementText(const Transform& t)
{
    if (t.isMissing())
        return "(-,-, -)";
    std::string out = "(";
    appendMillimetres(out, t.tx);
    out += ", ";
    appendMillimetres(out, t.ty);
    out += ", ";
    appendMillimetres(out, t.tz);
    out += ")";
    return out;
}

std::string poseFileText(const Transform& t)
{
    std::string out;
    for (double v : {t.tx, t.ty, t.tz, t.qx, t.qy, t.qz, t.q0}) {
        // General format with precision 6: 12.5 gives "12.5" and 1234567 gives "1.23457e+06".
        appendNumber(out, v, std::chars_format::general, 6);
        out += ' ';
    }
    return out;
}

bool writeTextFile(const std::string& path, const std::string& text, std::string* why)
{
    return safefile::replaceContents(path, text.data(), text.size(), why);
}

std::string quotedExcerpt(std::string_view bytes, size_t maxBytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    // Only the first maxBytes bytes are looked at: a"b followed by a line feed comes out as
    // "a\"b\x0A".
    for (const char c : bytes.substr(0, maxBytes)) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    out += '"';
    if (bytes.size() > maxBytes)
        out += "...";
    return out;
}

bool readTcpFile(const std::string& path, double out[3], std::string* why)
{
    constexpr std::streamoff kMaxBytes = 1 << 20;
    auto refuse = [why](const std::string& reason) {
        if (why)
            *why = reason;
        return false;
    };
    // Opened close-on-exec, which std::ifstream cannot ask for: a program started meanwhile
    // must not inherit the file. The buffer closes the descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse("cannot read the file");
    // The filebuf takes over fd and closes it on every return below, the refusals included.
    __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);
    std::istream in(&file);
    // The size comes from seeking to the end; tellg gives -1 where seeking fails, which the size
    // check refuses.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || size > kMaxBytes)
        return refuse("not a file of at most 1 MiB");
    in.seekg(0);
    std::string text(size_t(size), '\0');
    in.read(text.data(), size);
    if (!in)
        return refuse("cannot read the file");

    // Parsed into a local array, so `out` changes only once all three fields are good.
    double values[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const auto isSpace = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        };
        while (at < text.size() && isSpace(text[at]))
            ++at;
        size_t end = at;
        while (end < text.size() && !isSpace(text[end]))
            ++end;
        if (end == at)
            return refuse("fewer than three numbers");
        const char* first = text.data() + at;
        // std::from_chars takes no leading plus, so it is stepped over; a lone "+" stays and fails
        // below.
        if (*first == '+' && end - at > 1)
            ++first;
        const std::from_chars_result r = std::from_chars(first, text.data() + end, values[i]);
        // The field must be used whole: "1.5mm" stops at "mm" and is refused, and inf or nan fail
        // the finiteness test.
        if (r.ec != std::errc() || r.ptr != text.data() + end || !std::isfinite(values[i]))
            return refuse(quotedExcerpt(std::string_view(text).substr(at, end - at), 40) + " is not a finite number");
        // Text after the third field is never examined.
        at = end;
    }
    for (int i = 0; i < 3; ++i)
        out[i] = values[i];
    return true;
}

} // namespace lumetra
