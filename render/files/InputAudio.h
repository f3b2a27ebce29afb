#pragma once

#include "render/files/ChannelLayout.h"
#include "render/files/DecodedAudio.h"
#include "render/files/Mp3Decoder.h"
#include "render/files/OpusFileDecoder.h"
#include "render/media/MediaDecoder.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <optional>
#include <vector>

struct sf_private_tag;

/** An input opened through libsndfile (MP3 through libmpg123, Opus through libopusfile, and the
    audio of MP4, MOV, Matroska, WebM and ADTS AAC through FFmpeg, see MediaDecoder), checked for
    what the renderer can take: one to eight channels, a usable sample rate, and data that does not
    end before the length its header promises, where it promises one. Reads WAV, RF64, W64, AIFF,
    AIFC, CAF, FLAC, Ogg Vorbis, Opus and MP3, and those containers' audio.

    Opus is read as players decode it, at 48 kHz whatever rate it was coded from: so it is measured
    once written, and so an Opus input is rendered. */
class InputAudio
{
public:
    /** Returns nullptr and sets `error` when the stream holds nothing that can be rendered.
        `audioStream`: a container's stream by its index (as ffprobe numbers them), else its first
        audio stream; a file of one stream has only stream 0. */
    static std::unique_ptr<InputAudio> open (std::unique_ptr<juce::InputStream> stream, juce::String& error,
                                             std::optional<int> audioStream = {});

    /** An input read from samples decoded already, complete, as the file they came from reads;
        the file's own stream, if given, is kept open as long as the input is. */
    static std::unique_ptr<InputAudio> overDecoded (std::shared_ptr<const DecodedAudio> decoded,
                                                    std::unique_ptr<juce::InputStream> file = {});

    /** How many inputs have been opened from their files to be decoded, in this program's life. */
    static int decodingOpenings() noexcept { return openings.load(); }

    ~InputAudio();

    /** Reads `numSamples` frames from `start` into the buffer's first channels; false (with
        `error` set) when the file ends early or cannot be decoded. */
    bool read (juce::AudioBuffer<float>& destination, int numSamples, juce::int64 start, juce::String& error);

    /** Reads up to `numSamples` frames from `start`, fewer only at the end of a file of unknown
        length: the number read (0 at its end), or -1 (with `error` set) when the file cannot be
        decoded or ends before the length its header gives. */
    int readUpTo (juce::AudioBuffer<float>& destination, int numSamples, juce::int64 start, juce::String& error);

    int getNumChannels() const noexcept { return numChannels; }
    double getSampleRate() const noexcept { return sampleRate; }
    /** The length the header promises, or unknownLength where it gives none (a streamed FLAC):
        such a file is read to its end, and there is nothing to check it against. */
    juce::int64 getLength() const noexcept { return length; }
    bool hasKnownLength() const noexcept { return length != unknownLength; }

    static constexpr juce::int64 unknownLength = -1;
    /** The most channels a file may have: 7.1. */
    static constexpr int maxChannels = 8;

    /** What each channel carries, in the file's order: the layout the file declares (a WAV file's
        channel mask, a CAF or AIFF channel layout, Opus's mapping), else the usual one for its
        count (ChannelLayout::usual). */
    const ChannelLayout::Types& getChannelTypes() const noexcept { return channelTypes; }

    int getBitsPerSample() const noexcept { return bitsPerSample; }
    bool isFloatingPoint() const noexcept { return floatingPoint; }
    const juce::String& getFormatName() const noexcept { return formatName; }

private:
    InputAudio (std::unique_ptr<juce::InputStream>, sf_private_tag*);
    explicit InputAudio (std::unique_ptr<juce::InputStream>);

    bool takeDecoder (int format, juce::String& error);
    static std::unique_ptr<InputAudio> openMedia (std::unique_ptr<juce::InputStream>, std::optional<int> audioStream, juce::String& error);
    juce::String shapeProblem() const;
    ChannelLayout::Types declaredChannelTypes() const;
    bool seek (juce::int64 position);
    int decode (float* destination, int numFrames);
    juce::String decoderError() const;
    int readInterleaved (int numFrames);

    std::unique_ptr<juce::InputStream> stream;
    sf_private_tag* soundFile = nullptr;   // every format but MP3 and Opus
    std::unique_ptr<Mp3Decoder> mp3;
    std::unique_ptr<OpusFileDecoder> opus;
    std::unique_ptr<MediaDecoder> media; // containers and AAC
    std::shared_ptr<const DecodedAudio> decoded; // read from memory, no decoder at all
    static inline std::atomic<int> openings { 0 };
    std::vector<float> interleaved;

    int numChannels = 0, bitsPerSample = 16;
    double sampleRate = 0.0;
    juce::int64 length = 0, position = 0;
    bool floatingPoint = false;
    juce::String formatName;
    ChannelLayout::Types channelTypes;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InputAudio)
};
