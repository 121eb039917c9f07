#include "scene/io/DicomSeriesReader.h"

#include "scene/io/DicomTags.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/DicomFileCheck.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/ProgressCommands.h"
#include "scene/io/VolumeReadSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "itkGDCMImageIO.h"
#include "itkGDCMSeriesFileNames.h"
#include "itkImageSeriesReader.h"
#include "itkMetaDataObject.h"

#include "gdcmDataSet.h"
#include "gdcmImageHelper.h"
#include "gdcmPhotometricInterpretation.h"
#include "gdcmPixelFormat.h"
#include "gdcmReader.h"
#include "gdcmRescaler.h"
#include "gdcmSerieHelper.h"
#include "gdcmTransferSyntax.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>

namespace {

using volio::FitReport;
using volio::Storage;
using FileList = std::vector<std::string>;

uint32_t le32(const unsigned char* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The cores this process may run on (its affinity mask), at least one.
size_t usableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return size_t(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Calls work(i) for every i below n, on this thread and a few others when there are enough
// items to share (at most one thread for each usable core). The files of a folder or series
// are independent, and each check of one mostly waits on the system; callers keep the results
// by index and use them in order afterwards, so what they report does not depend on the
// threads. The first exception a call throws is thrown here once all threads are done.
template <typename Work> void forEachIndex(size_t n, const Work& work)
{
    constexpr size_t kItemsPerThread = 8; // fewer: starting a thread costs more than it saves
    constexpr size_t kMaxThreads = 8;
    std::atomic<size_t> next {0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto run = [&] {
        for (size_t i = next++; i < n; i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failureLock);
                if (!failure)
                    failure = std::current_exception();
                next = n;
            }
        }
    };
    const size_t helpers = std::min({usableCores(), kMaxThreads, n / kItemsPerThread + 1}) - 1;
    std::vector<std::thread> threads;
    try {
        for (size_t t = 0; t < helpers; ++t)
            threads.emplace_back(run);
    } catch (const std::system_error&) {
        // No thread to spare: this one does what the others do not take.
    }
    run();
    for (std::thread& thread : threads)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
}

// The folder the library scans for series: `folder` itself when every file of it passes the
// structure walk (DicomFileCheck.h), else a private folder of links to the files that do. The
// library's scan reads every file of a folder and cannot be told to pass one over; a file it
// would abort on, or one that asks it for gigabytes, is left out that way with one line naming
// it, so notes or index files beside the slices refuse nothing. A series that lost a file so
// (a slice cut short by an interrupted copy) is not read at all: a volume with a slice missing
// would look whole. The file names the scan gives back are mapped to `folder` with realFile().
//
// When the positions do not order a series' slices (one missing, two alike along the normal,
// ...), the library orders them by Instance Number, and reads the number of a slice that has
// none as whatever its memory holds: its sort then runs off the list. Whether a slice has one
// and which slices form a series is what the library's own scan makes of the files, which can
// differ from the walk (an element that swallows the next ones, a UID the library reads
// shorter): so after the walk the library's scan is run on what is left, and a slice it sees
// without a number in a series of several is left out the same way. So is a slice whose pixels
// that scan reads as single bits marked signed, whose rescale slope and intercept map its
// pixels to a narrower type than their own (a few bits stored), or whose Photometric
// Interpretation the library does not know or gives another number of samples a pixel than
// Samples per Pixel: the library's reader asserts on each.
class ScanFolder
{
public:
    // False (after a line) when the private folder cannot be made.
    bool prepare(const QString& folder)
    {
        folder_ = QDir(folder);
        QStringList sound;
        bool leftOut = false;
        auto leaveOut = [&](const QString& name, const std::string& why, const std::string& series) {
            QString line = QStringLiteral("The file %1 of the DICOM folder %2 is left out: %3")
                               .arg(name, folder, QString::fromStdString(why));
            if (!series.empty()) {
                brokenSeries_.insert(series);
                line += QStringLiteral("; its series %1 is not read").arg(QString::fromStdString(series));
            }
            LOG << line;
            leftOut = true;
        };
        std::map<std::string, std::vector<std::pair<QString, dicomcheck::FileCheck>>> images; // by series
        const QStringList names = folder_.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        std::vector<dicomcheck::FileCheck> checks = checkAll(names);
        for (int i = 0; i < names.size(); ++i) {
            const QString& name = names[i];
            dicomcheck::FileCheck& check = checks[size_t(i)];
            if (!check.error.empty()) {
                leaveOut(name, check.error, check.seriesUid);
            } else if (check.hasImage) {
                images[check.seriesUid].emplace_back(name, std::move(check));
            } else {
                sound << name;
            }
        }
        // When the positions do not order a series' slices (one missing, two alike along the
        // normal, ...), the library orders them by Instance Number and dereferences the number
        // of a slice that has none; so in a series of several slices each needs one.
        for (const auto& [series, files] : images) {
            for (const auto& [name, check] : files) {
                if (files.size() > 1 && !check.hasInstanceNumber) {
                    leaveOut(name, "it has no Instance Number, which the other slices of its series need to be ordered",
                        series);
                    continue;
                }
                sound << name;
                seriesOf_[name] = series;
            }
        }
        sound.sort();
        path_ = folder;
        if (leftOut && !offerOnly(sound))
            return false;

        // Not side by side with the series scan: each holds every file it read, and a file the
        // library reads into a large buffer would then take its memory twice.
        std::map<QString, std::string> unreadable;
        checkByTheLibrarysScan(unreadable, inBrokenSeries_);
        if (unreadable.empty())
            return true;
        for (const auto& [name, why] : unreadable) {
            const auto it = seriesOf_.find(name);
            leaveOut(name, why, it == seriesOf_.end() ? std::string() : it->second);
            sound.removeAll(name);
        }
        return offerOnly(sound);
    }

    std::string path() const { return QFile::encodeName(path_).toStdString(); }

    // Whether the series of `file` (a file the scan gave back) lost a file to the checks.
    bool lostAFile(const std::string& file) const
    {
        const QString name = QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).fileName();
        if (inBrokenSeries_.count(name) > 0)
            return true;
        const auto it = seriesOf_.find(name);
        return it != seriesOf_.end() && !it->second.empty() && brokenSeries_.count(it->second) > 0;
    }

    std::string realFile(const std::string& scanned) const
    {
        if (!links_)
            return scanned;
        const QString name = QFileInfo(QFile::decodeName(QByteArray::fromStdString(scanned))).fileName();
        return QFile::encodeName(folder_.filePath(name)).toStdString();
    }

private:
    // Makes the scan see only `names`: a fresh private folder of links to them. False (after a
    // line) when it cannot be made.
    bool offerOnly(const QStringList& names)
    {
        links_ = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("tarvex-dicom-XXXXXX")));
        bool made = links_->isValid();
        for (const QString& name : names)
            made = made && QFile::link(folder_.absoluteFilePath(name), links_->filePath(name));
        if (!made) {
            LOG << QStringLiteral("Cannot read the DICOM folder %1: no private folder for its readable files in %2")
                       .arg(folder_.path(), QDir::tempPath());
            return false;
        }
        path_ = links_->path();
        return true;
    }

    // The library's scan of the files now offered, with the settings of the scan that reads the
    // series, so its series are the ones that scan will order: `unreadable` gets the names of
    // the files it could not order or read and why, `theirSeries` the names of every file of
    // their series.
    void checkByTheLibrarysScan(std::map<QString, std::string>& unreadable, std::set<QString>& theirSeries) const
    {
        auto nameOf = [](const std::string& file) {
            return QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).fileName();
        };
        gdcm::SerieHelper scan;
        scan.SetUseSeriesDetails(true);
        scan.AddRestriction(dicomtag::SeriesDate);
        scan.SetDirectory(path(), false);
        for (gdcm::FileList* series = scan.GetFirstSingleSerieUIDFileSet(); series;
             series = scan.GetNextSingleSerieUIDFileSet()) {
            bool broken = false;
            for (const auto& file : *series) {
                const gdcm::DataSet& ds = file->GetDataSet();
                std::string why;
                if (signedSingleBits(ds))
                    why = "its pixels are single bits marked as signed, which the image library cannot read";
                if (why.empty())
                    why = photometricFault(*file);
                if (why.empty() && narrowedByRescale(*file))
                    why = "its rescale slope and intercept map its pixels to a narrower type than their own, which "
                          "the image library cannot read";
                if (why.empty() && series->size() > 1 && !hasReadableInstanceNumber(ds))
                    why = "it has no Instance Number, which the other slices of its series need to be ordered";
                if (!why.empty()) {
                    unreadable.emplace(nameOf(file->filename), why);
                    broken = true;
                }
            }
            if (broken) {
                for (const auto& file : *series)
                    theirSeries.insert(nameOf(file->filename));
            }
        }
    }

    // Whether the library's reader may take the pixels of `ds` for single bits (Bits Allocated
    // 1) with a sign (Pixel Representation not 0). The two bytes of each are looked at in
    // either byte order, and whatever their value representation: the library's typed read of
    // them is the one that asserts.
    static bool signedSingleBits(const gdcm::DataSet& ds)
    {
        auto bytes = [&](uint16_t element, unsigned char out[2]) {
            const gdcm::Tag tag(0x0028, element);
            const gdcm::ByteValue* bv = ds.FindDataElement(tag) ? ds.GetDataElement(tag).GetByteValue() : nullptr;
            if (!bv || !bv->GetPointer() || bv->GetLength() < 2)
                return false;
            std::memcpy(out, bv->GetPointer(), 2);
            return true;
        };
        unsigned char bits[2], representation[2];
        if (!bytes(0x0100, bits) || !bytes(0x0103, representation))
            return false;
        const bool single = (bits[0] == 1 && bits[1] == 0) || (bits[0] == 0 && bits[1] == 1);
        return single && (representation[0] != 0 || representation[1] != 0);
    }

    // What is wrong with the Photometric Interpretation of `file` as the library reads it, or an
    // empty string: one it does not know (its decoder of uncompressed pixels asserts on it), or
    // one of another number of samples a pixel than Samples per Pixel (the image reader then
    // expects another number of bytes than the decoder gives, and asserts). An absent or blank
    // one is the library's to default.
    static std::string photometricFault(const gdcm::File& file)
    {
        const gdcm::Tag tag(0x0028, 0x0004);
        const gdcm::DataSet& ds = file.GetDataSet();
        const gdcm::ByteValue* bv = ds.FindDataElement(tag) ? ds.GetDataElement(tag).GetByteValue() : nullptr;
        if (!bv || !bv->GetPointer())
            return {};
        const std::string text(bv->GetPointer(), bv->GetLength());
        if (text.find_first_not_of(std::string(" \0", 2)) == std::string::npos)
            return {};
        // The library's own lookup of the name (as a C string: it ends at a NUL), not its helper
        // that reads the element, which asserts on a name it does not know.
        const gdcm::PhotometricInterpretation pi(gdcm::PhotometricInterpretation::GetPIType(text.c_str()));
        if (pi == gdcm::PhotometricInterpretation::UNKNOWN || pi == gdcm::PhotometricInterpretation::PI_END)
            return "its Photometric Interpretation is none the image library can decode";
        const unsigned samples = gdcm::ImageHelper::GetPixelFormatValue(file).GetSamplesPerPixel();
        if (pi.GetSamplesPerPixel() != samples)
            return std::string("its Photometric Interpretation (") + pi.GetString() + ") has " +
                   std::to_string(pi.GetSamplesPerPixel()) + " samples a pixel, its Samples per Pixel " +
                   std::to_string(samples);
        return {};
    }

    // Whether the library's reader would map the pixels of `file` through its rescale slope and
    // intercept to a type narrower than theirs: the type its rescaler picks from the pixel
    // format and the two values as the library takes them from the file. Not for signed
    // single bits (signedSingleBits), whose type the library cannot name.
    static bool narrowedByRescale(const gdcm::File& file)
    {
        const gdcm::PixelFormat pixels = gdcm::ImageHelper::GetPixelFormatValue(file);
        const std::vector<double> interceptSlope = gdcm::ImageHelper::GetRescaleInterceptSlopeValue(file);
        // Pixels without a rescale (intercept 0, slope 1) keep their own type.
        if (interceptSlope.size() != 2 || (interceptSlope[0] == 0 && interceptSlope[1] == 1))
            return false;
        // A pixel format the library does not know it refuses on its own; its rescaler asserts on it.
        const gdcm::PixelFormat::ScalarType type = pixels.GetScalarType();
        if (type == gdcm::PixelFormat::UNKNOWN)
            return false;
        gdcm::Rescaler rescaler;
        rescaler.SetIntercept(interceptSlope[0]);
        rescaler.SetSlope(interceptSlope[1]);
        rescaler.SetPixelFormat(pixels);
        return rescaler.ComputeInterceptSlopePixelType() < type;
    }

    // Whether the library reads an Instance Number from `ds`: the element there, its text an
    // integer (blanks, a sign, then a digit) as the library's number parse takes it.
    static bool hasReadableInstanceNumber(const gdcm::DataSet& ds)
    {
        const gdcm::Tag instanceNumber(0x0020, 0x0013);
        if (!ds.FindDataElement(instanceNumber))
            return false;
        const gdcm::ByteValue* bv = ds.GetDataElement(instanceNumber).GetByteValue();
        if (!bv || !bv->GetPointer())
            return false;
        const char* text = bv->GetPointer();
        const uint32_t length = bv->GetLength();
        uint32_t i = 0;
        while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
        if (i < length && (text[i] == '+' || text[i] == '-'))
            ++i;
        return i < length && text[i] >= '0' && text[i] <= '9';
    }

    // The walk of every file, in the order of `names`, shared by a few threads; the verdicts
    // are used in name order afterwards.
    std::vector<dicomcheck::FileCheck> checkAll(const QStringList& names) const
    {
        std::vector<dicomcheck::FileCheck> checks(size_t(names.size()));
        std::vector<std::string> paths;
        paths.reserve(size_t(names.size()));
        for (const QString& name : names)
            paths.push_back(QFile::encodeName(folder_.filePath(name)).toStdString());
        forEachIndex(paths.size(), [&](size_t i) { checks[i] = dicomcheck::checkFile(paths[i]); });
        return checks;
    }

    QDir folder_;
    QString path_;
    std::map<QString, std::string> seriesOf_; // sound file name -> its Series Instance UID
    std::set<std::string> brokenSeries_;
    std::set<QString> inBrokenSeries_; // files of a series (as the library's scan groups them) that lost a file
    std::unique_ptr<QTemporaryDir> links_;
};

