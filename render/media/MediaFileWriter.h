#pragma once

#include "render/files/ChannelLayout.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <string>

/** Encodes audio by libavcodec (AAC by its native encoder, Opus by libopus) and muxes it by
    libavformat onto a juce::OutputStream: an M4A or M4B file, or the audio of a video written back
    into its container. With a source, every stream of it but the replaced audio is copied packet
    for packet, never decoded, interleaved with the new audio as it comes, and its chapters (and, for
    a video, its metadata and the streams' dispositions) kept: attachments and data tracks as
    `ffmpeg -map 0 -c copy` keeps them, a cover as the container's own (MP4's covr, a Matroska
    attachment) or left out with a warning. The encoder gets the channels' own layout. The new audio starts where the
    source's first decoded sample did; the encoder's priming is left to the container (an edit list
    in MP4, CodecDelay in Matroska), so that decoders trim it. Samples come as planar floats. */
class MediaFileWriter
{
public:
    enum class Codec { aac, opus };

    struct Settings
    {
        std::string muxer = "ipod";     // libavformat's name: ipod (M4A, M4B), mp4, mov, matroska, webm
        juce::String containerName = "M4A"; // for messages
        Codec codec = Codec::aac;
        double sampleRate = 48000.0;
        int numChannels = 2;
        ChannelLayout::Types channelTypes; // what each channel given carries; empty: the usual layout
        int bitrateKbps = 192;

        std::string source;             // the input whose chapters (and, with copyStreams, other streams) are kept
        bool copyStreams = false;       // a video: the source's other streams and metadata copied
        int replacedStream = -1;        // the source's audio stream the new audio takes the place of; -1: its first
    };

    /** Why `create` would fail, found by writing the header into memory: nothing when it would not. */
    static juce::String check (const Settings& settings);

    /** Returns nullptr and sets `error` (one line) when the encoder does not start, the container
        cannot hold a stream, or the source cannot be read. Nothing has been written then but what
        the stream took of a header. */
    static std::unique_ptr<MediaFileWriter> create (std::unique_ptr<juce::OutputStream> stream, const Settings& settings,
                                                    juce::String& error);

    ~MediaFileWriter();

    bool write (const float* const* channels, int numSamples);

    /** Encodes what is left, copies the rest of the source and completes the container. */
    bool finish();

    /** Why the last write or finish failed, where the stream's own error does not say. */
    const juce::String& getError() const noexcept;

    /** What of the source was left out (a cover the container has no place for), one line each. */
    const juce::StringArray& getWarnings() const noexcept;

    /** The encoder's priming and padding around the audio written: what iTunSMPB tells players. */
    struct Gapless
    {
        juce::int64 priming = 0, length = 0, padding = 0;
    };

    Gapless getGapless() const noexcept;

    /** Whether the muxer takes that codec at all (AAC goes into MP4 and Matroska, not WebM). */
    static bool containerTakes (const std::string& muxer, Codec codec);

    /** Why the codec cannot carry these channels each in its place, or nothing: AAC takes the
        layouts its channel configurations name, Opus those of its mapping family 1 (Vorbis's)
        that FFmpeg's libopus wrapper hands over in place. */
    static juce::String layoutProblem (Codec codec, const ChannelLayout::Types& types);

private:
    class Muxing;

    explicit MediaFileWriter (std::unique_ptr<Muxing>);

    std::unique_ptr<Muxing> muxing;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MediaFileWriter)
};
