#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>

/** Room on disk for an input's decoded samples, each channel's floats one after another, for an
    input too long to keep in memory. The file is made in TMPDIR (else /tmp) without a name
    (O_TMPFILE, else a mkstemp file unlinked at once), readable by this process alone, so that
    nothing is left behind however the program ends; its space is allotted whole when it is made,
    and it is mapped for reading as it is written. */
class DecodedAudioSpool
{
public:
    /** nullptr where the spool cannot be made or its space allotted (TMPDIR missing or full). */
    static std::unique_ptr<DecodedAudioSpool> create (int numChannels, juce::int64 length);

    ~DecodedAudioSpool();

    /** Writes the frames' first `numFrames` at `start`; false where a write fails. */
    bool write (const juce::AudioBuffer<float>& frames, int numFrames, juce::int64 start);

    /** A channel's samples as written, from the first. */
    const float* getChannel (int channel) const noexcept { return mapped + (size_t) channel * (size_t) length; }

private:
    DecodedAudioSpool (int descriptor, const float* mapped, int numChannels, juce::int64 length);

    const int descriptor;
    const float* const mapped;
    const int numChannels;
    const juce::int64 length;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DecodedAudioSpool)
};
