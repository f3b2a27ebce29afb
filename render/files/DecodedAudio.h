#pragma once

#include "render/files/ChannelLayout.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

class InputAudio;

/** An input's samples decoded once, whole, in memory, with what the input said of them (rate,
    layout, bits, format), for several renders to read through InputAudio::overDecoded instead of
    each decoding the file again. Filled in order as the input is read, then only read. */
class DecodedAudio
{
public:
    /** Room for the whole of an input; nullptr where its length is not known or its samples
        would take more than `maxBytes`: such an input is decoded by each render itself. */
    static std::shared_ptr<DecodedAudio> forInput (const InputAudio& input, size_t maxBytes);

    /** The next frames read from the input, in order from its start. */
    void append (const juce::AudioBuffer<float>& frames, int numFrames);

    /** Every frame the input holds has been appended. */
    bool isComplete() const noexcept { return filled == samples.getNumSamples(); }

    /** Copies up to `numFrames` from `start` into the destination's first channels; the number copied. */
    int copyTo (juce::AudioBuffer<float>& destination, int numFrames, juce::int64 start) const;

    juce::int64 getLength() const noexcept { return samples.getNumSamples(); }
    int getNumChannels() const noexcept { return samples.getNumChannels(); }
    double getSampleRate() const noexcept { return sampleRate; }
    const ChannelLayout::Types& getChannelTypes() const noexcept { return channelTypes; }
    int getBitsPerSample() const noexcept { return bitsPerSample; }
    bool isFloatingPoint() const noexcept { return floatingPoint; }
    const juce::String& getFormatName() const noexcept { return formatName; }

    /** What an input is kept in memory up to: some ten minutes of stereo at 48 kHz. */
    static constexpr size_t defaultMaxBytes = (size_t) 256 << 20;

private:
    DecodedAudio (const InputAudio& input, int length);

    juce::AudioBuffer<float> samples;
    int filled = 0;
    double sampleRate;
    ChannelLayout::Types channelTypes;
    int bitsPerSample;
    bool floatingPoint;
    juce::String formatName;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DecodedAudio)
};
