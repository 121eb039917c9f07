#include "scene/io/dicom/DicomText.h"

#include "scene/io/dicom/DicomTags.h"

#include "itkMetaDataObject.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <iconv.h>

namespace dicomtext {
namespace {

    const QChar kMark = QChar::ReplacementCharacter;

    // How the bytes of a run in one set reach the converter. The sets of ISO 2022 are invoked
    // into G0 (bytes below 0x80) or G1 (bytes from 0x80); iconv knows them as parts of the
    // encodings that hold them, so a run is rewritten into that encoding's form first.
    enum class Form
    {
        Ascii,    // G0, the default repertoire
        AsIs,     // the bytes as they stand (a single-byte G0 set, or a G1 set whose encoding puts it at 0x80 on)
        Jis0208,  // G0 pairs: EUC-JP's code set 1, each byte with its high bit set
        Jis0212,  // G0 pairs: EUC-JP's code set 3, behind SS3 (0x8F)
        Katakana, // G1 single bytes: EUC-JP's code set 2, behind SS2 (0x8E)
    };

    struct CodeSet
    {
        Form form;
        const char* converter; // iconv's name; none for ASCII
    };

    const CodeSet kAscii {Form::Ascii, nullptr};
    const CodeSet kJisRoman {Form::AsIs, "JIS_C6220-1969-RO"};
    const CodeSet kJisKatakana {Form::Katakana, "EUC-JP"};
    const CodeSet kJis0208 {Form::Jis0208, "EUC-JP"};
    const CodeSet kJis0212 {Form::Jis0212, "EUC-JP"};
    const CodeSet kKsx1001 {Form::AsIs, "EUC-KR"};
    const CodeSet kGb2312 {Form::AsIs, "GB2312"};
    const CodeSet kLatin1 {Form::AsIs, "ISO-8859-1"};
    const CodeSet kLatin2 {Form::AsIs, "ISO-8859-2"};
    const CodeSet kLatin3 {Form::AsIs, "ISO-8859-3"};
    const CodeSet kLatin4 {Form::AsIs, "ISO-8859-4"};
    const CodeSet kCyrillic {Form::AsIs, "ISO-8859-5"};
    const CodeSet kArabic {Form::AsIs, "ISO-8859-6"};
    const CodeSet kGreek {Form::AsIs, "ISO-8859-7"};
    const CodeSet kHebrew {Form::AsIs, "ISO-8859-8"};
    const CodeSet kLatin5 {Form::AsIs, "ISO-8859-9"};
    const CodeSet kThai {Form::AsIs, "TIS-620"};
    const CodeSet kLatin9 {Form::AsIs, "ISO-8859-15"};

    // A defined term of Specific Character Set: its form without code extensions (none for the
    // sets DICOM uses only with them), its ISO 2022 form, and the sets it starts a value with.
    struct Term
    {
        const char* plain;
        const char* extended;
        const CodeSet* g0;
        const CodeSet* g1;
    };

    const Term kTerms[] = {
        {"ISO_IR 6", "ISO 2022 IR 6", &kAscii, nullptr},
        {"ISO_IR 100", "ISO 2022 IR 100", &kAscii, &kLatin1},
        {"ISO_IR 101", "ISO 2022 IR 101", &kAscii, &kLatin2},
        {"ISO_IR 109", "ISO 2022 IR 109", &kAscii, &kLatin3},
        {"ISO_IR 110", "ISO 2022 IR 110", &kAscii, &kLatin4},
        {"ISO_IR 144", "ISO 2022 IR 144", &kAscii, &kCyrillic},
        {"ISO_IR 127", "ISO 2022 IR 127", &kAscii, &kArabic},
        {"ISO_IR 126", "ISO 2022 IR 126", &kAscii, &kGreek},
        {"ISO_IR 138", "ISO 2022 IR 138", &kAscii, &kHebrew},
        {"ISO_IR 148", "ISO 2022 IR 148", &kAscii, &kLatin5},
        {"ISO_IR 166", "ISO 2022 IR 166", &kAscii, &kThai},
        {"ISO_IR 203", "ISO 2022 IR 203", &kAscii, &kLatin9},
        {"ISO_IR 13", "ISO 2022 IR 13", &kJisRoman, &kJisKatakana},
        {nullptr, "ISO 2022 IR 87", &kJis0208, nullptr},
        {nullptr, "ISO 2022 IR 159", &kJis0212, nullptr},
        {nullptr, "ISO 2022 IR 149", &kAscii, &kKsx1001},
        {nullptr, "ISO 2022 IR 58", &kAscii, &kGb2312},
    };

