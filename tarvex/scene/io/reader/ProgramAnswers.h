#pragma once

// What the reader program sends the workstation while a job runs: the channel's messages, one
// at a time from any thread, the progress of the libraries' reads, and results in sealed shared
// memory (ReaderMessages.h).

#include "scene/images/VolumeTypes.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderMessages.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace readerprogram {

// The channel's sending end, shared by the job's threads. A workstation that no longer takes
// what is sent ends the program.
class Answers
{
public:
    explicit Answers(readerio::Channel& channel)
        : channel_(channel)
    { }

    void send(readerio::MessageType type, const std::string& payload, int descriptor = -1)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!channel_.send(type, payload, descriptor))
            std::_Exit(3); // the workstation is gone
    }

private:
    readerio::Channel& channel_;
    std::mutex mutex_;
};

// Tells the workstation the bytes moved and the bytes of the call about to start.
void sendWork(Answers& answers, uint64_t done, uint64_t next);

// The libraries' progress, as Progress notes that only rise, and their work, as Work notes.
class ProgressToWorkstation : public LoadMonitor
{
public:
    explicit ProgressToWorkstation(Answers& answers);

    void reportWork(uint64_t done, uint64_t next) override;
    void reportProgress(unsigned percent) override;
    bool stopRequested() const override { return false; }

private:
    Answers& answers_;
    int killAfter_;
    int reports_ = 0;
    unsigned last_ = 1000;
};

// Says which files the library is about to take, and with a large file (a multi-frame file
// read in one call), its bytes: the workstation waits for them as for a slow disk.
void tellTouching(Answers& answers, const readerio::Touching& touching);

// tellTouching, and the test hooks on the one file about to be opened.
void announce(Answers& answers, const readerio::Touching& touching);

// Sends `bytes` of `fill`ed shared memory with a message. False (after a log line) when no
// shared memory can be made; false, and nothing sent, when `fill` says it could not fill it.
bool sendWithBlock(Answers& answers, readerio::MessageType type, const std::string& payload, size_t bytes,
    const std::function<bool(unsigned char*)>& fill);

// Sends the image's voxels with a message. Voxels the library put in shared memory go as they
// lie; the image is not read again.
bool sendVoxels(Answers& answers, readerio::MessageType type, const std::string& payload, VolumeImageType* image);

} // namespace readerprogram
