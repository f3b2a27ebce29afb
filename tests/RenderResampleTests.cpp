// Output at another rate than the input's: --rate, and Opus and MP3 from rates they do not hold.
// The processor runs at the input's rate; what is measured and written is the resampled audio,
// of the input's length scaled by the ratio, with a tone's level kept.

#include "RenderTestFiles.h"
#include "render/files/Resampler.h"

#include <cmath>
#include <numeric>
#include <cstring>

namespace
{
constexpr auto twoPi = juce::MathConstants<double>::twoPi;

// A tone starting at phase 0, as it reads at any sample rate: the reference for what a resampler makes.
double toneAt (double hz, double sampleRate, juce::int64 i, double amplitude)
{
    return amplitude * std::sin (twoPi * hz * (double) i / sampleRate);
}

juce::AudioBuffer<float> tone (int numChannels, int numSamples, double sampleRate, double hz, double amplitude)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (channel, i, (float) toneAt (hz, sampleRate, i, amplitude));

    return buffer;
}

// Away from both ends, where the resampler's filter rings against the start and end of the tone.
struct Middle
{
    int start, end;
    explicit Middle (int length) : start (length / 5), end (length - length / 5) {}
};

// The largest difference from the tone over the middle, in dB below the tone's amplitude.
double errorBelowToneDb (const juce::AudioBuffer<float>& audio, double sampleRate, double hz, double amplitude)
{
    const Middle middle (audio.getNumSamples());
    double largest = 0.0;

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        for (int i = middle.start; i < middle.end; ++i)
            largest = juce::jmax (largest, std::abs (audio.getSample (channel, i) - toneAt (hz, sampleRate, i, amplitude)));

    return 20.0 * std::log10 (amplitude / juce::jmax (largest, 1.0e-12));
}

// The level of what was written, over whole periods of the tone in the middle, every channel,
// against the tone's own: a part of a period would bias the mean square.
double levelChangeDb (const juce::AudioBuffer<float>& audio, int sampleRate, int hz, double amplitude)
{
    const Middle middle (audio.getNumSamples());
    const auto period = sampleRate / std::gcd (sampleRate, hz); // the fewest samples holding whole periods
    const auto length = (middle.end - middle.start) / period * period;
    double sum = 0.0;

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        for (int i = middle.start; i < middle.start + length; ++i)
            sum += juce::square ((double) audio.getSample (channel, i));

    const auto rms = std::sqrt (sum / ((double) length * audio.getNumChannels()));
    return 20.0 * std::log10 (rms / (amplitude / std::sqrt (2.0)));
}

// round (length × ratio), halves up, worked out here in integers rather than by the class under test.
juce::int64 scaledLength (juce::int64 length, int inputRate, int outputRate)
{
    return (2 * length * outputRate + inputRate) / (2 * (juce::int64) inputRate);
}