// The DICOM library reads a slice whose pixel data was cut short (an interrupted copy) as if
// it were whole, padding it with zeros, and says so only on stderr; and the volume is allocated
// from the first slice's header before any pixel data is read, so Rows and Columns can ask for
// gigabytes the files do not hold. This finds such files: uncompressed pixel data must end
// within the file and hold the `needed` bytes the header declares (compressed pixel data was
// held against the file size by the structure walk). Returns what is wrong, or an empty string.
//
// Quick test first: uncompressed pixel data is normally the file's last element, so its
// header sits right before the last `needed` bytes (padded to even length). Only when that
// does not match (other trailing elements, compressed data, another size, a short file) is the
// file parsed up to the pixel data to find where it must end.
std::string pixelDataError(const std::string& file, uint64_t needed)
{
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in)
        return {}; // unreadable files are the reader's to report
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    const uint64_t padded = needed + (needed & 1);
    if (needed > 0 && size >= padded + 12) {
        unsigned char h[12];
        in.seekg(static_cast<std::streamoff>(size - padded - 12));
        if (in.read(reinterpret_cast<char*>(h), 12)) {
            const bool tagAt0 = h[0] == 0xe0 && h[1] == 0x7f && h[2] == 0x10 && h[3] == 0x00;
            const bool tagAt4 = h[4] == 0xe0 && h[5] == 0x7f && h[6] == 0x10 && h[7] == 0x00;
            if (tagAt0 && (h[4] == 'O' || h[4] == 'U') && le32(h + 8) == padded)
                return {}; // explicit VR: tag, VR, 2 reserved, 32-bit length
            if (tagAt4 && le32(h + 8) == padded)
                return {}; // implicit VR: tag, 32-bit length
        }
    }

    // With its value skipped, the reader stops right behind the pixel data element's header,
    // whose last four bytes are the value's length (both VR encodings).
    const gdcm::Tag pixelData(0x7fe0, 0x0010);
    gdcm::Reader reader;
    reader.SetFileName(file.c_str());
    if (!reader.ReadUpToTag(pixelData, {pixelData}))
        return {};
    const uint64_t valueStart = reader.GetStreamCurrentPosition();
    unsigned char b[4];
    in.clear();
    in.seekg(static_cast<std::streamoff>(valueStart) - 4);
    if (valueStart < 12 || !in.read(reinterpret_cast<char*>(b), 4))
        return {};
    const bool big = reader.GetFile().GetHeader().GetDataSetTransferSyntax().GetSwapCode() == gdcm::SwapCode::BigEndian;
    const uint32_t length = big ? (uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]) : le32(b);
    if (length == 0xffffffffu)
        return {}; // encapsulated (compressed) fragments: the codec checks them
    if (valueStart + length > size)
        return "is incomplete";
    if (length < needed)
        return "holds " + std::to_string(length) + " bytes where its header declares " + std::to_string(needed);
    return {};
}

