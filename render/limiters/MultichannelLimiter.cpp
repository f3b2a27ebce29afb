/*
 * Splits the channels over processors that take a pair each, gives them all the same settings and
 * runs them in turn on the caller's buffer. The constructor fixes how many processors there are,
 * prepare must succeed before any block is processed, and releaseResources goes on to each of
 * them. They share one MIDI buffer.
 */
#include "render/limiters/MultichannelLimiter.h"

MultichannelLimiter::MultichannelLimiter (int numChannelsIn)
    : numChannels (numChannelsIn)
{
    jassert (numChannels >= 1 && numChannels <= maxChannels);

    // Five channels give first = 0, 2 and 4: three processors, the last for a single channel.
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

        // A refusal ends the loop here: earlier processors are already prepared, later ones
        // untouched.
        if (! processor.setBusesLayout (layout))
            return false;

        settings.applyTo (processor);
        processor.setNonRealtime (true);
        processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
        processor.prepareToPlay (sampleRate, blockSize);

        // The first block applies the settings, and the limiter's output gain would glide for 1 ms
        // from the default threshold's. A sample of silence applies them; preparing again starts
        // the gain at their value, the detectors untouched by silence.
        juce::AudioBuffer<float> silence (channelSet.size(), 1);
        silence.clear();
        processor.processBlock (silence, midi);
        processor.prepareToPlay (sampleRate, blockSize);
    }

    return true;
}

float MultichannelLimiter::getStaticGain() const
{
    // Reads the first processor alone: prepare gives them all the same values, but automation that
    // differs between them is not seen here.
    auto& parameters = processors.front()->apvts;
    const auto threshold = parameters.getRawParameterValue ("threshold")->load();
    const auto makeup = parameters.getRawParameterValue ("makeup")->load();
    const auto mix = parameters.getRawParameterValue ("mix")->load() / 100.0f;

    // The first stage's make-up at its threshold (10 dB at 4:1), then the threshold lifted to 0 dBFS.
    const auto wet = (float) std::pow (10.0, 10.0 * (1.0 - 1.0 / 4.0) / 40.0) * juce::Decibels::decibelsToGain (-threshold, -100.0f)
                   * juce::Decibels::decibelsToGain (makeup);
    // Threshold -12 dB, make-up 0 dB, mix 100 %: 3.75 + 12 = 15.75 dB. From 99.9 % up the dry
    // share is dropped.
    return mix < 0.999f ? (1.0f - mix) + wet * mix : wet * mix;
}

float MultichannelLimiter::processBlock (juce::AudioBuffer<float>& block)
{
    jassert (block.getNumChannels() >= numChannels);
    auto* const* channels = block.getArrayOfWritePointers();
    auto largestReduction = 0.0f;

    for (size_t index = 0; index < processors.size(); ++index)
    {
        const auto first = 2 * (int) index;
        // Refers to the caller's samples without copying them, so the result lands in place;
        // channels past numChannels stay as they are.
        juce::AudioBuffer<float> pair (channels + first, juce::jmin (2, numChannels - first), block.getNumSamples());
        processors[index]->processBlock (pair, midi);
        // Meters at 0.25 and 0.5 give 12 dB: the larger, not a sum.
        largestReduction = juce::jmax (largestReduction, processors[index]->gainReductionMeter.load() * 24.0f);
    }

    return largestReduction;
}

void MultichannelLimiter::releaseResources()
{
    for (auto& processor : processors)
        processor->releaseResources();
}
