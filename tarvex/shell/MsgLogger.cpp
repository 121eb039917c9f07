#include "shell/MsgLogger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QScrollBar>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>

#include <cstring>
#include <mutex>

MsgLogger* MsgLogger::instance = nullptr;
uint32_t MsgLogger::NumOfMsg = 0;
Logger LOG;

namespace {
// One lock for the counter, the file, the instance pointer and LOG's target: a line is
// numbered and written as one step, and a window being destroyed cannot be written to.
std::mutex& logMutex()
{
    static std::mutex m;
    return m;
}
} // namespace

MsgLogger::MsgLogger(QWidget* parent)
    : QWidget(parent)
{
    file.open("logger.txt", std::ios::out | std::ios::app | std::ios::binary);
    {
        std::lock_guard<std::mutex> lock(logMutex());
        instance = this;
    }

    if (objectName().isEmpty())
        setObjectName(QStringLiteral("MsgLogger"));
    resize(731, 157);
    setWindowTitle(QCoreApplication::translate("MsgLogger", "MsgLogger"));
    verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    textEdit = new QTextEdit(this);
    textEdit->setObjectName(QStringLiteral("textEdit"));
    textEdit->setReadOnly(true);
    textEdit->setUndoRedoEnabled(false);
    textEdit->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    verticalLayout->addWidget(textEdit);

    LOG.setLogger(this);
}

MsgLogger::~MsgLogger()
{
    std::lock_guard<std::mutex> lock(logMutex());
    if (instance == this)
        instance = nullptr;
    if (LOG.target == this)
        LOG.target = nullptr;
    file.close();
}

MsgLogger* MsgLogger::getInstance()
{
    return instance;
}

QString MsgLogger::writeLineLocked(const QString& text)
{
    ++NumOfMsg;
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    // Filling the text last keeps a "%1" inside the message as it is.
    const QString line = QStringLiteral("%1 (%2) : %3").arg(NumOfMsg).arg(time).arg(text);
    if (file.is_open()) {
        const QByteArray utf8 = line.toUtf8();
        file.write(utf8.constData(), utf8.size());
        file.put('\n');
        file.flush();
    }
    return line;
}

void MsgLogger::output(const QString& text)
{
    bool onGuiThread = false;
    QString line;
    {
        std::lock_guard<std::mutex> lock(logMutex());
        line = writeLineLocked(text);
        onGuiThread = postUnlessGuiThreadLocked(line);
    }
    if (onGuiThread)
        appendToPane(line);
}

bool MsgLogger::postUnlessGuiThreadLocked(const QString& line)
{
    if (QThread::currentThread() == thread())
        return true;
    // Posted while the lock keeps the window alive; Qt drops events of a destroyed object.
    QMetaObject::invokeMethod(this, [this, line] { appendToPane(line); }, Qt::QueuedConnection);
    return false;
}

void MsgLogger::appendToPane(const QString& line)
{
    textEdit->append(line);
    QScrollBar* bar = textEdit->verticalScrollBar();
    bar->setValue(bar->maximum());
}

Logger::Logger() = default;
Logger::~Logger() = default;

Logger& Logger::operator=(const Logger& other)
{
    if (this != &other) {
        std::lock_guard<std::mutex> lock(logMutex());
        target = other.target;
    }
    return *this;
}

Logger& Logger::operator<<(const QString& s)
{
    MsgLogger* window = nullptr;
    QString line;
    {
        std::lock_guard<std::mutex> lock(logMutex());
        if (!target)
            return *this;
        line = target->writeLineLocked(s);
        if (target->postUnlessGuiThreadLocked(line))
            window = target;
    }
    // The window lives on this thread, so it cannot be destroyed between the lock and here.
    if (window)
        window->appendToPane(line);
    return *this;
}

Logger& Logger::operator<<(const char* s)
{
    return *this << (s ? QString::fromUtf8(s) : QString());
}

Logger& Logger::operator<<(const std::string& s)
{
    // Up to the first NUL, as a C string would read.
    return *this << QString::fromUtf8(s.c_str(), static_cast<int>(std::strlen(s.c_str())));
}

Logger& Logger::operator<<(double x)
{
    return *this << QStringLiteral("%1").arg(x, 0, 'g', -1);
}

void Logger::setLogger(MsgLogger* logger)
{
    std::lock_guard<std::mutex> lock(logMutex());
    target = logger;
}

MsgLogger* Logger::getLogger()
{
    std::lock_guard<std::mutex> lock(logMutex());
    return target;
}