// The bytes of stored pixels a file of the series holds by its header (unpadded); 0 when the
// header does not say (or packs bits).
uint64_t storedSliceBytes(const itk::MetaDataDictionary& tags)
{
    auto number = [&](const char* key) {
        std::string v;
        return itk::ExposeMetaData<std::string>(tags, key, v) ? QString::fromStdString(v).trimmed().toULongLong()
                                                              : 0ull;
    };
    const uint64_t rows = number(dicomtag::Rows), cols = number(dicomtag::Columns);
    const uint64_t samples = std::max<uint64_t>(1, number(dicomtag::SamplesPerPixel));
    const uint64_t frames = std::max<uint64_t>(1, number(dicomtag::NumberOfFrames));
    const uint64_t bits = number(dicomtag::BitsAllocated);
    if (bits % 8 != 0)
        return 0;
    // Each factor holds at most 32 bits (frames: 12 digits), so the product is capped first.
    if (rows > 0xffff || cols > 0xffff || samples > 0xffff || frames > 0xffffffffu || bits > 64)
        return UINT64_MAX / 2;
    const double bytes = double(rows) * double(cols) * double(samples) * double(frames) * double(bits / 8);
    return bytes >= double(UINT64_MAX / 2) ? UINT64_MAX / 2 : uint64_t(bytes);
}

