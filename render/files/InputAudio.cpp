#include "render/files/InputAudio.h"

#include "render/files/ChannelLayout.h"
#include "render/files/LibsndfileOpenLock.h"

#include <sndfile.h>

#include <cstring>


namespace
{
// libsndfile reads through these, so that any juce::InputStream (a file, or memory in the fuzzer) will do.
sf_count_t streamLength (void* stream) { return static_cast<juce::InputStream*> (stream)->getTotalLength(); }
sf_count_t streamPosition (void* stream) { return static_cast<juce::InputStream*> (stream)->getPosition(); }

// Follows fseek's three origins but returns the new position, or -1 on failure, as libsndfile
// expects. In a stream of 1000 bytes, an offset of -128 from SEEK_END lands on 872.
sf_count_t streamSeek (sf_count_t offset, int whence, void* handle)
{
    auto& stream = *static_cast<juce::InputStream*> (handle);
    const auto base = whence == SEEK_CUR ? stream.getPosition() : whence == SEEK_END ? stream.getTotalLength() : 0;

    // A target before the start is refused here, so setPosition is not given a negative value.
    if (base + offset < 0 || ! stream.setPosition (base + offset))
        return -1;

    return stream.getPosition();
}

sf_count_t streamRead (void* destination, sf_count_t numBytes, void* stream)
{
    // InputStream::read takes an int, so a request is capped at 1 << 30 bytes before the cast; a
    // larger 64-bit count could otherwise turn negative.
    return static_cast<juce::InputStream*> (stream)->read (destination, (int) juce::jmin (numBytes, (sf_count_t) (1 << 30)));
}

// Fills the write slot of the callback table; streams are opened here with SFM_READ only.
sf_count_t noWrite (const void*, sf_count_t, void*) { return 0; }

// The order is that of SF_VIRTUAL_IO's members: length, seek, read, write, tell. Length and tell
// have the same signature, so swapping them would still compile.
SF_VIRTUAL_IO inputCallbacks { streamLength, streamSeek, streamRead, noWrite, streamPosition };

constexpr auto streamingDataSize = (juce::int64) 0xffffffff; // the size a streaming writer leaves in a header

// The two numbers of a log line such as "data : 384000 (should be 199956)".
bool declaredBeyondActual (const juce::String& line, juce::int64 slack)
{
    // Each number is parsed up to its first non-digit. In the line above, 384000 is declared and
    // 199956 is there, so the file counts as cut short. With a slack of 7, a declared 1007 against
    // 1000 passes and 1008 does not.
    const auto declared = line.fromFirstOccurrenceOf (":", false, false).trimStart().getLargeIntValue();
    const auto actual = line.fromFirstOccurrenceOf ("should be", false, false).getLargeIntValue();
    return declared != streamingDataSize && declared > actual + slack;
}

// libsndfile shortens a file whose audio runs past its end to the audio that is there, and says so
// only in its log: the audio chunk's size "(should be ...)" (WAV and AIFF), the W64 container's
// size, a frame count that does not match the ds64 chunk's (RF64) or the COMM chunk's (AIFF).
bool logShowsTruncation (const juce::String& log)
{
    for (auto line : juce::StringArray::fromLines (log))
    {
        line = line.trim();

        // These sizes are compared exactly, with no slack; a line without "(should be" raised no
        // complaint and is passed over.
        if ((line.startsWith ("data :") || line.startsWith ("SSND :")) && line.contains ("(should be"))
            if (declaredBeyondActual (line, 0))
                return true;

        // W64 logs no data size against the file's, only the container's; chunks align to 8 bytes.
        if (line.startsWith ("riff :") && line.contains ("(should be") && declaredBeyondActual (line, 7))
            return true;

        // The count worked out from the data follows "count", the one from the ds64 chunk follows
        // the last "of". Only a smaller calculated count means missing audio: 500 against 1000
        // does, 1000 against 500 does not.
        if (line.startsWith ("*** Calculated frame count") && line.contains ("ds64"))
            if (line.fromFirstOccurrenceOf ("count", false, false).getLargeIntValue()
                < line.fromLastOccurrenceOf ("of", false, false).getLargeIntValue())
                return true;

        // The message runs over a line break: COMM's count is in this line's parentheses, the
        // calculated one in the next pair. The second is therefore looked for in the whole log,
        // after this line's text.
        if (line.startsWith ("*** Frame count read from 'COMM'"))
            if (line.fromFirstOccurrenceOf ("(", false, false).getLargeIntValue()
                > log.fromFirstOccurrenceOf (line, false, false).fromFirstOccurrenceOf ("(", false, false).getLargeIntValue())
                return true;
    }

    return false;
}

bool isReadableFormat (int format)
{
    switch (format & SF_FORMAT_TYPEMASK)
    {
        case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: case SF_FORMAT_RF64: case SF_FORMAT_W64:
        case SF_FORMAT_AIFF: case SF_FORMAT_CAF: case SF_FORMAT_FLAC: case SF_FORMAT_MPEG:
            return true;
        // Ogg is only a container, so the codec has to be checked too; FLAC inside Ogg, for one,
        // is refused.
        case SF_FORMAT_OGG:
            return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_VORBIS || (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS;
        default:
            return false;
    }
}

// Vorbis, Opus and MP3 also take the default of 16, so the figure means little for them without
// isFloatOrLossy beside it.
int bitsOf (int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 32;
        case SF_FORMAT_DOUBLE: return 64;
        default: return 16; // 16-bit PCM, and the companded and ADPCM encodings, which hold less
    }
}

bool isFloatOrLossy (int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_FLOAT: case SF_FORMAT_DOUBLE: case SF_FORMAT_VORBIS: case SF_FORMAT_OPUS:
        case SF_FORMAT_MPEG_LAYER_I: case SF_FORMAT_MPEG_LAYER_II: case SF_FORMAT_MPEG_LAYER_III:
            return true;
        default:
            return false;
    }
}

