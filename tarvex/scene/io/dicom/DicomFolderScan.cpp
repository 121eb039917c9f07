#include "scene/io/dicom/DicomFolderScan.h"

#include "log/Log.h"
#include "scene/io/dicom/DicomFileCheck.h"
#include "scene/io/dicom/DicomLibraryLines.h"
#include "scene/io/LibraryValues.h"
#include "scene/io/SideBySide.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace dicomscan {

namespace {

    // The library's read of one file for its series scan, as the scan reads each file it is given,
    // done in a scan of its own so that several files are read at a time: null when the scan does
    // not take the file.
    //
    // The library's scan reads each file whole, pixel data included, and its read of every file
    // is kept until the series are read: the whole series' voxels once more, in new pages. The
    // scan and what follows it look at the other elements only, so the pixel data's value is let
    // go at once, and the next file read on this thread reuses its memory.
    gdcm::SmartPointer<gdcm::FileWithName> scanRead(const std::string& path)
    {
        SeriesScan one;
        one.AddFileName(path);
        gdcm::FileList* files = one.GetFirstSingleSerieUIDFileSet();
        if (!files || files->empty())
            return nullptr;
        gdcm::SmartPointer<gdcm::FileWithName> read = files->front();
        gdcm::DataSet& ds = read->GetDataSet();
        const gdcm::Tag pixelData(0x7fe0, 0x0010);
        if (ds.FindDataElement(pixelData)) {
            gdcm::DataElement element = ds.GetDataElement(pixelData);
            element.Empty();
            ds.Replace(element);
        }
        return read;
    }

    FileList pathsOf(const gdcm::FileList& files)
    {
        FileList paths;
        for (const auto& file : files)
            paths.push_back(file->filename);
        return paths;
    }

    // Whether the library reads an Instance Number from `ds`: the element there, its text an
    // integer (blanks, a sign, then a digit) as the library's number parse takes it.
    bool hasReadableInstanceNumber(const gdcm::DataSet& ds)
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

} // namespace

QString nameOf(const std::string& file) { return QFile::decodeName(QByteArray::fromStdString(fileNameOf(file))); }

