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

} // namespace braintest
