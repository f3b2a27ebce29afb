// Rendering files: saved states, dither, inputs that cannot be rendered, and outputs that are
// complete or absent.

#include "RenderTestFiles.h"
#include "render/files/AtomicOutputFile.h"
#include "render/files/DecodedAudio.h"
#include "render/files/InputAudio.h"
#include "render/files/PathBytes.h"
#include "render/files/SampleQuantiser.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace
{
// Renders short generated signals from file to file and checks the outcome from outside: the
// samples or bytes written, the message reported and the exact list of names left in a folder. A
// typical test makes a fresh temporary folder, writes an input, renders it with parsed options and
// reads the result back. Other tests drive SampleQuantiser, AtomicOutputFile and DecodedAudio
// directly. Two replacements for the output's system calls count the calls and fail a chosen one,
// so that disk errors happen on demand. Output is written under a temporary name and gets its real
// one at commit, which is why folder listings are compared after failures.
juce::AudioBuffer<float> bursts (int numChannels = 2, int numSamples = 20000, double sampleRate = 48000.0)
{
    return testsignals::make (testsignals::Kind::burstsAcrossThreshold, numChannels, numSamples, sampleRate);
}

// Builds a throwaway processor, lets the caller change it and serialises it through
// getStateInformation, so the tests load the processor's own format and not an imitation of it.
juce::MemoryBlock savedState (const std::function<void (CorvaneAudioProcessor&)>& change)
{
    CorvaneAudioProcessor processor;
    change (processor);
    processor.apvts.copyState(); // in the application, the tree's timer has done this before a save
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

// Takes the value in the parameter's own units. setValueNotifyingHost expects the 0 to 1 range,
// hence the conversion first. The id must be one the processor's tree contains, since the pointer
// is used directly.
void setParameter (CorvaneAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

// Compares two routes to the same settings: a blob saved by the processor, and plain fields. Both
// start from defaults and change the same five values, so the parameters left alone have to agree
// as well.
TEST (RenderFiles, SavedStateRendersLikeTheSameOptions)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", bursts(), 48000.0);

    const auto blob = savedState ([] (CorvaneAudioProcessor& p)
    {
        setParameter (p, "link", 0.0f);
        setParameter (p, "threshold", -14.5f);
        setParameter (p, "release", 37.5f);
        setParameter (p, "makeup", 2.25f);
        setParameter (p, "mix", 80.0f);
    });
    ASSERT_TRUE ((folder / "saved.state").replaceWithData (blob.getData(), blob.getSize()));

    // 32-bit float output keeps tiny differences that rounding to integers could hide, and byte
    // comparison then shows them. The two file names here just satisfy the parser; each render
    // below is given its own paths.
    const auto options = rendertest::parse ({ "--bits", "32f", "in.wav", "out.wav" });

    LimiterSettings fromState;
    juce::MemoryBlock loaded;
    ASSERT_TRUE (LimiterSettings::loadState (rendertest::pathOf (folder / "saved.state"), loaded).wasOk());
    fromState.state = loaded;

    LimiterSettings fromOptions;
    fromOptions.link = false;
    fromOptions.threshold = -14.5f;
    fromOptions.release = 37.5f;
    fromOptions.makeup = 2.25f;
    fromOptions.mix = 80.0f;

    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "state.wav", options, fromState).ok);
    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "options.wav", options, fromOptions).ok);
    EXPECT_TRUE ((folder / "state.wav").hasIdenticalContentTo (folder / "options.wav"));

    // An option given with the state overrides it; the rest of the state still counts.
    auto overridden = fromState;
    overridden.threshold = -6.0f;
    auto expected = fromOptions;
    expected.threshold = -6.0f;
    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "overridden.wav", options, overridden).ok);
    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "expected.wav", options, expected).ok);
    EXPECT_TRUE ((folder / "overridden.wav").hasIdenticalContentTo (folder / "expected.wav"));
    // Guards the comparison above: if the threshold had no effect on this signal, the two files
    // would match whether or not the override worked.
    EXPECT_FALSE ((folder / "overridden.wav").hasIdenticalContentTo (folder / "state.wav"));
}

// A state that would leave the processor at its defaults has to be reported, or the user would get
// a render with settings they did not choose. Each case is paired with a fragment of the message
// it must produce.
TEST (RenderFiles, StateFilesTheProcessorWouldIgnoreAreErrors)
{
    rendertest::Folder folder;

    // Wraps XML text in the binary form that JUCE uses for plugin states. Text that does not parse
    // gives an empty block, which would turn the case into the "empty file" one and fail its
    // expected message.
    const auto blobOf = [] (const juce::String& xmlText)
    {
        juce::MemoryBlock blob;
        if (auto xml = juce::parseXML (xmlText))
            juce::AudioProcessor::copyXmlToBinary (*xml, blob);
        return blob;
    };

    struct Case
    {
        const char* name;
        juce::MemoryBlock blob;
        const char* cause;
    };

    // The cases go wrong at different depths: no bytes, no recognisable container, another root
    // element, then the right root with an unknown id, a value that is not a number, or no value.
    // The text block's length of 13 leaves out the literal's closing zero; the last block is 2 <<
    // 20 bytes, which is 2 MiB.
    const Case cases[] {
        { "empty", {}, "empty file" },
        { "text", juce::MemoryBlock ("threshold=-6\n", 13), "not a state file saved by Corvane" },
        { "otherRoot", blobOf (R"(<OTHER><PARAM id="threshold" value="-12"/></OTHER>)"), "not Corvane's" },
        { "unknownIds", blobOf (R"(<PARAMETERS><PARAM id="drive" value="3"/></PARAMETERS>)"), "cannot be used" },
        { "onlyNaN", blobOf (R"(<PARAMETERS><PARAM id="threshold" value="nan"/></PARAMETERS>)"), "cannot be used" },
        { "noValues", blobOf (R"(<PARAMETERS><PARAM id="threshold"/></PARAMETERS>)"), "cannot be used" },
        { "tooLarge", juce::MemoryBlock (2 << 20, true), "too large" },
    };

    for (const auto& testCase : cases)
    {
        const auto file = folder / testCase.name;
        rendertest::writeBytes (file, testCase.blob);
        juce::MemoryBlock loaded;
        const auto result = LimiterSettings::loadState (rendertest::pathOf (file), loaded);
        EXPECT_TRUE (result.failed()) << testCase.name;
        EXPECT_TRUE (result.getErrorMessage().contains (testCase.cause)) << testCase.name << ": " << result.getErrorMessage();
    }

    juce::MemoryBlock loaded;
    // Neither path names a readable file, so these messages come from looking at the path and not
    // from the content.
    EXPECT_TRUE (LimiterSettings::loadState (rendertest::pathOf (folder / "missing"), loaded).getErrorMessage().contains ("no such file"));
    EXPECT_TRUE (LimiterSettings::loadState (rendertest::pathOf (folder.dir), loaded).getErrorMessage().contains ("folder"));

    // A state with only some of the entries is one the processor uses, and so is one at the defaults.
    const auto partial = blobOf (R"(<PARAMETERS><PARAM id="threshold" value="-12"/></PARAMETERS>)");
    ASSERT_TRUE ((folder / "partial").replaceWithData (partial.getData(), partial.getSize()));
    EXPECT_TRUE (LimiterSettings::loadState (rendertest::pathOf (folder / "partial"), loaded).wasOk());

    // Nothing is changed here, so a check that took "all values at their defaults" to mean
    // "nothing usable" would wrongly refuse this state.
    const auto defaults = savedState ([] (CorvaneAudioProcessor&) {});
    ASSERT_TRUE ((folder / "defaults").replaceWithData (defaults.getData(), defaults.getSize()));
    EXPECT_TRUE (LimiterSettings::loadState (rendertest::pathOf (folder / "defaults"), loaded).wasOk());
}

