#pragma once

#include <juce_core/juce_core.h>

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/error.h>
}

#include <memory>
#include <mutex>

/** FFmpeg's objects, each freed by its own function when its owner goes: no path frees by hand.
    Only files under render/media/ include this; the rest of the renderer never sees FFmpeg's types. */
namespace av
{
struct InputContextDeleter   { void operator() (AVFormatContext* c) const noexcept { avformat_close_input (&c); } };
struct OutputContextDeleter  { void operator() (AVFormatContext* c) const noexcept { avformat_free_context (c); } };
struct CodecContextDeleter   { void operator() (AVCodecContext* c) const noexcept  { avcodec_free_context (&c); } };
struct PacketDeleter         { void operator() (AVPacket* p) const noexcept        { av_packet_free (&p); } };
struct FrameDeleter          { void operator() (AVFrame* f) const noexcept         { av_frame_free (&f); } };
struct AudioFifoDeleter      { void operator() (AVAudioFifo* f) const noexcept     { av_audio_fifo_free (f); } };

/** A custom I/O context frees its buffer too (which FFmpeg may have replaced meanwhile). */
struct IOContextDeleter
{
    void operator() (AVIOContext* io) const noexcept
    {
        if (io != nullptr)
            av_freep (&io->buffer);

        avio_context_free (&io);
    }
};

using InputContext  = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using OutputContext = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContext  = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Packet        = std::unique_ptr<AVPacket, PacketDeleter>;
using Frame         = std::unique_ptr<AVFrame, FrameDeleter>;
using IOContext     = std::unique_ptr<AVIOContext, IOContextDeleter>;
using AudioFifo     = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;

inline Packet makePacket() { return Packet (av_packet_alloc()); }
inline Frame makeFrame()   { return Frame (av_frame_alloc()); }

/** FFmpeg prints its notes (encoder statistics, muxer warnings) to standard error; the renderer
    says what went wrong itself, in one line. */
inline void quietLog()
{
    static std::once_flag once;
    std::call_once (once, [] { av_log_set_level (AV_LOG_QUIET); });
}

/** FFmpeg's own words for an error code, lower case as the renderer's causes are. */
inline juce::String describe (int errorCode)
{
    char text[AV_ERROR_MAX_STRING_SIZE] {};
    av_strerror (errorCode, text, sizeof (text));
    auto said = juce::String (text);
    return said.substring (0, 1).toLowerCase() + said.substring (1);
}
} // namespace av