// The subtype is masked off, so the name is that of the container alone. If the lookup finds
// nothing, the name stays null and "unknown" is returned.
juce::String majorFormatName (SNDFILE* file, int format)
{
    SF_FORMAT_INFO info {};
    info.format = format & SF_FORMAT_TYPEMASK;
    sf_command (file, SFC_GET_FORMAT_INFO, &info, sizeof (info));
    return info.name != nullptr ? juce::String (info.name) : juce::String ("unknown");
}

SNDFILE* openSoundFile (juce::InputStream& stream, SF_INFO& info, juce::String& error)
{
    const std::scoped_lock guard (libsndfileOpenLock());
    auto* file = sf_open_virtual (&inputCallbacks, SFM_READ, &info, &stream);

    if (file == nullptr)
    {
        switch (sf_error (nullptr))
        {
            case SF_ERR_UNRECOGNISED_FORMAT: error = "not an audio file that can be read"; break;
            case SF_ERR_UNSUPPORTED_ENCODING: error = "not an audio file that can be read (an encoding libsndfile does not decode)"; break;
            case SF_ERR_MALFORMED_FILE: error = "not an audio file that can be read (its header is malformed)"; break;
            default: error = "not an audio file that can be read (" + juce::String (sf_strerror (nullptr)).trimCharactersAtEnd (".") + ")"; break;
        }
    }

    return file;
}
// The value of a Vorbis comment block's WAVEFORMATEXTENSIBLE_CHANNEL_MASK ("0x000B"); 0 for none.
juce::uint32 channelMaskInComments (const juce::MemoryBlock& block)
{
    juce::MemoryInputStream comments (block, false);
    comments.skipNextBytes (juce::jmax (0, comments.readInt())); // the vendor's name
    const auto count = comments.readInt();

    for (int i = 0; i < count && ! comments.isExhausted(); ++i)
    {
        const auto length = comments.readInt();

        if (length < 0 || length > comments.getNumBytesRemaining())
            return 0;

        const auto text = juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + comments.getPosition(), length);
        comments.skipNextBytes (length);

        if (! text.upToFirstOccurrenceOf ("=", false, false).equalsIgnoreCase ("WAVEFORMATEXTENSIBLE_CHANNEL_MASK"))
            continue;

        const auto value = text.fromFirstOccurrenceOf ("=", false, false).trim();
        return value.startsWithIgnoreCase ("0x") ? (juce::uint32) value.substring (2).getHexValue32() : (juce::uint32) value.getLargeIntValue();
    }

    return 0;
}

