/*
 * Turns planar float or 32-bit integer blocks into an audio file on a stream it owns, through one
 * of three back ends: libsndfile, LAME or libavformat. The static functions work out rates, bit
 * rates, channel orders and refusals from the settings alone, so a caller can ask before any audio
 * exists. Creation repeats the settings checks, then picks the back end by container, and the
 * write and finish calls go to whichever pointer is set. Blocks are written first and finish comes
 * last, as it completes the header and reports errors held back until then.
 */
#include "render/files/AudioFileWriter.h"

#include "render/files/LibsndfileOpenLock.h"
#include "render/files/Mp3Encoder.h"
#include "render/files/OggSerialStamper.h"
#include "render/media/MediaFileWriter.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <sndfile.h>

#include <algorithm>
#include <numeric>

// libsndfile writes through this onto any juce::OutputStream; it seeks back to complete headers.
class AudioFileWriter::StreamIO
{
public:
    // Takes the stream for good: it is destroyed with this object, which has to outlive the
    // libsndfile handle that calls back into it.
    explicit StreamIO (std::unique_ptr<juce::OutputStream> streamIn) : stream (std::move (streamIn)) {}

    // The length is the one counted here, since a juce::OutputStream can tell its position but not
    // its size.
    static sf_count_t length (void* self) { return static_cast<StreamIO*> (self)->end; }
    static sf_count_t tell (void* self) { return static_cast<StreamIO*> (self)->stream->getPosition(); }
    // The file is opened with SFM_WRITE, so nothing needs to come back; zero bytes reads as the
    // end of the data.
    static sf_count_t read (void*, sf_count_t, void*) { return 0; }

    // Works out an absolute position from the three kinds of origin, as the stream takes no other.
    // A position before the start, or one the stream refuses, gives -1, which libsndfile takes as
    // a failed seek.
    static sf_count_t seek (sf_count_t offset, int whence, void* handle)
    {
        auto& self = *static_cast<StreamIO*> (handle);
        const auto base = whence == SEEK_CUR ? self.stream->getPosition() : whence == SEEK_END ? self.end : 0;

        if (base + offset < 0 || ! self.stream->setPosition (base + offset))
            return -1;

        return self.stream->getPosition();
    }

    // All or nothing: a failed stream write reports 0 bytes, whatever part of the block got
    // through, and libsndfile turns the short count into an error that finish() finds.
    static sf_count_t write (const void* data, sf_count_t numBytes, void* handle)
    {
        auto& self = *static_cast<StreamIO*> (handle);

        if (! self.stream->write (data, (size_t) numBytes))
            return 0;

        // The larger of the two, because a header rewritten at the start must not shrink the
        // length: after 1000 bytes, going back to 0 and writing 44 leaves the end at 1000.
        self.end = juce::jmax (self.end, (sf_count_t) self.stream->getPosition());
        return numBytes;
    }

    // The order is that of SF_VIRTUAL_IO's own members: length, seek, read, write, tell.
    SF_VIRTUAL_IO callbacks { length, seek, read, write, tell };

private:
    std::unique_ptr<juce::OutputStream> stream;
    // One past the furthest byte written. It starts at 0, so the stream has to be handed over
    // empty and at its start.
    sf_count_t end = 0;
};

