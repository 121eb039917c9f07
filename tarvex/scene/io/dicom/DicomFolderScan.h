#pragma once

// The scan of a DICOM folder in the reader program: which files form which series, in the
// image library's grouping and order, and which files the library holds at each moment, told
// to the workstation. Internal to the DICOM reader.

#include "scene/io/dicom/DicomTags.h"
#include "scene/io/reader/ReaderJobs.h"

#include <QDir>
#include <QString>

#include "gdcmDataSet.h"
#include "gdcmSerieHelper.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dicomscan {

using FileList = std::vector<std::string>;

// The file name of a local 8-bit path, to be shown.
QString nameOf(const std::string& file);
// The file name of a local 8-bit path, as the file system has it.
std::string fileNameOf(const std::string& file);

// The files the library holds at a moment (files of one series, or of the folder while it is
// scanned), said to the workstation each time one is taken up or put down: a program that
// dies names the files it had in hand, and only those, however many threads read side by side.
class FilesInHand
{
public:
    FilesInHand(const readerjobs::DicomFolderOptions& options, const FileList& files, const std::string& series)
        : options_(options)
        , files_(files)
        , series_(series)
    { }

    // Holds files[i] while it lives; made right before the library opens the file.
    class Holding
    {
    public:
        Holding(FilesInHand& hand, size_t i)
            : hand_(hand)
            , i_(i)
        {
            hand_.take(i_);
        }
        ~Holding() { hand_.putDown(i_); }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

    private:
        FilesInHand& hand_;
        size_t i_;
    };

    // While the library reads the series in order itself, one file after another: told each
    // file as the library opens it (by the IO object it reads with), it holds that file until
    // the library opens the next or has read the file's voxels.
    class InOrder
    {
    public:
        explicit InOrder(FilesInHand& hand)
            : hand_(hand)
        { }
        InOrder(const InOrder&) = delete;
        InOrder& operator=(const InOrder&) = delete;

        void opening(const std::string& file)
        {
            if (held_ && hand_.files_[at_] == file)
                return;
            held_.reset();
            // The library goes through the list in order; the first and last headers come first.
            const FileList& files = hand_.files_;
            auto it = std::find(files.begin() + std::ptrdiff_t(std::min(at_, files.size())), files.end(), file);
            if (it == files.end())
                it = std::find(files.begin(), files.end(), file);
            if (it == files.end())
                return;
            at_ = size_t(it - files.begin());
            held_.emplace(hand_, at_);
        }
        void read() { held_.reset(); }

    private:
        FilesInHand& hand_;
        size_t at_ = 0;
        std::optional<Holding> held_;
    };

private:
    void take(size_t i)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inHand_.insert(i);
            say();
        }
        if (options_.opening)
            options_.opening(files_[i]);
    }

    void putDown(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inHand_.erase(i);
        say();
    }

    void say() const
    {
        if (!options_.touching)
            return;
        readerio::Touching touching {{}, series_};
        for (size_t i : inHand_)
            touching.files.push_back(files_[i]);
        options_.touching(touching);
    }

    const readerjobs::DicomFolderOptions& options_;
    const FileList& files_;
    const std::string series_;
    std::mutex mutex_;
    std::set<size_t> inHand_;
};

// The library's series scan, set up as the image library's series file names set it up: the
// details (Series Number, Sequence Name, Slice Thickness, Rows, Columns) become part of each
// series' key, and series are split further by Series Date.
class SeriesScan : public gdcm::SerieHelper
{
public:
    SeriesScan()
    {
        SetUseSeriesDetails(true);
        CreateDefaultUniqueSeriesIdentifier();
        AddRestriction(dicomtag::SeriesDate);
    }
    using gdcm::SerieHelper::AddFile;
    using gdcm::SerieHelper::AddFileName;
};

// One scan of a DICOM folder. Every file is walked first (DicomFileCheck.h): a file whose data
// elements do not all lie whole within it (a slice cut short by an interrupted copy, notes
// beside the slices) is left out with one line naming it, and its series, when the walk found
// its Series Instance UID, is not read at all: a volume with a slice missing would look whole.
// The files with an image then go to the image library's series scan, whose grouping and
// order are the ones the series reader uses (Series Instance UID and the further details the
// library compares, split further by Series Date). In a series of several slices, a slice the
// scan reads without an Instance Number is left out the same way: when the positions do not
// order a series, the library orders it by that number. So is a file the scan does not read
// as an image at all.
class FolderScan
{
public:
    FolderScan(const QString& folder, const readerjobs::DicomFolderOptions& options)
        : folder_(folder)
        , options_(options)
    { }

    void scan();

    struct Series
    {
        std::string id;
        FileList files;                             // in the library's order
        std::vector<const gdcm::DataSet*> dataSets; // the scan's read of each file, as the files
        bool lostAFile = false;
    };

    // The series in the library's order; those that lost a file are marked.
    std::vector<Series>& series();

    // Tells the workstation that `files` (of `series`, when one) go to the library next.
    void announce(const FileList& files, const std::string& series = std::string()) const;

    const readerjobs::DicomFolderOptions& options() const { return options_; }

private:
    void leaveOut(const QString& name, const std::string& why, const std::string& series);
    // Whether a series the workstation already said is not read carries this Series Instance
    // UID: the library's key of a series starts with it (then its details).
    bool skippedAlready(const std::string& uid) const;

    QDir folder_;
    const readerjobs::DicomFolderOptions& options_;
    SeriesScan scanner_;
    std::vector<Series> series_;
    std::map<std::string, std::string> seriesOf_; // file name -> the walk's Series Instance UID
    std::set<std::string> brokenSeries_;
};

} // namespace dicomscan
