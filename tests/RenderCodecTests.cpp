// Lossy files as players decode them: MP3 gapless at every rate and bit rate MP3 holds (our own
// reader, and ffmpeg where it is installed), and Opus decoded at 48 kHz whatever rate it was coded at,
// both when a render's output is measured and when an Opus file is an input.

#include "RenderTestFiles.h"
#include "render/files/AudioFileWriter.h"
#include "render/files/InputAudio.h"
#include "render/files/Mp3Encoder.h"
#include "render/loudness/LoudnessMeter.h"

#include <cmath>

namespace
{
// A rising tone: no two stretches alike, so the decoded audio lines up with the input at one lag only.
juce::AudioBuffer<float> chirp (int numChannels, int numSamples, double sampleRate)
{
    juce::AudioBuffer<float> audio (numChannels, numSamples);
    const auto top = juce::jmin (1500.0, sampleRate / 6.0);

    for (int i = 0; i < numSamples; ++i)
    {
        const auto t = i / sampleRate;
        const auto phase = juce::MathConstants<double>::twoPi * (100.0 * t + 0.5 * (top - 100.0) / (numSamples / sampleRate) * t * t);

        for (int channel = 0; channel < numChannels; ++channel)
            audio.setSample (channel, i, (float) (0.4 * std::sin (phase + channel)));
    }

    return audio;
}

std::unique_ptr<InputAudio> openDecoded (const juce::MemoryBlock& bytes, juce::String& error)
{
    return InputAudio::open (std::make_unique<juce::MemoryInputStream> (bytes, true), error);
}

juce::AudioBuffer<float> readAll (InputAudio& input)
{
    juce::AudioBuffer<float> audio (input.getNumChannels(), (int) input.getLength());
    juce::String error;
    EXPECT_TRUE (input.read (audio, audio.getNumSamples(), 0, error)) << error;
    return audio;
}

// The lag, within `range`, at which the decoded first channel best matches the input's.
int bestLag (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& decoded, int range)
{
    const auto from = input.getNumSamples() / 2, count = juce::jmin (2048, input.getNumSamples() / 4);
    auto best = 0;
    auto bestScore = -1.0e30;

    for (int lag = -range; lag <= range; ++lag)
    {
        double score = 0.0;

        for (int i = from; i < from + count; ++i)
            score += (double) input.getSample (0, i) * decoded.getSample (0, juce::jlimit (0, decoded.getNumSamples() - 1, i + lag));

        if (score > bestScore)
            std::tie (best, bestScore) = std::make_tuple (lag, score);
    }

    return best;
}

// ffmpeg's counts of the samples it decodes from each file, in one run; empty without ffmpeg.
std::vector<juce::int64> ffmpegLengths (const juce::Array<juce::File>& files, int numChannels)
{
    const juce::File ffmpeg ("/usr/bin/ffmpeg");

    if (! ffmpeg.existsAsFile())
        return {};

    juce::StringArray command { ffmpeg.getFullPathName(), "-v", "error", "-y" };

    for (const auto& file : files)
        command.addArray ({ "-i", file.getFullPathName() });

    for (int i = 0; i < files.size(); ++i)
        command.addArray ({ "-map", juce::String (i), "-f", "f32le", files[i].withFileExtension ("raw").getFullPathName() });

    juce::ChildProcess process;

    if (! process.start (command) || ! process.waitForProcessToFinish (120000))
        return {};

    std::vector<juce::int64> lengths;

    for (const auto& file : files)
        lengths.push_back (file.withFileExtension ("raw").getSize() / (4 * numChannels));

    return lengths;
}

TEST (RenderCodecs, Mp3IsGaplessAtEveryRateAndBitRate)
{
    constexpr int mpeg1[] { 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
    constexpr int mpeg2[] { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };
    constexpr int vbr = -1; // in the bit rate's column: LAME's variable bit rate at quality 4
    rendertest::Folder folder;
    auto ownFrames = 0, lameFrames = 0;

    for (const auto rate : { 8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000 })
    {
        std::vector<int> bitrates { vbr };

        for (const auto kbps : rate >= 32000 ? mpeg1 : mpeg2)
            if (rate >= 16000 || kbps <= 64)
                bitrates.push_back (kbps);

        for (const auto channels : { 1, 2 })
        {
            const auto length = rate / 2 + 333; // not a whole number of frames
            const auto input = chirp (channels, length, rate);
            juce::Array<juce::File> files;

            for (const auto kbps : bitrates)
            {
                const auto description = juce::String (rate) + " Hz, " + juce::String (channels) + " ch, "
                                       + (kbps == vbr ? juce::String ("VBR") : juce::String (kbps) + " kbit/s");
                juce::MemoryBlock bytes;
                juce::String error;
                auto encoder = Mp3Encoder::create (std::make_unique<juce::MemoryOutputStream> (bytes, false),
                                                   { (double) rate, channels, kbps, kbps == vbr ? 4 : -1 }, error);
                ASSERT_NE (encoder, nullptr) << description << ": " << error;
                (encoder->writesOwnInfoFrame() ? ownFrames : lameFrames)++;
                ASSERT_TRUE (encoder->write (input.getArrayOfReadPointers(), length) && encoder->finish()) << description;

                const auto decoded = openDecoded (bytes, error);
                ASSERT_NE (decoded, nullptr) << description << ": " << error;
                EXPECT_EQ (decoded->getLength(), length) << description;
                EXPECT_EQ (decoded->getNumChannels(), channels) << description;
                EXPECT_EQ (decoded->getSampleRate(), rate) << description;

                // In line with the input (where the bit rate leaves enough of it to tell).
                if (kbps == vbr || kbps >= 8 * channels)
                {
                    EXPECT_EQ (bestLag (input, readAll (*decoded), 1200), 0) << description;
                }

                files.add (folder / (description.replaceCharacters (" ,/", "___") + ".mp3"));
                ASSERT_TRUE (files.getLast().replaceWithData (bytes.getData(), bytes.getSize()));
            }

            const auto byFfmpeg = ffmpegLengths (files, channels);

            for (size_t i = 0; i < byFfmpeg.size(); ++i)
                EXPECT_EQ (byFfmpeg[i], length) << files[(int) i].getFileName() << ", as ffmpeg decodes it";
        }
    }

    // Both kinds of Info frame were written: the table reaches below the rates LAME's own fits.
    EXPECT_GT (ownFrames, 0);
    EXPECT_GT (lameFrames, 0);
}

// Opus decoded as players decode it: at 48 kHz, whatever rate the file was coded at, with the
// length scaled to that rate and the level the input's.
TEST (RenderCodecs, OpusIsDecodedAt48kHzWhateverItWasCodedAt)
{
    for (const auto rate : AudioFileWriter::opusRates)
        for (const auto channels : { 1, 2 })
        {
            const auto description = juce::String (rate) + " Hz, " + juce::String (channels) + " ch";
            const auto length = rate + 77;
            juce::AudioBuffer<float> tone (channels, length);

            for (int channel = 0; channel < channels; ++channel)
                for (int i = 0; i < length; ++i)
                    tone.setSample (channel, i, (float) (0.25 * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rate)));

            juce::MemoryBlock bytes;
            juce::String error;
            AudioFileWriter::Settings settings;
            settings.container = AudioFileWriter::Container::opus;
            settings.sampleRate = rate;
            settings.numChannels = channels;
            auto writer = AudioFileWriter::create (std::make_unique<juce::MemoryOutputStream> (bytes, false), settings, error);
            ASSERT_NE (writer, nullptr) << description << ": " << error;
            ASSERT_TRUE (writer->write (tone.getArrayOfReadPointers(), length) && writer->finish()) << description;

            const auto decoded = openDecoded (bytes, error);
            ASSERT_NE (decoded, nullptr) << description << ": " << error;
            EXPECT_EQ (decoded->getSampleRate(), 48000.0) << description;
            EXPECT_EQ (decoded->getNumChannels(), channels) << description;
            EXPECT_EQ (decoded->getLength(), (juce::int64) length * 48000 / rate) << description;

            // The 1 kHz tone at its level, away from the ends.
            const auto audio = readAll (*decoded);
            const auto middle = audio.getNumSamples() / 4;
            EXPECT_NEAR (audio.getRMSLevel (0, middle, 2 * middle), 0.25 / std::sqrt (2.0), 0.01) << description;
        }
}

// The same render writes the same bytes: libsndfile's random serial number is replaced, the
// pages' checksums made again, so the file still reads back whole.
TEST (RenderCodecs, OpusIsTheSameToTheByteRunAfterRun)
{
    const auto rate = 48000;
    juce::AudioBuffer<float> tone (2, 3 * rate);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < tone.getNumSamples(); ++i)
            tone.setSample (channel, i, (float) (0.3 * std::sin (juce::MathConstants<double>::twoPi * 440.0 * i / rate)));

