// Tags and pictures from input to output: every text field and picture across each pair of formats,
// the input's loudness tags dropped, ReplayGain of the output on request, none with --no-tags, and
// tags that cannot be read never costing the audio. Inputs are tagged, and outputs read, through
// TagLib directly, not through the renderer's own class.

#include "RenderTestFiles.h"
#include "render/files/FileTags.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/privateframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace
{
using Fields = std::map<juce::String, juce::StringArray>;

// A picture in a form shared by all the formats under test, so that one read from a FLAC PICTURE
// block compares directly with one read from an ID3v2 APIC frame.
struct Picture
{
    juce::MemoryBlock data;
    juce::String mimeType, description;
    // FLAC took its picture type numbers from ID3v2's APIC (3 front cover, 4 back cover), so the
    // same int is cast to either library enum without a table.
    int type = 0;

    // Equality covers the bytes and everything said about them: a picture that arrives with its
    // MIME type, description or type changed counts as lost.
    bool operator== (const Picture& other) const
    {
        return data == other.data && mimeType == other.mimeType && description == other.description && type == other.type;
    }
};

// What tagsOf reads back from a file. Fields is a sorted map, so the order of fields in the file
// does not matter to a comparison; the order of the values in one field and of the pictures does.
struct Tags
{
    Fields fields;
    std::vector<Picture> pictures;
};

// Kept as an array, not a pointer, because libraryPictures takes its length with sizeof. The tests
// compare these bytes and never decode them.
const unsigned char redPixelPng[] { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
                                    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
                                    0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0xc9,
                                    0xfe, 0x92, 0xef, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82 };

// Asks TagLib for UTF-8 with the true argument; without it toCString gives Latin-1, and the
// title's characters beyond that set would be lost before the comparison.
juce::String fromTagLib (const TagLib::String& text)
{
    return juce::String::fromUTF8 (text.toCString (true));
}

// Names the encoding explicitly, because a TagLib::String made from a plain char pointer is taken
// as Latin-1 and would turn each accented letter into two characters.
TagLib::String toTagLib (const juce::String& text)
{
    return TagLib::String (text.toRawUTF8(), TagLib::String::UTF8);
}

// Passes the size along with the pointer, so picture data with zero bytes in it is copied whole.
TagLib::ByteVector bytesOf (const juce::MemoryBlock& block)
{
    return TagLib::ByteVector (static_cast<const char*> (block.getData()), (unsigned int) block.getSize());
}

// What a music library holds: a field of each common kind, several values in one, text beyond
// ASCII, a field of its own, and the input's loudness, which must not survive.
Fields libraryFields()
{
    // The loudness fields are not in this map but in staleLoudnessFields. That lets a test merge
    // both into the input and use this map alone as what the output must hold.
    return {
        { "TITLE", { juce::String::fromUTF8 ("Caf\xc3\xa9 \xe2\x80\x93 \xe6\x9d\xb1\xe4\xba\xac") } },
        { "ARTIST", { "One", "Two" } },
        { "ALBUM", { "Album" } },
        { "ALBUMARTIST", { "Various" } },
        { "TRACKNUMBER", { "3/12" } },
        { "DISCNUMBER", { "1/2" } },
        { "DATE", { "2024-05-01" } },
        { "GENRE", { "Rock" } },
        { "COMPOSER", { juce::String::fromUTF8 ("Dvo\xc5\x99\xc3\xa1k") } },
        { "COMMENT", { "limited" } },
        { "ISRC", { "USRC17607839" } },
        { "CORVANE_TEST", { "kept" } },
    };
}

// Loudness figures in both families, ReplayGain's and Opus's R128, for track and album. They are
// true of the input only, so any of them found unchanged in an output was copied instead of
// measured or dropped.
Fields staleLoudnessFields()
{
    return { { "REPLAYGAIN_TRACK_GAIN", { "-7.03 dB" } }, { "REPLAYGAIN_TRACK_PEAK", { "0.987654" } },
             { "REPLAYGAIN_ALBUM_GAIN", { "-6.50 dB" } }, { "R128_TRACK_GAIN", { "-1200" } }, { "R128_ALBUM_GAIN", { "-1100" } } };
}

std::vector<Picture> libraryPictures()
{
    Picture front { juce::MemoryBlock (redPixelPng, sizeof (redPixelPng)), "image/png", "Front", 3 };
    // The length 18 is 16 letters and spaces plus the bytes 0x00 and 0xff; measured as a C string
    // the data would end at 16. The description is split in two literals because a hex escape
    // takes every hex digit that follows, and the c of the second part would be read into 0xbc.
    Picture back { juce::MemoryBlock ("back cover bytes\0\xff", 18), "image/jpeg", juce::String::fromUTF8 ("R\xc3\xbc" "ckseite"), 4 };
    return { front, back };
}

// Gathers the values of a field into one list under one key, so that ARTIST with One and Two
// reaches the tag as a field of two values and not as two competing fields.
TagLib::PropertyMap propertyMapOf (const Fields& fields)
{
    TagLib::PropertyMap map;
    for (const auto& [key, values] : fields)
    {
        TagLib::StringList list;
        for (const auto& value : values)
            list.append (toTagLib (value));
        map.insert (toTagLib (key), list);
    }
    return map;
}

// The way back from propertyMapOf. An entry is made when its first value is added, so a key that
// TagLib reports with no values does not appear in the result at all.
Fields fieldsOf (const TagLib::PropertyMap& map)
{
    Fields fields;
    for (const auto& [key, values] : map)
        for (const auto& value : values)
            fields[fromTagLib (key)].add (fromTagLib (value));
    return fields;
}

// Returns a bare pointer for addPicture, which takes ownership in both the FLAC file and the Xiph
// comment. The result must be handed over exactly once and not deleted by the caller.
TagLib::FLAC::Picture* flacPicture (const Picture& picture)
{
    auto* result = new TagLib::FLAC::Picture();
    result->setData (bytesOf (picture.data));
    result->setMimeType (toTagLib (picture.mimeType));
    result->setDescription (toTagLib (picture.description));
    result->setType ((TagLib::FLAC::Picture::Type) picture.type);
    return result;
}

// Adds the picture as an APIC frame; the tag owns the frame from addFrame on and deletes it with
// itself.
void addApic (TagLib::ID3v2::Tag& tag, const Picture& picture)
{
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
    // Applies to the description, which has an umlaut in libraryPictures. UTF-8 text exists only
    // from ID3v2.4 on, the version the MP3 branch of tag() saves.
    frame->setTextEncoding (TagLib::String::UTF8);
    frame->setPicture (bytesOf (picture.data));
    frame->setMimeType (toTagLib (picture.mimeType));
    frame->setDescription (toTagLib (picture.description));
    frame->setType ((TagLib::ID3v2::AttachedPictureFrame::Type) picture.type);
    tag.addFrame (frame);
}

Picture pictureOf (const TagLib::FLAC::Picture& picture)
{
    return { juce::MemoryBlock (picture.data().data(), picture.data().size()), fromTagLib (picture.mimeType()),
             fromTagLib (picture.description()), (int) picture.type() };
}

Picture pictureOf (const TagLib::ID3v2::AttachedPictureFrame& frame)
{
    return { juce::MemoryBlock (frame.picture().data(), frame.picture().size()), fromTagLib (frame.mimeType()),
             fromTagLib (frame.description()), (int) frame.type() };
}

// Collects the pictures in the order of their frames. The cast is to a reference, so an APIC frame
// that TagLib parsed as some other class throws and fails the test instead of being skipped
// unnoticed.
std::vector<Picture> apicsOf (const TagLib::ID3v2::Tag& tag)
{
    std::vector<Picture> pictures;
    for (const auto* frame : tag.frameList ("APIC"))
        pictures.push_back (pictureOf (dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame&> (*frame)));
    return pictures;
}

// Tags a test file as a tagger would: Vorbis comments and PICTURE blocks, ID3v2.4 with APIC frames,
// a WAV's ID3v2 chunk with RIFF INFO.
void tag (const juce::File& file, const Fields& fields, const std::vector<Picture>& pictures)
{
    // getFullPathName returns a reference to the File's own string, so this pointer stays valid
    // for as long as the caller's file does.
    const auto path = file.getFullPathName().toRawUTF8();
    const auto map = propertyMapOf (fields);

    if (file.hasFileExtension (".flac"))
    {
        // The false here, as in the other TagLib files opened below, skips reading the audio
        // properties; only the tags are of interest.
        TagLib::FLAC::File tagged (path, TagLib::ID3v2::FrameFactory::instance(), false);
        // The true creates a Vorbis comment if the file has none, so the result is not null.
        // setProperties replaces the fields that were there with those of the map.
        tagged.xiphComment (true)->setProperties (map);
        for (const auto& picture : pictures)
            tagged.addPicture (flacPicture (picture));
        // A failed ASSERT in a helper leaves only the helper. The calling test is marked as failed
        // but runs on, so a later mismatch there may be just the consequence of a save that failed
        // here.
        ASSERT_TRUE (tagged.save());
    }
    else if (file.hasFileExtension (".opus"))
    {
        TagLib::Ogg::Opus::File tagged (path, false);
        tagged.tag()->setProperties (map);
        for (const auto& picture : pictures)
            tagged.tag()->addPicture (flacPicture (picture));
        ASSERT_TRUE (tagged.save());
    }
    else if (file.hasFileExtension (".mp3"))
    {
        TagLib::MPEG::File tagged (path, TagLib::ID3v2::FrameFactory::instance(), false);
        tagged.ID3v2Tag (true)->setProperties (map);
        for (const auto& picture : pictures)
            addApic (*tagged.ID3v2Tag(), picture);
        // Saves ID3v2 alone: StripOthers removes any ID3v1 or APE tag, and DoNotDuplicate keeps
        // TagLib from copying the fields into a new ID3v1 tag. Version 4 lets one text frame hold
        // several values and a full date.
        ASSERT_TRUE (tagged.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate));
    }
    else
    {
        TagLib::RIFF::WAV::File tagged (path, false);
        tagged.ID3v2Tag()->setProperties (map);
        // Deliberately unlike the TITLE that libraryFields gives the ID3v2 chunk: if the renderer
        // took the title from INFO, the comparison of fields would show it.
        tagged.InfoTag()->setTitle ("Info title");
        for (const auto& picture : pictures)
            addApic (*tagged.ID3v2Tag(), picture);
        ASSERT_TRUE (tagged.save());
    }
}

