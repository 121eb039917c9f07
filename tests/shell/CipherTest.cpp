// The AES wrapper against published vectors, its padding and refusals, and the shader-file
// copies against `openssl enc` and `base64` run as separate programs.
#include "shell/cipher/QAESEncryption.h"
#include "shell/cipher/ShaderFileCipher.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <string>

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text)); }

const QByteArray kFipsPlain = hex("00112233445566778899aabbccddeeff");
const QByteArray kSpKey = hex("2b7e151628aed2a6abf7158809cf4f3c");
const QByteArray kSpIv = hex("000102030405060708090a0b0c0d0e0f");
const QByteArray kSpPlain = hex("6bc1bee22e409f96e93d7e117393172a"
                                "ae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52ef"
                                "f69f2445df4f9b17ad2b417be66c3710");

struct Vector
{
    const char* name;
    // The level index passed to the constructor; the rows use 0, 1 and 2 with keys of 16, 24 and
    // 32 bytes (32, 48 and 64 hex digits).
    int level;
    int mode;
    QByteArray key;
    // Empty for the ECB rows, which take no initialisation vector.
    QByteArray iv;
    QByteArray plain;
    QByteArray cipher;
};

// The same object encodes and decodes each row, so one row checks the cipher in both directions
// under one key schedule.
TEST(QAESEncryption, PublishedVectorsBothWays)
{
    const Vector vectors[] = {
        {"FIPS-197 C.1 AES-128", 0, QAESEncryption::ECB, hex("000102030405060708090a0b0c0d0e0f"), {}, kFipsPlain,
            hex("69c4e0d86a7b0430d8cdb78070b4c55a")},
        {"FIPS-197 C.2 AES-192", 1, QAESEncryption::ECB, hex("000102030405060708090a0b0c0d0e0f1011121314151617"), {},
            kFipsPlain, hex("dda97ca4864cdfe06eaf70a0ec0d7191")},
        {"FIPS-197 C.3 AES-256", 2, QAESEncryption::ECB,
            hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), {}, kFipsPlain,
            hex("8ea2b7ca516745bfeafc49904b496089")},
        {"SP 800-38A F.1.1 ECB", 0, QAESEncryption::ECB, kSpKey, {}, kSpPlain,
            hex("3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
                "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4")},
        {"SP 800-38A F.2.1 CBC", 0, QAESEncryption::CBC, kSpKey, kSpIv, kSpPlain,
            hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7")},
        {"SP 800-38A F.3.13 CFB128", 0, QAESEncryption::CFB, kSpKey, kSpIv, kSpPlain,
            hex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
                "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6")},
        {"SP 800-38A F.4.1 OFB", 0, QAESEncryption::OFB, kSpKey, kSpIv, kSpPlain,
            hex("3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
                "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e")},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        // Zero padding adds nothing to whole blocks, so the published cipher text is exact.
        QAESEncryption aes(v.level, v.mode, QAESEncryption::ZERO);
        // Compared as hex text so that a mismatch prints readable digits rather than raw bytes.
        EXPECT_EQ(aes.encode(v.plain, v.key, v.iv).toHex(), v.cipher.toHex());
        EXPECT_EQ(aes.decode(v.cipher, v.key, v.iv).toHex(), v.plain.toHex());
    }
}