// Uses the 32-bit float render as the unrounded truth, then holds the 16-bit renders against it
// sample by sample: the undithered one must equal plain rounding, and the dithered one must stay
// near the truth yet differ often enough to prove that noise was added.
TEST (RenderFiles, IntegerOutputIsDitheredReproduciblyOrRounded)
{
    rendertest::Folder folder;
    const auto input = bursts (2, 30000);
    rendertest::writeAudio (folder / "in.wav", input, 48000.0);

    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "float.wav", rendertest::parse ({ "--bits", "32f", "a", "b" })).ok);
    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "d1.wav", rendertest::parse ({ "--bits", "16", "a", "b" })).ok);
    // The block size is the one option changed from the render before, so any difference between
    // the two files would come from how the audio was divided.
    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "d2.wav", rendertest::parse ({ "--bits", "16", "--block", "64", "a", "b" })).ok);
    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "plain.wav", rendertest::parse ({ "--bits", "16", "--no-dither", "a", "b" })).ok);

    const auto exact = rendertest::readAudio (folder / "float.wav").audio;
    const auto dithered = rendertest::readAudio (folder / "d1.wav");
    const auto plain = rendertest::readAudio (folder / "plain.wav");
    ASSERT_EQ (dithered.bits, 16);
    ASSERT_FALSE (dithered.floatingPoint);

    // Linked at 512 and 64 the sound is the same, and so is the noise: it does not depend on how the file is cut up.
    EXPECT_TRUE ((folder / "d1.wav").hasIdenticalContentTo (folder / "d2.wav"));

    auto differing = 0;

    for (int channel = 0; channel < 2; ++channel)
    {
        for (int i = 0; i < exact.getNumSamples(); ++i)
        {
            // Expresses the float sample in 16-bit steps: 0.25 becomes 8192. Working in steps lets
            // the limits below be read as fractions of a step.
            const auto ideal = (double) exact.getSample (channel, i) * 32768.0;
            // Rounds to the nearest step with halves going up, so 2.5 gives 3 and -2.5 gives -2.
            // The upper limit is one step short of 32768, so a sample of 1.0 becomes 32767 while
            // -1.0 keeps its full -32768.
            const auto rounded = juce::jlimit (-32768.0, 32767.0, std::floor (ideal + 0.5));
            const auto withNoise = (double) dithered.audio.getSample (channel, i) * 32768.0;

            // Exact equality is sound here, because a 16-bit step count divided by 32768 fits a
            // float without loss and multiplying it back restores the same whole number.
            ASSERT_EQ (plain.audio.getSample (channel, i) * 32768.0f, (float) rounded) << channel << ":" << i;
            // TPDF of one step peak, then rounding: never more than 1.5 steps away, clipping aside.
            if (std::abs (ideal) < 32767.0)
            {
                ASSERT_LE (std::abs (withNoise - ideal), 1.5) << channel << ":" << i;
            }

            // Counts samples, over both channels, where the noise changed the rounded result. The
            // test for closeness alone would also pass for a file with no dither.
            differing += ! juce::exactlyEqual ((double) withNoise, rounded);
        }
    }

    // The bar is a quarter of one channel's length, so 7500 of the 60000 samples compared. Even a
    // value lying exactly on a step is moved by triangular noise of one step peak about one time
    // in four, which leaves room for samples held at the limits.
    EXPECT_GT (differing, exact.getNumSamples() / 4); // the noise is there
}

TEST (RenderFiles, QuantiserCountsOnlySamplesBeyondFullScale)
{
    SampleQuantiser quantiser (24, false, 1);
    const float samples[] { 1.0f, -1.0f, 0.5f, 1.0001f, -1.5f };
    int out[5] {};
    EXPECT_EQ (quantiser.convert (samples, out, 5), 2);
    EXPECT_EQ (out[0], 0x7fffff00);
    EXPECT_EQ (out[1], (int) 0x80000000);
    EXPECT_EQ (out[2], 0x40000000);
}