// Reads fields through TagLib's common property interface and pictures by the format's own class,
// since each format stores them differently. Everything is copied into the result, because the
// file and the pictures it owns go away with ref.
Tags tagsOf (const juce::File& file)
{
    const auto path = file.getFullPathName().toRawUTF8();
    Tags tags;
    TagLib::FileRef ref (path, false);

    // A file that TagLib cannot open gives empty Tags, the same as a file without tags.
    if (ref.isNull())
        return tags;

    tags.fields = fieldsOf (ref.file()->properties());

    // At most one of these casts succeeds, as ref holds a file of one concrete class; the others
    // give null and are passed over.
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*> (ref.file()))
        for (const auto* picture : flac->pictureList())
            tags.pictures.push_back (pictureOf (*picture));

    if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*> (ref.file()))
        for (const auto* picture : opus->tag()->pictureList())
            tags.pictures.push_back (pictureOf (*picture));

    if (auto* mp3 = dynamic_cast<TagLib::MPEG::File*> (ref.file()); mp3 != nullptr && mp3->hasID3v2Tag())
        tags.pictures = apicsOf (*mp3->ID3v2Tag());

    // A WAV file object hands out an ID3v2 tag even when the file on disk has none, so the
    // presence of the chunk has to be asked for separately.
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*> (ref.file()); wav != nullptr && wav->hasID3v2Tag())
        tags.pictures = apicsOf (*wav->ID3v2Tag());

    return tags;
}

