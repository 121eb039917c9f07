#pragma once

#include "TarvexExport.h"

#include <QByteArray>
#include <QString>

// Enciphered copies of shader files, kept beside the plain files.
//
// The copy of "D/B.x.S" is "D/B_encode.S" (B up to the first dot of the file name, S after
// the last). Its content is the Base64 text (standard alphabet, padded, one line) of the
// AES-128 ECB encipherment with zero padding of the plain bytes, under the shader key.
//
// The shader key is the MD5 digest of a pass phrase: a non-empty "shader_pass_phrase" in the
// settings store, else the built-in phrase. This keeps shader text from casual reading and
// nothing more: the built-in phrase ships inside the library, so it is obfuscation, not
// protection. The phrase is never logged.
namespace ShaderFileCipher {

// The path of the enciphered copy of the shader at `path`.
TARVEX_EXPORT QString encodedPath(const QString& path);
// The 16-byte shader key, built anew at every call from the settings store.
TARVEX_EXPORT QByteArray shaderKey();

// The plain text (Latin-1, up to the first zero byte) of the enciphered copy of the shader at
// `path`; "wrong" when the copy cannot be opened or is not a valid copy (bad Base64, not
// whole blocks).
TARVEX_EXPORT QString decodeShaderFile(const QString& path);
// Writes the enciphered copy of the shader at `path`, replacing an earlier one. A missing
// plain file or an unwritable folder writes nothing and reports nothing.
TARVEX_EXPORT void encodeShaderFile(const QString& path);
// Writes the enciphered copy of every readable "*.glsl" file of `folder`.
TARVEX_EXPORT void encodeAllShaderFiles(const QString& folder);

} // namespace ShaderFileCipher