// Throws for the first file, in the order of `files`, whose pixel data is wrong.
void checkPixelData(itk::GDCMImageIO* io, const FileList& files)
{
    const uint64_t needed = storedSliceBytes(io->GetMetaDataDictionary());
    std::vector<std::string> errors(files.size());
    forEachIndex(files.size(), [&](size_t i) { errors[i] = pixelDataError(files[i], needed); });
    for (size_t i = 0; i < files.size(); ++i) {
        if (!errors[i].empty())
            itkGenericExceptionMacro(<< "The pixel data of " << files[i] << " " << errors[i]);
    }
}

template <typename T>
VolumeImagePointer readSeriesAs(itk::GDCMImageIO* io, const FileList& files, itk::Command* progress, FitReport& fit)
{
    using NativeImage = itk::Image<T, 3>;
    typename NativeImage::Pointer native;
    {
        auto reader = itk::ImageSeriesReader<NativeImage>::New();
        reader->SetImageIO(io);
        reader->SetFileNames(files);
        reader->AddObserver(itk::ProgressEvent(), progress);
        reader->Update();
        native = reader->GetOutput();
        native->DisconnectPipeline();
    }
    return volio::convertToShort<T>(native.GetPointer(), fit);
}

VolumeImagePointer readSeries(itk::GDCMImageIO* io, const FileList& files, itk::Command* progress, FitReport& fit)
{
    auto reader = itk::ImageSeriesReader<VolumeImageType>::New();
    reader->SetImageIO(io);
    reader->SetFileNames(files);
    reader->AddObserver(itk::ProgressEvent(), progress);
    // Reads the first file's header, which tells the voxel type after rescaling.
    reader->UpdateOutputInformation();
    checkPixelData(io, files);

    const Storage storage = volio::storageOf(io->GetComponentType());
    switch (storage) {
    case Storage::Float:
        return readSeriesAs<float>(io, files, progress, fit);
    case Storage::Double:
    case Storage::Wide:
        return readSeriesAs<double>(io, files, progress, fit);
    case Storage::Int:
        return readSeriesAs<int>(io, files, progress, fit);
    case Storage::UInt:
        return readSeriesAs<unsigned>(io, files, progress, fit);
    case Storage::Short:
    case Storage::UnsignedShort:
        break;
    }
    reader->Update();
    VolumeImagePointer image = reader->GetOutput();
    image->DisconnectPipeline();
    if (storage == Storage::UnsignedShort)
        volio::foldWrappedUnsigned(image, fit);
    return image;
}

