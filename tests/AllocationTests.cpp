// processBlock must not touch the heap: an allocation can take a lock and wait.
// JUCE's buffers take their memory from malloc directly, not through operator new, so this
// executable counts at the malloc level: every operator new and every HeapBlock passes there.

#include "ProcessorDriver.h"
#include "TestSignals.h"
#include "render/limiters/DeliveryLimiter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace
{
// Only the test's own thread counts: JUCE's service threads may allocate at any time.
thread_local bool counting = false;
std::atomic<long> allocations { 0 };

void countAllocation()
{
    if (counting)
        allocations.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

// Clang does not define GCC's __SANITIZE_ADDRESS__; without this the test would replace ASan's
// malloc and leave the whole executable unchecked.
#if defined (__has_feature)
 #if __has_feature (address_sanitizer)
  #define CORVANE_ADDRESS_SANITIZER 1
 #endif
#endif
#if defined (__SANITIZE_ADDRESS__)
 #define CORVANE_ADDRESS_SANITIZER 1
#endif

#if defined (CORVANE_ADDRESS_SANITIZER)
 // The sanitizer owns malloc here; it reports each allocation to a hook instead.
 #include <sanitizer/allocator_interface.h>

namespace
{
const bool hooksInstalled = []
{
    __sanitizer_install_malloc_and_free_hooks ([] (const volatile void*, std::size_t) { countAllocation(); },
                                               [] (const volatile void*) {});
    return true;
}();
} // namespace
#else
// Replaces glibc's allocation functions, forwarding to its own implementations.
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);
void __libc_free (void*);

void* malloc (std::size_t size) { countAllocation(); return __libc_malloc (size); }
void* calloc (std::size_t count, std::size_t size) { countAllocation(); return __libc_calloc (count, size); }
void* realloc (void* p, std::size_t size) { countAllocation(); return __libc_realloc (p, size); }
void* memalign (std::size_t alignment, std::size_t size) { countAllocation(); return __libc_memalign (alignment, size); }
void* aligned_alloc (std::size_t alignment, std::size_t size) { countAllocation(); return __libc_memalign (alignment, size); }
void free (void* p) { __libc_free (p); }

int posix_memalign (void** result, std::size_t alignment, std::size_t size)
{
    countAllocation();
    *result = __libc_memalign (alignment, size);
    return *result != nullptr ? 0 : ENOMEM;
}
}
#endif

namespace
{
struct Case
{
    int blockSize;
    bool linked;
    float mix;
};

void PrintTo (const Case& c, std::ostream* os)
{
    *os << "blocks of " << c.blockSize << (c.linked ? ", linked" : ", unlinked") << ", mix " << c.mix;
}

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
                          [] (const auto& testInfo)
                          {
                              const auto& c = testInfo.param;
                              return "block" + std::to_string (c.blockSize) + (c.linked ? "_linked" : "_unlinked")
                                   + "_mix" + std::to_string ((int) c.mix);
                          });

TEST (ProcessBlockAllocations, CountingSeesOperatorNewAndJuceBuffers)
{
    allocations = 0;
    counting = true;
    auto* p = new int (5);
    juce::AudioBuffer<float> buffer (2, 100);
    counting = false;
    delete p;
    EXPECT_GE (allocations, 2);
}

TEST (ProcessBlockAllocations, ALongerBlockThanPreparedGrowsTheDryBufferOnce)
{
    ProcessorDriver driver (48000.0, 256);
    driver.set ("mix", 50.0f);

    EXPECT_GT (allocationsWhileProcessing (driver, 1024, 1), 0);
    EXPECT_EQ (allocationsWhileProcessing (driver, 1024, 4), 0);
}
// The delivery limiter's process(), limiting and not, in blocks shorter and longer than its chunk.
TEST (DeliveryLimiterAllocations, NoneAfterPrepare)
{
    for (const auto detection : { DeliveryLimiter::Detection::truePeak, DeliveryLimiter::Detection::samplePeak })
        for (const auto rate : { 8000.0, 48000.0, 192000.0 })
            for (const auto numChannels : { 1, 8 })
            {
                DeliveryLimiter limiter;
                limiter.prepare ({ rate, 4096, (juce::uint32) numChannels }, { -1.0f, detection });
                auto signal = testsignals::sine (numChannels, 16384, rate, 3.0f, 997.0);
                std::vector<float> gains (4096);
                long total = 0;

                for (int start = 0, index = 0; start < signal.getNumSamples(); ++index)
                {
                    const auto blockSize = std::min (index % 2 == 0 ? 37 : 4096, signal.getNumSamples() - start);
                    juce::dsp::AudioBlock<float> block (signal.getArrayOfWritePointers(), (size_t) numChannels, (size_t) start, (size_t) blockSize);

                    allocations = 0;
                    counting = true;
                    limiter.process (juce::dsp::ProcessContextReplacing<float> (block), gains.data());
                    counting = false;
                    total += allocations;
                    start += blockSize;
                }

                EXPECT_EQ (total, 0) << rate << " Hz, " << numChannels << " channels";
            }
}
} // namespace
