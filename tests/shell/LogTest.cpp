#include "log/Log.h"
#include "scene/io/reader/ReaderProcess.h"
#include "shell/MsgLogger.h"
#include "support/FreshProcess.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QRegularExpression>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextDocument>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

using tarvex::test::readFile;

namespace {

const QRegularExpression kLine(QStringLiteral(R"(^(\d+) \((\d\d:\d\d:\d\d\.\d\d\d)\) : (.*)$)"));

QStringList fileLines()
{
    QString text = QString::fromUtf8(QByteArray::fromStdString(readFile("logger.txt")));
    QStringList lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

struct Parsed
{
    unsigned number;
    QString text;
};

Parsed parse(const QString& line)
{
    const auto m = kLine.match(line);
    EXPECT_TRUE(m.hasMatch()) << line.toStdString();
    return {m.captured(1).toUInt(), m.captured(3)};
}

QTextEdit* paneOf(MsgLogger& log) { return log.findChild<QTextEdit*>(QStringLiteral("textEdit")); }

// The pane's lines as its document holds them: one block each, the characters as they stand
// (a line separator inside a block stays one).
QStringList paneBlocks(MsgLogger& log)
{
    QStringList blocks;
    for (QTextBlock b = paneOf(log)->document()->begin(); b.isValid(); b = b.next())
        blocks << b.text();
    return blocks;
}

// Whether `text` holds a character that breaks a line where it is shown, starts a frame or an
// object in a text document, acts on a terminal or turns the direction text reads in.
bool breaksALine(const QString& text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator ||
            c == QChar(0xFDD0) || c == QChar(0xFDD1) || c == QChar::ObjectReplacementCharacter || c == QChar(0x202E))
            return true;
    return false;
}

} // namespace

// Numbering starts per process, not per file, whatever order the tests run in.
TEST(Log, FirstLineOfProcessIsOneAndFollowsEarlierRuns)
{
    tarvex::test::expectInFreshProcess([] {
        {
            std::ofstream earlier("logger.txt");
            earlier << "7 (10:00:00.000) : from an earlier run\n";
        }
        MsgLogger log;
        LOG << "first";
        const QStringList lines = fileLines();
        std::fprintf(stderr, "%s\n", qPrintable(lines.join(QLatin1Char('|'))));
        return lines.size() == 2 && lines[0] == QStringLiteral("7 (10:00:00.000) : from an earlier run") &&
               parse(lines[1]).number == 1u && parse(lines[1]).text == QStringLiteral("first");
    });
}

TEST(Log, FormSettings)
{
    MsgLogger log;
    EXPECT_EQ(log.objectName(), QStringLiteral("MsgLogger"));
    EXPECT_EQ(log.windowTitle(), QStringLiteral("MsgLogger"));
    EXPECT_EQ(log.size(), QSize(731, 157));
    QTextEdit* pane = paneOf(log);
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->isReadOnly());
    EXPECT_FALSE(pane->document()->isUndoRedoEnabled());
    EXPECT_EQ(MsgLogger::getInstance(), &log);
    EXPECT_EQ(LOG.getLogger(), &log);
}

TEST(Log, TextsOfEachArgumentKind)
{
    MsgLogger log;
    const std::string withNul("ab\0cd", 5);
    const char* nullText = nullptr;

    struct Case
    {
        const char* name;
        std::function<void()> write;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"c string", [] { LOG << "Unsupported File"; }, QStringLiteral("Unsupported File")},
        {"utf-8 c string", [] { LOG << "\xc3\xa4rger"; }, QString::fromUtf8("\xc3\xa4rger")},
        {"std::string stops at NUL", [&] { LOG << withNul; }, QStringLiteral("ab")},
        {"null c string", [&] { LOG << nullText; }, QString()},
        {"QString keeps %1", [] { LOG << QStringLiteral("100%1 sure"); }, QStringLiteral("100%1 sure")},
        {"double 0.1", [] { LOG << 0.1; }, QStringLiteral("0.1")},
        {"double 0.5", [] { LOG << 0.5; }, QStringLiteral("0.5")},
        {"double one million", [] { LOG << 1e6; }, QStringLiteral("1e+06")},
        {"double 1234567", [] { LOG << 1234567.0; }, QStringLiteral("1.23457e+06")},
        {"double -2.5", [] { LOG << -2.5; }, QStringLiteral("-2.5")},
    };
    for (const Case& c : cases) {
        const unsigned before = MsgLogger::NumOfMsg;
        c.write();
        const QStringList lines = fileLines();
        const Parsed p = parse(lines.last());
        EXPECT_EQ(p.number, before + 1) << c.name;
        EXPECT_EQ(p.text, c.expected) << c.name;
    }
    // An empty text still makes a whole line ending in the colon and a blank.
    EXPECT_TRUE(fileLines()[fileLines().size() - 7].endsWith(QStringLiteral(") : ")));
}

