/*
 * Generates repeatable test buffers and compares results. make fills a buffer by asking sampleOf
 * for one sample at a time, handing it a single random generator with a fixed seed, so equal
 * arguments give equal buffers. bitIdentical and peakOf then judge what came of them.
 */
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

// Deterministic test signals, as whole buffers to be cut into blocks.
namespace testsignals
{
enum class Kind
{
    burstsAcrossThreshold, // sine bursts stepping between quiet, near the threshold and far above it
    noise,
    silence,
    impulses,
    fullScaleSquare
};

inline const char* nameOf (Kind kind)
{
    switch (kind)
    {
        case Kind::burstsAcrossThreshold: return "bursts";
        case Kind::noise:                 return "noise";
        case Kind::silence:               return "silence";
        case Kind::impulses:              return "impulses";
        case Kind::fullScaleSquare:       return "square";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new kind has no name.
    return "?";
}

// Depends only on its arguments and, for noise, on the generator's state: noise draws one number
// per call, so the order of calls decides its samples.
inline float sampleOf (Kind kind, int channel, int i, double sampleRate, juce::Random& random)
{
    const auto t = (double) i / sampleRate;
    // Channels differ in frequency, so that swapped or wrongly linked channels show in the output.
    const auto phase = juce::MathConstants<double>::twoPi * (channel == 0 ? 220.0 : 331.0) * t;

    switch (kind)
    {
        case Kind::burstsAcrossThreshold:
        {
            static constexpr float amplitudes[] { 0.05f, 0.45f, 0.9f, 0.0f, 2.0f, 0.3f };
            // Each burst lasts 40 ms and the six repeat every 240 ms: at t = 0.1 s, 0.1 / 0.04 is
            // cut to 2, which picks 0.9, or 0.45 on channel 1.
            const auto burst = (int) (t / 0.04) % (int) std::size (amplitudes);
            const auto right = channel == 1 ? 0.5f : 1.0f;
            return amplitudes[burst] * right * (float) std::sin (phase);
        }
        case Kind::noise:           return (random.nextFloat() * 2.0f - 1.0f) * (channel == 0 ? 1.5f : 0.7f);
        case Kind::silence:         return 0.0f;
        // Every channel fires at sample 0; after that channel 0 fires every 1200 samples and the
        // others every 700, so they next coincide at 8400.
        case Kind::impulses:        return i % (channel == 0 ? 1200 : 700) == 0 ? 1.0f : 0.0f;
        case Kind::fullScaleSquare: return std::sin (phase) >= 0.0 ? 1.0f : -1.0f;
    }
    return 0.0f;
}

inline juce::AudioBuffer<float> make (Kind kind, int numChannels, int numSamples, double sampleRate)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    juce::Random random (1234);

    // Samples outside, channels inside: swapping the loops would hand the random draws out
    // differently and change the noise. This way a longer buffer also begins with the samples of a
    // shorter one.
    for (int i = 0; i < numSamples; ++i)
        for (int channel = 0; channel < numChannels; ++channel)
            buffer.setSample (channel, i, sampleOf (kind, channel, i, sampleRate, random));

    return buffer;
}

// The amplitude is linear, not in dB, and all channels carry the same wave, starting at phase
// zero.
inline juce::AudioBuffer<float> sine (int numChannels, int numSamples, double sampleRate, float amplitude, double hz = 440.0)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (channel, i, amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * hz * i / sampleRate));

    return buffer;
}

// Bit for bit: also tells +0 from -0 and compares NaNs by their bits.
inline testing::AssertionResult bitIdentical (const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected)
{
    // Must come first, as the loops below index both buffers by the expected one's shape.
    if (actual.getNumChannels() != expected.getNumChannels() || actual.getNumSamples() != expected.getNumSamples())
        return testing::AssertionFailure() << "shapes differ";

    for (int channel = 0; channel < expected.getNumChannels(); ++channel)
        for (int i = 0; i < expected.getNumSamples(); ++i)
        {
            const auto a = actual.getSample (channel, i);
            const auto e = expected.getSample (channel, i);

            if (std::memcmp (&a, &e, sizeof (float)) != 0)
                return testing::AssertionFailure() << "first difference at channel " << channel << ", sample " << i
                                                   << ": " << a << " instead of " << e;
        }

    return testing::AssertionSuccess();
}

// The largest absolute sample over all channels, or 0 for a buffer without any.
inline float peakOf (const juce::AudioBuffer<float>& buffer)
{
    auto peak = 0.0f;

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        peak = juce::jmax (peak, buffer.getMagnitude (channel, 0, buffer.getNumSamples()));

    return peak;
}
} // namespace testsignals
