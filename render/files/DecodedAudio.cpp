#include "render/files/DecodedAudio.h"

#include "render/files/InputAudio.h"

#include <limits>

DecodedAudio::DecodedAudio (const InputAudio& input, int length)
    : samples (input.getNumChannels(), length), sampleRate (input.getSampleRate()), channelTypes (input.getChannelTypes()),
      bitsPerSample (input.getBitsPerSample()), floatingPoint (input.isFloatingPoint()), formatName (input.getFormatName())
{
}

std::shared_ptr<DecodedAudio> DecodedAudio::forInput (const InputAudio& input, size_t maxBytes)
{
    if (! input.hasKnownLength() || input.getLength() <= 0 || input.getLength() > std::numeric_limits<int>::max())
        return nullptr;

    const auto bytes = (size_t) input.getLength() * (size_t) input.getNumChannels() * sizeof (float);

    if (bytes > maxBytes)
        return nullptr;

    return std::shared_ptr<DecodedAudio> (new DecodedAudio (input, (int) input.getLength()));
}

void DecodedAudio::append (const juce::AudioBuffer<float>& frames, int numFrames)
{
    const auto taken = juce::jmin (numFrames, samples.getNumSamples() - filled);

    for (int channel = 0; channel < samples.getNumChannels(); ++channel)
        samples.copyFrom (channel, filled, frames, channel, 0, taken);

    filled += taken;
}

int DecodedAudio::copyTo (juce::AudioBuffer<float>& destination, int numFrames, juce::int64 start) const
{
    const auto copied = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numFrames, (juce::int64) filled - start);

    for (int channel = 0; channel < samples.getNumChannels() && copied > 0; ++channel)
        destination.copyFrom (channel, 0, samples, channel, (int) start, copied);

    return copied;
}
