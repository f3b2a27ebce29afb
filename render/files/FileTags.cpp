/*
 * Carries tags and pictures from one audio file into another by way of a FileTags value, with
 * TagLib doing the parsing and the saving. Reading runs from readFile or readMemory through
 * readFrom, which caps the bytes read, to readTags, which picks one reader by signature; that
 * reader merges the file's tag blocks, fullest first, and a field already filled is kept. The
 * caller may then change the loudness fields before writeInto picks one writer. The TagLib writers
 * set fields and pictures, save, close the file and parse it again before reporting success. Both
 * directions note in notCarried what could not come along, so writing changes the FileTags too.
 */
#include "render/files/FileTags.h"

#include <taglib/aifffile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Passes reads on up to a total, so that no tag block, however large its header says it is, makes
// TagLib hold more than that in memory. Past it TagLib sees the file end, as in a truncated file.
class BoundedStream : public TagLib::IOStream
{
public:
    // Keeps a reference to the source, which must outlive this stream.
    BoundedStream (TagLib::IOStream& sourceIn, juce::int64 limitIn) : source (sourceIn), limit (limitIn) {}

    TagLib::FileName name() const override { return source.name(); }

    TagLib::ByteVector readBlock (unsigned long length) override
    {
        // A request is first cut to what the file still holds. TagLib asks for whole blocks near
        // the end of a file, and counting those in full would report the limit as exceeded for
        // bytes that do not exist. After a seek past the end the difference is negative, hence the
        // floor of 0.
        const auto left = juce::jmax (0L, source.length() - source.tell());
        auto wanted = (juce::int64) juce::jmin ((unsigned long) left, length);

        // With a limit of 100 and 90 bytes already read, a request for 20 sets the flag and yields
        // 10; the next one yields an empty block.
        if (bytesRead + wanted > limit)
        {
            exceeded = true;
            wanted = juce::jmax ((juce::int64) 0, limit - bytesRead);
        }

        auto block = source.readBlock ((unsigned long) wanted);
        // Counts what the source delivered, which may be less than was asked for.
        bytesRead += (juce::int64) block.size();
        return block;
    }

    // Only read through.
    void writeBlock (const TagLib::ByteVector&) override {}
    void insert (const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock (unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return source.isOpen(); }
    void seek (long offset, Position position) override { source.seek (offset, position); }
    void clear() override { source.clear(); }
    long tell() const override { return source.tell(); }
    long length() override { return source.length(); }
    void truncate (long) override {}

    // Stays set once a read was cut short. readFrom looks at it after parsing, since TagLib itself
    // cannot tell the cut from the end of the file.
    bool exceeded = false;

private:
    TagLib::IOStream& source;
    const juce::int64 limit;
    // Runs over the stream's whole life: seeking back does not lower it, and a region read twice
    // counts twice, as do the signature checks in readTags.
    juce::int64 bytesRead = 0;
};

// A file open for reading, read at positions of its own, so that the descriptor's offset, which
// the audio reader uses, stays where it is.
class DescriptorStream : public TagLib::IOStream
{
public:
    // Borrows the descriptor: nothing here closes it, and it must stay open as long as the stream
    // is read.
    explicit DescriptorStream (int descriptorIn) : descriptor (descriptorIn)
    {
        struct stat info {};

        // For a pipe, a device or a failed fstat the size stays -1, which isOpen() reports as not
        // open, so that readFrom gives up before any parsing.
        if (::fstat (descriptor, &info) == 0 && S_ISREG (info.st_mode))
            size = (long) info.st_size;
    }

    TagLib::FileName name() const override { return ""; }

    TagLib::ByteVector readBlock (unsigned long length) override
    {
        // A position past the end gives 0 here and so an empty block.
        const auto wanted = (unsigned int) juce::jmin ((long) length, juce::jmax (0L, size - position));
        TagLib::ByteVector block (wanted, 0);
        unsigned int done = 0;

        while (done < wanted)
        {
            // pread may return less than asked, so each turn goes on behind the bytes already
            // received.
            const auto got = ::pread (descriptor, block.data() + done, wanted - done, (off_t) (position + (long) done));

            if (got < 0 && errno == EINTR)
                continue;

            // 0 means the file ended before the size taken in the constructor, for instance
            // because it was shortened since; a negative value is a read error. Both end the block
            // at what has arrived.
            if (got <= 0)
                break;

            done += (unsigned int) got;
        }

        // The block was filled with zeros at its full length. Without this cut the unread rest
        // would reach TagLib as if it were file data.
        block.resize (done);
        position += (long) done;
        return block;
    }

