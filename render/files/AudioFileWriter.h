#pragma once

#include "render/files/ChannelLayout.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

class MediaFileWriter;
class Mp3Encoder;
struct sf_private_tag;

/** Writes audio onto a stream, which it takes over: WAV (RF64 when its data passes 4 GiB), FLAC
    and Opus through libsndfile, MP3 through LAME itself (see Mp3Encoder), M4A and the audio of a
    video through libavformat (see MediaFileWriter). Samples come as planar floats, or as integers left-justified
    in 32 bits (already quantised and dithered), and are written as they are. */
class AudioFileWriter
{
public:
    /** m4a is AAC in MP4 (M4A, M4B); mp4 to webm are video containers, written back with the
        source's other streams. */
    enum class Container { wav, flac, mp3, opus, m4a, mp4, mov, matroska, webm };

    /** The audio codec of a video container: AAC in MP4 and MOV, Opus in Matroska and WebM, unless chosen. */
    enum class AudioCodec { fromContainer, aac, opus };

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
        ChannelLayout::Types channelTypes; // WAV with more than two channels: its channel mask; empty: the usual layout
        AudioCodec audioCodec = AudioCodec::fromContainer; // video containers
        std::string source;         // M4A: the input whose chapters are kept; a video: whose other streams are copied
        int sourceStream = -1;      // a video: the source's audio stream replaced; -1: its first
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

    static bool isLossy (Container container) noexcept { return container != Container::wav && container != Container::flac; }
    static bool isVideo (Container container) noexcept { return container >= Container::mp4; }
    static const char* nameOf (Container container) noexcept;

    /** The audio-only container of the codec a video container's audio is written in (M4A for
        AAC, Opus for Opus): its rates, bit rates and decoders are the video's audio's. Any other
        container is its own. */
    static Container audioAlone (Container container, AudioCodec codec = AudioCodec::fromContainer) noexcept;

    /** "AAC", "Opus" or "MP3": what decodes a lossy container's audio; the container's name otherwise. */
    static juce::String codecNameOf (Container container, AudioCodec codec = AudioCodec::fromContainer);

    /** Why `codec` cannot be written into `container`, or nothing. */
    static juce::String codecProblem (Container container, AudioCodec codec);

    /** What the encoder's priming and padding were (M4A): for iTunSMPB. Zeros for other containers. */
    struct Gapless
    {
        juce::int64 priming = 0, length = 0, padding = 0;
    };

    Gapless getGapless() const;

    /** Why the last write or finish failed when the stream did not (a source that cannot be copied). */
    juce::String getError() const;

    /** The bit rate used when none is given. */
    static int defaultBitrateKbps (Container container, double sampleRate, int numChannels) noexcept;

    /** The sample rates Opus encodes at. */
    static constexpr int opusRates[] { 8000, 12000, 16000, 24000, 48000 };

    /** The sample rates MP3 holds: MPEG-2.5, MPEG-2 and MPEG-1's. */
    static constexpr int mp3Rates[] { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 };

    /** The most channels each container takes: MP3 mono and stereo, the others eight (Opus in the
        layouts Vorbis defines for each count, see ChannelLayout::vorbisOrder). */
    static int maxChannels (Container container) noexcept;

    /** FLAC: the WAVE mask its WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment gives, for every layout of
        more than two channels and for mono or stereo other than FLAC's own; else 0. The channels are
        written in the mask's order. */
    static juce::uint32 flacChannelMask (const Settings& settings);

    /** The layout given, else the usual one for the count. */
    static ChannelLayout::Types typesOf (const Settings& settings);

    /** The bit rate given, else the default. */
    static int bitrateFor (const Settings& settings) noexcept;

    /** Why a file of these settings cannot be written, or nothing: the settings, and for M4A and
        video the encoder and the source's streams against the container, found before any audio. */
    static juce::String outputProblem (const Settings& settings);

    /** What was left out of the file that the source held (a cover the container has no place for). */
    juce::StringArray getWarnings() const;

    /** Why the container cannot hold these channels (their count, or for Opus their layout), or
        nothing when it can. */
    static juce::String channelProblem (const Settings& settings);

    /** The sample rates AAC holds. */
    static constexpr int aacRates[] { 7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000 };

    /** The highest rate FLAC holds, as libsndfile writes it. */
    static constexpr int highestFlacRate = 655350;

    static bool holdsRate (Container container, double sampleRate) noexcept;

    /** The rate audio at `sampleRate` is written at in the container: its own where the container
        holds it; else, for Opus, 48 kHz, the rate it decodes at anyway; for MP3, the lowest of its
        rates that keeps the whole band, or 48 kHz above that. FLAC past its highest rate stays as it
        is, and is refused. */
    static double rateFor (Container container, double sampleRate) noexcept;

    /** "8, 12, 16, 24 or 48 kHz", the rates a lossy container holds, for messages. */
    static juce::String describeRates (Container container);

    /** "44.1 kHz". */
    static juce::String kiloHertz (double sampleRate);

private:
    class StreamIO;

    AudioFileWriter (std::unique_ptr<StreamIO>, sf_private_tag*, std::unique_ptr<Mp3Encoder>, int numChannels,
                     std::vector<int> channelOrder = {});
    AudioFileWriter (std::unique_ptr<MediaFileWriter>, int numChannels, std::vector<int> channelOrder);

    static juce::String settingsProblem (const Settings&, int kbps);
    /** The channels in Vorbis's order, as libsndfile's Opus encoder (mapping family 1) takes them. */
    static std::vector<int> opusOrderFor (const Settings&);
    static sf_private_tag* openSoundFile (StreamIO&, const Settings&, juce::String& error);
    static bool configure (sf_private_tag*, const Settings&, int kbps);

    template <typename Sample>
    bool writeInterleaved (const Sample* const* channels, int numSamples, std::vector<Sample>& scratch);

    std::unique_ptr<StreamIO> io;
    sf_private_tag* soundFile;          // WAV, FLAC and Opus
    std::unique_ptr<Mp3Encoder> mp3;
    std::unique_ptr<MediaFileWriter> media; // M4A and video
    int numChannels;
    std::vector<int> channelOrder;      // the given channel written in each place: WAVE's order
    std::vector<const float*> orderedPlanes; // M4A and video: the planes in that order
    std::vector<float> floatScratch;
    std::vector<int> intScratch;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioFileWriter)
};
