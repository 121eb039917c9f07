/*
 * Wraps libcrypto's EVP cipher interface with its own padding. encode appends the bytes from
 * padding() and passes the whole-block text to run. decode rejects partial blocks in ECB and CBC
 * and passes the text to run unchanged. run checks the mode, the iv and the key length, picks the
 * EVP cipher from a level-by-mode table, and processes the text in one update plus one final call,
 * with libcrypto's padding switched off.
 */
#include "shell/cipher/QAESEncryption.h"

#include <openssl/evp.h>

#include <memory>

namespace {

const EVP_CIPHER* cipherFor(int level, int mode)
{
    // Indexed [level][mode]. The constructor clamps level to 0..2, and run rejects modes outside
    // 0..3 before calling here, so both indices stay in range.
    static const EVP_CIPHER* (*const table[3][4])() = {
        {EVP_aes_128_ecb, EVP_aes_128_cbc, EVP_aes_128_cfb128, EVP_aes_128_ofb},
        {EVP_aes_192_ecb, EVP_aes_192_cbc, EVP_aes_192_cfb128, EVP_aes_192_ofb},
        {EVP_aes_256_ecb, EVP_aes_256_cbc, EVP_aes_256_cfb128, EVP_aes_256_ofb},
    };
    return table[level][mode]();
}

struct CtxDeleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

QAESEncryption::QAESEncryption(int level_, int mode_, int padding_)
    : level(level_ >= AES_128 && level_ <= AES_256 ? level_ : AES_128)
    , mode(mode_)
    , paddingScheme(padding_ >= ZERO && padding_ <= ISO ? padding_ : ZERO)
{ }

int QAESEncryption::keyLength() const { return 16 + 8 * level; }

QByteArray QAESEncryption::padding(int length) const
{
    // Bytes needed to reach the next block boundary, 0 when the text is already whole: length 20
    // gives (16 - 4) % 16 = 12, and length 32 gives 0.
    const int p = (blockLength - length % blockLength) % blockLength;
    switch (paddingScheme) {
    case PKCS7: {
        // PKCS#7 always adds at least one byte, so a whole-block text gets a full extra block of
        // sixteen bytes, each of value 16.
        const int n = p == 0 ? blockLength : p;
        return QByteArray(n, char(n));
    }
    case ISO:
        if (p == 0)
            return QByteArray();
        return QByteArray(1, char(0x80)) + QByteArray(p - 1, '\0');
    default:
        return QByteArray(p, '\0');
    }
}

QByteArray QAESEncryption::encode(const QByteArray& text, const QByteArray& key, const QByteArray& iv)
{
    return run(text + padding(text.size()), key, iv, true);
}

QByteArray QAESEncryption::decode(const QByteArray& text, const QByteArray& key, const QByteArray& iv)
{
    // Block modes cannot decipher a partial block; the stream modes can.
    if ((mode == ECB || mode == CBC) && text.size() % blockLength != 0)
        return QByteArray();
    return run(text, key, iv, false);
}

QByteArray QAESEncryption::run(const QByteArray& text, const QByteArray& key, const QByteArray& iv, bool encipher) const
{
    if (mode < ECB || mode > OFB)
        return QByteArray();
    if (mode != ECB && iv.size() != blockLength)
        return QByteArray();
    if (key.size() != keyLength())
        return QByteArray();
    if (text.isEmpty())
        return QByteArray();

    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return QByteArray();
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* v = mode == ECB ? nullptr : reinterpret_cast<const unsigned char*>(iv.constData());
    if (EVP_CipherInit_ex(ctx.get(), cipherFor(level, mode), nullptr, k, v, encipher ? 1 : 0) != 1)
        return QByteArray();
    // Padding is ours (applied before enciphering, left in after deciphering).
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);

    // One block of headroom over the input, the most that update plus final can write; the array
    // is shrunk afterwards to the bytes actually written.
    QByteArray out(text.size() + blockLength, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (EVP_CipherUpdate(
            ctx.get(), o, &written, reinterpret_cast<const unsigned char*>(text.constData()), text.size()) != 1)
        return QByteArray();
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), o + written, &tail) != 1)
        return QByteArray();
    out.resize(written + tail);
    return out;
}