TEST (RenderResampling, TheResamplerKeepsLengthTimingAndLevelAtEveryRatio)
{
    struct Case
    {
        int inputRate, outputRate;
        int length;
        int piece; // what each process() call is given: awkward lengths, and more than one output piece
    };

    const Case cases[] {
        { 44100, 48000, 44100 + 777, 8192 },
        { 48000, 44100, 48000 + 1, 441 },
        { 96000, 48000, 12345, 1 },           // half a sample at the end: rounded up
        { 44100, 22050, 22051, 30000 },       // the whole input at once
        { 8000, 48000, 8003, 7 },              // six output pieces for one input piece
        { 22050, 768000, 2205, 2048 },
        { 768000, 44100, 768000 / 4 + 3, 8192 },
        { 1000, 8000, 1001, 100 },
    };

    for (const auto& testCase : cases)
    {
        const auto description = juce::String (testCase.inputRate) + " -> " + juce::String (testCase.outputRate) + " Hz in pieces of "
                               + juce::String (testCase.piece);
        const auto hz = juce::jmin (1000, testCase.inputRate / 10, testCase.outputRate / 10);
        const auto amplitude = 0.5;
        const auto input = tone (2, testCase.length, testCase.inputRate, hz, amplitude);

        juce::String error;
        auto resampler = Resampler::create (2, testCase.inputRate, testCase.outputRate, error);
        ASSERT_NE (resampler, nullptr) << description << ": " << error;

        juce::AudioBuffer<float> output (2, (int) scaledLength (testCase.length, testCase.inputRate, testCase.outputRate) + 10000);
        int made = 0, calls = 0;
        const Resampler::Consumer collect = [&] (const juce::AudioBuffer<float>& piece, int numFrames)
        {
            EXPECT_LE (numFrames, Resampler::maxOutputFrames);
            ++calls;

            for (int channel = 0; channel < 2 && made + numFrames <= output.getNumSamples(); ++channel)
                output.copyFrom (channel, made, piece, channel, 0, numFrames);

            made += numFrames;
            return true;
        };

        juce::AudioBuffer<float> piece (2, testCase.piece);

        for (int start = 0; start < testCase.length; start += testCase.piece)
        {
            const auto numFrames = juce::jmin (testCase.piece, testCase.length - start);
            for (int channel = 0; channel < 2; ++channel)
                piece.copyFrom (channel, 0, input, channel, start, numFrames);

            ASSERT_TRUE (resampler->process (piece, numFrames, collect, error)) << description << ": " << error;
        }

        ASSERT_TRUE (resampler->finish (collect, error)) << description << ": " << error;

        const auto expectedLength = scaledLength (testCase.length, testCase.inputRate, testCase.outputRate);
        EXPECT_EQ (made, expectedLength) << description;
        EXPECT_EQ (Resampler::outputLengthFor (testCase.length, testCase.inputRate, testCase.outputRate), expectedLength) << description;

        // On time (no filter delay left in), at the tone's level, with nothing lost or doubled at
        // the pieces' seams: the tone as it reads at the new rate, sample for sample.
        output.setSize (2, juce::jmin (made, output.getNumSamples()), true);
        EXPECT_GE (errorBelowToneDb (output, testCase.outputRate, hz, amplitude), 130.0) << description;
        EXPECT_NEAR (levelChangeDb (output, testCase.outputRate, hz, amplitude), 0.0, 0.0001) << description;

        // A consumer that stops (a write failed) stops the conversion.
        resampler = Resampler::create (2, testCase.inputRate, testCase.outputRate, error);
        EXPECT_FALSE (resampler->process (input, testCase.length, [] (const juce::AudioBuffer<float>&, int) { return false; }, error)
                      && resampler->finish ([] (const juce::AudioBuffer<float>&, int) { return false; }, error)) << description;
    }
}

