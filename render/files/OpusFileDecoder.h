#pragma once

#include <juce_core/juce_core.h>

struct OggOpusFile;

/** An Ogg Opus stream decoded by libopusfile, as players decode it: always at 48 kHz, whatever rate
    its header says the audio was coded from, with the header's output gain applied and the
    encoder's pre-skip and end trimming taken off. The length is exact, from the last page's
    granule position. */
class OpusFileDecoder
{
public:
    /** Returns nullptr and sets `error` when the stream is not Opus that can be decoded; reads from
        `stream`, which must outlive the decoder. */
    static std::unique_ptr<OpusFileDecoder> open (juce::InputStream& stream, juce::String& error);

    ~OpusFileDecoder();

    /** Decodes up to `numFrames` interleaved frames; the number decoded (0 at the end), or -1 on a
        decoding error. */
    int read (float* interleaved, int numFrames);

    /** Moves to the frame `position`, counted from the first sample. */
    bool seek (juce::int64 position);

    int getNumChannels() const noexcept { return numChannels; }
    static constexpr double sampleRate = 48000.0;
    juce::int64 getLength() const noexcept { return length; }
    const juce::String& getError() const noexcept { return error; }

private:
    OpusFileDecoder (OggOpusFile*, int numChannels, juce::int64 length);

    OggOpusFile* file;
    int numChannels;
    juce::int64 length;
    juce::String error;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OpusFileDecoder)
};
