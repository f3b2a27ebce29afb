// Loudness: the figures against signals with a known answer, the threshold search on signals shaped
// like what people deliver, the output gain, and the JSON a script reads.

#include "RenderTestFiles.h"
#include "ShapedSignals.h"
#include "render/cli/ConsoleReporter.h"
#include "render/cli/JsonReport.h"
#include "render/files/PathBytes.h"
#include "render/delivery/ThresholdRootFinder.h"
#include "render/delivery/ThresholdSearch.h"

#include <bit>
#include <cmath>

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;

using shapedsignals::sine;

// The figures of a file as it lies on disk, measured apart from any render.
LoudnessMeter::Figures measureFile (const juce::File& file)
{
    const auto read = rendertest::readAudio (file);
    LoudnessMeter meter (read.audio.getNumChannels(), read.sampleRate, LoudnessMeter::Mode::full, read.audio.getNumSamples());
    meter.add (read.audio, read.audio.getNumSamples());
    return meter.getFigures();
}

FileRenderer::Outcome analyze (const juce::File& input, std::initializer_list<const char*> extra = {})
{
    juce::StringArray list ("--analyze");
    for (auto* argument : extra)
        list.add (argument);
    list.add (input.getFullPathName());

    const auto options = rendertest::parse (list);
    LimiterSettings settings;
    settings.threshold = options.threshold;
    std::atomic<bool> cancel { false };
    return FileRenderer (rendertest::settingsFor (options), settings).render ({ rendertest::pathOf (input), {}, input.getFileName(), {} }, cancel, {});
}

TEST (RenderLoudness, KnownSignalsReadTheirLoudness)
{
    struct Case { int numChannels; double sampleRate; double expectedLufs; };

    // BS.1770: a 1 kHz sine at -23 dBFS in both channels is -23 LUFS; alone in a mono file, one
    // channel's worth, 3 dB lower.
    const Case cases[] { { 2, 44100.0, -23.0 }, { 2, 48000.0, -23.0 }, { 1, 44100.0, -26.0 }, { 1, 48000.0, -26.0 } };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (juce::String (testCase.numChannels) + " channels, " + juce::String (testCase.sampleRate) + " Hz");
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "sine.wav", sine (testCase.numChannels, testCase.sampleRate, 5.0, 1000.0, -23.0), testCase.sampleRate);

        const auto outcome = analyze (folder / "sine.wav");
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_NEAR (outcome.stats.inputLoudness.integratedLufs, testCase.expectedLufs, 0.1);
        EXPECT_NEAR (outcome.stats.inputLoudness.samplePeakDb, -23.0, 0.01);
        EXPECT_NEAR (outcome.stats.inputLoudness.loudnessRangeLu, 0.0, 0.1);
        EXPECT_TRUE (folder.names().size() == 1) << "--analyze wrote a file";
    }
}

TEST (RenderLoudness, TruePeakFindsTheCrestsBetweenSamples)
{
    // A full-scale sine at a quarter of the rate, a quarter turn off: every sample lands at
    // +-0.707, 3 dB below the crests the reconstructed wave reaches.
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "quarter.wav", sine (2, 48000.0, 2.0, 12000.0, 0.0, pi / 4.0), 48000.0);

    const auto outcome = analyze (folder / "quarter.wav");
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    const auto& in = outcome.stats.inputLoudness;
    EXPECT_NEAR (in.samplePeakDb, -3.01, 0.05);
    EXPECT_GT (in.truePeakDb, in.samplePeakDb + 2.5);
    EXPECT_LT (in.truePeakDb, 0.5);
}

TEST (RenderLoudness, UngatedAudioHasNoLoudness)
{
    struct Case { const char* name; juce::AudioBuffer<float> audio; };
    Case cases[] {
        { "300 ms, shorter than one gating block", sine (2, 48000.0, 0.3, 1000.0, -10.0) },
        { "silence", sine (2, 48000.0, 3.0, 1000.0, -200.0) },
        { "all below the absolute gate", sine (1, 48000.0, 3.0, 1000.0, -75.0) },
    };

    for (auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "in.wav", testCase.audio, 48000.0);
        const auto outcome = analyze (folder / "in.wav", { "--threshold", "0" });
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_EQ (outcome.stats.inputLoudness.integratedLufs, -std::numeric_limits<double>::infinity());
        EXPECT_EQ (ThresholdSearch::formatLoudness (outcome.stats.inputLoudness.integratedLufs), "-inf LUFS");

        const auto line = JsonReport (RenderOptions{}, {}).lineFor ({ rendertest::pathOf (folder / "in.wav"), {}, "in.wav", {} }, outcome);
        const auto parsed = juce::JSON::parse (line);
        EXPECT_TRUE (parsed["in"]["integrated_lufs"].isVoid()) << line;
        EXPECT_TRUE (parsed["out"]["integrated_lufs"].isVoid()) << line; // the processor at threshold 0 leaves it as it is
    }
}

