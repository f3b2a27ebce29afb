// Link off: one detector state per stage, carried from channel to channel.

#include "ProcessorDriver.h"
#include "ReferenceLimiter.h"
#include "TestSignals.h"

namespace
{
using testsignals::Kind;

struct Case
{
    Kind kind;
    double sampleRate;
    int blockSize;
};

void PrintTo (const Case& c, std::ostream* os)
{
    *os << testsignals::nameOf (c.kind) << " at " << c.sampleRate << " Hz, blocks of " << c.blockSize;
}

std::string caseName (const testing::TestParamInfo<Case>& info)
{
    return std::string (testsignals::nameOf (info.param.kind)) + "_" + std::to_string ((int) info.param.sampleRate)
         + "Hz_block" + std::to_string (info.param.blockSize);
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;

    for (auto kind : { Kind::burstsAcrossThreshold, Kind::noise, Kind::silence, Kind::impulses, Kind::fullScaleSquare })
        for (auto sampleRate : { 44100.0, 96000.0 })
            for (auto blockSize : { 1, 100, 512 })
                cases.push_back ({ kind, sampleRate, blockSize });

    return cases;
}

// Runs the processor and the reference side by side; `linkForBlock` and `thresholdForBlock` script the settings.
struct SideBySide
{
    juce::AudioBuffer<float> processed, expected;

