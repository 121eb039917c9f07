#include "scene/io/dicom/DicomSeriesReader.h"

#include "scene/io/dicom/DicomTags.h"
#include "scene/io/dicom/DicomText.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomFileCheck.h"
#include "scene/io/dicom/DicomFolderScan.h"
#include "scene/io/dicom/DicomLibraryLines.h"
#include "scene/io/InputFile.h"
#include "scene/io/LibraryValues.h"
#include "scene/io/SideBySide.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/ProgressCommands.h"
#include "scene/io/volume/VolumeLoadProgress.h"
#include "scene/io/volume/VolumeReadSupport.h"
#include "scene/io/reader/DicomFileGives.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderLimits.h"
#include "scene/io/reader/ReaderProcess.h"

#include <QDir>
#include <QFile>

#include "itkGDCMImageIO.h"
#include "itkImageAlgorithm.h"
#include "itkImageFileReader.h"
#include "itkImageSeriesReader.h"
#include "itkMetaDataObject.h"
#include "itkRGBPixel.h"

#include "gdcmDataSet.h"
#include "gdcmPixelFormat.h"
#include "gdcmRescaler.h"
#include "gdcmReader.h"
#include "gdcmTransferSyntax.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using volio::FitReport;
using volio::Storage;
using FileList = std::vector<std::string>;

uint32_t le32(const unsigned char* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

using dicomscan::FilesInHand;
using dicomscan::FolderScan;
using dicomscan::nameOf;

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
std::string pixelDataError(const std::string& file, uint64_t needed, FilesInHand& hand, size_t index)
{
    volio::InputFile in(file);
    const std::streamoff fileSize = in.size();
    if (fileSize < 0)
        return {}; // unreadable files are the reader's to report
    const uint64_t size = static_cast<uint64_t>(fileSize);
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
    FilesInHand::Holding holding(hand, index);
    gdcm::Reader reader;
    reader.SetFileName(file.c_str());
    if (!reader.ReadUpToTag(pixelData, {pixelData}))
        return {};
    // The positions in a deflated data set are those of its inflated stream, not of the file;
    // the library's inflating read tells whether the stream holds the pixels.
    if (reader.GetFile().GetHeader().GetDataSetTransferSyntax() == gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian)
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

// Photometric Interpretation, as the image library keys it.
constexpr const char* kPhotometricInterpretation = "0028|0004";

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
    uint64_t samples = std::max<uint64_t>(1, number(dicomtag::SamplesPerPixel));
    // Two neighbours of a row share their Cb and Cr: Y Y Cb Cr, two samples a pixel.
    std::string photometric;
    if (samples == 3 && itk::ExposeMetaData<std::string>(tags, kPhotometricInterpretation, photometric) &&
        QString::fromStdString(photometric).trimmed() == QLatin1String("YBR_FULL_422"))
        samples = 2;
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
void checkPixelData(itk::GDCMImageIO* io, const FileList& files, FilesInHand& hand)
{
    const uint64_t needed = storedSliceBytes(io->GetMetaDataDictionary());
    std::vector<std::string> errors(files.size());
    libraryvalues::makeOnce();
    sidebyside::forEachIndexFirstHere(
        files.size(), [&](size_t i) { errors[i] = pixelDataError(files[i], needed, hand, i); });
    for (size_t i = 0; i < files.size(); ++i) {
        if (!errors[i].empty())
            itkGenericExceptionMacro(<< "The pixel data of " << files[i] << " " << errors[i]);
    }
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
    int positionDecimals;  // the most digits after the point among the position's numbers
};

// The numbers of a DS element ("a\b\c"); empty when the element is absent or any value is
// not a finite number. `decimals`, when given, gets the most digits written after a point.
std::vector<double> decimalStrings(const gdcm::DataSet& ds, const gdcm::Tag& tag, int* decimals = nullptr)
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
        const QString number = part.trimmed().remove(QLatin1Char('\0'));
        const double v = number.toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return {};
        values.push_back(v);
        if (decimals) {
            const int point = number.indexOf(QLatin1Char('.'));
            int digits = 0;
            for (int i = point + 1; point >= 0 && i < number.size() && number[i].isDigit(); ++i)
                ++digits;
            *decimals = std::max(*decimals, digits);
        }
    }
    return values;
}

const gdcm::Tag kSliceThickness(0x0018, 0x0050), kSpacingBetweenSlices(0x0018, 0x0088), kImagePosition(0x0020, 0x0032),
    kImageOrientation(0x0020, 0x0037), kPixelSpacing(0x0028, 0x0030);

bool sliceGeometry(const gdcm::DataSet& ds, SliceGeometry& g)
{
    g.positionDecimals = 0;
    const std::vector<double> p = decimalStrings(ds, kImagePosition, &g.positionDecimals);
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

using readerio::kLargestLength; // mm: a kilometre, beyond any scanner (ReaderLimits.h)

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

// The floor the workstation holds every volume to as well (ReaderLimits.h).
using readerio::kSmallestSpacing;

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
            return "a spacing the image library reads from it is not finite or not between 1 pm and 1 km";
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

// What is wrong with the values a file's rescale gives (Rescale Slope and Intercept over the
// range its stored bits hold) when the library hands them as floating point and the image
// reader converts them to `buffer`: a value that type cannot hold makes that conversion
// undefined, so such a file is refused before it. Empty when they fit, or when the file's
// values are not floating point (a conversion between integers is defined).
std::string rescaleFault(const itk::ImageIOBase& io, itk::IOComponentEnum buffer, double slope, double intercept)
{
    using C = itk::IOComponentEnum;
    const C type = io.GetComponentType();
    if ((type != C::FLOAT && type != C::DOUBLE) || buffer == type || buffer == C::UNKNOWNCOMPONENTTYPE)
        return {};
    auto number = [&](const char* key, double otherwise) {
        std::string v;
        bool ok = false;
        const double n = itk::ExposeMetaData<std::string>(io.GetMetaDataDictionary(), key, v)
                             ? QString::fromStdString(v).trimmed().toDouble(&ok)
                             : 0.0;
        return ok ? n : otherwise;
    };
    // What the library takes when the header does not say: up to 32 stored bits.
    const double bits = std::clamp(number(dicomtag::BitsStored, number(dicomtag::BitsAllocated, 32)), 1.0, 32.0);
    const bool isSigned = number(dicomtag::PixelRepresentation, 1) == 1;
    const double storedLow = isSigned ? -std::ldexp(1.0, int(bits) - 1) : 0.0;
    const double storedHigh = isSigned ? std::ldexp(1.0, int(bits) - 1) - 1 : std::ldexp(1.0, int(bits)) - 1;
    const double a = storedLow * slope + intercept, b = storedHigh * slope + intercept;
    const double low = std::min(a, b), high = std::max(a, b);
    double least = 0, most = 0;
    switch (buffer) {
    case C::SHORT:
        least = std::numeric_limits<short>::min(), most = std::numeric_limits<short>::max();
        break;
    case C::INT:
        least = std::numeric_limits<int>::min(), most = std::numeric_limits<int>::max();
        break;
    case C::UINT:
        least = 0, most = std::numeric_limits<unsigned>::max();
        break;
    case C::FLOAT:
        least = -std::numeric_limits<float>::max(), most = std::numeric_limits<float>::max();
        break;
    default:
        least = -std::numeric_limits<double>::max(), most = std::numeric_limits<double>::max();
        break;
    }
    if (std::isfinite(low) && std::isfinite(high) && low >= least && high <= most)
        return {};
    std::ostringstream why;
    why.imbue(std::locale::classic());
    why << "its rescaled values (slope " << slope << ", intercept " << intercept << ") reach " << low << " to " << high
        << ", beyond what the series is read as (" << itk::ImageIOBase::GetComponentTypeAsString(buffer) << ") holds";
    return why.str();
}

// The library's DICOM reader, refusing a file whose geometry it read is one the image reader
// cannot build its matrices from (an exception, which the reader passes on, where the matrix
// code would abort), or whose rescaled values the type the series is read into cannot hold
// (rescaleFault). fault() and faultFile() name the refused file.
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
        if (inOrder_)
            inOrder_->opening(m_FileName);
        Superclass::ReadImageInformation();
        std::string fault = readGeometryFault(*this);
        if (!fault.empty()) {
            fault_ = fault;
            faultFile_ = m_FileName;
            itkExceptionMacro(<< "The geometry of " << m_FileName << " cannot be read: " << fault);
        }
        fault = rescaleFault(*this, buffer_, m_RescaleSlope, m_RescaleIntercept);
        if (!fault.empty()) {
            fault_ = fault;
            faultFile_ = m_FileName;
            itkExceptionMacro(<< "The values of " << m_FileName << " cannot be read: " << fault);
        }
    }

    // The type the image reader converts each file's values into (unknown: not checked).
    void setBufferType(itk::IOComponentEnum type) { buffer_ = type; }

    void Read(void* buffer) override
    {
        if (inOrder_)
            inOrder_->opening(m_FileName);
        const StoredOrder order = storedOrder();
        if (order == StoredOrder::AsDecoded) {
            Superclass::Read(buffer);
        } else {
            // The stored values are put in order before the file's rescale, which the library
            // would otherwise apply to the misplaced bytes: it reads them as if unscaled (its
            // type and size the stored values'), and they are rescaled here as it would.
            struct Unscaled
            {
                GeometryCheckedImageIO& io;
                const double slope = io.m_RescaleSlope, intercept = io.m_RescaleIntercept;
                const itk::IOComponentEnum type = io.m_ComponentType;
                ~Unscaled()
                {
                    io.m_RescaleSlope = slope;
                    io.m_RescaleIntercept = intercept;
                    io.m_ComponentType = type;
                }
            };
            {
                Unscaled unscaled {*this};
                m_RescaleSlope = 1.0;
                m_RescaleIntercept = 0.0;
                m_ComponentType = GetInternalComponentType();
                Superclass::Read(buffer);
            }
            const size_t pixels = GetImageSizeInPixels();
            if (order == StoredOrder::HalvesSwapped)
                swapHalvesOf32Bits(static_cast<unsigned char*>(buffer), pixels);
            else
                reorderRleColour16(static_cast<unsigned char*>(buffer), pixels);
            rescaleStored(buffer, pixels);
        }
        if (inOrder_)
            inOrder_->read();
    }

    // Told each file this object opens while a series is read in order (null: none).
    void setInOrder(FilesInHand::InOrder* inOrder) { inOrder_ = inOrder; }

    const std::string& fault() const { return fault_; }
    const std::string& faultFile() const { return faultFile_; }
    void setFault(const std::string& file, const std::string& fault)
    {
        faultFile_ = file;
        fault_ = fault;
    }

