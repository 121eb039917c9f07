/*
 * Keeps Base64 text of AES-128 ECB encipherments beside plain shader files. encodeShaderFile reads
 * the plain file, enciphers it under shaderKey and writes the Base64 of the result to encodedPath.
 * decodeShaderFile undoes those steps in reverse order. The key is derived from the settings store
 * anew on each call, so a changed pass phrase applies at once, and copies written under the
 * earlier phrase no longer decode under it.
 */
#include "shell/cipher/ShaderFileCipher.h"

#include "shell/cipher/QAESEncryption.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

namespace ShaderFileCipher {

namespace {

    // 23 ASCII characters. Files enciphered under it must keep reading, so it never changes.
    const char builtInPhrase[] = "Tarvex-shader-veil-2026";

} // namespace

QString encodedPath(const QString& path)
{
    const QFileInfo info(path);
    // For "dir/a.frag.glsl" this gives path "dir", baseName "a" and suffix "glsl", so the copy is
    // "dir/a_encode.glsl".
    return QStringLiteral("%1/%2_encode.%3").arg(info.path(), info.baseName(), info.suffix());
}

QByteArray shaderKey()
{
    const QString configured = QSettings().value(QStringLiteral("shader_pass_phrase")).toString();
    const QByteArray phrase = configured.isEmpty() ? QByteArray(builtInPhrase) : configured.toUtf8();
    return QCryptographicHash::hash(phrase, QCryptographicHash::Md5);
}

QString decodeShaderFile(const QString& path)
{
    const QString wrong = QStringLiteral("wrong");
    QFile file(encodedPath(path));
    if (!file.open(QIODevice::ReadOnly))
        return wrong;
    const auto decoded =
        QByteArray::fromBase64Encoding(file.readAll().trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return wrong;
    // An empty copy yields an empty string rather than "wrong", because run would return empty for
    // empty input.
    if (decoded.decoded.isEmpty())
        return QString();
    QAESEncryption aes(QAESEncryption::AES_128, QAESEncryption::ECB, QAESEncryption::ZERO);
    QByteArray plain = aes.decode(decoded.decoded, shaderKey());
    if (plain.isEmpty())
        return wrong;
    // Zero padding stays in after decode, so the text is cut at the first zero byte.
    const int end = plain.indexOf('\0');
    if (end >= 0)
        plain.truncate(end);
    return QString::fromLatin1(plain);
}

void encodeShaderFile(const QString& path)
{
    QFile plain(path);
    if (!plain.open(QIODevice::ReadOnly))
        return;
    QAESEncryption aes(QAESEncryption::AES_128, QAESEncryption::ECB, QAESEncryption::ZERO);
    const QByteArray cipher = aes.encode(plain.readAll(), shaderKey());
    QSaveFile out(encodedPath(path));
    if (!out.open(QIODevice::WriteOnly))
        return;
    // QSaveFile replaces the target only at commit, so a write that fails partway leaves any
    // earlier copy untouched.
    out.write(cipher.toBase64());
    out.commit();
}

void encodeAllShaderFiles(const QString& folder)
{
    const QDir dir(folder);
    const QStringList names = dir.entryList({QStringLiteral("*.glsl")}, QDir::Files | QDir::Readable, QDir::Name);
    for (const QString& name : names) {
        // An enciphered copy is not a shader of its own; enciphering it again would only
        // leave a "_encode_encode" file behind.
        if (QFileInfo(name).baseName().endsWith(QLatin1String("_encode")))
            continue;
        encodeShaderFile(dir.filePath(name));
    }
}

} // namespace ShaderFileCipher