    // The escape sequences that designate a set into G0 or G1 within a value.
    struct Escape
    {
        const char* bytes;
        bool g1;
        const CodeSet* set;
    };

    const Escape kEscapes[] = {
        {"\x1b(B", false, &kAscii},
        {"\x1b(J", false, &kJisRoman},
        {"\x1b)I", true, &kJisKatakana},
        {"\x1b$B", false, &kJis0208},
        {"\x1b$(D", false, &kJis0212},
        {"\x1b$)C", true, &kKsx1001},
        {"\x1b$)A", true, &kGb2312},
        {"\x1b-A", true, &kLatin1},
        {"\x1b-B", true, &kLatin2},
        {"\x1b-C", true, &kLatin3},
        {"\x1b-D", true, &kLatin4},
        {"\x1b-L", true, &kCyrillic},
        {"\x1b-G", true, &kArabic},
        {"\x1b-F", true, &kGreek},
        {"\x1b-H", true, &kHebrew},
        {"\x1b-M", true, &kLatin5},
        {"\x1b-T", true, &kThai},
        {"\x1b-b", true, &kLatin9},
    };

    // Sets that hold a whole value alone, without code extensions.
    struct WholeValueSet
    {
        const char* term;
        const char* converter;
    };

    const WholeValueSet kWholeValueSets[] = {
        {"ISO_IR 192", "UTF-8"},
        {"GB18030", "GB18030"},
        {"GBK", "GBK"},
    };