// With no depth requested, the output takes over the input's depth and its extension picks the
// format. The table also covers the two special cases: a 32-bit float input becomes 24-bit integer
// in FLAC, and an output name without an extension is written as WAV.
TEST (RenderFiles, OutputKeepsRateChannelsLengthAndTheInputsDepth)
{
    struct Case
    {
        const char* input;
        int inputBits;
        bool inputFloat;
        const char* output;
        int expectedBits;
        bool expectedFloat;
        const char* expectedFormat;
    };

    const Case cases[] {
        { "a.wav", 16, false, "a-out.wav", 16, false, "WAV" },
        { "b.wav", 24, false, "b-out.flac", 24, false, "FLAC" },
        { "c.wav", 32, true, "c-out.wav", 32, true, "WAV" },
        { "d.wav", 32, true, "d-out.flac", 24, false, "FLAC" },
        { "e.aiff", 24, false, "e-out.wav", 24, false, "WAV" },
        { "f.flac", 16, false, "f-out", 16, false, "WAV" },
    };

    for (const auto& testCase : cases)
    {
        rendertest::Folder folder;
        // Mono, 22050 Hz and 12345 samples are chosen to match no common default, so a fixed
        // channel count, rate or rounded length would show. In blocks of 512 the length is 24
        // blocks and 57 samples, so the last block is a partial one.
        rendertest::writeAudio (folder / testCase.input, bursts (1, 12345, 22050.0), 22050.0, testCase.inputBits, testCase.inputFloat);
        const auto outcome = rendertest::render (folder / testCase.input, folder / testCase.output, rendertest::parse ({ "a", "b" }));
        ASSERT_TRUE (outcome.ok) << testCase.input << ": " << outcome.cause;

        const auto written = rendertest::readAudio (folder / testCase.output);
        EXPECT_EQ (written.sampleRate, 22050.0) << testCase.output;
        EXPECT_EQ (written.audio.getNumChannels(), 1) << testCase.output;
        EXPECT_EQ (written.audio.getNumSamples(), 12345) << testCase.output;
        EXPECT_EQ (written.bits, testCase.expectedBits) << testCase.output;
        EXPECT_EQ (written.floatingPoint, testCase.expectedFloat) << testCase.output;
        EXPECT_TRUE (written.format.startsWith (testCase.expectedFormat)) << testCase.output << ": " << written.format;
        // The folder may hold the input and the output and nothing else, so a leftover temporary
        // file fails here. The expected names need sorting because "-" comes before ".":
        // "a-out.wav" precedes "a.wav" although the input is listed first.
        auto expectedNames = juce::StringArray (testCase.input, testCase.output);
        expectedNames.sort (false);
        EXPECT_EQ (folder.names(), expectedNames) << testCase.output;
    }
}

// A file that cannot be read gives an empty block and no error. In the table of bad inputs below,
// such a case would then report "empty file" and miss its expected message, so a lost corpus file
// does not pass unnoticed.
juce::MemoryBlock fileBytes (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}

// Derives broken inputs from good files, so that each has one known defect, and checks three
// things for each: the render fails, the message names the input and the cause, and the folder
// holds the input alone.
TEST (RenderFiles, InputsThatCannotBeRenderedLeaveNothingBehind)
{
    rendertest::Folder source;
    rendertest::writeAudio (source / "good.wav", bursts (2, 48000), 48000.0, 24, false);
    rendertest::writeAudio (source / "good.aiff", bursts (2, 48000), 48000.0, 24, false);
    rendertest::writeAudio (source / "good.flac", bursts (2, 48000), 48000.0, 16, false);
    rendertest::writeAudio (source / "good.w64", bursts (2, 48000), 48000.0, 16, false);
    rendertest::writeAudio (source / "good.rf64", bursts (2, 48000), 48000.0, 16, false);
    rendertest::writeAudio (source / "good.mp3", bursts (2, 96000), 48000.0);
    rendertest::writeAudio (source / "nine.wav", juce::AudioBuffer<float> (9, 100), 48000.0);

    // Keeps the leading part of a good file, whose header still announces the full length. The
    // 24-bit stereo WAV has 288000 bytes of audio: a fraction of 0.0003 keeps about 86 bytes, and
    // 0.999 drops about 288 bytes, some 48 frames at the very end.
    const auto cut = [&] (const char* name, double fraction)
    {
        auto bytes = fileBytes (source / name);
        bytes.setSize ((size_t) ((double) bytes.getSize() * fraction));
        return bytes;
    };

    // A field of the WAV format chunk: the channel count at 2, the sample rate at 4.
    const auto withFormatField = [&] (const char* name, int offset, int size, juce::uint32 value)
    {
        auto bytes = fileBytes (source / name);
        // The search runs over four characters, leaving out the array's closing zero, because in
        // the file the tag is followed directly by the chunk's size.
        const char tag[] = "fmt ";
        const auto* start = static_cast<const char*> (bytes.getData());
        const auto format = std::search (start, start + bytes.getSize(), tag, tag + 4) - start;
        // If the tag is missing, the search returns the end of the data and this check reports it.
        // The margin of 16 covers the 8 bytes of tag and size plus the furthest field byte written
        // below, at offset 7 of the chunk's body.
        EXPECT_LT (format, (long) bytes.getSize() - 16);
        // WAV fields are little-endian, so the lowest byte goes first: 1000 is 0x03e8 and is
        // stored as e8, 03. The audio data stays as it was, so the header alone makes the claim
        // being tested.
        for (int i = 0; i < size; ++i)
            bytes[(size_t) (format + 8 + offset + i)] = (char) ((value >> (8 * i)) & 0xff);
        return bytes;
    };

    // The fixed seed gives the same bytes on each run. Truly random ones might now and then
    // resemble a frame header and change the outcome.
    juce::Random random (42);
    juce::MemoryBlock noise (4096);
    random.fillBitsRandomly (noise.getData(), noise.getSize());

    const auto corpus = [] (const char* name) { return fileBytes (juce::File (CORVANE_AUDIO_CORPUS).getChildFile (name)); };

    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        const char* cause;
    };

    // Cut files must be called truncated, not unreadable, which means their headers are recognised
    // and the length is then found wanting. The format-field cases keep valid audio under an
    // impossible claim, so they must be refused on the header's word. The byte count 28 again
    // excludes the literal's closing zero.
    const Case cases[] {
        { "empty.wav", {}, "empty file" },
        { "text.wav", juce::MemoryBlock ("not audio at all, just text\n", 28), "not an audio file that can be read" },
        { "noise.mp3", noise, "not an audio file that can be read" },
        { "headerOnly.wav", cut ("good.wav", 0.0003), "truncated" },
        { "halfWav.wav", cut ("good.wav", 0.5), "truncated" },
        { "nearlyWav.wav", cut ("good.wav", 0.999), "truncated" },
        { "halfAiff.aiff", cut ("good.aiff", 0.5), "truncated" },
        { "halfFlac.flac", cut ("good.flac", 0.5), "truncated" },
        { "nearlyFlac.flac", cut ("good.flac", 0.98), "truncated" },
        { "halfW64.w64", cut ("good.w64", 0.5), "truncated" },
        { "halfRf64.wav", cut ("good.rf64", 0.5), "truncated" },
        { "halfMp3.mp3", cut ("good.mp3", 0.5), "truncated" }, // its Xing header counts the frames
        { "nine.wav", fileBytes (source / "nine.wav"), "has 9 channels; files of up to 8 channels (7.1) can be rendered" },
        { "nineField.wav", withFormatField ("good.wav", 2, 2, 9), "channels" },
        { "thousand.wav", withFormatField ("good.wav", 2, 2, 1000), "channels" },
        { "zeroRate.wav", withFormatField ("good.wav", 4, 4, 0), "not an audio file that can be read" },
        { "absurdRate.wav", withFormatField ("good.wav", 4, 4, 2000000000), "has a sample rate of 2000000000 Hz" },
        { "intensity-stereo.mp3", corpus ("intensity-stereo.mp3"), "not an audio file that can be read" },
    };

    for (const auto& testCase : cases)
    {
        rendertest::Folder folder;
        rendertest::writeBytes (folder / testCase.name, testCase.bytes);

        const auto outcome = rendertest::render (folder / testCase.name, folder / "out.wav", rendertest::parse ({ "a", "b" }));
        EXPECT_FALSE (outcome.ok) << testCase.name;
        EXPECT_EQ (outcome.subject, testCase.name);
        EXPECT_TRUE (outcome.cause.contains (testCase.cause)) << testCase.name << ": " << outcome.cause;
        // Seeing the input's name alone proves that neither out.wav nor a temporary file stayed
        // behind, even where the failure came after decoding had begun.
        EXPECT_EQ (folder.names(), juce::StringArray (testCase.name)) << testCase.name;
    }

    // Whole files of every length decode without a false alarm, whatever the last FLAC frame holds.
    for (const auto length : { 1, 4095, 4096, 4097, 100001 })
    {
        // This is the other side of the truncation check: it must not fire on whole files. Lengths
        // 4095, 4096 and 4097 end one sample before, on and one sample after a multiple of 4096,
        // and 100001 leaves 1697 samples after the last multiple.
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "in.flac", testsignals::make (testsignals::Kind::noise, 2, length, 44100.0), 44100.0, 16, false);
        rendertest::writeAudio (folder / "in.wav", testsignals::make (testsignals::Kind::noise, 2, length, 44100.0), 44100.0, 24, false);
        EXPECT_TRUE (rendertest::render (folder / "in.flac", folder / "a.wav", rendertest::parse ({ "a", "b" })).ok) << length;
        EXPECT_TRUE (rendertest::render (folder / "in.wav", folder / "b.wav", rendertest::parse ({ "a", "b" })).ok) << length;
    }
}

