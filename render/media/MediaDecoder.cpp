#include "render/media/MediaDecoder.h"

#include "render/files/ChannelLayout.h"
#include "render/media/AvHandles.h"

extern "C"
{
#include <libavutil/channel_layout.h>
#include <libavutil/encryption_info.h>
}

#include <mutex>

namespace
{
// libavformat reads through these, so that any juce::InputStream (a file, memory in the fuzzer) will do.
int readFromStream (void* opaque, std::uint8_t* destination, int numBytes)
{
    const auto got = static_cast<juce::InputStream*> (opaque)->read (destination, numBytes);
    return got > 0 ? got : AVERROR_EOF;
}

std::int64_t seekInStream (void* opaque, std::int64_t offset, int whence)
{
    auto& stream = *static_cast<juce::InputStream*> (opaque);
    const auto total = stream.getTotalLength();

    if ((whence & AVSEEK_SIZE) != 0)
        return total >= 0 ? total : AVERROR (ENOSYS);

    whence &= ~AVSEEK_FORCE;

    if (whence == SEEK_END && total < 0)
        return AVERROR (ENOSYS);

    const auto base = whence == SEEK_CUR ? stream.getPosition() : whence == SEEK_END ? total : 0;

    if (base + offset < 0 || ! stream.setPosition (base + offset))
        return AVERROR (EIO);

    return stream.getPosition();
}

bool isReadContainer (const AVInputFormat& format)
{
    const auto read = juce::StringArray::fromTokens (MediaDecoder::containers, ",", {});

    for (const auto& name : juce::StringArray::fromTokens (format.name, ",", {}))
        if (read.contains (name))
            return true;

    return false;
}

bool isMatroska (const AVInputFormat& format) { return juce::String (format.name).startsWith ("matroska"); }
bool isMp4 (const AVInputFormat& format) { return juce::String (format.name).startsWith ("mov"); }

// An EBML number: an element's ID with its length marker, or a size without it (-1 for "unknown").
std::optional<juce::int64> readEbmlNumber (juce::InputStream& stream, bool isId)
{
    std::uint8_t first = 0;

    if (stream.read (&first, 1) != 1 || first == 0)
        return std::nullopt;

    int extra = 0;

    while ((first & (0x80 >> extra)) == 0)
        ++extra;

    juce::int64 value = isId ? first : first & (0x7f >> extra);
    auto allOnes = value == (0x7f >> extra);

    for (int i = 0; i < extra; ++i)
    {
        std::uint8_t next = 0;

        if (stream.read (&next, 1) != 1)
            return std::nullopt;

        value = (value << 8) | next;
        allOnes = allOnes && next == 0xff;
    }

    return ! isId && allOnes ? -1 : value;
}

// libavformat reads a Matroska file cut short to where it ends, as if it ended there: its Segment
// says how long it is, and a cut file is shorter.
bool matroskaEndsEarly (juce::InputStream& stream)
{
    constexpr juce::int64 ebmlId = 0x1a45dfa3, segmentId = 0x18538067;
    const auto total = stream.getTotalLength();

    if (total < 0 || ! stream.setPosition (0))
        return false;

    const auto headerId = readEbmlNumber (stream, true);
    const auto headerSize = readEbmlNumber (stream, false);

    if (headerId != ebmlId || ! headerSize || *headerSize < 0 || ! stream.setPosition (stream.getPosition() + *headerSize))
        return false;

    const auto id = readEbmlNumber (stream, true);
    const auto size = readEbmlNumber (stream, false);
    return id == segmentId && size && *size >= 0 && stream.getPosition() + *size > total;
}

juce::AudioChannelSet::ChannelType channelTypeOf (AVChannel channel, bool oneSurroundPair)
{
    using T = juce::AudioChannelSet::ChannelType;

    switch ((int) channel) // the channels JUCE has a name for
    {
        case AV_CHAN_FRONT_LEFT:            return T::left;
        case AV_CHAN_FRONT_RIGHT:           return T::right;
        case AV_CHAN_FRONT_CENTER:          return T::centre;
        case AV_CHAN_LOW_FREQUENCY:         return T::LFE;
        case AV_CHAN_LOW_FREQUENCY_2:       return T::LFE2;
        // JUCE's 5.1 and quad call their one pair of surrounds plain surrounds, where 6.1 has sides and 7.1 side and rear.
        case AV_CHAN_BACK_LEFT:             return oneSurroundPair ? T::leftSurround : T::leftSurroundRear;
        case AV_CHAN_BACK_RIGHT:            return oneSurroundPair ? T::rightSurround : T::rightSurroundRear;
        case AV_CHAN_SIDE_LEFT:             return oneSurroundPair ? T::leftSurround : T::leftSurroundSide;
        case AV_CHAN_SIDE_RIGHT:            return oneSurroundPair ? T::rightSurround : T::rightSurroundSide;
        case AV_CHAN_BACK_CENTER:           return T::centreSurround;
        case AV_CHAN_FRONT_LEFT_OF_CENTER:  return T::leftCentre;
        case AV_CHAN_FRONT_RIGHT_OF_CENTER: return T::rightCentre;
        case AV_CHAN_WIDE_LEFT:             return T::wideLeft;
        case AV_CHAN_WIDE_RIGHT:            return T::wideRight;
        case AV_CHAN_TOP_CENTER:            return T::topMiddle;
        case AV_CHAN_TOP_FRONT_LEFT:        return T::topFrontLeft;
        case AV_CHAN_TOP_FRONT_CENTER:      return T::topFrontCentre;
        case AV_CHAN_TOP_FRONT_RIGHT:       return T::topFrontRight;
        case AV_CHAN_TOP_BACK_LEFT:         return T::topRearLeft;
        case AV_CHAN_TOP_BACK_CENTER:       return T::topRearCentre;
        case AV_CHAN_TOP_BACK_RIGHT:        return T::topRearRight;
        case AV_CHAN_STEREO_LEFT:           return T::left;
        case AV_CHAN_STEREO_RIGHT:          return T::right;
        default:                            return T::unknown;
    }
}

// What each channel carries, in the stream's order; the usual layout for the count where it declares none.
juce::Array<juce::AudioChannelSet::ChannelType> channelTypesOf (const AVChannelLayout& layout, int numChannels)
{
    if (layout.order != AV_CHANNEL_ORDER_NATIVE || layout.nb_channels != numChannels)
        return ChannelLayout::usual (numChannels);

    const auto has = [&] (AVChannel c) { return av_channel_layout_index_from_channel (&layout, c) >= 0; };
    const auto oneSurroundPair = ! (has (AV_CHAN_BACK_LEFT) && has (AV_CHAN_SIDE_LEFT)) && ! has (AV_CHAN_BACK_CENTER);
    juce::Array<juce::AudioChannelSet::ChannelType> types;

    for (int i = 0; i < numChannels; ++i)
        types.add (channelTypeOf (av_channel_layout_channel_from_index (&layout, (unsigned) i), oneSurroundPair));

    return types;
}

float sampleAt (const AVFrame& frame, AVSampleFormat format, int channel, int index, int numChannels)
{
    const auto planar = av_sample_fmt_is_planar (format) != 0;
    const auto* data = frame.extended_data[planar ? channel : 0];
    const auto at = planar ? index : index * numChannels + channel;

    switch ((int) av_get_packed_sample_fmt (format))
    {
        case AV_SAMPLE_FMT_U8:  return ((float) data[at] - 128.0f) / 128.0f;
        case AV_SAMPLE_FMT_S16: return (float) reinterpret_cast<const std::int16_t*> (data)[at] / 32768.0f;
        case AV_SAMPLE_FMT_S32: return (float) ((double) reinterpret_cast<const std::int32_t*> (data)[at] / 2147483648.0);
        case AV_SAMPLE_FMT_S64: return (float) ((double) reinterpret_cast<const std::int64_t*> (data)[at] / 9223372036854775808.0);
        case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*> (data)[at];
        case AV_SAMPLE_FMT_DBL: return (float) reinterpret_cast<const double*> (data)[at];
        default:                return 0.0f;
    }
}

juce::String streamKinds (const AVFormatContext& format)
{
    juce::StringArray kinds;

    for (unsigned i = 0; i < format.nb_streams; ++i)
    {
        const auto* kind = av_get_media_type_string (format.streams[i]->codecpar->codec_type);
        kinds.add (juce::String (i) + " " + (kind != nullptr ? kind : "unknown"));
    }

    return kinds.joinIntoString (", ");
}
} // namespace

