/*
 * Produces reference label volumes by running the segmentation oracle script as a child process.
 * voxels() flattens an ITK image buffer into a vector. oracle() writes such a vector to a raw
 * int16 file and passes the operation, the shape, the output path and any extra parameters on the
 * command line. It then waits for the interpreter and reads back an output file of the same voxel
 * count. Each call uses freshly tagged file names, so separate calls never share files.
 */
#include "SegmentationOracle.h"

#include "support/TestEnvironment.h"

#include <itkImage.h>

#include <QProcess>
#include <QUuid>

#include <cstdio>
#include <fstream>

namespace segtest {

std::vector<short> voxels(const VolumeImagePointer& image)
{
    // The largest possible region covers the whole buffer, so a 12x10x8 image gives 960 shorts.
    const size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
    const short* p = image->GetBufferPointer();
    return std::vector<short>(p, p + n);
}

std::vector<short> oracle(
    const QString& op, const std::vector<short>& values, int nx, int ny, int nz, const QStringList& parameters)
{
    // A new UUID in both names keeps repeated or parallel calls from reading each other's files.
    const QString tag = QUuid::createUuid().toString(QUuid::Id128);
    const QString in = QStringLiteral("oracle-in-%1.raw").arg(tag);
    const QString out = QStringLiteral("oracle-out-%1.raw").arg(tag);
    {
        std::ofstream f(in.toStdString(), std::ios::binary);
        f.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(short)));
    }
    QStringList args {QStringLiteral(TARVEX_SEGMENTATION_ORACLE), op, in, QString::number(nx), QString::number(ny),
        QString::number(nz), out};
    args += parameters;
    QProcess python;
    python.start(QString::fromLatin1(tarvex::test::kDebianPython), args);
    // Waits at most 300000 ms; a timeout, a crash or a non-zero exit code all give an empty
    // vector.
    if (!python.waitForFinished(300000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        fprintf(stderr, "oracle failed: %s\n", python.readAllStandardError().constData());
        return {};
    }
    // Exactly as many shorts are read back as were sent; a shorter file makes read fail and the
    // result is empty.
    std::vector<short> result(values.size());
    std::ifstream f(out.toStdString(), std::ios::binary);
    if (!f.read(reinterpret_cast<char*>(result.data()), std::streamsize(result.size() * sizeof(short))))
        return {};
    std::remove(in.toStdString().c_str());
    std::remove(out.toStdString().c_str());
    return result;
}

} // namespace segtest
