#include "shell/MsgLogger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QScrollBar>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>

MsgLogger* MsgLogger::instance = nullptr;
uint32_t& MsgLogger::NumOfMsg = tarvex::log::lineCounter;

MsgLogger::MsgLogger(QWidget* parent)
    : QWidget(parent)
{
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

    instance = this;
    subscription = tarvex::log::subscribe([this](const QString& line) { receive(line); });
    LOG.setLogger(this);
}

MsgLogger::~MsgLogger()
{
    // Once unsubscribe() returns no thread can reach this window any more; lines already
    // posted to it are dropped by Qt with the object.
    tarvex::log::unsubscribe(subscription);
    if (LOG.getLogger() == this)
        LOG.setLogger(nullptr);
    if (instance == this)
        instance = nullptr;
}

MsgLogger* MsgLogger::getInstance() { return instance; }

void MsgLogger::output(const QString& text) { tarvex::log::write(text); }

void MsgLogger::receive(const QString& line)
{
    if (QThread::currentThread() == thread()) {
        appendToPane(line);
        return;
    }
    // Posted under the log lock, which keeps the window alive until the post is done.
    QMetaObject::invokeMethod(
        this, [this, line] { appendToPane(line); }, Qt::QueuedConnection);
}

void MsgLogger::appendToPane(const QString& line)
{
    textEdit->append(line);
    QScrollBar* bar = textEdit->verticalScrollBar();
    bar->setValue(bar->maximum());
}