// The demuxer and decoder of one reading from the start: going back starts a new one, so that
// every reading decodes the same samples.
class MediaDecoder::Session
{
public:
    av::IOContext io;
    av::InputContext format;
    av::CodecContext codec;
    av::Packet packet = av::makePacket();
    av::Frame frame = av::makeFrame();
    AVStream* audio = nullptr;
    bool flushed = false;
    bool frameHeld = false;    // received, and not yet taken into `pending`
    bool placed = false;       // the first frame's time known: the timestamps count from it
    int dropFromFront = 0;     // the held frame's samples that overlap the last frame's
    bool notContainer = false; // not one of the containers read here

    Session (juce::InputStream& source, std::optional<int> requested, juce::String& cause)
    {
        constexpr int bufferSize = 1 << 16;
        auto* buffer = static_cast<unsigned char*> (av_malloc (bufferSize));

        if (buffer == nullptr || packet == nullptr || frame == nullptr)
        {
            av_free (buffer);
            cause = "out of memory";
            return;
        }

        io.reset (avio_alloc_context (buffer, bufferSize, 0, &source, readFromStream, nullptr, seekInStream));

        if (io == nullptr)
        {
            av_free (buffer);
            cause = "out of memory";
            return;
        }

        source.setPosition (0);
        const AVInputFormat* container = nullptr;

        if (av_probe_input_buffer2 (io.get(), &container, "", nullptr, 0, 0) < 0 || container == nullptr
            || ! isReadContainer (*container))
        {
            notContainer = true;
            return;
        }

        // The probe left its bytes in the I/O context's buffer, which reads on from where the stream is.
        const auto probed = source.getPosition();
        const auto cut = isMatroska (*container) && matroskaEndsEarly (source);
        source.setPosition (probed);

        if (cut)
        {
            cause = "truncated: the file ends before the length its header gives";
            return;
        }

        auto* context = avformat_alloc_context();

        if (context == nullptr)
        {
            cause = "out of memory";
            return;
        }

        context->pb = io.get();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        context->format_whitelist = av_strdup (MediaDecoder::containers);

        // avformat_open_input frees the context itself when it fails.
        if (const auto opened = avformat_open_input (&context, nullptr, container, nullptr); opened < 0)
        {
            // An MP4 written front to back has its index last: cut short, it has none.
            cause = isMp4 (*container) && opened == AVERROR_INVALIDDATA
                      ? juce::String ("truncated or damaged: its MP4 index (the moov box) cannot be read")
                      : "not a " + juce::String (container->long_name) + " file that can be read (" + av::describe (opened) + ")";
            return;
        }

        format.reset (context);

        if (const auto found = avformat_find_stream_info (context, nullptr); found < 0)
        {
            cause = "cannot be read (" + av::describe (found) + ")";
            format.reset();
            return;
        }

        if (! chooseStream (requested, cause) || ! openDecoder (cause))
            format.reset();
    }