    SideBySide (const Case& c, int numChannels, const std::function<bool (int)>& linkForBlock,
                const std::function<float (int)>& thresholdForBlock)
    {
        const auto input = testsignals::make (c.kind, numChannels, (int) (c.sampleRate * 0.25), c.sampleRate);
        processed = input;
        expected = input;

        ProcessorDriver driver (c.sampleRate, c.blockSize);
        ReferenceLimiter reference;
        reference.prepare (c.sampleRate);

        driver.process (processed, c.blockSize, [&] (int index)
        {
            driver.set ("link", linkForBlock (index) ? 1.0f : 0.0f);
            const auto threshold = driver.set ("threshold", thresholdForBlock (index));
            reference.configure (threshold, driver.raw ("release"));

            const auto start = index * c.blockSize;
            juce::AudioBuffer<float> block (expected.getArrayOfWritePointers(), numChannels, start,
                                            juce::jmin (c.blockSize, expected.getNumSamples() - start));
            reference.process (block, linkForBlock (index));
        });
    }
};

class UnlinkedLimiter : public testing::TestWithParam<Case> {};

TEST_P (UnlinkedLimiter, MatchesChannelAfterChannelReference)
{
    const auto& c = GetParam();
    const auto changeBlock = (int) (c.sampleRate * 0.08) / c.blockSize;

    SideBySide run (c, 2, [] (int) { return false; },
                    [&] (int index) { return index < changeBlock ? -6.0f : -20.0f; });

    EXPECT_TRUE (testsignals::bitIdentical (run.processed, run.expected));
}

TEST_P (UnlinkedLimiter, SwitchingLinkBetweenBlocksResetsNothing)
{
    const auto& c = GetParam();

    SideBySide run (c, 2, [] (int index) { return (index / 3) % 2 == 0; },
                    [] (int index) { return index % 7 == 0 ? -12.0f : -6.0f; });

    EXPECT_TRUE (testsignals::bitIdentical (run.processed, run.expected));
}

TEST_P (UnlinkedLimiter, WithOneChannelLinkMakesNoDifference)
{
    const auto& c = GetParam();
    const auto input = testsignals::make (c.kind, 1, (int) (c.sampleRate * 0.25), c.sampleRate);

    auto linked = input, unlinked = input;
    ProcessorDriver linkedDriver (c.sampleRate, c.blockSize), unlinkedDriver (c.sampleRate, c.blockSize);
    unlinkedDriver.set ("link", 0.0f);

    linkedDriver.process (linked, c.blockSize);
    unlinkedDriver.process (unlinked, c.blockSize);

    EXPECT_TRUE (testsignals::bitIdentical (unlinked, linked));
}

INSTANTIATE_TEST_SUITE_P (Signals, UnlinkedLimiter, testing::ValuesIn (allCases()), caseName);

// Left loud, right silent: the silent right block lets the shared detector decay, so the next
// left block is reduced less than with each channel keeping its own detector.
TEST (UnlinkedLimiterBehaviour, SilentRightBlockLetsTheSharedDetectorDecay)
{
    constexpr int blockSize = 512;
    auto input = testsignals::sine (2, blockSize * 2, 48000.0, 0.9f);
    input.clear (1, 0, input.getNumSamples());

    auto linked = input, unlinked = input;
    ProcessorDriver linkedDriver (48000.0, blockSize), unlinkedDriver (48000.0, blockSize);
    unlinkedDriver.set ("link", 0.0f);

    // At 0 dB the output stays below the clip, so the first stage's reduction shows in the output.
    linkedDriver.set ("threshold", 0.0f);
    unlinkedDriver.set ("threshold", 0.0f);
    linkedDriver.process (linked, blockSize);
    unlinkedDriver.process (unlinked, blockSize);

    // The first block is the same either way: channel 0 comes first and starts from rest.
    for (int i = 0; i < blockSize; ++i)
        ASSERT_EQ (unlinked.getSample (0, i), linked.getSample (0, i)) << i;

    // At the start of the second block the decayed detector lets more of the peak through.
    const auto firstPeak = [] (const juce::AudioBuffer<float>& b) { return b.getMagnitude (0, blockSize, 110); };
    ASSERT_LT (firstPeak (linked), 1.0f);
    EXPECT_GT (firstPeak (unlinked), firstPeak (linked) * 1.001f);
    EXPECT_EQ (unlinked.getMagnitude (1, 0, unlinked.getNumSamples()), 0.0f);
}

// A quiet constant signal passes both stages untouched, so the output shows the output gain itself.
TEST (UnlinkedLimiterBehaviour, ThresholdGlideIsSpentOnChannelZeroFirst)
{
    constexpr double sampleRate = 44100.0;
    constexpr int blockSize = 256, glideLength = 44;

    for (const auto linked : { true, false })
    {
        SCOPED_TRACE (linked ? "linked" : "unlinked");
        juce::AudioBuffer<float> signal (2, blockSize * 2);
        juce::FloatVectorOperations::fill (signal.getWritePointer (0), 0.01f, signal.getNumSamples());
        juce::FloatVectorOperations::fill (signal.getWritePointer (1), 0.01f, signal.getNumSamples());

        ProcessorDriver driver (sampleRate, blockSize);
        driver.set ("link", linked ? 1.0f : 0.0f);
        driver.process (signal, blockSize, [&] (int index) { driver.set ("threshold", index == 0 ? -6.0f : -12.0f); });

        const auto settled = signal.getSample (0, signal.getNumSamples() - 1);
        const auto before = signal.getSample (0, blockSize - 1);
        ASSERT_GT (settled, before * 1.9f); // 6 dB more output gain

        // Channel 0 glides over exactly 44 samples, in equal steps.
        const auto step = (settled - before) / glideLength;
        for (int i = 0; i < glideLength; ++i)
            EXPECT_NEAR (signal.getSample (0, blockSize + i), before + step * (float) (i + 1), 1.0e-6f) << i;

        EXPECT_EQ (signal.getSample (0, blockSize + glideLength), settled);

        // Linked, channel 1 glides alongside; unlinked, channel 0 used the glide up and channel 1 starts settled.
        for (int i = 0; i < glideLength; ++i)
        {
            if (linked)
                EXPECT_EQ (signal.getSample (1, blockSize + i), signal.getSample (0, blockSize + i)) << i;
            else
                EXPECT_EQ (signal.getSample (1, blockSize + i), settled) << i;
        }
    }
}
} // namespace
