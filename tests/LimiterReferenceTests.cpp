// With link on, Corvane's limiter is juce::dsp::Limiter<float>, bit for bit.

#include "ProcessorDriver.h"
#include "TestSignals.h"

#include <juce_dsp/juce_dsp.h>

namespace
{
using testsignals::Kind;

struct Case
{
    Kind kind;
    double sampleRate;
    int blockSize;
    int numChannels;
};

void PrintTo (const Case& c, std::ostream* os)
{
    *os << testsignals::nameOf (c.kind) << " at " << c.sampleRate << " Hz, blocks of " << c.blockSize << ", "
        << c.numChannels << " channel(s)";
}

// GoogleTest allows only letters, digits and underscores here, so the rate is printed as an
// integer. Names must be unique within the suite, hence all four fields go in.
std::string caseName (const testing::TestParamInfo<Case>& info)
{
    const auto& c = info.param;
    return std::string (testsignals::nameOf (c.kind)) + "_" + std::to_string ((int) c.sampleRate) + "Hz_block"
         + std::to_string (c.blockSize) + (c.numChannels == 1 ? "_mono" : "_stereo");
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;

    // 5 signals, 3 rates, 4 block sizes and 2 channel counts make 120 cases.
    for (auto kind : { Kind::burstsAcrossThreshold, Kind::noise, Kind::silence, Kind::impulses, Kind::fullScaleSquare })
        for (auto sampleRate : { 44100.0, 48000.0, 96000.0 })
            for (auto blockSize : { 1, 64, 441, 512 })
                for (auto numChannels : { 1, 2 })
                    cases.push_back ({ kind, sampleRate, blockSize, numChannels });

    return cases;
}

// The threshold drops 12 dB a third of the way in (a 1 ms glide), and the release shortens.
struct Settings
{
    float thresholdDb, releaseMs;
};

Settings settingsForBlock (int blockIndex, const Case& c)
{
    // The change falls on a block boundary, rounded down: at 48000 Hz, 4800 / 512 is 9, so blocks
    // 0 to 8 use the first settings and block 9, starting at sample 4608, the second.
    const auto changeBlock = (int) (c.sampleRate * 0.1) / c.blockSize;
    return blockIndex < changeBlock ? Settings { -6.0f, 100.0f } : Settings { -18.0f, 20.5f };
}

int lengthOf (const Case& c) { return (int) (c.sampleRate * 0.3); }

// A template, so that both limiters run through the same preparation, settings and block division,
// and a difference in output can only come from the limiters themselves.
template <typename Limiter>
juce::AudioBuffer<float> runReference (const Case& c, const juce::AudioBuffer<float>& input,
                                       const std::function<Settings (int)>& settings)
{
    juce::ScopedNoDenormals noDenormals; // as in processBlock
    auto output = input;

    // Prepared with its own defaults and then set before every block, as a plug-in would drive it.
    Limiter limiter;
    // Prepared for two channels even when the case is mono; the blocks passed in later carry the
    // real channel count.
    limiter.prepare ({ c.sampleRate, (juce::uint32) c.blockSize, 2 });

    juce::dsp::AudioBlock<float> whole (output);

    for (int start = 0, index = 0; start < output.getNumSamples(); start += c.blockSize, ++index)
    {
        const auto now = settings (index);
        limiter.setThreshold (now.thresholdDb);
        limiter.setRelease (now.releaseMs);

        // The last block may be short: 14400 samples at 48000 Hz make 28 blocks of 512 and one of
        // 64.
        auto block = whole.getSubBlock ((size_t) start, (size_t) juce::jmin (c.blockSize, output.getNumSamples() - start));
        limiter.process (juce::dsp::ProcessContextReplacing<float> (block));
    }

    return output;
}

class LinkedLimiter : public testing::TestWithParam<Case> {};

TEST_P (LinkedLimiter, TwoStageLimiterEqualsJuceLimiter)
{
    const auto& c = GetParam();
    const auto input = testsignals::make (c.kind, c.numChannels, lengthOf (c), c.sampleRate);
    const auto settings = [&] (int index) { return settingsForBlock (index, c); };

    // Both runs get the same unrounded settings, so this compares the two limiters alone, without
    // the processor's parameters.
    EXPECT_TRUE (testsignals::bitIdentical (runReference<TwoStageLimiter> (c, input, settings),
                                            runReference<juce::dsp::Limiter<float>> (c, input, settings)));
}

TEST_P (LinkedLimiter, ProcessorAtFullMixAndNoMakeupEqualsJuceLimiter)
{
    const auto& c = GetParam();
    const auto input = testsignals::make (c.kind, c.numChannels, lengthOf (c), c.sampleRate);

    ProcessorDriver driver (c.sampleRate, c.blockSize);
    std::vector<Settings> applied; // what the audio thread really read, after the ranges' rounding

    auto output = input;
    // Relies on the driver calling back once per block, in order, before that block is processed,
    // so that entry n of `applied` holds the settings of block n.
    driver.process (output, c.blockSize, [&] (int index)
    {
        const auto wanted = settingsForBlock (index, c);
        applied.push_back ({ driver.set ("threshold", wanted.thresholdDb), driver.set ("release", wanted.releaseMs) });
    });

    // Runs only after the driver has finished, because it replays the recorded settings by block
    // index. Feeding the reference the wanted values instead could break bit equality wherever a
    // range rounded one, such as the release of 20.5.
    const auto expected = runReference<juce::dsp::Limiter<float>> (c, input, [&] (int index) { return applied[(size_t) index]; });
    EXPECT_TRUE (testsignals::bitIdentical (output, expected));
    EXPECT_LE (testsignals::peakOf (output), 1.0f);
}

INSTANTIATE_TEST_SUITE_P (Signals, LinkedLimiter, testing::ValuesIn (allCases()), caseName);
} // namespace
