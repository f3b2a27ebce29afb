#include "render/limiters/DeliveryLimiter.h"

void DeliveryLimiter::prepare (const juce::dsp::ProcessSpec& spec, const Parameters&)
{
    jassert (spec.numChannels >= 1 && spec.numChannels <= (juce::uint32) maxChannels);
    numChannels = (int) spec.numChannels;
    latency = juce::roundToInt (spec.sampleRate * 0.005);
    delayLines.assign ((size_t) (numChannels * latency), 0.0f);
    reset();
}

void DeliveryLimiter::reset() noexcept
{
    std::fill (delayLines.begin(), delayLines.end(), 0.0f);
    delayPosition = 0;
}

int DeliveryLimiter::getLatencySamples() const noexcept
{
    return latency;
}

void DeliveryLimiter::process (const juce::dsp::ProcessContextReplacing<float>& context, float* gainsApplied) noexcept
{
    auto& block = context.getOutputBlock();
    const auto numSamples = (int) block.getNumSamples();

    for (int i = 0; i < numSamples; ++i)
    {
        for (int channel = 0; channel < numChannels; ++channel)
        {
            auto* sample = block.getChannelPointer ((size_t) channel) + i;
            auto& delayed = delayLines[(size_t) (channel * latency + delayPosition)];
            std::swap (*sample, delayed);
        }

        if (++delayPosition == latency)
            delayPosition = 0;
    }

    if (gainsApplied != nullptr)
        std::fill (gainsApplied, gainsApplied + numSamples, 1.0f);
}
