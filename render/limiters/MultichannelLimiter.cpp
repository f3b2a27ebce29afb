#include "render/limiters/MultichannelLimiter.h"

MultichannelLimiter::MultichannelLimiter (int numChannelsIn)
    : numChannels (numChannelsIn)
{
    jassert (numChannels >= 1 && numChannels <= maxChannels);

    for (int first = 0; first < numChannels; first += 2)
        processors.push_back (std::make_unique<CorvaneAudioProcessor>());
}

bool MultichannelLimiter::prepare (const LimiterSettings& settings, double sampleRate, int blockSize)
{
    for (size_t index = 0; index < processors.size(); ++index)
    {
        auto& processor = *processors[index];
        const auto channelSet = juce::AudioChannelSet::canonicalChannelSet (juce::jmin (2, numChannels - 2 * (int) index));
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (channelSet);
        layout.outputBuses.add (channelSet);

        if (! processor.setBusesLayout (layout))
            return false;

        settings.applyTo (processor);
        processor.setNonRealtime (true);
        processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor.prepareToPlay (sampleRate, blockSize);
    }

    return true;
}

float MultichannelLimiter::processBlock (juce::AudioBuffer<float>& block)
{
    jassert (block.getNumChannels() >= numChannels);
    auto* const* channels = block.getArrayOfWritePointers();
    auto largestReduction = 0.0f;

    for (size_t index = 0; index < processors.size(); ++index)
    {
        const auto first = 2 * (int) index;
        juce::AudioBuffer<float> pair (channels + first, juce::jmin (2, numChannels - first), block.getNumSamples());
        processors[index]->processBlock (pair, midi);
        largestReduction = juce::jmax (largestReduction, processors[index]->gainReductionMeter.load() * 24.0f);
    }

    return largestReduction;
}

void MultichannelLimiter::releaseResources()
{
    for (auto& processor : processors)
        processor->releaseResources();
}