// ---- Series whose slices are not parallel ----
//
// A localizer (three orthogonal planes) or a radial series (slices rotated about one axis) may
// share one Series Instance UID. Stacked into one box they give one slice's orientation and a
// slice spacing taken from the distance between unrelated planes. Such a series is read as
// one volume per orientation: slices whose Image Orientation (Patient) agree within
// kOrientationTolerance form a group, ordered by their position along the group's normal.

constexpr double kOrientationTolerance = 1e-3;

struct SliceGeometry
{
    double row[3], col[3]; // Image Orientation (Patient), as written
    double position[3];    // Image Position (Patient), mm
};

// The numbers of a DS element ("a\b\c"); empty when the element is absent or any value is
// not a finite number.
std::vector<double> decimalStrings(const gdcm::DataSet& ds, const gdcm::Tag& tag)
{
    std::vector<double> values;
    if (!ds.FindDataElement(tag))
        return values;
    const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
    if (!bv || !bv->GetPointer())
        return values;
    const QString text = QString::fromLatin1(bv->GetPointer(), int(std::min<uint32_t>(bv->GetLength(), 1024)));
    for (const QString& part : text.split(QLatin1Char('\\'))) {
        bool ok = false;
        const double v = part.trimmed().remove(QLatin1Char('\0')).toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return {};
        values.push_back(v);
    }
    return values;
}

const gdcm::Tag kSliceThickness(0x0018, 0x0050), kSpacingBetweenSlices(0x0018, 0x0088), kImagePosition(0x0020, 0x0032),
    kImageOrientation(0x0020, 0x0037), kPixelSpacing(0x0028, 0x0030);

bool sliceGeometry(const gdcm::DataSet& ds, SliceGeometry& g)
{
    const std::vector<double> p = decimalStrings(ds, kImagePosition);
    const std::vector<double> o = decimalStrings(ds, kImageOrientation);
    if (p.size() != 3 || o.size() != 6)
        return false;
    std::copy(o.begin(), o.begin() + 3, g.row);
    std::copy(o.begin() + 3, o.end(), g.col);
    std::copy(p.begin(), p.end(), g.position);
    return true;
}

// ---- Geometry the series reader cannot take ----
//
// The image library turns the slices' positions, orientation and spacings into the volume's
// spacing and direction and inverts that matrix; a value that is not finite (a position of
// "1.-1e308000") or a degenerate one (spacing 0, row and column directions parallel) makes it
// abort the process inside its matrix code rather than throw. So every slice's geometry is
// checked first: present values must be the right count of finite numbers within reach of a
// scanner, spacings positive, the orientation two directions that span a plane. Absent or
// empty elements are left to the library's defaults.

constexpr double kLargestLength = 1e6; // mm: a kilometre, beyond any scanner

// The numbers of the element `tag` of `ds`: an empty list when it is absent or empty, and
// false when its text is not a list of decimal numbers.
bool elementNumbers(const gdcm::DataSet& ds, const gdcm::Tag& tag, std::vector<double>& values)
{
    values.clear();
    if (!ds.FindDataElement(tag))
        return true;
    const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
    if (!bv || !bv->GetPointer() || bv->GetLength() == 0)
        return true;
    if (bv->GetLength() > 1024)
        return false;
    QString text = QString::fromLatin1(bv->GetPointer(), int(bv->GetLength()));
    text.remove(QLatin1Char('\0'));
    if (text.trimmed().isEmpty())
        return true;
    for (const QString& part : text.split(QLatin1Char('\\'))) {
        bool ok = false;
        values.push_back(part.trimmed().toDouble(&ok));
        if (!ok)
            return false;
    }
    return true;
}