// A FLAC's WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment, which ffmpeg and we write for a layout other
// than FLAC's own for the count (2.1, 6.0) and libsndfile does not read; 0 for none. The stream is
// left where it was, for libsndfile.
juce::uint32 flacChannelMaskOf (juce::InputStream& stream)
{
    const auto resume = stream.getPosition();
    char magic[4] {};
    juce::uint32 mask = 0;

    if (stream.setPosition (0) && stream.read (magic, 4) == 4 && std::memcmp (magic, "fLaC", 4) == 0)
    {
        for (auto last = false; ! last;)
        {
            std::uint8_t header[4] {};

            if (stream.read (header, 4) != 4)
                break;

            last = (header[0] & 0x80) != 0;
            const auto size = (int) ((header[1] << 16) | (header[2] << 8) | header[3]);
            constexpr int vorbisComment = 4;

            if ((header[0] & 0x7f) == vorbisComment)
            {
                juce::MemoryBlock block;

                if (stream.readIntoMemoryBlock (block, size) == (size_t) size)
                    mask = channelMaskInComments (block);

                break;
            }

            if (! stream.setPosition (stream.getPosition() + size))
                break;
        }
    }

    stream.setPosition (resume);
    return mask;
}
} // namespace

InputAudio::InputAudio (std::unique_ptr<juce::InputStream> streamIn, SNDFILE* soundFileIn)
    : stream (std::move (streamIn)), soundFile (soundFileIn)
{
}

InputAudio::InputAudio (std::unique_ptr<juce::InputStream> streamIn) : stream (std::move (streamIn))
{
}

// The handle is closed in the body, before the members are destroyed, so the stream behind its
// callbacks still exists. The other decoders are declared after the stream and so are destroyed
// before it.
InputAudio::~InputAudio()
{
    if (soundFile != nullptr)
        sf_close (soundFile);
}

std::unique_ptr<InputAudio> InputAudio::overDecoded (std::shared_ptr<const DecodedAudio> decodedIn, std::unique_ptr<juce::InputStream> file)
{
    jassert (decodedIn != nullptr && decodedIn->isComplete());
    std::unique_ptr<InputAudio> input (new InputAudio (std::move (file)));
    input->numChannels = decodedIn->getNumChannels();
    input->sampleRate = decodedIn->getSampleRate();
    input->length = decodedIn->getLength();
    input->bitsPerSample = decodedIn->getBitsPerSample();
    input->floatingPoint = decodedIn->isFloatingPoint();
    input->formatName = decodedIn->getFormatName();
    input->channelTypes = decodedIn->getChannelTypes();
    input->decoded = std::move (decodedIn);
    return input;
}

std::unique_ptr<InputAudio> InputAudio::open (std::unique_ptr<juce::InputStream> source, juce::String& error,
                                              std::optional<int> audioStream)
{
    ++openings;
    SF_INFO info {};
    auto* file = openSoundFile (*source, info, error);

    // What libsndfile does not read may be a container FFmpeg does; anything else keeps libsndfile's word.
    if (file == nullptr)
        return openMedia (std::move (source), audioStream, error);

    std::unique_ptr<InputAudio> input (new InputAudio (std::move (source), file));
    const auto format = info.format;

    if (! isReadableFormat (format))
    {
        error = "is a " + majorFormatName (file, format) + " file; WAV, RF64, W64, AIFF, CAF, FLAC, Ogg Vorbis, Opus and MP3 can be read";
        return nullptr;
    }

    if (audioStream.value_or (0) != 0)
    {
        error = "has no stream " + juce::String (*audioStream) + " (its streams: 0 audio)";
        return nullptr;
    }

    input->numChannels = info.channels;
    input->sampleRate = info.samplerate;
    // libsndfile gives the largest count for a stream that does not say how long it is (a FLAC
    // whose STREAMINFO has no total): no length, not an enormous one.
    input->length = info.frames == SF_COUNT_MAX ? unknownLength : info.frames;
    input->bitsPerSample = bitsOf (format);
    input->floatingPoint = isFloatOrLossy (format);
    input->formatName = majorFormatName (file, format);

    if (! input->takeDecoder (format, error))
        return nullptr;

    error = input->shapeProblem();

    if (error.isNotEmpty())
        return nullptr;

    input->channelTypes = input->declaredChannelTypes();
    return input;
}