    const auto encode = [&]
    {
        juce::MemoryBlock bytes;
        juce::String error;
        AudioFileWriter::Settings settings;
        settings.container = AudioFileWriter::Container::opus;
        settings.sampleRate = rate;
        settings.numChannels = 2;
        settings.numFrames = tone.getNumSamples();
        auto writer = AudioFileWriter::create (std::make_unique<juce::MemoryOutputStream> (bytes, false), settings, error);
        EXPECT_NE (writer, nullptr) << error;
        EXPECT_TRUE (writer != nullptr && writer->write (tone.getArrayOfReadPointers(), tone.getNumSamples()) && writer->finish());
        return bytes;
    };

    const auto first = encode(), second = encode();
    ASSERT_GT (first.getSize(), 1000u);
    EXPECT_TRUE (first == second);

    juce::String error;
    const auto decoded = openDecoded (first, error);
    ASSERT_NE (decoded, nullptr) << error;
    EXPECT_EQ (decoded->getLength(), tone.getNumSamples());
    const auto audio = readAll (*decoded);
    EXPECT_NEAR (audio.getRMSLevel (0, rate, rate), 0.3 / std::sqrt (2.0), 0.01);
}

// What a render to Opus reports is what a player of the file hears: measured at 48 kHz. A 16 kHz
// Opus input is read at 48 kHz too, as ffmpeg and players read it.
TEST (RenderCodecs, OpusAt16kHzIsMeasuredAndReadAt48kHz)
{
    rendertest::Folder folder;
    const auto length = 16000 * 3 + 5;
    rendertest::writeAudio (folder / "speech16k.wav", testsignals::make (testsignals::Kind::burstsAcrossThreshold, 1, length, 16000.0), 16000.0);

    const auto outcome = rendertest::render (folder / "speech16k.wav", folder / "speech.opus", rendertest::optionsFor ({}, "speech.opus"));
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    EXPECT_EQ (outcome.stats.outputSampleRate, 16000.0);

    juce::MemoryBlock bytes;
    ASSERT_TRUE ((folder / "speech.opus").loadFileAsData (bytes));
    juce::String error;
    const auto decoded = openDecoded (bytes, error);
    ASSERT_NE (decoded, nullptr) << error;
    EXPECT_EQ (decoded->getLength(), (juce::int64) length * 3);

    const auto audio = readAll (*decoded);
    LoudnessMeter meter (1, 48000.0, LoudnessMeter::Mode::full, audio.getNumSamples());
    meter.add (audio, audio.getNumSamples());
    EXPECT_NEAR (outcome.stats.outputLoudness.integratedLufs, meter.getFigures().integratedLufs, 0.001);
    EXPECT_NEAR (outcome.stats.outputLoudness.truePeakDb, meter.getFigures().truePeakDb, 0.001);
    EXPECT_EQ (outcome.stats.outputPeak, audio.getMagnitude (0, audio.getNumSamples()));

    // The Opus file as an input: 48 kHz, three times as long, and so the render's WAV.
    const auto again = rendertest::render (folder / "speech.opus", folder / "again.wav", rendertest::optionsFor ({}, "again.wav"));
    ASSERT_TRUE (again.ok) << again.cause;
    EXPECT_EQ (again.stats.sampleRate, 48000.0);
    EXPECT_EQ (again.stats.length, (juce::int64) length * 3);
    const auto read = rendertest::readAudio (folder / "again.wav");
    EXPECT_EQ (read.sampleRate, 48000.0);
    EXPECT_EQ (read.audio.getNumSamples(), length * 3);
}
} // namespace