// What is wrong with the geometry a slice's data set holds, or an empty string.
std::string geometryFault(const gdcm::DataSet& ds)
{
    struct Element
    {
        gdcm::Tag tag;
        const char* name;
        size_t count;
        double lowest; // the smallest value allowed (lengths), or -kLargestLength
        bool zeroAllowed;
    };
    const Element elements[] = {
        {kImagePosition, "Image Position (Patient)", 3, -kLargestLength, true},
        {kImageOrientation, "Image Orientation (Patient)", 6, -kLargestLength, true},
        {kPixelSpacing, "Pixel Spacing", 2, 0, false},
        {kSliceThickness, "Slice Thickness", 1, 0, true},
        {kSpacingBetweenSlices, "Spacing Between Slices", 1, 0, false},
    };
    std::vector<double> v;
    for (const Element& e : elements) {
        if (!elementNumbers(ds, e.tag, v))
            return std::string(e.name) + " is not a list of numbers";
        if (v.empty())
            continue;
        if (v.size() != e.count)
            return std::string(e.name) + " holds " + std::to_string(v.size()) + " numbers, not " +
                   std::to_string(e.count);
        for (double x : v) {
            if (!std::isfinite(x) || x > kLargestLength || x < e.lowest || (x == 0 && !e.zeroAllowed))
                return std::string(e.name) + " holds a value that is not finite or out of range";
        }
        if (e.tag == kImageOrientation) {
            const double* r = v.data();
            const double* c = v.data() + 3;
            const double n[3] = {r[1] * c[2] - r[2] * c[1], r[2] * c[0] - r[0] * c[2], r[0] * c[1] - r[1] * c[0]};
            const double lr = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            const double lc = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            const double ln = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            if (!(lr > 1e-3 && lc > 1e-3 && ln > 1e-3 * lr * lc))
                return "Image Orientation (Patient) does not span a plane";
        }
    }
    return {};
}

// ---- Geometry as the series reader takes it ----
//
// The check above parses the elements on its own, and an element out of order or a damaged
// meta element can hide one from that parse while the library's full read of the file still
// finds it (or the library takes the geometry from elsewhere, such as a functional group). So
// the values are checked again as the library's own reader of each file gives them, before
// the image reader builds its matrices from them: the series reader reads every file's
// geometry through the one reader it is given, and the volume's slice spacing is the distance
// between two such positions. Bounded, finite positions and spacings and a direction that
// spans the space keep every matrix it builds finite and invertible.

constexpr double kSmallestSpacing = 1e-9; // mm: below any pixel a scanner or microscope gives

// What is wrong with the origin, spacing or direction `io` read from its file, or an empty
// string. The direction matrix is the one the image reader makes of it (columns the reader's
// axes, identity beyond them).
std::string readGeometryFault(const itk::ImageIOBase& io)
{
    constexpr unsigned kDims = 3;
    const unsigned dims = std::min(kDims, io.GetNumberOfDimensions());
    double d[kDims][kDims] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (unsigned i = 0; i < dims; ++i) {
        const double origin = io.GetOrigin(i), spacing = std::abs(io.GetSpacing(i));
        if (!std::isfinite(origin) || std::abs(origin) > kLargestLength)
            return "the position the image library reads from it is not finite or lies beyond 1 km";
        if (!std::isfinite(spacing) || spacing < kSmallestSpacing || spacing > kLargestLength)
            return "a spacing the image library reads from it is not finite or not between 1 nm and 1 km";
        const std::vector<double> axis = io.GetDirection(i);
        for (unsigned j = 0; j < kDims; ++j) {
            d[j][i] = j < dims && j < axis.size() ? axis[j] : 0.0;
            if (!std::isfinite(d[j][i]))
                return "the orientation the image library reads from it is not finite";
        }
    }
    const double det = d[0][0] * (d[1][1] * d[2][2] - d[1][2] * d[2][1]) -
                       d[0][1] * (d[1][0] * d[2][2] - d[1][2] * d[2][0]) +
                       d[0][2] * (d[1][0] * d[2][1] - d[1][1] * d[2][0]);
    if (!(std::abs(det) > 1e-3))
        return "the orientation the image library reads from it does not span a plane";
    return {};
}

// The library's DICOM reader, refusing a file whose geometry it read is one the image reader
// cannot build its matrices from (an exception, which the reader passes on, where the matrix
// code would abort). fault() and faultFile() name the refused file.
class GeometryCheckedImageIO : public itk::GDCMImageIO
{
public:
    ITK_DISALLOW_COPY_AND_MOVE(GeometryCheckedImageIO);
    using Self = GeometryCheckedImageIO;
    using Superclass = itk::GDCMImageIO;
    using Pointer = itk::SmartPointer<Self>;
    itkNewMacro(Self);
    itkTypeMacro(GeometryCheckedImageIO, GDCMImageIO);