// The summary and JSON say the gain the file got, not only the threshold and output gain that
// imply it: a quiet take raised to a target, one taken down to it, and one left alone.
TEST (RenderLoudness, SummaryAndJsonSayTheGainTheFileGot)
{
    struct Case { const char* name; double levelDb; std::vector<const char*> arguments; };
    const Case cases[] {
        { "raised to -14 LUFS", -30.0, { "--target-lufs", "-14" } },
        { "taken down to -23 LUFS", -12.0, { "--target-lufs", "-23" } },
        { "given settings, no rule", -20.0, { "--threshold", "-3", "--output-gain", "-6" } },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "in.wav", sine (2, 48000.0, 5.0, 1000.0, testCase.levelDb), 48000.0);
        juce::StringArray list ("--analyze");
        for (auto* argument : testCase.arguments)
            list.add (argument);
        list.add ((folder / "in.wav").getFullPathName());
        const auto options = rendertest::parse (list);
        LimiterSettings limiter;
        limiter.threshold = options.threshold;
        std::atomic<bool> cancel { false };
        const FileRenderer::Job job { rendertest::pathOf (folder / "in.wav"), {}, "in.wav", {} };
        const auto outcome = FileRenderer (rendertest::settingsFor (options), limiter).render (job, cancel, {});
        ASSERT_TRUE (outcome.ok) << outcome.cause;

        const auto gain = outcome.stats.outputLoudness.integratedLufs - outcome.stats.inputLoudness.integratedLufs;
        if (options.targetLufs)
        {
            EXPECT_NEAR (gain, *options.targetLufs - outcome.stats.inputLoudness.integratedLufs, 0.1);
        }

        const auto summary = ConsoleReporter::summaryOf (job, outcome);
        const auto shown = (gain >= 0.005 ? "gain in to out +" : "gain in to out ") + juce::String (std::round (gain * 100.0) / 100.0, 2) + " dB; ";
        EXPECT_TRUE (summary.contains (shown)) << summary << " (wanted " << shown << ")";

        const auto parsed = juce::JSON::parse (JsonReport (options, limiter).lineFor (job, outcome));
        EXPECT_NEAR ((double) parsed["settings"]["gain_db"], gain, 0.0001);
        EXPECT_TRUE (parsed["settings"].hasProperty ("threshold_db"));
    }
}

TEST (RenderLoudness, RatesTooLowForTheWeightingFilterAreNotMeasured)
{
    // The K-weighting shelf sits at 1681.97 Hz: at or below twice that, libebur128 gives nonsense.
    for (const auto& [rate, valid] : { std::pair { 1000.0, false }, { 3000.0, false }, { 3363.0, false }, { 3364.0, true }, { 8000.0, true } })
        EXPECT_EQ (LoudnessMeter (1, rate, LoudnessMeter::Mode::full, 16).isValid(), valid) << rate;

    rendertest::Folder folder;
    rendertest::writeAudio (folder / "low.wav", sine (1, 3000.0, 3.0, 300.0, -10.0), 3000.0);
    const auto outcome = analyze (folder / "low.wav");
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    EXPECT_TRUE (outcome.stats.loudnessUnmeasurable);

    const FileRenderer::Job job { rendertest::pathOf (folder / "low.wav"), {}, "low.wav", {} };
    const auto summary = ConsoleReporter::summaryOf (job, outcome);
    EXPECT_TRUE (summary.contains ("; loudness not measured at this rate; ")) << summary;
    EXPECT_FALSE (summary.contains ("LUFS")) << summary;

    const auto parsed = juce::JSON::parse (JsonReport (RenderOptions{}, {}).lineFor (job, outcome));
    for (auto* side : { "in", "out" })
        for (auto* figure : { "integrated_lufs", "loudness_range_lu", "true_peak_dbtp" })
            EXPECT_TRUE (parsed[side][figure].isVoid()) << side << " " << figure;
}