    void writeBlock (const TagLib::ByteVector&) override {}
    void insert (const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock (unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return size >= 0; }

    void seek (long offset, Position from) override
    {
        // Offsets from the end are negative: -128 from the end of a 1000 byte file is position
        // 872. A target before the start becomes 0, while one past the end is kept and reads as
        // empty.
        const auto base = from == Current ? position : from == End ? size : 0L;
        position = juce::jmax (0L, base + offset);
    }

    long tell() const override { return position; }
    // Hides the -1 of an unreadable file, so that length arithmetic in callers does not start from
    // a negative number.
    long length() override { return juce::jmax (0L, size); }
    void truncate (long) override {}

private:
    const int descriptor;
    long size = -1, position = 0;
};

juce::String fromTagLib (const TagLib::String& text)
{
    // Held in a local because fromUTF8 reads through a pointer into it.
    const auto utf8 = text.to8Bit (true);
    return juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
}

TagLib::String toTagLib (const juce::String& text)
{
    // The encoding has to be named: TagLib takes plain characters as Latin-1 by default, which
    // would turn each accented letter into two wrong ones.
    return TagLib::String (text.toRawUTF8(), TagLib::String::UTF8);
}

TagLib::ByteVector toByteVector (const juce::MemoryBlock& block)
{
    return TagLib::ByteVector (static_cast<const char*> (block.getData()), (unsigned int) block.getSize());
}

juce::String mebibytes (size_t bytes)
{
    // One decimal: 1572864 bytes give "1.5 MiB".
    return juce::String ((double) bytes / (1 << 20), 1) + " MiB";
}

// What describes the encode the input came from, not this file: its encoder's name and settings
// (TSSE, TENC, ENCODER), iTunes' gapless and loudness data from it, and its channel mask.
bool isOldEncodeField (const juce::String& key)
{
    // A comment frame with a description arrives as COMMENT: and that description, so
    // COMMENT:ITUNSMPB is tested as ITUNSMPB, without the 8 characters of the prefix.
    const auto name = key.startsWithIgnoreCase ("COMMENT:") ? key.substring (8) : key;

    for (const auto* old : { "ENCODER", "ENCODING", "ENCODEDBY", "ENCODED-BY", "ENCODERSETTINGS", "ENCODER_OPTIONS", "ENCODEROPTIONS",
                             "ITUNSMPB", "ITUNNORM", "ITUNPGAP", "WAVEFORMATEXTENSIBLE_CHANNEL_MASK" })
        if (name.equalsIgnoreCase (old))
            return true;

    return false;
}

// Fields already taken (from a fuller tag of the same file) are kept.
void takeFields (const TagLib::PropertyMap& properties, FileTags& tags)
{
    for (const auto& [key, values] : properties)
    {
        // Keys are stored in upper case, which the exact lookups further down, such as TRACKTOTAL
        // in withTotalsInNumbers, depend on.
        auto& field = tags.fields[fromTagLib (key).toUpperCase()];

        // A field is taken whole or not at all: if ID3v2 gave ARTIST one value and APE gives it
        // two, the one from ID3v2 stays and the lists are not mixed.
        if (field.isEmpty())
            for (const auto& value : values)
                field.add (fromTagLib (value));
    }

    for (const auto& unsupported : properties.unsupportedData())
    {
        // The test below looks at the part after the last colon, so ----:com.apple.iTunes:iTunSMPB
        // is matched as iTunSMPB; a name without a colon is tested whole.
        const auto frame = fromTagLib (unsupported);

        // Pictures are carried on their own way (APIC, covr); relative volume frames describe the
        // input's loudness, and iTunes' freeform gapless and loudness items its encode.
        if (frame.isNotEmpty() && ! frame.startsWith ("APIC") && ! frame.startsWith ("RVA2") && frame != "covr"
            && ! isOldEncodeField (frame.fromLastOccurrenceOf (":", false, false)))
            tags.notCarried.addIfNotAlreadyThere (frame);
    }
}

// The sizes default to 0 for ID3v2 and MP4 pictures, which do not state them. Pictures are
// appended in the order of the calls, without comparing them with earlier ones.
void takePicture (const TagLib::ByteVector& data, const TagLib::String& mimeType, const TagLib::String& description,
                  int type, FileTags& tags, int width = 0, int height = 0, int colourDepth = 0, int numColours = 0)
{
    // A picture of exactly the largest size is still taken. A larger one is left out with a note,
    // and the rest of the tags are read on.
    if (data.size() > FileTags::largestPicture)
    {
        tags.notCarried.add ("a picture of " + mebibytes (data.size()) + " (over " + juce::String (FileTags::largestPicture >> 20) + " MiB)");
        return;
    }

    FileTags::Picture picture;
    picture.data.append (data.data(), data.size());
    picture.mimeType = fromTagLib (mimeType);
    picture.description = fromTagLib (description);
    picture.type = type;
    picture.width = width;
    picture.height = height;
    picture.colourDepth = colourDepth;
    picture.numColours = numColours;
    tags.pictures.push_back (std::move (picture));
}

void takeFlacPicture (const TagLib::FLAC::Picture& picture, FileTags& tags)
{
    takePicture (picture.data(), picture.mimeType(), picture.description(), (int) picture.type(), tags,
                 picture.width(), picture.height(), picture.colorDepth(), picture.numColors());
}

void takeXiphComment (TagLib::Ogg::XiphComment& comment, FileTags& tags)
{
    takeFields (comment.properties(), tags);

    for (const auto* picture : comment.pictureList())
        takeFlacPicture (*picture, tags);
}

// The property name TagLib gives a TXXX or COMM frame: its description upper-cased, or a name of
// its own ("MusicBrainz Album Id" is MUSICBRAINZ_ALBUMID).
juce::String propertyNameOf (const TagLib::ID3v2::Frame& frame)
{
    // Reading and writing both ask TagLib for the name through this function, so that a spelling
    // stored by takeId3v2Spellings is found again by respell. Frames of other kinds give an empty
    // name.
    TagLib::PropertyMap properties;

    if (const auto* text = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*> (&frame))
        properties = text->asProperties();
    else if (const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*> (&frame))
        properties = comment->asProperties();

    // These frames hold one property each, so the first key is the frame's name.
    return properties.isEmpty() ? juce::String() : fromTagLib (properties.begin()->first).toUpperCase();
}

// What the property map loses of TXXX and COMM frames, kept for ID3v2 outputs (see respell).
void takeId3v2Spellings (const TagLib::ID3v2::Tag& tag, FileTags& tags)
{
    for (const auto* id : { "TXXX", "COMM" })
        for (const auto* frame : tag.frameList (id))
        {
            // For a TXXX frame the language stays empty, which respell takes as nothing to put
            // back. A description "Mood" is stored under MOOD, the key its value has in the
            // fields.
            FileTags::Id3Spelling spelling;

            if (const auto* text = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*> (frame))
                spelling.description = fromTagLib (text->description());
            else if (const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*> (frame))
                spelling = { fromTagLib (comment->description()), juce::String (comment->language().data(), comment->language().size()) };

            if (const auto name = propertyNameOf (*frame); name.isNotEmpty())
                tags.id3Spellings.emplace (name, spelling); // the first frame of a name speaks for it
        }
}

void takeId3v2 (const TagLib::ID3v2::Tag& tag, FileTags& tags)
{
    takeFields (tag.properties(), tags);
    takeId3v2Spellings (tag, tags);

    // Pictures are not part of the property map and are fetched as frames. The cast passes over a
    // frame with this id that TagLib did not parse as a picture.
    for (const auto* frame : tag.frameList ("APIC"))
        if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*> (frame))
            takePicture (picture->picture(), picture->mimeType(), picture->description(), (int) picture->type(), tags);
}

bool readFlac (TagLib::IOStream& stream, FileTags& tags)
{
    // The last argument turns off reading the audio properties: only tags are wanted, and those
    // reads would count toward the limit. The other readers do the same.
    TagLib::FLAC::File file (&stream, TagLib::ID3v2::FrameFactory::instance(), false);

    if (! file.isValid())
        return false;

    // The Vorbis comment is FLAC's own tag and goes first; an ID3v2 tag put in front of the file
    // then fills only the fields still missing.
    if (file.hasXiphComment())
        takeXiphComment (*file.xiphComment(), tags);

    for (const auto* picture : file.pictureList())
        takeFlacPicture (*picture, tags);

    if (file.hasID3v2Tag())
        takeId3v2 (*file.ID3v2Tag(), tags);

    return true;
}

template <typename OggFile>
bool readOgg (TagLib::IOStream& stream, FileTags& tags)
{
    OggFile file (&stream, false);

    if (file.isValid() && file.tag() != nullptr)
        takeXiphComment (*file.tag(), tags);

    return file.isValid();
}

bool readWav (TagLib::IOStream& stream, FileTags& tags)
{
    TagLib::RIFF::WAV::File file (&stream, false);

    if (! file.isValid())
        return false;

    // ID3v2 goes before INFO because takeFields keeps the first value, and INFO knows fewer
    // fields.
    if (file.hasID3v2Tag())
        takeId3v2 (*file.ID3v2Tag(), tags);

    if (file.hasInfoTag())
        takeFields (file.InfoTag()->properties(), tags);

    return true;
}

bool readAiff (TagLib::IOStream& stream, FileTags& tags)
{
    TagLib::RIFF::AIFF::File file (&stream, false);

    if (file.isValid() && file.hasID3v2Tag())
        takeId3v2 (*file.tag(), tags);

    return file.isValid();
}

bool readMpeg (TagLib::IOStream& stream, FileTags& tags)
{
    TagLib::MPEG::File file (&stream, TagLib::ID3v2::FrameFactory::instance(), false);

    if (! file.isValid())
        return false;

    // From the fullest tag to the poorest. ID3v1 cuts its texts at 30 characters, so taken first
    // it would put a shortened title in place of the full one.
    if (file.hasID3v2Tag())
        takeId3v2 (*file.ID3v2Tag(), tags);

    if (file.hasAPETag())
        takeFields (file.APETag()->properties(), tags);

    if (file.hasID3v1Tag())
        takeFields (file.ID3v1Tag()->properties(), tags);

    return true;
}

// M4A, M4B and the MP4 family: the iTunes items TagLib names (©nam as TITLE, ©ART as ARTIST, ...),
// and each covr picture.
bool readMp4 (TagLib::IOStream& stream, FileTags& tags)
{
    TagLib::MP4::File file (&stream, false);

    if (! file.isValid())
        return false;

    // A valid file without tags is no failure; the result is just empty.
    if (! file.hasMP4Tag())
        return true;

    auto* tag = file.tag();
    takeFields (tag->properties(), tags);

    // A covr item has no description and no picture type, so 3, the front cover in the numbering
    // ID3v2 and FLAC share, is filled in.
    if (tag->contains ("covr"))
        for (const auto& cover : tag->item ("covr").toCoverArtList())
            takePicture (cover.data(), cover.format() == TagLib::MP4::CoverArt::PNG ? "image/png" : "image/jpeg", {}, 3, tags);

    return true;
}

// False when TagLib finds the file's tags damaged. Formats are tried by their signatures; MPEG,
// which has none but its frames, comes last.
bool readTags (TagLib::IOStream& stream, FileTags& tags)
{
    // The first signature that matches decides: if its reader then fails, no other format is
    // tried.
    if (TagLib::FLAC::File::isSupported (&stream))
        return readFlac (stream, tags);

    // Opus and Vorbis both sit in Ogg pages, so the check has to look at the codec inside.
    if (TagLib::Ogg::Opus::File::isSupported (&stream))
        return readOgg<TagLib::Ogg::Opus::File> (stream, tags);

    if (TagLib::Ogg::Vorbis::File::isSupported (&stream))
        return readOgg<TagLib::Ogg::Vorbis::File> (stream, tags);

    if (TagLib::RIFF::WAV::File::isSupported (&stream))
        return readWav (stream, tags);

    if (TagLib::RIFF::AIFF::File::isSupported (&stream))
        return readAiff (stream, tags);

    if (TagLib::MP4::File::isSupported (&stream))
        return readMp4 (stream, tags);

    if (TagLib::MPEG::File::isSupported (&stream))
        return readMpeg (stream, tags);

    return true; // a format that holds no tags TagLib reads
}

FileTags readFrom (TagLib::IOStream& source, juce::String& problem)
{
    // Cleared first, because an empty text is the caller's sign of success, whatever the string
    // held before.
    problem.clear();
    BoundedStream stream (source, FileTags::readLimit);
    FileTags tags;

    if (! source.isOpen())
        problem = "could not be read";
    else if (! readTags (stream, tags))
        problem = "could not be read";

    // Replaces "could not be read": a block cut at the limit may look damaged or may parse with
    // its end missing, and in both cases the limit is the real cause.
    if (stream.exceeded)
        problem = "take more than " + juce::String (FileTags::readLimit >> 20) + " MiB";

    // Nothing at all is returned on a problem, not even the fields read before it, so that partial
    // tags cannot pass for complete ones.
    if (problem.isNotEmpty())
        return {};

    // Done once after all blocks are merged, so it covers each format and removes the matching ID3
    // spellings too.
    tags.dropFieldsIf (isOldEncodeField);
    return tags;
}

// iTunes' trkn and disk, and ID3v2's TRCK and TPOS, hold a count beside the number ("3/12"):
// Vorbis comments give it on its own (TRACKTOTAL, DISCTOTAL, or TOTALTRACKS and TOTALDISCS).
std::map<juce::String, juce::StringArray> withTotalsInNumbers (std::map<juce::String, juce::StringArray> fields)
{
    // TRACKNUMBER "3" with TRACKTOTAL "12" becomes "3/12", and the total's own field goes away.
    // The map is passed by value, so the caller's fields keep their form for FLAC and Opus.
    for (const auto& [number, totals] : { std::pair { juce::String ("TRACKNUMBER"), juce::StringArray { "TRACKTOTAL", "TOTALTRACKS" } },
                                          std::pair { juce::String ("DISCNUMBER"), juce::StringArray { "DISCTOTAL", "TOTALDISCS" } } })
    {
        // If both names are present, the first one adds its count; the second then finds the slash
        // and is just removed.
        for (const auto& total : totals)
        {
            const auto found = fields.find (total);

            if (found == fields.end())
                continue;

            // StringArray gives an empty string for an index it does not have, so a field without
            // values is harmless here.
            const auto count = found->second[0].trim();
            auto& numbered = fields[number];

            // A total without a number needs something before the slash: "0/12".
            if (numbered.isEmpty())
                numbered.add ("0");

            // A number that already has a total keeps it, even if the separate field says
            // otherwise.
            if (count.isNotEmpty() && ! numbered[0].containsChar ('/'))
                numbered.set (0, numbered[0].trim() + "/" + count);

            // The iterator is still good although fields[number] may have inserted an entry:
            // insertion into a std::map leaves iterators valid.
            fields.erase (found);
        }
    }

    return fields;
}

TagLib::PropertyMap propertyMapOf (const std::map<juce::String, juce::StringArray>& fields)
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

TagLib::FLAC::Picture* flacPictureOf (const FileTags::Picture& picture)
{
    // The caller passes the object on to TagLib's addPicture, which takes ownership; it must not
    // be deleted here or there.
    auto* result = new TagLib::FLAC::Picture();
    result->setData (toByteVector (picture.data));
    result->setMimeType (toTagLib (picture.mimeType));
    result->setDescription (toTagLib (picture.description));
    // FLAC and ID3v2 define the types 0 to 20; -1 becomes 0 and 25 becomes 20, so the cast yields
    // a defined value.
    result->setType ((TagLib::FLAC::Picture::Type) juce::jlimit (0, 20, picture.type));
    result->setWidth (picture.width);
    result->setHeight (picture.height);
    result->setColorDepth (picture.colourDepth);
    result->setNumColors (picture.numColours);
    return result;
}

void addId3v2Pictures (TagLib::ID3v2::Tag& tag, const std::vector<FileTags::Picture>& pictures)
{
    for (const auto& picture : pictures)
    {
        auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
        // UTF-8 text exists from ID3v2.4 on, the version writeMp3 and writeWav save.
        frame->setTextEncoding (TagLib::String::UTF8);
        frame->setPicture (toByteVector (picture.data));
        frame->setMimeType (toTagLib (picture.mimeType));
        frame->setDescription (toTagLib (picture.description));
        frame->setType ((TagLib::ID3v2::AttachedPictureFrame::Type) juce::jlimit (0, 20, picture.type));
        // The tag owns the frame from here on.
        tag.addFrame (frame);
    }
}

void noteUnsupported (const TagLib::PropertyMap& unsupported, AudioFileWriter::Container container, juce::StringArray& notCarried)
{
    // setProperties returns what it could not store; the note names the field without its values.
    for (const auto& [key, values] : unsupported)
        notCarried.add (fromTagLib (key) + " (" + AudioFileWriter::nameOf (container) + " cannot hold it)");
}

// RIFF INFO takes the common fields only, one value each, and readers disagree on its character
// set; ffmpeg reads INFO and drops the ID3v2 chunk whenever INFO holds anything. So INFO is
// written only where it holds every field as ASCII; otherwise the ID3v2 chunk stands alone.
TagLib::PropertyMap infoFieldsOf (const TagLib::PropertyMap& all)
{
    static const std::set<TagLib::String> infoKeys { "TITLE", "ARTIST", "ALBUM", "COMMENT", "GENRE", "DATE", "TRACKNUMBER" };

    // One misfit empties the whole result: a TITLE and an ARTIST alone are returned as they are,
    // but with ALBUMARTIST added, a second artist or an accented letter INFO gets nothing.
    for (const auto& [key, values] : all)
        if (infoKeys.count (key) == 0 || values.size() != 1 || ! values.front().isAscii())
            return {};

    return all;
}

juce::String fileHeader (const char* path)
{
    char bytes[4] {};
    juce::String header;

    if (auto* file = std::fopen (path, "rb"))
    {
        // A file shorter than four bytes, like one that cannot be opened, gives an empty header,
        // which matches no signature.
        if (std::fread (bytes, 1, sizeof (bytes), file) == sizeof (bytes))
            header = juce::String (bytes, sizeof (bytes));

        std::fclose (file);
    }

    return header;
}

template <typename File>
bool stillValid (const char* path)
{
    // FLAC and MPEG files take a frame factory as second argument, the other types do not; the
    // branch that would not compile is discarded.
    if constexpr (std::is_constructible_v<File, const char*, TagLib::ID3v2::FrameFactory*, bool>)
        return File (path, TagLib::ID3v2::FrameFactory::instance(), false).isValid();
    else
        return File (path, false).isValid();
}

// Shared by the TagLib writers for a file that does not open, does not save or no longer parses
// afterwards.
const juce::Result unwritable = juce::Result::fail ("its tags could not be written");

// TagLib writes a TXXX or COMM frame from a property name upper-cased, a COMM frame in no
// language: the input's own spelling and language are put back.
void respell (TagLib::ID3v2::Tag& tag, const std::map<juce::String, FileTags::Id3Spelling>& spellings)
{
    for (const auto* id : { "TXXX", "COMM" })
        for (auto* frame : tag.frameList (id))
        {
            // Looks the frame up by the name it has now, the same one its input frame was stored
            // under.
            const auto found = spellings.find (propertyNameOf (*frame));

            if (found == spellings.end())
                continue;

            const auto& spelling = found->second;

            if (auto* text = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*> (frame))
            {
                // Only the case may differ. If TagLib chose another description for the property,
                // the frame keeps that one.
                if (fromTagLib (text->description()).equalsIgnoreCase (spelling.description))
                    text->setDescription (toTagLib (spelling.description));
            }
            else if (auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*> (frame))
            {
                if (fromTagLib (comment->description()).equalsIgnoreCase (spelling.description))
                    comment->setDescription (toTagLib (spelling.description));

                // ID3v2 gives the language exactly three bytes. An empty one, as stored for TXXX,
                // leaves the frame's language alone.
                if (spelling.language.length() == 3)
                    comment->setLanguage (TagLib::ByteVector (spelling.language.toRawUTF8(), 3));
            }
        }
}

void putId3v2 (TagLib::ID3v2::Tag& tag, FileTags& tags, AudioFileWriter::Container container)
{
    // Has to come first: it creates the text frames that respell then edits. Totals are merged
    // into the numbers here because TRCK and TPOS hold both.
    noteUnsupported (tag.setProperties (propertyMapOf (withTotalsInNumbers (tags.fields))), container, tags.notCarried);
    respell (tag, tags.id3Spellings);
    addId3v2Pictures (tag, tags.pictures);
}

juce::Result writeFlac (const char* path, FileTags& tags)
{
    {
        // The inner block closes the file before stillValid opens it again, so that the check sees
        // what was saved and not this object's state.
        TagLib::FLAC::File file (path, TagLib::ID3v2::FrameFactory::instance(), false);

        if (! file.isValid())
            return unwritable;

        auto* comment = file.xiphComment (true);
        noteUnsupported (comment->setProperties (propertyMapOf (tags.fields)), AudioFileWriter::Container::flac, tags.notCarried);

        // Added after setProperties, which replaces the fields present. The input's own mask was
        // dropped on reading, so this one describes the output; 0 means there is none to state. A
        // mask of 63 is written as 0x003F.
        if (tags.channelMask != 0)
            comment->addField ("WAVEFORMATEXTENSIBLE_CHANNEL_MASK", toTagLib ("0x" + juce::String::toHexString ((int) tags.channelMask).toUpperCase().paddedLeft ('0', 4)));

        // Clears the file's picture blocks, so that it ends up with exactly the pictures in the
        // tags. addPicture below takes ownership of each object.
        file.removePictures();

        for (const auto& picture : tags.pictures)
            file.addPicture (flacPictureOf (picture));

        if (! file.save())
            return unwritable;
    }

    return stillValid<TagLib::FLAC::File> (path) ? juce::Result::ok() : unwritable;
}

juce::Result writeOpus (const char* path, FileTags& tags)
{
    {
        TagLib::Ogg::Opus::File file (path, false);

        if (! file.isValid())
            return unwritable;

        auto* comment = file.tag();
        noteUnsupported (comment->setProperties (propertyMapOf (tags.fields)), AudioFileWriter::Container::opus, tags.notCarried);
        comment->removeAllPictures();

        // Ogg has no picture blocks of its own: the pictures go into the comment, in FLAC's
        // picture form.
        for (const auto& picture : tags.pictures)
            comment->addPicture (flacPictureOf (picture));

        if (! file.save())
            return unwritable;
    }

    return stillValid<TagLib::Ogg::Opus::File> (path) ? juce::Result::ok() : unwritable;
}

juce::Result writeMp3 (const char* path, FileTags& tags)
{
    {
        TagLib::MPEG::File file (path, TagLib::ID3v2::FrameFactory::instance(), false);

        if (! file.isValid())
            return unwritable;

        putId3v2 (*file.ID3v2Tag (true), tags, AudioFileWriter::Container::mp3);

        // Writes ID3v2.4 alone: other tags are stripped, and DoNotDuplicate keeps TagLib from
        // copying the fields into an ID3v1 tag.
        if (! file.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate))
            return unwritable;
    }