juce::AudioBuffer<float> bursts (int numSamples)
{
    return testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, numSamples, 48000.0);
}

// Decodes both files and demands identical samples, without a tolerance. The sizes are asserted
// first, as the loops would otherwise read past the end of the shorter buffer. It stops at the
// first difference, so a failure prints one line and not thousands.
void expectSameAudio (const juce::File& expected, const juce::File& actual, const juce::String& description)
{
    const auto wanted = rendertest::readAudio (expected).audio;
    const auto got = rendertest::readAudio (actual).audio;
    ASSERT_EQ (got.getNumSamples(), wanted.getNumSamples()) << description;
    ASSERT_EQ (got.getNumChannels(), wanted.getNumChannels()) << description;

    for (int channel = 0; channel < got.getNumChannels(); ++channel)
        for (int i = 0; i < got.getNumSamples(); ++i)
            if (! juce::exactlyEqual (got.getSample (channel, i), wanted.getSample (channel, i)))
                FAIL() << description << ": sample " << i << " of channel " << channel << " differs";
}

// Every input is rendered to every format twice, once tagged and once untagged. The tagged render
// is checked for its tags, the untagged one serves as the reference for the audio, so neither the
// tagging nor the carrying may change a sample.
TEST (RenderTags, EveryFieldAndPictureCrossesEachPairOfFormats)
{
    struct Input
    {
        const char* format;
        double sampleRate; // 44.1 kHz: Opus output is resampled
    };

    const Input inputs[] { { "flac", 48000.0 }, { "mp3", 48000.0 }, { "opus", 48000.0 }, { "wav", 48000.0 }, { "flac", 44100.0 } };
    const char* formats[] { "flac", "mp3", "opus", "wav" };
    rendertest::Folder folder;
    auto allFields = libraryFields();
    // merge adds only keys the map does not have yet; the two sets share none, so the input ends
    // up with all of both.
    allFields.merge (staleLoudnessFields());

    for (const auto& [inputFormat, sampleRate] : inputs)
    {
        // The rate is part of the name, as in flac-44100, because two of the inputs are FLAC in
        // the same folder and the second would otherwise overwrite the first.
        const auto name = juce::String (inputFormat) + "-" + juce::String ((int) sampleRate);
        const auto untagged = folder / ("untagged-" + name + "." + inputFormat);
        const auto tagged = folder / ("tagged-" + name + "." + inputFormat);
        rendertest::writeAudio (untagged, testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, 30000, sampleRate), sampleRate, 16, false);
        // The tagged input is a copy of the finished file, not a second encode, so the two inputs
        // differ in their tags alone.
        ASSERT_TRUE (untagged.copyFileTo (tagged));
        tag (tagged, allFields, libraryPictures());

        for (const auto* outputFormat : formats)
        {
            const auto description = name + " -> " + outputFormat;
            const auto output = folder / (name + "-tagged-out." + outputFormat);
            const auto reference = folder / (name + "-untagged-out." + outputFormat);

            const auto outcome = rendertest::render (tagged, output, rendertest::optionsFor ({}));
            ASSERT_TRUE (outcome.ok) << description << ": " << outcome.cause;
            ASSERT_TRUE (rendertest::render (untagged, reference, rendertest::optionsFor ({})).ok) << description;

            // Only the lossy formats' clipping warning: everything was carried.
            for (const auto& warning : outcome.warnings)
                EXPECT_TRUE (warning.contains ("decoders can clip")) << description << ": " << warning;

            const auto read = tagsOf (output);
            // Compared with libraryFields, not with the allFields the input was given: the map
            // must match exactly, so a loudness field that got through fails here just as a
            // missing title does.
            EXPECT_EQ (read.fields, libraryFields()) << description;
            EXPECT_TRUE (read.pictures == libraryPictures()) << description << ": " << read.pictures.size() << " pictures";

            // The audio is what it was before tags existed (MP3: its gapless length too).
            expectSameAudio (reference, output, description);

            if (juce::String (outputFormat) == "wav")
            {
                TagLib::RIFF::WAV::File wav (output.getFullPathName().toRawUTF8(), false);
                // For the WAV input this also shows that the INFO title written by tag() is not
                // passed through as a chunk of its own.
                EXPECT_FALSE (wav.hasInfoTag()) << description << ": RIFF INFO cannot hold every field, so there is none";
            }
        }
    }
}

