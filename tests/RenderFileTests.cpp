// Rendering files: saved states, dither, inputs that cannot be rendered, and outputs that are
// complete or absent.

#include "RenderTestFiles.h"
#include "render/files/AtomicOutputFile.h"
#include "render/files/SampleQuantiser.h"

namespace
{
juce::AudioBuffer<float> bursts (int numChannels = 2, int numSamples = 20000, double sampleRate = 48000.0)
{
    return testsignals::make (testsignals::Kind::burstsAcrossThreshold, numChannels, numSamples, sampleRate);
}

juce::MemoryBlock savedState (const std::function<void (CorvaneAudioProcessor&)>& change)
{
    CorvaneAudioProcessor processor;
    change (processor);
    processor.apvts.copyState(); // in the application, the tree's timer has done this before a save
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

void setParameter (CorvaneAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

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

    const auto options = rendertest::parse ({ "--bits", "32f", "in.wav", "out.wav" });

    LimiterSettings fromState;
    juce::MemoryBlock loaded;
    ASSERT_TRUE (LimiterSettings::loadState (folder / "saved.state", loaded).wasOk());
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
    EXPECT_FALSE ((folder / "overridden.wav").hasIdenticalContentTo (folder / "state.wav"));
}

TEST (RenderFiles, StateFilesTheProcessorWouldIgnoreAreErrors)
{
    rendertest::Folder folder;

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
        const auto result = LimiterSettings::loadState (file, loaded);
        EXPECT_TRUE (result.failed()) << testCase.name;
        EXPECT_TRUE (result.getErrorMessage().contains (testCase.cause)) << testCase.name << ": " << result.getErrorMessage();
    }

    juce::MemoryBlock loaded;
    EXPECT_TRUE (LimiterSettings::loadState (folder / "missing", loaded).getErrorMessage().contains ("no such file"));
    EXPECT_TRUE (LimiterSettings::loadState (folder.dir, loaded).getErrorMessage().contains ("folder"));

    // A state with only some of the entries is one the processor uses, and so is one at the defaults.
    const auto partial = blobOf (R"(<PARAMETERS><PARAM id="threshold" value="-12"/></PARAMETERS>)");
    ASSERT_TRUE ((folder / "partial").replaceWithData (partial.getData(), partial.getSize()));
    EXPECT_TRUE (LimiterSettings::loadState (folder / "partial", loaded).wasOk());

    const auto defaults = savedState ([] (CorvaneAudioProcessor&) {});
    ASSERT_TRUE ((folder / "defaults").replaceWithData (defaults.getData(), defaults.getSize()));
    EXPECT_TRUE (LimiterSettings::loadState (folder / "defaults", loaded).wasOk());
}

TEST (RenderFiles, IntegerOutputIsDitheredReproduciblyOrRounded)
{
    rendertest::Folder folder;
    const auto input = bursts (2, 30000);
    rendertest::writeAudio (folder / "in.wav", input, 48000.0);

    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "float.wav", rendertest::parse ({ "--bits", "32f", "a", "b" })).ok);
    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "d1.wav", rendertest::parse ({ "--bits", "16", "a", "b" })).ok);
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
            const auto ideal = (double) exact.getSample (channel, i) * 32768.0;
            const auto rounded = juce::jlimit (-32768.0, 32767.0, std::floor (ideal + 0.5));
            const auto withNoise = (double) dithered.audio.getSample (channel, i) * 32768.0;

            ASSERT_EQ (plain.audio.getSample (channel, i) * 32768.0f, (float) rounded) << channel << ":" << i;
            // TPDF of one step peak, then rounding: never more than 1.5 steps away, clipping aside.
            if (std::abs (ideal) < 32767.0)
            {
                ASSERT_LE (std::abs (withNoise - ideal), 1.5) << channel << ":" << i;
            }

            differing += ! juce::exactlyEqual ((double) withNoise, rounded);
        }
    }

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
        auto expectedNames = juce::StringArray (testCase.input, testCase.output);
        expectedNames.sort (false);
        EXPECT_EQ (folder.names(), expectedNames) << testCase.output;
    }
}

juce::MemoryBlock fileBytes (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes;
}

