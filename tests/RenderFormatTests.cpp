// Every format the renderer reads and writes, through libsndfile (MP3 input through libmpg123 and
// output through LAME, Opus input through libopusfile):
// rate, channels and length kept, lossy audio close to its source, and RF64 past 4 GiB.

#include "RenderTestFiles.h"
#include "render/files/AudioFileWriter.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace
{
juce::AudioBuffer<float> bursts (int numChannels, int numSamples, double sampleRate)
{
    return testsignals::make (testsignals::Kind::burstsAcrossThreshold, numChannels, numSamples, sampleRate);
}

// How far below the reference the difference lies, in dB, over every channel.
double signalToErrorDb (const juce::AudioBuffer<float>& reference, const juce::AudioBuffer<float>& actual)
{
    double signal = 0.0, error = 0.0;

    for (int channel = 0; channel < reference.getNumChannels(); ++channel)
    {
        for (int i = 0; i < juce::jmin (reference.getNumSamples(), actual.getNumSamples()); ++i)
        {
            const auto wanted = (double) reference.getSample (channel, i);
            signal += wanted * wanted;
            error += juce::square (wanted - (double) actual.getSample (channel, i));
        }
    }

    return 10.0 * std::log10 (signal / juce::jmax (error, 1.0e-30));
}

TEST (RenderFormats, EveryInputFormatIsReadWhole)
{
    struct Case
    {
        const char* name; // the extension picks the container, as in RenderTestFiles.h
        int channels, bits;
        bool floatingPoint;
        double sampleRate;
        double minimumSignalToErrorDb; // lossless: the input's own quantisation
    };

    const Case cases[] {
        { "pcm16.wav", 2, 16, false, 44100.0, 80.0 },
        { "pcm24.rf64", 1, 24, false, 48000.0, 120.0 },
        { "float.w64", 2, 32, true, 96000.0, 200.0 },
        { "pcm24.aiff", 2, 24, false, 44100.0, 120.0 },
        { "float-aifc.aiff", 1, 32, true, 22050.0, 200.0 },
        { "pcm16.caf", 2, 16, false, 32000.0, 80.0 },
        { "pcm24.flac", 2, 24, false, 88200.0, 120.0 },
        { "vorbis.ogg", 2, 32, true, 44100.0, 15.0 },
        { "opus.opus", 2, 32, true, 48000.0, 15.0 },
        { "lame.mp3", 2, 32, true, 44100.0, 15.0 },
        { "lame-mono.mp3", 1, 32, true, 22050.0, 15.0 },
    };

    for (const auto& testCase : cases)
    {
        rendertest::Folder folder;
        const auto length = (int) testCase.sampleRate + 777; // not a whole number of codec frames
        auto source = bursts (testCase.channels, length, testCase.sampleRate);
        rendertest::writeAudio (folder / testCase.name, source, testCase.sampleRate, testCase.bits, testCase.floatingPoint);

        // The loudest bursts pass full scale, where integer files clip them.
        if (! testCase.floatingPoint)
            for (int channel = 0; channel < source.getNumChannels(); ++channel)
                juce::FloatVectorOperations::clip (source.getWritePointer (channel), source.getReadPointer (channel), -1.0f, 1.0f, length);

        // At mix 0 the processor passes its input through, so the output is what was read.
        LimiterSettings passThrough;
        passThrough.mix = 0.0f;
        const auto outcome = rendertest::render (folder / testCase.name, folder / "out.wav", rendertest::parse ({ "--bits", "32f", "a", "b" }), passThrough);
        ASSERT_TRUE (outcome.ok) << testCase.name << ": " << outcome.cause;

        const auto read = rendertest::readAudio (folder / "out.wav");
        EXPECT_EQ (read.sampleRate, testCase.sampleRate) << testCase.name;
        EXPECT_EQ (read.audio.getNumChannels(), testCase.channels) << testCase.name;
        // Gapless: the MP3 encoder's delay and padding are taken off again, as Opus's pre-skip is.
        EXPECT_EQ (read.audio.getNumSamples(), length) << testCase.name;
        EXPECT_GE (signalToErrorDb (source, read.audio), testCase.minimumSignalToErrorDb) << testCase.name;
    }
}

TEST (RenderFormats, EveryOutputFormatHoldsTheRender)
{
    struct Case
    {
        std::initializer_list<const char*> arguments;
        const char* output;
        const char* container;
        int bits;
        bool floatingPoint;
        int lengthTolerance; // a codec frame for the lossy formats
        double minimumSignalToErrorDb;
        bool peakWarning;
    };

    const Case cases[] {
        { { "--bits", "16" }, "out.wav", "WAV", 16, false, 0, 80.0, false },
        { { "--bits", "24" }, "out.wav", "WAV", 24, false, 0, 120.0, false },
        { { "--bits", "32f" }, "out.wav", "WAV", 32, true, 0, 300.0, false },
        { { "--bits", "16" }, "out.flac", "FLAC", 16, false, 0, 80.0, false },
        { {}, "out.flac", "FLAC", 24, false, 0, 120.0, false },
        { {}, "out.mp3", "MPEG", 32, false, 1152, 15.0, true },
        { { "--bitrate", "320" }, "out.mp3", "MPEG", 32, false, 1152, 15.0, true },
        { { "--quality", "2" }, "out.mp3", "MPEG", 32, false, 1152, 15.0, true },
        { { "--format", "mp3" }, "out.audio", "MPEG", 32, false, 1152, 15.0, true },
        { {}, "out.opus", "OGG", 32, false, 960, 15.0, true },
        { { "--bitrate", "256" }, "out.opus", "OGG", 32, false, 960, 15.0, true },
    };

    rendertest::Folder source;
    const auto sampleRate = 48000.0, length = 71111.0;
    rendertest::writeAudio (source / "in.wav", bursts (2, (int) length, sampleRate), sampleRate);
    ASSERT_TRUE (rendertest::render (source / "in.wav", source / "exact.wav", rendertest::parse ({ "--bits", "32f", "a", "b" })).ok);
    const auto exact = rendertest::readAudio (source / "exact.wav").audio;

    for (const auto& testCase : cases)
    {
        rendertest::Folder folder;
        const auto options = rendertest::optionsFor (testCase.arguments, testCase.output);
        const auto description = juce::StringArray (testCase.arguments.begin(), (int) testCase.arguments.size()).joinIntoString (" ")
                                + " " + testCase.output;

        const auto outcome = rendertest::render (source / "in.wav", folder / testCase.output, options);
        ASSERT_TRUE (outcome.ok) << description << ": " << outcome.cause;
        EXPECT_EQ (outcome.warnings.size(), testCase.peakWarning ? 1 : 0) << description;

        const auto read = rendertest::readAudio (folder / testCase.output);
        EXPECT_TRUE (read.format.startsWith (testCase.container)) << description << ": " << read.format;
        EXPECT_EQ (read.sampleRate, sampleRate) << description;
        EXPECT_EQ (read.audio.getNumChannels(), 2) << description;
        EXPECT_LE (std::abs (read.audio.getNumSamples() - (int) length), testCase.lengthTolerance) << description;
        if (testCase.lengthTolerance == 0)
        {
            EXPECT_EQ (read.bits, testCase.bits) << description;
            EXPECT_EQ (read.floatingPoint, testCase.floatingPoint) << description;
        }
        EXPECT_GE (signalToErrorDb (exact, read.audio), testCase.minimumSignalToErrorDb) << description;
        EXPECT_EQ (folder.names(), juce::StringArray (testCase.output)) << description;
    }
}

TEST (RenderFormats, OutputsTheFormatCannotHoldAreRefused)
{
    struct Case
    {
        const char* output;
        double sampleRate;
        std::initializer_list<const char*> arguments;
        const char* cause;
    };

    // Rates Opus and MP3 do not hold are resampled (RenderResampleTests.cpp); FLAC's highest is a limit.
    const Case cases[] {
        { "out.flac", 705600.0, {}, "FLAC does not hold audio at 705.6 kHz (up to 655.35 kHz)" },
        { "out.mp3", 22050.0, { "--bitrate", "320" }, "MP3 at 22.05 kHz takes 8 to 160 kbit/s, not 320" },
        { "out.mp3", 96000.0, { "--bitrate", "8" }, "MP3 at 48 kHz takes 32 to 320 kbit/s, not 8" }, // checked at the rate written
        { "out.opus", 48000.0, { "--bitrate", "6" }, "Opus takes 12 to 512 kbit/s for stereo, not 6" },
    };

    for (const auto& testCase : cases)
    {
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "in.wav", bursts (2, 1000, testCase.sampleRate), testCase.sampleRate);
        const auto outcome = rendertest::render (folder / "in.wav", folder / testCase.output, rendertest::optionsFor (testCase.arguments, testCase.output));
        EXPECT_FALSE (outcome.ok) << testCase.cause;
        EXPECT_EQ (outcome.subject, testCase.output);
        EXPECT_TRUE (outcome.cause.startsWith (testCase.cause)) << outcome.cause;
        EXPECT_EQ (folder.names(), juce::StringArray ("in.wav")) << testCase.cause;
    }
}

