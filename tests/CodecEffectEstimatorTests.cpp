// The codec's effect estimated before a lossy delivery's full encode: which excerpts of the input
// it encodes, and that what they show is what the whole file's encode does.

#include "RenderTestFiles.h"
#include "ShapedSignals.h"
#include "render/delivery/CodecEffectEstimator.h"

#include <cmath>

namespace
{
using Estimator = CodecEffectEstimator;
constexpr double rate = 48000.0;

juce::int64 frames (double seconds)
{
    return (juce::int64) std::llround (seconds * rate);
}

// A render of quiet seconds, some peaking higher, some louder than the rest (highest and loudest first).
std::vector<Estimator::Second> secondsOf (int length, const std::vector<int>& peaks, const std::vector<int>& loud)
{
    std::vector<Estimator::Second> seconds ((size_t) length, { 0.01, 0.2f });

    for (size_t i = 0; i < peaks.size(); ++i)
        seconds[(size_t) peaks[i]].peak = 1.0f - 0.01f * (float) i;

    for (size_t i = 0; i < loud.size(); ++i)
        seconds[(size_t) loud[i]].meanSquare = 0.5 - 0.01 * (double) i;

    return seconds;
}

bool covers (const Estimator::Excerpt& excerpt, int second, bool withPreRoll)
{
    const auto from = frames (second) - (withPreRoll ? frames (Estimator::preRollSeconds) : 0);
    return excerpt.start <= from && frames (second + 1) <= excerpt.start + excerpt.length;
}

bool anyCovers (const std::vector<Estimator::Excerpt>& excerpts, int second, bool withPreRoll)
{
    return std::any_of (excerpts.begin(), excerpts.end(), [&] (const auto& excerpt) { return covers (excerpt, second, withPreRoll); });
}
} // namespace

TEST (CodecEffectEstimator, ExcerptsCoverTheHighestPeaksAndTheLoudestSecondsWithinTheirShare)
{
    struct Case
    {
        const char* label;
        int length;
        std::vector<int> peaks, loud;
        size_t excerpts;
        std::vector<int> covered;  // each with its pre-roll before it
        std::vector<int> atAnEdge; // covered, but without room for the whole pre-roll
    };
    // Ten minutes give 5 %, 30 s: seven excerpts of 4 s, four for peaks and three for loudness; an
    // hour is held to 40 s, ten; a minute still gets one, for its highest peak.
    const Case cases[] {
        { "ten minutes", 600, { 200, 50, 450, 520 }, { 20, 100, 300, 400, 590 }, 7, { 200, 50, 450, 520, 20, 100, 300 }, {} },
        { "an hour", 3600, { 1800, 600, 1000, 2000, 3000 }, { 10, 500, 900, 1300, 1700, 2100 }, 10,
          { 1800, 600, 1000, 2000, 3000, 10, 500, 900, 1300, 1700 }, {} },
        { "a minute", 60, { 30 }, { 10 }, 1, { 30 }, {} },
        { "loud beside a peak", 600, { 300, 100, 150, 200 }, { 301, 302, 303, 400, 450, 500 }, 7, { 300, 100, 150, 200, 400, 450, 500 }, {} },
        { "peaks at the ends", 600, { 0, 599, 100, 200 }, { 300 }, 7, { 100, 200, 300 }, { 0, 599 } },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.label);
        const auto length = frames (testCase.length);
        const auto excerpts = Estimator::chooseExcerpts (secondsOf (testCase.length, testCase.peaks, testCase.loud), rate, length);
        ASSERT_EQ (excerpts.size(), testCase.excerpts);

        for (const auto second : testCase.covered)
            EXPECT_TRUE (anyCovers (excerpts, second, true)) << "second " << second << " left out";

        for (const auto second : testCase.atAnEdge)
            EXPECT_TRUE (anyCovers (excerpts, second, false)) << "second " << second << " left out";

        // Inside the input, in order, apart, each as long as the pre-roll, the second and the tail.
        juce::int64 end = 0;

        for (const auto& excerpt : excerpts)
        {
            EXPECT_EQ (excerpt.length, frames (Estimator::preRollSeconds + 1.0 + Estimator::tailSeconds));
            EXPECT_GE (excerpt.start, end);
            end = excerpt.start + excerpt.length;
        }

        EXPECT_LE (end, length);
    }
}

TEST (CodecEffectEstimator, AnInputShorterThanAnExcerptIsTakenWhole)
{
    for (const auto seconds : { 0, 1, 3 })
    {
        const auto length = frames (seconds + 0.5);
        const auto excerpts = Estimator::chooseExcerpts (secondsOf (seconds + 1, { 0 }, {}), rate, length);
        ASSERT_EQ (excerpts.size(), 1u);
        EXPECT_EQ (excerpts[0].start, 0);
        EXPECT_EQ (excerpts[0].length, length);
    }
}

