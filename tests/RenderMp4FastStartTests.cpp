// MP4 onto a pipe: the moov moved ahead of the media as qt-faststart does, read back by ffmpeg from
// a pipe (where it cannot seek to an index at the end) and decoded to the same samples and video
// packets as the original read by its name. Fixtures are an H.264 and AAC MP4 made by ffmpeg, its
// boxes rewritten in the test into the shapes other writers leave.

#include "RenderTestFiles.h"
#include "render/files/AtomicOutputFile.h"
#include "render/files/Mp4FastStartCopier.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace
{
const juce::File ffmpeg ("/usr/bin/ffmpeg");

juce::uint32 be32 (const std::string& bytes, size_t at)
{
    juce::uint32 value = 0;

    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | (juce::uint8) bytes[at + i];

    return value;
}

std::string be32Bytes (juce::uint64 value)
{
    std::string bytes (4, '\0');

    for (int i = 0; i < 4; ++i)
        bytes[(size_t) i] = (char) (value >> (24 - 8 * i));

    return bytes;
}

std::string be64Bytes (juce::uint64 value)
{
    return be32Bytes (value >> 32) + be32Bytes (value & 0xffffffffu);
}

struct TopBox
{
    size_t start, size;
    std::string type;
};

// The top-level boxes as the file gives them (32-bit sizes, or 64-bit, or 0 to the end).
std::vector<TopBox> topBoxes (const std::string& file)
{
    std::vector<TopBox> boxes;

    for (size_t at = 0; at + 8 <= file.size();)
    {
        size_t size = be32 (file, at);

        if (size == 1)
            size = (size_t) ((juce::uint64) be32 (file, at + 8) << 32 | be32 (file, at + 12));
        else if (size == 0)
            size = file.size() - at;

        boxes.push_back ({ at, size, file.substr (at + 4, 4) });
        at += juce::jmax ((size_t) 8, size);
    }

    return boxes;
}

juce::String typesOf (const std::string& file)
{
    juce::StringArray types;

    for (const auto& box : topBoxes (file))
        types.add (box.type);

    return types.joinIntoString (" ");
}

TopBox boxOf (const std::string& file, const std::string& type)
{
    for (const auto& box : topBoxes (file))
        if (box.type == type)
            return box;

    ADD_FAILURE() << "no " << type << " box";
    return { 0, 0, type };
}

// A box (32-bit header) with every stco under it made a co64, and the sizes above it grown to match.
std::string withWideOffsets (const std::string& box)
{
    const auto type = box.substr (4, 4);

    if (type == "stco")
    {
        const auto count = be32 (box, 12);
        auto wide = box.substr (8, 8); // version, flags, count

        for (juce::uint32 i = 0; i < count; ++i)
            wide += be64Bytes (be32 (box, 16 + 4 * (size_t) i));

        return be32Bytes (8 + wide.size()) + "co64" + wide;
    }

    if (type != "moov" && type != "trak" && type != "mdia" && type != "minf" && type != "stbl")
        return box;

    std::string children;

    for (size_t at = 8; at + 8 <= box.size(); at += be32 (box, at))
        children += withWideOffsets (box.substr (at, be32 (box, at)));

    return be32Bytes (8 + children.size()) + type + children;
}

using Rewrite = std::function<void (std::string&)>;

// ffmpeg leaves an 8-byte free box before the mdat for this: a 64-bit header in its place moves nothing.
void wideMdatHeader (std::string& file)
{
    const auto free = boxOf (file, "free"), mdat = boxOf (file, "mdat");
    ASSERT_EQ (free.size, 8u);
    ASSERT_EQ (free.start + 8, mdat.start);
    file.replace (free.start, 16, be32Bytes (1) + "mdat" + be64Bytes (mdat.size + 8));
}

void moovToEndOfFile (std::string& file)
{
    const auto moov = boxOf (file, "moov");
    ASSERT_EQ (moov.start + moov.size, file.size());
    file.replace (moov.start, 4, be32Bytes (0));
}

void wideChunkOffsets (std::string& file)
{
    const auto moov = boxOf (file, "moov");
    ASSERT_EQ (moov.start + moov.size, file.size());
    file = file.substr (0, moov.start) + withWideOffsets (file.substr (moov.start));
    ASSERT_NE (file.find ("co64"), std::string::npos);
}

// A tool's standard output, or nothing when it failed.
std::string run (const juce::StringArray& command)
{
    juce::ChildProcess process;

    if (! process.start (command, juce::ChildProcess::wantStdOut))
        return {};

    juce::MemoryOutputStream output;
    char buffer[8192];

    while (const auto got = process.readProcessOutput (buffer, sizeof (buffer)))
        output.write (buffer, (size_t) got);

    if (! process.waitForProcessToFinish (60000) || process.getExitCode() != 0)
        return {};

    return { static_cast<const char*> (output.getData()), output.getDataSize() };
}

// What ffmpeg makes of a file read by its name, or through a pipe as `cat file | ffmpeg -i -` does.
struct Reading
{
    std::string samples, videoPackets;
};

Reading readByFfmpeg (const juce::File& file, bool throughPipe)
{
    const auto read = [&] (const juce::String& after)
    {
        const auto input = throughPipe ? juce::String ("-") : juce::String ("\"$1\"");
        return run ({ "/bin/sh", "-c", (throughPipe ? "cat \"$1\" | " : "") + ffmpeg.getFullPathName() + " -v error -i " + input + " " + after,
                      "sh", file.getFullPathName() });
    };

    return { read ("-map 0:a -f f32le -"), read ("-map 0:v -c copy -f md5 -") };
}

std::string load (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return { static_cast<const char*> (bytes.getData()), bytes.getSize() };
}

class Mp4FastStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! ffmpeg.existsAsFile())
            GTEST_SKIP() << "needs ffmpeg";

        // About 110 kB: more than ffmpeg holds of a pipe while it looks for an index at the end.
        const juce::StringArray make { ffmpeg.getFullPathName(), "-nostdin", "-v", "error", "-y",
                                       "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=8",
                                       "-f", "lavfi", "-i", "sine=f=440:r=48000:d=8", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                       "-c:a", "aac" };

        for (const auto& [name, extra] : { std::pair<const char*, juce::StringArray> { "end.mp4", {} },
                                           { "first.mp4", { "-movflags", "+faststart" } } })
        {
            auto command = make;
            command.addArray (extra);
            command.add ((folder / name).getFullPathName());
            juce::ChildProcess process;
            ASSERT_TRUE (process.start (command) && process.waitForProcessToFinish (60000) && process.getExitCode() == 0) << name;
        }
    }

    // The bytes sent through an output onto a stream, as standard output gets them; the commit's cause.
    juce::Result send (const std::string& file, const juce::File& received)
    {
        const auto descriptor = ::open (rendertest::pathOf (received).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE (descriptor, 0);
        auto output = AtomicOutputFile::ontoStream (descriptor, AtomicOutputFile::StreamLayout::mp4IndexFirst);
        auto result = output->open();

        if (result.wasOk())
        {
            output->createStream()->write (file.data(), file.size());
            result = output->commit();
        }

        ::close (descriptor);
        return result;
    }

    rendertest::Folder folder;
};

