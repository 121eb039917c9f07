#pragma once

// Runs brain_oracle.py (numpy, python VTK) in Debian's python3 and reads its JSON answer.
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <vector>

namespace braintest {

// Empty object (and a message on stderr) when python failed; the caller fails the test.
QJsonObject oracle(const QString& command, const QJsonObject& request);

// Writes raw little-endian bytes; false when the file cannot be written.
bool writeRaw(const QString& path, const void* data, size_t bytes);
std::vector<int8_t> readInt8(const QString& path);

// GoogleTest checks of the neighbour table of a closed sphere around the origin (`count`
// vertices of `stride` floats, position first): 5 or 6 entries a row, -1 only in the 12 base
// rows, every fan triangle a triangle of the mesh, counter-clockwise about the outward
// direction.
void checkSphereTable(const std::vector<int32_t>& table, const float* vertices, int stride, const uint32_t* indices,
    size_t triangles, size_t count);

} // namespace braintest
