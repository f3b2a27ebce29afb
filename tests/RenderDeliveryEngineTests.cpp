// The delivery engine: a gain, then DeliveryLimiter at the ceiling. What a file needing only a gain
// gets, where the limiter sits in time, how many passes a delivery takes, which engine a command
// line chooses, and how both engines account what they did to the audio.

#include "RenderTestFiles.h"
#include "ShapedSignals.h"
#include "render/FileChecker.h"
#include "render/cli/ConsoleReporter.h"
#include "render/cli/JsonReport.h"

#include <cmath>

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;

juce::AudioBuffer<float> sine (int numChannels, double rate, double seconds, double levelDb, double frequency = 997.0)
{
    juce::AudioBuffer<float> audio (numChannels, (int) std::lround (rate * seconds));
    const auto amplitude = juce::Decibels::decibelsToGain (levelDb);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample (channel, i, (float) (amplitude * std::sin (2.0 * pi * frequency * i / rate + channel)));

    return audio;
}

// Signal to distortion, in dB, of `test` against `reference` times `gain`, over every channel.
double signalToDistortionDb (const juce::AudioBuffer<float>& reference, const juce::AudioBuffer<float>& test, double gain)
{
    double signal = 0.0, distortion = 0.0;

    for (int channel = 0; channel < reference.getNumChannels(); ++channel)
    {
        for (int i = 0; i < reference.getNumSamples(); ++i)
        {
            const auto wanted = gain * reference.getSample (channel, i);
            signal += wanted * wanted;
            distortion += (test.getSample (channel, i) - wanted) * (test.getSample (channel, i) - wanted);
        }
    }

    return 10.0 * std::log10 (signal / juce::jmax (distortion, 1.0e-30));
}

// A stereo shape on any number of channels, each a little quieter than the one before.
juce::AudioBuffer<float> onChannels (const juce::AudioBuffer<float>& stereo, int numChannels)
{
    juce::AudioBuffer<float> audio (numChannels, stereo.getNumSamples());

    for (int channel = 0; channel < numChannels; ++channel)
        audio.copyFromWithRamp (channel, 0, stereo.getReadPointer (channel % 2), stereo.getNumSamples(), 1.0f - 0.08f * (float) channel,
                                1.0f - 0.08f * (float) channel);

    return audio;
}

juce::var jsonOf (const RenderOptions& options, const FileRenderer::Outcome& outcome)
{
    return JsonReport (options, {}).describe ({ {}, {}, "in.wav", "out.wav" }, outcome);
}

TEST (DeliveryEngine, AFileThatNeedsOnlyAGainGetsExactlyThatGain)
{
    // A dense mix and speech, far under any ceiling once brought to the target, at 1, 2 and 6 channels.
    struct Case { const char* shape; int numChannels; const char* delivery; double target; };
    const Case cases[] { { "dense", 2, "ebu-r128", -23.0 }, { "speech", 1, "podcast", -16.0 }, { "dense", 6, "atsc-a85", -24.0 } };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (juce::String (testCase.shape) + " " + juce::String (testCase.numChannels) + " channels");
        rendertest::Folder folder;
        auto input = onChannels (shapedsignals::make (testCase.shape), testCase.numChannels);
        input.applyGain (juce::Decibels::decibelsToGain (-18.0f));
        rendertest::writeAudio (folder / "in.wav", input, 48000.0);

        const auto options = rendertest::parse ({ "--delivery", testCase.delivery, "--bits", "32f", "in.wav", "out.wav" });
        const auto outcome = rendertest::render (folder / "in.wav", folder / "out.wav", options);
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        ASSERT_TRUE (outcome.chosenOutputGain.has_value());

        const auto written = rendertest::readAudio (folder / "out.wav");
        ASSERT_EQ (written.audio.getNumSamples(), input.getNumSamples()) << "the length kept";
        ASSERT_EQ (written.audio.getNumChannels(), input.getNumChannels());
        EXPECT_GE (signalToDistortionDb (input, written.audio, juce::Decibels::decibelsToGain ((double) *outcome.chosenOutputGain)), 100.0);
        EXPECT_NEAR (outcome.stats.outputLoudness.integratedLufs, testCase.target, 0.1);

        const auto json = jsonOf (options, outcome);
        EXPECT_EQ (json["limiter"].toString(), "delivery");
        EXPECT_FALSE ((bool) json["limiting"]["limited"]);
        EXPECT_EQ ((double) json["largest_gain_reduction_db"], 0.0);
        EXPECT_EQ (outcome.passes, 2) << "one pass measures the input, one writes the file";
        EXPECT_TRUE (ConsoleReporter::limitingOf (outcome.stats).contains ("no limiting"));
    }
}

