// Standard input and output: a pipe read through a temporary copy, a redirected file read in
// place, and an output that reaches its stream whole, only once the render is final.

#include "RenderTestFiles.h"
#include "ShapedSignals.h"
#include "render/files/AtomicOutputFile.h"
#include "render/files/StandardInputFile.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
struct Pipe
{
    Pipe() { EXPECT_EQ (::pipe2 (ends, O_CLOEXEC), 0); }
    ~Pipe() { closeReader(); closeWriter(); }

    void closeReader() { if (ends[0] >= 0) ::close (std::exchange (ends[0], -1)); }
    void closeWriter() { if (ends[1] >= 0) ::close (std::exchange (ends[1], -1)); }

    int reader() const { return ends[0]; }
    int writer() const { return ends[1]; }

    int ends[2] { -1, -1 };
};

juce::MemoryBlock someBytes (size_t size)
{
    juce::MemoryBlock bytes (size);
    juce::Random random ((juce::int64) size);

    for (size_t i = 0; i < size; ++i)
        static_cast<char*> (bytes.getData())[i] = (char) random.nextInt (256);

    return bytes;
}

juce::MemoryBlock readAll (int descriptor)
{
    juce::MemoryOutputStream bytes;
    char block[4096];

    for (ssize_t got; (got = ::read (descriptor, block, sizeof (block))) > 0;)
        bytes.write (block, (size_t) got);

    return bytes.getMemoryBlock();
}

// Standard output pointed at a file while it lives: what the renderer sends there can be read back.
struct CapturedStandardOutput
{
    explicit CapturedStandardOutput (const juce::File& file)
    {
        std::fflush (stdout);
        saved = ::dup (STDOUT_FILENO);
        const auto fd = ::open (rendertest::pathOf (file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2 (fd, STDOUT_FILENO);
        ::close (fd);
    }

    ~CapturedStandardOutput()
    {
        ::dup2 (saved, STDOUT_FILENO);
        ::close (saved);
    }

    int saved = -1;
};
} // namespace

TEST (RenderStreams, APipeIsCopiedIntoTmpdirAndTheCopyRemoved)
{
    rendertest::Folder folder;
    const rendertest::ScopedTemporaryFolder tmpdir (folder.dir);
    const auto bytes = someBytes (300000); // more than a pipe holds, so the copy runs beside the writer
    Pipe pipe;
    std::thread writer ([&]
    {
        EXPECT_EQ (::write (pipe.writer(), bytes.getData(), bytes.getSize()), (ssize_t) bytes.getSize());
        pipe.closeWriter();
    });

    std::atomic<bool> cancel { false };
    juce::String error;
    auto input = StandardInputFile::take (pipe.reader(), cancel, error);
    writer.join();

    ASSERT_NE (input, nullptr) << error;
    EXPECT_TRUE (input->isCopy());
    EXPECT_EQ (folder.names().size(), 1);
    EXPECT_TRUE (juce::String (input->getPath()).startsWith (rendertest::pathOf (folder.dir) + "/"));

    juce::MemoryBlock copied;
    ASSERT_TRUE (juce::File (input->getPath()).loadFileAsData (copied));
    EXPECT_EQ (copied, bytes);

    input.reset();
    EXPECT_TRUE (folder.names().isEmpty());
}

TEST (RenderStreams, ARedirectedFileIsReadInPlaceByAPathOfItsOwn)
{
    rendertest::Folder folder;
    const rendertest::ScopedTemporaryFolder tmpdir (folder.dir);
    const auto source = folder / "song.bin";
    rendertest::writeBytes (source, someBytes (5000));
    const auto descriptor = ::open (rendertest::pathOf (source).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE (descriptor, 0);
    ASSERT_EQ (::lseek (descriptor, 1234, SEEK_SET), 1234); // read part-way already: the path opens it afresh

    std::atomic<bool> cancel { false };
    juce::String error;
    const auto input = StandardInputFile::take (descriptor, cancel, error);
    ASSERT_NE (input, nullptr) << error;
    EXPECT_FALSE (input->isCopy());
    EXPECT_EQ (folder.names(), juce::StringArray ("song.bin"));

    const auto reopened = ::open (input->getPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE (reopened, 0);
    struct stat a {}, b {};
    ASSERT_EQ (::fstat (reopened, &a), 0);
    ASSERT_EQ (::stat (rendertest::pathOf (source).c_str(), &b), 0);
    EXPECT_EQ (a.st_ino, b.st_ino);
    EXPECT_EQ (readAll (reopened).getSize(), 5000u);
    ::close (reopened);
    ::close (descriptor);
}

// A writer that is still there but sends nothing must not keep an interrupted program waiting.
TEST (RenderStreams, AnInterruptedCopyStopsAndLeavesNothing)
{
    rendertest::Folder folder;
    const rendertest::ScopedTemporaryFolder tmpdir (folder.dir);
    Pipe pipe;
    ASSERT_EQ (::write (pipe.writer(), "RIFF", 4), 4);
    std::atomic<bool> cancel { false };
    std::thread interrupter ([&]
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        cancel = true;
    });

    juce::String error;
    const auto input = StandardInputFile::take (pipe.reader(), cancel, error);
    interrupter.join();

    EXPECT_EQ (input, nullptr);
    EXPECT_EQ (error, "interrupted");
    EXPECT_TRUE (folder.names().isEmpty());
}

TEST (RenderStreams, ACopyThatCannotBeMadeSaysWhere)
{
    rendertest::Folder folder;
    const rendertest::ScopedTemporaryFolder tmpdir (folder / "missing");
    Pipe pipe;
    pipe.closeWriter();
    std::atomic<bool> cancel { false };
    juce::String error;

    EXPECT_EQ (StandardInputFile::take (pipe.reader(), cancel, error), nullptr);
    EXPECT_TRUE (error.startsWith ("cannot be kept in a temporary file in " + rendertest::pathOf (folder / "missing"))) << error;
    EXPECT_TRUE (error.endsWith ("No such file or directory")) << error;
}

// The stream gets the file only at commit, whole, however the pipe takes it; a reader that leaves
// early is the cause, and the file in TMPDIR goes either way.
TEST (RenderStreams, AnOutputOntoAStreamArrivesWholeAtCommitOnly)
{
    rendertest::Folder folder;
    const rendertest::ScopedTemporaryFolder tmpdir (folder.dir);
    const auto bytes = someBytes (200000);

    {
        Pipe pipe;
        auto output = AtomicOutputFile::ontoStream (pipe.writer());
        ASSERT_TRUE (output->open().wasOk());
        EXPECT_EQ (folder.names().size(), 1);
        ASSERT_TRUE (output->createStream()->write (bytes.getData(), bytes.getSize()));

        ASSERT_EQ (::fcntl (pipe.reader(), F_SETFL, O_NONBLOCK), 0);
        char probe;
        EXPECT_EQ (::read (pipe.reader(), &probe, 1), -1) << "data reached the stream before commit";
        ASSERT_EQ (::fcntl (pipe.reader(), F_SETFL, 0), 0);

        // Left non-blocking, as some parents hand a pipe over: more than the pipe holds still arrives.
        ASSERT_EQ (::fcntl (pipe.writer(), F_SETFL, O_NONBLOCK), 0);
        juce::MemoryBlock received;
        std::thread reader ([&] { received = readAll (pipe.reader()); });
        const auto committed = output->commit();
        pipe.closeWriter(); // the stream stays open after commit: the reader ends when it closes
        reader.join();

        EXPECT_TRUE (committed.wasOk()) << committed.getErrorMessage();
        EXPECT_EQ (received, bytes);
        EXPECT_TRUE (folder.names().isEmpty());
    }

    {
        const auto previous = std::signal (SIGPIPE, SIG_IGN); // as the program runs
        Pipe pipe;
        auto output = AtomicOutputFile::ontoStream (pipe.writer());
        ASSERT_TRUE (output->open().wasOk());
        ASSERT_TRUE (output->createStream()->write (bytes.getData(), bytes.getSize()));
        pipe.closeReader();
        const auto committed = output->commit();
        std::signal (SIGPIPE, previous);

        EXPECT_EQ (committed.getErrorMessage(), "closed early, before the whole file was written");
        EXPECT_TRUE (folder.names().isEmpty());
    }
}

// A delivery checked as written and rendered again on a miss sends only its last render, tags
// and all: the same bytes as the file it writes under a name.
TEST (RenderStreams, StandardOutputGetsOnlyTheFinalRenderOfACorrectedDelivery)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "pink.wav", shapedsignals::pinkNoise (3.0, 5), 48000.0, 24, false);
    const auto named = folder / "named.mp3";
    const auto captured = folder / "captured.mp3";
    const auto options = rendertest::parse ({ "--bitrate", "96", "--target-lufs", "-16", "--max-true-peak", "-1",
                                              "--format", "mp3", "pink.wav", "-" });
    const auto wrongWay = CodecEffectEstimator::Effect { 0.6, -2.0 }; // the first encode misses
    std::atomic<bool> cancel { false };