TEST (RenderLoudness, OutputIsMeasuredAsWrittenAndTheOutputGainIsAPureGain)
{
    rendertest::Folder folder;
    const auto input = testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, 96000, 48000.0);
    rendertest::writeAudio (folder / "in.wav", input, 48000.0);

    ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "plain.wav", rendertest::parse ({ "--bits", "32f", "i", "o" })).ok);

    // Float, and 16 bits with dither: the summary's figures are the written file's.
    for (auto* bits : { "32f", "16" })
    {
        SCOPED_TRACE (bits);
        const auto name = juce::String ("gain") + bits + ".wav";
        const auto outcome = rendertest::render (folder / "in.wav", folder / name,
                                                 rendertest::parse ({ "--bits", bits, "--output-gain", "-6.5", "i", "o" }));
        ASSERT_TRUE (outcome.ok) << outcome.cause;

        const auto written = measureFile (folder / name);
        EXPECT_NEAR (outcome.stats.outputLoudness.integratedLufs, written.integratedLufs, 0.01);
        EXPECT_NEAR (outcome.stats.outputLoudness.truePeakDb, written.truePeakDb, 0.01);
        EXPECT_NEAR (outcome.stats.outputLoudness.loudnessRangeLu, written.loudnessRangeLu, 0.01);
        EXPECT_NEAR (LoudnessMeter::decibelsOf (outcome.stats.outputPeak), -6.5, 0.05);

        // The input is measured as read, whatever the output.
        const auto read = measureFile (folder / "in.wav");
        EXPECT_NEAR (outcome.stats.inputLoudness.integratedLufs, read.integratedLufs, 0.001);
    }

    // The gain comes after the processor: the float file is the plain render times the gain, exactly.
    const auto plain = rendertest::readAudio (folder / "plain.wav").audio;
    const auto gained = rendertest::readAudio (folder / "gain32f.wav").audio;
    const auto gain = juce::Decibels::decibelsToGain (-6.5f, -100.0f);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < plain.getNumSamples(); ++i)
            ASSERT_EQ (gained.getSample (channel, i), plain.getSample (channel, i) * gain) << channel << ":" << i;
}

TEST (RenderLoudness, MetersBesideTheRenderGiveTheSameFigures)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, 200000, 44100.0), 44100.0);
    LimiterSettings settings;
    settings.threshold = -12.0f;

    const auto renderOnce = [&] (StreamRenderer::Measurement measurement, bool onThread, int cancelAfter, double outputRate = 0.0)
    {
        juce::String error;
        auto input = InputAudio::open (std::make_unique<juce::FileInputStream> (folder / "in.wav"), error);
        StreamRenderer renderer (settings, 256, -1.0f, measurement);
        renderer.measureOnWorkerThread (onThread);
        std::atomic<bool> cancel { false };
        StreamRenderer::Stats stats;
        StreamRenderer::SampleFormat format;
        format.sampleRate = outputRate;
        const auto result = renderer.render (*input, nullptr, format, cancel, [&] (juce::int64 done, juce::int64, double)
        {
            cancel = done >= cancelAfter;
        }, stats);
        return std::pair (result, stats);
    };

    using Measurement = StreamRenderer::Measurement;

    // The output resampled too, so that its pieces differ from the input's in number and length.
    struct Case { Measurement measurement; double outputRate; };

    for (const auto [measurement, outputRate] : { Case { Measurement::full, 0.0 }, Case { Measurement::outputIntegrated, 0.0 },
                                                  Case { Measurement::outputFull, 0.0 }, Case { Measurement::full, 48000.0 } })
    {
        SCOPED_TRACE (juce::String ((int) measurement) + " at " + juce::String (outputRate));
        const auto [inlineResult, inlineStats] = renderOnce (measurement, false, 1 << 30, outputRate);
        const auto [threadResult, threadStats] = renderOnce (measurement, true, 1 << 30, outputRate);
        ASSERT_TRUE (inlineResult.wasOk() && threadResult.wasOk());
        ASSERT_TRUE (std::isfinite (threadStats.outputLoudness.integratedLufs));

        using Figure = double LoudnessMeter::Figures::*;

        for (const Figure figure : { &LoudnessMeter::Figures::integratedLufs, &LoudnessMeter::Figures::loudnessRangeLu,
                                     &LoudnessMeter::Figures::truePeakDb, &LoudnessMeter::Figures::samplePeakDb })
        {
            // Bit for bit, NaN (not measured) included.
            EXPECT_EQ (std::bit_cast<std::uint64_t> (threadStats.inputLoudness.*figure), std::bit_cast<std::uint64_t> (inlineStats.inputLoudness.*figure));
            EXPECT_EQ (std::bit_cast<std::uint64_t> (threadStats.outputLoudness.*figure), std::bit_cast<std::uint64_t> (inlineStats.outputLoudness.*figure));
        }

        EXPECT_EQ (std::isnan (threadStats.outputLoudness.truePeakDb), measurement == Measurement::outputIntegrated);
    }

    // Interrupted with pieces still waiting for the thread: the render stops, and nothing hangs.
    for (const auto cancelAfter : { 1, 9000, 100000 })
        EXPECT_EQ (renderOnce (Measurement::full, true, cancelAfter).first.getErrorMessage(), "interrupted");
}