// Sets up every kind of name an output could collide with, tries to render onto each, and then
// checks that the things behind the names are unchanged. What --force is meant to allow comes
// last, once the special files are gone.
TEST (RenderFiles, OutputsAreNeverTheInputNorOverwrittenUnasked)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", bursts(), 48000.0);
    const auto original = fileBytes (folder / "in.wav");
    ASSERT_TRUE ((folder / "taken.wav").replaceWithText ("keep me"));
    ASSERT_TRUE ((folder / "in.wav").createSymbolicLink (folder / "link.wav", true));
    // A hard link is a second name for the same file, with nothing in its path to show it. The
    // input can be recognised behind it by the file's identity, but not by comparing paths or
    // following links.
    ASSERT_EQ (::link ((folder / "in.wav").getFullPathName().toRawUTF8(), (folder / "hard.wav").getFullPathName().toRawUTF8()), 0);

    // Files --force must not turn into audio files: a FIFO, a socket and a link to a device.
    ASSERT_EQ (::mkfifo (rendertest::pathOf (folder / "fifo").c_str(), 0600), 0);
    const auto listening = ::socket (AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto socketPath = rendertest::pathOf (folder / "socket");
    // The address holds a short fixed array. Strictly less leaves room for the closing zero, which
    // is already there because the whole structure was zeroed before the copy.
    ASSERT_LT (socketPath.size(), sizeof (address.sun_path));
    std::copy (socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding is what creates the socket's entry in the folder; no connection is needed for the
    // test.
    ASSERT_EQ (::bind (listening, reinterpret_cast<sockaddr*> (&address), sizeof (address)), 0);
    ASSERT_TRUE (juce::File ("/dev/null").createSymbolicLink (folder / "null", true));

    struct Case
    {
        const char* output;
        bool force;
        const char* cause;
    };

    // The input is refused even with --force, under its own name, a symbolic link and a hard link.
    // The FIFO appears twice to fix the order of checks: without --force the answer is that it
    // exists, and its type matters once overwriting has been allowed.
    const Case cases[] {
        { "in.wav", true, "is the input file" },
        { "link.wav", true, "is the input file" },
        { "hard.wav", true, "is the input file" },
        { "taken.wav", false, "already exists (use --force to overwrite)" },
        { "fifo", true, "is not a regular file" },
        { "socket", true, "is not a regular file" },
        { "null", true, "is not a regular file" },
        { "fifo", false, "already exists (use --force to overwrite)" },
    };

    for (const auto& testCase : cases)
    {
        auto options = rendertest::parse ({ "a", "b" });
        options.force = testCase.force;
        const auto outcome = rendertest::render (folder / "in.wav", folder / testCase.output, options);
        EXPECT_FALSE (outcome.ok) << testCase.output;
        EXPECT_TRUE (outcome.cause.contains (testCase.cause)) << testCase.output << ": " << outcome.cause;
    }

    EXPECT_EQ (fileBytes (folder / "in.wav"), original);
    EXPECT_EQ ((folder / "taken.wav").loadFileAsString(), "keep me");

    // The word struct is needed because stat is also the name of a function. These checks ask for
    // the file type and not just for existence, since a rename over the name would leave something
    // there, but a regular file.
    struct stat info {};
    EXPECT_TRUE (::stat (rendertest::pathOf (folder / "fifo").c_str(), &info) == 0 && S_ISFIFO (info.st_mode));
    EXPECT_TRUE (::stat (rendertest::pathOf (folder / "socket").c_str(), &info) == 0 && S_ISSOCK (info.st_mode));
    EXPECT_TRUE (::stat ("/dev/null", &info) == 0 && S_ISCHR (info.st_mode));

    // As an input a FIFO is refused, not opened: opening it would wait for a writer that never comes.
    const auto fromFifo = rendertest::render (folder / "fifo", folder / "out.wav", rendertest::parse ({ "a", "b" }));
    EXPECT_TRUE (fromFifo.cause.contains ("not a regular file")) << fromFifo.cause;
    ::close (listening);
    // Closing the socket does not remove its name, so all three entries are unlinked by hand. The
    // listing compared further down relies on that.
    for (auto* special : { "fifo", "socket", "null" })
        ASSERT_EQ (::unlink (rendertest::pathOf (folder / special).c_str()), 0);

    auto force = rendertest::parse ({ "--force", "a", "b" });
    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "taken.wav", force).ok);
    EXPECT_EQ (rendertest::readAudio (folder / "taken.wav").audio.getNumSamples(), 20000);
    EXPECT_EQ (folder.names(), juce::StringArray ("hard.wav", "in.wav", "link.wav", "taken.wav"));

    // Here --force is set and the folder itself is missing, so the message has to speak of the
    // place and not of an existing file.
    const auto unwritable = rendertest::render (folder / "in.wav", (folder / "no-such-folder").getChildFile ("out.wav"), force);
    EXPECT_FALSE (unwritable.ok);
    EXPECT_TRUE (unwritable.cause.contains ("cannot create a file in")) << unwritable.cause;
}