// ffmpeg reads a WAV's RIFF INFO and drops its ID3v2 chunk whenever INFO holds anything, so an
// INFO with only some of the fields would hide the rest from every ffmpeg-based reader.
TEST (RenderTags, RiffInfoInAWavHoldsEveryFieldOrIsLeftOut)
{
    struct Case
    {
        const char* name;
        Fields fields;
        // Whether the output is expected to have an INFO list at all.
        bool info;
    };

    // The first case fits INFO completely. Each of the others changes one thing that rules INFO
    // out: a character beyond ASCII, a field it has no place for, or a second value in one field.
    const Case cases[] {
        { "ascii", { { "TITLE", { "Song" } }, { "ARTIST", { "Band" } }, { "ALBUM", { "Album" } }, { "GENRE", { "Rock" } } }, true },
        { "accented artist", { { "TITLE", { "Song" } }, { "ARTIST", { juce::String::fromUTF8 ("Bj\xc3\xb6rk") } } }, false },
        { "a field INFO lacks", { { "TITLE", { "Song" } }, { "ARTIST", { "Band" } }, { "COMPOSER", { "Someone" } } }, false },
        { "two artists", { { "TITLE", { "Song" } }, { "ARTIST", { "One", "Two" } } }, false },
    };

    rendertest::Folder folder;

    for (const auto& testCase : cases)
    {
        const auto input = folder / (juce::String (testCase.name) + ".flac");
        const auto output = folder / (juce::String (testCase.name) + ".wav");
        rendertest::writeAudio (input, bursts (30000), 48000.0, 16, false);
        tag (input, testCase.fields, {});

        const auto outcome = rendertest::render (input, output, rendertest::optionsFor ({}));
        ASSERT_TRUE (outcome.ok) << testCase.name << ": " << outcome.cause;
        EXPECT_EQ (tagsOf (output).fields, testCase.fields) << testCase.name;

        TagLib::RIFF::WAV::File wav (output.getFullPathName().toRawUTF8(), false);
        // The ID3v2 chunk must be there in every case, also when INFO holds all the fields, and
        // line for line equal to the input; INFO is only ever an addition to it.
        ASSERT_TRUE (wav.hasID3v2Tag()) << testCase.name;
        EXPECT_EQ (fieldsOf (wav.ID3v2Tag()->properties()), testCase.fields) << testCase.name;
        EXPECT_EQ (wav.hasInfoTag(), testCase.info) << testCase.name;

        if (wav.hasInfoTag())
        {
            EXPECT_EQ (fieldsOf (wav.InfoTag()->properties()), testCase.fields) << testCase.name << ": INFO alone";
        }
    }
}

