#include "log/Log.h"

#include <QByteArray>
#include <QTime>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

Logger LOG;

namespace tarvex::log {

uint32_t lineCounter = 0;

namespace {

    struct State
    {
        // Recursive, so that a subscriber that logs after all (against its contract) cannot
        // deadlock the process.
        std::recursive_mutex mutex;
        // Close-on-exec ("e"): the programs the workstation starts get no way to write here.
        std::FILE* file = nullptr;
        bool fileTried = false;
        std::map<int, Subscriber> subscribers;
        std::function<void(const QString&)> forward;
        int nextId = 1;
    };

    // Appended to, close-on-exec (the programs the workstation starts get no way to write
    // here), and never on descriptors 0 to 2: in a process started with one of them closed the
    // file would take it, and what is printed, or the standard streams put back over it, would
    // go into the log or take the log's lines elsewhere.
    std::FILE* openLogFile()
    {
        int fd = ::open("logger.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0 && fd <= STDERR_FILENO) {
            const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(fd);
            fd = above;
        }
        if (fd < 0)
            return nullptr;
        std::FILE* file = ::fdopen(fd, "a");
        if (!file)
            ::close(fd);
        return file;
    }

    // Never destroyed: loader threads and static destructors may log late in the process's end.
    State& state()
    {
        static State* s = new State;
        return *s;
    }

    bool shownAsEscape(char32_t c)
    {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
        case QChar::Other_Surrogate:
            return true;
        case QChar::Other_Format:
            return c != 0x200C && c != 0x200D;
        default:
            return QChar::isNonCharacter(c) || c == QChar::ObjectReplacementCharacter;
        }
    }

    void appendEscape(QString& out, char32_t c)
    {
        switch (c) {
        case '\t':
            out += QLatin1String("\\t");
            return;
        case '\n':
            out += QLatin1String("\\n");
            return;
        case '\r':
            out += QLatin1String("\\r");
            return;
        default:
            break;
        }
        if (c < 0x100)
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        else
            out += QStringLiteral("\\u{%1}").arg(
                QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0')));
    }

} // namespace

QString plainLine(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        char32_t c = text[i].unicode();
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (pair)
            c = QChar::surrogateToUcs4(text[i], text[i + 1]);
        if (shownAsEscape(c))
            appendEscape(out, c);
        else if (pair)
            out.append(text[i]).append(text[i + 1]);
        else
            out.append(text[i]);
        if (pair)
            ++i;
    }
    return out;
}

QString write(const QString& text)
{
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.forward) {
        s.forward(text);
        return text;
    }
    ++lineCounter;
    // One entry is one line of the file, whatever it quotes (a file name may hold a line break
    // or an escape sequence): no text can pass for a line of its own or act on a terminal.
    const QString oneLine = plainLine(text);
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    // Filling the text last keeps a "%1" inside the message as it is.
    const QString line = QStringLiteral("%1 (%2) : %3").arg(lineCounter).arg(time).arg(oneLine);
    if (!s.fileTried) {
        s.fileTried = true;
        s.file = openLogFile();
    }
    if (s.file) {
        const QByteArray utf8 = line.toUtf8();
        std::fwrite(utf8.constData(), 1, size_t(utf8.size()), s.file);
        std::fputc('\n', s.file);
        std::fflush(s.file);
    }
    for (const auto& [id, subscriber] : s.subscribers)
        subscriber(line);
    return line;
}

void forwardTo(std::function<void(const QString& text)> forward)
{
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.forward = std::move(forward);
}

uint32_t lineCount()
{
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    return lineCounter;
}

int subscribe(Subscriber subscriber)
{
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    const int id = s.nextId++;
    s.subscribers.emplace(id, std::move(subscriber));
    return id;
}

void unsubscribe(int id)
{
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.subscribers.erase(id);
}

} // namespace tarvex::log

Logger::Logger() = default;
Logger::~Logger() = default;

Logger& Logger::operator=(const Logger& other)
{
    if (this != &other) {
        MsgLogger* t = const_cast<Logger&>(other).getLogger();
        setLogger(t);
    }
    return *this;
}

Logger& Logger::operator<<(const QString& s)
{
    tarvex::log::write(s);
    return *this;
}

Logger& Logger::operator<<(const char* s) { return *this << (s ? QString::fromUtf8(s) : QString()); }

Logger& Logger::operator<<(const std::string& s)
{
    // Up to the first NUL, as a C string would read.
    return *this << QString::fromUtf8(s.c_str(), static_cast<int>(std::strlen(s.c_str())));
}

Logger& Logger::operator<<(double x) { return *this << QStringLiteral("%1").arg(x, 0, 'g', -1); }

void Logger::setLogger(MsgLogger* logger)
{
    std::lock_guard<std::recursive_mutex> lock(tarvex::log::state().mutex);
    target = logger;
}

MsgLogger* Logger::getLogger()
{
    std::lock_guard<std::recursive_mutex> lock(tarvex::log::state().mutex);
    return target;
}