struct Layout
{
    const char* name;
    const char* source;
    Rewrite rewrite;
    bool sentAsItIs;
};

// Every shape reads from a pipe as the original reads by its name; one with the moov first goes unchanged.
TEST_F (Mp4FastStart, EveryLayoutReadsFromAPipeAsTheOriginalByItsName)
{
    const auto original = readByFfmpeg (folder / "end.mp4", false);
    ASSERT_GT (original.samples.size(), 4 * 8 * 47000u);
    ASSERT_FALSE (original.videoPackets.empty());
    ASSERT_TRUE (readByFfmpeg (folder / "end.mp4", true).samples.empty()) << "the fixture reads from a pipe as it is: it shows nothing";

    const Layout layouts[] {
        { "the moov at the end", "end.mp4", {}, false },
        { "the moov first already", "first.mp4", {}, true },
        { "64-bit chunk offsets (co64)", "end.mp4", wideChunkOffsets, false },
        { "a 64-bit mdat size", "end.mp4", wideMdatHeader, false },
        { "the moov to the end of the file (size 0)", "end.mp4", moovToEndOfFile, false },
    };

    for (const auto& layout : layouts)
    {
        SCOPED_TRACE (layout.name);
        auto file = load (folder / layout.source);

        if (layout.rewrite)
            layout.rewrite (file);

        const auto shaped = folder / "shaped.mp4";
        ASSERT_TRUE (shaped.replaceWithData (file.data(), file.size()));
        ASSERT_TRUE (readByFfmpeg (shaped, false).samples == original.samples) << "the rewritten fixture is no longer the same file";

        const auto received = folder / "received.mp4";
        const auto sent = send (file, received);
        ASSERT_TRUE (sent.wasOk()) << sent.getErrorMessage();
        const auto bytes = load (received);

        EXPECT_TRUE (typesOf (bytes).startsWith ("ftyp moov ")) << typesOf (bytes);
        EXPECT_EQ (bytes.size(), file.size());
        EXPECT_EQ (bytes == file, layout.sentAsItIs);

        const auto piped = readByFfmpeg (received, true);
        EXPECT_EQ (piped.samples.size(), original.samples.size());
        EXPECT_TRUE (piped.samples == original.samples) << "decoded otherwise through the pipe";
        EXPECT_EQ (piped.videoPackets, original.videoPackets);
    }
}

