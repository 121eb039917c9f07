#pragma once

#include <QString>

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

} // namespace volio
