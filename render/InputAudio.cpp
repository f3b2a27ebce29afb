#include "render/InputAudio.h"

#include <cmath>
#include <cstring>

namespace
{
struct ChunkScan
{
    bool truncated = false;
    int numChannels = 0; // from the format chunk, when one comes before the audio
};

// Walks the chunk list of a WAV or AIFF file before JUCE's reader sees it, for two things that
// reader does not handle:
// - a truncated file: given a data chunk longer than the file, the WAV reader stops reading the
//   header and reports an empty file, and the AIFF reader shortens the sound chunk silently. A
//   chunk that runs past the end, or an end before the audio chunk, means a truncated file;
// - a WAVE_FORMAT_EXTENSIBLE header with more than 128 channels, for which the WAV reader's
//   channel layout runs past the last speaker type (undefined behaviour, found by the fuzzer).
//   More than two channels are refused anyway, so they are refused here, before the reader.
ChunkScan scanChunks (juce::InputStream& stream)
{
    ChunkScan scan;
    const auto total = stream.getTotalLength();
    char header[12] {};

    if (total < 12 || stream.read (header, 12) != 12)
        return scan;

    const auto riff = std::memcmp (header, "RIFF", 4) == 0 && std::memcmp (header + 8, "WAVE", 4) == 0;
    const auto aiff = std::memcmp (header, "FORM", 4) == 0 && (std::memcmp (header + 8, "AIFF", 4) == 0 || std::memcmp (header + 8, "AIFC", 4) == 0);

    if (! riff && ! aiff)
        return scan;

    const auto audioChunk = riff ? "data" : "SSND";
    const auto formatChunk = riff ? "fmt " : "COMM";

    for (juce::int64 position = 12;;)
    {
        char id[4] {};

        if (position + 8 > total || ! stream.setPosition (position) || stream.read (id, 4) != 4)
        {
            scan.truncated = true;
            return scan;
        }

        const auto size = (juce::int64) (juce::uint32) (riff ? stream.readInt() : stream.readIntBigEndian());
        position += 8;

        if (size > total - position)
        {
            scan.truncated = true;
            return scan;
        }

        if (std::memcmp (id, audioChunk, 4) == 0)
            return scan;

        if (std::memcmp (id, formatChunk, 4) == 0 && size >= 4)
        {
            if (riff)
                stream.skipNextBytes (2); // the format tag comes first

            scan.numChannels = (juce::uint16) (riff ? stream.readShort() : stream.readShortBigEndian());
        }

        position += size + (size & 1);
    }
}
// An ID3 tag, or an MPEG audio frame's sync word, at the start.
bool looksLikeMp3 (const unsigned char* header)
{
    return std::memcmp (header, "ID3", 3) == 0 || (header[0] == 0xff && (header[1] & 0xe0) == 0xe0);
}
} // namespace

InputAudio::InputAudio (std::unique_ptr<juce::AudioFormatReader> readerIn, CheckedInputStream& streamIn, EndCheck endCheckIn)
    : reader (std::move (readerIn)), stream (streamIn), endCheck (endCheckIn), numChannels ((int) reader->numChannels)
{
}

InputAudio::~InputAudio() = default;

std::unique_ptr<InputAudio> InputAudio::open (std::unique_ptr<juce::InputStream> source, juce::String& error)
{
    auto checked = std::make_unique<CheckedInputStream> (std::move (source));
    auto& stream = *checked;

    const auto scan = scanChunks (stream);
    stream.setPosition (0);

    unsigned char header[3] {};
    stream.read (header, 3);
    stream.setPosition (0);

    if (scan.numChannels > 2)
    {
        error = "has " + juce::String (scan.numChannels) + " channels; only mono and stereo files can be rendered";
        return nullptr;
    }

    // The basic formats but MP3: the fuzzer found frames (intensity stereo) that make JUCE's MP3
    // decoder index past its sample arrays, and no check short of decoding can spot them first.
    juce::AudioFormatManager formats;
    formats.registerFormat (new juce::WavAudioFormat(), true);
    formats.registerFormat (new juce::AiffAudioFormat(), false);
    formats.registerFormat (new juce::FlacAudioFormat(), false);
    formats.registerFormat (new juce::OggVorbisAudioFormat(), false);
    formats.registerFormat (new juce::OpusAudioFormat(), false);
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::move (checked)));

    if (scan.truncated)
    {
        error = "truncated: the file ends before the length its header gives";
        return nullptr;
    }

    if (reader == nullptr)
    {
        error = looksLikeMp3 (header) ? "MP3 files are not read; convert it to WAV or FLAC first"
                                      : "not an audio file that can be read";
        return nullptr;
    }

    if (reader->numChannels < 1)
    {
        error = "not an audio file that can be read (no channels)";
        return nullptr;
    }

    if (reader->numChannels > 2)
    {
        error = "has " + juce::String (reader->numChannels) + " channels; only mono and stereo files can be rendered";
        return nullptr;
    }

    if (! std::isfinite (reader->sampleRate) || reader->sampleRate < 1.0 || reader->sampleRate > 1.0e7)
    {
        error = "not an audio file that can be read (sample rate " + juce::String (reader->sampleRate) + " Hz)";
        return nullptr;
    }

    if (reader->lengthInSamples < 0)
    {
        error = "not an audio file that can be read (negative length)";
        return nullptr;
    }

    // Uncompressed data is read in exact pieces, so any short read means missing data. The FLAC
    // decoder reads ahead in large pieces, but only asks for more at the end of the data (or
    // whether there is more) when a frame is cut off. The other decoders take their length
    // from the data that is there.
    const auto format = reader->getFormatName();
    const auto endCheck = format.startsWith ("WAV") || format.startsWith ("AIFF") ? EndCheck::anyShortRead
                        : format.startsWith ("FLAC")                              ? EndCheck::readPastEnd
                                                                                  : EndCheck::none;
    stream.resetChecks();
    return std::unique_ptr<InputAudio> (new InputAudio (std::move (reader), stream, endCheck));
}

bool InputAudio::read (juce::AudioBuffer<float>& destination, int numSamples, juce::int64 start, juce::String& error)
{
    jassert (destination.getNumChannels() >= numChannels && destination.getNumSamples() >= numSamples);

    if (! reader->read (destination.getArrayOfWritePointers(), numChannels, start, numSamples))
    {
        error = "cannot be read after " + juce::String (start) + " samples";
        return false;
    }

    const auto endedEarly = (endCheck == EndCheck::anyShortRead && stream.cameUpShort())
                         || (endCheck == EndCheck::readPastEnd && stream.readPastEnd());

    if (endedEarly)
    {
        error = "truncated: the file ends before the length its header gives";
        return false;
    }

    return true;
}