struct Damage
{
    const char* name;
    Rewrite rewrite;
    const char* cause;
};

// A damaged file is its cause, and nothing reaches the stream.
TEST_F (Mp4FastStart, ADamagedFileSendsNothingAndSaysWhy)
{
    const Damage damages[] {
        { "truncated", [] (std::string& file) { file.resize (file.size() - 100); },
          "the moov box runs past the end of the file (truncated)" },
        { "no index", [] (std::string& file) { file.replace (boxOf (file, "moov").start + 4, 4, "skip"); },
          "there is no moov box (the index)" },
        { "a stray tail", [] (std::string& file) { file += "abc"; }, "it ends in a box's header" },
        { "an offset past the end", [] (std::string& file) { file.replace (file.find ("stco") + 12, 4, be32Bytes (0x7fffffff)); },
          "a chunk offset points past the end of the file" },
        { "a box shorter than its header", [] (std::string& file) { file.replace (boxOf (file, "free").start, 4, be32Bytes (4)); },
          "the free box at byte 32 is shorter than its header" },
    };

    for (const auto& damage : damages)
    {
        SCOPED_TRACE (damage.name);
        auto file = load (folder / "end.mp4");
        damage.rewrite (file);
        const auto received = folder / "received.mp4";
        const auto sent = send (file, received);

        EXPECT_EQ (sent.getErrorMessage(), juce::String ("cannot be written: its MP4 boxes are damaged: ") + damage.cause);
        EXPECT_EQ (received.getSize(), 0);
    }
}
} // namespace