    return stillValid<TagLib::MPEG::File> (path) ? juce::Result::ok() : unwritable;
}

// iTunes items; pictures as covr, which holds JPEG, PNG and BMP only and no description.
juce::Result writeMp4 (const char* path, FileTags& tags)
{
    {
        TagLib::MP4::File file (path, false);

        if (! file.isValid())
            return unwritable;

        auto* tag = file.tag();
        // Not const, because the fields placed by hand below are taken out again before the rest
        // is reported as not carried.
        auto unsupported = tag->setProperties (propertyMapOf (withTotalsInNumbers (tags.fields)));

        // ReplayGain has no iTunes item; players read it from freeform ones, named in lower case.
        for (const auto* key : { "REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK", "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK" })
        {
            if (! unsupported.contains (key))
                continue;

            // REPLAYGAIN_TRACK_GAIN becomes the item ----:com.apple.iTunes:replaygain_track_gain
            // with the same values.
            tag->setItem ("----:com.apple.iTunes:" + toTagLib (juce::String (key).toLowerCase()), TagLib::MP4::Item (unsupported[key]));
            unsupported.erase (key);
        }

        noteUnsupported (unsupported, AudioFileWriter::Container::m4a, tags.notCarried);
        TagLib::MP4::CoverArtList covers;

        for (const auto& picture : tags.pictures)
        {
            // Lower case for the comparison, so that image/PNG is recognised as well.
            const auto mime = picture.mimeType.toLowerCase();
            const auto format = mime == "image/png" ? TagLib::MP4::CoverArt::PNG
                              : mime == "image/bmp" ? TagLib::MP4::CoverArt::BMP
                              : mime == "image/jpeg" || mime == "image/jpg" ? TagLib::MP4::CoverArt::JPEG
                                                                            : TagLib::MP4::CoverArt::Unknown;

            if (format == TagLib::MP4::CoverArt::Unknown)
                tags.notCarried.add ("a picture of type " + picture.mimeType + " (M4A holds JPEG, PNG and BMP)");
            else
                covers.append (TagLib::MP4::CoverArt (format, toByteVector (picture.data)));
        }

        // Without a usable picture the item is removed rather than written with an empty list.
        if (covers.isEmpty())
            tag->removeItem ("covr");
        else
            tag->setItem ("covr", TagLib::MP4::Item (covers));

        // Describes the encode just made; the input's own iTunSMPB was dropped on reading. The
        // item's name is spelled in mixed case, unlike the ReplayGain ones.
        if (tags.itunesGapless.isNotEmpty())
            tag->setItem ("----:com.apple.iTunes:iTunSMPB", TagLib::MP4::Item (TagLib::StringList (toTagLib (tags.itunesGapless))));

        if (! file.save())
            return unwritable;
    }

    return stillValid<TagLib::MP4::File> (path) ? juce::Result::ok() : unwritable;
}

