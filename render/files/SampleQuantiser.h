#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** Turns one channel of float samples into integers of the output's bit depth, left-justified
    in 32 bits as JUCE's writers take them: TPDF dither of one step peak, rounding, clipping.
    The noise comes from a fixed seed, so a render is the same every time it is run: juce::Random's
    sequence from that seed, two numbers a sample, drawn here several at a time. */
class SampleQuantiser
{
public:
    SampleQuantiser (int bitsPerSample, bool dither, juce::int64 seed);

    /** Returns how many samples lay beyond full scale and were clipped. */
    juce::int64 convert (const float* source, int* destination, int numSamples) noexcept;

private:
    void drawNoise (double* triangular, int numSamples) noexcept;

    int shift;
    double scale, lowest, highest;
    bool dither;
    std::uint64_t state; // juce::Random's seed
};
