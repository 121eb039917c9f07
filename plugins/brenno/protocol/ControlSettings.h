#pragma once

// Where the control channel listens and whom it listens to, read from the group "host" of
// the plug-in's INI file. Only read: the file is never written or created.
//
//   key          meaning                              default used when        default
//   "ip"         address the socket binds to          empty or missing         "127.0.0.1"
//   "port"       port the socket binds to             0, missing, not a port   7755
//   "peer_ip"    the one address allowed to talk      empty or missing         "127.0.0.1"
//   "peer_port"  its source port                      0, missing, not a port   any port
//
// "ip" is kept as written (a text that is no address makes the bind fail). A "peer_ip" that
// is no address leaves the channel without a peer: every sender is dropped.

#include <QHostAddress>
#include <QString>
#include <QStringList>

class QSettings;

namespace brenno {

constexpr quint16 kDefaultControlPort = 7755;

struct ControlSettings
{
    QString bindAddress = QStringLiteral("127.0.0.1");
    quint16 port = kDefaultControlPort;
    // Null when "peer_ip" is no address: nobody is a peer then.
    QHostAddress peerAddress = QHostAddress(QStringLiteral("127.0.0.1"));
    quint16 peerPort = 0; // 0: any source port of the peer address
    // Values that could not be used, one readable sentence each, for the log.
    QStringList notes;
};

// Reads the keys of the group "host"; a missing or unreadable file gives the defaults.
ControlSettings readControlSettings(const QSettings& ini);

// True only for datagrams from the peer: the address compared with v4-mapped IPv6 taken as
// IPv4, and the source port when the settings name one.
bool isControlPeer(const QHostAddress& sender, quint16 senderPort, const ControlSettings& settings);

// "127.0.0.1 (any port)", "::1 port 9000", or "no valid peer".
QString describePeer(const ControlSettings& settings);

} // namespace brenno