std::string fileNameOf(const std::string& file)
{
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

void FolderScan::scan()
{
    const std::string folderBytes = QFile::encodeName(folder_.path()).toStdString();
    const std::vector<std::string> files = options_.files ? *options_.files : readerjobs::dicomFolderFiles(folderBytes);
    struct Entry
    {
        bool leftOut = false;
        dicomcheck::FileCheck check;
        gdcm::SmartPointer<gdcm::FileWithName> read; // the library scan's read of it
    };
    FileList paths;
    QStringList names; // as shown in the log
    std::vector<Entry> entries(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        paths.push_back(folderBytes + (folderBytes.empty() || folderBytes.back() != '/' ? "/" : "") + files[i]);
        names << QFile::decodeName(QByteArray::fromStdString(files[i]));
        entries[i].leftOut = options_.leftOut.count(files[i]) > 0;
    }
    // Each file is walked, then read by the library's scan, several files at a time (the first
    // alone, so that what the libraries make on first use is made on one thread); what the walk
    // and the library made of them is taken up in the folder's order below.
    FilesInHand hand(options_, paths, std::string());
    constexpr size_t kFilesPerThread = 16;
    libraryvalues::makeOnce();
    sidebyside::forEachIndexFirstHere(
        paths.size(),
        [&](size_t i) {
            Entry& entry = entries[i];
            // A file an earlier run of the reader program died on (the workstation named
            // it) is walked for its series, and never handed to the library again.
            if (entry.leftOut) {
                entry.check = dicomcheck::checkFile(paths[i]);
                return;
            }
            FilesInHand::Holding holding(hand, i);
            entry.check = dicomcheck::checkFile(paths[i]);
            if (!entry.check.error.empty() || !entry.check.hasImage)
                return;
            entry.read = scanRead(paths[i]);
        },
        kFilesPerThread, options_.oneFileAtATime ? 1 : 8);
    for (int i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        Entry& entry = entries[size_t(i)];
        const dicomcheck::FileCheck& check = entry.check;
        // Its series is not read.
        if (entry.leftOut) {
            if (!check.seriesUid.empty() && brokenSeries_.insert(check.seriesUid).second &&
                !skippedAlready(check.seriesUid))
                LOG << QStringLiteral("The DICOM series %1 of %2 is not read: it lost the file %3")
                           .arg(QString::fromStdString(check.seriesUid), folder_.path(), name);
            continue;
        }
        if (!check.error.empty()) {
            leaveOut(name, check.error, check.seriesUid);
            continue;
        }
        // Sound files that hold no image (reports, structure sets) are passed over without a
        // line; an image that lost its pixels is one the user looks for.
        if (!check.hasImage) {
            if (check.imageWithoutPixels)
                LOG << QStringLiteral("The image %1 of the DICOM folder %2 has no Pixel Data: it is left out")
                           .arg(name, folder_.path());
            continue;
        }
        seriesOf_[files[size_t(i)]] = check.seriesUid;
        if (entry.read)
            scanner_.AddFile(*entry.read);
    }
    std::set<std::string> scanned;
    for (gdcm::FileList* files = scanner_.GetFirstSingleSerieUIDFileSet(); files;
         files = scanner_.GetNextSingleSerieUIDFileSet()) {
        for (const auto& file : *files)
            scanned.insert(fileNameOf(file->filename));
        if (files->empty())
            continue;
        Series series;
        series.id = scanner_.CreateUniqueSeriesIdentifier(files->front());
        announce(pathsOf(*files), series.id);
        // Checked before the library orders the series: its order by Instance Number reads
        // a number that is not there.
        for (const auto& file : *files) {
            if (files->size() > 1 && !hasReadableInstanceNumber(file->GetDataSet())) {
                leaveOut(nameOf(file->filename),
                    "it has no Instance Number, which the other slices of its series need to be ordered",
                    seriesOf_[fileNameOf(file->filename)]);
                series.lostAFile = true;
            }
        }
        if (!series.lostAFile)
            scanner_.OrderFileList(files);
        for (const auto& file : *files) {
            series.files.push_back(file->filename);
            series.dataSets.push_back(&file->GetDataSet());
        }
        series_.push_back(std::move(series));
    }
    // The library's scan passes over a file with pixel data it cannot read as an image
    // without a word; its series would be read with a slice missing.
    for (const auto& [name, uid] : seriesOf_)
        if (scanned.count(name) == 0)
            leaveOut(QFile::decodeName(QByteArray::fromStdString(name)),
                "the DICOM library does not read it as an image", uid);
}

std::vector<FolderScan::Series>& FolderScan::series()
{
    for (Series& s : series_) {
        for (const std::string& file : s.files) {
            const auto it = seriesOf_.find(fileNameOf(file));
            if (it != seriesOf_.end() && !it->second.empty() && brokenSeries_.count(it->second) > 0)
                s.lostAFile = true;
        }
    }
    return series_;
}

void FolderScan::announce(const FileList& files, const std::string& series) const
{
    if (options_.touching)
        options_.touching({files, series});
    if (files.size() == 1 && options_.opening)
        options_.opening(files.front());
}

void FolderScan::leaveOut(const QString& name, const std::string& why, const std::string& series)
{
    QString line = QStringLiteral("The file %1 of the DICOM folder %2 is left out: %3")
                       .arg(name, folder_.path(), QString::fromStdString(why));
    if (!series.empty()) {
        brokenSeries_.insert(series);
        line += QStringLiteral("; its series %1 is not read").arg(QString::fromStdString(series));
    }
    LOG << line;
    dicomlines::tellAfterFailure();
}

bool FolderScan::skippedAlready(const std::string& uid) const
{
    return std::any_of(options_.skippedSeries.begin(), options_.skippedSeries.end(),
        [&](const std::string& id) { return id.compare(0, uid.size(), uid) == 0; });
}

} // namespace dicomscan

std::vector<std::string> readerjobs::dicomFolderFiles(const std::string& folder, int* subfolders)
{
    struct Listed
    {
        QString shown; // for the order
        std::string name;
    };
    std::vector<Listed> listed;
    int folders = 0;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + '/';
    while (dir) {
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            break;
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // A link is taken for what it leads to; a dangling one is a file that will not open.
        struct stat st;
        if (::stat((prefix + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            ++folders;
            continue;
        }
        listed.push_back({QFile::decodeName(QByteArray::fromStdString(name)), name});
    }
    std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        const int order = a.shown.compare(b.shown);
        return order != 0 ? order < 0 : a.name < b.name;
    });
    if (subfolders)
        *subfolders = folders;
    std::vector<std::string> names;
    for (Listed& file : listed)
        names.push_back(std::move(file.name));
    return names;
}
