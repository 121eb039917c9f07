#pragma once

#include "ControlSettings.h"
#include "LogThrottle.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QObject;
class QUdpSocket;

// What the channel has seen since it was made (for the panel's tests and the benchmark).
struct ChannelStats
{
    uint64_t fromPeer = 0;   // datagrams handed to the handler
    uint64_t foreign = 0;    // datagrams from other senders, dropped unparsed
    uint64_t replies = 0;    // replies written to the peer
    uint64_t drainCalls = 0; // calls of drain()
    int largestBatch = 0;    // most datagrams taken in one call
};

// The robot-control UDP socket of the "Move It!" panel: bound once at construction to the
// address and port of the settings, it hands every datagram of the configured peer to
// `handler` and sends the handler's reply back to that sender. Datagrams of anybody else are
// dropped before they are parsed, with at most one log line a second.
//
// drain() takes at most kMaxDatagramsPerTurn datagrams, in arrival order, so a flood never
// holds the GUI thread for long; when more are waiting it calls `again` through the event
// loop (queued on `context`), since the socket need not signal again for datagrams that
// were already there. The socket is a child of `context`; GUI thread only.
class ControlChannel
{
public:
    static constexpr int kMaxDatagramsPerTurn = 64;
    // About one second of datagrams at 1000 a second, each small datagram costing the kernel
    // up to about 2 KiB of buffer.
    static constexpr int kReceiveBufferBytes = 2 * 1024 * 1024;

    using Handler = std::function<std::optional<QByteArray>(const QByteArray& datagram)>;

    // Binds and writes the start line to the log: "udp bind failure!" when the bind fails,
    // else the bound address, the peer and the receive buffer the kernel granted.
    ControlChannel(
        const brenno::ControlSettings& settings, QObject* context, Handler handler, std::function<void()> again);

    bool isBound() const;
    QUdpSocket* socket() const { return udp; }
    const brenno::ControlSettings& settings() const { return config; }
    const ChannelStats& stats() const { return counts; }

    void drain();

    // Called after each datagram of the peer with the nanoseconds from taking it off the
    // socket to the end of its handling, reply included (the benchmark's measure). None by
    // default.
    void setTimingHook(std::function<void(int64_t nanoseconds)> hook) { timingHook = std::move(hook); }

private:
    void dropForeign(const QString& sender, quint16 port);

    brenno::ControlSettings config;
    QObject* context;
    QUdpSocket* udp;
    Handler handler;
    std::function<void()> again;
    std::function<void(int64_t)> timingHook;
    std::vector<char> buffer = std::vector<char>(65536); // the largest UDP payload fits
    bool againQueued = false;
    ChannelStats counts;
    QElapsedTimer clock;
    brenno::LogThrottle foreignLines;
};