protected:
    GeometryCheckedImageIO() = default;
    ~GeometryCheckedImageIO() override = default;

private:
    // How the library's decoding leaves the stored values of the file being read, where it
    // differs from the file's (and from what other readers, pydicom among them, take):
    // - 32-bit values of a big-endian file come with their 16-bit halves swapped: the library
    //   swaps the pixel data as 16-bit words;
    // - 16-bit colour in RLE comes with each pixel's six bytes turned round by three (the red
    //   sample's bytes land in green and blue), so red would weigh as green.
    enum class StoredOrder
    {
        AsDecoded,
        HalvesSwapped,
        RleColour16,
    };

    StoredOrder storedOrder() const
    {
        using C = itk::IOComponentEnum;
        const C stored = GetInternalComponentType();
        const bool wide = stored == C::INT || stored == C::UINT;
        const bool colour16 = GetNumberOfComponents() == 3 && (stored == C::SHORT || stored == C::USHORT);
        if (!wide && !colour16)
            return StoredOrder::AsDecoded; // 8- and 16-bit grey: no extra look at the file
        gdcm::Reader reader;
        reader.SetFileName(m_FileName.c_str());
        if (!reader.ReadUpToTag(gdcm::Tag(0x0008, 0x0016)))
            return StoredOrder::AsDecoded; // the library's own read reports the file
        const gdcm::TransferSyntax syntax = reader.GetFile().GetHeader().GetDataSetTransferSyntax();
        if (wide && syntax.GetSwapCode() == gdcm::SwapCode::BigEndian)
            return StoredOrder::HalvesSwapped;
        if (colour16 && syntax == gdcm::TransferSyntax::RLELossless)
            return StoredOrder::RleColour16;
        return StoredOrder::AsDecoded;
    }

    static void swapHalvesOf32Bits(unsigned char* bytes, size_t values)
    {
        for (size_t i = 0; i < values; ++i, bytes += 4) {
            std::swap(bytes[0], bytes[2]);
            std::swap(bytes[1], bytes[3]);
        }
    }

    // Each pixel as the library leaves it holds the file's six RLE segments (red's high byte,
    // red's low byte, green's high byte, ...) turned round by three: its byte b is segment
    // (b + 3) mod 6. Each sample goes back where a little-endian reader puts it, low byte first.
    static void reorderRleColour16(unsigned char* bytes, size_t pixels)
    {
        for (size_t i = 0; i < pixels; ++i, bytes += 6) {
            unsigned char segment[6];
            for (int b = 0; b < 6; ++b)
                segment[(b + 3) % 6] = bytes[b];
            for (int sample = 0; sample < 3; ++sample) {
                bytes[2 * sample] = segment[2 * sample + 1];
                bytes[2 * sample + 1] = segment[2 * sample];
            }
        }
    }

    // The file's rescale applied to its stored values in `buffer`, as the library's read does,
    // into the type the library said the rescaled values have (which the image reader takes).
    void rescaleStored(void* buffer, size_t pixels) const
    {
        if (m_RescaleSlope == 1.0 && m_RescaleIntercept == 0.0)
            return;
        using C = itk::IOComponentEnum;
        using S = gdcm::PixelFormat::ScalarType;
        const C stored = GetInternalComponentType();
        const bool isSigned = stored == C::INT || stored == C::SHORT;
        const unsigned short bits = stored == C::INT || stored == C::UINT ? 32 : 16;
        const unsigned short samples = static_cast<unsigned short>(GetNumberOfComponents());
        S target = S::UNKNOWN;
        switch (m_ComponentType) {
        case C::SHORT:
            target = S::INT16;
            break;
        case C::USHORT:
            target = S::UINT16;
            break;
        case C::INT:
            target = S::INT32;
            break;
        case C::UINT:
            target = S::UINT32;
            break;
        case C::FLOAT:
            target = S::FLOAT32;
            break;
        case C::DOUBLE:
            target = S::FLOAT64;
            break;
        default:
            itkExceptionMacro(<< "The rescaled values of " << m_FileName << " have a type that cannot be read");
        }
        gdcm::PixelFormat targetFormat(target);
        targetFormat.SetSamplesPerPixel(samples);
        gdcm::Rescaler rescaler;
        rescaler.SetIntercept(m_RescaleIntercept);
        rescaler.SetSlope(m_RescaleSlope);
        rescaler.SetPixelFormat(
            gdcm::PixelFormat(samples, bits, bits, static_cast<unsigned short>(bits - 1), isSigned));
        rescaler.SetTargetPixelType(targetFormat);
        rescaler.SetUseTargetPixelType(true);
        const size_t storedBytes = pixels * samples * (bits / 8);
        std::vector<char> copy(static_cast<const char*>(buffer), static_cast<const char*>(buffer) + storedBytes);
        rescaler.Rescale(static_cast<char*>(buffer), copy.data(), storedBytes);
    }

    std::string fault_, faultFile_;
    FilesInHand::InOrder* inOrder_ = nullptr;
    itk::IOComponentEnum buffer_ = itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
};

// How the values of a series wider than 16 bits were brought into its voxels: multiplied by
// `factor` (1: taken as they are) after being found between `least` and `most`.
struct ValueScale
{
    double factor = 1, least = 0, most = 0;
};

