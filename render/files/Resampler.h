#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <vector>

struct soxr;

/** Converts planar float audio from one sample rate to another through libsoxr, the SoX resampler,
    with its very-high-quality recipe (linear phase, 28-bit precision). Audio goes in pieces of any
    length and comes out in pieces of at most maxOutputFrames; the output starts with the input's first sample (libsoxr takes its filter's delay off), and once
    finish() has drained the filter it holds outputLengthFor (input length) frames. The buffers are
    allocated here, once. */
class Resampler
{
public:
    /** Takes each piece of output; false stops the conversion (a write failed). */
    using Consumer = std::function<bool (const juce::AudioBuffer<float>& output, int numFrames)>;

    /** Returns nullptr and sets `error` when libsoxr cannot convert between the rates. */
    static std::unique_ptr<Resampler> create (int numChannels, double inputRate, double outputRate, juce::String& error);

    ~Resampler();

    /** Converts the first `numFrames` frames of the buffer's first channels and hands out what the
        filter has ready; false when libsoxr fails (`error` set) or the consumer stops. */
    bool process (const juce::AudioBuffer<float>& input, int numFrames, const Consumer& consumer, juce::String& error);

    /** Ends the input and hands out the rest of the output. */
    bool finish (const Consumer& consumer, juce::String& error);

    double getOutputRate() const noexcept { return outputRate; }

    /** The input's length at the output rate, rounded to the nearest frame, halves up: what libsoxr
        gives once flushed. */
    static juce::int64 outputLengthFor (juce::int64 inputLength, double inputRate, double outputRate);

    /** The most frames one call of the consumer is given. */
    static constexpr int maxOutputFrames = 8192;

private:
    Resampler (soxr*, int numChannels, double outputRate);

    bool drain (const float* const* input, size_t numFrames, const Consumer& consumer, juce::String& error);

    soxr* resampler;
    const int numChannels;
    const double outputRate;
    juce::AudioBuffer<float> output;
    std::vector<const float*> inputChannels;
    std::vector<float*> outputChannels;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Resampler)
};