namespace
{
// The fixture's mdat with a hole of `hole` bytes ahead of its media, as a sparse file of about
// 4 GiB, every stco entry moved past the hole.
void writeWithHole (std::string file, juce::uint64 hole, const juce::File& into)
{
    wideMdatHeader (file);
    const auto mdat = boxOf (file, "mdat"), moov = boxOf (file, "moov");
    auto index = file.substr (moov.start, moov.size);

    for (auto at = index.find ("stco"); at != std::string::npos; at = index.find ("stco", at + 4))
        for (juce::uint32 entry = 0, count = be32 (index, at + 8); entry < count; ++entry)
            index.replace (at + 12 + 4 * entry, 4, be32Bytes (be32 (index, at + 12 + 4 * entry) + hole));

    const auto head = file.substr (0, mdat.start) + be32Bytes (1) + "mdat" + be64Bytes (mdat.size + hole);
    const auto media = file.substr (mdat.start + 16, mdat.size - 16);
    const auto descriptor = ::open (rendertest::pathOf (into).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE (descriptor, 0);
    EXPECT_EQ (::write (descriptor, head.data(), head.size()), (ssize_t) head.size());
    EXPECT_EQ (::lseek (descriptor, (off_t) hole, SEEK_CUR), (off_t) (head.size() + hole));
    EXPECT_EQ (::write (descriptor, media.data(), media.size()), (ssize_t) media.size());
    EXPECT_EQ (::write (descriptor, index.data(), index.size()), (ssize_t) index.size());
    ::close (descriptor);
}
} // namespace

// Offsets just under 4 GiB that the moov moving ahead would push past it: the stco tables become
// co64 ones, and what is sent decodes as the original.
TEST_F (Mp4FastStart, OffsetsPushedPast4GiBBecome64Bit)
{
    const auto file = load (folder / "end.mp4");
    const auto mdat = boxOf (file, "mdat"), moov = boxOf (file, "moov");
    const auto hole = ((juce::uint64) 1 << 32) - (mdat.start + mdat.size) - moov.size / 2; // the last chunks within a moov of the end
    // Holes read fast from memory; a disk reads 4 GiB of them as slowly as data.
    const auto memory = juce::File ("/dev/shm");
    const auto place = memory.isDirectory() ? memory.getChildFile ("corvane-sparse-" + juce::Uuid().toDashedString()) : folder / "sparse";
    ASSERT_TRUE (place.createDirectory().wasOk());
    const std::unique_ptr<const juce::File, void (*) (const juce::File*)> removed (&place, [] (const juce::File* f) { f->deleteRecursively(); });
    const auto sparse = place.getChildFile ("sparse.mp4");
    writeWithHole (file, hole, sparse);
    const auto original = readByFfmpeg (folder / "end.mp4", false).samples;
    ASSERT_FALSE (original.empty());
    ASSERT_TRUE (readByFfmpeg (sparse, false).samples == original) << "the sparse fixture is not the same file";

    const auto descriptor = ::open (rendertest::pathOf (sparse).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE (descriptor, 0);
    Mp4FastStartCopier copier (descriptor);
    ASSERT_TRUE (copier.read().wasOk());

    // What is sent, kept sparse as it came: ffmpeg then reads it by its name, the offsets as they are.
    const auto received = place.getChildFile ("received.mp4");
    const auto output = ::open (rendertest::pathOf (received).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE (output, 0);
    std::string head;
    juce::int64 length = 0;
    const auto sent = copier.copyOnto ([&] (const char* data, size_t size)
    {
        if (head.size() < 1 << 16)
            head.append (data, size);

        length += (juce::int64) size;
        const auto zeros = std::all_of (data, data + size, [] (char c) { return c == 0; });
        const auto done = zeros ? ::lseek (output, (off_t) size, SEEK_CUR) >= 0 : ::write (output, data, size) == (ssize_t) size;
        return done ? juce::Result::ok() : juce::Result::fail ("cannot be kept");
    });
    EXPECT_EQ (::ftruncate (output, (off_t) length), 0);
    ::close (output);
    ::close (descriptor);

    ASSERT_TRUE (sent.wasOk()) << sent.getErrorMessage();
    const auto sentMoov = boxOf (head, "moov");
    ASSERT_LE (sentMoov.start + sentMoov.size, head.size());
    EXPECT_EQ (head.substr (sentMoov.start, sentMoov.size).find ("stco"), std::string::npos);
    EXPECT_NE (head.substr (sentMoov.start, sentMoov.size).find ("co64"), std::string::npos);
    EXPECT_TRUE (readByFfmpeg (received, false).samples == original) << "decoded otherwise once sent";
}
