// NaN, infinite and denormal input: what it does to juce::dsp::Limiter, and that Corvane shrugs it off.

#include "ProcessorDriver.h"
#include "TestSignals.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <limits>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 480;
constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
constexpr auto inf = std::numeric_limits<float>::infinity();

juce::AudioBuffer<float> throughJuceLimiter (juce::AudioBuffer<float> signal)
{
    juce::ScopedNoDenormals noDenormals;
    juce::dsp::Limiter<float> limiter;
    limiter.prepare ({ sampleRate, (juce::uint32) blockSize, 2 });
    limiter.setThreshold (-6.0f);
    limiter.setRelease (100.0f);

    juce::dsp::AudioBlock<float> whole (signal);
    for (size_t start = 0; start < whole.getNumSamples(); start += blockSize)
    {
        auto block = whole.getSubBlock (start, juce::jmin ((size_t) blockSize, whole.getNumSamples() - start));
        limiter.process (juce::dsp::ProcessContextReplacing<float> (block));
    }

    return signal;
}

juce::AudioBuffer<float> throughCorvane (juce::AudioBuffer<float> signal, float link, float mix, float makeup = 0.0f)
{
    ProcessorDriver driver (sampleRate, blockSize);
    driver.set ("link", link);
    driver.set ("mix", mix);
    driver.set ("makeup", makeup);
    driver.process (signal, blockSize);
    return signal;
}

// Why the guard exists: one bad sample leaves JUCE's detector wrong for good, not just for a moment.
TEST (NonFiniteInput, OneBadSampleLeavesJuceLimiterWrongASecondLater)
{
    const auto clean = testsignals::sine (2, (int) sampleRate * 2, sampleRate, 0.8f);
    const auto cleanOutput = throughJuceLimiter (clean);

    for (const auto bad : { nan, inf, -inf })
    {
        SCOPED_TRACE (testing::Message() << "input " << bad);
        auto poisoned = clean;
        poisoned.setSample (0, blockSize * 3 + 7, bad);
        const auto output = throughJuceLimiter (poisoned);

        // More than a second later the left channel is still stuck, a constant at full scale, where the
        // clean output swings from one side to the other. (The final clip turns the NaN gain into +1.)
        const auto last = clean.getNumSamples() - blockSize;
        const auto stuck = output.getSample (0, last);
        EXPECT_EQ (stuck, 1.0f);

        for (int i = last; i < clean.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (0, i), stuck) << i;

        const auto cleanRange = cleanOutput.findMinMax (0, last, blockSize);
        EXPECT_LT (cleanRange.getStart(), -0.5f);
        EXPECT_GT (cleanRange.getEnd(), 0.5f);
        // The other channel has detectors of its own and is untouched.
        for (int i = 0; i < clean.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (1, i), cleanOutput.getSample (1, i)) << i;
    }
}

struct Placement
{
    const char* name;
    int offsetInBlock;
    bool left, right;
};

constexpr Placement placements[] {
    { "first sample, left", 0, true, false },
    { "middle sample, right", blockSize / 2, false, true },
    { "last sample, both", blockSize - 1, true, true },
    { "first sample, both", 0, true, true },
    { "last sample, left", blockSize - 1, true, false },
};

// Corvane hears a bad sample as silence: the whole output equals that of the input with a zero
// in its place, and one block of clean input later it is back with the output of the clean input.
TEST (NonFiniteInput, CorvaneRecoversWithinOneBlockWhereverTheBadSampleFalls)
{
    constexpr int badBlock = 5;
    const auto clean = testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, blockSize * 40, sampleRate);

    for (const auto link : { 1.0f, 0.0f })
        for (const auto mix : { 100.0f, 50.0f })
        {
            const auto cleanOutput = throughCorvane (clean, link, mix);

            for (const auto& placement : placements)
                for (const auto bad : { nan, inf, -inf })
                {
                    SCOPED_TRACE (testing::Message() << "link " << link << ", mix " << mix << ", " << placement.name << ", input " << bad);
                    auto poisoned = clean, zeroed = clean;
                    const auto position = badBlock * blockSize + placement.offsetInBlock;

                    for (int channel = 0; channel < 2; ++channel)
                        if (channel == 0 ? placement.left : placement.right)
                        {
                            poisoned.setSample (channel, position, bad);
                            zeroed.setSample (channel, position, 0.0f);
                        }

                    const auto output = throughCorvane (poisoned, link, mix);
                    EXPECT_TRUE (testsignals::bitIdentical (output, throughCorvane (zeroed, link, mix)));

                    auto worstAfterOneBlock = 0.0f;
                    for (int channel = 0; channel < 2; ++channel)
                        for (int i = (badBlock + 2) * blockSize; i < clean.getNumSamples(); ++i)
                        {
                            const auto sample = output.getSample (channel, i);
                            ASSERT_TRUE (std::isfinite (sample)) << channel << ", " << i;
                            worstAfterOneBlock = juce::jmax (worstAfterOneBlock, std::abs (sample - cleanOutput.getSample (channel, i)));
                        }

                    // -80 dB: one sample of silence barely moves the detectors.
                    EXPECT_LT (worstAfterOneBlock, 1.0e-4f);
                }
        }
}

