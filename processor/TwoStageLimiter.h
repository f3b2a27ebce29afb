#pragma once

#include <juce_dsp/juce_dsp.h>

/** The processing of juce::dsp::Limiter<float>, with its stages and output gain public,
    so that the unlinked path can drive them one sample at a time. */
class TwoStageLimiter
{
public:
    void setThreshold (float newThresholdDb);
    void setRelease (float newReleaseMs);

    void prepare (const juce::dsp::ProcessSpec& spec);
    void reset();
    void process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept;

    juce::dsp::Compressor<float> firstStage, secondStage;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputGain;

private:
    void limitChannelPair (int firstChannel, float* first, float* second, size_t numSamples) noexcept;
    void limitChannel (int channel, float* samples, size_t numSamples) noexcept;
    void update();

    double sampleRate = 44100.0;
    float thresholdDb = -10.0f, releaseMs = 100.0f;
};
