#pragma once

#include "TarvexExport.h"
#include "log/Log.h"

#include <QString>
#include <QWidget>

#include <cstdint>

class QTextEdit;
class QVBoxLayout;

// The log window: a read-only pane showing every line of the process log (log/Log.h)
// from its construction on, each as plain text on one line of its own (no markup is read; a
// line break, a control character or a mark that changes how text reads shows as the escape
// tarvex::log::plainLine writes for it). The numbering and the file "logger.txt" belong to the log itself,
// so lines logged before or without a window still reach the file.
//
// output() may be called from any thread; it logs through the log (numbered and written
// there). The pane is touched only on the window's thread: lines logged on other threads are
// queued to it.
//
// There is one log window per process. It sets itself as MsgLogger::instance and as the window
// of LOG; its destructor clears both and stops receiving lines before it goes.
class TARVEX_EXPORT MsgLogger : public QWidget
{
    Q_OBJECT
public:
    explicit MsgLogger(QWidget* parent = nullptr);
    ~MsgLogger() override;

    void output(const QString& text);

    static MsgLogger* getInstance();

    static MsgLogger* instance;
    // The number of lines the process has logged (tarvex::log::lineCount), read-only in use.
    static uint32_t& NumOfMsg;

private:
    // Called by the log under its lock, on the logging thread.
    void receive(const QString& line);
    void appendToPane(const QString& line);

    QVBoxLayout* verticalLayout = nullptr;
    QTextEdit* textEdit = nullptr;
    int subscription = 0;
};