// Renders one input, itself tagged with old figures, to several outputs and recomputes each tag
// from the loudness the render reports for its output. Opus is checked for its R128 form and
// leaves the loop early; the other formats are checked for ReplayGain's.
TEST (RenderTags, ReplayGainTagsAreTheOutputsMeasuredFigures)
{
    struct Case
    {
        const char* output;
        float outputGainDb; // a quiet output has a positive gain
    };

    // Opus and the others each get a case at -20 dB, so that both signs of the gain are written
    // and parsed in both forms.
    const Case cases[] { { "out.flac", 0.0f }, { "out.mp3", 0.0f }, { "out.wav", -20.0f }, { "out.opus", 0.0f }, { "quiet.opus", -20.0f } };
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.flac", bursts (96000), 48000.0, 16, false);
    tag (folder / "in.flac", staleLoudnessFields(), {});

    for (const auto& testCase : cases)
    {
        auto options = rendertest::optionsFor ({ "--replaygain" });
        options.outputGainDb = testCase.outputGainDb;
        const auto outcome = rendertest::render (folder / "in.flac", folder / testCase.output, options);
        ASSERT_TRUE (outcome.ok) << testCase.output << ": " << outcome.cause;

        const auto fields = tagsOf (folder / testCase.output).fields;
        const auto integrated = outcome.stats.outputLoudness.integratedLufs;
        ASSERT_TRUE (std::isfinite (integrated));

        // A missing field gives an empty string and a doubled one gives its values joined by a
        // bar. Neither matches the patterns below, so both are reported as a wrong form and need
        // no check of their own.
        const auto valueOf = [&] (const char* key) { return fields.count (key) != 0 ? fields.at (key).joinIntoString ("|") : juce::String(); };

        if ((folder / testCase.output).hasFileExtension (".opus"))
        {
            // RFC 7845: a whole number of 1/256 dB to -23 LUFS, nothing else of loudness.
            const auto text = valueOf ("R128_TRACK_GAIN");
            EXPECT_TRUE (std::regex_match (text.toStdString(), std::regex ("-?[0-9]+"))) << text;
            // The tolerance is half a step of 1/256 dB, the most that rounding to the nearest step
            // can be off. An output at -10 LUFS needs -13 dB, which is written as -3328.
            EXPECT_NEAR (text.getIntValue() / 256.0, -23.0 - integrated, 0.5 / 256.0) << testCase.output;
            EXPECT_EQ (fields.count ("R128_ALBUM_GAIN") + fields.count ("REPLAYGAIN_TRACK_GAIN") + fields.count ("REPLAYGAIN_ALBUM_GAIN"), 0u);

            // The header's output gain (OpusHead bytes 16-17, the first page's packet at byte 28) stays 0.
            juce::MemoryBlock head;
            ASSERT_TRUE ((folder / testCase.output).loadFileAsData (head));
            ASSERT_EQ (juce::String (static_cast<const char*> (head.getData()) + 28, 8), "OpusHead");
            // 28 + 16 = 44 is where the 16-bit gain begins. A player applies it in addition to
            // R128_TRACK_GAIN, so with any other value here the tag would no longer lead to -23
            // LUFS.
            EXPECT_EQ (head[44], 0);
            EXPECT_EQ (head[45], 0);
            continue;
        }

        // loudgain's form: "-3.21 dB" to -18 LUFS, and the true peak as a factor with 6 decimals.
        const auto gain = valueOf ("REPLAYGAIN_TRACK_GAIN");
        const auto peak = valueOf ("REPLAYGAIN_TRACK_PEAK");
        EXPECT_TRUE (std::regex_match (gain.toStdString(), std::regex ("-?[0-9]+\\.[0-9]{2} dB"))) << gain;
        EXPECT_TRUE (std::regex_match (peak.toStdString(), std::regex ("[0-9]+\\.[0-9]{6}"))) << peak;
        // Half of the last printed digit, plus a little for floating-point error. An output at -10
        // LUFS is tagged -8.00 dB; getDoubleValue reads the number and stops at the unit.
        EXPECT_NEAR (gain.getDoubleValue(), -18.0 - integrated, 0.005 + 1e-9) << testCase.output;
        // A true peak of -1 dB is the factor 10^(-1/20), written as 0.891251; the tolerance is
        // half of the sixth decimal.
        EXPECT_NEAR (peak.getDoubleValue(), std::pow (10.0, outcome.stats.outputLoudness.truePeakDb / 20.0), 0.5e-6 + 1e-12) << testCase.output;
        // Ties the sign to the case: the output turned down by 20 dB must be below -18 LUFS and
        // get a positive gain, the others must not.
        EXPECT_EQ (testCase.outputGainDb < 0.0f, gain.getDoubleValue() > 0.0) << gain;
        // The input carried all of these, so a count of zero shows both that its album figures
        // were dropped and that the R128 form stays out of files other than Opus.
        EXPECT_EQ (fields.count ("REPLAYGAIN_ALBUM_GAIN") + fields.count ("R128_TRACK_GAIN") + fields.count ("R128_ALBUM_GAIN"), 0u) << testCase.output;
    }
}

// Compares whole files and not just their tags: with --no-tags not even an empty tag or some
// padding may tell that the input had any.
TEST (RenderTags, NoTagsWritesTheSameFileAsAnUntaggedInput)
{
    rendertest::Folder folder;
    const auto audio = bursts (30000);
    rendertest::writeAudio (folder / "untagged.flac", audio, 48000.0, 16, false);
    ASSERT_TRUE ((folder / "untagged.flac").copyFileTo (folder / "tagged.flac"));
    tag (folder / "tagged.flac", libraryFields(), libraryPictures());

    for (const auto* extension : { ".flac", ".mp3", ".opus", ".wav" })
    {
        const auto fromTagged = folder / (juce::String ("no-tags") + extension);
        const auto fromUntagged = folder / (juce::String ("plain") + extension);
        ASSERT_TRUE (rendertest::render (folder / "tagged.flac", fromTagged, rendertest::optionsFor ({ "--no-tags" })).ok) << extension;
        ASSERT_TRUE (rendertest::render (folder / "untagged.flac", fromUntagged, rendertest::optionsFor ({})).ok) << extension;
        EXPECT_TRUE (tagsOf (fromTagged).fields.empty() && tagsOf (fromTagged).pictures.empty()) << extension;

        // An Ogg stream's serial number is drawn at random: Opus files of the same audio differ there.
        if (fromTagged.hasFileExtension (".opus"))
            expectSameAudio (fromUntagged, fromTagged, extension);
        else
            EXPECT_TRUE (fromTagged.hasIdenticalContentTo (fromUntagged)) << extension;
    }
}

// Cancels in the middle of a render with tags and ReplayGain both in play, then checks that
// neither the output nor any temporary file is left beside the input.
TEST (RenderTags, AnInterruptedRenderOfATaggedFileLeavesNothing)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.flac", bursts (200000), 48000.0, 16, false);
    tag (folder / "in.flac", libraryFields(), libraryPictures());

    std::atomic<bool> cancel { false };
    const auto options = rendertest::optionsFor ({ "--replaygain" });
    const LimiterSettings settings;
    auto pieces = 0;
    // The flag becomes true at the second progress call and would be set back to false by a third,
    // so the render has to notice it before it reports again.
    const auto outcome = FileRenderer (rendertest::settingsFor (options, rendertest::pathOf (folder / "out.mp3")), settings).render ({ rendertest::pathOf (folder / "in.flac"), rendertest::pathOf (folder / "out.mp3"), "in.flac", "out.mp3" }, cancel,
                                                                  [&] (juce::int64, juce::int64, double) { cancel = ++pieces == 2; });
    EXPECT_FALSE (outcome.ok);
    EXPECT_TRUE (outcome.cause.contains ("interrupted")) << outcome.cause;
    EXPECT_EQ (folder.names(), juce::StringArray ("in.flac"));
}