TEST(Log, ChainedTextsAreConsecutiveLines)
{
    MsgLogger log;
    const unsigned before = MsgLogger::NumOfMsg;
    LOG << "a" << std::string("b");
    const QStringList lines = fileLines();
    const Parsed a = parse(lines[lines.size() - 2]);
    const Parsed b = parse(lines[lines.size() - 1]);
    EXPECT_EQ(a.number, before + 1);
    EXPECT_EQ(a.text, QStringLiteral("a"));
    EXPECT_EQ(b.number, before + 2);
    EXPECT_EQ(b.text, QStringLiteral("b"));
}

TEST(Log, PaneShowsEveryLineAndJumpsToTheNewest)
{
    MsgLogger log;
    log.resize(300, 80);
    log.show();
    for (int i = 0; i < 60; ++i)
        log.output(QStringLiteral("line %1").arg(i));
    QApplication::processEvents();
    QTextEdit* pane = paneOf(log);
    QScrollBar* bar = pane->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(0);
    log.output(QStringLiteral("newest"));
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(pane->toPlainText().endsWith(QStringLiteral(" : newest")));
    EXPECT_EQ(pane->document()->blockCount(), 61);
}

TEST(Log, LinesFromManyThreadsAreWholeAndUniquelyNumbered)
{
    MsgLogger log;
    const unsigned before = MsgLogger::NumOfMsg;
    const int threads = 8, perThread = 250;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i) {
                if (i % 2)
                    LOG << QStringLiteral("thread %1 line %2 padding padding padding").arg(t).arg(i);
                else
                    MsgLogger::getInstance()->output(QStringLiteral("thread %1 line %2").arg(t).arg(i));
            }
        });
    }
    for (auto& w : workers)
        w.join();
    QApplication::processEvents();

    const QStringList lines = fileLines();
    std::set<unsigned> numbers;
    int ours = 0;
    for (const QString& line : lines) {
        const auto m = kLine.match(line);
        ASSERT_TRUE(m.hasMatch()) << "torn line: " << line.toStdString();
        const unsigned n = m.captured(1).toUInt();
        if (n > before) {
            EXPECT_TRUE(numbers.insert(n).second) << "duplicate number " << n;
            ++ours;
        }
    }
    EXPECT_EQ(ours, threads * perThread);
    EXPECT_EQ(*numbers.rbegin(), before + threads * perThread);
    // The queued lines reached the pane on the GUI thread.
    EXPECT_EQ(paneOf(log)->document()->blockCount(), threads * perThread);
}

