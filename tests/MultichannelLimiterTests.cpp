// Linked, the limiter for N channels (processors on pairs, in lock step) is juce::dsp::Limiter<float>
// prepared for N channels, bit for bit, with the threshold and release moving between blocks.

#include "TestSignals.h"
#include "render/limiters/MultichannelLimiter.h"

#include <juce_dsp/juce_dsp.h>

namespace
{
using testsignals::Kind;

struct Case
{
    Kind kind;
    int numChannels;
    int blockSize;
};

void PrintTo (const Case& c, std::ostream* os)
{
    *os << testsignals::nameOf (c.kind) << ", " << c.numChannels << " channels, blocks of " << c.blockSize;
}

std::string caseName (const testing::TestParamInfo<Case>& info)
{
    return std::string (testsignals::nameOf (info.param.kind)) + "_" + std::to_string (info.param.numChannels) + "ch_block"
         + std::to_string (info.param.blockSize);
}

constexpr double sampleRate = 48000.0;

// Every channel different, in level and in time, so that a channel limited by another's detector,
// or two channels swapped, shows.
juce::AudioBuffer<float> inputFor (const Case& c)
{
    const auto length = (int) (sampleRate * 0.3);
    const auto source = testsignals::make (c.kind, 2, length + 8 * 53, sampleRate);
    juce::AudioBuffer<float> input (c.numChannels, length);

    for (int channel = 0; channel < c.numChannels; ++channel)
        for (int i = 0; i < length; ++i)
            input.setSample (channel, i, source.getSample (channel % 2, i + 53 * channel) * (0.5f + 0.3f * (float) channel));

    return input;
}

struct Settings
{
    float thresholdDb, releaseMs;
};

// The threshold drops 12 dB a third of the way in, and the release shortens.
Settings wantedForBlock (int index, int blockSize)
{
    return index < (int) (sampleRate * 0.1) / blockSize ? Settings { -6.0f, 100.0f } : Settings { -18.0f, 20.5f };
}

float setParameter (CorvaneAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    return processor.apvts.getRawParameterValue (id)->load();
}

struct Rendered
{
    juce::AudioBuffer<float> output;
    std::vector<Settings> applied; // as the audio thread read them, after the ranges' rounding
};

Rendered throughMultichannelLimiter (const Case& c, const juce::AudioBuffer<float>& input, const LimiterSettings& settings)
{
    Rendered rendered { input, {} };
    MultichannelLimiter limiter (c.numChannels);
    EXPECT_TRUE (limiter.prepare (settings, sampleRate, c.blockSize));
    EXPECT_EQ (limiter.getNumProcessors(), (c.numChannels + 1) / 2);

    for (int start = 0, index = 0; start < input.getNumSamples(); start += c.blockSize, ++index)
    {
        const auto wanted = wantedForBlock (index, c.blockSize);

        // Automated on every processor alike, as a host automates one plug-in.
        for (int p = 0; p < limiter.getNumProcessors(); ++p)
        {
            const Settings applied { setParameter (limiter.getProcessor (p), "threshold", wanted.thresholdDb),
                                     setParameter (limiter.getProcessor (p), "release", wanted.releaseMs) };

            if (p == 0)
                rendered.applied.push_back (applied);
        }
        const auto length = juce::jmin (c.blockSize, input.getNumSamples() - start);
        juce::AudioBuffer<float> block (rendered.output.getArrayOfWritePointers(), c.numChannels, start, length);
        limiter.processBlock (block);
    }

    return rendered;
}

juce::AudioBuffer<float> throughJuceLimiter (const Case& c, const juce::AudioBuffer<float>& input, const std::vector<Settings>& applied)
{
    juce::ScopedNoDenormals noDenormals; // as in processBlock
    auto output = input;
    juce::dsp::Limiter<float> limiter;
    // Set before prepare, the output gain starts at the first settings' value, as the renderer's does.
    limiter.setThreshold (applied.front().thresholdDb);
    limiter.setRelease (applied.front().releaseMs);
    limiter.prepare ({ sampleRate, (juce::uint32) c.blockSize, (juce::uint32) c.numChannels });
    juce::dsp::AudioBlock<float> whole (output);

    for (int start = 0, index = 0; start < output.getNumSamples(); start += c.blockSize, ++index)
    {
        limiter.setThreshold (applied[(size_t) index].thresholdDb);
        limiter.setRelease (applied[(size_t) index].releaseMs);
        auto block = whole.getSubBlock ((size_t) start, (size_t) juce::jmin (c.blockSize, output.getNumSamples() - start));
        limiter.process (juce::dsp::ProcessContextReplacing<float> (block));
    }

    return output;
}

std::vector<Case> allCases()
{
    std::vector<Case> cases;

    for (auto kind : { Kind::burstsAcrossThreshold, Kind::noise, Kind::impulses })
        for (auto numChannels : { 3, 6, 8 })
            for (auto blockSize : { 1, 441, 512 })
                cases.push_back ({ kind, numChannels, blockSize });

    return cases;
}

class SurroundLimiter : public testing::TestWithParam<Case> {};

TEST_P (SurroundLimiter, LinkedEqualsJuceLimiterForAllChannels)
{
    const auto& c = GetParam();
    const auto input = inputFor (c);
    LimiterSettings settings;
    settings.link = true;
    const auto rendered = throughMultichannelLimiter (c, input, settings);

    EXPECT_TRUE (testsignals::bitIdentical (rendered.output, throughJuceLimiter (c, input, rendered.applied)));
}

INSTANTIATE_TEST_SUITE_P (Signals, SurroundLimiter, testing::ValuesIn (allCases()), caseName);

// Make-up and mix act on each channel alone after the limiter, on the last odd one too.
TEST (SurroundLimiterBlend, MakeupAndMixApplyToEveryChannel)
{
    const Case c { Kind::noise, 7, 441 };
    const auto input = inputFor (c);
    LimiterSettings plain;
    const auto wet = throughMultichannelLimiter (c, input, plain);

    LimiterSettings blended;
    blended.makeup = 6.0f;
    blended.mix = 50.0f;
    const auto output = throughMultichannelLimiter (c, input, blended).output;

    const auto g = juce::Decibels::decibelsToGain (6.0f);
    auto expected = wet.output;

    for (int channel = 0; channel < c.numChannels; ++channel)
        for (int i = 0; i < expected.getNumSamples(); ++i)
            expected.setSample (channel, i, 0.5f * input.getSample (channel, i) + (wet.output.getSample (channel, i) * g) * 0.5f);

    EXPECT_TRUE (testsignals::bitIdentical (output, expected));
}
} // namespace

namespace
{
// The reduction reported is the largest of the pairs': here only the odd last channel is limited.
TEST (SurroundLimiterMeter, GainReductionIsTheLargestOfThePairs)
{
    MultichannelLimiter limiter (3);
    LimiterSettings settings;
    settings.threshold = -12.0f;
    ASSERT_TRUE (limiter.prepare (settings, sampleRate, 512));

    auto reduction = 0.0f;

    for (int i = 0; i < 20; ++i)
    {
        auto block = testsignals::sine (3, 512, sampleRate, 0.9f);
        block.applyGain (0, 0, 512, 0.01f);
        block.applyGain (1, 0, 512, 0.01f);
        reduction = limiter.processBlock (block);
    }

    // The meter shows how far the input's peak rose above the threshold: 0.9 is 11.1 dB over -12.
    EXPECT_NEAR (reduction, 12.0f + juce::Decibels::gainToDecibels (0.9f), 0.05f);
}
} // namespace