// Past 4 GiB the file is RF64, whose chunks TagLib does not write; and a WAV must stay under 4 GiB.
bool wavHoldsTags (const char* path, const FileTags& tags)
{
    // An estimate meant to err on the high side: 64 KiB for headers and frames, to which the
    // pictures and texts are added.
    size_t tagBytes = 1 << 16;

    for (const auto& picture : tags.pictures)
        tagBytes += picture.data.getSize();

    // Text is counted twice because it may be written to both the ID3v2 and the INFO chunk. The
    // two spaces in the join allow for separators between values.
    for (const auto& [key, values] : tags.fields)
        tagBytes += 2 * (size_t) (key.getNumBytesAsUTF8() + values.joinIntoString ("  ").getNumBytesAsUTF8());

    const auto size = juce::File (juce::CharPointer_UTF8 (path)).getSize();
    // RIFF stores sizes in 32 bits, so audio and tags together must stay below 4294967295 bytes.
    // With no fields or pictures the file itself must be smaller than 4294901759. An RF64 file
    // already fails the header test.
    return fileHeader (path) == "RIFF" && size + (juce::int64) tagBytes < 0xffffffffLL;
}

juce::Result writeWav (const char* path, FileTags& tags)
{
    // Tested before TagLib opens the file. Leaving the tags out is reported through notCarried and
    // is no failure, since the audio is complete.
    if (! wavHoldsTags (path, tags))
    {
        tags.notCarried.add ("every tag (a WAV file over 4 GiB holds none)");
        return juce::Result::ok();
    }

    {
        TagLib::RIFF::WAV::File file (path, false);

        if (! file.isValid())
            return unwritable;

        putId3v2 (*file.ID3v2Tag(), tags, AudioFileWriter::Container::wav);
        // Takes the fields with totals still separate, so a TRACKTOTAL is enough to leave INFO
        // empty. The returned leftovers are not needed: putId3v2 has already noted what the ID3v2
        // tag could not hold.
        file.InfoTag()->setProperties (infoFieldsOf (propertyMapOf (tags.fields)));

        if (! file.save (TagLib::RIFF::WAV::File::AllTags, TagLib::File::StripOthers, TagLib::ID3v2::v4))
            return unwritable;
    }

    return stillValid<TagLib::RIFF::WAV::File> (path) ? juce::Result::ok() : unwritable;
}
} // namespace

