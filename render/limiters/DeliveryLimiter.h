#pragma once

#include <juce_dsp/juce_dsp.h>

#include <vector>

/** A lookahead limiter that holds the true peak (or, for ACX, the sample peak) of what it outputs
    at a ceiling, with one gain for all channels, and leaves alone what stays under it. */
class DeliveryLimiter
{
public:
    static constexpr int maxChannels = 8;
    enum class Detection { truePeak, samplePeak };

    struct Parameters
    {
        float ceilingDb = -1.0f;                 // dBTP (or dBFS with samplePeak)
        Detection detection = Detection::truePeak;
    };

    /** Allocates everything; the sample loop never does. 1 to maxChannels channels, 8 to 192 kHz. */
    void prepare (const juce::dsp::ProcessSpec& spec, const Parameters& parameters);
    void reset() noexcept;

    /** The output is the input delayed by this many samples: a renderer drops that many from the start
        and feeds as many zeros at the end, so the file starts, ends and lasts as the input does. */
    int getLatencySamples() const noexcept;

    /** In place. `gainsApplied`, if given, receives the gain (linear, <= 1) applied to each output
        sample of the block, for the render's account of what was limited. */
    void process (const juce::dsp::ProcessContextReplacing<float>& context, float* gainsApplied = nullptr) noexcept;

private:
    int numChannels = 0, latency = 0, delayPosition = 0;
    std::vector<float> delayLines; // channel after channel, latency samples each

    JUCE_LEAK_DETECTOR (DeliveryLimiter)
};
