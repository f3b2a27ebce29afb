#pragma once

#include <juce_core/juce_core.h>

#include <vector>

struct sf_private_tag;

/** Writes audio through libsndfile onto a stream, which it takes over: WAV (RF64 when its data
    passes 4 GiB), FLAC, MP3 (LAME) or Opus. Samples come as planar floats, or as integers left-justified
    in 32 bits (already quantised and dithered), and are written as they are. */
class AudioFileWriter
{
public:
    enum class Container { wav, flac, mp3, opus };

    struct Settings
    {
        Container container = Container::wav;
        double sampleRate = 48000.0;
        int numChannels = 2;
        int bitsPerSample = 32;     // WAV and FLAC
        bool floatingPoint = true;  // WAV only
        int bitrateKbps = 0;        // MP3 (constant) and Opus (the whole stream); 0: the default
        int mp3VbrQuality = -1;     // 0 (best) to 9, LAME's variable-bitrate scale; -1: constant bitrate
        juce::int64 numFrames = -1; // WAV: the length to come, which decides between WAV and RF64; -1: unknown
    };

    /** Returns nullptr and sets `error` (one line, about the output) when the format cannot hold
        the audio or the encoder does not start. */
    static std::unique_ptr<AudioFileWriter> create (std::unique_ptr<juce::OutputStream> stream, const Settings& settings,
                                                    juce::String& error);

    ~AudioFileWriter();

    bool write (const float* const* channels, int numSamples);
    bool write (const int* const* channels, int numSamples);

    /** Completes the file (its header, the encoder's last frames); false if that failed. */
    bool finish();

    static bool isLossy (Container container) noexcept { return container == Container::mp3 || container == Container::opus; }
    static const char* nameOf (Container container) noexcept;

    /** The bit rate used when none is given. */
    static int defaultBitrateKbps (Container container, double sampleRate, int numChannels) noexcept;

    /** The sample rates Opus encodes at. */
    static constexpr int opusRates[] { 8000, 12000, 16000, 24000, 48000 };

private:
    class StreamIO;

    AudioFileWriter (std::unique_ptr<StreamIO>, sf_private_tag*, int numChannels);

    template <typename Sample>
    bool writeInterleaved (const Sample* const* channels, int numSamples, std::vector<Sample>& scratch);

    std::unique_ptr<StreamIO> io;
    sf_private_tag* soundFile;
    int numChannels;
    std::vector<float> floatScratch;
    std::vector<int> intScratch;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioFileWriter)
};