FileTags FileTags::readFile (int descriptor, juce::String& problem)
{
    // Reads at its own positions, and leaves the descriptor open and its offset unchanged.
    DescriptorStream stream (descriptor);
    return readFrom (stream, problem);
}

FileTags FileTags::readMemory (const void* data, size_t size, juce::String& problem)
{
    // TagLib counts a ByteVector in unsigned int, so the size has to fit in 32 bits.
    const TagLib::ByteVector bytes (static_cast<const char*> (data), (unsigned int) size);
    TagLib::ByteVectorStream stream (bytes);
    return readFrom (stream, problem);
}

void FileTags::dropFieldsIf (const std::function<bool (const juce::String&)>& matches)
{
    // erase returns the entry after the removed one, so the loop moves on by itself in both cases.
    for (auto field = fields.begin(); field != fields.end();)
        field = matches (field->first) ? fields.erase (field) : std::next (field);

    // A spelling left behind would be applied by respell to a new field of the same name, such as
    // a freshly added REPLAYGAIN_TRACK_GAIN.
    for (auto spelling = id3Spellings.begin(); spelling != id3Spellings.end();)
        spelling = matches (spelling->first) ? id3Spellings.erase (spelling) : std::next (spelling);
}

void FileTags::dropLoudnessTags()
{
    dropFieldsIf ([] (const juce::String& key)
    {
        // The prefix covers track and album values alike, so album values have to be added after
        // this call.
        return key.startsWithIgnoreCase ("REPLAYGAIN_") || key.equalsIgnoreCase ("R128_TRACK_GAIN")
            || key.equalsIgnoreCase ("R128_ALBUM_GAIN") || key.equalsIgnoreCase ("ITUNNORM")
            || key.equalsIgnoreCase ("COMMENT:ITUNNORM");
    });
}