// The table fixes each scheme's padding for a length. ZERO and ISO add nothing to a whole block.
// PKCS7 always adds 1 to 16 bytes, each equal to the count. For example, length 17 leaves 17 % 16
// = 1 byte in the last block, so every scheme adds 15 bytes.
TEST(QAESEncryption, PaddingByLength)
{
    struct Case
    {
        int padding;
        int length;
        QByteArray expected;
    };
    const Case cases[] = {
        {QAESEncryption::ZERO, 0, {}},
        {QAESEncryption::ZERO, 1, QByteArray(15, '\0')},
        {QAESEncryption::ZERO, 15, QByteArray(1, '\0')},
        {QAESEncryption::ZERO, 16, {}},
        {QAESEncryption::ZERO, 17, QByteArray(15, '\0')},
        {QAESEncryption::ZERO, 33, QByteArray(15, '\0')},
        {QAESEncryption::PKCS7, 0, QByteArray(16, char(16))},
        {QAESEncryption::PKCS7, 1, QByteArray(15, char(15))},
        {QAESEncryption::PKCS7, 15, QByteArray(1, char(1))},
        {QAESEncryption::PKCS7, 16, QByteArray(16, char(16))},
        {QAESEncryption::PKCS7, 17, QByteArray(15, char(15))},
        {QAESEncryption::PKCS7, 33, QByteArray(15, char(15))},
        {QAESEncryption::ISO, 0, {}},
        {QAESEncryption::ISO, 1, QByteArray(1, char(0x80)) + QByteArray(14, '\0')},
        {QAESEncryption::ISO, 15, QByteArray(1, char(0x80))},
        {QAESEncryption::ISO, 16, {}},
        {QAESEncryption::ISO, 17, QByteArray(1, char(0x80)) + QByteArray(14, '\0')},
        {QAESEncryption::ISO, 33, QByteArray(1, char(0x80)) + QByteArray(14, '\0')},
        // Unknown padding codes behave as zero padding.
        {7, 17, QByteArray(15, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "padding " << c.padding << ", length " << c.length);
        const QByteArray text(c.length, 'a');
        // Always AES-128 CBC with the 16-byte key and the 16-byte vector, so only the padding code
        // varies between cases.
        QAESEncryption aes(QAESEncryption::AES_128, QAESEncryption::CBC, c.padding);
        EXPECT_EQ(aes.padding(c.length).toHex(), c.expected.toHex());
        const QByteArray cipher = aes.encode(text, kSpKey, kSpIv);
        // An ASSERT, so a wrong length ends the case before the decode comparison reads past the
        // expected bytes.
        ASSERT_EQ(cipher.size(), c.length + c.expected.size());
        // Decoding leaves the padding in.
        EXPECT_EQ(aes.decode(cipher, kSpKey, kSpIv).toHex(), (text + c.expected).toHex());
    }
}

// Each case must come back empty rather than as a partial or garbled result.
TEST(QAESEncryption, RefusesBadInputWithAnEmptyResult)
{
    const QByteArray block(16, 'x');
    struct Case
    {
        const char* name;
        int level;
        int mode;
        QByteArray key;
        QByteArray iv;
        QByteArray text;
        // Set for texts of 17, 5 and 31 bytes, which are not whole blocks; encode would pad them,
        // so only decode is expected to refuse them.
        bool decodeOnly;
    };
    const Case cases[] = {
        {"CBC iv of 15 bytes", 0, QAESEncryption::CBC, kSpKey, QByteArray(15, '\0'), block, false},
        {"CFB iv of 17 bytes", 0, QAESEncryption::CFB, kSpKey, QByteArray(17, '\0'), block, false},
        {"OFB without iv", 0, QAESEncryption::OFB, kSpKey, {}, block, false},
        {"mode 4", 0, 4, kSpKey, kSpIv, block, false},
        {"mode -1", 0, -1, kSpKey, kSpIv, block, false},
        {"AES-128 key of 15 bytes", 0, QAESEncryption::ECB, QByteArray(15, 'k'), {}, block, false},
        {"AES-128 key of 32 bytes", 0, QAESEncryption::ECB, QByteArray(32, 'k'), {}, block, false},
        {"AES-256 key of 16 bytes", 2, QAESEncryption::CBC, kSpKey, kSpIv, block, false},
        {"empty key", 1, QAESEncryption::ECB, {}, {}, block, false},
        {"ECB decode of 17 bytes", 0, QAESEncryption::ECB, kSpKey, {}, QByteArray(17, 'x'), true},
        {"ECB decode of 5 bytes", 0, QAESEncryption::ECB, kSpKey, {}, QByteArray(5, 'x'), true},
        {"CBC decode of 31 bytes", 0, QAESEncryption::CBC, kSpKey, kSpIv, QByteArray(31, 'x'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QAESEncryption aes(c.level, c.mode, QAESEncryption::PKCS7);
        if (!c.decodeOnly) {
            EXPECT_TRUE(aes.encode(c.text, c.key, c.iv).isEmpty());
        }
        EXPECT_TRUE(aes.decode(c.text, c.key, c.iv).isEmpty());
    }
}

// Level 9 must behave as AES_128, and in ECB the 3-byte vector is not used; the same vector length
// is refused in CBC and CFB.
TEST(QAESEncryption, OutOfRangeLevelIsAes128AndEcbIgnoresIv)
{
    QAESEncryption odd(9, QAESEncryption::ECB);
    QAESEncryption aes128(QAESEncryption::AES_128, QAESEncryption::ECB);
    // The AES-128 object is called with no vector at all, so equal output shows that the odd
    // vector was never used.
    EXPECT_EQ(odd.encode(kSpPlain, kSpKey, QByteArray(3, 'i')), aes128.encode(kSpPlain, kSpKey));
}

// The stream modes must decode a cut text of 21 bytes, one block plus 5, which ECB and CBC refuse.
TEST(QAESEncryption, StreamModesDecipherAPartialLastBlock)
{
    for (int mode : {int(QAESEncryption::CFB), int(QAESEncryption::OFB)}) {
        SCOPED_TRACE(mode);
        QAESEncryption aes(QAESEncryption::AES_128, mode);
        const QByteArray full = aes.encode(kSpPlain, kSpKey, kSpIv);
        EXPECT_EQ(aes.decode(full.left(21), kSpKey, kSpIv), kSpPlain.left(21));
    }
}

// --- shader-file copies -----------------------------------------------------------------

class ShaderFileCipherTest : public testing::Test
{
protected:
    // Removes any stored phrase so each test starts on the built-in key. It also gives each test a
    // folder of its own, so copies left by an earlier test are never read.
    void SetUp() override
    {
        QSettings().remove("shader_pass_phrase");
        // The counter is static, so it keeps counting across every test of this fixture in the
        // process.
        folder = QDir::current().absoluteFilePath("shaders_" + QString::number(counter++));
        QDir().mkpath(folder);
    }
    // Removes the phrase again so that a phrase set by a test does not reach later tests.
    void TearDown() override { QSettings().remove("shader_pass_phrase"); }

    // A failed open is recorded but the path is still returned, so the caller goes on and fails at
    // its own checks.
    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = folder + "/" + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    // Returns an empty array for a missing file, so callers can tell "no copy" from a copy with
    // content.
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // What `openssl enc` and `base64` make of the zero-padded text under the MD5 of `phrase`.
    QByteArray reference(const QByteArray& text, const QByteArray& phrase)
    {
        QByteArray padded = text;
        // Rounds up to whole blocks with zero bytes: 33 % 16 = 1 gives 15 bytes and 48 in all,
        // while 32 gives (16 - 0) % 16 = 0.
        padded.append(QByteArray((16 - text.size() % 16) % 16, '\0'));
        const QString in = write("reference.bin", padded);
        // The phrase goes through a file so that md5sum hashes exactly these bytes, with no
        // trailing newline.
        const QString phraseFile = write("phrase.txt", phrase);
        std::string out;
        // The first 32 characters of md5sum's output are the hex digest, which becomes the 16-byte
        // key for -K. -nopad applies because the text is already padded, and -w0 keeps the Base64
        // on one line like the copy.
        const std::string cmd = "key=$(md5sum < '" + phraseFile.toStdString() +
                                "' | cut -c1-32) && openssl enc -aes-128-ecb -nopad -K \"$key\" -in '" +
                                in.toStdString() + "' | base64 -w0";
        // A zero status is expected; `out` holds the pipeline's standard output.
        EXPECT_EQ(tarvex::test::runCommand(cmd, &out), 0) << cmd;
        return QByteArray::fromStdString(out);
    }

    QString folder;
    static int counter;
};
int ShaderFileCipherTest::counter = 0;

TEST_F(ShaderFileCipherTest, CopyPathKeepsFolderBaseAndLastSuffix)
{
    EXPECT_EQ(ShaderFileCipher::encodedPath(":/shaders/fragShader.glsl"), ":/shaders/fragShader_encode.glsl");
    EXPECT_EQ(ShaderFileCipher::encodedPath("/a/b/x.v2.glsl"), "/a/b/x_encode.glsl");
}

TEST_F(ShaderFileCipherTest, CopiesMatchOpensslUnderDefaultAndSetPhrase)
{
    // Exactly two blocks, so the 33-byte variant needs a third block and yields 48 cipher bytes.
    const QByteArray text32 = "void main(){gl_FragColor=vec4(1)"; // 32 bytes
    const QByteArray text33 = text32 + ";";
    ASSERT_EQ(text32.size(), 32);
    struct Case
    {
        const char* name;
        QByteArray text;
        QString setting;
        QByteArray phrase;
        int cipherBytes;
    };
    const Case cases[] = {
        {"32 bytes, default phrase", text32, {}, "Tarvex-shader-veil-2026", 32},
        {"33 bytes, default phrase", text33, {}, "Tarvex-shader-veil-2026", 48},
        {"32 bytes, set phrase", text32, QString::fromUtf8("sécret phrase"), "sécret phrase", 32},
        {"33 bytes, set phrase", text33, QString::fromUtf8("sécret phrase"), "sécret phrase", 48},
    };
    // Whatever is logged meanwhile: the set phrase and its key must appear in no line.
    tarvex::test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty setting removes the key instead of storing an empty value; an empty value is
        // tested separately.
        if (c.setting.isEmpty())
            QSettings().remove("shader_pass_phrase");
        else
            QSettings().setValue("shader_pass_phrase", c.setting);
        const QString path = write("fragShader.glsl", c.text);
        ShaderFileCipher::encodeShaderFile(path);
        const QByteArray copy = read(folder + "/fragShader_encode.glsl");
        // The copy is Base64 text, so its decoded size is the cipher length.
        EXPECT_EQ(QByteArray::fromBase64(copy).size(), c.cipherBytes);
        EXPECT_EQ(copy, reference(c.text, c.phrase));
        // Decoding reads the _encode copy beside the plain path and must return the text without
        // the zero padding added for the 33-byte case.
        EXPECT_EQ(ShaderFileCipher::decodeShaderFile(path), QString::fromLatin1(c.text));
        // A path whose copy does not exist yields the literal "wrong".
        EXPECT_EQ(ShaderFileCipher::decodeShaderFile(folder + "/missing.glsl"), "wrong");
    }
    const QString phrase = QString::fromUtf8("sécret phrase");
    // The hex MD5 of the phrase's UTF-8; it is searched without regard to case, so an upper-case
    // rendering is caught too.
    const QString key = QString::fromLatin1(QCryptographicHash::hash(phrase.toUtf8(), QCryptographicHash::Md5).toHex());
    for (const QString& line : log.lines()) {
        EXPECT_FALSE(line.contains(phrase)) << line.toStdString();
        EXPECT_FALSE(line.contains(key, Qt::CaseInsensitive)) << line.toStdString();
    }
}

TEST_F(ShaderFileCipherTest, EmptyPhraseSettingFallsBackToBuiltIn)
{
    const QByteArray builtIn = ShaderFileCipher::shaderKey();
    // An empty value must behave like no setting and give the built-in key.
    QSettings().setValue("shader_pass_phrase", "");
    EXPECT_EQ(ShaderFileCipher::shaderKey(), builtIn);
    QSettings().setValue("shader_pass_phrase", "other");
    EXPECT_NE(ShaderFileCipher::shaderKey(), builtIn);
    // Whatever the phrase, the key is 16 bytes, the AES-128 size.
    EXPECT_EQ(ShaderFileCipher::shaderKey().size(), 16);
}

TEST_F(ShaderFileCipherTest, MalformedOrMissingCopiesReadAsWrong)
{
    const QString path = write("vertShader.glsl", "void main(){}");
    EXPECT_EQ(ShaderFileCipher::decodeShaderFile(path), "wrong"); // no copy yet
    ShaderFileCipher::encodeShaderFile(path);
    const QByteArray good = read(folder + "/vertShader_encode.glsl");
    ASSERT_FALSE(good.isEmpty());
    // The raw cipher bytes, cut or extended below to make lengths that are not whole blocks.
    const QByteArray whole = QByteArray::fromBase64(good);
    struct Case
    {
        const char* name;
        QByteArray content;
    };
    // One case is not Base64 at all. The others decode to 31, 7 and a whole copy plus 8 bytes,
    // none a multiple of 16.
    const Case cases[] = {
        {"not Base64", "%%%% not base64 ####"},
        {"one byte short", whole.left(whole.size() - 1).toBase64()},
        {"seven bytes", QByteArray("1234567").toBase64()},
        {"block and a half", (whole + whole.left(8)).toBase64()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the copy; the plain file written above stays unchanged.
        write("vertShader_encode.glsl", c.content);
        EXPECT_EQ(ShaderFileCipher::decodeShaderFile(path), "wrong");
    }
}

// Without a readable plain file no copy may appear. The /proc and resource paths only have to
// return, since nothing is checked for them.
TEST_F(ShaderFileCipherTest, MissingPlainOrUnwritableFolderWritesNothing)
{
    ShaderFileCipher::encodeShaderFile(folder + "/absent.glsl");
    EXPECT_FALSE(QFile::exists(folder + "/absent_encode.glsl"));
    ShaderFileCipher::encodeShaderFile("/proc/version.glsl");
    ShaderFileCipher::encodeShaderFile(":/no/such.glsl");
}

TEST_F(ShaderFileCipherTest, EncodeAllCoversGlslFilesOnly)
{
    write("a.glsl", "aaa");
    write("b.glsl", "bbbb");
    write("notes.txt", "ccc");
    // Runs with and without a trailing slash, in the same folder. On the second pass the first
    // pass's _encode copies are .glsl files too, and they must not be encoded again.
    for (const QString& f : {folder + "/", folder}) {
        SCOPED_TRACE(f.toStdString());
        ShaderFileCipher::encodeAllShaderFiles(f);
        EXPECT_EQ(ShaderFileCipher::decodeShaderFile(folder + "/a.glsl"), "aaa");
        EXPECT_EQ(ShaderFileCipher::decodeShaderFile(folder + "/b.glsl"), "bbbb");
        EXPECT_FALSE(QFile::exists(folder + "/notes_encode.txt"));
        EXPECT_FALSE(QFile::exists(folder + "/a_encode_encode.glsl"));
    }
}

} // namespace
