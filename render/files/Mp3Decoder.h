#pragma once

#include <juce_core/juce_core.h>

struct mpg123_handle_struct;

/** An MPEG audio stream decoded by libmpg123, gapless: the encoder's delay and padding are left
    out wherever a LAME/Xing header gives them. The length is counted frame by frame when the
    stream is opened, so it is exact whether or not the file states it; a file whose Xing header
    promises more frames than it holds is reported as truncated. */
class Mp3Decoder
{
public:
    /** Returns nullptr and sets `error` when the stream cannot be decoded; reads from `stream`,
        which must outlive the decoder. */
    static std::unique_ptr<Mp3Decoder> open (juce::InputStream& stream, juce::String& error);

    ~Mp3Decoder();

    /** Decodes up to `numFrames` interleaved frames; the number decoded, or -1 on a decoding error. */
    int read (float* interleaved, int numFrames);

    /** Moves to the frame `position`, counted from the first sample. */
    bool seek (juce::int64 position);

    int getNumChannels() const noexcept { return numChannels; }
    double getSampleRate() const noexcept { return sampleRate; }
    juce::int64 getLength() const noexcept { return length; }
    juce::String getError() const;

private:
    Mp3Decoder (mpg123_handle_struct*, int numChannels, double sampleRate, juce::int64 length);

    mpg123_handle_struct* handle;
    int numChannels;
    double sampleRate;
    juce::int64 length;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Mp3Decoder)
};
