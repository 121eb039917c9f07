/*
 * Turns failures into log lines: oneLine flattens text onto one line, logItkException puts a fixed
 * head before the library's description, and loggedWrite runs a write callback and logs what it
 * returns or throws.
 */
#include "scene/io/ErrorLines.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"

#include "itkMacro.h"

#include <new>

namespace volio {

QString oneLine(const QString& text)
{
    QString s = text;
    // "\r\n" is replaced first so that a Windows line end becomes one blank, not two.
    s.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return s.trimmed();
}

void logItkException(const itk::ExceptionObject& e)
{
    LOG << QStringLiteral("ExceptionObject caught !") + libraryMessage(e);
}

bool loggedWrite(const QString& path, const std::function<QString()>& write)
{
    // Only library exceptions and std::bad_alloc are caught; any other exception leaves this
    // function.
    try {
        const QString failure = write();
        if (failure.isEmpty())
            return true;
        LOG << failure;
    } catch (const itk::ExceptionObject& e) {
        LOG << libraryMessage(e);
    } catch (const std::bad_alloc&) {
        LOG << QStringLiteral("Not enough memory to write %1").arg(path);
    }
    return false;
}

} // namespace volio