namespace
{
// A RIFF header counts bytes in 32 bits. When the length is not known beforehand, RF64 is written
// and turned back into a plain WAV header at the end if the data stayed small enough.
bool needsRf64 (const AudioFileWriter::Settings& settings)
{
    // Divided, not multiplied: a length near the largest count would overflow.
    const auto bytesPerFrame = (juce::int64) settings.numChannels * (settings.floatingPoint ? 4 : settings.bitsPerSample / 8);
    // Keeps 65536 bytes below the 32-bit limit for everything besides the samples. Stereo floats
    // take 8 bytes a frame, so up to 4294901759 / 8 = 536862719 frames stay WAV, about three hours
    // at 48 kHz. The divisor is at least 1, since a depth under 8 bits or no channels would make
    // it zero.
    return settings.numFrames < 0 || settings.numFrames > ((juce::int64) 0xffffffff - (1 << 16)) / juce::jmax ((juce::int64) 1, bytesPerFrame);
}

// The containers libsndfile writes (MP3 goes through Mp3Encoder).
int formatOf (const AudioFileWriter::Settings& settings)
{
    using Container = AudioFileWriter::Container;

    switch (settings.container)
    {
        case Container::flac:
            // Two depths only: anything above 16 bits, the default of 32 included, becomes 24-bit
            // FLAC.
            return SF_FORMAT_FLAC | (settings.bitsPerSample <= 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
        case Container::opus:
            return SF_FORMAT_OGG | SF_FORMAT_OPUS;
        case Container::wav:
        default:
            // More than two channels in WAVE_FORMAT_EXTENSIBLE, which says where each one goes.
            return (needsRf64 (settings) ? SF_FORMAT_RF64 : settings.numChannels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | (settings.floatingPoint        ? SF_FORMAT_FLOAT
                                     : settings.bitsPerSample <= 16 ? SF_FORMAT_PCM_16
                                     : settings.bitsPerSample <= 24 ? SF_FORMAT_PCM_24
                                                                    : SF_FORMAT_PCM_32);
    }
}

// MPEG-1 at 32 kHz and above, MPEG-2 from 16 kHz, MPEG-2.5 below: each with its own bit rates.
struct Mp3BitrateRange { int lowest, highest; };

Mp3BitrateRange mp3BitratesAt (double sampleRate)
{
    // Tested from the highest rate down, so each line needs only its lower bound: 44100 gives 32
    // to 320 kbit/s, 22050 gives 8 to 160 and 11025 gives 8 to 64.
    if (sampleRate >= 32000.0) return { 32, 320 };
    if (sampleRate >= 16000.0) return { 8, 160 };
    return { 8, 64 };
}

// libsndfile takes a "compression level" from 0 to 1 and derives the encoder's bit rate from it by
// a formula of its own; this inverts that formula, with a quarter of a unit in hand for rounding.
double opusCompressionFor (int kbps, int numChannels)
{
    const auto perChannel = kbps * 1000.0 / numChannels;
    // 128 kbit/s in stereo is 64000 bits per channel, so the level is 1 - 58000.25 / 250000, about
    // 0.768. A lower rate gives a higher level. The limits matter at the top: 256 kbit/s per
    // channel comes out just below 0 because of the quarter unit.
    return juce::jlimit (0.0, 1.0, 1.0 - (perChannel - 6000.0 + 0.25) / 250000.0);
}
} // namespace

bool AudioFileWriter::holdsRate (Container container, double sampleRate) noexcept
{
    // The comparison is exact, so 44100.5 Hz does not pass as 44100.
    const auto isOneOf = [sampleRate] (const auto& rates)
    {
        return std::any_of (std::begin (rates), std::end (rates), [sampleRate] (int rate) { return juce::exactlyEqual (sampleRate, (double) rate); });
    };

    switch (container)
    {
        case Container::opus: return isOneOf (opusRates);
        case Container::mp3:  return isOneOf (mp3Rates);
        case Container::m4a:  return isOneOf (aacRates);
        case Container::flac: return sampleRate <= highestFlacRate;
        // A video container goes by the codec it has by default: AAC's rates for MP4 and MOV,
        // Opus's for Matroska and WebM. The call goes one level deep, since audioAlone() gives M4A
        // or Opus for each of these.
        case Container::mp4: case Container::mov: case Container::matroska: case Container::webm:
            return holdsRate (audioAlone (container), sampleRate);
        case Container::wav:
        default:              return true;
    }
}

AudioFileWriter::Container AudioFileWriter::audioAlone (Container container, AudioCodec codec) noexcept
{
    if (! isVideo (container))
        return container;

    // The default is settled first, so that the last line has only AAC or Opus to tell apart.
    // Matroska with nothing chosen gives Opus; with AAC chosen it gives M4A.
    if (codec == AudioCodec::fromContainer)
        codec = container == Container::matroska || container == Container::webm ? AudioCodec::opus : AudioCodec::aac;

    return codec == AudioCodec::aac ? Container::m4a : Container::opus;
}

namespace
{
// These are libavformat's short names for its muxers; "ipod" is the one that writes M4A.
const char* muxerOf (AudioFileWriter::Container container)
{
    using Container = AudioFileWriter::Container;

    switch (container)
    {
        case Container::mp4:      return "mp4";
        case Container::mov:      return "mov";
        case Container::matroska: return "matroska";
        case Container::webm:     return "webm";
        case Container::m4a:
        default:                  return "ipod";
    }
}

MediaFileWriter::Codec mediaCodecOf (AudioFileWriter::Container container, AudioFileWriter::AudioCodec codec)
{
    return AudioFileWriter::audioAlone (container, codec) == AudioFileWriter::Container::m4a ? MediaFileWriter::Codec::aac
                                                                                            : MediaFileWriter::Codec::opus;
}

// Both outputProblem() and create() go through here, so the check made beforehand and the file
// written later work from the same values. A new setting for the media writer belongs here rather
// than in either caller.
MediaFileWriter::Settings mediaSettingsOf (const AudioFileWriter::Settings& settings)
{
    MediaFileWriter::Settings media;
    media.muxer = muxerOf (settings.container);
    media.containerName = AudioFileWriter::nameOf (settings.container);
    media.codec = mediaCodecOf (settings.container, settings.audioCodec);
    media.sampleRate = settings.sampleRate;
    media.numChannels = settings.numChannels;
    media.channelTypes = AudioFileWriter::typesOf (settings);
    media.bitrateKbps = AudioFileWriter::bitrateFor (settings);
    media.source = settings.source;
    // Only a video brings the source's other streams along; for M4A the source is passed on but
    // its streams are not asked for.
    media.copyStreams = AudioFileWriter::isVideo (settings.container);
    media.replacedStream = settings.sourceStream;
    return media;
}
} // namespace

juce::String AudioFileWriter::codecNameOf (Container container, AudioCodec codec)
{
    const auto alone = audioAlone (container, codec);
    return alone == Container::m4a ? juce::String ("AAC") : juce::String (nameOf (alone));
}

juce::String AudioFileWriter::codecProblem (Container container, AudioCodec codec)
{
    // An audio-only container passes without a question to the muxer, as its codec is not a
    // choice.
    if (! isVideo (container) || MediaFileWriter::containerTakes (muxerOf (container), mediaCodecOf (container, codec)))
        return {};

    // The muxer decides above, but the list in brackets is fixed text, so a change in what a
    // container takes has to be made here too.
    return codecNameOf (container, codec) + " cannot go into "
         + nameOf (container) + " (" + (container == Container::webm ? "Opus only" : container == Container::mov ? "AAC only" : "AAC or Opus") + ")";
}

double AudioFileWriter::rateFor (Container container, double sampleRate) noexcept
{
    if (holdsRate (container, sampleRate))
        return sampleRate;

    if (isVideo (container))
        return rateFor (audioAlone (container), sampleRate);

    // The rate tables rise, so the first rate that is not lower is the nearest one that keeps the
    // whole band: 20000 Hz goes to 22050. Nothing fits 96000 Hz in MP3, which falls through to
    // 48000 below.
    if (container == Container::mp3)
        for (auto rate : mp3Rates)
            if (rate >= sampleRate)
                return rate;

    if (container == Container::m4a)
        for (auto rate : aacRates)
            if (rate >= sampleRate)
                return rate;

    // Reached by Opus at any rate it does not hold, such as 44100 Hz, and by MP3 and M4A above
    // their tables' last rate.
    if (isLossy (container))
        return 48000.0;

    return sampleRate;
}

juce::String AudioFileWriter::describeRates (Container container)
{
    juce::StringArray rates;
    container = audioAlone (container);

    // kiloHertz() gives "44.1 kHz"; the cut at the space leaves "44.1", so that the unit stands
    // once, at the end of the list.
    if (container == Container::m4a)
        for (auto rate : aacRates)
            rates.add (kiloHertz (rate).upToFirstOccurrenceOf (" ", false, false));

    if (container == Container::opus)
        for (auto rate : opusRates)
            rates.add (kiloHertz (rate).upToFirstOccurrenceOf (" ", false, false));

    if (container == Container::mp3)
        for (auto rate : mp3Rates)
            rates.add (kiloHertz (rate).upToFirstOccurrenceOf (" ", false, false));

    jassert (rates.size() > 1); // lossy containers only
    // All but the last are joined with commas and the last follows "or", which is why the list
    // needs two entries at least.
    return rates.joinIntoString (", ", 0, rates.size() - 1) + " or " + rates[rates.size() - 1] + " kHz";
}

juce::String AudioFileWriter::kiloHertz (double sampleRate)
{
    // Zeros go before the point, and the point stops them: 20000 Hz is "20.000", then "20.", then
    // "20", keeping the zero that belongs to the number. 11025 Hz stays "11.025".
    return juce::String (sampleRate / 1000.0, 3).trimCharactersAtEnd ("0").trimCharactersAtEnd (".") + " kHz";
}

const char* AudioFileWriter::nameOf (Container container) noexcept
{
    switch (container)
    {
        case Container::flac: return "FLAC";
        case Container::mp3:  return "MP3";
        case Container::opus: return "Opus";
        case Container::m4a:  return "M4A";
        case Container::mp4:  return "MP4";
        case Container::mov:  return "MOV";
        case Container::matroska: return "Matroska";
        case Container::webm: return "WebM";
        case Container::wav:
        default:              return "WAV";
    }
}

int AudioFileWriter::maxChannels (Container container) noexcept
{
    switch (container)
    {
        case Container::mp3: return 2;
        case Container::opus: case Container::flac: case Container::wav: default: return 8;
    }
}

ChannelLayout::Types AudioFileWriter::typesOf (const Settings& settings)
{
    // A layout counts only when it names every channel. One of another size, the empty default
    // included, is dropped for the usual layout, so the result does not depend on a stale list.
    return settings.channelTypes.size() == settings.numChannels ? settings.channelTypes : ChannelLayout::usual (settings.numChannels);
}

std::vector<int> AudioFileWriter::opusOrderFor (const Settings& settings)
{
    return ChannelLayout::orderInto (typesOf (settings), ChannelLayout::vorbisOrder (settings.numChannels));
}

juce::uint32 AudioFileWriter::flacChannelMask (const Settings& settings)
{
    // Mono and stereo are named only where they are not FLAC's own. Above them readers disagree on
    // FLAC's assignment (ffmpeg takes five and six channels' surrounds for sides, the format puts
    // them at the back), so the layout is always named.
    const auto mask = ChannelLayout::waveMask (typesOf (settings));
    const auto count = settings.numChannels;

    if (settings.container != Container::flac || count < 1 || count > 8)
        return 0;

    // 0x4 is the front centre and 0x3 front left with front right, in WAVE's bits. Stereo with
    // mask 0x3 therefore gives 0, while a mono channel marked front left gives 0x1.
    return count > 2 || mask != (count == 1 ? 0x4u : 0x3u) ? mask : 0;
}

juce::String AudioFileWriter::channelProblem (const Settings& settings)
{
    const auto container = settings.container;
    const auto numChannels = settings.numChannels;
    const auto most = maxChannels (container);

    if (numChannels > most)
        return juce::String (nameOf (container)) + " holds " + (most == 2 ? juce::String ("mono and stereo only") : "up to " + juce::String (most) + " channels")
             + ", not " + juce::String (numChannels) + " channels; write WAV or FLAC";

    // An empty order means that the layout does not fit. It has to be refused here, because the
    // constructor reads an empty order as "as given" and would write the channels in the wrong
    // places.
    if (container == Container::opus && numChannels > 2 && opusOrderFor (settings).empty())
        return "Opus holds " + juce::String (numChannels) + " channels only in the layout Vorbis defines for that count, not in this file's; write WAV or FLAC";

    // The encoders of M4A and video take some layouts only with every channel in its place.
    if ((container == Container::m4a || isVideo (container)) && numChannels > 2)
        if (const auto problem = MediaFileWriter::layoutProblem (mediaCodecOf (container, settings.audioCodec), typesOf (settings)); problem.isNotEmpty())
            return problem + "; write WAV or FLAC";

    return {};
}

int AudioFileWriter::defaultBitrateKbps (Container container, double sampleRate, int channels) noexcept
{
    // 192 kbit/s is above what the lower rates allow, so the range's top caps it: 192 at 44100 Hz,
    // 160 at 22050 Hz and 64 at 11025 Hz. The default thus passes the range check in
    // settingsProblem().
    if (container == Container::mp3)
        return juce::jmin (192, mp3BitratesAt (sampleRate).highest);

    if (container == Container::opus)
        return 64 * channels;

    // 192 kbit/s for stereo, as for MP3.
    if (container == Container::m4a)
        return 96 * channels;

    if (isVideo (container))
        return defaultBitrateKbps (audioAlone (container), sampleRate, channels);

    // WAV and FLAC have no bit rate to choose.
    return 0;
}

AudioFileWriter::AudioFileWriter (std::unique_ptr<StreamIO> ioIn, SNDFILE* file, std::unique_ptr<Mp3Encoder> mp3In, int channels,
                                  std::vector<int> order)
    : io (std::move (ioIn)), soundFile (file), mp3 (std::move (mp3In)), numChannels (channels), channelOrder (std::move (order))
{
    // An empty order becomes 0, 1, 2 and so on, so that the write functions can index it without a
    // test.
    if (channelOrder.empty())
    {
        channelOrder.resize ((size_t) numChannels);
        std::iota (channelOrder.begin(), channelOrder.end(), 0);
    }
}

// The other constructor runs first and fills in numChannels and the order; the pointer table is
// then sized once, and each write only replaces its entries.
AudioFileWriter::AudioFileWriter (std::unique_ptr<MediaFileWriter> mediaIn, int channels, std::vector<int> order)
    : AudioFileWriter (nullptr, nullptr, nullptr, channels, std::move (order))
{
    media = std::move (mediaIn);
    orderedPlanes.resize ((size_t) numChannels);
}

AudioFileWriter::~AudioFileWriter()
{
    // Closes a file that finish() did not, as when configure() fails. This body runs before the
    // members are destroyed, so the StreamIO is still there for what sf_close() writes.
    if (soundFile != nullptr)
        sf_close (soundFile);
}

// Checks in the order the messages make sense: channels, rate, bit rate, then codec against
// container. WAV passes every rate, so the message for a lossless format need only give FLAC's
// limit.
juce::String AudioFileWriter::settingsProblem (const Settings& settings, int kbps)
{
    const auto name = juce::String (nameOf (settings.container));
    const auto rate = settings.sampleRate;
    const auto channels = settings.numChannels;

    if (const auto problem = channelProblem (settings); problem.isNotEmpty())
        return problem;

    // The renderer resamples to a rate the container holds (rateFor); this guards other callers.
    if (! holdsRate (settings.container, rate))
        return name + " does not hold audio at " + kiloHertz (rate)
             + (isLossy (settings.container) ? " (" + describeRates (settings.container) + " only)"
                                             : " (up to " + kiloHertz (highestFlacRate) + ")");

    // With a variable-bitrate quality set, the bit rate is not held against the range.
    if (settings.container == Container::mp3 && settings.mp3VbrQuality < 0)
    {
        const auto range = mp3BitratesAt (rate);

        if (kbps < range.lowest || kbps > range.highest)
            return "MP3 at " + kiloHertz (rate) + " takes " + juce::String (range.lowest) + " to " + juce::String (range.highest)
                 + " kbit/s, not " + juce::String (kbps);
    }

    // The limits follow the codec, not the container, so AAC in Matroska is held to AAC's. They
    // grow with the channels: Opus takes 12 to 512 kbit/s in stereo and 36 to 1536 in six
    // channels.
    const auto codec = audioAlone (settings.container, settings.audioCodec);
    const auto channelsNamed = channels == 1 ? juce::String ("mono") : channels == 2 ? juce::String ("stereo") : juce::String (channels) + " channels";

    if (codec == Container::opus && (kbps < 6 * channels || kbps > 256 * channels))
        return "Opus takes " + juce::String (6 * channels) + " to " + juce::String (256 * channels)
             + " kbit/s for " + channelsNamed + ", not " + juce::String (kbps);

    if (codec == Container::m4a && (kbps < 8 * channels || kbps > 256 * channels))
        return "AAC takes " + juce::String (8 * channels) + " to " + juce::String (256 * channels)
             + " kbit/s for " + channelsNamed + ", not " + juce::String (kbps);

    if (const auto problem = codecProblem (settings.container, settings.audioCodec); problem.isNotEmpty())
        return problem;

    return {};
}

int AudioFileWriter::bitrateFor (const Settings& settings) noexcept
{
    // Zero and negative values both mean that none was given.
    return settings.bitrateKbps > 0 ? settings.bitrateKbps : defaultBitrateKbps (settings.container, settings.sampleRate, settings.numChannels);
}

juce::String AudioFileWriter::outputProblem (const Settings& settings)
{
    // The settings come first because they cost nothing; the trial below starts an encoder.
    if (auto problem = settingsProblem (settings, bitrateFor (settings)); problem.isNotEmpty())
        return problem;

    // The encoder opened and the header written into memory: what the container refuses is known now.
    if (settings.container == Container::m4a || isVideo (settings.container))
        return MediaFileWriter::check (mediaSettingsOf (settings));

    return {};
}

std::unique_ptr<AudioFileWriter> AudioFileWriter::create (std::unique_ptr<juce::OutputStream> stream, const Settings& settings,
                                                          juce::String& error)
{
    // Worked out once, so that the check, the encoder and the serial number's text all use the
    // same figure.
    const auto kbps = bitrateFor (settings);
    error = settingsProblem (settings, kbps);

    if (error.isNotEmpty())
        return nullptr;

    if (settings.container == Container::mp3)
    {
        const Mp3Encoder::Settings mp3Settings { settings.sampleRate, settings.numChannels, kbps, settings.mp3VbrQuality };
        auto encoder = Mp3Encoder::create (std::move (stream), mp3Settings, error);
        return encoder != nullptr ? std::unique_ptr<AudioFileWriter> (new AudioFileWriter (nullptr, nullptr, std::move (encoder), settings.numChannels))
                                  : nullptr;
    }

    if (settings.container == Container::m4a || isVideo (settings.container))
    {
        // The writer puts each channel in the encoder's place for it.
        auto writer = MediaFileWriter::create (std::move (stream), mediaSettingsOf (settings), error);
        return writer != nullptr ? std::unique_ptr<AudioFileWriter> (new AudioFileWriter (std::move (writer), settings.numChannels, std::vector<int>()))
                                 : nullptr;
    }

    // libsndfile draws an Opus stream's serial number at random; one from the settings keeps the
    // same render the same bytes.
    if (settings.container == Container::opus)
        stream = std::make_unique<OggSerialStamper> (std::move (stream), OggSerialStamper::serialFor (
            "opus " + juce::String (settings.sampleRate) + " Hz " + juce::String (settings.numChannels) + " ch "
            + juce::String (kbps) + " kbit/s " + juce::String (settings.numFrames) + " frames"));

    // On the heap because libsndfile keeps this object's address for its callbacks: ownership
    // moves into the writer below, but the address stays the same.
    auto io = std::make_unique<StreamIO> (std::move (stream));
    auto* file = openSoundFile (*io, settings, error);

    if (file == nullptr)
        return nullptr;

    // WAV's mask and FLAC's fixed assignments list the channels in one order: a layout in another
    // (Opus's, 5.1 as L C R Ls Rs LFE) is put in it. Opus takes Vorbis's order.
    const auto order = settings.numChannels <= 2 ? std::vector<int>()
                     : settings.container == Container::opus ? opusOrderFor (settings)
                     : settings.channelTypes.size() == settings.numChannels ? ChannelLayout::waveOrder (settings.channelTypes)
                                                                           : std::vector<int>();
    // The writer owns the open file before configure() runs, so a refusal there closes it through
    // the destructor. An empty order, as for mono and stereo, leaves the channels as given.
    std::unique_ptr<AudioFileWriter> writer (new AudioFileWriter (std::move (io), file, nullptr, settings.numChannels, order));

    if (! configure (file, settings, kbps))
    {
        error = juce::String (nameOf (settings.container)) + " encoder does not take these settings";
        return nullptr;
    }

    return writer;
}

SNDFILE* AudioFileWriter::openSoundFile (StreamIO& io, const Settings& settings, juce::String& error)
{
    const auto name = juce::String (nameOf (settings.container));
    SF_INFO info {};
    info.samplerate = (int) settings.sampleRate;
    info.channels = settings.numChannels;
    info.format = formatOf (settings);

    // Held until the return, so that the cause read by sf_strerror (nullptr), which is shared by
    // the whole library, is this open's and not that of another opener using the same lock.
    const std::scoped_lock guard (libsndfileOpenLock());

    // The rate was cut to a whole number above, and comparing it back catches a fraction: 44100.5
    // becomes 44100 and is refused, not written at a slightly wrong speed.
    if (! juce::exactlyEqual ((double) info.samplerate, settings.sampleRate) || ! sf_format_check (&info))
    {
        error = name + " cannot hold this audio (" + juce::String (settings.sampleRate) + " Hz, " + juce::String (settings.bitsPerSample) + " bits)";
        return nullptr;
    }

    auto* file = sf_open_virtual (&io.callbacks, SFM_WRITE, &info, &io);

    if (file == nullptr)
        error = name + " cannot be written: " + juce::String (sf_strerror (nullptr)).trimCharactersAtEnd (".");

    return file;
}

// Has to run between opening and the first block, since these commands shape the header and the
// encoder.
bool AudioFileWriter::configure (SNDFILE* file, const Settings& settings, int kbps)
{
    if (settings.container == Container::opus)
    {
        auto level = opusCompressionFor (kbps, settings.numChannels);
        return sf_command (file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof (level)) == SF_TRUE;
    }

    if (settings.container != Container::wav)
        return true;

    // Where each channel goes, as the channel mask of WAVE_FORMAT_EXTENSIBLE (RF64 has one too).
    if (settings.numChannels > 2)
    {
        const auto types = typesOf (settings);
        ChannelLayout::Types written;

        // The map describes the channels as they lie in the file, so the types are put through the
        // same waveOrder() that create() uses for the samples. A change to one order needs the
        // other changed with it.
        for (const auto channel : ChannelLayout::waveOrder (types))
            written.add (types[channel]);

        auto map = ChannelLayout::toSndfileMap (written);

        if (! map.empty())
            sf_command (file, SFC_SET_CHANNEL_MAP_INFO, map.data(), (int) (map.size() * sizeof (int)));
    }

    // No PEAK chunk: the summary reports the peaks, and the chunk costs a scan of every sample.
    sf_command (file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);

    // RF64 when the length is not known, made a plain WAV at the end if it stays small.
    return ! needsRf64 (settings) || settings.numFrames >= 0 || sf_command (file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE) == SF_TRUE;
}

// Puts the samples in file order, frame by frame. With the order 0, 2, 1, place 1 of frame 5 is at
// 5 * 3 + 1 = 16 and takes given channel 2. The buffer only grows, and a shorter block leaves old
// samples past its end, which the frame count keeps out of the file.
template <typename Sample>
bool AudioFileWriter::writeInterleaved (const Sample* const* channels, int numSamples, std::vector<Sample>& scratch)
{
    const auto needed = (size_t) numSamples * (size_t) numChannels;

    if (scratch.size() < needed)
        scratch.resize (needed);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < numSamples; ++i)
            scratch[(size_t) (i * numChannels + channel)] = channels[channelOrder[(size_t) channel]][i];

    // Both calls count frames, not samples, so anything short of numSamples is a failed write.
    if constexpr (std::is_same_v<Sample, float>)
        return sf_writef_float (soundFile, scratch.data(), numSamples) == numSamples;
    else
        return sf_writef_int (soundFile, scratch.data(), numSamples) == numSamples;
}

bool AudioFileWriter::write (const float* const* channels, int numSamples)
{
    if (media != nullptr)
    {
        // Only the pointers are reordered; the samples stay in the caller's planes.
        for (int channel = 0; channel < numChannels; ++channel)
            orderedPlanes[(size_t) channel] = channels[channelOrder[(size_t) channel]];

        return media->write (orderedPlanes.data(), numSamples);
    }

    // MP3 takes the channels as given, having two at most.
    return mp3 != nullptr ? mp3->write (channels, numSamples) : writeInterleaved (channels, numSamples, floatScratch);
}

bool AudioFileWriter::write (const int* const* channels, int numSamples)
{
    // The encoders take floats; integers come only where the renderer quantised for a lossless file.
    if (media != nullptr)
    {
        // Sized before any pointer into it is taken, as growing later would leave the earlier
        // planes dangling.
        floatScratch.resize ((size_t) numSamples * (size_t) numChannels);

        for (int channel = 0; channel < numChannels; ++channel)
        {
            // One plane after another here, not interleaved: with 512 samples, channel 1 starts at
            // 512. The factor is 1 / 2^31, so full scale maps to 1.0 and 1073741824 becomes 0.5.
            auto* plane = floatScratch.data() + (size_t) channel * (size_t) numSamples;
            juce::FloatVectorOperations::convertFixedToFloat (plane, channels[channelOrder[(size_t) channel]], 1.0f / 2147483648.0f, numSamples);
            orderedPlanes[(size_t) channel] = plane;
        }

        return media->write (orderedPlanes.data(), numSamples);
    }

    return mp3 != nullptr ? mp3->write (channels, numSamples) : writeInterleaved (channels, numSamples, intScratch);
}

AudioFileWriter::Gapless AudioFileWriter::getGapless() const
{
    if (media == nullptr)
        return {};

    const auto gapless = media->getGapless();
    return { gapless.priming, gapless.length, gapless.padding };
}

juce::StringArray AudioFileWriter::getWarnings() const
{
    return media != nullptr ? media->getWarnings() : juce::StringArray();
}

juce::String AudioFileWriter::getError() const
{
    // Empty for the libsndfile and LAME files, whose failures show only in the returned bool.
    return media != nullptr ? media->getError() : juce::String();
}

bool AudioFileWriter::finish()
{
    if (media != nullptr)
        return media->finish();

    if (mp3 != nullptr)
        return mp3->finish();

    // Already closed: a second call on a libsndfile file reports failure.
    if (soundFile == nullptr)
        return false;

    // Read before closing, since sf_close() frees the handle that holds the error.
    const auto failed = sf_error (soundFile) != SF_ERR_NO_ERROR;
    // The pointer is cleared in the same step, so that the destructor does not close the file
    // again.
    const auto closed = sf_close (std::exchange (soundFile, nullptr)) == 0;
    // Only after the close, which still writes through the callbacks. This destroys the stream, so
    // whoever owns the file beneath it can go on from here.
    io.reset();
    return closed && ! failed;
}
