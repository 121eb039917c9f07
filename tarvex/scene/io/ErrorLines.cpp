#include "scene/io/ErrorLines.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"

#include "itkMacro.h"

namespace volio {

QString oneLine(const QString& text)
{
    QString s = text;
    s.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return s.trimmed();
}

void logItkException(const itk::ExceptionObject& e)
{
    LOG << QStringLiteral("ExceptionObject caught !") + libraryMessage(e);
}

} // namespace volio