// With --force an existing output may be replaced, but not until the new one is complete. The old
// text must therefore survive a render that stops half-way, and no temporary file may remain.
TEST (RenderFiles, CancellingPartWayLeavesNoOutput)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", bursts (2, 200000), 48000.0);
    ASSERT_TRUE ((folder / "out.wav").replaceWithText ("previous"));

    std::atomic<bool> cancel { false };
    auto options = rendertest::parse ({ "--force", "a", "b" });
    const LimiterSettings settings;
    auto pieces = 0;
    // The progress callback raises the flag on its third call. The render has to look at the flag
    // before it reports again: a fourth call would make the comparison false, clear the flag and
    // leave the count at 4. The input must be long enough for three reports.
    const auto outcome = FileRenderer (rendertest::settingsFor (options), settings).render ({ rendertest::pathOf (folder / "in.wav"), rendertest::pathOf (folder / "out.wav"), "in.wav", "out.wav" }, cancel,
                                                                  [&] (juce::int64, juce::int64, double) { cancel = ++pieces == 3; });
    EXPECT_FALSE (outcome.ok);
    EXPECT_TRUE (outcome.cause.contains ("interrupted")) << outcome.cause;
    EXPECT_EQ (pieces, 3);
    EXPECT_EQ ((folder / "out.wav").loadFileAsString(), "previous");
    EXPECT_EQ (folder.names(), juce::StringArray ("in.wav", "out.wav"));
}

// Takes the class through its order of use: open, write through a stream, commit. The inner blocks
// end each object's life before the folder is listed, so the first one also shows that an
// uncommitted temporary file is removed on destruction.
TEST (RenderFiles, AtomicOutputFileRefusesToReplaceUnlessAsked)
{
    rendertest::Folder folder;
    const auto target = folder / "target.txt";

    {
        AtomicOutputFile output (rendertest::pathOf (target), false);
        ASSERT_TRUE (output.open().wasOk());
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // "begins with" test. The temporary name extends the target's name and lies in the same
        // folder.
        EXPECT_EQ (PathBytes::fileNameOf (output.getTemporaryPath()).rfind ("target.txt.tmp-", 0), 0u);
        // The stream is a temporary that ends with this statement, so whatever it still buffers
        // has been handed on before commit is called.
        output.createStream()->writeText ("first", false, false, nullptr);
        // A file that shows up while the render runs is not overwritten either.
        ASSERT_TRUE (target.replaceWithText ("arrived meanwhile"));
        EXPECT_TRUE (output.commit().getErrorMessage().contains ("already exists"));
    }

    EXPECT_EQ (target.loadFileAsString(), "arrived meanwhile");
    EXPECT_EQ (folder.names(), juce::StringArray ("target.txt"));

    {
        AtomicOutputFile output (rendertest::pathOf (target), true);
        ASSERT_TRUE (output.open().wasOk());
        output.createStream()->writeText ("second", false, false, nullptr);
        EXPECT_TRUE (output.commit().wasOk());
    }

    EXPECT_EQ (target.loadFileAsString(), "second");
    EXPECT_EQ (folder.names(), juce::StringArray ("target.txt"));
}