// Loudness against threshold, shaped as renders give it: louder as the threshold falls, flatter
// near the ends.
double smoothLoudness (float threshold) { return -20.0 - 0.6 * threshold - 0.01 * threshold * threshold; }

TEST (RenderLoudness, SearchConvergesInFewPassesAndChecksItsAssumption)
{
    struct Case
    {
        const char* name;
        std::function<double (float)> loudness;
        double target;
        std::optional<bool> orderingHolds; // none: either, as long as the answer is right
    };

    const Case cases[] {
        { "smooth", smoothLoudness, -14.0, true },
        { "smooth, near the loud end", smoothLoudness, -11.2, true },
        { "a kink: nothing happens above -4", [] (float t) { return t > -4.0f ? -18.0 : -18.0 - 0.4 * (t + 4.0); }, -9.0, true },
        { "steep at the quiet end", [] (float t) { return -8.0 - 12.0 * std::exp (t / 2.0); }, -15.0, true },
        // A ripple that breaks the ordering: the search must land on the target, whether its steps
        // down cross the ripple or the bracket narrows inside it.
        { "rippled", [] (float t) { return -20.0 - 0.5 * t + 1.5 * std::sin (t * 1.3); }, -12.0, {} },
        { "backwards: louder as the threshold rises", [] (float t) { return -11.0 + 0.3 * t; }, -15.0, false },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        std::vector<float> visited;
        const auto result = ThresholdSearch::search (testCase.target, [&] (float threshold, double& lufs)
        {
            visited.push_back (threshold);
            lufs = testCase.loudness (threshold);
            return juce::Result::ok();
        });

        ASSERT_EQ (result.kind, ThresholdSearch::Result::Kind::found);
        EXPECT_NEAR (testCase.loudness (result.threshold), testCase.target, ThresholdSearch::deliveryTolerance);
        EXPECT_EQ (result.loudness, testCase.loudness (result.threshold));
        EXPECT_EQ (result.threshold, (float) std::lround (result.threshold * 100.0f) / 100.0f) << "off the 0.01 dB grid";
        EXPECT_EQ (result.passes, (int) visited.size());
        ASSERT_GE (visited.size(), 2u);
        EXPECT_EQ (visited[0], 0.0f);
        // Then where the loudness would reach the target if it followed the threshold dB for dB;
        // where threshold 0 is louder than the target already, the other end.
        const auto shortOfTarget = testCase.target - testCase.loudness (0.0f);
        const auto guessStep = -(int) std::ceil (shortOfTarget * ThresholdRootFinder::stepsPerDb);
        EXPECT_EQ (visited[1], shortOfTarget > 0.0 ? ThresholdRootFinder::thresholdAt (juce::jmax (guessStep, ThresholdRootFinder::lowestStep)) : -30.0f);

        if (testCase.orderingHolds)
        {
            EXPECT_EQ (result.orderingHeld, *testCase.orderingHolds);
        }

        EXPECT_LE (result.passes, result.orderingHeld ? 10 : 20);
    }
}