TEST (RenderResampling, OutputsAreResampledWhereAskedOrWhereTheFormatNeedsIt)
{
    struct Case
    {
        int inputRate, channels;
        std::initializer_list<const char*> arguments;
        const char* output;
        int outputRate;
        const char* resampledFor; // "" for --rate, or no resampling
        int lengthTolerance;      // lossy, as libsndfile decodes it again: within one sample
    };

    const Case cases[] {
        { 44100, 2, {}, "out.opus", 48000, "Opus", 1 },
        { 44100, 2, { "--rate", "48000", "--bits", "32f" }, "out.wav", 48000, "", 0 },
        { 11025, 1, {}, "out.opus", 48000, "Opus", 1 },
        { 96000, 2, {}, "out.mp3", 48000, "MP3", 1 },
        { 7000, 1, {}, "out.mp3", 8000, "MP3", 1 }, // up to the next MP3 rate, keeping the band
        { 22050, 1, {}, "out.mp3", 22050, "", 1 },  // MP3 holds 22.05 kHz: left alone
        { 24000, 2, {}, "out.opus", 24000, "", 1 }, // and Opus 24 kHz
        { 44100, 2, { "--rate", "96000", "--bits", "24" }, "out.flac", 96000, "", 0 },
        { 48000, 2, { "--rate", "44100", "--bits", "16" }, "out.wav", 44100, "", 0 },
        { 44100, 2, { "--rate", "16000", "--bitrate", "64" }, "out.opus", 16000, "", 1 },
    };

    for (const auto& testCase : cases)
    {
        rendertest::Folder folder;
        const auto description = juce::String (testCase.inputRate) + " Hz "
                               + juce::StringArray (testCase.arguments.begin(), (int) testCase.arguments.size()).joinIntoString (" ")
                               + " " + testCase.output;
        const auto length = testCase.inputRate * 2 + 333;
        const auto amplitude = 0.25;
        rendertest::writeAudio (folder / "in.wav", tone (testCase.channels, length, testCase.inputRate, 1000.0, amplitude), testCase.inputRate);

        // At mix 0 the processor passes its input through: the tone comes out as it went in.
        LimiterSettings passThrough;
        passThrough.mix = 0.0f;
        const auto outcome = rendertest::render (folder / "in.wav", folder / testCase.output, rendertest::optionsFor (testCase.arguments, testCase.output), passThrough);
        ASSERT_TRUE (outcome.ok) << description << ": " << outcome.cause;
        EXPECT_EQ (outcome.resampledFor, juce::String (testCase.resampledFor)) << description;
        EXPECT_EQ (outcome.stats.sampleRate, testCase.inputRate) << description;
        EXPECT_EQ (outcome.stats.length, length) << description;
        EXPECT_EQ (outcome.stats.outputSampleRate, testCase.outputRate) << description;

        const auto expectedLength = scaledLength (length, testCase.inputRate, testCase.outputRate);
        EXPECT_EQ (outcome.stats.outputLength, expectedLength) << description;

        const auto read = rendertest::readAudio (folder / testCase.output);
        EXPECT_EQ (read.sampleRate, testCase.outputRate) << description;
        EXPECT_EQ (read.audio.getNumChannels(), testCase.channels) << description;
        EXPECT_LE (std::abs (read.audio.getNumSamples() - expectedLength), testCase.lengthTolerance) << description;
        EXPECT_EQ (folder.names(), juce::StringArray ("in.wav", testCase.output)) << description;

        // The tone's level is what the same tone made at the output's rate gets through the same
        // format: the resampling changes it by no more than 0.01 dB (the lossy codecs, by more).
        const auto native = folder / (juce::String ("native") + juce::File (testCase.output).getFileExtension());
        rendertest::writeAudio (folder / "native-in.wav", tone (testCase.channels, (int) expectedLength, testCase.outputRate, 1000.0, amplitude),
                                testCase.outputRate);
        const auto nativeOutcome = rendertest::render (folder / "native-in.wav", native, rendertest::optionsFor (testCase.arguments, testCase.output), passThrough);
        ASSERT_TRUE (nativeOutcome.ok) << description << ": " << nativeOutcome.cause;
        EXPECT_TRUE (nativeOutcome.resampledFor.isEmpty()) << description;
        const auto nativeLevel = levelChangeDb (rendertest::readAudio (native).audio, testCase.outputRate, 1000, amplitude);
        EXPECT_NEAR (levelChangeDb (read.audio, testCase.outputRate, 1000, amplitude), nativeLevel, 0.01) << description;
    }
}