juce::String FileTags::replayGainText (double integratedLufs)
{
    char text[32];
    // The gain that brings the programme to -18 LUFS: at -14 LUFS it is "-4.00 dB", at -23 LUFS
    // "5.00 dB".
    std::snprintf (text, sizeof (text), "%.2f dB", -18.0 - integratedLufs);
    // At -17.999 LUFS the gain rounds to "-0.00"; the sign is removed.
    return juce::String (text).replace ("-0.00", "0.00");
}

juce::String FileTags::replayGainPeakText (double truePeakDb)
{
    char text[32];
    // ReplayGain states the peak as a linear factor of full scale: 0 dB is 1.000000, -6 dB is
    // 0.501187, and a true peak of +1 dB gives 1.122018.
    std::snprintf (text, sizeof (text), "%.6f", std::pow (10.0, truePeakDb / 20.0));
    return text;
}

int FileTags::r128GainQ78 (double integratedLufs)
{
    // Opus gains refer to -23 LUFS and count in 1/256 dB, so -14 LUFS gives -9 dB or -2304. The
    // limits are those of a signed 16 bit number, which also catch the infinite gain that a
    // loudness of minus infinity would give.
    return (int) juce::jlimit (-32768.0, 32767.0, std::round ((-23.0 - integratedLufs) * 256.0));
}

