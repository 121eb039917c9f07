#pragma once

#include <QString>

#include <functional>

namespace itk {
class ExceptionObject;
}

namespace volio {

// The text of an exception or tag as one log line: line breaks become blanks, the ends are
// trimmed.
QString oneLine(const QString& text);

// Logs an image-library failure as the one line "ExceptionObject caught !" followed directly
// by the exception's description (libraryMessage).
void logItkException(const itk::ExceptionObject& e);

// Runs `write`, which returns what went wrong in the user's words (empty when the file is
// written), and logs that, an image-library failure in one line without the library's head, or
// running out of memory on the way. True when the file was written.
bool loggedWrite(const QString& path, const std::function<QString()>& write);

} // namespace volio