// A FLAC whose metadata holds a block TagLib refuses (zero bytes long, of a reserved type) that
// the FLAC decoder skips.
void damageMetadata (const juce::File& flac)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (flac.loadFileAsData (bytes));
    // Bytes 0 to 3 are the fLaC marker and byte 4 starts the first block's header: its top bit
    // marks the last block, the lower seven give the type, and 0 is STREAMINFO.
    ASSERT_EQ (bytes[4] & 0x7f, 0); // STREAMINFO, 34 bytes, first
    // A complete block header: type 7 with the last-block bit clear, then a 24-bit length of 0. As
    // it says that more blocks follow, the file must already have some after STREAMINFO; tag() has
    // added them.
    const char reserved[] { 7, 0, 0, 0 };
    // Offset 42, just behind the marker, the STREAMINFO header and its 34 bytes. STREAMINFO has to
    // stay the first block, or the decoder would refuse the file too.
    bytes.insert (reserved, sizeof (reserved), 4 + 4 + 34);
    ASSERT_TRUE (flac.replaceWithData (bytes.getData(), bytes.getSize()));
}

// A WAV with a RIFF INFO list larger than the tag reader may hold.
void appendHugeInfoList (const juce::File& wav)
{
    // One MiB over the limit. Derived from the constant so that the list stays too large if the
    // limit is moved; the expected warning spells out its 64 MiB and would need changing.
    constexpr auto listSize = (int) FileTags::readLimit + (1 << 20);
    juce::MemoryOutputStream chunk;
    chunk.write ("LIST", 4);
    // The chunk size counts the four letters of INFO as well as the zeros after them, but not the
    // LIST id or the size field itself. writeInt writes little-endian, as RIFF wants.
    chunk.writeInt (4 + listSize);
    chunk.write ("INFO", 4);
    chunk.writeRepeatedByte (0, (size_t) listSize);

    juce::MemoryBlock bytes;
    ASSERT_TRUE (wav.loadFileAsData (bytes));
    bytes.append (chunk.getData(), chunk.getDataSize());
    // The RIFF header's size is that of the file less the 8 bytes of the id and the size field. It
    // must be brought up to date, or the appended chunk would lie outside the RIFF form and a
    // reader could stop before it.
    const auto riffSize = (juce::uint32) bytes.getSize() - 8;
    bytes.copyFrom (&riffSize, 4, 4);
    ASSERT_TRUE (wav.replaceWithData (bytes.getData(), bytes.getSize()));
}

TEST (RenderTags, TagsThatCannotBeReadCostNothingButAWarning)
{
    struct Case
    {
        const char* input;
        // Makes the tags unreadable in place and leaves the audio as it was; called after tag(),
        // since TagLib has to be able to save the file first.
        void (*damage) (const juce::File&);
        const char* warning;
    };

    const Case cases[] {
        { "damaged.flac", damageMetadata, "the tags of damaged.flac could not be read; none are carried" },
        { "huge.wav", appendHugeInfoList, "the tags of huge.wav take more than 64 MiB; none are carried" },
    };

    for (const auto& testCase : cases)
    {
        rendertest::Folder folder;
        const auto input = folder / testCase.input;
        // getFileExtension includes the dot, which substring (1) takes off again: damaged.flac
        // gets clean.flac beside it.
        const auto clean = folder / ("clean." + input.getFileExtension().substring (1));
        rendertest::writeAudio (clean, bursts (30000), 48000.0, 16, false);
        ASSERT_TRUE (clean.copyFileTo (input));
        tag (input, libraryFields(), libraryPictures());
        testCase.damage (input);

        const auto outcome = rendertest::render (input, folder / "out.flac", rendertest::optionsFor ({}));
        ASSERT_TRUE (outcome.ok) << testCase.input << ": " << outcome.cause;
        // The whole list is compared, so the one warning must be worded exactly so and no other
        // may come with it.
        EXPECT_EQ (outcome.warnings, juce::StringArray (testCase.warning)) << testCase.input;
        EXPECT_TRUE (tagsOf (folder / "out.flac").fields.empty()) << testCase.input;

        ASSERT_TRUE (rendertest::render (clean, folder / "clean-out.flac", rendertest::optionsFor ({})).ok);
        // The reference is rendered from the untagged copy, which shows that the failure to read
        // the tags left every sample alone.
        expectSameAudio (folder / "clean-out.flac", folder / "out.flac", testCase.input);
    }
}