void FileTags::addReplayGain (double integratedLufs, double truePeakDb, AudioFileWriter::Container container)
{
    // Clears the input's values first, since they do not fit the new audio. This includes album
    // values, so addAlbumReplayGain must be called after this method, not before.
    dropLoudnessTags();

    if (container == AudioFileWriter::Container::opus)
    {
        // Opus gets the R128 gain as a plain integer and no peak.
        fields["R128_TRACK_GAIN"] = juce::StringArray (juce::String (r128GainQ78 (integratedLufs)));
        return;
    }

    fields["REPLAYGAIN_TRACK_GAIN"] = juce::StringArray (replayGainText (integratedLufs));
    fields["REPLAYGAIN_TRACK_PEAK"] = juce::StringArray (replayGainPeakText (truePeakDb));
}

void FileTags::addAlbumReplayGain (double albumLufs, double albumTruePeakDb, AudioFileWriter::Container container)
{
    // Nothing is dropped here, as that would remove the track values just added; an album value
    // already present is overwritten.
    if (container == AudioFileWriter::Container::opus)
    {
        fields["R128_ALBUM_GAIN"] = juce::StringArray (juce::String (r128GainQ78 (albumLufs)));
        return;
    }

    fields["REPLAYGAIN_ALBUM_GAIN"] = juce::StringArray (replayGainText (albumLufs));
    fields["REPLAYGAIN_ALBUM_PEAK"] = juce::StringArray (replayGainPeakText (albumTruePeakDb));
}