TEST (RenderResampling, WhatIsMeasuredIsWhatIsWrittenAtTheNewRate)
{
    // At 96 kHz, a loud 30 kHz tone over a quiet 1 kHz one: at 48 kHz only the 1 kHz tone is left.
    rendertest::Folder folder;
    const auto rate = 96000, length = rate * 3;
    auto input = tone (2, length, rate, 1000.0, 0.1);
    const auto high = tone (2, length, rate, 30000.0, 0.5);
    for (int channel = 0; channel < 2; ++channel)
        input.addFrom (channel, 0, high, channel, 0, length);
    // Faded in and out: a tone that starts or stops at once has energy at every frequency.
    const auto fade = rate / 20;
    input.applyGainRamp (0, fade, 0.0f, 1.0f);
    input.applyGainRamp (length - fade, fade, 1.0f, 0.0f);
    rendertest::writeAudio (folder / "in.wav", input, rate);

    LimiterSettings passThrough;
    passThrough.mix = 0.0f;
    const auto outcome = rendertest::render (folder / "in.wav", folder / "out.wav", rendertest::optionsFor ({ "--rate", "48000", "--bits", "32f" }, "out.wav"), passThrough);
    ASSERT_TRUE (outcome.ok) << outcome.cause;

    const auto written = rendertest::readAudio (folder / "out.wav").audio;
    LoudnessMeter meter (2, 48000.0, LoudnessMeter::Mode::full, written.getNumSamples());
    meter.add (written, written.getNumSamples());
    const auto figures = meter.getFigures();
    const auto& out = outcome.stats.outputLoudness;

    EXPECT_NEAR (LoudnessMeter::decibelsOf (outcome.stats.inputPeak), LoudnessMeter::decibelsOf (0.6), 0.1);
    EXPECT_NEAR (LoudnessMeter::decibelsOf (outcome.stats.outputPeak), -20.0, 0.05);
    EXPECT_EQ (outcome.stats.outputPeak, written.getMagnitude (0, written.getNumSamples()));
    EXPECT_NEAR (out.integratedLufs, figures.integratedLufs, 0.001);
    EXPECT_NEAR (out.truePeakDb, figures.truePeakDb, 0.001);
    EXPECT_NEAR (out.truePeakDb, -20.0, 0.1);
    EXPECT_GT (outcome.stats.inputLoudness.integratedLufs - out.integratedLufs, 10.0) << "the 30 kHz tone counted in the output";

    // --analyze measures at the rate asked for, as the file would be written.
    const auto analyzed = rendertest::render (folder / "in.wav", {}, rendertest::parse ({ "--analyze", "--rate", "48000", "in" }), passThrough);
    ASSERT_TRUE (analyzed.ok) << analyzed.cause;
    EXPECT_EQ (analyzed.stats.outputSampleRate, 48000.0);
    EXPECT_EQ (analyzed.stats.outputLength, written.getNumSamples());
    EXPECT_NEAR (analyzed.stats.outputLoudness.integratedLufs, figures.integratedLufs, 0.001);

    // The threshold search measures at the output's rate too, so that the file it finds reads the
    // target (the 30 kHz tone still drives the limiter, which runs at 96 kHz).
    const auto target = figures.integratedLufs + 3.0;
    const auto targetText = juce::String (target, 2);
    const auto options = rendertest::optionsFor ({ "--rate", "48000", "--bits", "32f", "--target-lufs", targetText.toRawUTF8() }, "target.wav");
    const auto found = rendertest::render (folder / "in.wav", folder / "target.wav", options);
    ASSERT_TRUE (found.ok) << found.cause;
    const auto limited = rendertest::readAudio (folder / "target.wav").audio;
    LoudnessMeter limitedMeter (2, 48000.0, LoudnessMeter::Mode::integratedOnly, limited.getNumSamples());
    limitedMeter.add (limited, limited.getNumSamples());
    EXPECT_NEAR (limitedMeter.getFigures().integratedLufs, target, 0.1);
}

TEST (RenderResampling, TheInputsOwnRateIsNoResampling)
{
    // --rate at the input's rate, and Opus at 48 kHz, are the render without it, sample for sample.
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, 48000 + 17, 48000.0), 48000.0);

    for (auto* output : { "out.wav", "out.opus" })
    {
        const auto plain = folder / (juce::String ("plain-") + output);
        const auto rated = folder / (juce::String ("rated-") + output);
        ASSERT_TRUE (rendertest::render (folder / "in.wav", plain, rendertest::optionsFor ({}, output)).ok);
        const auto outcome = rendertest::render (folder / "in.wav", rated, rendertest::optionsFor ({ "--rate", "48000" }, output));
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_TRUE (outcome.resampledFor.isEmpty());
        EXPECT_EQ (outcome.stats.outputLength, 48000 + 17);

        const auto plainAudio = rendertest::readAudio (plain).audio;
        const auto ratedAudio = rendertest::readAudio (rated).audio;
        ASSERT_EQ (plainAudio.getNumSamples(), ratedAudio.getNumSamples()) << output;
        for (int channel = 0; channel < 2; ++channel)
            EXPECT_EQ (std::memcmp (plainAudio.getReadPointer (channel), ratedAudio.getReadPointer (channel),
                                    sizeof (float) * (size_t) plainAudio.getNumSamples()), 0) << output;
    }
}
} // namespace