// What the file says each channel carries, where it says it; else the usual layout for its count,
// in the order its format gives the channels.
ChannelLayout::Types InputAudio::declaredChannelTypes() const
{
    if (opus != nullptr && numChannels > 2)
        return ChannelLayout::vorbisOrder (numChannels);

    if (soundFile != nullptr && formatName.startsWith ("FLAC") && numChannels > 1)
        if (const auto declared = ChannelLayout::fromWaveMask (flacChannelMaskOf (*stream), numChannels); ! declared.isEmpty())
            return declared;

    if (soundFile != nullptr && numChannels > 1)
    {
        std::vector<int> map ((size_t) numChannels, 0);

        if (sf_command (soundFile, SFC_GET_CHANNEL_MAP_INFO, map.data(), (int) (map.size() * sizeof (int))) == SF_TRUE)
            if (const auto declared = ChannelLayout::fromSndfileMap (map); declared.size() == numChannels)
                return declared;
    }

    return ChannelLayout::usual (numChannels);
}

std::unique_ptr<InputAudio> InputAudio::openMedia (std::unique_ptr<juce::InputStream> source, std::optional<int> audioStream,
                                                   juce::String& error)
{
    juce::String cause;
    auto media = MediaDecoder::open (*source, audioStream, cause);

    if (media == nullptr)
    {
        if (cause.isNotEmpty())
            error = cause;

        return nullptr;
    }

    std::unique_ptr<InputAudio> input (new InputAudio (std::move (source)));
    input->numChannels = media->getNumChannels();
    input->sampleRate = media->getSampleRate();
    input->length = media->hasKnownLength() ? media->getLength() : unknownLength;
    input->bitsPerSample = media->getBitsPerSample();
    input->floatingPoint = media->isFloatOrLossy();
    input->formatName = media->getFormatName();
    input->channelTypes = media->getChannelTypes();
    input->media = std::move (media);

    error = input->shapeProblem();
    return error.isEmpty() ? std::move (input) : nullptr;
}

