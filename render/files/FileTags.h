#pragma once

#include "render/files/AudioFileWriter.h"

#include <functional>
#include <map>
#include <vector>

/** The tags and pictures of an audio file, carried from an input to its output through TagLib, the
    one class that uses it. Reads Vorbis comments (FLAC, Ogg Vorbis, Opus), ID3v1 and ID3v2 (MP3),
    RIFF INFO and an ID3v2 chunk (WAV) and AIFF's ID3 chunk; other formats have no tags to carry.
    Writes Vorbis comments with FLAC PICTURE blocks or METADATA_BLOCK_PICTURE (FLAC, Opus), ID3v2.4
    (MP3), and RIFF INFO plus an ID3v2 chunk (WAV). TagLib reads the tags only, never the audio, and
    at most `readLimit` bytes of a file, so a damaged or absurd tag block costs bounded memory. */
class FileTags
{
public:
    struct Picture
    {
        juce::MemoryBlock data;
        juce::String mimeType, description;
        int type = 3; // numbered as in ID3v2 and FLAC: 3 is the front cover
        int width = 0, height = 0, colourDepth = 0, numColours = 0; // FLAC's, where known
    };

    /** Text fields by TagLib's property names (upper case: TITLE, TRACKNUMBER, ...), each with one
        value or several. */
    std::map<juce::String, juce::StringArray> fields;
    std::vector<Picture> pictures;

    /** What TagLib's property names lose of an ID3v2 input's TXXX and COMM frames: the description
        as spelled ("My Mixed Case", not MY MIXED CASE) and a COMM frame's language, by property
        name, put back in ID3v2 outputs. Vorbis comments name fields without regard to case, and
        TagLib writes them in upper case. */
    struct Id3Spelling
    {
        juce::String description, language;
    };

    std::map<juce::String, Id3Spelling> id3Spellings;

    /** What the input held and the output will not (binary ID3v2 frames, pictures over the limit,
        fields the output's format cannot hold), for one warning. */
    juce::StringArray notCarried;

    /** Reads the tags of the file open on `descriptor` (positioned reads: its offset is left alone),
        the very file whose audio is read. When they cannot be read (damaged, or over `readLimit`)
        there are none and `problem` says why; a format TagLib does not read simply has none.
        What describes the encode the input came from (its encoder's name and settings, iTunes'
        gapless and loudness data) is left out: the output is another encode. */
    static FileTags readFile (int descriptor, juce::String& problem);

    /** The same from bytes in memory (the fuzzer's path). */
    static FileTags readMemory (const void* data, size_t size, juce::String& problem);

    /** Drops the fields, and their ID3v2 spellings, whose property names match. */
    void dropFieldsIf (const std::function<bool (const juce::String&)>& matches);

    /** Drops what describes the input's loudness, not the output's: REPLAYGAIN_*, R128_TRACK_GAIN,
        R128_ALBUM_GAIN and iTunes' iTunNORM comment. */
    void dropLoudnessTags();

    /** Adds ReplayGain 2.0 tags as loudgain and rsgain write them: for Opus, R128_TRACK_GAIN (RFC
        7845: Q7.8 relative to -23 LUFS); otherwise REPLAYGAIN_TRACK_GAIN relative to -18 LUFS, "-3.21 dB",
        and REPLAYGAIN_TRACK_PEAK, the true peak as a linear factor with 6 decimals. */
    void addReplayGain (double integratedLufs, double truePeakDb, AudioFileWriter::Container container);

    /** Adds the album's tags beside the track's (after addReplayGain): R128_ALBUM_GAIN for Opus,
        otherwise REPLAYGAIN_ALBUM_GAIN and REPLAYGAIN_ALBUM_PEAK, of the set's loudness and its
        loudest true peak, written alike. */
    void addAlbumReplayGain (double albumLufs, double albumTruePeakDb, AudioFileWriter::Container container);

    /** M4A: iTunes' gapless data (iTunSMPB) of the encode written, for players that trim by it
        rather than by the edit list. */
    juce::String itunesGapless;

    /** iTunSMPB's text: the priming, the padding and the length, in hexadecimal among zeros. */
    static juce::String itunesGaplessText (juce::int64 priming, juce::int64 padding, juce::int64 length);

    /** FLAC: the WAVE channel mask of a layout other than FLAC's own for the count, written as
        WAVEFORMATEXTENSIBLE_CHANNEL_MASK (see AudioFileWriter::flacChannelMask); 0 for none. */
    juce::uint32 channelMask = 0;

    bool isEmpty() const noexcept { return fields.empty() && pictures.empty() && itunesGapless.isEmpty() && channelMask == 0; }

    /** Writes the tags into a finished file of that container, replacing any it holds; adds to
        `notCarried` what the format cannot hold. Fails when the file could not be rewritten. */
    juce::Result writeInto (const char* path, AudioFileWriter::Container container);

    /** The ReplayGain texts, for the tests as for the tags. */
    static juce::String replayGainText (double integratedLufs);
    static juce::String replayGainPeakText (double truePeakDb);
    static int r128GainQ78 (double integratedLufs);

    static constexpr size_t largestPicture = 16 << 20; // bytes
    static constexpr juce::int64 readLimit = 64 << 20; // bytes TagLib may read of one input
};