TEST (AtomicOutputFile, AFileCopiedByTheSystemIsWholeOrNotThere)
{
    // The system copies in pieces (a short copy is continued), may not copy between these file
    // systems at all (nothing written: the caller copies by hand), or fails part-way (nothing put in place).
    struct Copying : FileDescriptorOutputStream::SystemCalls
    {
        // Calls are counted from 0, so a failAt of -1 matches none of them and the copy runs to
        // its end.
        int failAt = -1, cause = 0, calls = 0;

        ssize_t copyRange (int source, int fd, size_t numBytes) override
        {
            if (calls++ == failAt)
            {
                errno = cause;
                return -1;
            }

            // Offers at most 1000 bytes to the real call, which forces the caller to go on from a
            // short copy instead of taking the first result as the whole file.
            return SystemCalls::copyRange (source, fd, juce::jmin (numBytes, (size_t) 1000));
        }
    };

    using Copied = FileDescriptorOutputStream::Copied;
    struct Case { int failAt, cause; Copied expected; };
    // The same EXDEV means two things depending on when it comes. On call 0 nothing has been
    // written, so another method can start afresh; on call 3 some 3000 bytes are already in the
    // file, and starting over would append to them, so it counts as a failure.
    const Case cases[] { { -1, 0, Copied::whole }, { 0, EXDEV, Copied::unsupported }, { 3, ENOSPC, Copied::failed }, { 3, EXDEV, Copied::failed } };

    rendertest::Folder folder;
    juce::MemoryBlock bytes;
    juce::Random random (7);

    for (int i = 0; i < 10000; ++i)
        bytes.append (juce::String (random.nextInt()).toRawUTF8(), 4);

    rendertest::writeBytes (folder / "source.bin", bytes);

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE ("failing at copy " + std::to_string (testCase.failAt) + " with " + std::strerror (testCase.cause));
        // Opened again for each case so that reading starts at the first byte; a shared descriptor
        // would carry on from where the previous copy stopped.
        const auto source = ::open (rendertest::pathOf (folder / "source.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE (source, 0);
        // The test keeps a share in the object, because it reads the call count after the output
        // has used it.
        auto calls = std::make_shared<Copying>();
        calls->failAt = testCase.failAt;
        calls->cause = testCase.cause;

        AtomicOutputFile output (rendertest::pathOf (folder / "copy.bin"), true, calls);
        ASSERT_TRUE (output.open().wasOk());
        const auto copied = output.copyFrom (source);
        ::close (source);
        EXPECT_EQ (copied, testCase.expected);

        if (copied == Copied::whole)
        {
            EXPECT_TRUE (output.commit().wasOk());
            juce::MemoryBlock read;
            ASSERT_TRUE ((folder / "copy.bin").loadFileAsData (read));
            EXPECT_TRUE (read == bytes);
            // The source is 40000 bytes, so pieces of 1000 need at least 40 calls. A count above
            // 10 is enough to show that the cap took effect.
            EXPECT_GT (calls->calls, 10) << "the copy continued after short pieces";
            ASSERT_TRUE ((folder / "copy.bin").deleteFile());
        }
        else
        {
            if (copied == Copied::unsupported)
                EXPECT_EQ (juce::File (output.getTemporaryPath()).getSize(), 0);
            else
                EXPECT_EQ (output.getWriteError(), juce::String (std::strerror (testCase.cause)));

            // The output object is still alive when the folder is listed below, so its temporary
            // file has to be removed here and not left to the destructor.
            output.discard();
        }

        EXPECT_EQ (folder.names(), juce::StringArray ("source.bin"));
    }
}

// The system calls of the output, failing or falling short on request, and counting them.
struct FaultyCalls : FileDescriptorOutputStream::SystemCalls
{
    // The two short faults both write half the data. After shortThenFull the next write works, so
    // the caller must finish the job; after shortThenFail the disk counts as full from then on.
    enum class Fault { none, failWrite, shortThenFull, shortThenFail, failSeek, failSync, failClose };

    Fault fault = Fault::none;
    int at = 0;             // which write or seek, counted from 0
    int writes = 0, seeks = 0;
    bool diskFull = false;  // after a short write: every write fails

    ssize_t write (int fd, const void* data, size_t numBytes) override
    {
        // The index is taken before any fault is considered, so failed and short writes are
        // counted too. A short write that is continued therefore shifts the numbers of the writes
        // after it.
        const auto index = writes++;

        if (diskFull || (fault == Fault::failWrite && index == at))
            return failWith (ENOSPC);

        if ((fault == Fault::shortThenFull || fault == Fault::shortThenFail) && index == at)
        {
            diskFull = fault == Fault::shortThenFail;
            return SystemCalls::write (fd, data, numBytes / 2); // nothing at all for a single byte
        }

        return SystemCalls::write (fd, data, numBytes);
    }

    // Seeks have a counter separate from the writes, so the same position number can be aimed at
    // either kind of call.
    off_t seek (int fd, off_t position) override
    {
        const auto index = seeks++;
        return fault == Fault::failSeek && index == at ? failWith (EIO) : SystemCalls::seek (fd, position);
    }

    int sync (int fd) override { return fault == Fault::failSync ? failWith (EIO) : SystemCalls::sync (fd); }

    int close (int fd) override
    {
        // The descriptor is closed all the same, as the system does.
        const auto closed = SystemCalls::close (fd);
        return fault == Fault::failClose ? failWith (EDQUOT) : closed;
    }

    // Imitates a failing system call: errno carries the cause and -1 the failure. It must be the
    // last step before returning, as a later call could overwrite errno.
    static int failWith (int cause)
    {
        errno = cause;
        return -1;
    }
};

// Renders once without faults to learn how many writes and seeks a format makes, then renders
// again for each of them with that one call failing. The input is kept short because every write
// costs three more renders.
TEST (RenderFiles, AnyFailedWriteSeekSyncOrCloseFailsTheRenderWithTheSystemsCause)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", bursts (2, 6000), 48000.0, 16, false);

    using Fault = FaultyCalls::Fault;

    // M4A and Matroska go through libavformat's buffered writes and seeks back: read by our decoder.
    const auto readBack = [] (const juce::File& file)
    {
        if (! file.hasFileExtension (".m4a;.mkv"))
            return rendertest::readAudio (file).audio;

        juce::String error;
        auto decoded = InputAudio::open (std::make_unique<juce::FileInputStream> (file), error);
        // Room for 65536 samples is far more than the 6000 rendered, so padding added by a codec
        // still fits and would show up in the length. A file that does not open gives a single
        // empty channel.
        juce::AudioBuffer<float> audio (decoded != nullptr ? decoded->getNumChannels() : 1, 1 << 16);
        const auto got = decoded != nullptr ? decoded->readUpTo (audio, audio.getNumSamples(), 0, error) : 0;
        // readUpTo may report an error with a negative count, so it is raised to 0 before being
        // used as a length; the samples that were read are kept.
        audio.setSize (audio.getNumChannels(), juce::jmax (0, got), true);
        return audio;
    };

    for (auto* outputName : { "out.wav", "out.flac", "out.mp3", "out.opus", "out.m4a", "out.mkv" })
    {
        SCOPED_TRACE (outputName);
        const auto options = rendertest::parse ({ "in.wav", outputName });
        const auto output = folder / outputName;

        // A clean render, its calls counted, to fail each of them in turn.
        auto counted = std::make_shared<FaultyCalls>();
        ASSERT_TRUE (rendertest::render (folder / "in.wav", output, options, {}, counted).ok);
        const auto expected = readBack (output); // an Ogg stream's serial number is random
        ASSERT_TRUE (output.deleteFile());
        ASSERT_GE (counted->writes, 2);
        if (juce::String (outputName) != "out.opus" && juce::String (outputName) != "out.mkv") // Ogg pages and Matroska clusters are written straight through
        {
            ASSERT_GE (counted->seeks, 1); // back to the header, to complete it
        }

        const auto renderWith = [&] (Fault fault, int at, const char* cause)
        {
            // A new object for each render, because the counters and the full-disk flag must start
            // from zero for the position to mean the same call as in the counted render.
            auto calls = std::make_shared<FaultyCalls>();
            calls->fault = fault;
            calls->at = at;
            const auto outcome = rendertest::render (folder / "in.wav", output, options, {}, calls);
            const auto where = "fault " + std::to_string ((int) fault) + " at " + std::to_string (at);

            if (cause == nullptr) // a short write is continued, and the file comes out whole
            {
                EXPECT_TRUE (outcome.ok) << where << ": " << outcome.cause;
                const auto written = readBack (output);
                ASSERT_EQ (written.getNumSamples(), expected.getNumSamples()) << where;
                // Compares the bits of the samples, so a piece lost, repeated or put in the wrong
                // place after a short write cannot hide behind a tolerance.
                for (int channel = 0; channel < expected.getNumChannels(); ++channel)
                    ASSERT_EQ (std::memcmp (written.getReadPointer (channel), expected.getReadPointer (channel),
                                            sizeof (float) * (size_t) expected.getNumSamples()), 0) << where;
                // These options carry no --force, so a file left here would make the next render
                // refuse to start, and it would also spoil the later folder listings.
                output.deleteFile();
                return;
            }

            EXPECT_FALSE (outcome.ok) << where;
            EXPECT_EQ (outcome.subject, outputName) << where;
            // The whole message is compared, not a part of it, so an encoder's own vaguer error
            // cannot replace the system's cause on the way up.
            EXPECT_EQ (outcome.cause, juce::String ("cannot be written: ") + cause) << where;
            EXPECT_EQ (folder.names(), juce::StringArray ("in.wav")) << where;
        };

        // The counts from the fault-free render apply because input and options are the same, so
        // each faulty render makes the same calls up to the fault. This reaches the last writes
        // too, which are made while the file is being finished.
        for (int at = 0; at < counted->writes; ++at)
        {
            renderWith (Fault::failWrite, at, "No space left on device");
            renderWith (Fault::shortThenFail, at, "No space left on device");
            renderWith (Fault::shortThenFull, at, nullptr);
        }

        for (int at = 0; at < counted->seeks; ++at)
            renderWith (Fault::failSeek, at, "Input/output error");

        // Sync and close come after the audio has been written, when the data may look complete.
        // Both must still fail the render, since a system may report a full disk or quota as late
        // as this. These two faults ignore the position.
        renderWith (Fault::failSync, 0, "Input/output error");
        renderWith (Fault::failClose, 0, "Disk quota exceeded");
    }
}

