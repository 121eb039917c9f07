// The control channel's INI keys and the peer check.
#include "ControlSettings.h"
#include "LoaderTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QSettings>

using namespace brenno;

namespace {

// One row of the table: an INI text, or no file at all, with the settings and the number of notes
// that readControlSettings must give for it.
struct IniCase
{
    const char* name;
    const char* text; // null: no file at all
    const char* bindAddress;
    quint16 port;
    // A null peer address is turned into an empty string before the comparison, so "" here means
    // readControlSettings left no peer.
    const char* peerAddress; // "" for no valid peer
    quint16 peerPort;
    // The rows expect one note for each value that cannot be read as its key's type, such as
    // "abc", 70000 or -1. An empty or zero value falls back or means any, and adds none.
    int notes;
};

} // namespace

TEST(ControlSettings, KeysOfGroupHostAndTheirDefaults)
{
    const IniCase cases[] = {
        {"missing file", nullptr, "127.0.0.1", 7755, "127.0.0.1", 0, 0},
        {"empty file", "", "127.0.0.1", 7755, "127.0.0.1", 0, 0},
        {"other group only", "[net]\nip=10.0.0.1\nport=9\n", "127.0.0.1", 7755, "127.0.0.1", 0, 0},
        {"all four keys", "[host]\nip=0.0.0.0\nport=9000\npeer_ip=192.168.1.7\npeer_port=30001\n", "0.0.0.0", 9000,
            "192.168.1.7", 30001, 0},
        {"empty ip", "[host]\nip=\nport=9000\n", "127.0.0.1", 9000, "127.0.0.1", 0, 0},
        {"ip kept as written", "[host]\nip=abc\n", "abc", 7755, "127.0.0.1", 0, 0},
        {"IPv6 bind address", "[host]\nip=::1\n", "::1", 7755, "127.0.0.1", 0, 0},
        {"port abc", "[host]\nport=abc\n", "127.0.0.1", 7755, "127.0.0.1", 0, 1},
        {"port 0", "[host]\nport=0\n", "127.0.0.1", 7755, "127.0.0.1", 0, 0},
        {"port beyond 16 bits", "[host]\nport=70000\n", "127.0.0.1", 7755, "127.0.0.1", 0, 1},
        {"negative port", "[host]\nport=-1\n", "127.0.0.1", 7755, "127.0.0.1", 0, 1},
        {"highest port", "[host]\nport=65535\n", "127.0.0.1", 65535, "127.0.0.1", 0, 0},
        {"empty peer_ip", "[host]\npeer_ip=\n", "127.0.0.1", 7755, "127.0.0.1", 0, 0},
        {"peer_ip abc: nobody", "[host]\npeer_ip=abc\n", "127.0.0.1", 7755, "", 0, 1},
        {"peer_ip a list: nobody", "[host]\npeer_ip=1.2.3.4,5.6.7.8\n", "127.0.0.1", 7755, "", 0, 1},
        {"IPv6 peer", "[host]\npeer_ip=::1\n", "127.0.0.1", 7755, "::1", 0, 0},
        {"peer_port 0: any", "[host]\npeer_port=0\n", "127.0.0.1", 7755, "127.0.0.1", 0, 0},
        {"peer_port abc: any", "[host]\npeer_port=abc\n", "127.0.0.1", 7755, "127.0.0.1", 0, 1},
        {"peer_port beyond 16 bits: any", "[host]\npeer_port=65536\n", "127.0.0.1", 7755, "127.0.0.1", 0, 1},
        {"blanks around values", "[host]\nport = 8000 \npeer_port = 8001\n", "127.0.0.1", 8000, "127.0.0.1", 8001, 0},
    };
    // Each row gets its own file, brenno1.ini, brenno2.ini and so on, so nothing one row writes is
    // seen by the next, and a row with a null text really has no file.
    const QString folder = loadertest::freshFolder(QStringLiteral("ini"));
    int n = 0;
    for (const IniCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QDir(folder).filePath(QStringLiteral("brenno%1.ini").arg(++n));
        // An empty text still writes a file, which keeps the "empty file" row apart from "missing
        // file".
        if (c.text)
            loadertest::writeText(path, c.text);
        // The settings object is only read; the check at the end of the loop confirms that reading
        // did not create the missing file.
        const QSettings ini(path, QSettings::IniFormat);
        const ControlSettings s = readControlSettings(ini);
        EXPECT_EQ(s.bindAddress.toStdString(), c.bindAddress);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.peerAddress.isNull() ? std::string() : s.peerAddress.toString().toStdString(), c.peerAddress);
        EXPECT_EQ(s.peerPort, c.peerPort);
        // Joining the notes with '|' shows what was said when the count is wrong.
        EXPECT_EQ(s.notes.size(), c.notes) << s.notes.join(QLatin1Char('|')).toStdString();
        // Reading never writes or creates the file.
        EXPECT_EQ(QFile::exists(path), c.text != nullptr);
    }
}

// The rows require the sender to equal the peer. An IPv4-mapped form matches its plain IPv4
// address on either side, but ::1 is not 127.0.0.1. Peer port 0 lets any port pass, and a null
// peer or null sender never passes.
TEST(ControlSettings, OnlyThePeerAddressAndPortPass)
{
    ControlSettings anyPort;
    anyPort.peerAddress = QHostAddress(QStringLiteral("127.0.0.1"));
    // This is a copy of anyPort, so the two differ only in peerPort.
    ControlSettings onePort = anyPort;
    onePort.peerPort = 40000;
    ControlSettings v6Peer;
    v6Peer.peerAddress = QHostAddress(QStringLiteral("::1"));
    ControlSettings mappedPeer;
    mappedPeer.peerAddress = QHostAddress(QStringLiteral("::ffff:10.1.2.3"));
    ControlSettings nobody;
    nobody.peerAddress = QHostAddress();

    const struct
    {
        const char* name;
        // This refers to the locals above, which live as long as the array.
        const ControlSettings& settings;
        const char* sender;
        quint16 port;
        bool passes;
    } cases[] = {
        {"IPv4 peer, any port", anyPort, "127.0.0.1", 5000, true},
        {"v4-mapped sender of an IPv4 peer", anyPort, "::ffff:127.0.0.1", 5000, true},
        {"another host", anyPort, "127.0.0.2", 5000, false},
        {"IPv6 loopback is not 127.0.0.1", anyPort, "::1", 5000, false},
        {"the peer's port", onePort, "127.0.0.1", 40000, true},
        {"another port", onePort, "127.0.0.1", 40001, false},
        {"v4-mapped sender, the peer's port", onePort, "::ffff:127.0.0.1", 40000, true},
        {"v4-mapped sender, another port", onePort, "::ffff:127.0.0.1", 1, false},
        {"IPv6 peer", v6Peer, "::1", 7, true},
        {"IPv6 peer, another host", v6Peer, "::2", 7, false},
        {"v4-mapped peer, IPv4 sender", mappedPeer, "10.1.2.3", 7, true},
        {"no valid peer", nobody, "127.0.0.1", 5000, false},
        {"null sender", anyPort, "", 5000, false},
    };
    // The empty sender text gives a null QHostAddress, which the last row expects to be refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isControlPeer(QHostAddress(QString::fromLatin1(c.sender)), c.port, c.settings), c.passes);
    }
    // describePeer writes "(any port)" for peer port 0 and "port N" otherwise.
    EXPECT_EQ(describePeer(anyPort), "127.0.0.1 (any port)");
    EXPECT_EQ(describePeer(onePort), "127.0.0.1 port 40000");
    EXPECT_EQ(describePeer(nobody), "no valid peer");
}