// Keeps what is written at the start, where the header goes, and only counts the rest.
class HeaderKeepingStream : public juce::OutputStream
{
public:
    explicit HeaderKeepingStream (juce::MemoryBlock& headerIn) : header (headerIn) { header.setSize (64, true); }

    void flush() override {}
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 newPosition) override { position = newPosition; return true; }

    bool write (const void* data, size_t numBytes) override
    {
        for (size_t i = 0; i < numBytes && position + (juce::int64) i < (juce::int64) header.getSize(); ++i)
            header[(size_t) position + i] = static_cast<const char*> (data)[i];

        position += (juce::int64) numBytes;
        return true;
    }

private:
    juce::MemoryBlock& header;
    juce::int64 position = 0;
};

TEST (RenderFormats, WavBecomesRf64OnlyPastFourGibibytes)
{
    // Given the length beforehand, or not (then RF64 turns into WAV at the end if it can).
    const auto headerAfterWriting = [] (juce::int64 numFrames, juce::int64 declaredFrames)
    {
        juce::MemoryBlock header;
        juce::String error;
        AudioFileWriter::Settings settings; // stereo 32-bit float WAV: 8 bytes a frame
        settings.numFrames = declaredFrames;
        auto writer = AudioFileWriter::create (std::make_unique<HeaderKeepingStream> (header), settings, error);
        EXPECT_NE (writer, nullptr) << error;

        constexpr int piece = 1 << 16;
        std::vector<float> silence (piece);
        const float* channels[] { silence.data(), silence.data() };

        for (juce::int64 done = 0; done < numFrames; done += piece)
            if (! writer->write (channels, (int) juce::jmin ((juce::int64) piece, numFrames - done)))
                ADD_FAILURE() << "write failed at " << done;

        EXPECT_TRUE (writer->finish());
        return header.toString().substring (0, 4);
    };

    EXPECT_EQ (headerAfterWriting (48000, 48000), "RIFF");
    EXPECT_EQ (headerAfterWriting (48000, -1), "RIFF");
    EXPECT_EQ (headerAfterWriting ((juce::int64) 1 << 29, (juce::int64) 1 << 29), "RF64"); // 4 GiB of audio data and its header
    EXPECT_EQ (headerAfterWriting ((juce::int64) 1 << 29, -1), "RF64");

    // The largest count, which libsndfile gives for a stream of unknown length, is no number to
    // multiply by the frame size: it would overflow (UBSan stops the sanitizer build there).
    EXPECT_EQ (headerAfterWriting (100, std::numeric_limits<juce::int64>::max()), "RF64");
}