// The estimate against what the encoder does to the whole file at the same setting: twenty seconds
// of pink noise swelling into the limiter, one excerpt of four seconds.
TEST (CodecEffectEstimator, TheExcerptsShowWhatTheWholeFileEncodeDoes)
{
    auto audio = shapedsignals::pinkNoise (20.0, 11);

    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            audio.getWritePointer (channel)[i] *= (float) (2.0 + 1.5 * std::sin (2.0 * juce::MathConstants<double>::pi * i / (8.0 * rate)));

    struct Case { const char* output; std::vector<const char*> arguments; };
    const Case cases[] { { "out.mp3", { "--bitrate", "96" } }, { "out.opus", {} } };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.output);
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "in.wav", audio, rate, 24, false);
        juce::StringArray arguments ("--threshold", "-6", "--output-gain", "-3");

        for (const auto* argument : testCase.arguments)
            arguments.add (argument);

        arguments.addArray ({ "in.wav", testCase.output });

        // The whole file, rendered as written and decoded again.
        const auto options = rendertest::parse (arguments);
        LimiterSettings limiter;
        limiter.threshold = -6.0f;
        const auto whole = rendertest::render (folder / "in.wav", folder / testCase.output, options, limiter);
        ASSERT_TRUE (whole.ok) << whole.cause;
        StreamRenderer::Stats asRendered;
        {
            juce::String error;
            auto input = InputAudio::open (std::make_unique<juce::FileInputStream> (folder / "in.wav"), error);
            ASSERT_NE (input, nullptr) << error;
            const auto settings = rendertest::settingsFor (options, rendertest::pathOf (folder / testCase.output));
            StreamRenderer stream (limiter, settings.blockSize, -3.0f, StreamRenderer::Measurement::outputFull);
            std::atomic<bool> cancel { false };
            ASSERT_TRUE (stream.render (*input, nullptr, settings.format.samplesFor (*input), cancel, {}, asRendered).wasOk());

            Estimator::Effect effect;
            juce::int64 excerptFrames = 0;
            const auto samples = settings.format.samplesFor (*input);
            const auto encoding = settings.format.encodingFor (*input);
            const auto estimated = Estimator::estimate (*input, { limiter, settings.blockSize, -3.0f, samples, encoding }, cancel, effect,
                                                        &excerptFrames);
            ASSERT_TRUE (estimated.wasOk()) << estimated.getErrorMessage();
            EXPECT_EQ (excerptFrames, frames (Estimator::preRollSeconds + 1.0 + Estimator::tailSeconds));

            const auto& decoded = whole.stats.outputLoudness;
            EXPECT_NEAR (effect.loudnessDb, decoded.integratedLufs - asRendered.outputLoudness.integratedLufs, 0.05);
            // Four seconds of twenty show fewer of the encoder's overshoots than the whole file: the
            // peak's shift is a few tenths short, which the margin and a corrected render take up.
            EXPECT_NEAR (effect.truePeakDb, decoded.truePeakDb - asRendered.outputLoudness.truePeakDb, 0.5);
        }

        // The excerpts and their encoding went through temporary files, gone again.
        EXPECT_EQ (juce::File::getSpecialLocation (juce::File::tempDirectory).findChildFiles (juce::File::findFiles, false, Estimator::temporaryPrefix() + "*").size(), 0);
    }
}

// A lossy delivery's pass over the input as it is doubles as the pass that finds where it is loudest
// and peaks highest: its figures must be what the delivery engine's own first pass would measure, or
// the gain planned from them moves. Stereo and 5.1, at the output's rate and resampled to it.
TEST (CodecEffectEstimator, TheLocatingPassOverTheInputMeasuresItAsTheDeliveryEnginesFirstPassDoes)
{
    struct Case { int numChannels; double inputRate, outputRate; };
    const Case cases[] { { 2, rate, rate }, { 6, rate, rate }, { 2, 44100.0, rate } };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (juce::String (testCase.numChannels) + " channels, " + juce::String (testCase.inputRate) + " Hz");
        rendertest::Folder folder;
        const auto dense = shapedsignals::make ("dense");
        juce::AudioBuffer<float> audio (testCase.numChannels, dense.getNumSamples());

        for (int channel = 0; channel < testCase.numChannels; ++channel)
            audio.copyFrom (channel, 0, dense.getReadPointer (channel % dense.getNumChannels()), dense.getNumSamples(), 0.5f + 0.1f * (float) channel);

        rendertest::writeAudio (folder / "in.wav", audio, testCase.inputRate, 24, false);
        juce::String error;
        auto input = InputAudio::open (std::make_unique<juce::FileInputStream> (folder / "in.wav"), error);
        ASSERT_NE (input, nullptr) << error;

        const StreamRenderer::SampleFormat samples { 32, true, false, testCase.outputRate };
        const LimiterSettings limiter;
        std::atomic<bool> cancel { false };

        StreamRenderer stream (limiter, 512, 0.0f, StreamRenderer::Measurement::outputFull);
        stream.limitWith (std::nullopt);
        stream.measureUnclipped (true);
        StreamRenderer::Stats pass;
        ASSERT_TRUE (stream.render (*input, nullptr, samples, cancel, {}, pass).wasOk());

        std::vector<Estimator::Second> seconds;
        LoudnessMeter::Figures located;
        const AudioFileWriter::Settings encoding;
        Estimator::Job asItIs { limiter, 512, 0.0f, samples, encoding };
        asItIs.gainAlone = true;
        ASSERT_TRUE (Estimator::locate (*input, asItIs, cancel, seconds, &located).wasOk());

        const auto& measured = pass.outputLoudness;
        EXPECT_NEAR (located.integratedLufs, measured.integratedLufs, 1.0e-6);
        EXPECT_NEAR (located.truePeakDb, measured.truePeakDb, 1.0e-6);
        EXPECT_NEAR (located.samplePeakDb, measured.samplePeakDb, 1.0e-6);
        EXPECT_NEAR (located.maxShortTermLufs, measured.maxShortTermLufs, 1.0e-6);
        EXPECT_NEAR (located.maxMomentaryLufs, measured.maxMomentaryLufs, 1.0e-6);
        EXPECT_NEAR (located.rmsDb, measured.rmsDb, 1.0e-6);
        EXPECT_EQ (seconds.size(), (size_t) std::ceil ((double) pass.outputLength / testCase.outputRate));
    }
}
