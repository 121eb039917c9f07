// The log's core on its own: no window, no widgets, no display.
#include "log/Log.h"
#include "support/FreshProcess.h"
#include "support/TestEnvironment.h"

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdio>

#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

using tarvex::test::lastLogLine;
using tarvex::test::readFile;

namespace {

const QRegularExpression kLine(QStringLiteral(R"(^(\d+) \((\d\d:\d\d:\d\d\.\d\d\d)\) : (.*)$)"));

QStringList fileLines()
{
    QStringList lines = QString::fromStdString(readFile("logger.txt")).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

// The first line of a process is number 1, whatever order the tests run in.
TEST(LogCore, LinesWithoutAnyWindowAreNumberedAndWritten)
{
    tarvex::test::expectInFreshProcess([] {
        const unsigned before = tarvex::log::lineCount();
        LOG << "no window yet";
        const QString second = tarvex::log::write(QStringLiteral("second"));
        const QStringList lines = fileLines();
        std::fprintf(stderr, "%u lines before; %s\n", before, qPrintable(lines.join(QLatin1Char('|'))));
        if (before != 0 || lines.size() != 2)
            return false;
        const auto first = kLine.match(lines[0]);
        return first.hasMatch() && first.captured(1) == QStringLiteral("1") &&
               first.captured(3) == QStringLiteral("no window yet") && lines[1] == second &&
               lastLogLine() == second.toStdString() && tarvex::log::lineCount() == 2u;
    });
}

TEST(LogCore, SubscribersGetEveryWholeLineUntilTheyLeave)
{
    std::vector<QString> seen;
    const int id = tarvex::log::subscribe([&seen](const QString& line) { seen.push_back(line); });
    LOG << "one" << 2.5;
    tarvex::log::unsubscribe(id);
    LOG << "not seen";
    ASSERT_EQ(seen.size(), 2u);
    const QStringList lines = fileLines();
    EXPECT_EQ(seen[0], lines[lines.size() - 3]);
    EXPECT_EQ(seen[1], lines[lines.size() - 2]);
    EXPECT_TRUE(seen[1].endsWith(QStringLiteral(" : 2.5")));
}

TEST(LogCore, ManyThreadsGiveWholeUniqueLinesInNumberOrderToASubscriber)
{
    const unsigned before = tarvex::log::lineCount();
    std::vector<unsigned> delivered;
    const int id = tarvex::log::subscribe(
        [&delivered](const QString& line) { delivered.push_back(kLine.match(line).captured(1).toUInt()); });
    const int threads = 8, perThread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                LOG << QStringLiteral("thread %1 line %2 padding padding").arg(t).arg(i);
        });
    for (auto& w : workers)
        w.join();
    tarvex::log::unsubscribe(id);

    ASSERT_EQ(delivered.size(), size_t(threads * perThread));
    for (size_t i = 0; i < delivered.size(); ++i)
        EXPECT_EQ(delivered[i], before + 1 + i);
    std::set<unsigned> numbers;
    for (const QString& line : fileLines()) {
        const auto m = kLine.match(line);
        ASSERT_TRUE(m.hasMatch()) << "torn line: " << line.toStdString();
        EXPECT_TRUE(numbers.insert(m.captured(1).toUInt()).second) << line.toStdString();
    }
    EXPECT_EQ(*numbers.rbegin(), before + threads * perThread);
}

// A text that quotes a line break (a file's name may hold one) stays one line of the file: no
// logged text can pass for an entry of its own.
TEST(LogCore, EveryEntryIsOneLineOfTheFile)
{
    const QString breaks[] = {QStringLiteral("\n"), QStringLiteral("\r"), QStringLiteral("\r\n"), QStringLiteral("\v"),
        QStringLiteral("\f"), QString(QChar(0x85)), QString(QChar(QChar::LineSeparator)),
        QString(QChar(QChar::ParagraphSeparator))};
    for (const QString& lineBreak : breaks) {
        SCOPED_TRACE(lineBreak.toUtf8().toHex().toStdString());
        const int before = fileLines().size();
        const QString written = tarvex::log::write(
            QStringLiteral("Cannot read x") + lineBreak + QStringLiteral("99 (00:00:00.000) : Done"));
        const QStringList lines = fileLines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.last(), written);
        EXPECT_FALSE(written.contains(lineBreak.back()));
        const auto parsed = kLine.match(lines.last());
        ASSERT_TRUE(parsed.hasMatch());
        EXPECT_TRUE(parsed.captured(3).startsWith(QStringLiteral("Cannot read x\\")));
    }
}