TEST (DeliveryEngine, ACheckOfTheInputStandsForItsMeasuringPassAndTheFileIsTheSame)
{
    // A gain alone, a gain refined where the limiter acts, and loud windows met under a lowered
    // ceiling, at 16 bits dithered, 24-bit FLAC and float. Handed a check's figures of the input,
    // the render skips its first pass and writes the same bytes; resampled, the pass reads other
    // samples than the check did and is made anyway.
    struct Case { const char* name; int bits; bool floatingPoint; float levelDb; std::vector<const char*> arguments; int savedPasses; };
    const std::vector<Case> cases {
        { "in.wav", 16, false, -22.0f, { "--delivery", "podcast" }, 1 },
        { "in.flac", 24, false, -8.0f, { "--target-lufs", "-9", "--max-true-peak", "-1" }, 1 },
        { "in.wav", 32, true, -12.0f, { "--target-lufs", "-14", "--max-true-peak", "-1", "--max-momentary", "-12" }, 1 },
        { "in.wav", 32, true, -22.0f, { "--delivery", "podcast", "--rate", "44100" }, 0 },
    };

    for (const auto& testCase : cases)
    {
        juce::StringArray arguments;

        for (const auto* argument : testCase.arguments)
            arguments.add (argument);

        SCOPED_TRACE (juce::String (testCase.name) + " " + arguments.joinIntoString (" "));
        rendertest::Folder folder;
        auto input = shapedsignals::make ("dense");
        input.applyGain (juce::Decibels::decibelsToGain (testCase.levelDb));
        rendertest::writeAudio (folder / testCase.name, input, 48000.0, testCase.bits, testCase.floatingPoint);

        const auto inputPath = rendertest::pathOf (folder / testCase.name);
        const auto outputName = juce::String ("out") + (folder / testCase.name).getFileExtension();
        arguments.add (testCase.name);
        arguments.add (outputName);
        const auto options = rendertest::parse (arguments);
        const auto settings = rendertest::settingsFor (options, rendertest::pathOf (folder / outputName));
        std::atomic<bool> cancel { false };

        FileChecker::Rule rule;
        rule.targetLufs = -16.0;
        rule.maxTruePeakDb = -1.0;
        const auto verdict = FileChecker (rule).check ({ inputPath, {}, testCase.name, {} }, cancel, {});
        ASSERT_TRUE (verdict.measured) << verdict.cause;

        const auto renderTo = [&] (const juce::String& name, std::optional<LoudnessMeter::Figures> figures)
        {
            FileRenderer::Job job { inputPath, rendertest::pathOf (folder / name), testCase.name, name };
            job.inputFigures = figures;
            return FileRenderer (settings, {}).render (job, cancel, {});
        };
        const auto measuring = renderTo ("measured" + outputName, std::nullopt);
        const auto handed = renderTo ("handed" + outputName, verdict.loudness);
        ASSERT_TRUE (measuring.ok) << measuring.cause;
        ASSERT_TRUE (handed.ok) << handed.cause;

        EXPECT_EQ (handed.passes, measuring.passes - testCase.savedPasses);
        juce::MemoryBlock measuredBytes, handedBytes;
        ASSERT_TRUE ((folder / ("measured" + outputName)).loadFileAsData (measuredBytes));
        ASSERT_TRUE ((folder / ("handed" + outputName)).loadFileAsData (handedBytes));
        EXPECT_TRUE (measuredBytes == handedBytes) << "the handed-in figures are not the ones the pass measures";
    }
}