TEST (RenderTags, WhatTheOutputCannotHoldIsNamedInOneWarning)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.mp3", bursts (30000), 48000.0);
    tag (folder / "in.mp3", libraryFields(), libraryPictures());

    // A picture over 16 MiB, and a binary frame that has no text form.
    {
        // A scope of its own, so that TagLib has closed the file before the renderer opens it.
        TagLib::MPEG::File file ((folder / "in.mp3").getFullPathName().toRawUTF8(), TagLib::ID3v2::FrameFactory::instance(), false);
        // 17 << 20 is 17,825,792 bytes, the 17.0 MiB the warning names; the true fills them with
        // zeros.
        addApic (*file.ID3v2Tag(), { juce::MemoryBlock (17 << 20, true), "image/png", "huge", 0 });
        auto* priv = new TagLib::ID3v2::PrivateFrame();
        priv->setOwner ("owner");
        priv->setData (TagLib::ByteVector ("\x01\x02", 2));
        file.ID3v2Tag()->addFrame (priv);
        ASSERT_TRUE (file.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate));
    }

    const auto outcome = rendertest::render (folder / "in.mp3", folder / "out.flac", rendertest::optionsFor ({}));
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    // Two things are left behind, the picture and the PRIV frame, but they must share a single
    // warning.
    ASSERT_EQ (outcome.warnings.size(), 1) << outcome.warnings.joinIntoString ("\n");
    EXPECT_TRUE (outcome.warnings[0].startsWith ("not carried from in.mp3: ")) << outcome.warnings[0];
    EXPECT_TRUE (outcome.warnings[0].contains ("PRIV")) << outcome.warnings[0];
    EXPECT_TRUE (outcome.warnings[0].contains ("a picture of 17.0 MiB (over 16 MiB)")) << outcome.warnings[0];

    const auto read = tagsOf (folder / "out.flac");
    EXPECT_EQ (read.fields, libraryFields());
    // The oversized picture is dropped by itself: the two ordinary ones still arrive, in their
    // order.
    EXPECT_TRUE (read.pictures == libraryPictures()) << read.pictures.size() << " pictures";
}
// A constant-bit-rate MP3 without a Xing/Info frame has only an estimate of its length, from its
// size; the padding of an ID3v2 tag in front must not make that estimate a promise it breaks.
TEST (RenderTags, AnId3v2TagInFrontOfAnMp3WithoutInfoFrameIsNotTruncation)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "source.wav", bursts (48000), 48000.0);
    ASSERT_TRUE (rendertest::render (folder / "source.wav", folder / "lame.mp3", rendertest::optionsFor ({})).ok);

    // The Info frame is the first: off with it, by the length its MPEG-1 Layer III header gives.
    juce::MemoryBlock bytes;
    ASSERT_TRUE ((folder / "lame.mp3").loadFileAsData (bytes));
    const auto* data = static_cast<const unsigned char*> (bytes.getData());
    const char infoTag[] { 'I', 'n', 'f', 'o' };
    // search returns data + 64 when it finds nothing, so the difference is then 64 and the check
    // fails. The encoder's Info frame is thus known to be in front before anything is cut off.
    ASSERT_LT (std::search (data, data + 64, infoTag, infoTag + 4) - data, 64);
    // A sync of 0xff 0xfa or 0xfb; the mask leaves out the lowest bit, which only says whether a
    // checksum follows. The tables and the factor below hold for this version and layer alone. It
    // also shows that no ID3v2 tag precedes the frame.
    ASSERT_TRUE (data[0] == 0xff && (data[1] & 0xfe) == 0xfa); // MPEG-1 Layer III
    const int kbps[] { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
    const int rates[] { 44100, 48000, 32000 };
    // A frame holds 1152 samples, hence 144 bytes per unit of bit rate over sample rate, and one
    // more byte if the padding bit is set. A third header byte of 0x94 gives index 9 (128 kbps)
    // and index 1 (48000 Hz): 144000 * 128 / 48000 = 384 bytes.
    const auto next = (size_t) (144000 * kbps[data[2] >> 4] / rates[(data[2] >> 2) & 3] + ((data[2] >> 1) & 1));
    // data points into this block and must not be used after the removal; everything needed from
    // it has been read by now.
    bytes.removeSection (0, next);
    ASSERT_TRUE ((folder / "plain.mp3").replaceWithData (bytes.getData(), bytes.getSize()));
    ASSERT_TRUE ((folder / "plain.mp3").copyFileTo (folder / "tagged.mp3"));
    tag (folder / "tagged.mp3", libraryFields(), libraryPictures());

    LimiterSettings passThrough;
    passThrough.mix = 0.0f;
    const auto plain = rendertest::render (folder / "plain.mp3", folder / "plain.wav", rendertest::optionsFor ({}), passThrough);
    ASSERT_TRUE (plain.ok) << plain.subject << ": " << plain.cause;
    const auto outcome = rendertest::render (folder / "tagged.mp3", folder / "tagged.wav", rendertest::optionsFor ({}), passThrough);
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    // The sizes are compared too, so audio cut short or filled up because of a length guessed from
    // the larger file would fail here.
    expectSameAudio (folder / "plain.wav", folder / "tagged.wav", "tagged.mp3");
    EXPECT_EQ (tagsOf (folder / "tagged.wav").fields, libraryFields());
}
} // namespace