// MP3 and Opus are decoded by their own libraries, the others by libsndfile, whose log shows a
// file shorter than its header says.
bool InputAudio::takeDecoder (int format, juce::String& error)
{
    if ((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
    {
        // libsndfile stops an MP3 at a length it only estimates when the file has no Xing header
        // (half of a VBR file, seen), and its decoder prints to standard error: libmpg123 directly.
        sf_close (std::exchange (soundFile, nullptr));
        // The handle was set to null as it was closed, so the destructor does not close it twice.
        mp3 = Mp3Decoder::open (*stream, error);

        if (mp3 == nullptr)
            return false;

        numChannels = mp3->getNumChannels();
        sampleRate = mp3->getSampleRate();
        length = mp3->getLength();
        return true;
    }

    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
    {
        // libsndfile decodes Opus at the rate it was coded from; players, at 48 kHz.
        sf_close (std::exchange (soundFile, nullptr));
        opus = OpusFileDecoder::open (*stream, error);

        if (opus == nullptr)
            return false;

        numChannels = opus->getNumChannels();
        sampleRate = OpusFileDecoder::sampleRate;
        length = opus->getLength();
        return true;
    }

    char log[8192] {};
    sf_command (soundFile, SFC_GET_LOG_INFO, log, sizeof (log));

    if (logShowsTruncation (juce::String::fromUTF8 (log)))
    {
        error = "truncated: the file ends before the length its header gives";
        return false;
    }

    return true;
}

juce::String InputAudio::shapeProblem() const
{
    if (numChannels < 1)
        return "not an audio file that can be read (no channels)";

    if (numChannels > maxChannels)
        return "has " + juce::String (numChannels) + " channels; files of up to " + juce::String (maxChannels) + " channels (7.1) can be rendered";

    if (sampleRate < 1000.0 || sampleRate > 768000.0)
        return "has a sample rate of " + juce::String ((juce::int64) sampleRate) + " Hz; files at 1000 to 768000 Hz can be rendered";

    if (length <= 0 && hasKnownLength())
        return length == 0 ? "holds no audio" : "not an audio file that can be read (no length)";

    return {};
}

// The decoders are tried in the same order as in decode and decoderError. `position` changes only
// on success, so it does not claim a place that was not reached.
bool InputAudio::seek (juce::int64 newPosition)
{
    const auto moved = media != nullptr  ? media->seek (newPosition)
                     : mp3 != nullptr    ? mp3->seek (newPosition)
                     : opus != nullptr   ? opus->seek (newPosition)
                                         : sf_seek (soundFile, newPosition, SEEK_SET) == newPosition;

    if (moved)
        position = newPosition;

    return moved;
}

// Counts are in frames, not single samples. libsndfile signals trouble through sf_error rather
// than a negative count, which is why readUpTo asks for it separately.
int InputAudio::decode (float* destination, int numFrames)
{
    if (media != nullptr)
        return media->read (destination, numFrames);

    if (mp3 != nullptr)
        return mp3->read (destination, numFrames);

    if (opus != nullptr)
        return opus->read (destination, numFrames);

    return (int) sf_readf_float (soundFile, destination, numFrames);
}

juce::String InputAudio::decoderError() const
{
    if (media != nullptr)
        return media->getError();

    if (mp3 != nullptr)
        return mp3->getError();

    if (opus != nullptr)
        return opus->getError();

    return juce::String (sf_strerror (soundFile)).trimCharactersAtEnd (".");
}

int InputAudio::readInterleaved (int numFrames)
{
    const auto needed = (size_t) numFrames * (size_t) numChannels;

    // The scratch buffer only grows, so repeated blocks of one size allocate once; 512 stereo
    // frames need 1024 floats.
    if (interleaved.size() < needed)
        interleaved.resize (needed);

    // A decoder may hand over less than asked before the end; asked again until it gives nothing.
    int got = 0;

    while (got < numFrames)
    {
        // Each pass continues after the frames already there: if 1024 are wanted and 600 arrive,
        // the next pass asks for 424, written from frame 600.
        const auto read = decode (interleaved.data() + (size_t) got * (size_t) numChannels, numFrames - got);

        if (read < 0)
            return -1;

        if (read == 0)
            break;

        got += read;
    }

    return got;
}

int InputAudio::readUpTo (juce::AudioBuffer<float>& destination, int numSamples, juce::int64 start, juce::String& error)
{
    jassert (destination.getNumChannels() >= numChannels && destination.getNumSamples() >= numSamples);

    if (decoded != nullptr)
        return decoded->copyTo (destination, numSamples, start);

    if (start != position && ! seek (start))
    {
        error = "cannot be read from sample " + juce::String (start);
        return -1;
    }

    const auto wanted = hasKnownLength() ? (int) juce::jlimit ((juce::int64) 0, (juce::int64) numSamples, length - start) : numSamples;
    const auto got = wanted > 0 ? readInterleaved (wanted) : 0;

    if (got < 0 || (got < wanted && soundFile != nullptr && sf_error (soundFile) != SF_ERR_NO_ERROR && ! stream->isExhausted()))
    {
        // A decoder that saw the file cut short says so, as a header that promised more does.
        const auto cause = decoderError();
        error = cause.startsWith ("truncated") ? cause
                                               : "cannot be decoded after " + juce::String (start + juce::jmax (0, got)) + " samples (" + cause + ")";
        return -1;
    }

    if (hasKnownLength() && got < wanted)
    {
        error = "truncated: the file ends before the length its header gives";
        return -1;
    }

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = destination.getWritePointer (channel);

        for (int i = 0; i < got; ++i)
            samples[i] = interleaved[(size_t) (i * numChannels + channel)];
    }

    position = start + got;
    return got;
}

// The strict form of readUpTo: a short count, which that method allows at the end, is a failure
// here, though the frames that did arrive are already in the destination.
bool InputAudio::read (juce::AudioBuffer<float>& destination, int numSamples, juce::int64 start, juce::String& error)
{
    const auto got = readUpTo (destination, numSamples, start, error);

    if (got < 0)
        return false;

    if (got < numSamples)
    {
        error = hasKnownLength() ? "truncated: the file ends before the length its header gives"
                                 : "ends after " + juce::String (start + got) + " samples";
        return false;
    }

    return true;
}
