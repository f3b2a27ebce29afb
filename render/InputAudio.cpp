#include "render/InputAudio.h"

#include <cmath>
#include <cstring>

namespace
{
// JUCE's WAV reader, given a data chunk longer than the file, stops reading the header and reports
// an empty file; its AIFF reader shortens the sound chunk silently. So the chunk list is walked
// here first: a chunk that runs past the end of the file, or an end of file before the data
// chunk, means a truncated file.
bool chunksRunPastEnd (juce::InputStream& stream)
{
    const auto total = stream.getTotalLength();
    char header[12] {};

    if (total < 12 || stream.read (header, 12) != 12)
        return false;

    const auto riff = std::memcmp (header, "RIFF", 4) == 0 && std::memcmp (header + 8, "WAVE", 4) == 0;
    const auto aiff = std::memcmp (header, "FORM", 4) == 0 && (std::memcmp (header + 8, "AIFF", 4) == 0 || std::memcmp (header + 8, "AIFC", 4) == 0);

    if (! riff && ! aiff)
        return false;

    const auto audioChunk = riff ? "data" : "SSND";

    for (juce::int64 position = 12;;)
    {
        char id[4] {};

        if (position + 8 > total || ! stream.setPosition (position) || stream.read (id, 4) != 4)
            return true;

        const auto size = (juce::int64) (juce::uint32) (riff ? stream.readInt() : stream.readIntBigEndian());
        position += 8;

        if (size > total - position)
            return true;

        if (std::memcmp (id, audioChunk, 4) == 0)
            return false;

        position += size + (size & 1);
    }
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

    const auto truncatedChunk = chunksRunPastEnd (stream);
    stream.setPosition (0);

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::move (checked)));

    if (truncatedChunk)
    {
        error = "truncated: the file ends before the length its header gives";
        return nullptr;
    }

    if (reader == nullptr)
    {
        error = "not an audio file that can be read";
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
