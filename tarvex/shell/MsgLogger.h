#pragma once

#include "TarvexExport.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <fstream>
#include <string>

class QTextEdit;
class QVBoxLayout;

// The log window: a read-only pane plus the file "logger.txt" in the working directory.
// Every line reads "<n> (hh:mm:ss.zzz) : <text>", numbered from 1 per process, appended to
// the file as UTF-8 and flushed at once.
//
// output() may be called from any thread. Numbering and the file write happen under one
// lock, so every file line is whole and every number unique; the pane is touched only on
// the GUI thread (lines from other threads are queued to it).
//
// There is one log window per process. Its destructor clears MsgLogger::instance and the
// target of LOG, so logging after it is gone goes nowhere instead of into freed memory.
class TARVEX_EXPORT MsgLogger : public QWidget
{
    Q_OBJECT
public:
    explicit MsgLogger(QWidget* parent = nullptr);
    ~MsgLogger() override;

    void output(const QString& text);

    static MsgLogger* getInstance();

    static MsgLogger* instance;
    static uint32_t NumOfMsg;

private:
    friend class Logger;
    // Numbers the line and writes it to the file; the caller holds the log lock.
    QString writeLineLocked(const QString& text);
    // Queues the line to the pane when called off the window's thread and returns false;
    // returns true when the caller (on the window's thread) should append it itself.
    bool postUnlessGuiThreadLocked(const QString& line);
    void appendToPane(const QString& line);

    QVBoxLayout* verticalLayout = nullptr;
    QTextEdit* textEdit = nullptr;
    std::ofstream file;
};

// Stream front end over MsgLogger: every `<<` writes one whole line. With no target (before
// the log window exists or after it is destroyed) a line goes nowhere.
class TARVEX_EXPORT Logger
{
public:
    Logger();
    ~Logger();
    Logger& operator=(const Logger& other);

    Logger& operator<<(const char* s);
    Logger& operator<<(const std::string& s);
    Logger& operator<<(const QString& s);
    Logger& operator<<(double x);

    void setLogger(MsgLogger* logger);
    MsgLogger* getLogger();

private:
    friend class MsgLogger;
    MsgLogger* target = nullptr;
};

// The process-wide log stream used by the library and every plug-in.
TARVEX_EXPORT extern Logger LOG;
