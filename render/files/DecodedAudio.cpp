/*
 * Holds an input's decoded samples either in a memory buffer or in a disk spool, chosen once in
 * forInput. append then fills them front to back, with filled as both the write position and the
 * limit of what copyTo hands out. Bytes taken from the budget go back when the object is
 * destroyed.
 */
#include "render/files/DecodedAudio.h"

#include "render/files/InputAudio.h"

#include <limits>

DecodedAudio::DecodedAudio (const InputAudio& input, std::shared_ptr<DecodedAudioBudget> budgetIn, size_t bytesTakenIn,
                            std::unique_ptr<DecodedAudioSpool> spoolIn)
    : spool (std::move (spoolIn)), budget (std::move (budgetIn)), bytesTaken (bytesTakenIn), numChannels (input.getNumChannels()),
      length (input.getLength()), sampleRate (input.getSampleRate()), channelTypes (input.getChannelTypes()),
      bitsPerSample (input.getBitsPerSample()), floatingPoint (input.isFloatingPoint()), formatName (input.getFormatName())
{
    // forInput passes no spool only when the length fits an int, so the cast keeps its value.
    if (spool == nullptr)
        samples.setSize (numChannels, (int) length);
}

DecodedAudio::~DecodedAudio()
{
    if (bytesTaken > 0)
        budget->giveBack (bytesTaken);
}

std::shared_ptr<DecodedAudio> DecodedAudio::forInput (const InputAudio& input, const std::shared_ptr<DecodedAudioBudget>& budget)
{
    jassert (budget != nullptr);

    if (! input.hasKnownLength() || input.getLength() <= 0)
        return nullptr;

    // Ten minutes of stereo at 48 kHz is 28,800,000 frames, or 230,400,000 bytes, which fits the
    // default 256 MiB.
    const auto bytes = (size_t) input.getLength() * (size_t) input.getNumChannels() * sizeof (float);

    // The length is tested before take(), so nothing is drawn from the budget for an input bound
    // for disk.
    if (input.getLength() <= std::numeric_limits<int>::max() && budget->take (bytes))
        return std::shared_ptr<DecodedAudio> (new DecodedAudio (input, budget, bytes, nullptr));

    auto spool = DecodedAudioSpool::create (input.getNumChannels(), input.getLength());

    if (spool == nullptr)
        return nullptr;

    return std::shared_ptr<DecodedAudio> (new DecodedAudio (input, budget, 0, std::move (spool)));
}

void DecodedAudio::append (const juce::AudioBuffer<float>& frames, int numFrames)
{
    // Frames beyond the length the input declared are dropped.
    const auto taken = (int) juce::jmin ((juce::int64) numFrames, length - filled);

    if (failed || taken <= 0)
        return;

    if (spool != nullptr)
    {
        // A failure sticks: later calls return early and isComplete() stays false.
        failed = ! spool->write (frames, taken, filled);
    }
    else
    {
        for (int channel = 0; channel < numChannels; ++channel)
            samples.copyFrom (channel, (int) filled, frames, channel, 0, taken);
    }

    filled += taken;
}

int DecodedAudio::copyTo (juce::AudioBuffer<float>& destination, int numFrames, juce::int64 start) const
{
    // With 1000 frames filled, asking for 256 from 900 copies 100; a start at or past the filled
    // end copies none.
    const auto copied = (int) juce::jlimit ((juce::int64) 0, (juce::int64) numFrames, filled - start);

    for (int channel = 0; channel < numChannels && copied > 0; ++channel)
    {
        if (spool != nullptr)
            destination.copyFrom (channel, 0, spool->getChannel (channel) + start, copied);
        else
            destination.copyFrom (channel, 0, samples, channel, (int) start, copied);
    }

    return copied;
}
