#include "shell/MsgLogger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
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
    // A line is words, shown as written and on one line of the pane: it may hold a file's name
    // or the reader program's text, and neither may pass for markup, start a line that looks
    // like one of the log's own, or read other than it is. The log gives every line plain
    // (tarvex::log::plainLine); marking it again here keeps the pane so whatever hands it a
    // line. (QTextEdit::append would take text with a tag in it for HTML, and insertText starts
    // a new block at a frame mark, U+FDD0 and U+FDD1.)
    const QString text = tarvex::log::plainLine(line);
    QTextCursor end(textEdit->document());
    end.movePosition(QTextCursor::End);
    if (!textEdit->document()->isEmpty())
        end.insertBlock();
    end.insertText(text);
    QScrollBar* bar = textEdit->verticalScrollBar();
    bar->setValue(bar->maximum());
}