// The 16-bit signed voxels of `in`. Values that fit are converted as every reader converts
// them (convertToShort). Values past the 16-bit range (32-bit dose grids, rescaled values in
// the millions) would all clamp to the ends, a block of one value; they are instead multiplied
// by one factor that brings the largest magnitude to 32767, so that their order and proportions
// (and zero) are kept, and `scale` says by what.
template <typename T> VolumeImagePointer fittedToShort(const itk::Image<T, 3>* in, FitReport& fit, ValueScale& scale)
{
    const size_t n = in->GetLargestPossibleRegion().GetNumberOfPixels();
    const T* src = in->GetBufferPointer();
    double least = INFINITY, most = -INFINITY;
    for (size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(src[i]);
        if (std::isfinite(v)) {
            least = std::min(least, v);
            most = std::max(most, v);
        }
    }
    constexpr double kShortMost = std::numeric_limits<short>::max();
    if (!(least < std::numeric_limits<short>::min() || most > kShortMost))
        return volio::convertToShort<T>(in, fit);
    scale.least = least;
    scale.most = most;
    scale.factor = kShortMost / std::max(std::abs(least), std::abs(most));
    auto out = VolumeImageType::New();
    out->CopyInformation(in);
    out->SetRegions(in->GetLargestPossibleRegion());
    out->SetMetaDataDictionary(in->GetMetaDataDictionary());
    out->Allocate();
    short* dst = out->GetBufferPointer();
    for (size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(src[i]);
        if (!std::isfinite(v)) {
            ++fit.notFinite;
            dst[i] = std::isnan(v) ? 0 : static_cast<short>(v > 0 ? kShortMost : -kShortMost);
            continue;
        }
        dst[i] = static_cast<short>(std::clamp(std::round(v * scale.factor), -kShortMost, kShortMost));
    }
    return out;
}

// Unsigned 16-bit values read into the signed voxels: those above 32767 wrapped, their bits
// kept (each is its value less 65536). Clamping them would make the brightest tissue one block;
// when any is there, every voxel is taken back to its value and all are multiplied by one
// factor that brings the largest to 32767, as wider values are (fittedToShort), and `scale`
// says by what. A series within 32767 is left as it was read: one look at each voxel.
void fitUnsignedShort(VolumeImageType* image, ValueScale& scale)
{
    const size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
    short* voxels = image->GetBufferPointer();
    unsigned short least = std::numeric_limits<unsigned short>::max(), most = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<unsigned short>(voxels[i]);
        least = std::min(least, v);
        most = std::max(most, v);
    }
    constexpr double kShortMost = std::numeric_limits<short>::max();
    if (most <= kShortMost)
        return;
    scale.least = least;
    scale.most = most;
    scale.factor = kShortMost / most;
    for (size_t i = 0; i < n; ++i)
        voxels[i] = static_cast<short>(std::lround(static_cast<unsigned short>(voxels[i]) * scale.factor));
}

template <typename T>
VolumeImagePointer readSeriesAs(
    GeometryCheckedImageIO* io, const FileList& files, itk::Command* progress, FitReport& fit, ValueScale& scale)
{
    using NativeImage = itk::Image<T, 3>;
    io->setBufferType(itk::ImageIOBase::MapPixelType<T>::CType);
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
    return fittedToShort<T>(native.GetPointer(), fit, scale);
}

// A colour series of 16-bit samples. The library's own conversion to grey works in the voxels'
// type, where samples above 32767 wrap; here each pixel's luminance (the Rec. 709 weights the
// library uses for 8-bit colour) is taken from the samples' whole range, and brought into the
// voxels as wider values are (fittedToShort).
template <typename T>
VolumeImagePointer readColourSeriesAs(
    GeometryCheckedImageIO* io, const FileList& files, itk::Command* progress, FitReport& fit, ValueScale& scale)
{
    using ColourImage = itk::Image<itk::RGBPixel<T>, 3>;
    using GreyImage = itk::Image<double, 3>;
    io->setBufferType(itk::ImageIOBase::MapPixelType<T>::CType);
    typename ColourImage::Pointer colour;
    {
        auto reader = itk::ImageSeriesReader<ColourImage>::New();
        reader->SetImageIO(io);
        reader->SetFileNames(files);
        reader->AddObserver(itk::ProgressEvent(), progress);
        reader->Update();
        colour = reader->GetOutput();
        colour->DisconnectPipeline();
    }
    auto grey = GreyImage::New();
    grey->CopyInformation(colour);
    grey->SetRegions(colour->GetLargestPossibleRegion());
    grey->SetMetaDataDictionary(colour->GetMetaDataDictionary());
    grey->Allocate();
    const size_t n = colour->GetLargestPossibleRegion().GetNumberOfPixels();
    const itk::RGBPixel<T>* from = colour->GetBufferPointer();
    double* to = grey->GetBufferPointer();
    for (size_t i = 0; i < n; ++i)
        to[i] = std::round(0.2125 * from[i][0] + 0.7154 * from[i][1] + 0.0721 * from[i][2]);
    colour = nullptr;
    return fittedToShort<double>(grey.GetPointer(), fit, scale);
}

// Reads a series of 16-bit voxels into one volume, several slices at a time: each file by a
// reader of its own into its slice of the volume, as the library's series reader reads them
// one after another (each slice's size checked against the first's, the same conversion to
// the volume's voxels), so the volume is the one that reader gives. `shape` is that reader's
// output information. A refused slice's geometry becomes `io`'s fault, as if `io` had read it.
VolumeImagePointer readSlicesSideBySide(GeometryCheckedImageIO* io, const VolumeImageType* shape, const FileList& files,
    FilesInHand& hand, LoadMonitor* monitor)
{
    auto volume = VolumeImageType::New();
    volume->CopyInformation(shape);
    volume->SetRegions(shape->GetLargestPossibleRegion());
    volume->Allocate();
    auto sliceRegion = volume->GetLargestPossibleRegion();
    sliceRegion.SetIndex(2, 0);
    sliceRegion.SetSize(2, 1);
    const size_t sliceVoxels = sliceRegion.GetNumberOfPixels();
    short* const voxels = volume->GetBufferPointer();
    // In the reader program the volume lies in shared memory: each slice is decoded into a
    // buffer of its thread's and written into the volume through the memory's descriptor, which
    // spares a fault and a cleared page for every page of the volume (SharedBlock::write).
    const bool throughDescriptor = readerio::SharedBlock::writableHere(voxels);

    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<size_t> done {0};
    std::atomic<bool> stopped {false};
    std::vector<std::string> faults(files.size());
    // Fewer slices than this a thread: a thread's start costs more than it saves.
    constexpr size_t kSlicesPerThread = 16;
    // The first slice is read here alone, before the others side by side: what the libraries
    // make on their first read (LibraryValues.h) is then made on this thread only.
    libraryvalues::makeOnce();
    try {
        sidebyside::forEachIndexFirstHere(
            files.size(),
            [&](size_t i) {
                if (stopped)
                    return;
                FilesInHand::Holding holding(hand, i);
                // The monitor is the caller's; the other threads leave it alone.
                if (monitor && std::this_thread::get_id() == caller) {
                    monitor->reportProgress(unsigned(100 * done / files.size()));
                    if (monitor->stopRequested()) {
                        stopped = true;
                        return;
                    }
                }
                auto sliceIo = GeometryCheckedImageIO::New();
                sliceIo->setBufferType(itk::IOComponentEnum::SHORT);
                auto reader = itk::ImageFileReader<VolumeImageType>::New();
                reader->SetImageIO(sliceIo);
                reader->SetFileName(files[i]);
                VolumeImageType* slice = reader->GetOutput();
                slice->SetRequestedRegion(sliceRegion);
                try {
                    slice->UpdateOutputInformation();
                } catch (const itk::ExceptionObject&) {
                    faults[i] = sliceIo->fault();
                    throw;
                }
                slice->PropagateRequestedRegion();
                if (slice->GetLargestPossibleRegion().GetSize() != sliceRegion.GetSize())
                    itkGenericExceptionMacro(<< "Size mismatch! The size of " << files[i] << " is "
                                             << slice->GetLargestPossibleRegion().GetSize()
                                             << " and does not match the required size " << sliceRegion.GetSize()
                                             << " from file " << files.front());
                if (slice->GetRequestedRegion().GetSize() == sliceRegion.GetSize()) {
                    short* const into = voxels + i * sliceVoxels;
                    if (!throughDescriptor) {
                        slice->GetPixelContainer()->SetImportPointer(into, sliceVoxels, false);
                        slice->UpdateOutputData();
                    } else {
                        thread_local std::vector<short> decoded;
                        decoded.resize(sliceVoxels);
                        slice->GetPixelContainer()->SetImportPointer(decoded.data(), sliceVoxels, false);
                        slice->UpdateOutputData();
                        if (!readerio::SharedBlock::writeInto(into, decoded.data(), sliceVoxels * sizeof(short)))
                            std::memcpy(into, decoded.data(), sliceVoxels * sizeof(short));
                    }
                } else {
                    reader->Update();
                    auto into = sliceRegion;
                    into.SetIndex(2, volume->GetLargestPossibleRegion().GetIndex(2) + itk::IndexValueType(i));
                    itk::ImageAlgorithm::Copy(slice, volume.GetPointer(), sliceRegion, into);
                }
                ++done;
            },
            kSlicesPerThread);
    } catch (const itk::ExceptionObject&) {
        // The slice that failed first in the series' order, as a reader in order would meet it.
        for (size_t i = 0; i < files.size(); ++i) {
            if (!faults[i].empty()) {
                io->setFault(files[i], faults[i]);
                break;
            }
        }
        throw;
    }
    if (monitor && !stopped)
        monitor->reportProgress(100);
    return volume;
}