    void ReadImageInformation() override
    {
        Superclass::ReadImageInformation();
        const std::string fault = readGeometryFault(*this);
        if (fault.empty())
            return;
        fault_ = fault;
        faultFile_ = m_FileName;
        itkExceptionMacro(<< "The geometry of " << m_FileName << " cannot be read: " << fault);
    }

    const std::string& fault() const { return fault_; }
    const std::string& faultFile() const { return faultFile_; }

protected:
    GeometryCheckedImageIO() = default;
    ~GeometryCheckedImageIO() override = default;

private:
    std::string fault_, faultFile_;
};

// What a series needs to know of one slice before the library reads it, from one read of the
// slice's header.
struct SliceCheck
{
    std::string fault;        // what is wrong with its geometry, or empty
    bool hasGeometry = false; // position and orientation were read
    SliceGeometry geometry {};
};

SliceCheck checkSlice(const std::string& file)
{
    SliceCheck out;
    {
        gdcm::Reader reader;
        reader.SetFileName(file.c_str());
        if (reader.ReadSelectedTags(
                {kSliceThickness, kSpacingBetweenSlices, kImagePosition, kImageOrientation, kPixelSpacing})) {
            const gdcm::DataSet* ds = &reader.GetFile().GetDataSet();
            // A selected read stops at the first tag past the ones asked for, so an element out
            // of order early in the file (a stray meta element) hides the geometry from it while
            // the library's full read still finds it. Without position or orientation, read the
            // whole header (pixel data skipped) and check that instead.
            gdcm::Reader whole;
            if (!ds->FindDataElement(kImagePosition) || !ds->FindDataElement(kImageOrientation)) {
                const gdcm::Tag pixelData(0x7fe0, 0x0010);
                whole.SetFileName(file.c_str());
                if (whole.ReadUpToTag(pixelData, {pixelData}))
                    ds = &whole.GetFile().GetDataSet();
            }
            out.fault = geometryFault(*ds);
            out.hasGeometry = sliceGeometry(*ds, out.geometry);
            return out;
        }
    }
    // Unreadable up to the pixel spacing: no fault (the reader reports what it cannot read),
    // and the position and orientation, which come first, may still be read.
    gdcm::Reader reader;
    reader.SetFileName(file.c_str());
    if (reader.ReadSelectedTags({kImagePosition, kImageOrientation}))
        out.hasGeometry = sliceGeometry(reader.GetFile().GetDataSet(), out.geometry);
    return out;
}

bool sameOrientation(const SliceGeometry& a, const SliceGeometry& b)
{
    for (int i = 0; i < 3; ++i) {
        if (std::abs(a.row[i] - b.row[i]) > kOrientationTolerance ||
            std::abs(a.col[i] - b.col[i]) > kOrientationTolerance)
            return false;
    }
    return true;
}

// The series' files split into groups of parallel slices, each ordered along its normal; the
// groups in the order their first slice appears. One group (the whole series, in the given
// order) when every slice is parallel or when a slice's geometry cannot be read. `slices`
// holds the check of each file.
std::vector<FileList> parallelGroups(const FileList& files, const std::vector<SliceCheck>& slices)
{
    struct Group
    {
        SliceGeometry orientation;
        std::vector<std::pair<double, std::string>> slices; // position along the normal, file
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        if (!slices[i].hasGeometry)
            return {files};
        const SliceGeometry& g = slices[i].geometry;
        const double n[3] = {g.row[1] * g.col[2] - g.row[2] * g.col[1], g.row[2] * g.col[0] - g.row[0] * g.col[2],
            g.row[0] * g.col[1] - g.row[1] * g.col[0]};
        const double along = n[0] * g.position[0] + n[1] * g.position[1] + n[2] * g.position[2];
        auto it = std::find_if(
            groups.begin(), groups.end(), [&](const Group& group) { return sameOrientation(group.orientation, g); });
        if (it == groups.end()) {
            groups.push_back({g, {}});
            it = groups.end() - 1;
        }
        it->slices.emplace_back(along, file);
    }
    if (groups.size() <= 1)
        return {files};
    std::vector<FileList> out;
    for (Group& group : groups) {
        std::stable_sort(
            group.slices.begin(), group.slices.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        FileList list;
        for (const auto& slice : group.slices)
            list.push_back(slice.second);
        out.push_back(std::move(list));
    }
    return out;
}

bool stopping(const LoadMonitor* monitor) { return monitor && monitor->stopRequested(); }

} // namespace

