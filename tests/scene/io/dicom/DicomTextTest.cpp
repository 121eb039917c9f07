// Text of DICOM values by their Specific Character Set: the standard's examples of names in
// single-byte sets and in ISO 2022 with escape sequences, GB18030, GBK and UTF-8, against the
// names they spell; bytes no set defines shown as marks; and the name a volume read from a
// series takes.
#include "scene/io/dicom/DicomTags.h"
#include "scene/io/dicom/DicomText.h"

#include "itkMetaDataObject.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case
{
    const char* what;
    std::string bytes;
    const char* characterSet;
    const char* text; // UTF-8
};

// Literals are split where a letter that is a hex digit follows a byte written in hex.
const Case kNames[] = {
    {"ASCII without a set, padding kept", "Doe^Jane ", "", "Doe^Jane "},
    {"ASCII under a declared set", "Doe^Jane", "ISO_IR 100", "Doe^Jane"},
    {"Latin-1", "Buc^J\xe9r\xf4me", "ISO_IR 100", u8"Buc^Jérôme"},
    {"Latin-1, capital umlauts",
        "\xc4neas^R\xfc"
        "diger",
        "ISO_IR 100", u8"Äneas^Rüdiger"},
    {"Latin-1 with blanks around the term", "Buc^J\xe9r\xf4me", " ISO_IR 100 ", u8"Buc^Jérôme"},
    {"Latin-2",
        "Wa\xb3\xea"
        "sa",
        "ISO_IR 101", u8"Wałęsa"},
    {"Latin-3", "\xab", "ISO_IR 109", u8"Ğ"},
    {"Latin-4", "\xa3", "ISO_IR 110", u8"Ŗ"},
    {"Greek", "\xc4\xe9\xef\xed\xf5\xf3\xe9\xef\xf2", "ISO_IR 126", u8"Διονυσιος"},
    {"Cyrillic",
        "\xbb\xee\xda"
        "ce\xdc\xd1yp\xd3",
        "ISO_IR 144", u8"Люкceмбypг"},
    {"Hebrew", "\xf9\xf8\xe5\xef^\xe3\xe1\xe5\xf8\xe4", "ISO_IR 138", u8"שרון^דבורה"},
    {"Arabic", "\xe2\xc8\xc7\xe6\xea^\xe4\xe6\xd2\xc7\xd1", "ISO_IR 127", u8"قباني^لنزار"},
    {"Latin-5",
        "\xc7"
        "avu\xfeo\xf0lu",
        "ISO_IR 148", u8"Çavuşoğlu"},
    {"Thai", "\xbb\xc3\xd0\xe0\xb7\xc8\xe4\xb7\xc2", "ISO_IR 166", u8"ประเทศไทย"},
    {"JIS X 0201 without extensions", "\xd4\xcf\xc0\xde^\xc0\xdb\xb3", "ISO_IR 13", u8"ﾔﾏﾀﾞ^ﾀﾛｳ"},
    {"Latin-1 in its ISO 2022 form, designated again", "Buc^J\x1b-A\xe9r\xf4me", "ISO 2022 IR 100", u8"Buc^Jérôme"},
    {"Japanese, JIS X 0208 behind ESC $ B",
        "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B", "\\ISO 2022 IR 87",
        u8"Yamada^Tarou=山田^太郎=やまだ^たろう"},
    {"Japanese, half-width katakana first, back to JIS X 0201 by ESC ( J",
        "\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J=\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J",
        "ISO 2022 IR 13\\ISO 2022 IR 87", u8"ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"},
    {"Japanese, katakana designated into G1 by ESC ) I", "\x1b)I\xd4\xcf\xc0\xde", "\\ISO 2022 IR 13", u8"ﾔﾏﾀﾞ"},
    {"Japanese, JIS X 0212 behind ESC $ ( D", "\x1b$(D0!\x1b(B", "\\ISO 2022 IR 159", u8"丂"},
    {"Korean, KS X 1001 in G1 behind ESC $ ) C",
        "Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf",
        "\\ISO 2022 IR 149", u8"Hong^Gildong=洪^吉洞=홍^길동"},
    {"Chinese, GB 2312 in G1 behind ESC $ ) A", "Zhang^XiaoDong=\x1b$)A\xd5\xc5^\x1b$)A\xd0\xa1\xb6\xab=",
        "ISO 2022 IR 6\\ISO 2022 IR 58", u8"Zhang^XiaoDong=张^小东="},
    {"GB18030", "Wang^XiaoDong=\xcd\xf5^\xd0\xa1\xb6\xab=", "GB18030", u8"Wang^XiaoDong=王^小东="},
    {"GB18030, four-byte sequences", "\x81\x30\x89\x38\x94\x39\xfc\x36", "GB18030", u8"ß😀"},
    {"GBK", "Wang^XiaoDong=\xcd\xf5^\xd0\xa1\x96|=", "GBK", u8"Wang^XiaoDong=王^小東="},
    {"UTF-8", u8"Wang^XiaoDong=王^小東=", "ISO_IR 192", u8"Wang^XiaoDong=王^小東="},
};

