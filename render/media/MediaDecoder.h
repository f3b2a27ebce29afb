#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <optional>
#include <vector>

/** One audio stream of a container that libavformat reads (MP4, MOV, M4A, M4B, M4V, 3GP, Matroska,
    WebM, ADTS AAC), decoded by libavcodec to float at the stream's own rate: the samples `ffmpeg -i
    FILE -map 0:a:0` decodes, its encoder delay left out as the container's edit list or skip
    samples say, each frame placed by its timestamp as `aresample=async=1` places it: a gap in the
    timestamps (a hole in a recording, a damaged stretch the demuxer skipped) is silence at its
    place, and samples that overlap the last frame's are dropped, so that nothing after either
    moves. An MP4's length is its index's, so the end padding after it is left out too and a
    file that holds less is truncated; other containers give no exact length and are read to the
    end. Nothing but those containers is read: anything else gets the caller's own message. */
class MediaDecoder
{
public:
    /** The stream `streamIndex` (numbered as ffprobe numbers them), else the first audio stream.
        nullptr with `error` empty: not a container read here; with `error` set: one that is, whose
        audio cannot be rendered. Reads from `stream`, which must outlive the decoder. */
    static std::unique_ptr<MediaDecoder> open (juce::InputStream& stream, std::optional<int> streamIndex, juce::String& error);

    ~MediaDecoder();

    /** Decodes up to `numFrames` interleaved frames; the number decoded (0 at the end), or -1 on an error. */
    int read (float* interleaved, int numFrames);

    /** Moves to the frame `position`: forward by decoding, back by starting again. */
    bool seek (juce::int64 position);

    int getNumChannels() const noexcept { return numChannels; }
    double getSampleRate() const noexcept { return sampleRate; }
    juce::int64 getLength() const noexcept { return length; }
    bool hasKnownLength() const noexcept { return length >= 0; }
    const juce::Array<juce::AudioChannelSet::ChannelType>& getChannelTypes() const noexcept { return channelTypes; }
    int getBitsPerSample() const noexcept { return bitsPerSample; }
    bool isFloatOrLossy() const noexcept { return floatOrLossy; } // float samples, or a lossy codec's
    /** Where the first sample decoded plays on the container's clock, in seconds (ffprobe's first
        frame's pts_time): after a video's start where the audio begins later. */
    double getStartSeconds() const noexcept { return startSeconds; }
    const juce::String& getFormatName() const noexcept { return formatName; }
    const juce::String& getError() const noexcept { return error; }

    /** The demuxers tried, as libavformat names them. */
    static constexpr const char* containers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac";

private:
    class Session; // the demuxer and decoder from the start of the stream

    MediaDecoder (juce::InputStream&, std::optional<int>);
    bool start (juce::String& cause);
    int decodeMore();
    int placeFrame();
    int giveSilence();
    int takeFrame();
    size_t makeRoom (int count);
    bool sendPacket();
    juce::String describeDecodingError (int code);

    juce::InputStream& stream;
    const std::optional<int> requestedStream;
    std::unique_ptr<Session> session;
    std::vector<float> pending; // decoded and not yet read, interleaved
    size_t pendingRead = 0;
    juce::int64 position = 0;
    juce::int64 nextSample = 0;  // where the next frame decoded plays, in samples on the stream's clock
    juce::int64 silenceOwed = 0; // of a gap in the timestamps, still to be given
    int numChannels = 0, bitsPerSample = 16;
    double sampleRate = 0.0, startSeconds = 0.0;
    juce::int64 length = -1;
    bool floatOrLossy = true, encryptedSeen = false;
    juce::String formatName, error;
    juce::Array<juce::AudioChannelSet::ChannelType> channelTypes;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MediaDecoder)
};
