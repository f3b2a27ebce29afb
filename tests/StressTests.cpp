// Every sample rate, block size and bus layout a host may choose, with link on and off:
// the output stays finite, and at unity make-up and full mix it stays within full scale.

#include "processor/CorvaneAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
struct LayoutCase
{
    const char* name;
    int inputChannels, outputChannels;
    bool link;
};

void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name << (c.link ? " linked" : " unlinked"); }

void setParameter (CorvaneAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

juce::AudioChannelSet channelSetOf (int numChannels)
{
    return numChannels == 0 ? juce::AudioChannelSet::disabled()
         : numChannels == 1 ? juce::AudioChannelSet::mono()
                            : juce::AudioChannelSet::stereo();
}

// Loud tones over noise with sparse huge spikes, so both detectors work hard at every rate.
float stressSample (int channel, int i, double sampleRate, juce::Random& random)
{
    if (i % 997 == 500)
        return channel == 0 ? 1.0e6f : -1.0e6f;

    const auto t = juce::MathConstants<double>::twoPi * i / sampleRate;
    return (float) (3.0 * std::sin ((channel == 0 ? 97.0 : 1531.0) * t)) + 2.0f * (random.nextFloat() * 2.0f - 1.0f);
}

// Three phases of blocks: a high threshold with slow release, the lowest with the fastest
// release (both at unity make-up and full mix), then full make-up at half mix.
struct Phase
{
    float threshold, release, makeup, mix;
    bool withinFullScale;
};

constexpr Phase phases[] { { 0.0f, 1000.0f, 0.0f, 100.0f, true },
                           { -30.0f, 5.0f, 0.0f, 100.0f, true },
                           { -12.0f, 50.0f, 24.0f, 50.0f, false } };

class StressMatrix : public testing::TestWithParam<LayoutCase> {};

TEST_P (StressMatrix, OutputIsFiniteAndFullMixAtUnityStaysWithinFullScale)
{
    const auto& c = GetParam();

    for (const auto sampleRate : { 8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 384000.0 })
        for (const auto blockSize : { 1, 2, 3, 17, 64, 441, 512, 1000, 4095, 8192 })
        {
            SCOPED_TRACE (testing::Message() << sampleRate << " Hz, blocks of " << blockSize);

            // As a host does: layout first, then prepare, then a buffer as wide as the wider bus.
            CorvaneAudioProcessor processor;
            juce::AudioProcessor::BusesLayout layout;
            layout.inputBuses.add (channelSetOf (c.inputChannels));
            layout.outputBuses.add (channelSetOf (c.outputChannels));
            ASSERT_TRUE (processor.setBusesLayout (layout));
            setParameter (processor, "link", c.link ? 1.0f : 0.0f);
            processor.prepareToPlay (sampleRate, blockSize);

            const auto numChannels = juce::jmax (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
            ASSERT_EQ (numChannels, juce::jmax (c.inputChannels, c.outputChannels));

            // A few blocks at least; about 50 ms of audio where blocks are small, capped for one-sample blocks.
            const auto numBlocks = juce::jlimit (3, 512, (int) (sampleRate * 0.05) / blockSize);
            juce::Random random (7);
            juce::AudioBuffer<float> block (numChannels, blockSize);
            juce::MidiBuffer midi;

            for (int index = 0; index < numBlocks; ++index)
            {
                const auto& phase = phases[index * 3 / numBlocks];
                setParameter (processor, "threshold", phase.threshold);
                setParameter (processor, "release", phase.release);
                setParameter (processor, "makeup", phase.makeup);
                setParameter (processor, "mix", phase.mix);

                // Output-only channels hold whatever the host left there: loud stale samples here.
                for (int channel = 0; channel < numChannels; ++channel)
                    for (int i = 0; i < blockSize; ++i)
                        block.setSample (channel, i, stressSample (channel, index * blockSize + i, sampleRate, random));

                processor.processBlock (block, midi);

                for (int channel = 0; channel < numChannels; ++channel)
                    for (int i = 0; i < blockSize; ++i)
                    {
                        const auto sample = block.getSample (channel, i);
                        ASSERT_TRUE (std::isfinite (sample)) << "block " << index << ", channel " << channel << ", sample " << i;

                        if (phase.withinFullScale)
                        {
                            ASSERT_LE (std::abs (sample), 1.0f) << "block " << index << ", channel " << channel << ", sample " << i;
                        }
                    }
            }

            EXPECT_TRUE (std::isfinite (processor.gainReductionMeter.load()));
            EXPECT_TRUE (std::isfinite (processor.outputMeter.load()));
        }
}

INSTANTIATE_TEST_SUITE_P (Layouts, StressMatrix, testing::Values (
    LayoutCase { "mono", 1, 1, true },
    LayoutCase { "mono", 1, 1, false },
    LayoutCase { "stereo", 2, 2, true },
    LayoutCase { "stereo", 2, 2, false },
    LayoutCase { "monoInStereoOut", 1, 2, true },
    LayoutCase { "monoInStereoOut", 1, 2, false },
    LayoutCase { "inputDisabled", 0, 2, true },
    LayoutCase { "inputDisabled", 0, 2, false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name) + (testInfo.param.link ? "_linked" : "_unlinked"); });
} // namespace
