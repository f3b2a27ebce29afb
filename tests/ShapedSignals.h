#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

// Signals shaped like what people deliver, 48 kHz stereo: speech, a dense mix, that mix mastered,
// a sparse piece, and pink noise; and sines at a level. The same recipe gives the same samples, bit for bit: the
// renderer's tests pin pass counts and thresholds found on them.
namespace shapedsignals
{
constexpr double rate = 48000.0;

struct Recipe
{
    double seconds = 4.0;
    juce::int64 seed = 77;
    double sparseEvery = 2.0, sparseTone = 0.6; // the sparse piece: a quiet tone this long, this often (seconds)
};

// A tone that swells and fades, as a syllable or a note: a fundamental, its third harmonic and some
// noise, the right channel a little quieter.
inline void addTone (juce::AudioBuffer<float>& audio, juce::Random& random, int start, int length, double frequency,
                     double amplitude, double noise)
{
    constexpr auto pi = juce::MathConstants<double>::pi;

    for (int i = 0; i < length && start + i < audio.getNumSamples(); ++i)
    {
        const auto envelope = std::sin (pi * i / length);
        const auto value = amplitude * envelope * (std::sin (2.0 * pi * frequency * i / rate)
                                                   + 0.5 * std::sin (6.0 * pi * frequency * i / rate)
                                                   + noise * (random.nextDouble() * 2.0 - 1.0));
        for (int channel = 0; channel < 2; ++channel)
            audio.addSample (channel, start + i, (float) (value * (channel == 0 ? 1.0 : 0.8)));
    }
}

// Syllables of 80 to 300 ms, pauses of 50 to 600 ms, pitch and level moving like a voice. The
// random draws come in this order, level before pitch: the material the tests were tuned on.
inline void addSpeech (juce::AudioBuffer<float>& audio, juce::Random& random)
{
    for (int at = 0; at < audio.getNumSamples();)
    {
        const auto length = (int) (rate * (0.08 + 0.22 * random.nextDouble()));
        const auto amplitude = 0.05 + 0.4 * random.nextDouble();
        const auto frequency = 110.0 + 120.0 * random.nextDouble();
        addTone (audio, random, at, length, frequency, amplitude, 0.3);
        const auto longPause = random.nextInt (5) == 0;
        at += length + (int) (rate * (0.05 + (longPause ? 0.55 : 0.1) * random.nextDouble()));
    }
}

// A sustained chord, noise, and a thump every half second.
inline void addDenseMix (juce::AudioBuffer<float>& audio, juce::Random& random)
{
    for (const auto frequency : { 110.0, 220.0, 277.2, 329.6 })
        addTone (audio, random, 0, audio.getNumSamples(), frequency, 0.08, 0.4);

    for (int at = 0; at < audio.getNumSamples(); at += (int) (rate * 0.5))
        addTone (audio, random, at, (int) (rate * 0.08), 55.0, 0.9, 0.1);
}

// The dense mix pushed through a soft clipper to a sample peak just under full scale: its true
// peak lies above it.
inline void master (juce::AudioBuffer<float>& audio)
{
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample (channel, i, (float) std::tanh (2.5 * audio.getSample (channel, i)));

    audio.applyGain (0.99f / audio.getMagnitude (0, audio.getNumSamples()));
}

/** "speech", "dense", "master" or "sparse". */
inline juce::AudioBuffer<float> make (const juce::String& shape, const Recipe& recipe = {})
{
    juce::AudioBuffer<float> audio (2, (int) (rate * recipe.seconds));
    audio.clear();
    juce::Random random (recipe.seed);

    if (shape == "speech")
    {
        addSpeech (audio, random);
    }
    else if (shape == "dense" || shape == "master")
    {
        addDenseMix (audio, random);

        if (shape == "master")
            master (audio);
    }
    else
    {
        jassert (shape == "sparse");

        for (int at = 0; at < audio.getNumSamples(); at += (int) (rate * recipe.sparseEvery))
            addTone (audio, random, at, (int) (rate * recipe.sparseTone), 440.0, 0.05, 0.2);
    }

    return audio;
}

// A sine at a level in dBFS, the same in every channel.
inline juce::AudioBuffer<float> sine (int numChannels, double sampleRate, double seconds, double frequency, double gainDb,
                                      double phase = 0.0)
{
    constexpr auto pi = juce::MathConstants<double>::pi;
    juce::AudioBuffer<float> audio (numChannels, (int) (sampleRate * seconds));
    const auto amplitude = juce::Decibels::decibelsToGain (gainDb);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample (channel, i, (float) (amplitude * std::sin (2.0 * pi * frequency * i / sampleRate + phase)));

    return audio;
}

// Paul Kellett's pink-noise filter, one per channel, fed from a shared random source.
struct KellettPinkNoise
{
    double b[7] {};

    double next (juce::Random& random)
    {
        const auto white = random.nextDouble() * 2.0 - 1.0;
        b[0] = 0.99886 * b[0] + white * 0.0555179;
        b[1] = 0.99332 * b[1] + white * 0.0750759;
        b[2] = 0.96900 * b[2] + white * 0.1538520;
        b[3] = 0.86650 * b[3] + white * 0.3104856;
        b[4] = 0.55000 * b[4] + white * 0.5329522;
        b[5] = -0.7616 * b[5] - white * 0.0168980;
        const auto pink = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362) * 0.11;
        b[6] = white * 0.115926;
        return pink;
    }
};

// Pink noise: three first-order filters of white noise, a common approximation.
inline juce::AudioBuffer<float> pinkNoise (double seconds, juce::int64 seed)
{
    juce::AudioBuffer<float> pink (2, (int) (rate * seconds));
    juce::Random random (seed);
    double state[2][3] {};

    for (int i = 0; i < pink.getNumSamples(); ++i)
    {
        for (int channel = 0; channel < 2; ++channel)
        {
            auto& s = state[channel];
            const auto white = random.nextDouble() * 2.0 - 1.0;
            s[0] = 0.99765 * s[0] + white * 0.0990460;
            s[1] = 0.96300 * s[1] + white * 0.2965164;
            s[2] = 0.57000 * s[2] + white * 1.0526913;
            pink.setSample (channel, i, (float) (0.05 * (s[0] + s[1] + s[2] + white * 0.1848)));
        }
    }

    return pink;
}
} // namespace shapedsignals
