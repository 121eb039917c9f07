/*
 * Places the image library's 16-bit voxel buffers of at least 2^20 elements in shared memory
 * blocks, and leaves smaller ones, or any whose block cannot be made, on the heap. A factory
 * registered once makes every new 16-bit import container a SharedVoxels. AllocateElements records
 * each block in blocks_, keyed by its voxel pointer. The destructor, DeallocateManagedMemory and
 * handOver look the current voxels up there, drop the block and stop the base class from freeing
 * memory it did not allocate.
 */
#include "scene/io/reader/SharedVoxels.h"

#include "itkObjectFactoryBase.h"
#include "itkVersion.h"

#include <typeinfo>

namespace readerio {

namespace {

    // Smaller buffers (slices, one-slice volumes) stay on the heap: a block of shared memory
    // costs a descriptor and a mapping.
    constexpr itk::SizeValueType kSharedFromVoxels = 1u << 20;

    class SharedVoxelsFactory : public itk::ObjectFactoryBase
    {
    public:
        using Self = SharedVoxelsFactory;
        using Pointer = itk::SmartPointer<Self>;
        itkFactorylessNewMacro(Self);
        itkTypeMacro(SharedVoxelsFactory, ObjectFactoryBase);
        const char* GetITKSourceVersion() const override { return ITK_SOURCE_VERSION; }
        const char* GetDescription() const override { return "16-bit voxels in shared memory"; }

    protected:
        SharedVoxelsFactory()
        {
            // The override is keyed by the library container's type name and is enabled at once
            // (the true argument), so later creations of that container yield SharedVoxels.
            RegisterOverride(typeid(itk::ImportImageContainer<itk::SizeValueType, short>).name(),
                typeid(SharedVoxels).name(), "16-bit voxels in shared memory", true,
                itk::CreateObjectFunction<SharedVoxels>::New());
        }
    };

} // namespace

SharedVoxels::~SharedVoxels() { release(GetImportPointer()); }

short* SharedVoxels::AllocateElements(ElementIdentifier size, bool useDefaultConstructor) const
{
    // A 512×512 slice is 262144 voxels, under 1048576, so it stays on the heap; a 512×512×100
    // volume (26214400) goes to shared memory.
    if (size < kSharedFromVoxels)
        return Superclass::AllocateElements(size, useDefaultConstructor);
    std::string why;
    SharedBlock block = SharedBlock::create(size_t(size) * sizeof(short), why);
    // A block that cannot be made does not fail the read: its reason is dropped and the heap
    // serves.
    if (!block.valid())
        return Superclass::AllocateElements(size, useDefaultConstructor);
    // A new block reads as zeros, which is what value initialisation asks for.
    short* voxels = reinterpret_cast<short*>(block.data());
    // blocks_ is mutable because AllocateElements is const.
    blocks_.emplace(voxels, std::move(block));
    return voxels;
}

void SharedVoxels::DeallocateManagedMemory()
{
    // Must run before the superclass, which would otherwise free a pointer that came from a block.
    release(GetImportPointer());
    Superclass::DeallocateManagedMemory();
}

void SharedVoxels::release(const short* voxels)
{
    const auto it = blocks_.find(voxels);
    if (it == blocks_.end())
        return;
    blocks_.erase(it);
    SetContainerManageMemory(false);
}

UniqueFd SharedVoxels::handOver(std::string& why)
{
    const auto it = blocks_.find(GetImportPointer());
    if (it == blocks_.end()) {
        why = "the voxels are not in shared memory";
        return UniqueFd();
    }
    // Whether sealing succeeds or not, the block is dropped and the container emptied; a failed
    // seal returns an invalid descriptor with `why` set.
    UniqueFd fd = it->second.seal(why);
    blocks_.erase(it);
    // Nothing may read the unmapped voxels: the container lets go of them.
    SetContainerManageMemory(false);
    Superclass::DeallocateManagedMemory();
    return fd;
}

// Each call registers another factory.
void allocateVoxelsInSharedMemory() { itk::ObjectFactoryBase::RegisterFactory(SharedVoxelsFactory::New()); }

} // namespace readerio
