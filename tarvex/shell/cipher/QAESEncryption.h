#pragma once

#include "TarvexExport.h"

#include <QByteArray>
#include <QObject>

// AES block cipher (key sizes 128, 192 and 256 bits) in the modes ECB, CBC, CFB (128-bit
// feedback) and OFB, with three padding schemes applied by `encode`. The block work is
// libcrypto's; this class adds the padding and the checks of its inputs.
//
// Settings are fixed at construction (ints so that callers can pass stored codes):
//   level   0 AES-128, 1 AES-192, 2 AES-256; any other value behaves as 0.
//   mode    0 ECB, 1 CBC, 2 CFB, 3 OFB; any other value makes both operations return empty.
//   padding 0 zero bytes, 1 PKCS#7, 2 ISO (0x80 then zeros); any other value behaves as 0.
//
// Bad input never reads past a buffer; both operations then return an empty array:
//   - a key whose length is not the level's key length (16, 24 or 32 bytes);
//   - CBC, CFB and OFB with an `iv` that is not exactly 16 bytes (ECB ignores `iv`);
//   - `decode` in ECB or CBC of a text that is not a whole number of 16-byte blocks.
// CFB and OFB are stream modes: `decode` of a text with a partial last block deciphers it
// to the same length.
//
// One object serves one call at a time (no shared state between objects).
class TARVEX_EXPORT QAESEncryption : public QObject
{
    Q_OBJECT
public:
    enum Aes
    {
        AES_128 = 0,
        AES_192 = 1,
        AES_256 = 2
    };
    enum Mode
    {
        ECB = 0,
        CBC = 1,
        CFB = 2,
        OFB = 3
    };
    enum Padding
    {
        ZERO = 0,
        PKCS7 = 1,
        ISO = 2
    };

    static constexpr int blockLength = 16;

    QAESEncryption(int level, int mode, int padding = ZERO);

    // The encipherment of `text` padded to whole blocks (the padding scheme decides how
    // many bytes are added; zero and ISO padding add none to a whole-block text).
    QByteArray encode(const QByteArray& text, const QByteArray& key, const QByteArray& iv = QByteArray());
    // The decipherment of `text`; the padding is left in.
    QByteArray decode(const QByteArray& text, const QByteArray& key, const QByteArray& iv = QByteArray());

    // The padding that `encode` appends to a text of `length` bytes.
    QByteArray padding(int length) const;
    // Key length in bytes of the level (16, 24 or 32).
    int keyLength() const;

private:
    QByteArray run(const QByteArray& text, const QByteArray& key, const QByteArray& iv, bool encipher) const;

    int level;
    int mode;
    int paddingScheme;
};
