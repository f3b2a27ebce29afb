#pragma once

#include <juce_core/juce_core.h>

#include <vector>

struct lame_global_struct;

/** MP3 through libmp3lame, gapless at every bit rate. The first frame is an Info frame that gives
    decoders the encoder's delay and padding and the number of frames, so that they decode exactly
    the samples written. LAME writes that frame itself where it fits a frame at the stream's bit
    rate; below that (constant bit rates under 64 kbit/s, how far under depending on the rate and
    channels) LAME leaves it out, and an Info frame of our own, at the lowest bit rate that holds
    it, takes its place: it carries no audio, so its bit rate need not be the stream's.

    Writes onto a stream that can seek: the Info frame is filled in at the end. */
class Mp3Encoder
{
public:
    struct Settings
    {
        double sampleRate = 48000.0; // one of MP3's rates
        int numChannels = 2;
        int bitrateKbps = 192;   // constant bit rate, when vbrQuality < 0
        int vbrQuality = -1;     // 0 (best) to 9, LAME's variable-bitrate scale
    };

    /** Returns nullptr and sets `error` when LAME does not take the settings. */
    static std::unique_ptr<Mp3Encoder> create (std::unique_ptr<juce::OutputStream> stream, const Settings& settings, juce::String& error);

    ~Mp3Encoder();

    /** Full scale is 1.0; values beyond it are kept, not clipped (MP3 holds them). */
    bool write (const float* const* channels, int numSamples);

    /** Integers left-justified in 32 bits. */
    bool write (const int* const* channels, int numSamples);

    /** Encodes the last frames and fills in the Info frame; false if a write failed. */
    bool finish();

    /** True when the Info frame is our own, not LAME's (for the tests). */
    bool writesOwnInfoFrame() const noexcept { return ownInfoFrameSize > 0; }

private:
    Mp3Encoder (std::unique_ptr<juce::OutputStream>, lame_global_struct*, int numChannels);

    bool writeEncoded (int numBytes);
    bool writeInfoFrame();
    std::vector<unsigned char> ownInfoFrame() const;

    std::unique_ptr<juce::OutputStream> stream;
    lame_global_struct* lame;
    int numChannels;
    juce::int64 start = 0;            // where the stream's first frame goes
    int ownInfoFrameSize = 0;         // bytes held at the start for our own Info frame; 0: LAME's
    juce::int64 audioBytes = 0;       // of the frames after the Info frame
    juce::uint16 audioCrc = 0;        // of those frames, as LAME's tag gives it
    std::vector<unsigned char> encoded;
    std::vector<float> finite;        // a piece of one channel, non-finite samples made silent
    bool failed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Mp3Encoder)
};
