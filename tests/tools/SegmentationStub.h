#pragma once

// A stand-in for the outside segmentation program: "data/segment/program/mainapp.py" in the
// working directory, run by a "python" that is a link to Debian's python3 in a private bin
// folder put alone on PATH. The stub writes the bytes of its arguments (the script first), hex
// coded, as a JSON list to "argv.json" in the working directory, then sleeps `sleepSeconds`.
#include "support/TestEnvironment.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace segstub {

inline QString binFolder() { return QDir::current().absoluteFilePath(QStringLiteral("stub-bin")); }

// PATH holds only the private bin folder, with or without its "python".
inline bool installPython(bool withPython)
{
    QDir().mkpath(binFolder());
    const QString link = binFolder() + QStringLiteral("/python");
    QFile::remove(link);
    if (withPython && !QFile::link(QString::fromLatin1(tarvex::test::kDebianPython), link))
        return false;
    return qputenv("PATH", QFile::encodeName(binFolder()));
}

inline bool installScript(double sleepSeconds = 0)
{
    QDir().mkpath(QStringLiteral("data/segment/program"));
    QFile script(QStringLiteral("data/segment/program/mainapp.py"));
    if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = QByteArray("import json, os, sys, time\n"
                                       "with open('argv.json.part', 'w') as f:\n"
                                       "    json.dump([os.fsencode(a).hex() for a in sys.argv], f)\n"
                                       "os.replace('argv.json.part', 'argv.json')\n"
                                       "time.sleep(") +
                            QByteArray::number(sleepSeconds) + ")\n";
    return script.write(text) == text.size();
}

inline void removeScript() { QFile::remove(QStringLiteral("data/segment/program/mainapp.py")); }

inline void forgetLastRun() { QFile::remove(QStringLiteral("argv.json")); }

// The bytes of the arguments the stub received; false when it left no record.
inline bool lastArguments(QList<QByteArray>& out)
{
    QFile file(QStringLiteral("argv.json"));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    out.clear();
    for (const auto& v : QJsonDocument::fromJson(file.readAll()).array())
        out << QByteArray::fromHex(v.toString().toLatin1());
    return true;
}

} // namespace segstub