TEST (RenderFormats, StreamsOfUnknownLengthAreReadToTheirEnd)
{
    rendertest::Folder folder;
    constexpr int length = 70001;
    rendertest::writeAudio (folder / "whole.flac", bursts (2, length, 44100.0), 44100.0, 16, false);

    // A FLAC encoder writing into a pipe cannot go back to fill in the total in STREAMINFO: its
    // 36 bits (the low half of byte 21 and bytes 22 to 25) stay 0, and libsndfile reports the
    // largest count instead.
    juce::MemoryBlock bytes;
    ASSERT_TRUE ((folder / "whole.flac").loadFileAsData (bytes));
    ASSERT_EQ (bytes.toString().substring (0, 4), "fLaC");
    bytes[21] = (char) (bytes[21] & 0xf0);
    for (size_t i = 22; i <= 25; ++i)
        bytes[i] = 0;
    rendertest::writeBytes (folder / "streamed.flac", bytes);

    SF_INFO info {};
    auto* sound = sf_open (rendertest::pathOf (folder / "streamed.flac").c_str(), SFM_READ, &info);
    ASSERT_NE (sound, nullptr);
    EXPECT_EQ (info.frames, SF_COUNT_MAX);
    sf_close (sound);

    const auto reference = rendertest::render (folder / "whole.flac", folder / "reference.wav", rendertest::parse ({ "a", "b" }));
    ASSERT_TRUE (reference.ok) << reference.cause;
    const auto expected = rendertest::readAudio (folder / "reference.wav").audio;

    for (auto* output : { "out.wav", "out.flac" })
    {
        const auto outcome = rendertest::render (folder / "streamed.flac", folder / output, rendertest::parse ({ "a", "b" }));
        ASSERT_TRUE (outcome.ok) << output << ": " << outcome.cause;
        EXPECT_EQ (outcome.stats.length, length) << output;
        EXPECT_EQ (outcome.stats.outputLoudness.integratedLufs, reference.stats.outputLoudness.integratedLufs) << output;

        const auto written = rendertest::readAudio (folder / output);
        ASSERT_EQ (written.audio.getNumSamples(), length) << output;
        EXPECT_TRUE (written.format.startsWith (juce::String (output).endsWith ("wav") ? "WAV" : "FLAC")) << written.format;

        for (int channel = 0; channel < 2; ++channel)
            ASSERT_EQ (std::memcmp (written.audio.getReadPointer (channel), expected.getReadPointer (channel), sizeof (float) * length), 0) << output;
    }

    // A loudness target takes several passes, each from the start again.
    const auto target = rendertest::render (folder / "streamed.flac", folder / "target.wav", rendertest::parse ({ "--target-lufs", "-6", "a", "b" }));
    ASSERT_TRUE (target.ok) << target.cause;
    EXPECT_GT (target.passes, 2);
    EXPECT_EQ (target.stats.length, length);
}
} // namespace
