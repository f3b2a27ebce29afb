// processBlock must not touch the heap: an allocation can take a lock and wait.
// This executable replaces the global allocation functions with counting ones.

#include "ProcessorDriver.h"
#include "TestSignals.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
std::atomic<bool> counting { false };
std::atomic<long> allocations { 0 };

void* allocate (std::size_t size, std::size_t alignment = 0)
{
    if (counting.load (std::memory_order_relaxed))
        allocations.fetch_add (1, std::memory_order_relaxed);

    size = size == 0 ? 1 : size;
    return alignment > alignof (std::max_align_t) ? std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment)
                                                  : std::malloc (size);
}

void* allocateOrThrow (std::size_t size, std::size_t alignment = 0)
{
    if (auto* p = allocate (size, alignment))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return allocateOrThrow (size); }
void* operator new[] (std::size_t size) { return allocateOrThrow (size); }
void* operator new (std::size_t size, std::align_val_t a) { return allocateOrThrow (size, (std::size_t) a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return allocateOrThrow (size, (std::size_t) a); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return allocate (size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

namespace
{
struct Case
{
    int blockSize;
    bool linked;
    float mix;
};

class ProcessBlockAllocations : public testing::TestWithParam<Case> {};

// Counts the allocations of processing `numBlocks` blocks; parameters move between blocks, outside the count.
long allocationsWhileProcessing (ProcessorDriver& driver, int blockSize, int numBlocks)
{
    auto signal = testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, blockSize * numBlocks, 48000.0);
    juce::MidiBuffer midi;
    long total = 0;

    for (int index = 0; index < numBlocks; ++index)
    {
        driver.set ("threshold", index % 2 == 0 ? -6.0f : -14.0f);
        juce::AudioBuffer<float> block (signal.getArrayOfWritePointers(), 2, index * blockSize, blockSize);

        allocations = 0;
        counting = true;
        driver.processor.processBlock (block, midi);
        counting = false;
        total += allocations;
    }

    return total;
}

TEST_P (ProcessBlockAllocations, NoneAfterPrepareToPlay)
{
    const auto& c = GetParam();
    ProcessorDriver driver (48000.0, c.blockSize);
    driver.set ("link", c.linked ? 1.0f : 0.0f);
    driver.set ("mix", c.mix);

    EXPECT_EQ (allocationsWhileProcessing (driver, c.blockSize, 6), 0);
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;
    for (auto blockSize : { 1, 2, 3, 31, 64, 128, 441, 512, 1000, 2048, 4096 })
        for (auto linked : { true, false })
            for (auto mix : { 100.0f, 50.0f })
                cases.push_back ({ blockSize, linked, mix });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Blocks, ProcessBlockAllocations, testing::ValuesIn (allCases()),
                          [] (const auto& info)
                          {
                              const auto& c = info.param;
                              return "block" + std::to_string (c.blockSize) + (c.linked ? "_linked" : "_unlinked")
                                   + "_mix" + std::to_string ((int) c.mix);
                          });

TEST (ProcessBlockAllocations, CountingSeesAnAllocation)
{
    allocations = 0;
    counting = true;
    auto* p = new int (5);
    counting = false;
    delete p;
    EXPECT_EQ (allocations, 1);
}

TEST (ProcessBlockAllocations, ALongerBlockThanPreparedGrowsTheDryBufferOnce)
{
    ProcessorDriver driver (48000.0, 256);
    driver.set ("mix", 50.0f);

    EXPECT_GT (allocationsWhileProcessing (driver, 1024, 1), 0);
    EXPECT_EQ (allocationsWhileProcessing (driver, 1024, 4), 0);
}
} // namespace
