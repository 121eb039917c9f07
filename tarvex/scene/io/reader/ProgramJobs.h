#pragma once

// The jobs the reader program runs (ReaderMain.cpp takes the job and puts the wall up; each
// kind runs in a file of its own): what the job's libraries read or write, sent as answers.
// The pictures' is readerjobs::runPictureJob (ReaderJobs.h).

#include "scene/io/reader/ProgramAnswers.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderMessages.h"

#include <string>
#include <vector>

class LoadMonitor;

namespace readerprogram {

// A DICOM folder's series, each volume sent as it is read (DicomFolderJob.cpp). `folderFiles`
// are the folder's files as listed before the wall went up.
readerio::Done runDicomFolderJob(
    const readerio::Job& job, const std::vector<std::string>& folderFiles, Answers& answers, LoadMonitor& monitor);

// A mesh file's mesh (MeshJob.cpp).
readerio::Done runMeshJob(const readerio::Job& job, Answers& answers, LoadMonitor& monitor);

// An export's slices written from the volume in the shared memory `voxels` (ExportJob.cpp).
readerio::Done runExportJob(
    const readerio::Job& job, readerio::UniqueFd voxels, Answers& answers, LoadMonitor& monitor);

} // namespace readerprogram
