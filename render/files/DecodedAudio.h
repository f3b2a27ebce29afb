#pragma once

#include "render/files/ChannelLayout.h"
#include "render/files/DecodedAudioBudget.h"
#include "render/files/DecodedAudioSpool.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

class InputAudio;

/** An input's samples decoded once, whole, with what the input said of them (rate, layout, bits,
    format), for several renders to read through InputAudio::overDecoded instead of each decoding
    the file again. Kept in memory while the budget lasts, else in a spool on disk that goes with
    this object; filled in order as the input is read, then only read. */
class DecodedAudio
{
public:
    /** Room for the whole of an input, in memory taken from `budget` where it fits, else on disk;
        nullptr where the input's length is not known or no spool can be made (TMPDIR not
        writable, the disk full): such an input is decoded by each render itself. */
    static std::shared_ptr<DecodedAudio> forInput (const InputAudio& input, const std::shared_ptr<DecodedAudioBudget>& budget);

    ~DecodedAudio();

    /** The next frames read from the input, in order from its start. A spool that cannot be
        written leaves the samples incomplete. */
    void append (const juce::AudioBuffer<float>& frames, int numFrames);

    /** Every frame the input holds has been appended. */
    bool isComplete() const noexcept { return filled == length && ! failed; }

    /** Copies up to `numFrames` from `start` into the destination's first channels; the number copied. */
    int copyTo (juce::AudioBuffer<float>& destination, int numFrames, juce::int64 start) const;

    /** The samples are on disk, not in memory. */
    bool isSpooled() const noexcept { return spool != nullptr; }

    juce::int64 getLength() const noexcept { return length; }
    int getNumChannels() const noexcept { return numChannels; }
    double getSampleRate() const noexcept { return sampleRate; }
    const ChannelLayout::Types& getChannelTypes() const noexcept { return channelTypes; }
    int getBitsPerSample() const noexcept { return bitsPerSample; }
    bool isFloatingPoint() const noexcept { return floatingPoint; }
    const juce::String& getFormatName() const noexcept { return formatName; }

    /** What a run keeps in memory, across all its threads: some ten minutes of stereo at 48 kHz. */
    static constexpr size_t defaultMaxBytes = (size_t) 256 << 20;

private:
    DecodedAudio (const InputAudio& input, std::shared_ptr<DecodedAudioBudget> budget, size_t bytesTaken,
                  std::unique_ptr<DecodedAudioSpool> spool);

    juce::AudioBuffer<float> samples;        // in memory, or
    std::unique_ptr<DecodedAudioSpool> spool; // on disk
    const std::shared_ptr<DecodedAudioBudget> budget;
    const size_t bytesTaken;
    const int numChannels;
    const juce::int64 length;
    juce::int64 filled = 0;
    bool failed = false;
    double sampleRate;
    ChannelLayout::Types channelTypes;
    int bitsPerSample;
    bool floatingPoint;
    juce::String formatName;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DecodedAudio)
};