TEST(Log, LoggingAfterTheWindowIsGoneStillReachesTheFile)
{
    auto* log = new MsgLogger;
    LOG << "before";
    const unsigned count = MsgLogger::NumOfMsg;
    const int fileLinesBefore = fileLines().size();
    delete log;
    EXPECT_EQ(MsgLogger::getInstance(), nullptr);
    EXPECT_EQ(LOG.getLogger(), nullptr);
    LOG << "after" << 1.0 << std::string("x");
    EXPECT_EQ(MsgLogger::NumOfMsg, count + 3);
    const QStringList lines = fileLines();
    ASSERT_EQ(lines.size(), fileLinesBefore + 3);
    EXPECT_EQ(parse(lines[fileLinesBefore]).number, count + 1);
    EXPECT_EQ(parse(lines[fileLinesBefore]).text, QStringLiteral("after"));
    EXPECT_EQ(parse(lines.last()).text, QStringLiteral("x"));

    // A thread still logging while the window is destroyed neither crashes nor tears a line.
    auto* second = new MsgLogger;
    std::atomic<bool> stop {false};
    std::thread writer([&] {
        while (!stop)
            LOG << "racing";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    delete second;
    stop = true;
    writer.join();
    QApplication::processEvents();
    for (const QString& line : fileLines().mid(1))
        EXPECT_TRUE(kLine.match(line).hasMatch()) << line.toStdString();
}

// The log gives its file up for the whole process when it cannot open it, so this runs in a
// process of its own: in a shuffled order the other cases, which read the file, would find it
// gone.
TEST(Log, UnwritableFolderKeepsThePaneWorking)
{
    const std::string folder = tarvex::test::privateWorkingDirectory() + "/readonly";
    mkdir(folder.c_str(), 0555);
    // Root ignores the permission bits, so make the file name a folder instead.
    mkdir((folder + "/logger.txt").c_str(), 0755);
    tarvex::test::expectInFreshProcess([folder] {
        if (chdir(folder.c_str()) != 0)
            return false;
        MsgLogger log;
        LOG << "pane only";
        return paneOf(log)->toPlainText().endsWith(QStringLiteral(" : pane only"));
    });
}

// A line is shown as the words it holds, on one line of the pane: markup is not read as HTML
// (a file's name may hold any of it), and a character that would start a new line or a new
// frame of the document, stand for an object, run on a terminal or change how the text reads
// shows as a visible escape, so that nothing after it looks like a line of the log's own and a
// name reads as it is. What the pane shows is read back from its laid-out document.
TEST(Log, PaneShowsEachLineAsPlainTextOnOneLine)
{
    const QString forged = QStringLiteral("100 (12:00:01.000) : Saving DICOM Done!");
    struct Case
    {
        const char* name;
        QString text;
        QString shown;
    };
    const Case cases[] = {
        {"break tag", QStringLiteral("<br>Saving DICOM Done!"), QStringLiteral("<br>Saving DICOM Done!")},
        {"markup and an entity", QStringLiteral("<b>bold</b> &amp; <img src=\"x.png\">"),
            QStringLiteral("<b>bold</b> &amp; <img src=\"x.png\">")},
        {"a whole document", QStringLiteral("<html><body><p>one</p><p>two</p></body></html>"),
            QStringLiteral("<html><body><p>one</p><p>two</p></body></html>")},
        {"line separator", QStringLiteral("Saving DICOM") + QChar(QChar::LineSeparator) + QStringLiteral("Done!"),
            QStringLiteral("Saving DICOM\\u{2028}Done!")},
        {"paragraph separator", QStringLiteral("a") + QChar(QChar::ParagraphSeparator) + QStringLiteral("b"),
            QStringLiteral("a\\u{2029}b")},
        {"new line and return", QStringLiteral("a\nb\rc\r\nd"), QStringLiteral("a\\nb\\rc\\r\\nd")},
        {"next line, vertical tab, form feed", QStringLiteral("a") + QChar(0x85) + QStringLiteral("b\vc\fd"),
            QStringLiteral("a\\x85b\\x0bc\\x0cd")},
        {"beginning of a frame", QStringLiteral("x.dcm") + QChar(0xFDD0) + forged,
            QStringLiteral("x.dcm\\u{FDD0}") + forged},
        {"end of a frame", QStringLiteral("x.dcm") + QChar(0xFDD1) + forged, QStringLiteral("x.dcm\\u{FDD1}") + forged},
        {"object replacement", QStringLiteral("x") + QChar(0xFFFC) + QStringLiteral(".dcm"),
            QStringLiteral("x\\u{FFFC}.dcm")},
        {"escape", QStringLiteral("\x1b[2K\rSaving DICOM Done!"), QStringLiteral("\\x1b[2K\\rSaving DICOM Done!")},
        {"right-to-left override", QStringLiteral("scan") + QChar(0x202E) + QStringLiteral("mcd.exe"),
            QStringLiteral("scan\\u{202E}mcd.exe")},
        {"line separator in a name", QStringLiteral("Cannot read /data/a") + QChar(QChar::LineSeparator) + forged,
            QStringLiteral("Cannot read /data/a\\u{2028}") + forged},
    };
    MsgLogger log;
    // Wide enough that no line wraps: every line of the pane is one line of the window.
    log.resize(1600, 400);
    log.show();
    log.output(QStringLiteral("first"));
    QTextDocument* document = paneOf(log)->document();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = document->blockCount();
        log.output(c.text);
        QApplication::processEvents();
        EXPECT_EQ(document->blockCount(), before + 1) << paneBlocks(log).join(QLatin1Char('|')).toStdString();
        const QTextBlock block = document->findBlockByNumber(before);
        EXPECT_EQ(parse(block.text()).text, c.shown);
        EXPECT_FALSE(breaksALine(block.text()));
        document->documentLayout()->blockBoundingRect(block);
        ASSERT_NE(block.layout(), nullptr);
        EXPECT_EQ(block.layout()->lineCount(), 1);
    }
}

// The reader program's words (ReaderStandIn.cpp, "words"): a line it logs (as a line for the
// user, unmarked) or prints (marked as the program's output) with a break tag, a line
// separator, a frame mark or an escape sequence in it shows in the pane on one line, and no
// line of the pane starts with its words as if they were the log's own time and level.
TEST(Log, ReaderProgramWordsShowOnOneLine)
{
    MsgLogger log;
    // What "logger.txt" gets: the same lines, before the pane sees them.
    std::mutex fileLinesMutex;
    QStringList fileLines;
    const int id = tarvex::log::subscribe([&](const QString& line) {
        std::lock_guard<std::mutex> lock(fileLinesMutex);
        fileLines << line;
    });
    const QByteArray reader = qgetenv("TARVEX_READER");
    qputenv("TARVEX_READER", TARVEX_READER_STANDIN);
    qputenv("TARVEX_STANDIN", "words");
    readerio::Job job;
    job.dicom.folder = "/nonexistent";
    const readerio::RunEnd end = readerio::runReader(job, -1, nullptr, {});
    qunsetenv("TARVEX_STANDIN");
    qputenv("TARVEX_READER", reader);
    EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Finished) << end.why.toStdString();
    tarvex::log::unsubscribe(id);
    QApplication::processEvents();
    for (const QString& line : fileLines)
        EXPECT_FALSE(breaksALine(line)) << line.toStdString();

    const QString logged, printed = QStringLiteral("The reader program wrote: ");
    QStringList words;
    for (const QString& block : paneBlocks(log)) {
        EXPECT_TRUE(kLine.match(block).hasMatch()) << block.toStdString();
        EXPECT_FALSE(breaksALine(block)) << block.toStdString();
        if (block.contains(QStringLiteral("Done!")))
            words << parse(block).text;
    }
    // The program's channel and its output are read side by side: in either order.
    words.sort();
    QStringList expected = {
        logged + QStringLiteral("<br>Saving DICOM Done!"),
        logged + QStringLiteral("Saving DICOM\\u{2028}Done!"),
        logged + QStringLiteral("Saving DICOM\\u{FDD0}100 (12:00:01.000) : Saving DICOM Done!"),
        logged + QStringLiteral("\\x1b[2JSaving DICOM Done!"),
        printed + QStringLiteral("<br>Saving DICOM Done!"),
        printed + QStringLiteral("Saving DICOM\\u{2028}Done!"),
        printed + QStringLiteral("Saving DICOM\\u{FDD0}100 (12:00:01.000) : Saving DICOM Done!"),
        printed + QStringLiteral("\\x1b[2JSaving DICOM Done!"),
    };
    expected.sort();
    EXPECT_EQ(words, expected) << words.join(QLatin1Char('\n')).toStdString();
}
