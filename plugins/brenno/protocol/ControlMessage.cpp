#include "ControlMessage.h"

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cmath>

namespace brenno {

namespace {

    // The C locale reads a decimal point only; without RejectGroupSeparator it would also take
    // "1,000" as a thousand.
    const QLocale& numberLocale()
    {
        static const QLocale locale = [] {
            QLocale c = QLocale::c();
            c.setNumberOptions(QLocale::RejectGroupSeparator | QLocale::OmitGroupSeparator);
            return c;
        }();
        return locale;
    }

    ControlMessage forModel(const QVector<QStringRef>& fields, MessageTarget target, int dofs)
    {
        ControlMessage message;
        message.target = target;
        const int count = fields.size();
        if (count == 2) {
            message.kind = MessageKind::Query;
            return message;
        }
        if (count != dofs + 2) {
            message.kind = MessageKind::RecordOnly;
            message.target = MessageTarget::None;
            return message;
        }
        std::vector<double> values;
        values.reserve(size_t(dofs));
        for (int i = 1; i <= dofs; ++i) {
            bool ok = false;
            const double v = numberLocale().toDouble(fields[i], &ok);
            if (!ok || !std::isfinite(v)) {
                message.kind = MessageKind::Rejected;
                message.badField = i;
                return message;
            }
            values.push_back(v);
        }
        message.kind = MessageKind::Set;
        message.values = std::move(values);
        return message;
    }

} // namespace

ControlMessage parseControlDatagram(const QByteArray& datagram, const ChosenModels& models) noexcept
{
    try {
        // The whole payload: the QByteArray overload would stop at the first NUL byte.
        const QString text = QString::fromUtf8(datagram.constData(), datagram.size());
        const QVector<QStringRef> fields = text.splitRef(QLatin1Char(';'), Qt::SkipEmptyParts);
        if (fields.size() < 2)
            return {};
        if (fields[0] == QLatin1String("robot") && models.robotDoFs >= 0)
            return forModel(fields, MessageTarget::Robot, models.robotDoFs);
        if (fields[0] == QLatin1String("tool") && models.toolDoFs >= 0)
            return forModel(fields, MessageTarget::Tool, models.toolDoFs);
        ControlMessage message;
        message.kind = MessageKind::RecordOnly;
        return message;
    } catch (...) {
        // Only an allocation can fail here; a message that cannot be read changes nothing.
        ControlMessage message;
        message.kind = MessageKind::Rejected;
        return message;
    }
}

QByteArray formatJointReply(const std::vector<double>& values)
{
    QString reply;
    for (double v : values) {
        // QString::number ignores the locale: always a point and no group separators.
        reply += QString::number(v, 'g', 6);
        reply += QLatin1Char(';');
    }
    reply += QLatin1Char('\n');
    return reply.toUtf8();
}

} // namespace brenno
