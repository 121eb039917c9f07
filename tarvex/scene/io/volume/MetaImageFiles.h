#pragma once

// A MetaImage header's text and the voxel files it names, read as the MetaImage library reads
// them, without the library: the workstation names a job's files from it (the library then reads
// the header and those files in the reader program, which may open no other), and the program
// checks the same files again before its library reads them. Internal to the scene model (the
// refusals are image-library exceptions, which the readers' lines are made of).

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <string>
#include <vector>

namespace metaimage {

// What the header's lines before its voxel file's line give: NDims and DimSize when the header
// gives them, ElementDataFile's value (trimmed) and whether the voxels are compressed.
struct HeaderText
{
    int dims = 0;                   // 0 when the header gives none
    QList<long long> sizes;         // DimSize, dims of them when given and sound, else empty
    QByteArray dataFile;            // empty when the header names none
    bool compressed = false;        // CompressedData = True
    long long compressedClaim = -1; // CompressedDataSize, -1 when not given
};

// The MetaImage library trusts its header: a negative dimension count makes its parser loop
// for ever, one beyond the ten dimensions its fixed arrays hold (or none) has it write past
// them, and lines of binary bytes or sizes that are no numbers lead it into allocations of
// any size and writes past its buffers. So the header lines (up to the voxel file's line,
// which ends the header) are read here first: each must be "Key = Value" text; "NDims" must
// be given once, as a whole number from 1 to 10; "DimSize" must hold that many sizes of at
// least 1; the byte counts and the channel count must be plain whole numbers. Throws
// itk::ExceptionObject naming `file` when one is not; a file that cannot be opened gives an
// empty HeaderText (the reader reports it).
HeaderText readHeaderText(const std::string& file);

// The entries after "ElementDataFile = LIST", at most `maxListed` of them, named as the library
// names them: a line keeps its leading blanks and loses every byte at its end outside '!' to '~'
// (blanks, control bytes, bytes of 128 and above), so an entry may be empty.
QList<QByteArray> listedEntries(const std::string& file, long long maxListed);

// The voxel files the library opens for the header `file` whose text is `text`, in the order it
// opens them, named as it names them: a relative name after the header's folder as it stands
// (blanks and all). Numbered files ("<pattern> <first> <last> <step>") as many as the image has
// slices at most; listed ones ("LIST", "LIST 2D" ...) likewise; one file, or none for voxels in
// the header itself ("LOCAL"). Each name is handed to `each` (false stops the naming). Throws
// itk::ExceptionObject naming the header for a pattern the library would misread or a step of 0,
// a list of files of another dimension than the slices, a name that begins with LIST but is no
// list, and an empty listed entry. `slices`: the image's slices (the last dimension's size).
void forEachVoxelFile(const std::string& file, const HeaderText& text, long long slices,
    const std::function<bool(const QByteArray& name)>& each);

// The workstation's step before a MetaImage is read in the reader program: the header's text
// read and checked (readHeaderText), and the voxel files it names (forEachVoxelFile), each
// checked, without opening it, to be a regular file (links followed) by the name the library
// will open; listed and numbered ones must exist and be as many as the slices. Throws
// itk::ExceptionObject naming the file that fails. Returns the names, and whether the voxels
// are compressed in `compressed`.
std::vector<std::string> nameVoxelFiles(const std::string& file, bool& compressed);

} // namespace metaimage