// A temporary name is longer than the output's own, so near the limit of 255 bytes it would no
// longer fit unless shortened. The lengths go from one byte, across the point where that begins to
// matter, up to the limit itself.
TEST (RenderFiles, TemporaryNamesFitWheneverTheOutputsNameDoes)
{
    rendertest::Folder folder;

    for (const size_t length : std::initializer_list<size_t> { 1, 244, 245, 250, 255 })
    {
        const auto target = rendertest::pathOf (folder.dir) + "/" + std::string (length, 'n');
        AtomicOutputFile output (target, false);
        ASSERT_TRUE (output.open().wasOk()) << length;
        EXPECT_LE (PathBytes::fileNameOf (output.getTemporaryPath()).size(), 255u) << length;
        EXPECT_TRUE (output.createStream()->writeText ("x", false, false, nullptr));
        EXPECT_TRUE (output.commit().wasOk()) << length;
        EXPECT_TRUE (juce::File (target).existsAsFile()) << length;
    }

    AtomicOutputFile tooLong (rendertest::pathOf (folder.dir) + "/" + std::string (256, 'n'), false);
    // At 256 bytes the output's own name is too long, and open has to say so before anything is
    // written. The count of five names below shows that this attempt left nothing.
    EXPECT_EQ (tooLong.open().getErrorMessage(), "the name is too long (256 bytes; the folder takes 255)");
    EXPECT_EQ (folder.names().size(), 5);
}

// Paths are passed as raw byte strings, with separate text for messages. The first half checks
// that no byte is converted or trimmed on the way, the second that ".." is left for the system to
// resolve.
TEST (RenderFiles, NamesAreTheBytesGivenAndPathsWhatTheKernelMakesOfThem)
{
    rendertest::Folder folder;
    const auto dir = rendertest::pathOf (folder.dir);
    rendertest::writeAudio (folder / "in.wav", bursts (1, 3000), 48000.0, 16, false);
    const auto original = fileBytes (folder / "in.wav");

    // Names with bytes that are not UTF-8, spaces at their ends, and the same name without them.
    const std::string latin1 = "\xe9t\xe9.wav", spaced = " in.wav ";
    ASSERT_EQ (::link ((dir + "/in.wav").c_str(), (dir + "/" + latin1).c_str()), 0);
    ASSERT_EQ (::link ((dir + "/in.wav").c_str(), (dir + "/" + spaced).c_str()), 0);

    std::atomic<bool> cancel { false };
    const auto options = rendertest::parse ({ "a", "b" });
    const auto renderPaths = [&] (const std::string& input, const std::string& output)
    {
        return FileRenderer (rendertest::settingsFor (options, output), {}).render ({ input, output, PathBytes::toDisplay (input), PathBytes::toDisplay (output) }, cancel, {});
    };

    // Looks at the exact bytes of the name and does not follow links, so a file created under a
    // trimmed or converted name is told apart from the requested one.
    const auto exists = [] (const std::string& path) { struct stat info {}; return ::lstat (path.c_str(), &info) == 0; };

    ASSERT_TRUE (renderPaths (dir + "/" + latin1, dir + "/out \xff.wav ").ok);
    EXPECT_TRUE (exists (dir + "/out \xff.wav "));
    EXPECT_FALSE (exists (dir + "/out \xff.wav"));

    // This name has a space in front and does not exist, while the same name without the space
    // does. Trimming would find that file and render it, so "no such file" is the right answer.
    const auto missing = renderPaths (dir + "/ \xe9t\xe9.wav", dir + "/x.wav");
    EXPECT_EQ (missing.cause, "no such file");
    EXPECT_EQ (PathBytes::toBytes (missing.subject), dir + "/ \xe9t\xe9.wav"); // printed as given

    // The output is the input's hard link with spaces in its name. Without --force it could also
    // be refused as existing, so the message shows that the input check comes first.
    const auto taken = renderPaths (dir + "/in.wav", dir + "/" + spaced);
    EXPECT_EQ (taken.cause, "is the input file; choose another output");

    // ".." after a symbolic link is the link target's parent: lnk/../keep.wav is real/keep.wav.
    ASSERT_TRUE ((folder / "real").getChildFile ("deep").createDirectory());
    ASSERT_TRUE ((folder / "real").getChildFile ("deep").createSymbolicLink (folder / "lnk", true));
    ASSERT_TRUE ((folder / "keep.wav").replaceWithText ("keep me"));
    rendertest::writeAudio ((folder / "real").getChildFile ("in.wav"), bursts (1, 2000), 48000.0, 16, false); // not ./in.wav's length

    auto force = rendertest::parse ({ "--force", "a", "b" });
    // If ".." were removed as text, this would read the 3000-sample in.wav and replace keep.wav in
    // the outer folder. The untouched text and the length of 2000 in the real folder show that
    // neither happened.
    const auto throughLink = FileRenderer (rendertest::settingsFor (force), {}).render ({ dir + "/lnk/../in.wav", dir + "/lnk/../keep.wav", "lnk/../in.wav", "lnk/../keep.wav" }, cancel, {});
    ASSERT_TRUE (throughLink.ok) << throughLink.cause;
    EXPECT_EQ ((folder / "keep.wav").loadFileAsString(), "keep me");
    EXPECT_EQ (rendertest::readAudio ((folder / "real").getChildFile ("keep.wav")).audio.getNumSamples(), 2000);
    EXPECT_EQ ((folder / "real").getNumberOfChildFiles (juce::File::findFiles), 2); // in.wav and keep.wav, nothing left over

    // The check against writing over the input holds through the link too.
    const auto overInput = FileRenderer (rendertest::settingsFor (force), {}).render ({ dir + "/real/in.wav", dir + "/lnk/../in.wav", "a", "lnk/../in.wav" }, cancel, {});
    EXPECT_EQ (overInput.cause, "is the input file; choose another output");
    EXPECT_EQ (fileBytes (folder / "in.wav"), original);
}

