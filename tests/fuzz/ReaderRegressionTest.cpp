// Every input a fuzz target found a fault with, kept under cases/<target>/, run again through
// the same harness: the reader must give a complete object, or null with a log line, and
// throw nothing (the sanitizers of this build watch for the rest).
#include "FuzzTargetTable.h"
#include "LoaderTestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

// cases/ holds faults of our own code, mended; contained/ faults inside the image and mesh
// libraries, which the reader program keeps away from the workstation (this test runs the
// readers as the workstation does, through the program). The fuzz pass seeds its targets with
// cases/ only: a contained fault still ends an in-process target.
TEST(FuzzRegression, EveryKeptInputKeepsTheReaderContract)
{
    loadertest::LogCapture log;
    for (const char* kept : {TARVEX_FUZZ_CASES, TARVEX_FUZZ_CONTAINED}) {
        const QDir cases(QString::fromLatin1(kept));
        SCOPED_TRACE(kept);
        ASSERT_TRUE(cases.exists());
        QStringList known;
        for (const auto& target : kFuzzTargets) {
            known << QString::fromLatin1(target.name);
            const QDir folder(cases.filePath(QString::fromLatin1(target.name)));
            for (const QString& name : folder.entryList(QDir::Files, QDir::Name)) {
                SCOPED_TRACE(std::string(target.name) + "/" + name.toStdString());
                QFile f(folder.filePath(name));
                ASSERT_TRUE(f.open(QIODevice::ReadOnly));
                const QByteArray bytes = f.readAll();
                const std::string fault =
                    fuzzharness::exerciseReader(target, reinterpret_cast<const uint8_t*>(bytes.constData()),
                        size_t(bytes.size()), QDir::current().absoluteFilePath(QStringLiteral("replay")));
                EXPECT_EQ(fault, "");
            }
        }
        // A case kept under a name that is no target would never run.
        for (const QString& sub : cases.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            EXPECT_TRUE(known.contains(sub)) << sub.toStdString();
    }
}