TEST (DeliveryEngine, TheLimiterActsOnlyWhereNeededAndKeepsTheFileInPlace)
{
    // A quiet tone with one loud burst in its middle: away from the burst the file is the gained
    // input, sample for sample, which it is only if the limiter's delay is taken off exactly. At
    // the input's rate and resampled, the length is that of a plain render.
    struct Case { double rate; const char* outputRate; };
    const Case cases[] { { 44100.0, nullptr }, { 48000.0, nullptr }, { 8000.0, nullptr }, { 96000.0, "44100" } };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (juce::String (testCase.rate) + (testCase.outputRate ? juce::String (" to ") + testCase.outputRate : juce::String()));
        rendertest::Folder folder;
        auto input = sine (2, testCase.rate, 6.0, -30.0, 440.0);
        const auto burstStart = (int) (testCase.rate * 3.0), burstLength = (int) (testCase.rate * 0.05);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = burstStart; i < burstStart + burstLength; ++i)
                input.setSample (channel, i, input.getSample (channel, i) * 28.0f);

        rendertest::writeAudio (folder / "in.wav", input, testCase.rate);

        juce::StringArray arguments { "--target-lufs", "-20", "--max-true-peak", "-1", "--bits", "32f" };

        if (testCase.outputRate != nullptr)
            arguments.addArray (juce::StringArray { "--rate", testCase.outputRate });

        arguments.addArray (juce::StringArray { "in.wav", "out.wav" });
        const auto outcome = rendertest::render (folder / "in.wav", folder / "out.wav", rendertest::parse (arguments));
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_TRUE (outcome.stats.limiting.limited());

        // A plain render of the same file at the same rate, for the length and the time grid.
        arguments.removeRange (0, 4);
        arguments.insert (0, "--output-gain");
        arguments.insert (1, "-24");
        arguments.set (arguments.size() - 1, "plain.wav");
        ASSERT_TRUE (rendertest::render (folder / "in.wav", folder / "plain.wav", rendertest::parse (arguments)).ok);
        const auto plain = rendertest::readAudio (folder / "plain.wav");
        const auto written = rendertest::readAudio (folder / "out.wav");
        ASSERT_EQ (written.audio.getNumSamples(), plain.audio.getNumSamples());

        if (testCase.outputRate != nullptr)
            continue;

        ASSERT_EQ (written.audio.getNumSamples(), input.getNumSamples());
        const auto gain = juce::Decibels::decibelsToGain (*outcome.chosenOutputGain, -100.0f); // as the renderer applies it
        const auto quietEnd = burstStart - (int) (testCase.rate * 0.1);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < quietEnd; ++i)
                ASSERT_EQ (written.audio.getSample (channel, i), input.getSample (channel, i) * gain) << "sample " << i;

        const auto last = input.getNumSamples() - 1;
        EXPECT_EQ (written.audio.getSample (0, last), input.getSample (0, last) * gain) << "the end in place, recovered";
        EXPECT_LE (written.audio.getMagnitude (burstStart, burstLength), juce::Decibels::decibelsToGain (-1.0f));
    }
}

TEST (DeliveryEngine, EveryChannelTakesTheSameGain)
{
    // Eight channels of tone, a burst on the first alone: the limiter's one gain takes every
    // channel down with it, so the image holds, and every channel stays under the ceiling.
    rendertest::Folder folder;
    auto input = sine (8, 48000.0, 3.0, -26.0, 330.0);
    const auto burstStart = 48000, burstLength = 4800;

    for (int i = burstStart; i < burstStart + burstLength; ++i)
        input.setSample (0, i, input.getSample (0, i) * 30.0f);

    rendertest::writeAudio (folder / "in.wav", input, 48000.0);
    const auto outcome = rendertest::render (folder / "in.wav", folder / "out.wav",
                                             rendertest::parse ({ "--max-true-peak", "-1", "--bits", "32f", "in.wav", "out.wav" }));
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    ASSERT_GT (outcome.stats.largestGainReductionDb, 3.0f);

    const auto written = rendertest::readAudio (folder / "out.wav");
    ASSERT_EQ (written.audio.getNumChannels(), 8);
    const auto middle = burstStart + burstLength / 2;

    for (int channel = 1; channel < 8; ++channel)
        for (int i = middle - 100; i < middle + 100; ++i)
            if (std::abs (input.getSample (channel, i)) > 1.0e-3f)
            {
                EXPECT_NEAR (written.audio.getSample (channel, i) / input.getSample (channel, i),
                             written.audio.getSample (0, i) / input.getSample (0, i), 1.0e-4) << "channel " << channel << ", sample " << i;
            }

    for (int channel = 0; channel < 8; ++channel)
        EXPECT_LE (written.audio.getMagnitude (channel, 0, written.audio.getNumSamples()), juce::Decibels::decibelsToGain (-1.0f)) << channel;
}