TEST (DecodedAudio, KeptInMemoryWhileTheBudgetLastsThenSpooledReadingAsTheFileDoes)
{
    // Inputs drawing on a budget that holds one of them: the first is kept in memory, the next
    // spooled in TMPDIR; the first's memory comes back when it is let go. Memory and spool read
    // what the file reads, bit for bit, from any start; with no spool to be had, nothing is kept.
    rendertest::Folder folder;
    // These sizes come to 3 * 50000 * 4 = 600000 bytes as float samples, the amount the budget
    // further down is built around.
    constexpr int numChannels = 3, length = 50000;
    rendertest::writeAudio (folder / "take.flac", bursts (numChannels, length), 48000.0, 24, false);
    const auto open = [&]
    {
        juce::String error;
        auto input = InputAudio::open (std::make_unique<juce::FileInputStream> (folder / "take.flac"), error);
        EXPECT_NE (input, nullptr) << error;
        return input;
    };
    const auto readWhole = [] (InputAudio& input)
    {
        juce::AudioBuffer<float> whole (numChannels, length);
        juce::String error;
        EXPECT_TRUE (input.read (whole, length, 0, error)) << error;
        return whole;
    };
    // A reading made directly from the file, with no decoded copy involved; the later comparisons
    // are held against it.
    const auto fresh = readWhole (*open());

    // Does what a first pass over an input would do: asks for a store, then appends each piece as
    // it is decoded. A null result means that neither memory nor spool was available, and it is
    // handed back for the caller to judge.
    const auto keep = [&] (const std::shared_ptr<DecodedAudioBudget>& budget)
    {
        const auto input = open();
        auto decoded = DecodedAudio::forInput (*input, budget);

        if (decoded == nullptr)
            return decoded;

        // Pieces of an awkward size, the last one short.
        juce::AudioBuffer<float> piece (numChannels, 4099);
        juce::String error;

        // With 4099 samples a piece, 50000 samples make 12 full pieces and a last one of 812. The
        // count returned by readUpTo is what gets appended, so the unused end of the buffer is not
        // stored.
        for (juce::int64 start = 0; start < length; start += piece.getNumSamples())
        {
            const auto got = input->readUpTo (piece, piece.getNumSamples(), start, error);
            decoded->append (piece, got);
        }

        EXPECT_TRUE (decoded->isComplete());
        return decoded;
    };
    const auto readsAsTheFile = [&] (const std::shared_ptr<DecodedAudio>& decoded)
    {
        const auto over = InputAudio::overDecoded (decoded);
        EXPECT_TRUE (testsignals::bitIdentical (readWhole (*over), fresh));

        // The parts are the first sample, a span across the join between the first two pieces
        // (samples 4098 to 4100), a long one across a later join at 32792, and the last seven
        // samples.
        const std::pair<int, int> parts[] { { 0, 1 }, { 4098, 3 }, { 31234, 5000 }, { length - 7, 7 } };

        for (const auto& [start, count] : parts)
        {
            juce::AudioBuffer<float> part (numChannels, count), expected (numChannels, count);
            juce::String error;
            ASSERT_TRUE (over->read (part, count, start, error)) << error;

            for (int channel = 0; channel < numChannels; ++channel)
                expected.copyFrom (channel, 0, fresh, channel, start, count);

            EXPECT_TRUE (testsignals::bitIdentical (part, expected)) << "from " << start;
        }
    };

    const rendertest::ScopedTemporaryFolder tmpdir (folder / "spool");
    ASSERT_TRUE ((folder / "spool").createDirectory());
    const size_t oneInput = (size_t) numChannels * length * sizeof (float);
    // The budget is 600100 bytes: one input fits and the 100 left over cannot hold another.
    const auto budget = std::make_shared<DecodedAudioBudget> (oneInput + 100);

    auto first = keep (budget);
    const auto second = keep (budget);
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    EXPECT_FALSE (first->isSpooled());
    EXPECT_TRUE (second->isSpooled());
    // Still 100 after the second input, so spooled audio is not charged to the memory budget.
    EXPECT_EQ (budget->getBytesLeft(), 100u);
    readsAsTheFile (first);
    readsAsTheFile (second);

    // Drops the last reference to the first store, which must give its 600000 bytes back. The
    // third input then goes to memory again, showing that the second was spooled for lack of room
    // and not for good.
    first.reset();
    EXPECT_EQ (budget->getBytesLeft(), oneInput + 100);
    const auto third = keep (budget);
    ASSERT_NE (third, nullptr);
    EXPECT_FALSE (third->isSpooled());

    // The third store is still alive and holds the memory, so each attempt has to spool. One path
    // does not exist and the other is a file, not a folder. The 100 bytes checked afterwards show
    // that a failed attempt keeps no share of the budget.
    for (const auto* unusable : { "missing", "take.flac" })
    {
        const rendertest::ScopedTemporaryFolder nowhere (folder / unusable);
        EXPECT_EQ (keep (budget), nullptr) << unusable;
        EXPECT_EQ (budget->getBytesLeft(), 100u);
    }
}
} // namespace
