#include "render/media/MediaFileWriter.h"

#include "render/media/AvHandles.h"

extern "C"
{
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace
{
const char* encoderNameOf (MediaFileWriter::Codec codec)
{
    // Opus is looked up by encoder name because libavcodec also has a native Opus encoder, and the
    // sample format set in openEncoder is the one libopus takes.
    return codec == MediaFileWriter::Codec::aac ? "aac" : "libopus";
}

AVCodecID codecIdOf (MediaFileWriter::Codec codec)
{
    return codec == MediaFileWriter::Codec::aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_OPUS;
}

const char* codecNameOf (MediaFileWriter::Codec codec)
{
    return codec == MediaFileWriter::Codec::aac ? "AAC" : "Opus";
}

bool isMovFamily (const std::string& muxer)
{
    // The names are muxer names, not file extensions. The answer decides two things in openOutput:
    // whether the movie timescale is set, and whether Opus timestamps are shifted by their
    // priming.
    return muxer == "ipod" || muxer == "mp4" || muxer == "mov";
}

// Statistics Matroska writers add about a stream's encoding: wrong once the audio is new.
bool describesOldEncoding (const char* key)
{
    // Upper-casing makes the match independent of how the source spelled its keys. The prefix test
    // catches the whole family, such as _STATISTICS_TAGS, while titles and languages pass through
    // to the new stream.
    const auto name = juce::String (key).toUpperCase();
    return name == "ENCODER" || name == "BPS" || name == "DURATION" || name == "NUMBER_OF_FRAMES"
        || name == "NUMBER_OF_BYTES" || name.startsWith ("_STATISTICS_");
}

bool anyDefaultAudio (const AVFormatContext& source)
{
    // Only audio streams count here, so a default flag on a video stream does not make the answer
    // true.
    for (unsigned int i = 0; i < source.nb_streams; ++i)
        if (source.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && (source.streams[i]->disposition & AV_DISPOSITION_DEFAULT) != 0)
            return true;

    return false;
}

using ChannelType = juce::AudioChannelSet::ChannelType;

// Where FFmpeg's layouts put a channel: plain surrounds (5.1's, quad's) at the back, as its 5.1 has them.
AVChannel avChannelOf (ChannelType type)
{
    switch ((int) type) // the positions FFmpeg has a name for
    {
        case ChannelType::left:              return AV_CHAN_FRONT_LEFT;
        case ChannelType::right:             return AV_CHAN_FRONT_RIGHT;
        case ChannelType::centre:            return AV_CHAN_FRONT_CENTER;
        case ChannelType::LFE:               return AV_CHAN_LOW_FREQUENCY;
        case ChannelType::LFE2:              return AV_CHAN_LOW_FREQUENCY_2;
        case ChannelType::leftSurround:      return AV_CHAN_BACK_LEFT;
        case ChannelType::rightSurround:     return AV_CHAN_BACK_RIGHT;
        case ChannelType::leftSurroundRear:  return AV_CHAN_BACK_LEFT;
        case ChannelType::rightSurroundRear: return AV_CHAN_BACK_RIGHT;
        case ChannelType::leftSurroundSide:  return AV_CHAN_SIDE_LEFT;
        case ChannelType::rightSurroundSide: return AV_CHAN_SIDE_RIGHT;
        case ChannelType::centreSurround:    return AV_CHAN_BACK_CENTER;
        case ChannelType::leftCentre:        return AV_CHAN_FRONT_LEFT_OF_CENTER;
        case ChannelType::rightCentre:       return AV_CHAN_FRONT_RIGHT_OF_CENTER;
        case ChannelType::wideLeft:          return AV_CHAN_WIDE_LEFT;
        case ChannelType::wideRight:         return AV_CHAN_WIDE_RIGHT;
        case ChannelType::topMiddle:         return AV_CHAN_TOP_CENTER;
        case ChannelType::topFrontLeft:      return AV_CHAN_TOP_FRONT_LEFT;
        case ChannelType::topFrontCentre:    return AV_CHAN_TOP_FRONT_CENTER;
        case ChannelType::topFrontRight:     return AV_CHAN_TOP_FRONT_RIGHT;
        case ChannelType::topRearLeft:       return AV_CHAN_TOP_BACK_LEFT;
        case ChannelType::topRearCentre:     return AV_CHAN_TOP_BACK_CENTER;
        case ChannelType::topRearRight:      return AV_CHAN_TOP_BACK_RIGHT;
        default:                             return AV_CHAN_NONE;
    }
}

ChannelLayout::Types typesOrUsual (const ChannelLayout::Types& types, int numChannels)
{
    return types.size() == numChannels ? types : ChannelLayout::usual (numChannels);
}

// The channels as FFmpeg's native layout (its bits in order), and the channel given for each of
// its places; nothing where a channel has no place or two share one.
struct NativeLayout
{
    uint64_t mask = 0;
    std::array<int, AV_NUM_DATA_POINTERS> order {};
};

std::optional<NativeLayout> nativeLayoutOf (const ChannelLayout::Types& types)
{
    std::vector<std::pair<AVChannel, int>> placed;
    NativeLayout native;

    for (int channel = 0; channel < types.size() && channel < (int) native.order.size(); ++channel)
    {
        const auto position = avChannelOf (types[channel]);

        if (position == AV_CHAN_NONE || (native.mask & (1ULL << position)) != 0)
            return std::nullopt;

        native.mask |= 1ULL << position;
        placed.emplace_back (position, channel);
    }

    if ((int) placed.size() != types.size())
        return std::nullopt;

    std::sort (placed.begin(), placed.end());

    for (size_t place = 0; place < placed.size(); ++place)
        native.order[place] = placed[place].second;

    return native;
}

// The layouts each encoder carries with every channel in its place, as FFmpeg reads them back:
// AAC's channel configurations (and 2.1, 4.0 and quad, which FFmpeg's encoder signals exactly);
// Opus's Vorbis layouts but 5.0 and 6.1, whose channels this wrapper of libopus misplaces.
std::vector<uint64_t> layoutsCarried (MediaFileWriter::Codec codec)
{
    if (codec == MediaFileWriter::Codec::aac)
        return { AV_CH_LAYOUT_MONO, AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_2POINT1, AV_CH_LAYOUT_SURROUND, AV_CH_LAYOUT_4POINT0,
                 AV_CH_LAYOUT_QUAD, AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1_BACK, AV_CH_LAYOUT_7POINT1 };

    return { AV_CH_LAYOUT_MONO, AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_SURROUND, AV_CH_LAYOUT_QUAD, AV_CH_LAYOUT_5POINT1_BACK,
             AV_CH_LAYOUT_7POINT1 };
}

juce::String nameOfLayout (uint64_t mask)
{
    AVChannelLayout layout {};
    char name[64] {};

    if (av_channel_layout_from_mask (&layout, mask) < 0 || av_channel_layout_describe (&layout, name, sizeof (name)) < 0)
        return {};

    return name;
}

// "video (h264)", "attachment (font.ttf)": an attachment by its file's name where its codec has none.
// MP4's trkn and disk hold the count beside the number ("3/12"); a FLAC's Vorbis comments give it
// on its own (TRACKTOTAL, DISCTOTAL), which the muxer would drop.
void putTotalsInNumbers (AVDictionary*& metadata)
{
    for (const auto& [number, totals] : { std::pair { "track", std::array { "TRACKTOTAL", "TOTALTRACKS" } },
                                          std::pair { "disc", std::array { "DISCTOTAL", "TOTALDISCS" } } })
    {
        for (const auto* total : totals)
        {
            const auto* count = av_dict_get (metadata, total, nullptr, 0);
            const auto* numbered = av_dict_get (metadata, number, nullptr, 0);

            if (count == nullptr)
                continue;

            if (numbered == nullptr || juce::String (numbered->value).containsChar ('/'))
            {
                av_dict_set (&metadata, total, nullptr, 0);
                continue;
            }

            const auto joined = juce::String (numbered->value).trim() + "/" + juce::String (count->value).trim();
            av_dict_set (&metadata, number, joined.toRawUTF8(), 0);
            av_dict_set (&metadata, total, nullptr, 0);
        }
    }
}

bool isAudioFile (const AVFormatContext& source)
{
    int audio = 0;

    for (unsigned int i = 0; i < source.nb_streams; ++i)
    {
        const auto& stream = *source.streams[i];

        if (stream.codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            ++audio;
        else if ((stream.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0)
            return false;
    }

    return audio == 1;
}

juce::String describeMedia (const AVStream& stream)
{
    const auto& parameters = *stream.codecpar;
    const auto* file = av_dict_get (stream.metadata, "filename", nullptr, 0);
    const auto* name = parameters.codec_id == AV_CODEC_ID_NONE && file != nullptr ? file->value : avcodec_get_name (parameters.codec_id);
    const auto* kind = av_get_media_type_string (parameters.codec_type);
    return juce::String (kind != nullptr ? kind : "data") + " (" + juce::String (name) + ")";
}
} // namespace

// One output's libraries and handles, and the copying of its source's streams.
class MediaFileWriter::Muxing
{
public:
    Muxing (std::unique_ptr<juce::OutputStream> streamIn, const Settings& settingsIn)
        : stream (std::move (streamIn)), settings (settingsIn)
    {
    }

    // Returns an empty string on success, else the reason. It has to succeed before write() or
    // finish() is called, since they use the encoder, FIFO and muxer it sets up.
    juce::String open();
    bool write (const float* const* channels, int numSamples);
    bool finish();

    juce::String error;
    juce::StringArray warnings;
    // The length grows with each encoded frame, while priming and padding are filled in at the
    // very end of a successful finish().
    Gapless gapless;

private:
    static int writeBytes (void* self, const uint8_t* data, int size);
    // Same callback with the non-const buffer type that libavformat before major version 61
    // expects; openOutput picks between the two.
    static int writeBytesMutable (void* self, uint8_t* data, int size) { return writeBytes (self, data, size); }
    static int64_t seekTo (void* self, int64_t offset, int whence);

    juce::String openSource();
    juce::String openEncoder();
    juce::String addStreams();
    bool addAudio();
    juce::String addReplacingAudio (const AVStream& input);
    juce::String addCover (const AVStream& input);
    juce::String addCopy (const AVStream& input);
    juce::String copyProblem (const AVStream& input) const;
    unsigned int keptCodecTag (const AVCodecParameters& parameters) const;
    juce::String openOutput();
    std::optional<int64_t> firstPresentedSample (int sourceIndex) const;
    void copyChapters();

    bool encode (int numSamples);
    bool sendFrame (AVFrame* frame);
    bool copySourceUntil (const AVPacket* limit);
    // Returns false so that a caller can record the cause and leave in one statement.
    bool fail (const juce::String& cause) { error = cause; return false; }

    std::unique_ptr<juce::OutputStream> stream;
    // The furthest byte written so far, which is the output's size. It is kept apart from the
    // stream's position, because that moves back when the muxer rewrites earlier bytes.
    juce::int64 end = 0;
    const Settings settings;

    av::InputContext source;
    int replaced = -1;                 // the source's stream that the new audio replaces
    std::vector<int> outputIndexOf;    // by the source's stream: its output stream, or -1
    av::OutputContext muxer;
    av::IOContext io;
    av::CodecContext encoder;
    AVStream* audioStream = nullptr;
    av::AudioFifo fifo;
    av::Frame frame = av::makeFrame();
    av::Packet packet = av::makePacket(), sourcePacket = av::makePacket();
    bool sourcePending = false, sourceEnded = true, headerWritten = false;
    bool interleavedInput = false;     // libopus takes interleaved floats
    bool delayInTimestamps = false;    // Matroska: the new Opus audio's timestamps count its priming
    bool delayCopiedOpus = false;      // Matroska: so do a copied Opus track's
    std::vector<float> planarScratch;
    NativeLayout native;               // the encoder's layout, and the channel given in each of its places
    int64_t nextPts = 0;               // of the next frame, in samples
};

int MediaFileWriter::Muxing::writeBytes (void* self, const uint8_t* data, int size)
{
    // FFmpeg hands back the opaque pointer given to avio_alloc_context, which is this Muxing.
    auto& muxing = *static_cast<Muxing*> (self);

    if (! muxing.stream->write (data, (size_t) size))
        return AVERROR (EIO);

    // The maximum matters after a seek back: with 5000 bytes written, patching 8 bytes at offset
    // 40 leaves the position at 48 but the end at 5000.
    muxing.end = juce::jmax (muxing.end, muxing.stream->getPosition());
    return size;
}

int64_t MediaFileWriter::Muxing::seekTo (void* self, int64_t offset, int whence)
{
    auto& muxing = *static_cast<Muxing*> (self);

    // With AVSEEK_SIZE the call is a question about the size, not a move, so the position stays as
    // it is.
    if ((whence & AVSEEK_SIZE) != 0)
        return muxing.end;

    // AVSEEK_FORCE is only a hint ORed into the mode; left in, it would defeat the comparisons
    // below and turn a relative seek into an absolute one.
    whence &= ~AVSEEK_FORCE;
    const auto base = whence == SEEK_CUR ? muxing.stream->getPosition() : whence == SEEK_END ? muxing.end : 0;

    if (base + offset < 0 || ! muxing.stream->setPosition (base + offset))
        return AVERROR (EIO);

    return muxing.stream->getPosition();
}

juce::String MediaFileWriter::Muxing::open()
{
    AVFormatContext* created = nullptr;

    if (avformat_alloc_output_context2 (&created, nullptr, settings.muxer.c_str(), nullptr) < 0 || created == nullptr)
        return settings.containerName + " cannot be written by this build of libavformat";

    muxer.reset (created);

    // Only an answer of 0 is a refusal. libavformat returns a negative value when it cannot tell,
    // and that is let through for the header writing to decide.
    if (avformat_query_codec (muxer->oformat, codecIdOf (settings.codec), FF_COMPLIANCE_NORMAL) == 0)
        return juce::String (codecNameOf (settings.codec)) + " cannot go into " + settings.containerName;

    // The source comes first because addStreams needs its stream list, and the encoder comes
    // before the streams because its opened state supplies the new stream's parameters.
    if (! settings.source.empty())
        if (auto problem = openSource(); problem.isNotEmpty())
            return problem;

    if (auto problem = openEncoder(); problem.isNotEmpty())
        return problem;

    if (auto problem = addStreams(); problem.isNotEmpty())
        return problem;

    copyChapters();
    return openOutput();
}

juce::String MediaFileWriter::Muxing::openSource()
{
    AVFormatContext* opened = nullptr;

    if (const auto result = avformat_open_input (&opened, settings.source.c_str(), nullptr, nullptr); result < 0)
        return "its source cannot be read again: " + av::describe (result);

    source.reset (opened);

    if (const auto result = avformat_find_stream_info (source.get(), nullptr); result < 0)
        return "its source cannot be read again: " + av::describe (result);

    replaced = settings.replacedStream;

    // A negative setting means the first audio stream in file order; an explicit index is taken as
    // it is and checked below.
    if (replaced < 0)
        for (unsigned int i = 0; i < source->nb_streams && replaced < 0; ++i)
            if (source->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                replaced = (int) i;

    // Catches a source without audio, an index past the end and an index that names a non-audio
    // stream. The message clamps the unset value, so -1 is reported as stream 0.
    if (replaced < 0 || replaced >= (int) source->nb_streams || source->streams[replaced]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        return "its source has no audio stream " + juce::String (juce::jmax (0, settings.replacedStream));

    return {};
}

juce::String MediaFileWriter::Muxing::openEncoder()
{
    const auto* codec = avcodec_find_encoder_by_name (encoderNameOf (settings.codec));
    const auto name = juce::String (codecNameOf (settings.codec));

    if (codec == nullptr)
        return name + " cannot be encoded by this build of libavcodec";

    encoder.reset (avcodec_alloc_context3 (codec));
    interleavedInput = settings.codec == Codec::opus;
    encoder->sample_fmt = interleavedInput ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = (int) settings.sampleRate;
    encoder->time_base = { 1, encoder->sample_rate };
    encoder->bit_rate = (int64_t) settings.bitrateKbps * 1000;

    // Each channel in its place, handed over in FFmpeg's order of places.
    if (const auto layout = nativeLayoutOf (typesOrUsual (settings.channelTypes, settings.numChannels)))
    {
        native = *layout;
        av_channel_layout_from_mask (&encoder->ch_layout, native.mask);
    }
    else
    {
        return name + " cannot carry these channels in their places";
    }

    if ((muxer->oformat->flags & AVFMT_GLOBALHEADER) != 0)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    // Perceptual noise substitution has the decoder make up noise-like bands at a level of its own:
    // the decoded loudness would jump with the encoder's choices, and no render could aim for it.
    if (settings.codec == Codec::aac)
        av_opt_set_int (encoder->priv_data, "aac_pns", 0, 0);

    if (const auto result = avcodec_open2 (encoder.get(), codec, nullptr); result < 0)
        return name + " encoder does not take these settings: " + av::describe (result);

    fifo.reset (av_audio_fifo_alloc (AV_SAMPLE_FMT_FLTP, settings.numChannels, juce::jmax (1, encoder->frame_size) * 2));
    return fifo != nullptr ? juce::String() : juce::String ("out of memory");
}

juce::String MediaFileWriter::Muxing::addStreams()
{
    if (source == nullptr || ! settings.copyStreams)
    {
        if (! addAudio())
            return "out of memory";

        audioStream->disposition = AV_DISPOSITION_DEFAULT;

        if (source != nullptr)
            outputIndexOf.assign (source->nb_streams, -1);

        return {};
    }

    av_dict_copy (&muxer->metadata, source->metadata, 0);

    if (isMovFamily (settings.muxer))
        putTotalsInNumbers (muxer->metadata);
    outputIndexOf.assign (source->nb_streams, -1);

    for (unsigned int i = 0; i < source->nb_streams; ++i)
    {
        const auto& input = *source->streams[i];
        const auto problem = (int) i == replaced                                  ? addReplacingAudio (input)
                           : (input.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 ? addCover (input)
                                                                                    : addCopy (input);

        if (problem.isNotEmpty())
            return problem;
    }

    nextPts = firstPresentedSample (replaced).value_or (0);
    return {};
}

bool MediaFileWriter::Muxing::addAudio()
{
    audioStream = avformat_new_stream (muxer.get(), nullptr);

    if (audioStream == nullptr || avcodec_parameters_from_context (audioStream->codecpar, encoder.get()) < 0)
        return false;

    audioStream->time_base = encoder->time_base;
    return true;
}

// The new audio in the replaced stream's place, with its language, title and flags.
juce::String MediaFileWriter::Muxing::addReplacingAudio (const AVStream& input)
{
    if (! addAudio())
        return "out of memory";

    const AVDictionaryEntry* entry = nullptr;

    while ((entry = av_dict_get (input.metadata, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        if (! describesOldEncoding (entry->key))
            av_dict_set (&audioStream->metadata, entry->key, entry->value, 0);

    audioStream->disposition = input.disposition;

    // An audio file's one stream (a WAV's, a FLAC's beside its cover) has no default flag: the
    // output's only track gets it.
    if (isAudioFile (*source) && ! anyDefaultAudio (*source))
        audioStream->disposition |= AV_DISPOSITION_DEFAULT;

    outputIndexOf[(size_t) input.index] = audioStream->index;
    return {};
}

// A picture stream (an audio file's cover) is the container's cover where it has one: MP4's covr,
// a Matroska attachment; MOV and WebM have none, and go without it.
juce::String MediaFileWriter::Muxing::addCover (const AVStream& input)
{
    if (settings.muxer == "mp4" || settings.muxer == "ipod")
        return addCopy (input);

    const auto& picture = input.attached_pic;

    if (settings.muxer != "matroska" || picture.size <= 0)
    {
        warnings.addIfNotAlreadyThere ("the input's cover is left out: " + settings.containerName + " holds no cover picture");
        return {};
    }

    auto* output = avformat_new_stream (muxer.get(), nullptr);
    auto* data = static_cast<uint8_t*> (av_mallocz ((size_t) picture.size + AV_INPUT_BUFFER_PADDING_SIZE));

    if (output == nullptr || data == nullptr)
    {
        av_free (data);
        return "out of memory";
    }

    // Matroska's convention for cover art: an attachment named cover, its picture as its data.
    std::memcpy (data, picture.data, (size_t) picture.size);
    output->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    output->codecpar->codec_id = input.codecpar->codec_id;
    output->codecpar->extradata = data;
    output->codecpar->extradata_size = picture.size;
    const auto png = input.codecpar->codec_id == AV_CODEC_ID_PNG;
    av_dict_set (&output->metadata, "filename", png ? "cover.png" : "cover.jpg", 0);
    av_dict_set (&output->metadata, "mimetype", png ? "image/png" : "image/jpeg", 0);
    return {};
}

// Why the container cannot take a stream ffmpeg would copy, or nothing. Attachments (fonts) go
// into Matroska, data tracks (a MOV's timecode) into the MP4 family; the rest as libavformat says.
juce::String MediaFileWriter::Muxing::copyProblem (const AVStream& input) const
{
    const auto& parameters = *input.codecpar;
    const auto type = parameters.codec_type;
    const auto taken = type == AVMEDIA_TYPE_ATTACHMENT ? settings.muxer == "matroska"
                     : type == AVMEDIA_TYPE_DATA       ? isMovFamily (settings.muxer)
                                                       : avformat_query_codec (muxer->oformat, parameters.codec_id, FF_COMPLIANCE_NORMAL) != 0;

    return taken ? juce::String()
                 : "its stream " + juce::String (input.index) + ", " + describeMedia (input) + ", cannot go into " + settings.containerName;
}

juce::String MediaFileWriter::Muxing::addCopy (const AVStream& input)
{
    if (auto problem = copyProblem (input); problem.isNotEmpty())
        return problem;

    auto* output = avformat_new_stream (muxer.get(), nullptr);

    if (output == nullptr || avcodec_parameters_copy (output->codecpar, input.codecpar) < 0)
        return "out of memory";

    output->codecpar->codec_tag = keptCodecTag (*input.codecpar);
    output->time_base = input.time_base;
    output->avg_frame_rate = input.avg_frame_rate;
    output->r_frame_rate = input.r_frame_rate;
    output->sample_aspect_ratio = input.sample_aspect_ratio;
    output->disposition = input.disposition;
    av_dict_copy (&output->metadata, input.metadata, 0);

    for (int s = 0; s < input.nb_side_data; ++s)
    {
        const auto& side = input.side_data[s];

        if (auto* copy = av_stream_new_side_data (output, side.type, side.size); copy != nullptr)
            std::memcpy (copy, side.data, side.size);
    }

    outputIndexOf[(size_t) input.index] = output->index;
    return {};
}

// ffmpeg's rule for a stream copy: the source's tag stays where the muxer has no table, where the
// muxer reads that tag as the same codec, or where it has no tag of its own for the codec (a
// timecode track's tmcd); otherwise the muxer picks its own.
unsigned int MediaFileWriter::Muxing::keptCodecTag (const AVCodecParameters& parameters) const
{
    const auto* const* tags = muxer->oformat->codec_tag;
    unsigned int own = 0;

    if (tags == nullptr || av_codec_get_id (tags, parameters.codec_tag) == parameters.codec_id
        || ! av_codec_get_tag2 (tags, parameters.codec_id, &own))
        return parameters.codec_tag;

    return 0;
}

// Where the source's audio is first heard, in samples of the new audio: its first packet's time
// and the samples the decoder skips there: what the demuxer says on the packet (an MP4's priming
// and edit list), else the stream's priming (a Matroska CodecDelay, which Opus skips itself).
std::optional<int64_t> MediaFileWriter::Muxing::firstPresentedSample (int sourceIndex) const
{
    AVFormatContext* opened = nullptr;

    if (avformat_open_input (&opened, settings.source.c_str(), nullptr, nullptr) < 0)
        return std::nullopt;

    av::InputContext probe (opened);

    if (avformat_find_stream_info (probe.get(), nullptr) < 0 || sourceIndex >= (int) probe->nb_streams)
        return std::nullopt;

    const auto* input = probe->streams[sourceIndex];
    auto read = av::makePacket();

    while (av_read_frame (probe.get(), read.get()) >= 0)
    {
        const auto ours = read->stream_index == sourceIndex && read->pts != AV_NOPTS_VALUE;
        size_t size = 0;
        const auto* side = ours ? av_packet_get_side_data (read.get(), AV_PKT_DATA_SKIP_SAMPLES, &size) : nullptr;
        const auto skipped = side != nullptr && size >= 4 ? (int64_t) AV_RL32 (side) : (int64_t) input->codecpar->initial_padding;
        const auto pts = read->pts;
        av_packet_unref (read.get());

        if (! ours)
            continue;

        // The skip on the stream's own clock, rounded there as libavcodec rounds a frame's time
        // after it: a Matroska Opus at -7 ms with 312 samples of priming starts at 0.
        const auto sourceRate = input->codecpar->sample_rate > 0 ? input->codecpar->sample_rate : encoder->sample_rate;
        const auto start = pts + av_rescale_q (skipped, AVRational { 1, sourceRate }, input->time_base);
        return av_rescale_q (start, input->time_base, AVRational { 1, encoder->sample_rate });
    }

    return std::nullopt;
}

void MediaFileWriter::Muxing::copyChapters()
{
    // Chapters are copied whenever there is a source, even if its streams are not.
    if (source == nullptr || source->nb_chapters == 0)
        return;

    // Allocated with FFmpeg's allocator because the muxer context owns the array and its entries
    // and frees them with itself.
    auto** chapters = static_cast<AVChapter**> (av_calloc (source->nb_chapters, sizeof (AVChapter*)));

    if (chapters == nullptr)
        return;

    muxer->chapters = chapters;

    for (unsigned int i = 0; i < source->nb_chapters; ++i)
    {
        const auto* from = source->chapters[i];
        auto* to = static_cast<AVChapter*> (av_mallocz (sizeof (AVChapter)));

        if (to == nullptr)
            break;

        to->id = from->id;
        to->time_base = from->time_base;
        to->start = from->start;
        to->end = from->end;
        av_dict_copy (&to->metadata, from->metadata, 0);
        // The count rises only after an entry is filled, so running out of memory midway leaves a
        // shorter but valid list.
        muxer->chapters[muxer->nb_chapters++] = to;
    }
}

juce::String MediaFileWriter::Muxing::openOutput()
{
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*> (av_malloc (bufferSize));

    if (buffer == nullptr)
        return "out of memory";

   #if LIBAVFORMAT_VERSION_MAJOR >= 61
    auto* write = &Muxing::writeBytes;
   #else
    auto* write = &Muxing::writeBytesMutable;
   #endif

    io.reset (avio_alloc_context (buffer, bufferSize, 1, this, nullptr, write, &Muxing::seekTo));

    if (io == nullptr)
    {
        av_free (buffer);
        return "out of memory";
    }

    muxer->pb = io.get();
    muxer->flags |= AVFMT_FLAG_CUSTOM_IO;

    // Matroska stores Opus after its CodecDelay, which its readers take off that track alone: left
    // negative, the priming would make the muxer move every stream later, the video against the
    // audio. AAC has no such field there; its priming moves every stream alike, as ffmpeg does.
    delayInTimestamps = ! isMovFamily (settings.muxer) && settings.codec == Codec::opus;
    delayCopiedOpus = ! isMovFamily (settings.muxer);

    if (delayInTimestamps)
        muxer->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;

    AVDictionary* options = nullptr;

    // The edit list counts in the movie's timescale: at the sample rate, it trims to the sample.
    // Nero's chapter list counts in 100 ns of a movie of 1000 a second, as FFmpeg writes it and
    // mutagen reads it by the movie's timescale: a file with chapters keeps 1000, and its edit
    // list ends to the millisecond (iTunSMPB still gives the sample).
    if (isMovFamily (settings.muxer))
        av_dict_set_int (&options, "movie_timescale", muxer->nb_chapters > 0 ? 1000 : encoder->sample_rate, 0);

    // A camera's metadata (com.apple.quicktime.make, .model, .location.ISO6709) has no iTunes item:
    // it goes back as the keys it came as.
    if (isMovFamily (settings.muxer) && av_dict_get (muxer->metadata, "com.apple.quicktime.", nullptr, AV_DICT_IGNORE_SUFFIX) != nullptr)
        av_dict_set (&options, "movflags", "+use_metadata_tags", 0);

    const auto result = avformat_write_header (muxer.get(), &options);
    av_dict_free (&options);

    if (result < 0)
        return settings.containerName + " cannot be written: " + av::describe (result);

    headerWritten = true;
    sourceEnded = source == nullptr || ! settings.copyStreams;
    return {};
}

bool MediaFileWriter::Muxing::write (const float* const* channels, int numSamples)
{
    // FFmpeg's signature takes the planes as writable; it only reads them.
    std::array<void*, AV_NUM_DATA_POINTERS> planes {};

    for (int place = 0; place < settings.numChannels; ++place)
        planes[(size_t) place] = const_cast<float*> (channels[native.order[(size_t) place]]);

    if (av_audio_fifo_write (fifo.get(), planes.data(), numSamples) < numSamples)
        return fail ("out of memory");

    const auto frameSize = juce::jmax (1, encoder->frame_size);

    while (av_audio_fifo_size (fifo.get()) >= frameSize)
        if (! encode (frameSize))
            return false;

    return true;
}

bool MediaFileWriter::Muxing::encode (int numSamples)
{
    const auto channels = settings.numChannels;
    // These fields are set for every frame because the unref at the end clears them, and
    // av_frame_get_buffer needs them to size the new buffer. A fresh buffer is needed since the
    // encoder may still hold a reference to the last one.
    frame->nb_samples = numSamples;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;

    if (av_channel_layout_copy (&frame->ch_layout, &encoder->ch_layout) < 0 || av_frame_get_buffer (frame.get(), 0) < 0)
        return fail ("out of memory");

    if (interleavedInput)
    {
        planarScratch.resize ((size_t) numSamples * (size_t) channels);
        std::array<void*, AV_NUM_DATA_POINTERS> planes {}; // the renderer takes eight channels at most
        jassert (channels <= (int) planes.size());

        for (int c = 0; c < channels; ++c)
            planes[(size_t) c] = planarScratch.data() + (size_t) c * (size_t) numSamples;

        av_audio_fifo_read (fifo.get(), planes.data(), numSamples);
        auto* out = reinterpret_cast<float*> (frame->data[0]);

        // With 2 channels and 960 samples, sample 5 of channel 1 is read from index 965 of the
        // planar scratch and goes to index 11 of the output.
        for (int i = 0; i < numSamples; ++i)
            for (int c = 0; c < channels; ++c)
                out[i * channels + c] = planarScratch[(size_t) c * (size_t) numSamples + (size_t) i];
    }
    else
    {
        av_audio_fifo_read (fifo.get(), reinterpret_cast<void**> (frame->extended_data), numSamples);
    }

    frame->pts = nextPts;
    nextPts += numSamples;
    // Counts silence added to the last frame too; finish() takes that off again.
    gapless.length += numSamples;
    const auto sent = sendFrame (frame.get());
    av_frame_unref (frame.get());
    return sent;
}

// Hands the encoder a frame (or, with none, the end) and writes the packets it has ready, each
// after the source's packets that come before it.
bool MediaFileWriter::Muxing::sendFrame (AVFrame* toEncode)
{
    // Every earlier call drained the encoder until it asked for input, so it has room for this
    // frame. After a null frame it accepts no more.
    if (const auto result = avcodec_send_frame (encoder.get(), toEncode); result < 0)
        return fail ("the encoder failed: " + av::describe (result));

    for (;;)
    {
        const auto result = avcodec_receive_packet (encoder.get(), packet.get());

        // EAGAIN means the encoder wants another frame first, and EOF that it is empty after the
        // null frame; both end the loop normally.
        if (result == AVERROR (EAGAIN) || result == AVERROR_EOF)
            return true;

        if (result < 0)
            return fail ("the encoder failed: " + av::describe (result));

        packet->stream_index = audioStream->index;

        // Matroska stores the audio's blocks after its CodecDelay, which its readers take off again.
        if (delayInTimestamps)
        {
            // The encoder's first packet lies before the first sample by the priming, so with 312
            // samples of priming and a start at 0 its pts goes from -312 to 0. Missing timestamps
            // must stay missing, hence the tests.
            packet->pts = packet->pts != AV_NOPTS_VALUE ? packet->pts + encoder->initial_padding : AV_NOPTS_VALUE;
            packet->dts = packet->dts != AV_NOPTS_VALUE ? packet->dts + encoder->initial_padding : AV_NOPTS_VALUE;
        }

        // Must follow the shift above, which is in samples, and precede the copying below, which
        // compares the limit in the stream's time base.
        av_packet_rescale_ts (packet.get(), encoder->time_base, audioStream->time_base);

        if (! copySourceUntil (packet.get()))
            return false;

        // The muxer takes over the packet's reference and leaves it blank, ready for the next
        // receive.
        if (const auto written = av_interleaved_write_frame (muxer.get(), packet.get()); written < 0)
            return fail (av::describe (written));
    }
}

// The source's packets up to the time of `limit` (all of them without one), so that the muxer
// interleaves as it goes and holds no more than a moment of video.
bool MediaFileWriter::Muxing::copySourceUntil (const AVPacket* limit)
{
    while (! sourceEnded)
    {
        if (! sourcePending)
        {
            const auto result = av_read_frame (source.get(), sourcePacket.get());

            if (result == AVERROR_EOF)
            {
                sourceEnded = true;
                break;
            }

            if (result < 0)
                return fail ("its source cannot be copied: " + av::describe (result));

            const auto index = sourcePacket->stream_index;

            // Skips streams that have no output and the replaced audio, whose index does map to an
            // output stream but is filled by the encoder.
            if (index < 0 || index >= (int) outputIndexOf.size() || outputIndexOf[(size_t) index] < 0 || index == replaced)
            {
                av_packet_unref (sourcePacket.get());
                continue;
            }

            sourcePending = true;
        }

        const auto* input = source->streams[sourcePacket->stream_index];
        // Decoding time is preferred because a stream's packets are stored in that order; with
        // B-frames the presentation times jump back and forth.
        const auto time = sourcePacket->dts != AV_NOPTS_VALUE ? sourcePacket->dts : sourcePacket->pts;
        const auto limitTime = limit != nullptr ? (limit->dts != AV_NOPTS_VALUE ? limit->dts : limit->pts) : AV_NOPTS_VALUE;

        // A later packet stays pending for the next call. One at exactly the same time goes out
        // now, as does one without a timestamp, since it cannot be compared.
        if (limit != nullptr && time != AV_NOPTS_VALUE && limitTime != AV_NOPTS_VALUE
            && av_compare_ts (time, input->time_base, limitTime, audioStream->time_base) > 0)
            break;

        auto* output = muxer->streams[outputIndexOf[(size_t) sourcePacket->stream_index]];
        sourcePacket->stream_index = output->index;

        // A copied Opus track is stored after its CodecDelay, as the new audio is.
        if (const auto padding = input->codecpar->initial_padding; delayCopiedOpus && input->codecpar->codec_id == AV_CODEC_ID_OPUS
                                                                  && padding > 0 && input->codecpar->sample_rate > 0)
        {
            // Converts the priming to the source's time base: 312 samples at 48000 Hz in
            // milliseconds is 6.5, which rounds to 7.
            const auto delay = av_rescale_q (padding, AVRational { 1, input->codecpar->sample_rate }, input->time_base);
            sourcePacket->pts = sourcePacket->pts != AV_NOPTS_VALUE ? sourcePacket->pts + delay : AV_NOPTS_VALUE;
            sourcePacket->dts = sourcePacket->dts != AV_NOPTS_VALUE ? sourcePacket->dts + delay : AV_NOPTS_VALUE;
        }

        av_packet_rescale_ts (sourcePacket.get(), input->time_base, output->time_base);
        // The byte position refers to the source file and means nothing in the output, so it is
        // marked unknown.
        sourcePacket->pos = -1;
        sourcePending = false;

        if (const auto written = av_interleaved_write_frame (muxer.get(), sourcePacket.get()); written < 0)
            return fail (av::describe (written));
    }

    return true;
}

bool MediaFileWriter::Muxing::finish()
{
    // Stops a finish without a header, and a second finish after the first has reached the
    // trailer.
    if (! headerWritten)
        return false;

    const auto frameSize = juce::jmax (1, encoder->frame_size);
    const auto smallLastFrame = (encoder->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;

    if (const auto left = av_audio_fifo_size (fifo.get()); left > 0)
    {
        // An encoder that takes whole frames only gets silence after the end, trimmed as padding.
        if (! smallLastFrame)
        {
            std::vector<float> silence ((size_t) (frameSize - left), 0.0f);
            // Every channel points at the same block of zeros, which works because the FIFO only
            // reads from it.
            std::vector<void*> planes ((size_t) settings.numChannels, static_cast<void*> (silence.data()));
            av_audio_fifo_write (fifo.get(), planes.data(), frameSize - left);
        }

        if (! encode (smallLastFrame ? left : frameSize))
            return false;

        // With 1024-sample frames and 48000 samples, 46 full frames leave 896 queued; 128 of
        // silence are added, encoded and taken off the length again.
        if (! smallLastFrame)
            gapless.length -= frameSize - left;
    }

    // The encoder is drained first, so its delayed packets are still interleaved with the source.
    // The unlimited copy then writes what outlasts the audio, such as a longer video.
    if (! sendFrame (nullptr) || ! copySourceUntil (nullptr))
        return false;

    // Cleared before the attempt, so a failed trailer is not tried again.
    headerWritten = false;

    if (const auto result = av_write_trailer (muxer.get()); result < 0)
        return fail (av::describe (result));

    avio_flush (io.get());

    // Errors from the write callback are remembered on the byte context and need not show in the
    // muxer's results, so the flush has to come first and the check after it.
    if (io->error < 0)
        return fail (av::describe (io->error));

    gapless.priming = encoder->initial_padding;
    // Rounds priming plus length up to whole frames and keeps the excess: priming 1024 and length
    // 48000 with 1024-sample frames make 48 frames, 49152 samples, so the padding is 128.
    gapless.padding = (gapless.priming + gapless.length + frameSize - 1) / frameSize * frameSize - gapless.priming - gapless.length;
    stream->flush();
    return true;
}

MediaFileWriter::MediaFileWriter (std::unique_ptr<Muxing> muxingIn) : muxing (std::move (muxingIn)) {}

MediaFileWriter::~MediaFileWriter() = default;

// Takes ownership of the stream even when it fails. On success the error is emptied; on failure it
// holds the reason, nullptr is returned and the stream is destroyed with the Muxing.
std::unique_ptr<MediaFileWriter> MediaFileWriter::create (std::unique_ptr<juce::OutputStream> stream, const Settings& settings,
                                                          juce::String& error)
{
    av::quietLog();
    auto muxing = std::make_unique<Muxing> (std::move (stream), settings);
    error = muxing->open();
    return error.isEmpty() ? std::unique_ptr<MediaFileWriter> (new MediaFileWriter (std::move (muxing))) : nullptr;
}

bool MediaFileWriter::write (const float* const* channels, int numSamples)
{
    return muxing->write (channels, numSamples);
}

bool MediaFileWriter::finish()
{
    return muxing->finish();
}

// The reference points into the Muxing, so it is valid only as long as this writer.
const juce::String& MediaFileWriter::getError() const noexcept
{
    return muxing->error;
}

const juce::StringArray& MediaFileWriter::getWarnings() const noexcept
{
    return muxing->warnings;
}

juce::String MediaFileWriter::check (const Settings& settings)
{
    av::quietLog();
    Muxing muxing (std::make_unique<juce::MemoryOutputStream>(), settings);
    return muxing.open();
}

MediaFileWriter::Gapless MediaFileWriter::getGapless() const noexcept
{
    return muxing->gapless;
}

juce::String MediaFileWriter::layoutProblem (Codec codec, const ChannelLayout::Types& types)
{
    const auto layout = nativeLayoutOf (types);
    const auto carried = layoutsCarried (codec);

    if (layout && std::find (carried.begin(), carried.end(), layout->mask) != carried.end())
        return {};

    juce::StringArray names;

    for (const auto mask : carried)
        names.add (nameOfLayout (mask));

    const auto given = layout ? nameOfLayout (layout->mask) : juce::String();
    return juce::String (codecNameOf (codec)) + " carries " + names.joinIntoString (", ", 0, names.size() - 1) + " and " + names[names.size() - 1]
         + " with each channel in its place, not " + (given.isNotEmpty() ? given : ChannelLayout::describe (types));
}

bool MediaFileWriter::containerTakes (const std::string& muxer, Codec codec)
{
    // libavformat's table for MOV lists Opus, which its MOV muxer then refuses (MP4 only).
    if (muxer == "mov" && codec == Codec::opus)
        return false;

    const auto* format = av_guess_format (muxer.c_str(), nullptr, nullptr);
    return format != nullptr && avformat_query_codec (format, codecIdOf (codec), FF_COMPLIANCE_NORMAL) != 0;
}
