#include "BrainOracle.h"

#include "support/TestEnvironment.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include <cstdio>

namespace braintest {

QJsonObject oracle(const QString& command, const QJsonObject& request)
{
    QProcess python;
    python.start(QString::fromLatin1(tarvex::test::kDebianPython),
                 {QStringLiteral(TARVEX_BRAIN_ORACLE), command,
                  QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact))});
    if (!python.waitForFinished(300000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        fprintf(stderr, "brain oracle failed: %s\n", python.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

bool writeRaw(const QString& path, const void* data, size_t bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(static_cast<const char*>(data), qint64(bytes)) == qint64(bytes);
}

std::vector<int8_t> readInt8(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    return std::vector<int8_t>(all.begin(), all.end());
}

} // namespace braintest