// Denormal magnitudes from just under the smallest normal float down to the smallest denormal, either sign.
float denormal (juce::Random& random)
{
    const auto magnitude = std::pow (10.0f, -38.0f - 7.0f * random.nextFloat());
    const auto value = juce::jmax (magnitude, std::numeric_limits<float>::denorm_min());
    return random.nextBool() ? value : -value;
}

enum class DenormalSignal { only, withTone };

// "withTone": on the left, tone bursts above the threshold between long denormal runs, so the
// detectors decay through the denormal range; on the right, a tone with every third sample denormal.
juce::AudioBuffer<float> denormalSignal (DenormalSignal kind, int numSamples)
{
    juce::AudioBuffer<float> buffer (2, numSamples);
    juce::Random random (99);

    for (int i = 0; i < numSamples; ++i)
    {
        const auto tone = 0.9f * (float) std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / sampleRate);
        const auto inBurst = (i % (int) sampleRate) < (int) (sampleRate * 0.2);
        const auto onlyDenormals = kind == DenormalSignal::only;

        buffer.setSample (0, i, ! onlyDenormals && inBurst ? tone : denormal (random));
        buffer.setSample (1, i, ! onlyDenormals && i % 3 != 0 ? tone : denormal (random));
    }

    return buffer;
}

// Denormals are flushed on the way in, which reads each as a zero of its own sign.
juce::AudioBuffer<float> withDenormalsAsZero (juce::AudioBuffer<float> signal)
{
    for (int channel = 0; channel < signal.getNumChannels(); ++channel)
        for (int i = 0; i < signal.getNumSamples(); ++i)
            if (const auto x = signal.getSample (channel, i); std::fpclassify (x) == FP_SUBNORMAL)
                signal.setSample (channel, i, std::copysign (0.0f, x));

    return signal;
}

TEST (DenormalInput, LongRunsGiveTheOutputOfZerosInTheirPlace)
{
    struct Settings { float link, mix, makeup; };
    const auto numSamples = (int) sampleRate * 3;

    for (const auto kind : { DenormalSignal::only, DenormalSignal::withTone })
    {
        const auto input = denormalSignal (kind, numSamples);
        const auto zeroed = withDenormalsAsZero (input);

        for (const auto s : { Settings { 1.0f, 100.0f, 0.0f }, Settings { 0.0f, 100.0f, 0.0f },
                              Settings { 1.0f, 50.0f, 12.0f }, Settings { 0.0f, 50.0f, 12.0f } })
        {
            SCOPED_TRACE (testing::Message() << (kind == DenormalSignal::only ? "denormals only" : "denormals with a tone")
                                             << ", link " << s.link << ", mix " << s.mix << ", makeup " << s.makeup);
            ProcessorDriver withDenormals (sampleRate, blockSize), withZeros (sampleRate, blockSize);
            auto output = input, expected = zeroed;

            for (auto* driver : { &withDenormals, &withZeros })
            {
                driver->set ("link", s.link);
                driver->set ("mix", s.mix);
                driver->set ("makeup", s.makeup);
            }

            withDenormals.process (output, blockSize);
            withZeros.process (expected, blockSize);

            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < numSamples; ++i)
                    ASSERT_TRUE (std::isfinite (output.getSample (channel, i))) << channel << ", " << i;

            EXPECT_TRUE (testsignals::bitIdentical (output, expected));
            EXPECT_EQ (withDenormals.processor.gainReductionMeter.load(), withZeros.processor.gainReductionMeter.load());
            EXPECT_EQ (withDenormals.processor.outputMeter.load(), withZeros.processor.outputMeter.load());
        }
    }
}
} // namespace
