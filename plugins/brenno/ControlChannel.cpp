#include "ControlChannel.h"

#include "log/Log.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QUdpSocket>

#include <algorithm>

using namespace brenno;

ControlChannel::ControlChannel(
    const ControlSettings& settings, QObject* context, Handler handler, std::function<void()> again)
    : config(settings)
    , context(context)
    , udp(new QUdpSocket(context))
    , handler(std::move(handler))
    , again(std::move(again))
{
    clock.start();
    for (const QString& note : config.notes)
        LOG << QStringLiteral("Move It!: ../conf/brenno.ini: %1").arg(note);

    QHostAddress address;
    // A text that is no address must not fall back to binding every interface.
    if (!address.setAddress(config.bindAddress) || !udp->bind(address, config.port)) {
        LOG << "udp bind failure!";
        return;
    }
    udp->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);
    const int granted = udp->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
    LOG << QStringLiteral("Move It!: UDP control bound to %1 port %2, peer %3; receive buffer %4 bytes (%5 asked)")
               .arg(udp->localAddress().toString())
               .arg(udp->localPort())
               .arg(describePeer(config))
               .arg(granted)
               .arg(kReceiveBufferBytes);
}

bool ControlChannel::isBound() const { return udp->state() == QAbstractSocket::BoundState; }

void ControlChannel::dropForeign(const QString& sender, quint16 port)
{
    ++counts.foreign;
    if (foreignLines.note(clock.elapsed()))
        LOG << QStringLiteral("Move It!: %1 datagram(s) from senders other than the peer dropped, the last from %2 "
                              "port %3")
                   .arg(foreignLines.count())
                   .arg(sender)
                   .arg(port);
}

void ControlChannel::drain()
{
    againQueued = false;
    if (!isBound())
        return;
    ++counts.drainCalls;
    int taken = 0;
    // Every turn reads at least once, even when nothing seems to be waiting: a turn queued by
    // the previous one may have emptied the socket before Qt delivered the read notification
    // it had already seen, and only a read tells the socket to notify again.
    while (taken < kMaxDatagramsPerTurn) {
        QElapsedTimer timing;
        if (timingHook)
            timing.start();
        QHostAddress sender;
        quint16 port = 0;
        const qint64 size = udp->readDatagram(buffer.data(), qint64(buffer.size()), &sender, &port);
        if (size < 0)
            break; // nothing left
        ++taken;
        // Checked before a byte of the message is looked at: strangers get nothing.
        if (!isControlPeer(sender, port, config)) {
            dropForeign(sender.toString(), port);
            continue;
        }
        ++counts.fromPeer;
        if (const std::optional<QByteArray> reply = handler(QByteArray(buffer.data(), int(size)))) {
            if (udp->writeDatagram(*reply, sender, port) == reply->size())
                ++counts.replies;
        }
        if (timingHook)
            timingHook(timing.nsecsElapsed());
    }
    counts.largestBatch = std::max(counts.largestBatch, taken);
    if (taken == kMaxDatagramsPerTurn && udp->hasPendingDatagrams() && !againQueued && again) {
        againQueued = true;
        QMetaObject::invokeMethod(context, again, Qt::QueuedConnection);
    }
}
