#pragma once

#include "render/limiters/LimiterSettings.h"

#include <memory>
#include <vector>

/** The limiter for one to eight channels, out of CorvaneAudioProcessor instances, which take a
    pair at most: the channels go through them in pairs, in lock step, the last one alone when the
    count is odd. Linked, juce::dsp::Limiter keeps one detector per channel in each stage and a
    gain glide that does not depend on the signal, so the pairs together are that limiter prepared
    for every channel, bit for bit. Unlinked, the shared detector is defined for a pair only. */
class MultichannelLimiter
{
public:
    static constexpr int maxChannels = 8;

    explicit MultichannelLimiter (int numChannels);

    /** Sets every processor up as a host sets up a plug-in for an offline render, settled at its
        settings from the first sample as it is once playing; false when one does not take its channels. */
    bool prepare (const LimiterSettings& settings, double sampleRate, int blockSize);

    /** The gain the processors apply to what they do not limit: the make-up that lifts the
        threshold to full scale, the make-up given, and the dry share of the mix. */
    float getStaticGain() const;

    /** One block of every channel, in place. Returns the largest gain reduction of the processors'
        meters, in dB. */
    float processBlock (juce::AudioBuffer<float>& block);

    void releaseResources();

    int getNumProcessors() const noexcept { return (int) processors.size(); }
    /** The processor of channels 2 * index and 2 * index + 1, for a host's automation. */
    CorvaneAudioProcessor& getProcessor (int index) noexcept { return *processors[(size_t) index]; }

private:
    const int numChannels;
    std::vector<std::unique_ptr<CorvaneAudioProcessor>> processors;
    juce::MidiBuffer midi;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MultichannelLimiter)
};