    FileRenderer toFile (rendertest::settingsFor (options, "-"), {});
    toFile.assumeCodecEffect (wrongWay);
    const auto written = toFile.render ({ rendertest::pathOf (folder / "pink.wav"), rendertest::pathOf (named), "pink.wav", "named.mp3" },
                                        cancel, {});
    ASSERT_TRUE (written.ok) << written.cause;
    ASSERT_GE (written.renders, 2) << "the first encode met the rule: the case shows nothing";

    FileRenderer toStream (rendertest::settingsFor (options, "-"), {});
    toStream.assumeCodecEffect (wrongWay);
    FileRenderer::Outcome streamed;
    juce::int64 beforeCommit = -1;
    {
        const CapturedStandardOutput redirect (captured);
        auto held = toStream.renderHeld ({ rendertest::pathOf (folder / "pink.wav"), "-", "pink.wav", "standard output", true }, cancel, {});
        const auto tagged = held.writeTags();
        beforeCommit = captured.getSize();
        streamed = tagged ? held.commit() : held.outcome();
    }

    ASSERT_TRUE (streamed.ok) << streamed.cause;
    EXPECT_EQ (streamed.renders, written.renders);
    EXPECT_EQ (beforeCommit, 0);
    juce::MemoryBlock fromFile, fromStream;
    ASSERT_TRUE (named.loadFileAsData (fromFile) && captured.loadFileAsData (fromStream));
    EXPECT_EQ (fromStream, fromFile);
}