    bool isOpen() const noexcept { return codec != nullptr; }

private:
    bool chooseStream (std::optional<int> requested, juce::String& cause)
    {
        const auto& context = *format;

        if (requested)
        {
            if (*requested >= (int) context.nb_streams)
            {
                cause = "has no stream " + juce::String (*requested) + " (its streams: " + streamKinds (context) + ")";
                return false;
            }

            audio = context.streams[*requested];

            if (audio->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            {
                const auto* kind = av_get_media_type_string (audio->codecpar->codec_type);
                cause = "stream " + juce::String (*requested) + " is " + (kind != nullptr ? kind : "unknown")
                      + ", not audio (its streams: " + streamKinds (context) + ")";
                return false;
            }
        }
        else
        {
            for (unsigned i = 0; i < context.nb_streams && audio == nullptr; ++i)
                if (context.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                    audio = context.streams[i];

            if (audio == nullptr)
            {
                cause = "has no audio stream" + (context.nb_streams > 0 ? " (its streams: " + streamKinds (context) + ")" : juce::String());
                return false;
            }
        }

        // Only the chosen stream's packets are read, where the container lets them be skipped.
        for (unsigned i = 0; i < context.nb_streams; ++i)
            if (context.streams[i] != audio)
                context.streams[i]->discard = AVDISCARD_ALL;

        return true;
    }

    bool openDecoder (juce::String& cause)
    {
        const auto* parameters = audio->codecpar;
        const auto* decoder = avcodec_find_decoder (parameters->codec_id);

        if (decoder == nullptr)
        {
            cause = "holds audio of a codec that cannot be decoded here"
                  + (parameters->codec_id != AV_CODEC_ID_NONE ? " (" + juce::String (avcodec_get_name (parameters->codec_id)) + ")" : juce::String());
            return false;
        }

        codec.reset (avcodec_alloc_context3 (decoder));

        if (codec == nullptr || avcodec_parameters_to_context (codec.get(), parameters) < 0)
        {
            codec.reset();
            cause = "out of memory";
            return false;
        }

        codec->pkt_timebase = audio->time_base;
        codec->thread_count = 1;

        if (const auto opened = avcodec_open2 (codec.get(), decoder, nullptr); opened < 0)
        {
            codec.reset();
            cause = "holds " + juce::String (decoder->name) + " audio that cannot be decoded (" + av::describe (opened) + ")";
            return false;
        }

        return true;
    }
};

MediaDecoder::MediaDecoder (juce::InputStream& streamIn, std::optional<int> requested)
    : stream (streamIn), requestedStream (requested)
{
}

MediaDecoder::~MediaDecoder() = default;

std::unique_ptr<MediaDecoder> MediaDecoder::open (juce::InputStream& stream, std::optional<int> streamIndex, juce::String& error)
{
    av::quietLog();
    error.clear();
    std::unique_ptr<MediaDecoder> decoder (new MediaDecoder (stream, streamIndex));

    if (! decoder->start (error))
        return nullptr;

    const auto* container = decoder->session->format->iformat;
    const auto* parameters = decoder->session->audio->codecpar;
    decoder->formatName = container->long_name;
    decoder->channelTypes = channelTypesOf (parameters->ch_layout, decoder->numChannels);

    const auto* descriptor = avcodec_descriptor_get (parameters->codec_id);
    const auto decodedFormat = av_get_packed_sample_fmt (decoder->session->codec->sample_fmt);
    const auto floatSamples = decodedFormat == AV_SAMPLE_FMT_FLT || decodedFormat == AV_SAMPLE_FMT_DBL;
    decoder->floatOrLossy = floatSamples || descriptor == nullptr || (descriptor->props & AV_CODEC_PROP_LOSSLESS) == 0;

    // The bits the source held (24 in 32-bit words for a 24-bit FLAC or PCM), else those it decodes to.
    const auto bits = parameters->bits_per_raw_sample > 0     ? parameters->bits_per_raw_sample
                    : parameters->bits_per_coded_sample > 0   ? parameters->bits_per_coded_sample
                                                              : av_get_bytes_per_sample (decodedFormat) * 8;
    decoder->bitsPerSample = juce::jlimit (8, 64, bits);

    // An MP4's index gives the length exactly, after the encoder delay its edit list leaves out,
    // where its track counts in samples; another clock (a camera's 1/600) or container rounds it
    // (Matroska to the millisecond), and a length off by one would call a whole file truncated.
    const auto* audio = decoder->session->audio;
    const auto countsSamples = audio->time_base.num == 1 && audio->time_base.den == (int) decoder->sampleRate;

    if (isMp4 (*container) && countsSamples && audio->duration > 0 && audio->duration != AV_NOPTS_VALUE && stream.getTotalLength() >= 0)
        decoder->length = audio->duration;

    return decoder;
}

// A session from the start, and its first frame decoded, which says the rate and channels the
// decoder gives (an implicit SBR or a parametric stereo stream gives other than its header says).
bool MediaDecoder::start (juce::String& cause)
{
    pending.clear();
    pendingRead = 0;
    position = 0;
    silenceOwed = 0;
    session = std::make_unique<Session> (stream, requestedStream, cause);

    if (! session->isOpen())
    {
        if (session->notContainer)
            cause.clear();

        session.reset();
        return false;
    }

    const auto first = decodeMore();

    if (first < 0)
    {
        cause = encryptedSeen ? error : "cannot be decoded (" + error + ")";
        return false;
    }

    if (first == 0)
    {
        cause = "holds no audio";
        return false;
    }

    return true;
}

// The next piece of audio in `pending`: a frame's samples, or the silence of a gap in the
// timestamps before it. The number of frames (0 at the end), or -1 on an error.
int MediaDecoder::decodeMore()
{
    auto& s = *session;

    for (;;)
    {
        if (silenceOwed > 0)
            return giveSilence();

        if (s.frameHeld)
        {
            s.frameHeld = false;

            if (const auto taken = takeFrame(); taken != 0)
                return taken;

            continue;
        }

        const auto received = avcodec_receive_frame (s.codec.get(), s.frame.get());

        if (received == 0)
        {
            if (const auto placed = placeFrame(); placed < 0)
                return -1;

            continue;
        }

        if (received == AVERROR_EOF)
            return 0;

        if (received != AVERROR (EAGAIN))
        {
            error = describeDecodingError (received);
            return -1;
        }

        if (s.flushed)
            return 0;

        if (! sendPacket())
            return -1;
    }
}

// Where the frame received plays against the samples given so far: a gap in the timestamps is
// owed as silence before it, samples that overlap the last frame's are dropped from its start,
// so that nothing after either is moved. -1 when the stream changes shape midway.
int MediaDecoder::placeFrame()
{
    auto& s = *session;
    const auto& frame = *s.frame;

    if (numChannels == 0)
    {
        numChannels = frame.ch_layout.nb_channels;
        sampleRate = frame.sample_rate;

        if (const auto at = frame.best_effort_timestamp; at != AV_NOPTS_VALUE)
            startSeconds = (double) at * av_q2d (s.audio->time_base);
    }

    if (frame.ch_layout.nb_channels != numChannels || frame.sample_rate != (int) sampleRate || numChannels <= 0)
    {
        error = "its channels or sample rate change midway";
        return -1;
    }

    s.frameHeld = true;
    s.dropFromFront = 0;
    const auto at = frame.best_effort_timestamp;

    if (at == AV_NOPTS_VALUE)
        return 0;

    const AVRational perSample { 1, (int) sampleRate };
    const auto sample = av_rescale_q (at, s.audio->time_base, perSample);

    if (! s.placed)
    {
        s.placed = true;
        nextSample = (juce::int64) sample;
        return 0;
    }

    // A timestamp is as exact as its clock: Matroska's milliseconds are 48 samples at 48 kHz.
    const auto tolerance = std::max<int64_t> (2, av_rescale_q_rnd (1, s.audio->time_base, perSample, AV_ROUND_UP) + 1);
    const auto gap = (juce::int64) (sample - nextSample);

    if (gap > tolerance)
        silenceOwed = gap;
    else if (gap < -tolerance)
        s.dropFromFront = (int) juce::jmin ((juce::int64) frame.nb_samples, -gap);

    return 0;
}

int MediaDecoder::giveSilence()
{
    const auto count = (int) juce::jmin (silenceOwed, (juce::int64) 8192);
    const auto offset = makeRoom (count);
    std::fill (pending.begin() + (std::ptrdiff_t) offset, pending.end(), 0.0f);
    silenceOwed -= count;
    nextSample += count;
    return count;
}

// The held frame's samples, interleaved into `pending`, after any it overlaps the last with.
int MediaDecoder::takeFrame()
{
    auto& s = *session;
    const auto& frame = *s.frame;
    const auto format = (AVSampleFormat) frame.format;
    const auto first = s.dropFromFront;
    const auto count = frame.nb_samples - first;
    const auto offset = makeRoom (juce::jmax (0, count));

    for (int i = 0; i < count; ++i)
        for (int channel = 0; channel < numChannels; ++channel)
            pending[offset + (size_t) (i * numChannels + channel)] = sampleAt (frame, format, channel, first + i, numChannels);

    nextSample += frame.nb_samples;
    av_frame_unref (s.frame.get());
    return juce::jmax (0, count);
}

// Room at the end of `pending` for `count` frames; where it starts.
size_t MediaDecoder::makeRoom (int count)
{
    if (pendingRead == pending.size())
    {
        pending.clear();
        pendingRead = 0;
    }

    const auto offset = pending.size();
    pending.resize (offset + (size_t) count * (size_t) numChannels);
    return offset;
}

// The next packet of the stream to the decoder, or the end where the file ends; false on an error.
bool MediaDecoder::sendPacket()
{
    auto& s = *session;
    const auto read = av_read_frame (s.format.get(), s.packet.get());
    const auto atEnd = avio_feof (s.io.get()) != 0;

    // A file cut short ends where it is cut, and a packet it ends in the middle of is where it is
    // cut, not damaged audio: an MP4's length then says it is truncated.
    if (read == AVERROR_EOF || (read < 0 && atEnd) || (read >= 0 && (s.packet->flags & AV_PKT_FLAG_CORRUPT) != 0 && atEnd))
    {
        av_packet_unref (s.packet.get());
        s.flushed = true;
        avcodec_send_packet (s.codec.get(), nullptr);
        return true;
    }

    if (read < 0)
    {
        error = av::describe (read);
        return false;
    }

    const auto ours = s.packet->stream_index == s.audio->index;
    const auto encrypted = ours && av_packet_get_side_data (s.packet.get(), AV_PKT_DATA_ENCRYPTION_INFO, nullptr) != nullptr;
    const auto sent = ours && ! encrypted ? avcodec_send_packet (s.codec.get(), s.packet.get()) : 0;
    av_packet_unref (s.packet.get());

    if (encrypted)
    {
        error = "is encrypted (DRM protected): its audio cannot be decoded";
        encryptedSeen = true;
        return false;
    }

    if (sent < 0)
    {
        error = describeDecodingError (sent);
        return false;
    }

    return true;
}

// A frame that fails with no packet of the stream after it is one the file was cut in.
juce::String MediaDecoder::describeDecodingError (int code)
{
    auto& s = *session;

    for (;;)
    {
        const auto read = av_read_frame (s.format.get(), s.packet.get());

        if (read == AVERROR_EOF || (read < 0 && avio_feof (s.io.get())))
            return "truncated: the file ends in the middle of a frame";

        if (read < 0)
            return av::describe (code);

        const auto ours = s.packet->stream_index == s.audio->index;
        av_packet_unref (s.packet.get());

        if (ours)
            return av::describe (code);
    }
}

int MediaDecoder::read (float* interleaved, int numFrames)
{
    if (session == nullptr)
        return -1;

    int got = 0;

    while (got < numFrames && (length < 0 || position < length))
    {
        if (pendingRead == pending.size())
        {
            const auto decoded = decodeMore();

            if (decoded < 0)
                return -1;

            if (decoded == 0)
                break;
        }

        auto available = (juce::int64) ((pending.size() - pendingRead) / (size_t) numChannels);

        if (length >= 0)
            available = juce::jmin (available, length - position);

        const auto taken = (int) juce::jmin ((juce::int64) (numFrames - got), available);
        std::copy_n (pending.data() + pendingRead, (size_t) taken * (size_t) numChannels, interleaved + (size_t) got * (size_t) numChannels);
        pendingRead += (size_t) taken * (size_t) numChannels;
        got += taken;
        position += taken;
    }

    return got;
}

bool MediaDecoder::seek (juce::int64 target)
{
    if (target < position || session == nullptr)
    {
        const auto channels = numChannels;
        const auto rate = sampleRate;
        juce::String cause;

        if (! start (cause) || numChannels != channels || ! juce::exactlyEqual (sampleRate, rate))
        {
            error = cause.isNotEmpty() ? cause : "cannot be read again";
            session.reset();
            return false;
        }
    }

    // Decoded and dropped up to the target: libavcodec's own seeking lands on packets, not samples.
    std::vector<float> skipped;

    while (position < target)
    {
        const auto wanted = (int) juce::jmin ((juce::int64) 4096, target - position);
        skipped.resize ((size_t) wanted * (size_t) numChannels);

        if (read (skipped.data(), wanted) != wanted)
            return false;
    }

    return true;
}