TEST (DeliveryEngine, OrdinaryMaterialMeetsATargetAndCeilingInFourPassesAtMost)
{
    // Limited on the way to the target by a few dB at the peaks (a master pushed further into the
    // limiter than a delivery usually asks, too), or met by a gain alone; at -1 dBTP. Through MP3 and
    // Opus the codec's estimate moves the aim, and the passes are made for the rule aimed off.
    struct Case { const char* shape; float gainDb; const char* target; bool limited; int passes; const char* output; };
    const Case cases[] { { "dense", -6.0f, "-14", true, 4, "out.flac" }, { "dense", -12.0f, "-14", true, 4, "out.flac" },
                         { "speech", -6.0f, "-11", true, 4, "out.flac" }, { "master", -6.0f, "-9", true, 4, "out.flac" },
                         { "speech", -6.0f, "-16", false, 2, "out.flac" }, { "dense", 0.0f, "-23", false, 2, "out.flac" },
                         { "dense", -6.0f, "-14", true, 4, "out.mp3" }, { "dense", -12.0f, "-14", true, 4, "out.opus" },
                         { "dense", -6.0f, "-13", true, 4, "out.opus" }, { "speech", -6.0f, "-12", true, 4, "out.mp3" },
                         { "dense", 0.0f, "-23", false, 2, "out.mp3" } };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (juce::String (testCase.shape) + " at " + juce::String (testCase.gainDb) + " dB to " + testCase.target + " LUFS, "
                      + testCase.output);
        rendertest::Folder folder;
        auto audio = shapedsignals::make (testCase.shape);
        audio.applyGain (juce::Decibels::decibelsToGain (testCase.gainDb));
        rendertest::writeAudio (folder / "in.wav", audio, 48000.0, 24, false);

        const auto outcome = rendertest::render (folder / "in.wav", folder / testCase.output,
                                                 rendertest::parse ({ "--target-lufs", testCase.target, "--max-true-peak", "-1", "in.wav", testCase.output }));
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_EQ (outcome.stats.limiting.limited(), testCase.limited);
        EXPECT_LE (outcome.passes, testCase.passes);
        EXPECT_EQ (outcome.renders, 1) << "written once";
    }
}

TEST (DeliveryEngine, AnOpusFileLimitedDeeperThanItsExcerptsWereIsWrittenOnce)
{
    // Speech brought 9 dB up to -12 LUFS: the codec's estimate, made with the ceiling 0.3 dB under
    // the rule's, takes the aimed ceiling a dB further down, where Opus overshoots 0.6 dB more than the
    // excerpts showed there. Estimated again at the aimed setting, the first encode keeps the ceiling.
    rendertest::Folder folder;
    auto audio = shapedsignals::make ("speech");
    audio.applyGain (juce::Decibels::decibelsToGain (-6.0f));
    rendertest::writeAudio (folder / "in.wav", audio, 48000.0, 24, false);

    const auto outcome = rendertest::render (folder / "in.wav", folder / "out.opus",
                                             rendertest::parse ({ "--target-lufs", "-12", "--max-true-peak", "-1", "in.wav", "out.opus" }));
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    EXPECT_EQ (outcome.renders, 1) << "the first encode went over the ceiling";
    EXPECT_LE (outcome.stats.outputLoudness.truePeakDb, -1.0);
    EXPECT_NEAR (outcome.stats.outputLoudness.integratedLufs, -12.0, 0.1);
}