VolumeImagePointer readSeries(GeometryCheckedImageIO* io, const FileList& files, FilesInHand& hand,
    itk::Command* progress, LoadMonitor* monitor, FitReport& fit, ValueScale& scale)
{
    auto reader = itk::ImageSeriesReader<VolumeImageType>::New();
    reader->SetImageIO(io);
    reader->SetFileNames(files);
    reader->AddObserver(itk::ProgressEvent(), progress);
    // The first and the last file tell the type the series is read as; the others are held to it.
    io->setBufferType(itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE);
    // The series reader reads the first and the last file's header: the geometry, and the voxel
    // type after rescaling. Each is read alone first, so that a fault names its file.
    for (const size_t i : {size_t(0), files.size() - 1}) {
        FilesInHand::Holding holding(hand, i);
        io->SetFileName(files[i]);
        io->ReadImageInformation();
    }
    {
        FilesInHand::Holding first(hand, 0);
        FilesInHand::Holding last(hand, files.size() - 1);
        reader->UpdateOutputInformation();
    }
    checkPixelData(io, files, hand);

    const Storage storage = volio::storageOf(io->GetComponentType());
    const bool colour16 = io->GetNumberOfComponents() == 3 && io->GetPixelType() == itk::IOPixelEnum::RGB &&
                          (storage == Storage::Short || storage == Storage::UnsignedShort) &&
                          io->GetComponentSize() == 2;
    const bool alongSlices =
        files.size() > 1 && reader->GetOutput()->GetLargestPossibleRegion().GetSize(2) == files.size();
    if ((storage == Storage::Short || storage == Storage::UnsignedShort) && alongSlices && !colour16) {
        VolumeImagePointer image = readSlicesSideBySide(io, reader->GetOutput(), files, hand, monitor);
        if (storage == Storage::UnsignedShort)
            fitUnsignedShort(image, scale);
        return image;
    }
    // The library reads the files one after another with `io`, which tells each as it opens it.
    FilesInHand::InOrder inOrder(hand);
    struct Announcing
    {
        GeometryCheckedImageIO* io;
        ~Announcing() { io->setInOrder(nullptr); }
    } announcing {io};
    io->setInOrder(&inOrder);
    if (colour16)
        return storage == Storage::UnsignedShort ? readColourSeriesAs<unsigned short>(io, files, progress, fit, scale)
                                                 : readColourSeriesAs<short>(io, files, progress, fit, scale);
    switch (storage) {
    case Storage::Float:
        return readSeriesAs<float>(io, files, progress, fit, scale);
    case Storage::Double:
    case Storage::Wide:
        return readSeriesAs<double>(io, files, progress, fit, scale);
    case Storage::Int:
        return readSeriesAs<int>(io, files, progress, fit, scale);
    case Storage::UInt:
        return readSeriesAs<unsigned>(io, files, progress, fit, scale);
    case Storage::Short:
    case Storage::UnsignedShort:
        break;
    }
    io->setBufferType(itk::IOComponentEnum::SHORT);
    reader->Update();
    VolumeImagePointer image = reader->GetOutput();
    image->DisconnectPipeline();
    if (storage == Storage::UnsignedShort)
        fitUnsignedShort(image, scale);
    return image;
}

// What a series needs to know of one slice before the library reads it, from the scan's read
// of the slice.
struct SliceCheck
{
    std::string fault;        // what is wrong with its geometry, or empty
    bool hasGeometry = false; // position and orientation were read
    SliceGeometry geometry {};
};

SliceCheck checkSlice(const gdcm::DataSet& ds)
{
    SliceCheck out;
    out.fault = geometryFault(ds);
    out.hasGeometry = sliceGeometry(ds, out.geometry);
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

// The unit normal of a slice's plane (row direction cross column direction).
void unitNormal(const SliceGeometry& g, double n[3])
{
    n[0] = g.row[1] * g.col[2] - g.row[2] * g.col[1];
    n[1] = g.row[2] * g.col[0] - g.row[0] * g.col[2];
    n[2] = g.row[0] * g.col[1] - g.row[1] * g.col[0];
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int i = 0; i < 3; ++i)
        n[i] = length > 0 ? n[i] / length : 0.0;
}

double alongNormal(const SliceGeometry& g, const double n[3])
{
    return n[0] * g.position[0] + n[1] * g.position[1] + n[2] * g.position[2];
}

