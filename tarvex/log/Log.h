#pragma once

#include "TarvexExport.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

class MsgLogger;

// The process log without any window: every line reads "<n> (hh:mm:ss.zzz) : <text>", numbered
// from 1 per process, appended as UTF-8 to "logger.txt" in the working directory of the first
// line (opened then, kept open) and flushed at once. Qt Core only, so every layer can log.
//
// Any thread. Numbering, the file write and the hand-over to the subscribers happen under one
// lock, so every file line is whole, every number unique and a subscriber sees the lines in
// number order. Lines are written whether a log window exists or not; a file that cannot be
// opened is given up for the process and the lines still reach the subscribers.
namespace tarvex::log {

// Numbers `text`, writes it and hands the whole line to every subscriber; returns the line.
// The text is written as plainLine() gives it.
TARVEX_EXPORT QString write(const QString& text);

// `text` as one plain line that reads as it is, wherever it is shown (the file in a terminal,
// the log window): a logged text may quote a file's name or another program's words, and no
// character in it may start a line that passes for an entry of its own, act on a terminal, or
// change how the text around it reads. Each such character is replaced by a visible escape:
//   "\t", "\n", "\r"          tab, line feed, carriage return
//   "\x1b" (two hex digits)   every other control character: C0, DEL, C1 (U+0085 included)
//   "\u{2028}" (4 to 6 hex)  line and paragraph separators; format characters, which are
//                             invisible or turn the direction text reads in (U+202A-U+202E,
//                             U+2066-U+2069, U+200E, U+200F, U+061C, U+200B, U+FEFF, ...),
//                             save the zero-width (non-)joiners U+200C and U+200D that some
//                             scripts' words need; noncharacters (U+FDD0-U+FDEF, which a text
//                             document takes for frame marks, and U+nFFFE, U+nFFFF); U+FFFC,
//                             which stands for an embedded object; a lone surrogate half
// A backslash itself is left as it is, so the text of a message reads unchanged.
TARVEX_EXPORT QString plainLine(const QString& text);

// The number of lines this process has written (the number of the latest one).
TARVEX_EXPORT uint32_t lineCount();

// A subscriber receives each whole line on the thread that logged it, under the log lock: it
// must return quickly and must not subscribe or unsubscribe (a window posts the line to its
// own thread). subscribe() returns the id for unsubscribe(); after unsubscribe() returns, the
// subscriber is never called again.
using Subscriber = std::function<void(const QString& line)>;
TARVEX_EXPORT int subscribe(Subscriber subscriber);
TARVEX_EXPORT void unsubscribe(int id);

// For a helper program whose lines belong to the workstation's log (the reader program):
// from now on every line's text goes to `forward` instead, unnumbered, neither written to
// "logger.txt" nor handed to subscribers. Called once, before the first line.
TARVEX_EXPORT void forwardTo(std::function<void(const QString& text)> forward);

// The counter behind lineCount(), for MsgLogger::NumOfMsg; written under the log lock only.
TARVEX_EXPORT extern uint32_t lineCounter;

} // namespace tarvex::log

// Stream front end over the log: every `<<` writes one whole line (tarvex::log::write).
// getLogger() names the log window that shows the lines, null while there is none; the window
// sets it itself (setLogger) and clears it when destroyed.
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
    MsgLogger* target = nullptr;
};

// The process-wide log stream used by the library and every plug-in.
TARVEX_EXPORT extern Logger LOG;