TEST (RenderLoudness, SearchReportsWhatItCannotReach)
{
    const auto pass = [] (float threshold, double& lufs) { lufs = smoothLoudness (threshold); return juce::Result::ok(); };

    // Beyond both ends; the range in the message is the quieter end first. The ends alone do not
    // decide it: every 2 dB between them is tried, after the steps down towards a louder target.
    for (const auto target : { -8.0, -22.0 })
    {
        const auto result = ThresholdSearch::search (target, pass);
        EXPECT_EQ (result.kind, ThresholdSearch::Result::Kind::outOfReach);
        EXPECT_GE (result.passes, 2 + 14);
        EXPECT_LE (result.passes, 2 + 14 + ThresholdRootFinder::Goal().descents);
        EXPECT_EQ (ThresholdSearch::describeFailure (target, result),
                   juce::String (target, 1) + " LUFS is out of reach: thresholds -30 to 0 give -20.0 to -11.0 LUFS");
    }

    // Just past an end, but within the delivery tolerance: that end is the answer.
    const auto justPast = ThresholdSearch::search (-20.08, pass);
    EXPECT_EQ (justPast.kind, ThresholdSearch::Result::Kind::found);
    EXPECT_EQ (justPast.threshold, 0.0f);

    // A jump across the target: the nearest threshold is named, not passed off as the answer.
    const auto step = ThresholdSearch::search (-15.0, [] (float t, double& lufs) { lufs = t < -12.345f ? -13.0 : -17.0; return juce::Result::ok(); });
    EXPECT_EQ (step.kind, ThresholdSearch::Result::Kind::notReached);
    EXPECT_TRUE (ThresholdSearch::describeFailure (-15.0, step).startsWith ("-15.0 LUFS cannot be reached within 0.1 LU"));

    // Missed by 0.13 LU: the figure named is not rounded to one that looks within the 0.1 LU.
    const auto nearMiss = ThresholdSearch::search (-15.0, [] (float t, double& lufs) { lufs = t < -12.345f ? -14.87 : -17.0; return juce::Result::ok(); });
    EXPECT_TRUE (ThresholdSearch::describeFailure (-15.0, nearMiss).endsWith (" dB, gives -14.87 LUFS")) << ThresholdSearch::describeFailure (-15.0, nearMiss);

    // A failing pass ends the search with its cause.
    const auto failed = ThresholdSearch::search (-15.0, [] (float, double&) { return juce::Result::fail ("interrupted"); });
    EXPECT_EQ (failed.kind, ThresholdSearch::Result::Kind::failed);
    EXPECT_EQ (failed.error, "interrupted");
    EXPECT_EQ (failed.passes, 1);
}

// Signals shaped like what people deliver, ten seconds of 48 kHz stereo; the sparse piece a second
// of sound, then three of silence.
juce::AudioBuffer<float> deliverable (const juce::String& shape)
{
    return shapedsignals::make (shape, { 10.0, 1234, 4.0, 1.0 });
}

TEST (RenderLoudness, TargetRendersDeliverTheLoudness)
{
    struct Case { const char* shape; double target; };
    const Case cases[] { { "speech", -12.0 }, { "speech", -8.0 }, { "dense", -12.0 }, { "dense", -6.0 },
                         { "sparse", -23.0 }, { "sparse", -16.0 } };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (juce::String (testCase.shape) + " at " + juce::String (testCase.target));
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "in.wav", deliverable (testCase.shape), 48000.0, 24, false);

        const auto target = juce::String (testCase.target);

        // The delivery engine, by default: the written file meets the target, with a gain and its
        // limiter at full scale; a dense mix at -6 LUFS only the plug-in's compression and clip reach.
        const auto delivered = rendertest::render (folder / "in.wav", folder / "delivered.wav",
                                                   rendertest::parse ({ "--target-lufs", target.toRawUTF8(), "i", "o" }));

        if (juce::String (testCase.shape) == "dense" && testCase.target > -8.0)
        {
            EXPECT_FALSE (delivered.ok);
            EXPECT_TRUE (delivered.cause.matchesWildcard ("-6.0 LUFS is out of reach under 0.0 dBTP: the delivery limiter can reach -*.* LUFS at most", false))
                << delivered.cause;
        }
        else
        {
            ASSERT_TRUE (delivered.ok) << delivered.cause;
            EXPECT_TRUE (delivered.limiterCeilingDb.has_value() && ! delivered.foundThreshold.has_value());
            EXPECT_NEAR (measureFile (folder / "delivered.wav").integratedLufs, testCase.target, 0.1);
        }

        // The plug-in engine searches its threshold.
        const auto outcome = rendertest::render (folder / "in.wav", folder / "out.wav",
                                                 rendertest::parse ({ "--limiter", "plugin", "--target-lufs", target.toRawUTF8(), "i", "o" }));
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        ASSERT_TRUE (outcome.foundThreshold.has_value());
        EXPECT_NEAR (measureFile (folder / "out.wav").integratedLufs, testCase.target, 0.1);
        EXPECT_LE (outcome.passes, 10);

        // The reported threshold, typed in as a user would, renders the very same file.
        const auto typed = rendertest::parse ({ "--threshold", juce::String (*outcome.foundThreshold, 2).toRawUTF8(), "i", "o" });
        ASSERT_EQ (*typed.threshold, *outcome.foundThreshold);
        LimiterSettings plain;
        plain.threshold = typed.threshold;
        ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "plain.wav", typed, plain).ok);
        EXPECT_TRUE ((folder / "out.wav").hasIdenticalContentTo (folder / "plain.wav"));
    }
}

