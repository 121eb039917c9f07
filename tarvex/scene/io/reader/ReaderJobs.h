#pragma once

// What the reader program runs: the readers and the writer that hand files from outside to
// the image and mesh libraries, in the process that calls them. The workstation never calls
// these itself (it asks the program, ReaderProcess.h); the program and the fuzz targets do.

#include "scene/images/Image2DObject.h"
#include "scene/images/VolumeObject.h"
#include "scene/images/VolumeTypes.h"

#include "itkImage.h"

#include "scene/io/picture/Image2DReader.h"
#include "scene/io/mesh/MeshFileIO.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/reader/ReaderMessages.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class LoadMonitor;
class MeshObject;
class VolumeObject;

namespace readerjobs {

struct DicomFolderOptions
{
    std::set<std::string> leftOut;       // file names never to hand to the library
    std::set<std::string> skippedSeries; // series not to read (read or refused before)
    uint32_t alreadyRead = 0;            // volumes handed out before (no "nothing read" line)
    bool oneFileAtATime = false;         // the folder's files scanned one after another
    // The names of the folder's files (bytes, as the file system has them), listed before (the
    // reader program lists them before it confines itself, which leaves it no folder to list);
    // the scan lists the folder when none.
    std::optional<std::vector<std::string>> files;
    // Told the files about to be handed to the library, before it opens them.
    std::function<void(const readerio::Touching&)> touching;
    // Told the one file the library opens next, after `touching` was told it.
    std::function<void(const std::string& file)> opening;
};

// A series (or a stack of it) as read: the voxels with the geometry and tags of the series.
struct SeriesVolume
{
    VolumeImagePointer image;
    std::string seriesId;
    std::string firstFile; // local 8-bit path, for the lines that name the series by a file
    uint32_t stack = 0;    // from 1 for the stacks of a split series (or UID split into series), else 0
    std::string name, modality;
    // What a voxel stands for in the files' values: the factor that brought wide values into
    // the voxels, and an RT Dose's Dose Grid Scaling and the kind of its dose.
    VoxelValueScale valueScale;
};
using SeriesVolumeSink = std::function<void(SeriesVolume&&)>;

// The names of the files of `folder` (a local 8-bit path) that its read takes, in the order it
// takes them (by name as QDir::Name orders them): every entry but a folder (or a link to one),
// hidden and special files and dangling links included. Names are the file system's bytes, so a
// name that is not valid UTF-8 (a Latin-1 name from an old system) is listed and opens; Qt's own
// listing leaves such names out. `subfolders`, when given, gets the number of folders in it.
std::vector<std::string> dicomFolderFiles(const std::string& folder, int* subfolders = nullptr);

// Reads the folder as readDicomSeriesFolder (DicomSeriesReader.h) describes, here.
int readDicomFolderHere(
    const QString& folder, LoadMonitor* monitor, const SeriesVolumeSink& sink, const DicomFolderOptions& options);
// A volume of the scene holding what was read; null when the scene cannot take the image.
// `monitor` (may be null) hears of the voxels and follows the CPU gradient of setImage in its
// bar (volprogress::setLoadedImage).
std::unique_ptr<VolumeObject> volumeOf(SeriesVolume&& read, LoadMonitor* monitor = nullptr);

// Reads a mesh as readMeshFile (MeshFileIO.h) describes, here.
std::unique_ptr<MeshObject> readMeshFileHere(
    const QString& path, MeshFileFormat format, LoadMonitor* monitor, double scale);

// Reads a picture as readImage2D (Image2DReader.h) describes, here: its 8-bit RGB pixels and
// spacing; `convertedFrom` names the type of samples converted to 8 bits (else empty). Null with
// the one line that says why in `failure` when the file is refused.
Image2DObject::RGBImagePointer readImage2DHere(
    const QString& path, Image2DFormat format, LoadMonitor* monitor, std::string& convertedFrom, QString& failure);

// The files the job's program writes, "<folder>/imageNNNN.dcm" for each slice of its part in
// order (the job's third index and slice number, four digits at least). The workstation makes
// them, empty, before the job; the program may write those and make no other.
std::vector<std::string> dicomSliceFiles(const readerio::DicomExportJob& job);

// The most bytes a header of the job's slices may take before the pixels: the preamble, what
// the image library writes of its own, and the text the job makes (its names, UIDs and numbers,
// each slice's with the longest of them), element by element.
uint64_t largestDicomSliceHeader(const readerio::DicomExportJob& job);

// The bytes each of the job's files may hold: a slice's pixels and largestDicomSliceHeader.
// The program cannot write past it, and the workstation moves no file larger.
uint64_t largestDicomSliceFile(const readerio::DicomExportJob& job);

// Writes the job's slices of `image` (the job's geometry; it holds at least those slices, and
// may hold only them: its region's third index tells where it starts) into the job's folder,
// which exists, and
// checks that each file is whole and on the disk. False with the line that says what went wrong
// in `failure` (the workstation, which knows what the user chose, writes the one line) and, in
// `error` (when given), the system's error number of the call that failed (0 when unknown).
bool writeDicomSlicesHere(const VolumeImageType* image, const readerio::DicomExportJob& job, LoadMonitor* monitor,
    QString& failure, int* error = nullptr);

// ---- pictures (PictureJob.cpp, compiled into the program alone) ----
// A picture file decoded by Qt's image handlers (Open Image) or by the model loader's TIFF, PNG
// and JPEG readers in the program, so that a codec that crashes or takes gigabytes on some bytes
// costs the program, never the workstation, which takes the decoded pixels only
// (ReaderMessages.h, decodePicture), held to its room. The workstation's own process never
// loads Qt's image handlers to read.

// Loads every one of Qt's image handlers (plug-ins) while the program may still open their
// files (once its wall is up it may open the job's file only), and has the C library fetch what
// the picture codecs make it ask the system for. Before the job comes, whatever its kind.
void loadPictureHandlers();

// Hands the decoded picture to the workstation: its description and a writer of its pixels into
// the shared memory sent with it (pictureBytes(header) bytes), which may decode them as it writes.
// False when it could not, nothing sent when the writer said it could not write them.
using PictureHand =
    std::function<bool(const readerio::PictureHeader& header, const std::function<bool(unsigned char*)>& fill)>;

// Decodes the job's picture and hands it over. Done is ok with a count of 1 when it was handed,
// ok with 0 when none of Qt's handlers takes the file's kind (Open Image then shows none); not
// ok when the file is refused (as when a handler takes it and decodes nothing), with what the
// workstation writes in `why`: for Open Image the reason (the workstation names the file), for
// the model loader's readings the whole line.
readerio::Done runPictureJob(const readerio::PictureJob& job, LoadMonitor* monitor, const PictureHand& hand);

// ---- volume files (VolumeIO.cpp; the job in VolumeFileJob.cpp, compiled into the program alone) ----

// A volume file as read: its voxels with their geometry and tags, and, when the file holds
// infinities, the window that spans its finite values (width and level, in voxel values).
struct VolumeFileRead
{
    VolumeImagePointer image;
    bool window = false;
    double windowWidth = 0, windowLevel = 0;
};

// Reads a volume file as readVolumeFile (VolumeIO.h) describes, here. `libraryPath` is the name
// the library opens the file by (a link the workstation made for a mixed-case NIfTI name); empty
// when it is made here. A null image after the line that says why (none when the monitor asked
// to stop).
VolumeFileRead readVolumeFileHere(
    const QString& path, VolumeFileFormat format, LoadMonitor* monitor, const std::string& libraryPath = {});

// The program's early refusals of a NIfTI file (VolumeIO.cpp), made before the image library's
// reader sees it, for readers of NIfTI files of their own (label files): a damaged gzip stream,
// a header whose spacing or orientation is not a usable number (the library's reader would abort
// the process), voxel kinds the reader copies past its buffers, voxels the file cannot hold, a
// file that is not regular, and voxels the workstation has no room for. They name the file in a
// plain line where the program's budget would only end it. Throws itk::ExceptionObject with the
// reason; returns when the file may be read. `libraryPath`, when given, is the name the library
// opens the file by (a link made for a mixed-case name); else it is made here.
void checkNiftiFileForReading(const QString& path, const std::string& libraryPath = {});

// Reads a label file as readLabelVolumeFile (LabelVolumeFile.h) describes, here; `libraryPath`
// as above.
VolumeImagePointer readLabelVolumeHere(const QString& path, const std::string& libraryPath = {});

// Reads the voxel file `path` with `io`, which the caller made and set up, as
// readVolumeWithImageIO (VolumeIO.h) describes, here.
VolumeFileRead readWithImageIOHere(itk::ImageIOBase* io, const QString& path, LoadMonitor* monitor);

// Reads the volume of a raw ".hdr" header as readRawVolume (RawVolumeReader.h) describes, here:
// the header read again, then its voxel file.
VolumeFileRead readRawVolumeHere(const QString& hdrPath, LoadMonitor* monitor);

// Hands the volume read to the workstation: the description (encodeVolumeFileHeader) and the
// image whose voxels go beside it. False when it could not.
using VolumeFileHand = std::function<bool(const std::string& description, const VolumeImageType* image)>;

// Reads the job's file and hands its volume over. Done is ok with a count of 1 when it was
// handed; not ok when the file was refused (the reader's line was logged) or the volume could
// not be handed over (with the line in `why`).
readerio::Done runVolumeFileJob(const readerio::VolumeFileJob& job, LoadMonitor* monitor, const VolumeFileHand& hand);

} // namespace readerjobs