    // `bytes` through iconv from `converter`; each byte it cannot take becomes a mark, and the
    // rest of the run goes on from the next byte.
    QString convert(const std::string& bytes, const char* converter)
    {
        iconv_t cd = iconv_open("UTF-8", converter);
        if (cd == reinterpret_cast<iconv_t>(-1))
            return QString(int(bytes.size()), kMark);
        QString out;
        std::vector<char> in(bytes.begin(), bytes.end());
        char* from = in.data();
        size_t left = in.size();
        char buffer[256];
        while (left > 0) {
            char* to = buffer;
            size_t room = sizeof buffer;
            const size_t done = iconv(cd, &from, &left, &to, &room);
            const int error = errno;
            out += QString::fromUtf8(buffer, int(to - buffer));
            if (done != size_t(-1) || error == E2BIG)
                continue;
            // EILSEQ (a byte the set does not define) or EINVAL (a character cut off at the end).
            out += kMark;
            ++from;
            --left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
        iconv_close(cd);
        return out;
    }

    QString convertRun(const std::string& run, const CodeSet& set)
    {
        switch (set.form) {
        case Form::Ascii:
            return QString::fromLatin1(run.data(), int(run.size()));
        case Form::AsIs:
            return convert(run, set.converter);
        case Form::Jis0208: {
            std::string euc;
            for (char c : run)
                euc += char(static_cast<unsigned char>(c) | 0x80);
            return convert(euc, set.converter);
        }
        case Form::Jis0212: {
            std::string euc;
            for (size_t i = 0; i < run.size(); ++i) {
                if (i % 2 == 0)
                    euc += '\x8f';
                euc += char(static_cast<unsigned char>(run[i]) | 0x80);
            }
            return convert(euc, set.converter);
        }
        case Form::Katakana: {
            std::string euc;
            for (char c : run) {
                euc += '\x8e';
                euc += c;
            }
            return convert(euc, set.converter);
        }
        }
        return QString(int(run.size()), kMark);
    }

    bool isDoubleByte(const CodeSet* set) { return set->form == Form::Jis0208 || set->form == Form::Jis0212; }

    std::vector<std::string> termsOf(const std::string& value)
    {
        std::vector<std::string> terms;
        size_t start = 0;
        while (true) {
            const size_t end = value.find('\\', start);
            std::string term = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const size_t first = term.find_first_not_of(' ');
            const size_t last = term.find_last_not_of(' ');
            terms.push_back(first == std::string::npos ? std::string() : term.substr(first, last - first + 1));
            if (end == std::string::npos)
                return terms;
            start = end + 1;
        }
    }

    const Term* termNamed(const std::string& name)
    {
        for (const Term& t : kTerms)
            if ((t.plain && name == t.plain) || name == t.extended)
                return &t;
        return nullptr;
    }

    // A name may not hold control characters but the few that shape text; the C1 controls are
    // what a byte of 0x80 to 0x9F gives in the ISO 8859 sets, where DICOM defines no character.
    QString marked(QString text)
    {
        for (QChar& c : text) {
            const ushort u = c.unicode();
            const bool shaping = u == '\t' || u == '\n' || u == '\r' || u == '\f';
            if ((u < 0x20 && !shaping) || (u >= 0x7f && u <= 0x9f))
                c = kMark;
        }
        return text;
    }

} // namespace

QString decode(const std::string& bytes, const std::string& specificCharacterSet, bool personName)
{
    const std::vector<std::string> terms = termsOf(specificCharacterSet);
    for (const WholeValueSet& whole : kWholeValueSets)
        if (terms.front() == whole.term)
            return marked(convert(bytes, whole.converter));

    // A set not known leaves the default repertoire: its ASCII letters still read, every other
    // byte is marked.
    const CodeSet* firstG0 = &kAscii;
    const CodeSet* firstG1 = nullptr;
    if (const Term* first = termNamed(terms.front())) {
        firstG0 = first->g0;
        firstG1 = first->g1;
    }
    bool extensions = false;
    for (const std::string& term : terms)
        extensions = extensions || term.rfind("ISO 2022 ", 0) == 0;

    QString out;
    std::string run;
    const CodeSet* runSet = nullptr;
    auto flush = [&] {
        if (!run.empty())
            out += convertRun(run, *runSet);
        run.clear();
    };
    auto take = [&](const CodeSet* set, char c) {
        if (set != runSet)
            flush();
        runSet = set;
        run += c;
    };

    const CodeSet* g0 = firstG0;
    const CodeSet* g1 = firstG1;
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1b) {
            const Escape* escape = nullptr;
            for (const Escape& e : kEscapes)
                if (extensions && bytes.compare(i, std::strlen(e.bytes), e.bytes) == 0)
                    escape = &e;
            flush();
            if (!escape) {
                out += kMark;
                ++i;
                continue;
            }
            (escape->g1 ? g1 : g0) = escape->set;
            i += std::strlen(escape->bytes);
            continue;
        }
        if (c >= 0x80) {
            if (g1) {
                take(g1, char(c));
            } else {
                flush();
                out += kMark;
            }
            ++i;
            continue;
        }
        // Spaces and controls stand for themselves in a set of pairs as well.
        if (isDoubleByte(g0) && c > 0x20 && c < 0x7f) {
            take(g0, char(c));
            ++i;
            continue;
        }
        // The backslash between values is one in every set (it is the yen sign's place in
        // JIS X 0201), and each value, like each group of a person's name, starts again from the
        // first term's sets.
        if (c == '\\' || (personName && c == '=')) {
            take(&kAscii, char(c));
            g0 = firstG0;
            g1 = firstG1;
            ++i;
            continue;
        }
        take(isDoubleByte(g0) ? &kAscii : g0, char(c));
        ++i;
    }
    flush();
    return marked(out);
}

QString seriesVolumeName(const std::string& name, const itk::MetaDataDictionary& tags)
{
    std::string patientName;
    if (itk::ExposeMetaData<std::string>(tags, dicomtag::PatientName, patientName) && !patientName.empty()) {
        std::string characterSet;
        itk::ExposeMetaData<std::string>(tags, dicomtag::SpecificCharacterSet, characterSet);
        QString decoded = decode(name, characterSet, true);
        // The blank (or NUL) that pads a value to an even length is no part of the name.
        while (!decoded.isEmpty() && (decoded.back() == QLatin1Char(' ') || decoded.back() == QChar(0)))
            decoded.chop(1);
        return decoded;
    }
    return QString::fromUtf8(name.data(), int(name.size()));
}

bool isAscii(const QString& text)
{
    for (QChar c : text)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

} // namespace dicomtext