TEST (RenderLoudness, TargetsOutOfReachWriteNothing)
{
    // Too loud for a quiet recording, and too quiet for a loud one even with the output gain's 24 dB;
    // the delivery engine's gain reaches further, up to 40 dB.
    struct Case { const char* limiter; float level; const char* target; const char* cause; int passes; };

    for (const auto& testCase : { Case { "plugin", 0.01f, "-5", "-*.0 LUFS is out of reach: thresholds -30 to 0 give -*.* to -*.* LUFS", 2 + 14 },
                                  Case { "plugin", 1.0f, "-40", "-40.0 LUFS is out of reach: threshold 0 gives -*.* LUFS, and the output gain takes it down by 24 dB at most", 1 },
                                  Case { "delivery", 0.01f, "-5", "-5.0 LUFS is out of reach: it needs a gain of *.* dB, and the delivery engine gives 40 dB at most", 1 } })
    {
        SCOPED_TRACE (juce::String (testCase.limiter) + " " + testCase.target);
        rendertest::Folder folder;
        auto audio = deliverable ("speech");
        audio.applyGain (testCase.level);
        rendertest::writeAudio (folder / "in.wav", audio, 48000.0, 24, false);

        const auto outcome = rendertest::render (folder / "in.wav", folder / "out.wav",
                                                 rendertest::parse ({ "--limiter", testCase.limiter, "--target-lufs", testCase.target, "i", "o" }));
        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.subject, "in.wav");
        EXPECT_TRUE (outcome.cause.matchesWildcard (testCase.cause, false)) << outcome.cause;
        EXPECT_EQ (outcome.passes, testCase.passes);
        EXPECT_EQ (folder.names(), juce::StringArray ("in.wav"));
    }
}

TEST (RenderLoudness, ReplayGainSaysWhyAFileHasNone)
{
    struct Case { const char* name; juce::AudioBuffer<float> audio; double rate; const char* why; };
    const Case cases[] {
        { "shorter than a gating block", shapedsignals::pinkNoise (0.3, 4), 44100.0, "the output is too short to measure (under 400 ms, no gating block)" },
        { "a rate the weighting filter lacks", shapedsignals::pinkNoise (2.0, 4), 3000.0, "its loudness is not measured at 3000 Hz" },
        { "far under the gate", sine (2, 48000.0, 2.0, 440.0, -90.0), 48000.0, "the output is too quiet to measure" },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "in.wav", testCase.audio, testCase.rate, 24, false);
        const auto outcome = rendertest::render (folder / "in.wav", folder / "out.flac", rendertest::optionsFor ({ "--replaygain" }, "out.flac"));
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_EQ (outcome.warnings, juce::StringArray (juce::String ("no ReplayGain tags: ") + testCase.why));
    }
}