// The file holds no raw control byte but the line feed ending each entry: a terminal showing
// it runs no escape sequence a logged text brings (another program's words, a file's name),
// and each control character reads as an escape of it. A character that turns the direction
// text reads in, or that a text document takes for a break or a frame, is marked the same way.
TEST(LogCore, FileHoldsEveryCharacterAsAVisibleEscape)
{
    struct Case
    {
        const char* name;
        QString text;
        QString written;
    };
    const Case cases[] = {
        {"escape sequence",
            QStringLiteral("\x1b[2J\x1b]0;title\x07"
                           "Done"),
            QStringLiteral("\\x1b[2J\\x1b]0;title\\x07Done")},
        {"tab, new line, return", QStringLiteral("a\tb\nc\rd"), QStringLiteral("a\\tb\\nc\\rd")},
        {"nul and delete", QString(QChar(0)) + QStringLiteral("x\x7f"), QStringLiteral("\\x00x\\x7f")},
        {"C1: next line and control sequence introducer",
            QStringLiteral("a") + QChar(0x85) + QChar(0x9b) + QStringLiteral("31m"), QStringLiteral("a\\x85\\x9b31m")},
        {"line and paragraph separators", QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b") + QChar(0x2029),
            QStringLiteral("a\\u{2028}b\\u{2029}")},
        {"direction overrides and isolates",
            QStringLiteral("scan") + QChar(0x202E) + QStringLiteral("gpj.exe") + QChar(0x2066) + QChar(0x200F) +
                QChar(0x061C),
            QStringLiteral("scan\\u{202E}gpj.exe\\u{2066}\\u{200F}\\u{061C}")},
        {"frame marks, object mark, noncharacters",
            QString(QChar(0xFDD0)) + QChar(0xFDD1) + QChar(0xFFFC) + QChar(0xFFFF),
            QStringLiteral("\\u{FDD0}\\u{FDD1}\\u{FFFC}\\u{FFFF}")},
        {"invisible characters beyond the first plane and a lone surrogate half",
            QStringLiteral("flag") + QString::fromUcs4(U"\U000E0041") + QChar(0xD800) + QStringLiteral("x"),
            QStringLiteral("flag\\u{E0041}\\u{D800}x")},
        {"words of any script stay as they are, joiners and backslashes too",
            QString::fromUtf8("\xc3\xa4rger \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xe2\x80\x8c\xe2\x80\x8d "
                              "\xf0\x9f\x98\x80 C:\\temp \\u{2028}"),
            QString::fromUtf8("\xc3\xa4rger \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xe2\x80\x8c\xe2\x80\x8d "
                              "\xf0\x9f\x98\x80 C:\\temp \\u{2028}")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = readFile("logger.txt").size();
        const QString line = tarvex::log::write(c.text);
        const std::string bytes = readFile("logger.txt").substr(before);
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back(), '\n');
        for (size_t i = 0; i + 1 < bytes.size(); ++i) {
            const auto b = static_cast<unsigned char>(bytes[i]);
            EXPECT_FALSE(b < 0x20 || b == 0x7f) << "raw control byte " << int(b) << " at " << i;
            // C1 controls in UTF-8: C2 80 to C2 9F.
            EXPECT_FALSE(b == 0xc2 && static_cast<unsigned char>(bytes[i + 1]) <= 0x9f) << "raw C1 control at " << i;
        }
        const auto parsed = kLine.match(QString::fromUtf8(bytes.data(), int(bytes.size() - 1)));
        ASSERT_TRUE(parsed.hasMatch()) << bytes;
        EXPECT_EQ(parsed.captured(3), c.written);
        EXPECT_EQ(QString::fromUtf8(bytes.data(), int(bytes.size() - 1)), line);
    }
}

// A process started with its standard output and error closed: the log's file takes neither
// descriptor, so what is printed later, or the streams put back, stays apart from the log.
TEST(LogCore, FileIsNotOpenedOnTheStandardDescriptors)
{
    tarvex::test::expectInFreshProcess([] {
        const int before = fileLines().size();
        const int out = ::dup(STDOUT_FILENO), err = ::dup(STDERR_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        tarvex::log::write(QStringLiteral("first line, the standard descriptors closed"));
        // The streams put back (as a program does once its start is over), then printed to.
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        std::fputs("printed on standard output\n", stdout);
        std::fflush(stdout);
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, "written on standard error\n", 26);
        tarvex::log::write(QStringLiteral("second line"));
        const QStringList lines = fileLines();
        const bool ok = lines.size() == before + 2 &&
                        lines[before].endsWith(QStringLiteral(" : first line, the standard descriptors closed")) &&
                        lines[before + 1].endsWith(QStringLiteral(" : second line"));
        if (!ok)
            std::fprintf(stderr, "logger.txt holds:\n%s\n", lines.join(QLatin1Char('\n')).toUtf8().constData());
        return ok;
    });
}
