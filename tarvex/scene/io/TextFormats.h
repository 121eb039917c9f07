#pragma once

#include "TarvexExport.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LoadMonitor;
class MeshObject;
class PointCloudObject;
class PolylineObject;

// The system's own text formats read by the model loader: point clouds (".txt", ".rgb"),
// paths (".path") and triangle meshes (".tm"). Plain functions of a path, callable from any
// thread; the loader thread, tests and benchmarks call them directly.
//
// Numbers are separated by any whitespace; line breaks carry no meaning. Numbers are read
// the C way ("2.5", "-1e-3", an optional leading "+") whatever the process locale; "2,5",
// "nan" and "inf" are not numbers.
//
// Every reader returns a new object without parent, living on the calling thread, without a
// name (the loader names it); the caller owns it. On bad input it returns null after exactly
// one log line naming the file; nothing half-built is returned.
//
// Only a regular file is read (links followed): a device would be read until memory runs out
// and a pipe would wait for a writer, so either is refused at once. Before a reader allocates,
// what it will take (the file read whole, then the numbers the parse can make of it and the
// object built of them) must fit the memory the workstation has room for (ReadingRoom.h);
// otherwise the line says what it needs and what is free. With a monitor a reader
// reports 0 when it starts and 100 once the file is read, and returns null without a line
// when the monitor asks to stop.

// ---- the number scanner shared by the text formats ----

// Records of `width` numbers read from text until a token is not a number or the text ends.
struct TARVEX_EXPORT NumberRecords
{
    std::vector<double> values; // records × width numbers, in file order
    size_t records = 0;
    size_t leftoverNumbers = 0; // numbers of a trailing incomplete record (not in values)
    size_t stopLine = 0;        // 1-based line of the first token that is not a number; 0 at the end
    std::string stopToken;      // that token (at most 32 characters)
};

// Scans [begin, end). A record is taken only when all its numbers were read; values not
// finite count as "not a number". width must be at least 1. Room for `expectedNumbers` values
// is made first (countTokens gives a count no parse exceeds), so the values are not copied as
// they grow and take no more than that.
TARVEX_EXPORT NumberRecords parseNumberRecords(
    const char* begin, const char* end, int width, size_t expectedNumbers = 0);

// The whitespace-separated tokens of a text: at least as many as any parse takes numbers from it.
TARVEX_EXPORT size_t countTokens(const char* begin, const char* end);

// Up to `count` leading integers of a text (decimal, optional sign); stops early at the end
// of the text or at the first token that is not an integer (such as "2.5").
TARVEX_EXPORT std::vector<int64_t> parseLeadingIntegers(const char* begin, const char* end, size_t count);

// The contents of a ".tm" file: N, then N records of nine numbers (position, normal,
// colour), then three vertex indices a triangle until the indices end.
struct TARVEX_EXPORT TriangleMeshText
{
    std::vector<float> positions;  // 3 a vertex
    std::vector<float> normals;    // 3 a vertex
    std::vector<float> colours;    // 3 a vertex
    std::vector<uint32_t> indices; // 3 a triangle, every one below the vertex count
    size_t ignoredNumbers = 0;     // indices of a trailing incomplete triangle
    size_t stopLine = 0;           // as NumberRecords: where a non-number ended the indices
    std::string stopToken;
};

// Parses a ".tm" text. Returns false with `error` set (one sentence, no file name) when the
// count is missing, not an integer, negative or above 2^32 - 1; when fewer vertex records
// than the count are present (the count never decides how much is allocated); when a
// triangle names a vertex that does not exist; or when there is no vertex or no triangle.
TARVEX_EXPORT bool parseTriangleMeshText(const char* begin, const char* end, TriangleMeshText& out, QString& error);

// ---- the readers ----

// ".txt" (x y z records; withColours false) or ".rgb" (x y z r g b records, colours stored
// as written; withColours true). Records are read until a token is not a number; a trailing
// incomplete record and anything from the first non-number on are ignored, with one warning
// line naming the file, and the points read before are kept. A missing or unreadable file,
// or one without a single whole record, gives null and one line.
TARVEX_EXPORT std::unique_ptr<PointCloudObject> readPointCloudText(
    const QString& path, bool withColours, LoadMonitor* monitor = nullptr);

// ".path": x y z records as for readPointCloudText, built with PolylineObject::setPath.
TARVEX_EXPORT std::unique_ptr<PolylineObject> readPolylinePath(const QString& path, LoadMonitor* monitor = nullptr);

// ".tm": see parseTriangleMeshText. The mesh is built with MeshObject::setTriangleMesh (the
// file's normals and colours per vertex). Ignored trailing numbers or text give one warning
// line and the mesh; every error of parseTriangleMeshText gives null and one line.
TARVEX_EXPORT std::unique_ptr<MeshObject> readTriangleMeshText(const QString& path, LoadMonitor* monitor = nullptr);