TEST (RenderFiles, InputsThatCannotBeRenderedLeaveNothingBehind)
{
    rendertest::Folder source;
    rendertest::writeAudio (source / "good.wav", bursts (2, 48000), 48000.0, 24, false);
    rendertest::writeAudio (source / "good.aiff", bursts (2, 48000), 48000.0, 24, false);
    rendertest::writeAudio (source / "good.flac", bursts (2, 48000), 48000.0, 16, false);
    rendertest::writeAudio (source / "good.w64", bursts (2, 48000), 48000.0, 16, false);
    rendertest::writeAudio (source / "good.rf64", bursts (2, 48000), 48000.0, 16, false);
    rendertest::writeAudio (source / "good.mp3", bursts (2, 96000), 48000.0);
    rendertest::writeAudio (source / "six.wav", juce::AudioBuffer<float> (6, 100), 48000.0);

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
        const char tag[] = "fmt ";
        const auto* start = static_cast<const char*> (bytes.getData());
        const auto format = std::search (start, start + bytes.getSize(), tag, tag + 4) - start;
        EXPECT_LT (format, (long) bytes.getSize() - 16);
        for (int i = 0; i < size; ++i)
            bytes[(size_t) (format + 8 + offset + i)] = (char) ((value >> (8 * i)) & 0xff);
        return bytes;
    };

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
        { "six.wav", fileBytes (source / "six.wav"), "has 6 channels" },
        { "three.wav", withFormatField ("good.wav", 2, 2, 3), "channels" },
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
        EXPECT_EQ (folder.names(), juce::StringArray (testCase.name)) << testCase.name;
    }

    // Whole files of every length decode without a false alarm, whatever the last FLAC frame holds.
    for (const auto length : { 1, 4095, 4096, 4097, 100001 })
    {
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "in.flac", testsignals::make (testsignals::Kind::noise, 2, length, 44100.0), 44100.0, 16, false);
        rendertest::writeAudio (folder / "in.wav", testsignals::make (testsignals::Kind::noise, 2, length, 44100.0), 44100.0, 24, false);
        EXPECT_TRUE (rendertest::render (folder / "in.flac", folder / "a.wav", rendertest::parse ({ "a", "b" })).ok) << length;
        EXPECT_TRUE (rendertest::render (folder / "in.wav", folder / "b.wav", rendertest::parse ({ "a", "b" })).ok) << length;
    }
}

TEST (RenderFiles, OutputsAreNeverTheInputNorOverwrittenUnasked)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", bursts(), 48000.0);
    const auto original = fileBytes (folder / "in.wav");
    ASSERT_TRUE ((folder / "taken.wav").replaceWithText ("keep me"));
    ASSERT_TRUE ((folder / "in.wav").createSymbolicLink (folder / "link.wav", true));
    ASSERT_EQ (::link ((folder / "in.wav").getFullPathName().toRawUTF8(), (folder / "hard.wav").getFullPathName().toRawUTF8()), 0);

    struct Case
    {
        const char* output;
        bool force;
        const char* cause;
    };

    const Case cases[] {
        { "in.wav", true, "is the input file" },
        { "link.wav", true, "is the input file" },
        { "hard.wav", true, "is the input file" },
        { "taken.wav", false, "already exists (use --force to overwrite)" },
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

    auto force = rendertest::parse ({ "--force", "a", "b" });
    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "taken.wav", force).ok);
    EXPECT_EQ (rendertest::readAudio (folder / "taken.wav").audio.getNumSamples(), 20000);
    EXPECT_EQ (folder.names(), juce::StringArray ("hard.wav", "in.wav", "link.wav", "taken.wav"));

    const auto unwritable = rendertest::render (folder / "in.wav", (folder / "no-such-folder").getChildFile ("out.wav"), force);
    EXPECT_FALSE (unwritable.ok);
    EXPECT_TRUE (unwritable.cause.contains ("cannot create a file in")) << unwritable.cause;
}

TEST (RenderFiles, CancellingPartWayLeavesNoOutput)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", bursts (2, 200000), 48000.0);
    ASSERT_TRUE ((folder / "out.wav").replaceWithText ("previous"));

    std::atomic<bool> cancel { false };
    auto options = rendertest::parse ({ "--force", "a", "b" });
    const LimiterSettings settings;
    auto pieces = 0;
    const auto outcome = FileRenderer (options, settings).render ({ folder / "in.wav", folder / "out.wav", "in.wav", "out.wav" }, cancel,
                                                                  [&] (juce::int64, juce::int64, double) { cancel = ++pieces == 3; });
    EXPECT_FALSE (outcome.ok);
    EXPECT_TRUE (outcome.cause.contains ("interrupted")) << outcome.cause;
    EXPECT_EQ (pieces, 3);
    EXPECT_EQ ((folder / "out.wav").loadFileAsString(), "previous");
    EXPECT_EQ (folder.names(), juce::StringArray ("in.wav", "out.wav"));
}

TEST (RenderFiles, AtomicOutputFileRefusesToReplaceUnlessAsked)
{
    rendertest::Folder folder;
    const auto target = folder / "target.txt";

    {
        AtomicOutputFile output (target, false);
        ASSERT_TRUE (output.open().wasOk());
        EXPECT_TRUE (output.getTemporaryFile().getFileName().startsWith ("target.txt.tmp-"));
        output.createStream()->writeText ("first", false, false, nullptr);
        // A file that shows up while the render runs is not overwritten either.
        ASSERT_TRUE (target.replaceWithText ("arrived meanwhile"));
        EXPECT_TRUE (output.commit().getErrorMessage().contains ("already exists"));
    }

    EXPECT_EQ (target.loadFileAsString(), "arrived meanwhile");
    EXPECT_EQ (folder.names(), juce::StringArray ("target.txt"));

    {
        AtomicOutputFile output (target, true);
        ASSERT_TRUE (output.open().wasOk());
        output.createStream()->writeText ("second", false, false, nullptr);
        EXPECT_TRUE (output.commit().wasOk());
    }

    EXPECT_EQ (target.loadFileAsString(), "second");
    EXPECT_EQ (folder.names(), juce::StringArray ("target.txt"));
}
} // namespace