// The series' slices (indices into its files) split into groups of parallel slices, each
// ordered along its normal; the groups in the order their first slice appears. One group (the
// whole series, in the given order) when every slice is parallel or when a slice's geometry
// cannot be read. `slices` holds the check of each file.
std::vector<std::vector<size_t>> parallelGroups(const std::vector<SliceCheck>& slices)
{
    std::vector<size_t> all(slices.size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    struct Group
    {
        SliceGeometry orientation;
        std::vector<std::pair<double, size_t>> slices; // position along the normal, index
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < slices.size(); ++i) {
        if (!slices[i].hasGeometry)
            return {all};
        const SliceGeometry& g = slices[i].geometry;
        double n[3];
        unitNormal(g, n);
        const double along = alongNormal(g, n);
        auto it = std::find_if(
            groups.begin(), groups.end(), [&](const Group& group) { return sameOrientation(group.orientation, g); });
        if (it == groups.end()) {
            groups.push_back({g, {}});
            it = groups.end() - 1;
        }
        it->slices.emplace_back(along, i);
    }
    if (groups.size() <= 1)
        return {all};
    std::vector<std::vector<size_t>> out;
    for (Group& group : groups) {
        std::stable_sort(
            group.slices.begin(), group.slices.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<size_t> list;
        for (const auto& slice : group.slices)
            list.push_back(slice.second);
        out.push_back(std::move(list));
    }
    return out;
}

// ---- Slices that are not evenly spaced ----
//
// The library places a series' slices on a regular grid whose step is the distance from the
// first slice to the last over their count; a slice missing from the middle, or steps that
// change, put the slices between elsewhere than their files say, without a word. So the
// positions along the normal are checked first: a stack whose steps differ by more than the
// files' rounding is read as runs of evenly spaced slices, each a volume of its own, in which
// every slice stands where its file puts it.

// Runs a stack may be cut into. More means slices that share positions (echoes, time points
// in one series) or steps that change all along, which runs of a few slices do not show
// usefully; such a stack is not read.
constexpr size_t kMostRuns = 16;

// What the check of a stack's steps found.
struct SliceRuns
{
    std::vector<std::vector<size_t>> runs;    // indices into the series' files, each run in order
    double tolerance = 0;                     // mm: how far a slice may stand from an even step
    double smallestStep = 0, largestStep = 0; // mm, between neighbours in position order
    double widestCut = 0;                     // mm: the widest step between two runs
    size_t widestCutAfter = 0;                // the index of the slice before it
    double usualStep = 0;                     // mm: the median of the steps that are not about nothing
    size_t sharing = 0;                       // slices at a position another slice of the stack shares
};

// How far, in mm, a slice of a stack may stand from its place on an even grid and still be
// taken as on it: a little above what the positions' rounding moves it. A position written
// with d digits after the point is off by up to half a unit of the last digit in each of its
// three numbers, so a step by up to one unit of the last digit times the normal's sum of
// magnitudes (1 for an axial stack, up to sqrt 3 for an oblique one); never below 0.01 mm,
// for positions a writer computed in single precision.
double stepTolerance(const std::vector<SliceCheck>& slices, const std::vector<size_t>& stack)
{
    int decimals = 0;
    for (const size_t i : stack)
        decimals = std::max(decimals, slices[i].geometry.positionDecimals);
    double n[3];
    unitNormal(slices[stack.front()].geometry, n);
    const double magnitudes = std::abs(n[0]) + std::abs(n[1]) + std::abs(n[2]);
    return std::max(0.01, 1.1 * std::pow(10.0, -std::min(decimals, 12)) * magnitudes);
}

// The stack `stack` (indices into `slices`, all with geometry, parallel, in the library's
// order) as runs of evenly spaced slices: one run in the given order when its steps are even
// (every step within twice the tolerance of every other: each of its two slices may be off by
// the tolerance) and none is about nothing; otherwise the slices in position order, cut into
// as few runs as will do, a step of about nothing (two slices at one place) always a cut. Two
// slices are checked as any other stack: the library would give two images at one place a
// step of its own making.
SliceRuns evenRuns(const std::vector<SliceCheck>& slices, const std::vector<size_t>& stack)
{
    SliceRuns out;
    out.runs = {stack};
    if (stack.size() < 2)
        return out;
    double n[3];
    unitNormal(slices[stack.front()].geometry, n);
    const double tolerance = stepTolerance(slices, stack);
    out.tolerance = tolerance;
    // Two slices stand at one place when their positions differ by less than half what the
    // tolerance allows: positions written as whole millimetres (a tolerance past 1 mm) still
    // step by 1 mm, and a step that small is never the writer's rounding of one place.
    const double nothing = tolerance / 2;
    std::vector<double> along(stack.size());
    for (size_t i = 0; i < stack.size(); ++i)
        along[i] = alongNormal(slices[stack[i]].geometry, n);
    // Steps all alike, and none of them about nothing (in either direction: the library's
    // order may run against the normal).
    auto evenSteps = [&](const std::vector<double>& p) {
        double least = p[1] - p[0], most = least, shortest = std::abs(least);
        for (size_t i = 2; i < p.size(); ++i) {
            least = std::min(least, p[i] - p[i - 1]);
            most = std::max(most, p[i] - p[i - 1]);
            shortest = std::min(shortest, std::abs(p[i] - p[i - 1]));
        }
        return most - least <= 2 * tolerance && shortest > nothing;
    };
    if (evenSteps(along))
        return out;

    std::vector<size_t> order(stack.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return along[a] < along[b]; });
    std::vector<double> p(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        p[i] = along[order[i]];
    // Sorted along the normal, a stack the library ordered otherwise may be even after all.
    std::vector<size_t> sorted(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        sorted[i] = stack[order[i]];
    if (evenSteps(p) && p.back() - p.front() > nothing) {
        out.runs = {sorted};
        return out;
    }

    out.smallestStep = INFINITY;
    out.largestStep = -INFINITY;
    std::vector<double> steps;
    for (size_t i = 1; i < p.size(); ++i) {
        const double step = p[i] - p[i - 1];
        out.smallestStep = std::min(out.smallestStep, step);
        out.largestStep = std::max(out.largestStep, step);
        if (step > nothing)
            steps.push_back(step);
        else
            out.sharing += (i == 1 || p[i - 1] - p[i - 2] > nothing) ? 2 : 1;
    }
    if (!steps.empty()) {
        std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
        out.usualStep = steps[steps.size() / 2];
    }
    // Fewest runs: fewest[j] is the least number of runs the first j slices make; a run ending
    // at slice j - 1 reaches back as long as its steps stay even and apart. Of cuttings into as
    // few runs, the one whose cuts lie at the widest steps is taken: a slice missing, or a
    // scout far from the rest, is where the cut belongs (a lone slice before the run, not a
    // pair of it torn off the other way).
    const size_t count = p.size();
    std::vector<size_t> fewest(count + 1, SIZE_MAX), from(count + 1, 0);
    std::vector<double> cutWidth(count + 1, 0);
    fewest[0] = 0;
    for (size_t j = 1; j <= count; ++j) {
        double least = INFINITY, most = -INFINITY;
        for (size_t i = j; i-- > 0;) {
            if (i + 1 < j) {
                const double step = p[i + 1] - p[i];
                least = std::min(least, step);
                most = std::max(most, step);
                if (least <= nothing || most - least > 2 * tolerance)
                    break;
            }
            const size_t runs = fewest[i] + 1;
            const double width = cutWidth[i] + (i > 0 ? p[i] - p[i - 1] : 0.0);
            if (runs < fewest[j] || (runs == fewest[j] && width > cutWidth[j] + tolerance)) {
                fewest[j] = runs;
                cutWidth[j] = width;
                from[j] = i;
            }
        }
    }
    std::vector<std::vector<size_t>> runs;
    double widestCut = -INFINITY;
    for (size_t j = count; j > 0; j = from[j]) {
        const size_t i = from[j];
        runs.emplace_back(sorted.begin() + std::ptrdiff_t(i), sorted.begin() + std::ptrdiff_t(j));
        if (i > 0 && p[i] - p[i - 1] >= widestCut) {
            widestCut = p[i] - p[i - 1];
            out.widestCut = widestCut;
            out.widestCutAfter = sorted[i - 1];
        }
    }
    std::reverse(runs.begin(), runs.end());
    out.runs = std::move(runs);
    return out;
}

// How many slices seem to be missing in the widest cut of `runs`: 0 unless that gap is a whole
// multiple (two or more) of the stack's usual step, within what the positions' rounding allows
// for the gap and for that many steps (never more than a quarter of a step), and the slices
// missing are no more than the `stackSize` there are (a scout far from its stack is no gap).
size_t slicesMissing(const SliceRuns& runs, size_t stackSize)
{
    if (!(runs.usualStep > 0) || !(runs.widestCut > runs.usualStep))
        return 0;
    const double steps = std::round(runs.widestCut / runs.usualStep);
    if (steps < 2 || steps - 1 > double(stackSize))
        return 0;
    const double allowed = std::min(2 * runs.tolerance * (steps + 1), runs.usualStep / 4);
    return std::abs(runs.widestCut - steps * runs.usualStep) <= allowed ? size_t(steps) - 1 : 0;
}

bool stopping(const LoadMonitor* monitor) { return monitor && monitor->stopRequested(); }

// The Series Instance UID a slice's data set holds as written (without its padding), or
// `otherwise` when it holds none: the user finds a series by this UID, not by the library's
// key of it, which glues further details on.
std::string seriesUidOf(const gdcm::DataSet* ds, const std::string& otherwise)
{
    const gdcm::Tag seriesInstanceUid(0x0020, 0x000e);
    if (!ds || !ds->FindDataElement(seriesInstanceUid))
        return otherwise;
    const gdcm::ByteValue* bv = ds->GetDataElement(seriesInstanceUid).GetByteValue();
    if (!bv || !bv->GetPointer())
        return otherwise;
    std::string uid(bv->GetPointer(), std::min<uint32_t>(bv->GetLength(), 64));
    while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' '))
        uid.pop_back();
    return uid.empty() ? otherwise : uid;
}

// Whether the slice's Photometric Interpretation is MONOCHROME1 (the lowest value brightest).
bool isMonochrome1(const gdcm::DataSet& ds)
{
    const gdcm::Tag photometric(0x0028, 0x0004);
    if (!ds.FindDataElement(photometric))
        return false;
    const gdcm::ByteValue* bv = ds.GetDataElement(photometric).GetByteValue();
    if (!bv || !bv->GetPointer())
        return false;
    return QString::fromLatin1(bv->GetPointer(), int(std::min<uint32_t>(bv->GetLength(), 64)))
               .remove(QLatin1Char('\0'))
               .trimmed() == QLatin1String("MONOCHROME1");
}

// ---- What a voxel stands for ----

constexpr const char* kRtDoseStorage = "1.2.840.10008.5.1.4.1.1.481.2";
constexpr const char* kSopClassUid = "0008|0016";
constexpr const char* kDoseUnits = "3004|0002";
constexpr const char* kDoseType = "3004|0004";
constexpr const char* kDoseSummationType = "3004|000a";
constexpr const char* kDoseGridScaling = "3004|000e";

// A text value of the series' tags without the blanks and NULs that pad it to even length.
std::string paddedValue(const itk::MetaDataDictionary& tags, const char* key)
{
    std::string value;
    if (!itk::ExposeMetaData<std::string>(tags, key, value))
        return {};
    const size_t first = value.find_first_not_of(std::string(" \0", 2));
    const size_t last = value.find_last_not_of(std::string(" \0", 2));
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

// What a voxel of the series stands for in its files' values: the voxel times 1 / factor is the
// value after the files' rescale; for an RT Dose that value times Dose Grid Scaling is the dose,
// whose units and kinds are kept as the files declare them.
VoxelValueScale valueScaleOf(const itk::MetaDataDictionary& tags, const ValueScale& scale)
{
    VoxelValueScale out;
    out.perVoxel = 1 / scale.factor;
    out.dose = paddedValue(tags, kSopClassUid) == kRtDoseStorage || paddedValue(tags, dicomtag::Modality) == "RTDOSE";
    if (!out.dose)
        return out;
    out.doseUnits = paddedValue(tags, kDoseUnits);
    out.doseType = paddedValue(tags, kDoseType);
    out.doseSummationType = paddedValue(tags, kDoseSummationType);
    // Without a usable Dose Grid Scaling a stored value is taken as the dose itself.
    bool ok = false;
    const double grid = QString::fromStdString(paddedValue(tags, kDoseGridScaling)).toDouble(&ok);
    const double perVoxel = out.perVoxel * grid;
    if (ok && std::isfinite(perVoxel) && perVoxel > 0)
        out.perVoxel = perVoxel;
    return out;
}

// Whether the slice's Image Type (0008,0008) names it a mosaic.
bool isMosaic(const gdcm::DataSet& ds)
{
    const gdcm::Tag imageType(0x0008, 0x0008);
    if (!ds.FindDataElement(imageType))
        return false;
    const gdcm::ByteValue* bv = ds.GetDataElement(imageType).GetByteValue();
    if (!bv || !bv->GetPointer())
        return false;
    const QString text = QString::fromLatin1(bv->GetPointer(), int(std::min<uint32_t>(bv->GetLength(), 1024)));
    for (const QString& value : text.split(QLatin1Char('\\')))
        if (value.trimmed().remove(QLatin1Char('\0')).compare(QLatin1String("MOSAIC"), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// A distance for a line of the log: up to 4 digits after the point, without trailing zeros.
QString millimetres(double mm)
{
    QString text = QString::number(mm, 'f', 4);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

} // namespace

namespace readerjobs {

int readDicomFolderHere(
    const QString& folder, LoadMonitor* monitor, const SeriesVolumeSink& sink, const DicomFolderOptions& options)
{
    volio::ScopedCNumericLocale cNumbers;
    const QString cleanFolder = QDir::cleanPath(folder);
    const std::string folderName = QFile::encodeName(QDir(cleanFolder).dirName()).toStdString();

    int count = 0;
    try {
        itk::Object::GlobalWarningDisplayOff();
        FolderScan scan(cleanFolder, options);
        scan.scan();

        auto progress = itkProgressCommand::New();
        progress->setMonitor(monitor);

        // Reads one stack of parallel slices into a volume and hands it out; `stack` numbers a
        // stack split off a larger series or of a UID split into several series (from 1), 0
        // for a whole series. `uid` names the series in the log. False when stopped.
        auto readStack = [&](const std::string& id, const std::string& uid, const FileList& files, uint32_t stack) {
            if (monitor)
                monitor->reportProgress(0);
            // What the libraries wrote before this stack belongs to work that went well.
            dicomlines::forget();
            FilesInHand hand(scan.options(), files, id);
            auto io = GeometryCheckedImageIO::New();
            try {
                FitReport fit;
                ValueScale scale;
                VolumeImagePointer image = readSeries(io, files, hand, progress, monitor, fit, scale);
                if (stopping(monitor))
                    return false;
                const QString firstFile = QFile::decodeName(QByteArray::fromStdString(files.front()));
                volio::warnIfLossy(firstFile, fit);
                if (scale.factor != 1)
                    LOG << QStringLiteral("The values of %1 (%2 to %3) do not fit 16-bit signed voxels; they are "
                                          "scaled by %4 into them, keeping their order and proportions: a voxel's "
                                          "value times %5 is the file's")
                               .arg(firstFile, QString::number(scale.least, 'g', 10),
                                   QString::number(scale.most, 'g', 10), QString::number(scale.factor, 'g', 6),
                                   QString::number(1 / scale.factor, 'g', 6));
                image->SetMetaDataDictionary(io->GetMetaDataDictionary());

                SeriesVolume out;
                const itk::MetaDataDictionary& tags = image->GetMetaDataDictionary();
                std::string value;
                if (itk::ExposeMetaData<std::string>(tags, dicomtag::Modality, value) && !value.empty())
                    out.modality = value;
                value.clear();
                std::string name =
                    itk::ExposeMetaData<std::string>(tags, dicomtag::PatientName, value) && !value.empty() ? value
                                                                                                           : folderName;
                // The blank that pads a DICOM value to even length would sit inside the name. The
                // bytes stay as the file holds them: the workstation decodes them by the series'
                // character set (dicomtext::seriesVolumeName), which this program cannot load.
                if (stack > 0) {
                    const size_t first = name.find_first_not_of(" \t\n\v\f\r");
                    const size_t last = name.find_last_not_of(" \t\n\v\f\r");
                    name = (first == std::string::npos ? std::string() : name.substr(first, last - first + 1)) + "_" +
                           std::to_string(stack);
                }
                out.name = name;
                out.valueScale = valueScaleOf(tags, scale);
                out.seriesId = id;
                out.firstFile = files.front();
                out.stack = stack;
                out.image = image;
                if (sink)
                    sink(std::move(out));
                ++count;
            } catch (const itk::ExceptionObject& e) {
                if (stopping(monitor))
                    return false;
                if (!io->fault().empty())
                    LOG << QStringLiteral("The DICOM series %1 of %2 is not read: in %3, %4")
                               .arg(QString::fromStdString(uid), cleanFolder, nameOf(io->faultFile()),
                                   QString::fromStdString(io->fault()));
                else
                    LOG << QStringLiteral("Cannot read the DICOM series %1 of %2: %3")
                               .arg(QString::fromStdString(uid), cleanFolder, libraryMessage(e));
                dicomlines::tellAfterFailure();
            } catch (const std::bad_alloc&) {
                LOG << QStringLiteral("Not enough memory to read the DICOM series %1 of %2")
                           .arg(QString::fromStdString(uid), cleanFolder);
                dicomlines::tellAfterFailure();
            }
            return !stopping(monitor);
        };

        // A Series Instance UID the library split into several series (by their size, Series
        // Date or other details it compares) would give volumes of one name: they are numbered
        // on across its series, "_1", "_2", ..., as a split stack is. The series read in an
        // earlier run of the program are numbered as then, so that names do not shift.
        std::map<std::string, size_t> seriesOfUid;
        for (const FolderScan::Series& series : scan.series())
            ++seriesOfUid[seriesUidOf(series.dataSets.empty() ? nullptr : series.dataSets.front(), series.id)];
        std::map<std::string, uint32_t> numberedOfUid;

        for (FolderScan::Series& series : scan.series()) {
            if (stopping(monitor))
                break;
            const std::string& id = series.id;
            const FileList& files = series.files;
            if (files.empty() || series.lostAFile)
                continue;
            const std::string uid = seriesUidOf(series.dataSets.front(), id);
            const QString shownUid = QString::fromStdString(uid);
            // Read or refused in an earlier run: only counted for the numbers, without a line.
            const bool skipped = options.skippedSeries.count(id) > 0;
            // A key the workstation would not take (a Series Instance UID of kilobytes, which no
            // UID is) costs its own series only, refused here by the file that carries it.
            if (id.size() > readerio::kLargestText) {
                if (!skipped)
                    LOG << QStringLiteral("The DICOM series of %1 in %2 is not read: its Series Instance UID makes a "
                                          "key of %3 bytes, more than the %4 a series' key may have")
                               .arg(nameOf(files.front()), cleanFolder)
                               .arg(id.size())
                               .arg(readerio::kLargestText);
                continue;
            }
            std::vector<SliceCheck> slices(files.size());
            for (size_t i = 0; i < files.size(); ++i)
                slices[i] = checkSlice(*series.dataSets[i]);
            const auto faulty = std::find_if(
                slices.begin(), slices.end(), [](const SliceCheck& slice) { return !slice.fault.empty(); });
            if (faulty != slices.end()) {
                if (!skipped)
                    LOG << QStringLiteral("The DICOM series %1 of %2 is not read: in %3, %4")
                               .arg(shownUid, cleanFolder, nameOf(files[size_t(faulty - slices.begin())]),
                                   QString::fromStdString(faulty->fault));
                continue;
            }
            // A mosaic packs many slices into the tiles of one image; the library reads the image
            // as it stands, so the user is told what the volume shows.
            if (!skipped && std::any_of(series.dataSets.begin(), series.dataSets.end(),
                                [](const auto& ds) { return ds && isMosaic(*ds); }))
                LOG << QStringLiteral("The DICOM series %1 of %2 holds mosaic images (Image Type MOSAIC): each is "
                                      "shown as its tiles, in one slice")
                           .arg(shownUid, cleanFolder);
            const std::vector<std::vector<size_t>> groups = parallelGroups(slices);
            if (!skipped && groups.size() > 1)
                LOG << QStringLiteral("The DICOM series %1 of %2 holds slices in %3 orientations that are not "
                                      "parallel; read as %3 volumes, one for each orientation")
                           .arg(shownUid, cleanFolder)
                           .arg(groups.size());
            // Each group cut into runs of evenly spaced slices; a series that needs no cut at
            // all is one volume without a suffix, as it always was.
            std::vector<FileList> stacks;
            bool tooUneven = false;
            for (const std::vector<size_t>& group : groups) {
                const bool placed =
                    std::all_of(group.begin(), group.end(), [&](size_t i) { return slices[i].hasGeometry; });
                const SliceRuns runs = placed ? evenRuns(slices, group) : SliceRuns {{group}};
                if (runs.runs.size() > 1 && !skipped) {
                    const bool tooMany = runs.runs.size() > kMostRuns;
                    if (runs.sharing > 0) {
                        // Repeats or time points at one place: one volume cannot hold two images
                        // at one position, so each place's images go to volumes apart.
                        const QString shown =
                            tooMany ? QStringLiteral("the series is not read: it would take %1 volumes, more than %2")
                                          .arg(runs.runs.size())
                                          .arg(kMostRuns)
                                    : QStringLiteral("read as %1 volumes, none of which holds two images at one "
                                                     "position, each slice where its file places it")
                                          .arg(runs.runs.size());
                        LOG << QStringLiteral("The DICOM series %1 of %2 has %3 of its %4 images at a position "
                                              "another of its images shares (repeats or time points); %5")
                                   .arg(shownUid, cleanFolder)
                                   .arg(runs.sharing)
                                   .arg(group.size())
                                   .arg(shown);
                    } else {
                        const QString shown = tooMany ? QStringLiteral("is not read: it would take %1 volumes of "
                                                                       "evenly spaced slices, more than %2")
                                                            .arg(runs.runs.size())
                                                            .arg(kMostRuns)
                                                      : QStringLiteral("read as %1 volumes of evenly spaced slices, "
                                                                       "each slice where its file places it")
                                                            .arg(runs.runs.size());
                        const size_t missing = slicesMissing(runs, group.size());
                        const QString gap =
                            missing == 0 ? QString()
                            : missing == 1
                                ? QStringLiteral(", where a slice seems to be missing (steps of %1 mm elsewhere)")
                                      .arg(millimetres(runs.usualStep))
                                : QStringLiteral(", where %1 slices seem to be missing (steps of %2 mm elsewhere)")
                                      .arg(missing)
                                      .arg(millimetres(runs.usualStep));
                        LOG << QStringLiteral("The DICOM series %1 of %2 is not evenly spaced: its slices stand %3 to "
                                              "%4 mm apart, beyond the %5 mm their positions allow (%6 mm after "
                                              "%7%8); %9")
                                   .arg(shownUid, cleanFolder, millimetres(runs.smallestStep),
                                       millimetres(runs.largestStep), millimetres(runs.tolerance),
                                       millimetres(runs.widestCut), nameOf(files[runs.widestCutAfter]), gap, shown);
                    }
                }
                tooUneven = tooUneven || runs.runs.size() > kMostRuns;
                for (const std::vector<size_t>& run : runs.runs) {
                    FileList list;
                    for (const size_t i : run)
                        list.push_back(files[i]);
                    stacks.push_back(std::move(list));
                }
            }
            if (tooUneven)
                continue;
            // The number of each stack's volume: none for a series read whole, else from 1, on
            // across the series of one UID.
            std::vector<uint32_t> numbers(stacks.size(), 0);
            if (stacks.size() > 1 || seriesOfUid[uid] > 1)
                for (uint32_t& number : numbers)
                    number = ++numberedOfUid[uid];
            if (skipped)
                continue;
            if (std::any_of(series.dataSets.begin(), series.dataSets.end(),
                    [](const auto& ds) { return ds && isMonochrome1(*ds); }))
                LOG << QStringLiteral("The DICOM series %1 of %2 is stored as MONOCHROME1 (its lowest value the "
                                      "brightest): its values are inverted, the largest minus each stored value, "
                                      "so that it shows as its files mean")
                           .arg(shownUid, cleanFolder);
            bool stopped = false;
            for (size_t i = 0; i < stacks.size() && !stopped; ++i)
                stopped = !readStack(id, uid, stacks[i], numbers[i]);
            if (stopped)
                break;
        }
        // Without this line a folder of other files looks as if nothing happened at all.
        if (count == 0 && options.alreadyRead == 0 && !stopping(monitor))
            LOG << QStringLiteral("No readable DICOM series in %1").arg(cleanFolder);
    } catch (const itk::ExceptionObject& e) {
        LOG << QStringLiteral("Cannot read the DICOM folder %1: %2").arg(cleanFolder, libraryMessage(e));
        dicomlines::tellAfterFailure();
    }
    dicomlines::forget();
    return count;
}

std::unique_ptr<VolumeObject> volumeOf(SeriesVolume&& read, LoadMonitor* monitor)
{
    auto volume = std::make_unique<VolumeObject>();
    volprogress::setLoadedImage(*volume, read.image, monitor);
    if (!volume->getImage())
        return nullptr;
    if (!read.modality.empty())
        volume->setModality(read.modality);
    volume->setValueScale(read.valueScale);
    volume->setName(dicomtext::seriesVolumeName(read.name, read.image->GetMetaDataDictionary()).toUtf8().constData());
    return volume;
}

} // namespace readerjobs

// ---- The workstation's side: the folder is read by the reader program ----

namespace {

// At most this many runs of the reader program for one folder: each run that dies leaves out
// the file it was on, and a folder with more bad files than this loses the rest. A run that
// ends on a protocol fault is the last.
constexpr int kMaxReaderRuns = 8;

// Volumes refused for what the folder can hold that are named each in a line of their own; a
// program that sends more gets one line counting the rest.
constexpr unsigned kRefusalsNamed = 4;

// A series' UID as the program named it, for a line of the log: at most the 64 characters a
// UID has, none that would break the line.
QString shownSeries(const std::string& id)
{
    QString shown = QString::fromUtf8(id.data(), int(std::min(id.size(), readerio::kLargestUid)));
    for (QChar& c : shown)
        if (!c.isPrint())
            c = QLatin1Char('?');
    return shown;
}

// The files of a log line: the first few by name, then how many more.
QString someNames(const QStringList& names)
{
    constexpr int kNamed = 4;
    QString shown = names.mid(0, kNamed).join(QStringLiteral(", "));
    if (names.size() > kNamed)
        shown += QStringLiteral(" and %1 more").arg(names.size() - kNamed);
    return shown;
}

// What the files of a folder can give as volumes, counted before a program sees them. Each
// volume is one series (or a stack of one) and holds slices of its own files, so the volumes
// are at most as many as the files. A file's pixel data gives at most what its transfer syntax
// lets it (readerio::dicomFileGivesAtMost: an uncompressed file no more pixels than its bytes
// hold, a compressed one what its codec gives for a file of its size), each a 16-bit voxel; a
// volume is its files' slices, so the voxels of all stay within the sum, and with them the text
// of their tags. The tags' entries cost the workstation more than their text: each file adds
// what the elements it can hold would cost. Files as the folder's scan lists them (links
// followed); a link to anything but a regular file holds nothing.
struct FilesCanGive
{
    uint64_t volumes = 0;
    uint64_t bytes = 0;
};

FilesCanGive whatFilesCanGive(const std::string& folder, const std::vector<std::string>& names)
{
    FilesCanGive most;
    auto add = [&most](
                   uint64_t bytes) { most.bytes = bytes > UINT64_MAX - most.bytes ? UINT64_MAX : most.bytes + bytes; };
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + '/';
    for (const std::string& name : names) {
        const std::string path = prefix + name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
            continue;
        ++most.volumes;
        const readerio::FileGives gives = readerio::dicomFileGivesAtMost(path, uint64_t(st.st_size));
        add(gives.voxelBytes);
        add(gives.tagBytes);
    }
    return most;
}

} // namespace

int readDicomSeriesFolder(const QString& folder, LoadMonitor* monitor, const VolumeSink& sink)
{
    // Reading fills the first part of the bar when the volumes' CPU gradient takes the rest.
    volprogress::ReadingPart reading(monitor);
    // A folder is read without its subfolders (a study's series each in a folder of its own
    // are chosen one by one); without a word the user would take them for empty or unreadable.
    const std::string folderBytes = QFile::encodeName(QDir::cleanPath(folder)).toStdString();
    int subfolders = 0;
    const std::vector<std::string> folderNames = readerjobs::dicomFolderFiles(folderBytes, &subfolders);
    if (subfolders > 0)
        LOG << QStringLiteral("The DICOM folder %1 holds %2 %3, not read: only the files of the folder itself are")
                   .arg(QDir::cleanPath(folder))
                   .arg(subfolders)
                   .arg(subfolders == 1 ? QStringLiteral("subfolder") : QStringLiteral("subfolders"));
    if (readerio::readersInProcess()) {
        return readerjobs::readDicomFolderHere(
            folder, reading.monitor(),
            [&](readerjobs::SeriesVolume&& read) {
                auto volume = readerjobs::volumeOf(std::move(read), monitor);
                if (volume && sink && !stopping(monitor))
                    sink(std::move(volume));
            },
            readerjobs::DicomFolderOptions());
    }
    const QString cleanFolder = QDir::cleanPath(folder);
    readerio::Job job;
    job.kind = readerio::JobKind::DicomFolder;
    job.dicom.folder = QFile::encodeName(cleanFolder).toStdString();
    std::set<std::string> seriesDone; // read, or refused in an earlier run
    std::set<std::string> leftOut;    // the names in job.dicom.leftOut
    int count = 0;
    // What the answers of every run together may take: as many volumes and voxels as the
    // folder's files can give, and no more memory than the programs may hold when the reading
    // begins. All is known before a program starts; each answer is held against what the
    // earlier ones left before any of its pages is mapped, so that many answers (or blocks the
    // program never wrote, whose pages the workstation would have to find) cannot grow the
    // workstation past the folder.
    const FilesCanGive filesGive = whatFilesCanGive(folderBytes, folderNames);
    const uint64_t budget = readerio::memoryBudget();
    const uint64_t folderHolds = std::min(filesGive.bytes, budget);
    const QString holdsWhat = filesGive.bytes <= budget ? QStringLiteral("the folder's files can give")
                                                        : QStringLiteral("the memory left for reading when it began");
    uint64_t volumesTaken = 0, bytesTaken = 0;
    unsigned refused = 0;
    // Why the volume of `header` is refused, or an empty string.
    auto refusal = [&](const readerio::VolumeHeader& header) {
        if (volumesTaken >= filesGive.volumes)
            return QStringLiteral("the folder's %1 files give no more than %1 volumes").arg(filesGive.volumes);
        const uint64_t bytes = readerio::answerBytes(header);
        if (bytes > folderHolds - bytesTaken)
            return QStringLiteral("its volume of %1 MB is more than the %2 MB left of the %3 MB %4")
                .arg((bytes + (1 << 20) - 1) >> 20)
                .arg((folderHolds - bytesTaken) >> 20)
                .arg(folderHolds >> 20)
                .arg(holdsWhat);
        return QString();
    };
    for (int run = 1; run <= kMaxReaderRuns; ++run) {
        job.dicom.alreadyRead = uint32_t(count);
        job.dicom.skippedSeries.assign(seriesDone.begin(), seriesDone.end());
        auto takeVolume = [&](readerio::Message& message, std::string& why) {
            if (message.type != readerio::MessageType::Volume) {
                why = "a mesh where volumes were asked for";
                return false;
            }
            readerio::VolumeHeader header;
            const readerio::HeaderCheck check = readerio::checkVolumeHeader(message, header, why);
            if (check == readerio::HeaderCheck::Damaged)
                return false;
            // Refused without a look at its memory, which goes with the message; the program
            // may go on with the next series. A volume past a limit both sides keep costs that
            // volume alone, as one past what the folder can give.
            const QString over = check == readerio::HeaderCheck::OverALimit
                                     ? QStringLiteral("the reader program sent %1").arg(QString::fromStdString(why))
                                     : refusal(header);
            if (!over.isEmpty()) {
                // A key the program could not be given back is not remembered: it is refused again.
                if (header.seriesId.size() <= readerio::kLargestText)
                    seriesDone.insert(header.seriesId);
                if (++refused <= kRefusalsNamed)
                    LOG << QStringLiteral("The DICOM series %1 of %2 is not loaded: %3")
                               .arg(shownSeries(header.seriesId), cleanFolder, over);
                return true;
            }
            std::unique_ptr<VolumeObject> volume = readerio::decodeVolume(message, header, why, monitor);
            if (!volume)
                return false;
            ++volumesTaken;
            bytesTaken += readerio::answerBytes(header);
            if (stopping(monitor))
                return true; // stopped during its gradient: handed out no more
            seriesDone.insert(header.seriesId);
            ++count;
            if (sink)
                sink(std::move(volume));
            return true;
        };
        const readerio::RunEnd end = readerio::runReader(job, -1, reading.monitor(), takeVolume);
        if (refused > kRefusalsNamed)
            LOG << QStringLiteral("%1 more volumes of the DICOM folder %2 are not loaded: more than its files can "
                                  "give or the memory left for reading")
                       .arg(refused - kRefusalsNamed)
                       .arg(cleanFolder);
        refused = std::min(refused, kRefusalsNamed);
        if (end.kind != readerio::RunEnd::Kind::Failed)
            return count;
        // A program that said what the workstation does not take is not given the folder again,
        // and nothing it claimed to be on is left out on its word.
        if (end.protocolFault) {
            LOG << QStringLiteral("The DICOM folder %1 is read no further: the reader program %2")
                       .arg(cleanFolder, end.why);
            return count;
        }
        const std::vector<std::string> files = readerio::filesOfFailure(end);
        const std::string& series = end.lastTouched.seriesId;
        if (files.empty() && series.empty()) {
            LOG << QStringLiteral("Cannot read the DICOM folder %1: the reader program %2").arg(cleanFolder, end.why);
            return count;
        }
        // Files of the folder's scan, read side by side, may be of several series: which one
        // it died on is found by scanning them one after another.
        if (files.size() > 1 && series.empty() && !job.dicom.oneFileAtATime) {
            QStringList names;
            for (const std::string& file : files)
                names << nameOf(file);
            LOG << QStringLiteral("The reader program %1 while it read the files %2 of the DICOM folder %3 side by "
                                  "side; they are read again one after another")
                       .arg(end.why, someNames(names), cleanFolder);
            job.dicom.oneFileAtATime = true;
            continue;
        }
        // The files it died on are left out, and with them their series (the files a series
        // read holds at once are all of one series); the rest is read again.
        QStringList names;
        for (const std::string& file : files) {
            names << nameOf(file);
            // Once, however often a run was on it: the list goes with every job after.
            if (leftOut.insert(dicomscan::fileNameOf(file)).second)
                job.dicom.leftOut.push_back(dicomscan::fileNameOf(file));
        }
        QString line;
        if (names.isEmpty())
            line = QStringLiteral("The DICOM series %1 of %2 is not read: the reader program %3 between its slices")
                       .arg(shownSeries(series), cleanFolder, end.why);
        else if (names.size() == 1)
            line = QStringLiteral("The file %1 of the DICOM folder %2 is left out: the reader program %3 on it")
                       .arg(names.front(), cleanFolder, end.why);
        else
            line = QStringLiteral("The files %1 of the DICOM folder %2 are left out: the reader program %3 while "
                                  "it read them side by side")
                       .arg(someNames(names), cleanFolder, end.why);
        if (!series.empty()) {
            if (!names.isEmpty())
                line +=
                    QStringLiteral("; %1 series %2 is not read")
                        .arg(names.size() == 1 ? QStringLiteral("its") : QStringLiteral("their"), shownSeries(series));
            seriesDone.insert(series);
        }
        LOG << line;
        if (run == kMaxReaderRuns)
            LOG << QStringLiteral("The DICOM folder %1 is read no further: the reader program failed %2 times")
                       .arg(cleanFolder)
                       .arg(kMaxReaderRuns);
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