TEST (DeliveryEngine, ALossyDeliveryReportsTheInputAsALosslessOneDoes)
{
    // Through MP3 and Opus the input is measured once, by the pass over it as it is, and not again by
    // the written render; resampled, that pass reads other samples, and the written render measures
    // the input itself. Either way the input reads as it does beside a FLAC delivery.
    struct Case { const char* output; std::vector<const char*> arguments; };
    const Case cases[] { { "out.mp3", {} }, { "out.opus", {} }, { "resampled.mp3", { "--rate", "44100" } } };

    rendertest::Folder folder;
    auto audio = shapedsignals::make ("dense");
    audio.applyGain (juce::Decibels::decibelsToGain (-6.0f));
    rendertest::writeAudio (folder / "in.wav", audio, 48000.0, 24, false);
    const auto lossless = rendertest::render (folder / "in.wav", folder / "out.flac", rendertest::parse ({ "--delivery", "streaming", "in.wav", "out.flac" }));
    ASSERT_TRUE (lossless.ok) << lossless.cause;

    for (const auto& testCase : cases)
    {
        juce::StringArray arguments { "--delivery", "streaming" };

        for (const auto* argument : testCase.arguments)
            arguments.add (argument);

        arguments.addArray ({ "in.wav", testCase.output });
        SCOPED_TRACE (arguments.joinIntoString (" "));
        const auto lossy = rendertest::render (folder / "in.wav", folder / testCase.output, rendertest::parse (arguments));
        ASSERT_TRUE (lossy.ok) << lossy.cause;

        const auto& expected = lossless.stats.inputLoudness;
        const auto& reported = lossy.stats.inputLoudness;
        EXPECT_NEAR (reported.integratedLufs, expected.integratedLufs, 1.0e-6);
        EXPECT_NEAR (reported.loudnessRangeLu, expected.loudnessRangeLu, 1.0e-6);
        EXPECT_NEAR (reported.truePeakDb, expected.truePeakDb, 1.0e-6);
        EXPECT_NEAR (reported.samplePeakDb, expected.samplePeakDb, 1.0e-6);
        EXPECT_LE (lossy.passes, 4);
    }
}

TEST (DeliveryEngine, TheCommandLineChoosesTheEngine)
{
    // The plug-in's own settings with a rule choose it, unless the delivery engine is asked for by name.
    struct Case { std::vector<const char*> arguments; const char* engine; const char* usageError; };
    const Case cases[] {
        { { "--delivery", "podcast" }, "delivery", nullptr },
        { { "--limiter", "delivery", "--target-lufs", "-20" }, "delivery", nullptr },
        { { "--limiter", "plugin", "--delivery", "podcast" }, "plugin", nullptr },
        { { "--delivery", "podcast", "--release", "50" }, "plugin", nullptr },
        { { "--max-true-peak", "-2", "--threshold", "-9" }, "plugin", nullptr },
        { { "--target-lufs", "-10", "--output-gain", "-3" }, "plugin", nullptr },
        { {}, "plugin", nullptr }, // no rule: the plug-in's sound, as ever
        { { "--limiter", "delivery", "--delivery", "podcast", "--makeup", "2" }, nullptr, "delivery does not run the plug-in, *; give --limiter plugin" },
        { { "--limiter", "delivery" }, nullptr, "delivery needs a rule to meet: *" },
    };

    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", sine (2, 48000.0, 1.0, -20.0), 48000.0);

    for (const auto& testCase : cases)
    {
        juce::StringArray arguments (testCase.arguments.data(), (int) testCase.arguments.size());
        SCOPED_TRACE (arguments.joinIntoString (" "));
        arguments.addArray (juce::StringArray { "in.wav", "out.wav" });

        if (testCase.usageError != nullptr)
        {
            try
            {
                rendertest::parse (arguments);
                ADD_FAILURE() << "no usage error";
            }
            catch (const RenderOptions::UsageError& error)
            {
                EXPECT_EQ (error.subject, "--limiter");
                EXPECT_TRUE (error.cause.matchesWildcard (testCase.usageError, false)) << error.cause;
            }

            continue;
        }

        const auto options = rendertest::parse (arguments);
        const auto outcome = rendertest::render (folder / "in.wav", folder / "out.wav", options, SettingsFromOptions::limiterSettings (options));
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_EQ (jsonOf (options, outcome)["limiter"].toString(), testCase.engine);
        EXPECT_EQ (outcome.limiterCeilingDb.has_value(), juce::String (testCase.engine) == "delivery");
        ASSERT_TRUE ((folder / "out.wav").deleteFile());
    }
}