namespace
{
// An MP3 as an encoder and iTunes leave it: the encode's gapless data and loudness in COMM frames,
// the encoder's name and settings, a TXXX of the tagger's own spelling and a COMM in English.
void tagAsAnEncoderLeavesIt (const juce::File& mp3)
{
    TagLib::MPEG::File file (mp3.getFullPathName().toRawUTF8(), TagLib::ID3v2::FrameFactory::instance(), false);
    auto& tag = *file.ID3v2Tag (true);
    // Comes before the frames are added, since setProperties removes text fields that its map does
    // not name. TagLib stores ENCODING as a TSSE frame and ENCODEDBY as TENC, the two looked for
    // in the output at the end.
    tag.setProperties (propertyMapOf ({ { "TITLE", { "Title" } }, { "ENCODING", { "LAME 3.100 -V2" } }, { "ENCODEDBY", { "iTunes 12.9" } } }));

    // Adds a COMM frame directly, because the property map has no place for a language. The tag
    // takes ownership of the frame.
    const auto addComment = [&tag] (const char* language, const char* description, const char* text)
    {
        auto* frame = new TagLib::ID3v2::CommentsFrame (TagLib::String::UTF8);
        frame->setLanguage (language);
        frame->setDescription (description);
        frame->setText (text);
        tag.addFrame (frame);
    };

    addComment ("eng", "iTunSMPB", " 00000000 00000210 000003C4 0000000000039B2C");
    addComment ("eng", "iTunNORM", " 0000034A 00000359 00001F5B");
    // A comment without a description is the plain COMMENT to TagLib; one with a description
    // becomes COMMENT: and that description in upper case, as with Notiz below.
    addComment ("eng", "", "An English comment");
    addComment ("deu", "Notiz", "Eine Notiz");

    // TagLib knows the second description and translates it to MUSICBRAINZ_ALBUMID; the first it
    // does not know and only turns to upper case. The test covers both ways.
    for (const auto& [description, text] : { std::pair { "My Mixed Case", "mixed" }, std::pair { "MusicBrainz Album Id", "0f1e" } })
    {
        auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame (TagLib::String::UTF8);
        frame->setDescription (description);
        frame->setText (text);
        tag.addFrame (frame);
    }

    ASSERT_TRUE (file.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate));
}

// Gives the ID3v2 tag of the two formats that have one, and null for FLAC and Opus, whose outputs
// then skip the checks of single frames. The tag belongs to the file and must not outlive it.
const TagLib::ID3v2::Tag* id3v2Of (TagLib::File& file)
{
    if (auto* mp3 = dynamic_cast<TagLib::MPEG::File*> (&file))
        return mp3->ID3v2Tag();

    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*> (&file))
        return wav->ID3v2Tag();

    return nullptr;
}

TEST (RenderTags, TheOutputsTagsDescribeItNotTheEncodeItCameFrom)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.mp3", bursts (30000), 48000.0);
    tagAsAnEncoderLeavesIt (folder / "in.mp3");

    for (const auto* format : { "flac", "mp3", "opus", "wav" })
    {
        const auto output = folder / (juce::String ("out.") + format);
        const auto outcome = rendertest::render (folder / "in.mp3", output, rendertest::optionsFor ({}));
        ASSERT_TRUE (outcome.ok) << format << ": " << outcome.cause;

        // Only the fields of the music, under TagLib's names: in Vorbis comments, which are named
        // without regard to case, a TXXX's description is upper case.
        const Fields expected { { "TITLE", { "Title" } }, { "COMMENT", { "An English comment" } }, { "COMMENT:NOTIZ", { "Eine Notiz" } },
                                { "MY MIXED CASE", { "mixed" } }, { "MUSICBRAINZ_ALBUMID", { "0f1e" } } };
        // An exact match, so the encoder's fields and the two comments about the encode must be
        // gone from every format, MP3 to MP3 included.
        EXPECT_EQ (tagsOf (output).fields, expected) << format;

        // In ID3v2 the descriptions as spelled, and each comment in its own language.
        TagLib::FileRef ref (output.getFullPathName().toRawUTF8(), false);
        ASSERT_FALSE (ref.isNull()) << format;

        if (const auto* tag = id3v2Of (*ref.file()))
        {
            std::map<juce::String, juce::String> descriptions, languages;

            for (const auto* frame : tag->frameList ("TXXX"))
            {
                const auto& text = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame&> (*frame);
                // Keyed by the upper-case form, with the spelling as written for the value: a
                // failure then shows a changed spelling under its key, not as one entry missing
                // and another too many.
                descriptions[fromTagLib (text.description()).toUpperCase()] = fromTagLib (text.description());
            }

            for (const auto* frame : tag->frameList ("COMM"))
            {
                const auto& comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame&> (*frame);
                // The language is three bytes without a terminating zero, so the length has to be
                // given.
                languages[fromTagLib (comment.description())] = juce::String (comment.language().data(), comment.language().size());
            }

            EXPECT_EQ (descriptions, (std::map<juce::String, juce::String> { { "MY MIXED CASE", "My Mixed Case" },
                                                                             { "MUSICBRAINZ ALBUM ID", "MusicBrainz Album Id" } })) << format;
            // The map must hold just these two, which also rules out the encode's comments as
            // frames, whatever the property interface shows.
            EXPECT_EQ (languages, (std::map<juce::String, juce::String> { { "", "eng" }, { "Notiz", "deu" } })) << format;
            EXPECT_TRUE (tag->frameList ("TSSE").isEmpty() && tag->frameList ("TENC").isEmpty()) << format;
        }
    }
}
} // namespace