TEST (RenderLoudness, JsonDescribesGoodAndFailedFiles)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "good.wav", deliverable ("dense"), 48000.0, 16, false);
    rendertest::writeBytes (folder / "bad.wav", juce::MemoryBlock ("not audio", 9));

    const auto options = rendertest::parse ({ "--json", "--target-lufs", "-12", "--output-gain", "-1", "--out-dir", "o", "a" });
    LimiterSettings settings;
    settings.release = 250.0f;
    const FileRenderer renderer (rendertest::settingsFor (options), settings);
    const JsonReport report (options, settings);
    std::atomic<bool> cancel { false };

    const FileRenderer::Job good { rendertest::pathOf (folder / "good.wav"), rendertest::pathOf (folder / "good-out.wav"), "good.wav", "o/good.wav" };
    const FileRenderer::Job bad { rendertest::pathOf (folder / "bad.wav"), rendertest::pathOf (folder / "bad-out.wav"), "bad.wav", "o/bad.wav" };
    const auto goodLine = report.lineFor (good, renderer.render (good, cancel, {}));
    const auto badLine = report.lineFor (bad, renderer.render (bad, cancel, {}));
    EXPECT_FALSE (goodLine.containsAnyOf ("\r\n"));

    const auto ok = juce::JSON::parse (goodLine);
    ASSERT_TRUE (ok.isObject()) << goodLine;
    EXPECT_EQ (ok["input"].toString(), "good.wav");
    EXPECT_EQ (ok["output"].toString(), "o/good.wav");
    EXPECT_EQ (ok["status"].toString(), "ok");
    EXPECT_NEAR ((double) ok["settings"]["release_ms"], 250.0, 1e-9);
    EXPECT_NEAR ((double) ok["settings"]["output_gain_db"], -1.0, 1e-9);
    EXPECT_NEAR ((double) ok["settings"]["target_lufs"], -12.0, 1e-9);
    const auto threshold = (double) ok["settings"]["threshold_db"];
    EXPECT_NEAR (threshold * 100.0, std::round (threshold * 100.0), 1e-3) << "not the threshold to 0.01 dB";
    EXPECT_LT (threshold, -1.0);
    EXPECT_EQ ((double) ok["sample_rate"], 48000.0);
    EXPECT_EQ ((int) ok["channels"], 2);
    EXPECT_EQ ((juce::int64) ok["length_samples"], 480000);
    EXPECT_NEAR ((double) ok["out"]["integrated_lufs"], -12.0, 0.1);
    EXPECT_NEAR ((double) ok["out"]["sample_peak_dbfs"], -1.0, 0.05);
    EXPECT_NEAR ((double) ok["out"]["integrated_lufs"], measureFile (folder / "good-out.wav").integratedLufs, 0.01);
    for (auto* figure : { "integrated_lufs", "loudness_range_lu", "true_peak_dbtp", "sample_peak_dbfs" })
        EXPECT_TRUE (ok["in"][figure].isDouble() && ok["out"][figure].isDouble()) << figure;
    EXPECT_TRUE (ok["largest_gain_reduction_db"].isDouble());
    EXPECT_EQ ((int) ok["clipped_samples"], 0);
    EXPECT_GE ((int) ok["passes"], 3);

    const auto failed = juce::JSON::parse (badLine);
    ASSERT_TRUE (failed.isObject()) << badLine;
    EXPECT_EQ (failed["status"].toString(), "failed");
    EXPECT_EQ (failed["error"].toString(), "bad.wav: not an audio file that can be read");
    EXPECT_FALSE (failed.hasProperty ("out"));
    // Of the settings, only those a render used: the given gain, and no threshold, which was to be found.
    EXPECT_TRUE (failed["settings"]["threshold_db"].isVoid()) << badLine;
    EXPECT_NEAR ((double) failed["settings"]["output_gain_db"], -1.0, 1e-9);
    EXPECT_NEAR ((double) failed["settings"]["release_ms"], 250.0, 1e-9);

    // Names keep their bytes: UTF-8 as it is, a byte that is not as "\udcXX", which Python's
    // surrogateescape turns back into that byte.
    const FileRenderer::Job oddNames { {}, {}, PathBytes::toDisplay ("caf\xc3\xa9 \xe9.wav"), {} };
    const auto oddLine = JsonReport (RenderOptions{}, {}).lineFor (oddNames, {}).toStdString();
    EXPECT_NE (oddLine.find ("\"caf\xc3\xa9 \\udce9.wav\""), std::string::npos) << oddLine;
}
} // namespace
