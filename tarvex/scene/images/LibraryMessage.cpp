/*
 * Turns a caught exception into a one-line log message, preferring an ITK exception's bare
 * description over what().
 */
#include "scene/images/LibraryMessage.h"

#include <itkMacro.h>

#include <QRegularExpression>

QString libraryMessage(const std::exception& e)
{
    QString text;
    if (const auto* itkError = dynamic_cast<const itk::ExceptionObject*>(&e)) {
        const QString description = QString::fromLocal8Bit(itkError->GetDescription());
        static const QRegularExpression head(
            QStringLiteral("^\\s*ITK ERROR:\\s*(?:\\w+\\((?:0x)?[0-9a-fA-F]+\\):\\s*)?"));
        text = description;
        text.remove(head);
        // If stripping the head leaves only blanks, the full description is kept so the message is
        // never empty.
        if (text.trimmed().isEmpty())
            text = description;
    } else {
        text = QString::fromLocal8Bit(e.what());
    }
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text.trimmed();
}
