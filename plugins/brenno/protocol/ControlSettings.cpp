#include "ControlSettings.h"

#include <QSettings>
#include <QVariant>

namespace brenno {

namespace {

    // The text of a key, or an empty string for a missing key. An INI value with a comma comes
    // back as a list, which is no address and no port either.
    QString textOf(const QSettings& ini, const QString& key, bool* isList)
    {
        const QVariant value = ini.value(key);
        *isList = value.userType() == QMetaType::QStringList;
        return *isList ? QString() : value.toString().trimmed();
    }

    // A port number from 0 to 65535; -1 for anything else (empty included).
    int portOf(const QString& text)
    {
        bool ok = false;
        const int port = text.toInt(&ok, 10);
        return ok && port >= 0 && port <= 65535 ? port : -1;
    }

} // namespace

ControlSettings readControlSettings(const QSettings& ini)
{
    ControlSettings s;
    bool isList = false;

    const QString ip = textOf(ini, QStringLiteral("host/ip"), &isList);
    if (!ip.isEmpty())
        s.bindAddress = ip;
    if (isList)
        s.notes << QStringLiteral("\"ip\" is a list, not an address; binding to %1").arg(s.bindAddress);

    const QString portText = textOf(ini, QStringLiteral("host/port"), &isList);
    const int port = portOf(portText);
    if (port > 0) {
        s.port = quint16(port);
    } else if (!portText.isEmpty() && port < 0) {
        // A port beyond 16 bits would otherwise wrap round to a port nobody asked for.
        s.notes << QStringLiteral("\"port\" %1 is no port number; using %2").arg(portText).arg(s.port);
    }

    const QString peerIp = textOf(ini, QStringLiteral("host/peer_ip"), &isList);
    if (isList) {
        s.peerAddress = QHostAddress();
        s.notes << QStringLiteral("\"peer_ip\" is a list, not an address; every sender is dropped");
    } else if (!peerIp.isEmpty()) {
        QHostAddress peer;
        if (peer.setAddress(peerIp)) {
            s.peerAddress = peer;
        } else {
            s.peerAddress = QHostAddress();
            s.notes << QStringLiteral("\"peer_ip\" %1 is no address; every sender is dropped").arg(peerIp);
        }
    }

    const QString peerPortText = textOf(ini, QStringLiteral("host/peer_port"), &isList);
    const int peerPort = portOf(peerPortText);
    if (peerPort > 0)
        s.peerPort = quint16(peerPort);
    else if (!peerPortText.isEmpty() && peerPort < 0)
        s.notes
            << QStringLiteral("\"peer_port\" %1 is no port number; any port of the peer is taken").arg(peerPortText);
    return s;
}

bool isControlPeer(const QHostAddress& sender, quint16 senderPort, const ControlSettings& settings)
{
    if (settings.peerAddress.isNull() || sender.isNull())
        return false;
    if (!sender.isEqual(settings.peerAddress, QHostAddress::ConvertV4MappedToIPv4))
        return false;
    return settings.peerPort == 0 || senderPort == settings.peerPort;
}

QString describePeer(const ControlSettings& settings)
{
    if (settings.peerAddress.isNull())
        return QStringLiteral("no valid peer");
    const QString address = settings.peerAddress.toString();
    return settings.peerPort == 0 ? QStringLiteral("%1 (any port)").arg(address)
                                  : QStringLiteral("%1 port %2").arg(address).arg(settings.peerPort);
}

} // namespace brenno