juce::String FileTags::itunesGaplessText (juce::int64 priming, juce::int64 padding, juce::int64 length)
{
    // Each number gets a leading space and is padded with zeros: a priming of 2112 is " 00000840".
    // Padding does not shorten, so a value with more digits would widen its column.
    const auto hex = [] (juce::int64 value, int digits) { return " " + juce::String::toHexString (value).toUpperCase().paddedLeft ('0', digits); };
    // Twelve numbers in all: a zero, priming, padding, the length with 16 digits, then eight
    // zeros. A length of 44100 is written as 000000000000AC44.
    auto text = hex (0, 8) + hex (priming, 8) + hex (padding, 8) + hex (length, 16);

    for (int i = 0; i < 8; ++i)
        text << hex (0, 8);

    return text;
}

// The TagLib writers edit the file in place, so it must be complete and closed for writing by
// then. Messages are added to this object's notCarried, which the caller should read after the
// call.
juce::Result FileTags::writeInto (const char* path, AudioFileWriter::Container container)
{
    using Container = AudioFileWriter::Container;

    switch (container)
    {
        case Container::flac: return writeFlac (path, *this);
        case Container::opus: return writeOpus (path, *this);
        case Container::mp3:  return writeMp3 (path, *this);
        case Container::m4a:  return writeMp4 (path, *this);
        case Container::mp4: case Container::mov: case Container::matroska: case Container::webm:
            // The container's metadata is copied from the input as it is written, not by TagLib:
            // what TagLib could not name of it is not lost.
            notCarried.clear();
            return juce::Result::ok();
        // Any container not listed above is treated as WAV too; a file without a RIFF header then
        // stays untouched, with a note.
        case Container::wav:
        default:              return writeWav (path, *this);
    }
}
