/*
 * Allocates the eight page-aligned buffers of the block pipeline at the sizes kSlots gives and
 * sets each BlockBuffers member to its own; BlockMemory owns them until destruction, and clearAll
 * zeroes all of them.
 */
#include "block_buffers.h"

#include <new>

#include "CopyMemoryQuenda.h"
#include "settings.h"

namespace quenda {

const std::uint64_t ZeroWord = 0;

namespace {

struct BufferSlot {
    // A member pointer lets the one table drive both allocation and clearing.
    std::byte* BlockBuffers::*member;
    std::int64_t bytes;
};

// Start-up order: the six large buffers, the kernel, then the overlap.
constexpr BufferSlot kSlots[8] = {
    {&BlockBuffers::WorkBufferA, BlockBufferBytes},
    {&BlockBuffers::WorkBufferB, BlockBufferBytes},
    {&BlockBuffers::FrontBuffer, BlockBufferBytes},
    {&BlockBuffers::BackBuffer, BlockBufferBytes},
    {&BlockBuffers::ConvInputBuffer, BlockBufferBytes},
    {&BlockBuffers::ConvOutputBuffer, BlockBufferBytes},
    {&BlockBuffers::KernelBuffer, PlayerSettings.OverlapBytes},
    {&BlockBuffers::OverlapBuffer, PlayerSettings.OverlapBytes},
};

// Page-aligned, so vector loads and streaming stores never split a page at the start.
constexpr std::align_val_t kAlignment{4096};

}  // namespace

BlockMemory::BlockMemory()
{
    for (int i = 0; i < 8; ++i) {
        void* p = ::operator new(static_cast<std::size_t>(kSlots[i].bytes), kAlignment, std::nothrow);
        if (p == nullptr) {
            // A throwing constructor runs no destructor, so the buffers allocated so far are freed
            // here.
            for (int j = 0; j < i; ++j) ::operator delete(owned_[j], kAlignment);
            throw AllocationError("I can't allocate sample memory.");
        }
        owned_[i] = static_cast<std::byte*>(p);
        // owned_ keeps each allocation apart from the member, since the pipeline swaps members,
        // and the destructor frees owned_.
        buffers_.*kSlots[i].member = owned_[i];
    }
}

BlockMemory::~BlockMemory()
{
    for (std::byte* p : owned_) ::operator delete(p, kAlignment);
}

void BlockMemory::clearAll()
{
    for (const BufferSlot& slot : kSlots) {
        ClearMemoryQuenda(PlayerSettings.LibraryMode, slot.bytes, &ZeroWord, buffers_.*slot.member);
    }
}

}  // namespace quenda
