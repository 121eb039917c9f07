/*
 * Sends the reader program's answers to the workstation: work ahead, percent progress, the files a
 * job touches, and results handed over in shared memory whose descriptor travels with the message.
 * announce tells the files and, when their regular files add up to 1 MiB or more, that total as
 * coming work. sendWithBlock creates a block, has the caller fill it, seals it and sends the
 * descriptor. sendVoxels first hands over the image's own shared container and otherwise copies
 * into a fresh block.
 */
#include "scene/io/reader/ProgramAnswers.h"

#include "log/Log.h"
#include "scene/io/reader/ReaderTestHooks.h"
#include "scene/io/reader/SharedVoxels.h"

#include "itkImage.h"

#include <QString>

#include <algorithm>
#include <csignal>

#include <sys/stat.h>

namespace readerprogram {

using namespace readerio;

// Below this many bytes a call needs no more time than the workstation allows any step.
namespace {

    constexpr uint64_t kBytesWorthAnnouncing = 1u << 20;

} // namespace

void sendWork(Answers& answers, uint64_t done, uint64_t next)
{
    // The slow-disk test hook runs only when work is still ahead.
    answers.send(MessageType::Work, encodeWork({done, next}));
    if (next > 0)
        readerhooks::slowDisk();
}

ProgressToWorkstation::ProgressToWorkstation(Answers& answers)
    : answers_(answers)
    , killAfter_(readerhooks::killAfterProgress())
{ }

void ProgressToWorkstation::reportWork(uint64_t done, uint64_t next) { sendWork(answers_, done, next); }

void ProgressToWorkstation::reportProgress(unsigned percent)
{
    percent = std::min(percent, 100u);
    // The kill hook counts only nonzero reports, and repeats count too, since this runs before the
    // check for an unchanged percent; killAfter_ of 0 turns it off.
    if (percent > 0 && killAfter_ > 0 && ++reports_ >= killAfter_)
        std::raise(SIGKILL);
    // Reports of 40, 40 and 41 send only 40 and 41.
    if (percent == last_)
        return;
    last_ = percent;
    PayloadWriter w;
    w.u32(percent);
    answers_.send(MessageType::Progress, w.bytes());
}

void tellTouching(Answers& answers, const Touching& touching)
{
    answers.send(MessageType::Touching, encodeTouching(touching));
    uint64_t bytes = 0;
    // Missing files and directories add nothing: two regular files of 600 KiB make 1.2 MiB, which
    // is announced.
    for (const std::string& file : touching.files) {
        struct stat st;
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += uint64_t(st.st_size);
    }
    if (bytes >= kBytesWorthAnnouncing)
        sendWork(answers, 0, bytes);
}

void announce(Answers& answers, const Touching& touching)
{
    tellTouching(answers, touching);
    if (touching.files.size() == 1)
        readerhooks::beforeOpening(touching.files.front());
}

bool sendWithBlock(Answers& answers, MessageType type, const std::string& payload, size_t bytes,
    const std::function<bool(unsigned char*)>& fill)
{
    std::string why;
    SharedBlock block = SharedBlock::create(bytes, why);
    // The caller says why it could not fill the block.
    if (block.valid() && !fill(block.data()))
        return false;
    const UniqueFd fd = block.valid() ? block.seal(why) : UniqueFd();
    if (!fd.valid()) {
        LOG << QStringLiteral("The reader program cannot hand its result over: %1").arg(QString::fromStdString(why));
        return false;
    }
    answers.send(type, payload, fd.get());
    return true;
}

bool sendVoxels(Answers& answers, MessageType type, const std::string& payload, VolumeImageType* image)
{
    const auto region = image->GetBufferedRegion();
    const size_t bytes = region.GetNumberOfPixels() * sizeof(short);
    auto* shared = dynamic_cast<SharedVoxels*>(image->GetPixelContainer());
    std::string why;
    // Without a copy only when the container is SharedVoxels holding exactly the buffered region's
    // pixels; otherwise the pixels are copied.
    UniqueFd fd = shared && shared->Size() == region.GetNumberOfPixels() ? shared->handOver(why) : UniqueFd();
    if (fd.valid()) {
        answers.send(type, payload, fd.get());
        return true;
    }
    return sendWithBlock(answers, type, payload, bytes, [&](unsigned char* to) {
        SharedBlock::copyInto(to, image->GetBufferPointer(), bytes);
        return true;
    });
}

} // namespace readerprogram
