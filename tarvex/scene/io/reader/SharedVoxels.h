#pragma once

// In the reader program, the voxels of every large 16-bit image are allocated in shared memory,
// so that a volume read goes to the workstation as it lies, without a copy: the image library's
// allocations go through an object factory that hands out SharedVoxels containers.

#include "scene/io/reader/ReaderChannel.h"

#include "itkImportImageContainer.h"

#include <map>
#include <string>

namespace readerio {

class SharedVoxels : public itk::ImportImageContainer<itk::SizeValueType, short>
{
public:
    ITK_DISALLOW_COPY_AND_MOVE(SharedVoxels);
    using Self = SharedVoxels;
    using Superclass = itk::ImportImageContainer<itk::SizeValueType, short>;
    using Pointer = itk::SmartPointer<Self>;
    itkFactorylessNewMacro(Self);
    itkTypeMacro(SharedVoxels, ImportImageContainer);

    // Seals the shared memory that holds this container's voxels and gives its descriptor up;
    // the container is left empty. Invalid (with `why`) when the voxels are not in shared memory.
    UniqueFd handOver(std::string& why);

protected:
    SharedVoxels() = default;
    ~SharedVoxels() override;

    short* AllocateElements(ElementIdentifier size, bool useDefaultConstructor = false) const override;
    void DeallocateManagedMemory() override;

private:
    // Unmaps the block of `voxels` when it is one of ours; the base class then frees nothing.
    void release(const short* voxels);

    mutable std::map<const short*, SharedBlock> blocks_;
};

// Makes every 16-bit image container the library creates from now on a SharedVoxels. Once, at
// the program's start.
void allocateVoxelsInSharedMemory();

} // namespace readerio