// Bytes the declared set does not define, or no set at all: marks in their place, the rest read.
const Case kUndecodable[] = {
    {"Latin-1 bytes without a declared set", "Buc^J\xe9r\xf4me", "", u8"Buc^J\uFFFDr\uFFFDme"},
    {"a set that is not known", "Ab\xe9", "ISO_IR 999", u8"Ab\uFFFD"},
    {"invalid UTF-8",
        "Bad\xff\xfe"
        "x",
        "ISO_IR 192", u8"Bad\uFFFD\uFFFDx"},
    {"UTF-8 cut off at the end", "ab\xe7\x8e", "ISO_IR 192", u8"ab\uFFFD\uFFFD"},
    {"a byte Hebrew leaves undefined", "A\xc0Z", "ISO_IR 138", u8"A\uFFFDZ"},
    {"a C1 control in Latin-1", "A\x85Z", "ISO_IR 100", u8"A\uFFFDZ"},
    {"an escape without code extensions", "A\x1b-AB", "ISO_IR 100", u8"A\uFFFD-AB"},
    {"an escape sequence that is not known", "A\x1b$)ZB", "\\ISO 2022 IR 149", u8"A\uFFFD$)ZB"},
    {"G1 bytes with no set designated", "A\xb0Z", "\\ISO 2022 IR 149", u8"A\uFFFDZ"},
    {"a Korean pair KS X 1001 does not define", "\x1b$)C\xff\xff", "\\ISO 2022 IR 149", u8"\uFFFD\uFFFD"},
    {"a JIS X 0208 pair cut in half", "\x1b$B;3E\x1b(B", "\\ISO 2022 IR 87", u8"山\uFFFD"},
    {"controls in a name",
        std::string("A\0B\x07"
                    "C",
            5),
        "", u8"A\uFFFDB\uFFFDC"},
};

void expectDecoded(const Case& c, bool personName)
{
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dicomtext::decode(c.bytes, c.characterSet, personName).toStdString(), std::string(c.text));
}

itk::MetaDataDictionary tagsWith(const char* patientName, const char* characterSet)
{
    itk::MetaDataDictionary tags;
    if (patientName)
        itk::EncapsulateMetaData<std::string>(tags, dicomtag::PatientName, patientName);
    if (characterSet)
        itk::EncapsulateMetaData<std::string>(tags, dicomtag::SpecificCharacterSet, characterSet);
    return tags;
}

} // namespace

TEST(DicomText, NamesReadInTheirDeclaredCharacterSet)
{
    for (const Case& c : kNames)
        expectDecoded(c, true);
}

TEST(DicomText, BytesNoSetDefinesAreMarked)
{
    for (const Case& c : kUndecodable)
        expectDecoded(c, true);
}

TEST(DicomText, EachValueAndEachNameGroupStartsFromTheFirstSets)
{
    // Neither value designates the Korean set again: the second starts without it.
    EXPECT_EQ(dicomtext::decode("\x1b$)C\xc8\xab\\\xc8\xab", "\\ISO 2022 IR 149", false).toStdString(),
        std::string(u8"홍\\\uFFFD\uFFFD"));
    // The same for the groups of a person's name.
    EXPECT_EQ(dicomtext::decode("\x1b$)C\xc8\xab=\xc8\xab", "\\ISO 2022 IR 149", true).toStdString(),
        std::string(u8"홍=\uFFFD\uFFFD"));
    // In any other text, '=' is a letter like others.
    EXPECT_EQ(dicomtext::decode("\x1b$)C\xc8\xab=\xc8\xab", "\\ISO 2022 IR 149", false).toStdString(),
        std::string(u8"홍=홍"));
    // Within JIS X 0208, 0x3D is half of a kanji, not a group's end.
    EXPECT_EQ(dicomtext::decode("\x1b$B=;\x1b(B", "\\ISO 2022 IR 87", true).toStdString(), std::string(u8"住"));
}

TEST(DicomText, VolumeNameFromPatientNameOrTheFolder)
{
    // Patient's Name decoded, with a split series' number behind it.
    EXPECT_EQ(
        dicomtext::seriesVolumeName("Buc^J\xe9r\xf4me_2", tagsWith("Buc^J\xe9r\xf4me ", "ISO_IR 100")).toStdString(),
        std::string(u8"Buc^Jérôme_2"));
    // Without a Patient's Name (or with an empty one) the name is the folder's, in UTF-8,
    // whatever set the series declares.
    EXPECT_EQ(dicomtext::seriesVolumeName(u8"Knie_ü", tagsWith(nullptr, "ISO_IR 100")).toStdString(),
        std::string(u8"Knie_ü"));
    EXPECT_EQ(
        dicomtext::seriesVolumeName(u8"Knie_ü", tagsWith("", "ISO_IR 100")).toStdString(), std::string(u8"Knie_ü"));
    // No set declared: the default repertoire. The blank that pads the value is no part of the
    // name.
    EXPECT_EQ(dicomtext::seriesVolumeName("Doe^Jane ", tagsWith("Doe^Jane ", nullptr)).toStdString(),
        std::string("Doe^Jane"));
}