int readDicomSeriesFolder(const QString& folder, LoadMonitor* monitor, const VolumeSink& sink)
{
    volio::ScopedCNumericLocale cNumbers;
    const QString cleanFolder = QDir::cleanPath(folder);
    const std::string folderName = QFile::encodeName(QDir(cleanFolder).dirName()).toStdString();

    int count = 0;
    ScanFolder scan;
    if (!scan.prepare(cleanFolder))
        return count;
    try {
        itk::Object::GlobalWarningDisplayOff();
        auto names = itk::GDCMSeriesFileNames::New();
        names->SetUseSeriesDetails(true);
        names->AddSeriesRestriction(dicomtag::SeriesDate);
        names->SetRecursive(false);
        names->SetDirectory(scan.path());
        const std::vector<std::string> seriesIds = names->GetSeriesUIDs();

        auto progress = itkProgressCommand::New();
        progress->setMonitor(monitor);

        // Reads one stack of parallel slices into a volume and hands it out; `suffix` is
        // appended to the name of a volume split off a larger series. False when stopped.
        auto readStack = [&](const std::string& id, const FileList& files, const std::string& suffix) {
            if (monitor)
                monitor->reportProgress(0);
            auto io = GeometryCheckedImageIO::New();
            try {
                FitReport fit;
                VolumeImagePointer image = readSeries(io, files, progress, fit);
                if (stopping(monitor))
                    return false;
                volio::warnIfLossy(QFile::decodeName(QByteArray::fromStdString(files.front())), fit);

                image->SetMetaDataDictionary(io->GetMetaDataDictionary());
                auto volume = std::make_unique<VolumeObject>();
                volume->setImage(image);
                if (!volume->getImage())
                    return true;

                const itk::MetaDataDictionary& tags = image->GetMetaDataDictionary();
                std::string value;
                if (itk::ExposeMetaData<std::string>(tags, dicomtag::Modality, value) && !value.empty())
                    volume->setModality(value);
                value.clear();
                std::string name =
                    itk::ExposeMetaData<std::string>(tags, dicomtag::PatientName, value) && !value.empty() ? value
                                                                                                           : folderName;
                // The blank that pads a DICOM value to even length would sit inside the name.
                if (!suffix.empty())
                    name = QString::fromStdString(name).trimmed().toStdString() + suffix;
                volume->setName(name.c_str());

                if (sink)
                    sink(std::move(volume));
                ++count;
            } catch (const itk::ExceptionObject& e) {
                if (stopping(monitor))
                    return false;
                if (!io->fault().empty())
                    LOG << QStringLiteral("The DICOM series %1 of %2 is not read: in %3, %4")
                               .arg(QString::fromStdString(id), cleanFolder,
                                   QFileInfo(QFile::decodeName(QByteArray::fromStdString(io->faultFile()))).fileName(),
                                   QString::fromStdString(io->fault()));
                else
                    LOG << QStringLiteral("Cannot read the DICOM series %1 of %2: %3")
                               .arg(QString::fromStdString(id), cleanFolder, libraryMessage(e));
            } catch (const std::bad_alloc&) {
                LOG << QStringLiteral("Not enough memory to read the DICOM series %1 of %2")
                           .arg(QString::fromStdString(id), cleanFolder);
            }
            return !stopping(monitor);
        };

        for (const std::string& id : seriesIds) {
            if (stopping(monitor))
                break;
            FileList files = names->GetFileNames(id);
            for (std::string& file : files)
                file = scan.realFile(file);
            if (files.empty() || scan.lostAFile(files.front()))
                continue;
            std::vector<SliceCheck> slices(files.size());
            forEachIndex(files.size(), [&](size_t i) { slices[i] = checkSlice(files[i]); });
            const auto faulty = std::find_if(
                slices.begin(), slices.end(), [](const SliceCheck& slice) { return !slice.fault.empty(); });
            if (faulty != slices.end()) {
                const std::string& file = files[size_t(faulty - slices.begin())];
                LOG << QStringLiteral("The DICOM series %1 of %2 is not read: in %3, %4")
                           .arg(QString::fromStdString(id), cleanFolder,
                               QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).fileName(),
                               QString::fromStdString(faulty->fault));
                continue;
            }
            const std::vector<FileList> stacks = parallelGroups(files, slices);
            if (stacks.size() == 1) {
                if (!readStack(id, files, std::string()))
                    break;
                continue;
            }
            LOG << QStringLiteral("The DICOM series %1 of %2 holds slices in %3 orientations that are not parallel; "
                                  "read as %3 volumes, one for each orientation")
                       .arg(QString::fromStdString(id), cleanFolder)
                       .arg(stacks.size());
            bool stopped = false;
            for (size_t i = 0; i < stacks.size() && !stopped; ++i)
                stopped = !readStack(id, stacks[i], "_" + std::to_string(i + 1));
            if (stopped)
                break;
        }
        // Without this line a folder of other files looks as if nothing happened at all.
        if (count == 0 && !stopping(monitor))
            LOG << QStringLiteral("No readable DICOM series in %1").arg(cleanFolder);
    } catch (const itk::ExceptionObject& e) {
        LOG << QStringLiteral("Cannot read the DICOM folder %1: %2").arg(cleanFolder, libraryMessage(e));
    }
    return count;
}

std::vector<std::unique_ptr<VolumeObject>> readDicomSeriesFolder(const QString& folder, LoadMonitor* monitor)
{
    std::vector<std::unique_ptr<VolumeObject>> volumes;
    readDicomSeriesFolder(
        folder, monitor, [&volumes](std::unique_ptr<VolumeObject> v) { volumes.push_back(std::move(v)); });
    return volumes;
}