TEST (DeliveryEngine, BothEnginesAccountTheActualChangeOfGain)
{
    // The plug-in at threshold -22 lifts a -23 dBFS sine by 25.75 dB and clips it at full scale:
    // 2.75 dB taken off its crests, which its own meter never saw. The delivery limiter holds a
    // burst 12 dB over its ceiling: what it reports is the output against the gained input.
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "sine.wav", sine (1, 48000.0, 2.0, -23.0), 48000.0);
    const auto pluginOptions = rendertest::parse ({ "--threshold", "-22", "--bits", "32f", "sine.wav", "plugin.wav" });
    const auto plugin = rendertest::render (folder / "sine.wav", folder / "plugin.wav", pluginOptions,
                                            SettingsFromOptions::limiterSettings (pluginOptions));
    ASSERT_TRUE (plugin.ok) << plugin.cause;
    EXPECT_NEAR (plugin.stats.largestGainReductionDb, 2.75, 0.05);
    EXPECT_GT (plugin.stats.limiting.meanDb, 0.3);
    EXPECT_TRUE ((bool) jsonOf (pluginOptions, plugin)["limiting"]["limited"]);
    EXPECT_FALSE (ConsoleReporter::limitingOf (plugin.stats).contains ("no limiting"));

    // Under the first stage's threshold and the limiter's, the plug-in applies its static gain only.
    const auto quietOptions = rendertest::parse ({ "--threshold", "-6", "--bits", "32f", "sine.wav", "quiet.wav" });
    const auto quiet = rendertest::render (folder / "sine.wav", folder / "quiet.wav", quietOptions,
                                           SettingsFromOptions::limiterSettings (quietOptions));
    ASSERT_TRUE (quiet.ok) << quiet.cause;
    EXPECT_FALSE (quiet.stats.limiting.limited()) << quiet.stats.largestGainReductionDb;

    auto burst = sine (2, 48000.0, 4.0, -30.0, 440.0);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 96000; i < 96000 + 4800; ++i)
            burst.setSample (channel, i, burst.getSample (channel, i) * 100.0f);

    rendertest::writeAudio (folder / "burst.wav", burst, 48000.0);
    const auto deliveryOptions = rendertest::parse ({ "--max-true-peak", "-1", "--bits", "32f", "burst.wav", "delivery.wav" });
    const auto delivery = rendertest::render (folder / "burst.wav", folder / "delivery.wav", deliveryOptions);
    ASSERT_TRUE (delivery.ok) << delivery.cause;

    const auto written = rendertest::readAudio (folder / "delivery.wav");
    auto largestDb = 0.0;

    for (int i = 0; i < burst.getNumSamples(); ++i)
        if (std::abs (burst.getSample (0, i)) > 1.0e-3f)
            largestDb = juce::jmax (largestDb, -20.0 * std::log10 (std::abs ((double) written.audio.getSample (0, i) / burst.getSample (0, i))));

    EXPECT_GT (largestDb, 10.0);
    EXPECT_NEAR (delivery.stats.largestGainReductionDb, largestDb, 0.05);
    EXPECT_GT (delivery.stats.limiting.meanDb, 0.0);
    EXPECT_LT (delivery.stats.limiting.meanDb, 1.0) << "limited only around the burst";
}

TEST (DeliveryEngine, PluginRendersStartAtTheirOwnGainFromTheFirstSample)
{
    // A tone from sample 0, under both stages' thresholds: the first millisecond is as loud as the
    // rest, not 7 dB louder, as a glide from the default threshold's gain made it.
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "tone.wav", sine (2, 48000.0, 0.5, -12.0), 48000.0);
    const auto options = rendertest::parse ({ "--threshold", "-3", "--bits", "32f", "tone.wav", "out.wav" });
    const auto outcome = rendertest::render (folder / "tone.wav", folder / "out.wav", options, SettingsFromOptions::limiterSettings (options));
    ASSERT_TRUE (outcome.ok) << outcome.cause;

    const auto written = rendertest::readAudio (folder / "out.wav");
    const auto millisecond = 48;
    const auto first = written.audio.getMagnitude (0, millisecond);
    const auto later = written.audio.getMagnitude (4800, 4800);
    EXPECT_NEAR (first / later, 1.0f, 0.001f);
}
} // namespace
