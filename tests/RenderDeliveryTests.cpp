// Delivery rules: a loudness target and a true-peak ceiling met by the file as written (as
// decoded, for MP3), the joint search over threshold and output gain, renders aimed again after a
// miss, and albums at one setting.

#include "RenderTestFiles.h"
#include "ShapedSignals.h"
#include "render/AlbumRenderer.h"
#include "render/delivery/CodecEffectEstimator.h"
#include "render/delivery/DeliverySearch.h"
#include "render/delivery/ThresholdRootFinder.h"
#include "render/delivery/ThresholdSearch.h"

#include <cmath>
#include <limits>

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;
constexpr double rate = 48000.0;

LoudnessMeter::Figures measureFile (const juce::File& file)
{
    const auto read = rendertest::readAudio (file);
    LoudnessMeter meter (read.audio.getNumChannels(), read.sampleRate, LoudnessMeter::Mode::full, juce::jmax (1, read.audio.getNumSamples()));
    meter.add (read.audio, read.audio.getNumSamples());
    return meter.getFigures();
}

// Signals shaped like what people deliver, four seconds of 48 kHz stereo; the sparse piece a quiet
// tone of 0.6 s every 2 s.
juce::AudioBuffer<float> shaped (const juce::String& shape)
{
    return shapedsignals::make (shape, { 4.0, 77, 2.0, 0.6 });
}

// The shaped signal `gainDb` down, written as a 24-bit WAV.
void writeShaped (const juce::File& file, const juce::String& shape, float gainDb)
{
    auto audio = shaped (shape);
    audio.applyGain (juce::Decibels::decibelsToGain (gainDb));
    rendertest::writeAudio (file, audio, rate, 24, false);
}

FileRenderer::Outcome renderWith (const juce::File& input, const juce::File& output, juce::StringArray arguments,
                                  const LimiterSettings& settings = {})
{
    arguments.add (input.getFileName());
    arguments.add (output.getFileName());
    return rendertest::render (input, output, rendertest::parse (arguments), settings);
}

// What the limiter gives at a threshold, at unity output gain, measured as it would be written.
LoudnessMeter::Figures atThreshold (const juce::File& input, float threshold, const juce::StringArray& extra = {})
{
    auto list = extra;
    list.insert (0, "--analyze");
    list.add (input.getFullPathName());
    const auto options = rendertest::parse (list);
    LimiterSettings settings;
    settings.threshold = threshold;
    std::atomic<bool> cancel { false };
    const auto outcome = FileRenderer (rendertest::settingsFor (options), settings).render ({ rendertest::pathOf (input), {}, input.getFileName(), {} }, cancel, {});
    EXPECT_TRUE (outcome.ok) << outcome.cause;
    return outcome.stats.outputLoudness;
}

// The search's own test of a threshold: some gain of 0 dB or less meets both halves of the rule.
bool meetsAtSomeGain (const LoudnessMeter::Figures& atUnity, double target, double ceiling)
{
    return atUnity.integratedLufs >= target
        && atUnity.truePeakDb - atUnity.integratedLufs <= ceiling - DeliverySearch::ceilingMargin - target;
}

TEST (RenderDelivery, ShapedSignalsMeetEveryRuleAtTheHighestThreshold)
{
    struct Rule { const char* name; double target, ceiling; };
    const Rule rules[] { { "streaming", -14.0, -1.0 }, { "podcast", -16.0, -1.0 }, { "ebu-r128", -23.0, -1.0 }, { "atsc-a85", -24.0, -2.0 } };

    // The sparse piece at -40 LUFS cannot be brought to -14 or -16 by the plug-in's limiter.
    struct Shape { const char* name; float gainDb; std::vector<juce::String> unreachable; };
    const Shape shapes[] { { "dense", -6.0f, {} }, { "speech", 0.0f, {} }, { "sparse", -24.0f, { "streaming", "podcast" } }, { "master", 0.0f, {} } };

    for (const auto& shape : shapes)
    {
        rendertest::Folder folder;
        writeShaped (folder / "in.wav", shape.name, shape.gainDb);

        for (const auto& rule : rules)
        {
            SCOPED_TRACE (juce::String (shape.name) + " for " + rule.name);

            // The delivery engine's gain reaches every one of them.
            const auto delivered = renderWith (folder / "in.wav", folder / "delivered.wav", { "--delivery", rule.name });
            ASSERT_TRUE (delivered.ok) << delivered.cause;
            const auto deliveredFile = measureFile (folder / "delivered.wav");
            EXPECT_NEAR (deliveredFile.integratedLufs, rule.target, 0.1);
            EXPECT_LE (deliveredFile.truePeakDb, rule.ceiling);
            EXPECT_NEAR (delivered.stats.outputLoudness.integratedLufs, deliveredFile.integratedLufs, 0.01) << "the summary is not the file's";
            ASSERT_TRUE ((folder / "delivered.wav").deleteFile());

            const auto outcome = renderWith (folder / "in.wav", folder / "out.wav", { "--limiter", "plugin", "--delivery", rule.name });

            if (std::find (shape.unreachable.begin(), shape.unreachable.end(), rule.name) != shape.unreachable.end())
            {
                EXPECT_FALSE (outcome.ok);
                EXPECT_TRUE (outcome.cause.contains ("is out of reach under " + juce::String (rule.ceiling, 1) + " dBTP")) << outcome.cause;
                EXPECT_EQ (folder.names(), juce::StringArray ("in.wav"));
                continue;
            }

            ASSERT_TRUE (outcome.ok) << outcome.cause;
            const auto written = measureFile (folder / "out.wav");
            EXPECT_NEAR (written.integratedLufs, rule.target, 0.1);
            EXPECT_LE (written.truePeakDb, rule.ceiling);
            EXPECT_NEAR (outcome.stats.outputLoudness.integratedLufs, written.integratedLufs, 0.01) << "the summary is not the file's";
            ASSERT_TRUE (outcome.foundThreshold && outcome.chosenOutputGain);
            EXPECT_LE (*outcome.chosenOutputGain, 0.0f);

            // The highest threshold that meets the rule: 0.05 dB higher fails one half of it.
            const auto threshold = *outcome.foundThreshold;
            EXPECT_TRUE (meetsAtSomeGain (atThreshold (folder / "in.wav", threshold), rule.target, rule.ceiling));

            if (threshold < 0.0f)
            {
                EXPECT_FALSE (meetsAtSomeGain (atThreshold (folder / "in.wav", threshold + 0.05f), rule.target, rule.ceiling));
            }

            ASSERT_TRUE ((folder / "out.wav").deleteFile());
        }
    }
}

// A model of loudness and true peak against threshold, as renders give them: louder as the
// threshold falls, and the peak-to-loudness ratio smaller.
DeliverySearch::Figures modelled (float t)
{
    const auto loudness = -20.0 - 0.6 * t - 0.01 * t * t;
    return { loudness, loudness + 14.0 + 0.3 * t };
}

TEST (RenderDelivery, JointSearchFindsTheHighestThresholdThatMeetsBoth)
{
    struct Case
    {
        const char* name;
        std::function<DeliverySearch::Figures (float)> figures;
        double target, ceiling;
        std::optional<bool> orderingHolds; // none: either, as long as the answer is right
    };

    const Case cases[] {
        { "loudness binds", modelled, -14.0, -1.0, true },
        { "the ceiling binds", modelled, -18.0, -6.0, true },
        { "met at threshold 0 with a gain", modelled, -26.0, -1.0, true },
        // Loudness that jumps as a quiet passage crosses the gate: the ends alone would say out of
        // reach; the steps down from threshold 0 land inside the jump.
        { "gated jump", [] (float t) { const auto i = t > -12.0f ? -20.0 - 0.2 * t : t > -16.0f ? -14.0 - 0.5 * (t + 12.0f) : -22.0; return DeliverySearch::Figures { i, i + 10.0 }; },
          -16.0, -1.0, {} },
        { "rippled ratio", [] (float t) { const auto f = modelled (t); return DeliverySearch::Figures { f.integratedLufs, f.truePeakDb + 0.8 * std::sin (t) }; },
          -18.0, -6.0, {} },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        std::vector<float> visited;
        const auto result = DeliverySearch::search (testCase.target, testCase.ceiling, [&] (float t, DeliverySearch::Figures& figures)
        {
            visited.push_back (t);
            figures = testCase.figures (t);
            return juce::Result::ok();
        });

        ASSERT_EQ (result.kind, DeliverySearch::Result::Kind::found);
        const auto meets = [&] (float t)
        {
            const auto f = testCase.figures (t);
            return f.integratedLufs >= testCase.target && f.truePeakDb - f.integratedLufs <= testCase.ceiling - DeliverySearch::ceilingMargin - testCase.target;
        };

        EXPECT_TRUE (meets (result.threshold));
        EXPECT_TRUE (result.threshold >= 0.0f || ! meets (result.threshold + 0.05f)) << result.threshold;
        EXPECT_EQ (result.threshold, (float) std::lround (result.threshold * 100.0f) / 100.0f) << "off the 0.01 dB grid";

        // The gain follows arithmetically: the output reads the target and keeps the ceiling.
        const auto at = testCase.figures (result.threshold);
        EXPECT_NEAR (at.integratedLufs + result.outputGainDb, testCase.target, 1e-4);
        EXPECT_LE (at.truePeakDb + result.outputGainDb, testCase.ceiling - DeliverySearch::ceilingMargin + 1e-4);
        EXPECT_EQ (result.passes, (int) visited.size());
        if (testCase.orderingHolds)
        {
            EXPECT_EQ (result.orderingHeld, *testCase.orderingHolds);
        }

        EXPECT_LE (result.passes, result.orderingHeld ? 14 : 30);
    }
}

TEST (RenderDelivery, JointSearchTakesAFewPassesMoreThanATargetAlone)
{
    // Target and ceiling together are two smooth curves over the threshold, loudness and the
    // peak-to-loudness ratio: on ordinary material the search follows them down from threshold 0 in
    // about as many passes as the loudness alone, and never falls back to the ends and the scan,
    // which would cost 7 passes or more. A target alone stops at the first pass within 0.05 LU,
    // usually the one at the guess that threshold 0 gives; the joint search closes a bracket of
    // 0.05 dB, which takes a pass or two more, three where the ceiling binds on a ratio whose fall
    // steepens. Each count includes the measuring of the answer.
    struct Shape { const char* name; float gainDb; };
    const Shape shapes[] { { "dense", -6.0f }, { "speech", 0.0f }, { "master", 0.0f }, { "dense", -26.0f }, { "speech", -20.0f }, { "master", -24.0f } };
    struct Rule { const char* name; const char* target; };
    const Rule rules[] { { "streaming", "-14" }, { "podcast", "-16" }, { "ebu-r128", "-23" } };

    for (const auto& shape : shapes)
    {
        rendertest::Folder folder;
        writeShaped (folder / "in.wav", shape.name, shape.gainDb);

        for (const auto& rule : rules)
        {
            SCOPED_TRACE (juce::String (shape.name) + " at " + juce::String (shape.gainDb) + " dB for " + rule.name);
            const auto joint = renderWith (folder / "in.wav", folder / "out.wav", { "--limiter", "plugin", "--analyze", "--delivery", rule.name });
            const auto alone = renderWith (folder / "in.wav", folder / "out.wav", { "--limiter", "plugin", "--analyze", "--target-lufs", rule.target });
            ASSERT_TRUE (joint.ok && alone.ok) << joint.cause << alone.cause;
            EXPECT_LE (alone.passes, 3);
            EXPECT_LE (joint.passes, alone.passes + 3);
        }
    }
}

TEST (RenderDelivery, PassesSideBySideGiveTheSameFile)
{
    // With a second thread each pass's meters run beside its render, and the two passes that would
    // close the search's bracket render side by side: the threshold, the gain and the file must be
    // those of one thread, to the bit. A pair whose aim missed costs a pass more.
    rendertest::Folder folder;
    writeShaped (folder / "in.wav", "dense", -26.0f);
    FileRenderer::Outcome outcomes[2];
    juce::MemoryBlock files[2];

    for (const auto threads : { 1, 2 })
    {
        auto settings = rendertest::settingsFor (rendertest::parse ({ "--delivery", "streaming", "in.wav", "out.wav" }),
                                                 rendertest::pathOf (folder / "out.wav"));
        settings.threads = threads;
        std::atomic<bool> cancel { false };
        auto& outcome = outcomes[threads - 1];
        outcome = FileRenderer (settings, {}).render ({ rendertest::pathOf (folder / "in.wav"), rendertest::pathOf (folder / "out.wav"), "in.wav", "out.wav" }, cancel, {});
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        ASSERT_TRUE ((folder / "out.wav").loadFileAsData (files[threads - 1]));
        ASSERT_TRUE ((folder / "out.wav").deleteFile());
    }

    EXPECT_EQ (outcomes[0].foundThreshold, outcomes[1].foundThreshold);
    EXPECT_EQ (outcomes[0].chosenOutputGain, outcomes[1].chosenOutputGain);
    EXPECT_GE (outcomes[1].passes, outcomes[0].passes);
    EXPECT_LE (outcomes[1].passes, outcomes[0].passes + 2);
    EXPECT_GT (outcomes[0].passes, 3) << "the search never narrowed: the case shows little";
    EXPECT_TRUE (files[0] == files[1]);
}

TEST (RenderDelivery, JointSearchAimedAgainStartsFromWhatItMeasured)
{
    // A render aimed 0.4 LU louder after a miss searches again; the first search's passes bracket
    // the new answer, so it takes a few passes, not a whole search, and lands where a fresh one does.
    std::map<int, DeliverySearch::Figures> memory;
    const auto pass = [] (float t, DeliverySearch::Figures& figures) { figures = modelled (t); return juce::Result::ok(); };
    const auto first = DeliverySearch::search (-14.0, -1.0, pass, 40, &memory);
    const auto again = DeliverySearch::search (-13.6, -1.0, pass, 40, &memory);
    const auto fresh = DeliverySearch::search (-13.6, -1.0, pass);
    ASSERT_EQ (again.kind, DeliverySearch::Result::Kind::found);
    EXPECT_NEAR (again.threshold, fresh.threshold, 0.05);
    EXPECT_LT (again.passes, fresh.passes);
    EXPECT_LE (again.passes, 4) << "after " << first.passes << " passes of the first search";
}

TEST (RenderDelivery, JointSearchSaysWhatIsReachable)
{
    const auto pass = [] (float t, DeliverySearch::Figures& figures) { figures = modelled (t); return juce::Result::ok(); };

    // A ceiling too low for so loud a target anywhere: the loudest reachable is named, from every pass seen.
    const auto tooLoud = DeliverySearch::search (-6.0, -9.0, pass);
    EXPECT_EQ (tooLoud.kind, DeliverySearch::Result::Kind::outOfReach);
    EXPECT_GE (tooLoud.passes, 2 + 14);
    EXPECT_LE (tooLoud.passes, 2 + 14 + 6); // and the steps down towards it
    EXPECT_TRUE (DeliverySearch::describeFailure (-6.0, -9.0, tooLoud)
                     .matchesWildcard ("-6.0 LUFS is out of reach under -9.0 dBTP: thresholds -30 to 0 reach -*.* LUFS at most (threshold -30.00 dB)", false))
        << DeliverySearch::describeFailure (-6.0, -9.0, tooLoud);

    // So quiet a target that even threshold 0 needs more than the gain's 24 dB.
    const auto tooQuiet = DeliverySearch::search (-46.0, -1.0, pass);
    EXPECT_EQ (tooQuiet.kind, DeliverySearch::Result::Kind::outOfReach);
    EXPECT_EQ (DeliverySearch::describeFailure (-46.0, -1.0, tooQuiet), "-46.0 LUFS is out of reach under -1.0 dBTP: it needs an output gain below -24 dB");

    const auto failed = DeliverySearch::search (-14.0, -1.0, [] (float, DeliverySearch::Figures&) { return juce::Result::fail ("interrupted"); });
    EXPECT_EQ (failed.kind, DeliverySearch::Result::Kind::failed);
    EXPECT_EQ (failed.error, "interrupted");
}

TEST (RenderDelivery, JointSearchMeetsTheTargetWithinTheTolerance)
{
    // Loudness rises as the threshold falls, but the peak-to-loudness ratio never gets low enough
    // for the target itself: at best, at threshold -6, the ceiling allows `short` LU less.
    struct Case { const char* name; double shortBy; DeliverySearch::Result::Kind expected; };
    const Case cases[] { { "within the tolerance", 0.05, DeliverySearch::Result::Kind::found },
                         { "beyond it", 0.15, DeliverySearch::Result::Kind::outOfReach } };
    const auto target = -14.0, ceiling = -1.0;

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        const auto bestRatio = ceiling - DeliverySearch::ceilingMargin - (target - testCase.shortBy);
        const auto figuresAt = [&] (float t)
        {
            const auto loudness = -8.0 - 0.2 * t;
            return DeliverySearch::Figures { loudness, loudness + bestRatio + 0.01 * (t + 6.0) * (t + 6.0) };
        };

        const auto result = DeliverySearch::search (target, ceiling, [&] (float t, DeliverySearch::Figures& figures)
        {
            figures = figuresAt (t);
            return juce::Result::ok();
        });

        ASSERT_EQ (result.kind, testCase.expected);

        if (result.kind == DeliverySearch::Result::Kind::found)
        {
            // The output the gain gives keeps the ceiling and reads the target within 0.1 LU.
            const auto at = figuresAt (result.threshold);
            EXPECT_EQ (result.threshold, -6.0f);
            EXPECT_NEAR (at.integratedLufs + result.outputGainDb, target, ThresholdSearch::deliveryTolerance);
            EXPECT_LE (at.truePeakDb + result.outputGainDb, ceiling - DeliverySearch::ceilingMargin + 1e-4);
            continue;
        }

        // The reachable loudness is not rounded onto the target it misses.
        EXPECT_EQ (DeliverySearch::describeFailure (target, ceiling, result),
                   "-14.0 LUFS is out of reach under -1.0 dBTP: thresholds -30 to 0 reach -14.15 LUFS at most (threshold -6.00 dB)");
    }
}

TEST (RenderDelivery, ResampledIntegerDeliveriesWithACeilingMeetTheRule)
{
    // Loud pink noise swelling in and out: limited at unity gain to full scale, it goes over full
    // scale once resampled, and integers clip there. The delivered gain, lower, clips nothing.
    auto pink = shapedsignals::pinkNoise (6.0, 21);
    pink.applyGain (0.58f / pink.getMagnitude (0, pink.getNumSamples()));

    for (int i = 0; i < pink.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            pink.setSample (channel, i, pink.getSample (channel, i) * (float) (0.5 + 0.5 * std::sin (2.0 * pi * 2.0 * i / 44100.0)));

    struct Case { double inputRate; const char* outputRate; const char* bits; };
    const Case cases[] { { 44100.0, "48000", "24" }, { 48000.0, "44100", "24" }, { 44100.0, "96000", "16" } };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (juce::String (testCase.inputRate) + " to " + testCase.outputRate + " Hz, " + testCase.bits + " bits");
        rendertest::Folder folder;
        rendertest::writeAudio (folder / "in.wav", pink, testCase.inputRate, 24, false);
        const auto outcome = renderWith (folder / "in.wav", folder / "out.wav",
                                         { "--delivery", "streaming", "--rate", testCase.outputRate, "--bits", testCase.bits });
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_EQ (outcome.renders, 1) << "the passes mismeasured what the file holds";
        EXPECT_EQ (outcome.stats.clippedSamples, 0);

        const auto written = measureFile (folder / "out.wav");
        EXPECT_NEAR (written.integratedLufs, -14.0, ThresholdSearch::deliveryTolerance);
        EXPECT_LE (written.truePeakDb, -1.0);
    }
}

TEST (RenderDelivery, ScanFindsATargetTheEndsDoNotBracket)
{
    // Loudness against threshold as gated bursts give it: -6.4 at 0, +1.5 at -30, and a dip
    // through -8 on the way, where a tone 30 dB down crosses the relative gate.
    const auto gated = [] (float t) { return t > -14.0f ? -6.4 + 0.13 * t : t > -20.0f ? -8.2 + 0.6 * (t + 14.0f) + 3.0 : 1.5 + 0.02 * (t + 30.0f); };

    std::vector<float> visited;
    const auto result = ThresholdSearch::search (-8.0, [&] (float t, double& lufs) { visited.push_back (t); lufs = gated (t); return juce::Result::ok(); });
    ASSERT_EQ (result.kind, ThresholdSearch::Result::Kind::found);
    EXPECT_NEAR (gated (result.threshold), -8.0, ThresholdSearch::searchTolerance);
    EXPECT_LE (result.threshold, -12.0f);
    EXPECT_GT (result.threshold, -14.0f) << "not the highest threshold that meets the target";
    EXPECT_LE (result.passes, 2 + 7 + 8);

    // Seen, not assumed: the out-of-reach range is the quietest and loudest of every pass.
    const auto beyond = ThresholdSearch::search (-12.0, [&] (float t, double& lufs) { lufs = gated (t); return juce::Result::ok(); });
    EXPECT_EQ (beyond.kind, ThresholdSearch::Result::Kind::outOfReach);
    EXPECT_NEAR (beyond.quietest, gated (-12.0f), 1e-9);
    EXPECT_NEAR (beyond.loudest, gated (-20.0f), 1e-9);
}

TEST (RenderDelivery, GatedBurstsReachATargetBeyondBothEnds)
{
    // Loud noise bursts and a tone 33 dB below them. As the threshold falls, the limiter's make-up
    // lifts the tone over the relative gate and the loudness drops by 6 LU: thresholds 0 and -30
    // give about -16 and -12.5 LUFS at this output gain, and -8 lies beyond both, reached between them.
    rendertest::Folder folder;
    juce::AudioBuffer<float> audio (2, (int) (rate * 6.0));
    juce::Random random (11);

    for (int i = 0; i < audio.getNumSamples(); ++i)
    {
        const auto burst = i % (int) (rate * 3.0) < (int) (rate * 0.5);
        const auto tone = 0.0224 * std::sin (2.0 * pi * 440.0 * i / rate);

        for (int channel = 0; channel < 2; ++channel)
            audio.setSample (channel, i, (float) (tone + (burst ? 0.708 * (random.nextDouble() * 2.0 - 1.0) : 0.0)));
    }

    rendertest::writeAudio (folder / "gated.wav", audio, rate, 24, false);
    const auto outcome = renderWith (folder / "gated.wav", folder / "out.wav", { "--target-lufs", "-8", "--output-gain", "-10" });
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    EXPECT_NEAR (measureFile (folder / "out.wav").integratedLufs, -8.0, 0.1);
    EXPECT_LT (*outcome.foundThreshold, -2.0f);
    EXPECT_GT (*outcome.foundThreshold, -20.0f);

    const auto ends = std::make_pair (atThreshold (folder / "gated.wav", 0.0f, { "--output-gain", "-10" }).integratedLufs,
                                      atThreshold (folder / "gated.wav", -30.0f, { "--output-gain", "-10" }).integratedLufs);
    EXPECT_LT (juce::jmax (ends.first, ends.second), -8.5) << "the ends bracket the target: the case shows nothing";
}

TEST (RenderDelivery, MissedRendersAreAimedAgainAtMostThreeTimes)
{
    struct Case
    {
        const char* name;
        std::optional<double> target, ceiling;
        std::function<DeliverySearch::Figures (double aim, double aimCeiling, int render)> encoder;
        DeliverySearch::Delivery::Kind expected;
        int renders;
    };

    const Case cases[] {
        { "met at once", -14.0, -1.0, [] (double aim, double, int) { return DeliverySearch::Figures { aim, -1.5 }; },
          DeliverySearch::Delivery::Kind::delivered, 1 },
        { "an encoder that takes 0.4 LU off", -14.0, {}, [] (double aim, double, int) { return DeliverySearch::Figures { aim - 0.4, -3.0 }; },
          DeliverySearch::Delivery::Kind::delivered, 2 },
        { "an encoder that overshoots the ceiling by 0.5 dB", -16.0, -1.0, [] (double aim, double aimCeiling, int) { return DeliverySearch::Figures { aim, aimCeiling + 0.5 }; },
          DeliverySearch::Delivery::Kind::delivered, 2 },
        // Deeper limiting, more overshoot: the peak moves half as far as its aim, which aiming off
        // by the miss alone would not catch up with in three renders.
        { "an encoder whose overshoot grows as the ceiling is aimed lower", -16.0, -1.0,
          [] (double aim, double aimCeiling, int) { return DeliverySearch::Figures { aim, 0.5 * aimCeiling + 0.1 }; },
          DeliverySearch::Delivery::Kind::delivered, 3 },
        { "a miss that grows each time", -14.0, -1.0, [] (double aim, double, int render) { return DeliverySearch::Figures { aim - 0.3 * render * render, -2.0 }; },
          DeliverySearch::Delivery::Kind::outOfReach, 3 },
        // Under 400 ms there is no gating block: a ceiling alone still corrects by the peak.
        { "a clip too short to gate, with a ceiling alone", {}, -1.0,
          [] (double, double aimCeiling, int) { return DeliverySearch::Figures { -std::numeric_limits<double>::infinity(), aimCeiling + 0.5 }; },
          DeliverySearch::Delivery::Kind::delivered, 2 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        std::vector<double> aims;
        const auto delivery = DeliverySearch::deliver (testCase.target, testCase.ceiling, [&] (std::optional<double> aim, std::optional<double> aimCeiling, DeliverySearch::Figures& written)
        {
            aims.push_back (aim.value_or (0.0));
            written = testCase.encoder (aim.value_or (-14.0), aimCeiling.value_or (0.0), (int) aims.size());
            return juce::Result::ok();
        });

        EXPECT_EQ (delivery.kind, testCase.expected);
        EXPECT_EQ (delivery.renders, testCase.renders);
        EXPECT_EQ ((int) aims.size(), testCase.renders);
        EXPECT_EQ (aims.front(), testCase.target.value_or (0.0)) << "the first render aims at the rule itself";
    }
}

TEST (RenderDelivery, QuieterTargetsAndCeilingsAloneUseTheOutputGain)
{
    rendertest::Folder folder;
    auto mix = shaped ("master");
    rendertest::writeAudio (folder / "master.wav", mix, rate, 24, false);
    const auto atZero = atThreshold (folder / "master.wav", 0.0f);

    // A mix quieter than what threshold 0 gives: the threshold stays at 0 and the gain takes it down.
    const auto target = atZero.integratedLufs - 1.7;
    const auto quieter = renderWith (folder / "master.wav", folder / "quieter.wav", { "--limiter", "plugin", "--target-lufs", juce::String (target, 2) });
    ASSERT_TRUE (quieter.ok) << quieter.cause;
    EXPECT_EQ (*quieter.foundThreshold, 0.0f);
    ASSERT_TRUE (quieter.chosenOutputGain.has_value());
    EXPECT_NEAR (*quieter.chosenOutputGain, -1.7, 0.02);
    EXPECT_NEAR (measureFile (folder / "quieter.wav").integratedLufs, target, 0.1);
    EXPECT_EQ (quieter.passes, 2) << "one search pass, one render";

    // With --output-gain given the gain stays as given, and the threshold is searched as before.
    const auto fixed = renderWith (folder / "master.wav", folder / "fixed.wav", { "--target-lufs", juce::String (target, 2), "--output-gain", "0" });
    EXPECT_FALSE (fixed.ok);
    EXPECT_TRUE (fixed.cause.contains ("is out of reach: thresholds -30 to 0 give")) << fixed.cause;
    EXPECT_FALSE ((folder / "fixed.wav").exists());

    // A ceiling alone: the given threshold, the gain closest to 0 dB that keeps it.
    LimiterSettings at9;
    at9.threshold = -9.0f;
    const auto ceiling = renderWith (folder / "master.wav", folder / "ceiling.wav", { "--threshold", "-9", "--max-true-peak", "-1.5" }, at9);
    ASSERT_TRUE (ceiling.ok) << ceiling.cause;
    EXPECT_FALSE (ceiling.foundThreshold.has_value());
    const auto written = measureFile (folder / "ceiling.wav");
    EXPECT_LE (written.truePeakDb, -1.5);
    EXPECT_GE (written.truePeakDb, -1.5 - 0.05);
    EXPECT_EQ (ceiling.renders, 1);

    // A ceiling the file keeps already: no gain.
    auto quiet = mix;
    quiet.applyGain (0.25f);
    rendertest::writeAudio (folder / "quiet.wav", quiet, rate, 24, false);
    const auto kept = renderWith (folder / "quiet.wav", folder / "kept.wav", { "--threshold", "0", "--max-true-peak", "-1" }, {});
    ASSERT_TRUE (kept.ok) << kept.cause;
    EXPECT_EQ (*kept.chosenOutputGain, 0.0f);
}

TEST (RenderDelivery, ClippedSixteenBitOutputReadsItsTargetAsWritten)
{
    // Quiet drums pushed by 24 dB of make-up into 16 bits: the clipped samples are what is measured.
    rendertest::Folder folder;
    juce::AudioBuffer<float> drums (2, (int) (rate * 4.0));
    drums.clear();
    juce::Random random (5);

    for (int hit = 0; hit < 16; ++hit)
        for (int i = 0; i < (int) (rate * 0.2); ++i)
            for (int channel = 0; channel < 2; ++channel)
                drums.setSample (channel, hit * (int) (rate * 0.25) + i, (float) (0.1 * std::exp (-i / (rate * 0.03)) * (random.nextDouble() * 2.0 - 1.0)));

    rendertest::writeAudio (folder / "drums.wav", drums, rate, 16, false);

    for (const auto* target : { "-14", "-10" })
    {
        SCOPED_TRACE (target);
        LimiterSettings makeup;
        makeup.makeup = 24.0f;
        const auto outcome = renderWith (folder / "drums.wav", folder / "out.wav", { "--makeup", "24", "--bits", "16", "--target-lufs", target }, makeup);

        if (! outcome.ok)
        {
            EXPECT_TRUE (outcome.cause.contains ("out of reach")) << outcome.cause;
            EXPECT_FALSE ((folder / "out.wav").exists());
            continue;
        }

        EXPECT_NEAR (measureFile (folder / "out.wav").integratedLufs, juce::String (target).getDoubleValue(), 0.1);
        EXPECT_NEAR (outcome.stats.outputLoudness.integratedLufs, measureFile (folder / "out.wav").integratedLufs, 0.005);
        ASSERT_TRUE ((folder / "out.wav").deleteFile());
    }
}

// Pink noise: the encoders change its loudness by tenths of a LU and its peaks by tenths of a dB,
// and an encode aimed at the rule itself misses it. The codec's effect, estimated on excerpts
// before the full encode, lets the first encode meet the rule; assumed to be none, or the wrong
// way, the renders after the miss still correct it.
TEST (RenderDelivery, LossyDeliveriesPredictTheCodecAndCorrectAMiss)
{
    using Effect = CodecEffectEstimator::Effect;
    struct Case
    {
        const char* label;
        const char* output;
        std::vector<const char*> arguments;
        double target, ceiling;
        std::optional<Effect> assumed; // none: estimated
    };
    const std::vector<const char*> mp3 { "--bitrate", "96", "--target-lufs", "-16", "--max-true-peak", "-1" };
    const std::vector<const char*> opus { "--delivery", "streaming" };
    const Case cases[] {
        { "MP3, estimated", "out.mp3", mp3, -16.0, -1.0, std::nullopt },
        { "Opus, estimated", "out.opus", opus, -14.0, -1.0, std::nullopt },
        { "MP3, no effect assumed", "out.mp3", mp3, -16.0, -1.0, Effect {} },
        { "Opus, no effect assumed", "out.opus", opus, -14.0, -1.0, Effect {} },
        { "MP3, assumed the wrong way", "out.mp3", mp3, -16.0, -1.0, Effect { 0.6, -2.0 } },
        { "Opus, assumed the wrong way", "out.opus", opus, -14.0, -1.0, Effect { 0.5, -2.0 } },
    };

    rendertest::Folder folder;
    rendertest::writeAudio (folder / "pink.wav", shapedsignals::pinkNoise (4.0, 3), rate, 24, false);

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.label);
        juce::StringArray arguments;

        for (const auto* argument : testCase.arguments)
            arguments.add (argument);

        arguments.addArray ({ "pink.wav", testCase.output });
        const auto output = folder / testCase.output;
        FileRenderer renderer (rendertest::settingsFor (rendertest::parse (arguments), rendertest::pathOf (output)), {});

        if (testCase.assumed)
            renderer.assumeCodecEffect (*testCase.assumed);

        std::atomic<bool> cancel { false };
        const auto outcome = renderer.render ({ rendertest::pathOf (folder / "pink.wav"), rendertest::pathOf (output), "pink.wav",
                                                testCase.output }, cancel, {});
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_TRUE (outcome.measuredDecoded);

        if (testCase.assumed)
            EXPECT_GE (outcome.renders, 2) << "the first encode met the rule: the case shows nothing";
        else
            EXPECT_EQ (outcome.renders, 1) << "the estimate missed the codec's effect";

        EXPECT_LE (outcome.renders, FileRenderer::maxRenders);

        // The summary's figures are the decoded file's, and the file keeps the rule.
        const auto decoded = measureFile (output);
        EXPECT_NEAR (decoded.integratedLufs, testCase.target, 0.1);
        EXPECT_LE (decoded.truePeakDb, testCase.ceiling + 0.05); // another decoder, within its own rounding
        EXPECT_NEAR (outcome.stats.outputLoudness.integratedLufs, decoded.integratedLufs, 0.05);
        EXPECT_LE (outcome.stats.outputLoudness.truePeakDb, testCase.ceiling);
        EXPECT_EQ (folder.names(), juce::StringArray (testCase.output, "pink.wav"));
        ASSERT_TRUE (output.deleteFile());
    }
}

TEST (RenderDelivery, AlbumsMeetTheRuleAsASetAndKeepTheirDifferences)
{
    rendertest::Folder folder;
    const char* names[] { "quiet.wav", "middle.wav", "loud.wav" };
    const float levels[] { -12.0f, -6.0f, 0.0f };

    for (int i = 0; i < 3; ++i)
    {
        auto audio = shaped (i == 2 ? "dense" : "speech");
        audio.applyGain (juce::Decibels::decibelsToGain (levels[i]));
        rendertest::writeAudio (folder / names[i], audio, i == 1 ? 44100.0 : rate, 24, false);
    }

    ASSERT_TRUE ((folder / "out").createDirectory());
    std::vector<FileRenderer::Job> jobs;

    for (auto* name : names)
        jobs.push_back ({ rendertest::pathOf (folder / name), rendertest::pathOf ((folder / "out").getChildFile (name)), name, juce::String ("out/") + name });

    const auto options = rendertest::parse ({ "--album", "--delivery", "podcast", "--out-dir", "out", "a" });
    const LimiterSettings settings;
    std::atomic<bool> cancel { false };
    const auto album = AlbumRenderer (rendertest::settingsFor (options), settings).render (jobs, 2, cancel, {});
    ASSERT_TRUE (album.ok) << album.subject << ": " << album.cause;

    // The set, pooled over every file's blocks as written, reads the target under the ceiling.
    std::vector<std::unique_ptr<LoudnessMeter>> meters;
    std::vector<const LoudnessMeter*> pooled;
    std::vector<double> before, after;

    for (auto* name : names)
    {
        const auto read = rendertest::readAudio ((folder / "out").getChildFile (name));
        meters.push_back (std::make_unique<LoudnessMeter> (2, read.sampleRate, LoudnessMeter::Mode::full, read.audio.getNumSamples()));
        meters.back()->add (read.audio, read.audio.getNumSamples());
        pooled.push_back (meters.back().get());
        EXPECT_LE (meters.back()->getFigures().truePeakDb, -1.0) << name;
        before.push_back (measureFile (folder / name).integratedLufs);
        after.push_back (meters.back()->getFigures().integratedLufs);
    }

    EXPECT_NEAR (LoudnessMeter::pooledIntegratedLufs (pooled), -16.0, 0.1);
    EXPECT_NEAR (album.loudnessLufs, LoudnessMeter::pooledIntegratedLufs (pooled), 0.01);
    EXPECT_LE (album.truePeakDb, -1.0);
    EXPECT_TRUE (std::isfinite (album.loudnessRangeLu));

    // One setting for all: the quiet track stays quieter than the loud one. The limiter squeezes
    // the loud track more, so the 12 dB between them narrows, but by no more than a few dB.
    EXPECT_LT (after[0], after[1]);
    EXPECT_LT (after[1], after[2]);
    EXPECT_GT (after[2] - after[0], (before[2] - before[0]) - 6.0);

    for (const auto& file : album.files)
        EXPECT_EQ (*file.foundThreshold, *album.threshold);

    // A file that cannot be read fails the set before anything is written.
    rendertest::writeBytes (folder / "broken.wav", juce::MemoryBlock ("not audio", 9));
    ASSERT_TRUE ((folder / "none").createDirectory());
    std::vector<FileRenderer::Job> withBroken;

    for (auto* name : { "quiet.wav", "broken.wav", "loud.wav" })
        withBroken.push_back ({ rendertest::pathOf (folder / name), rendertest::pathOf ((folder / "none").getChildFile (name)), name, juce::String ("none/") + name });

    const auto failed = AlbumRenderer (rendertest::settingsFor (options), settings).render (withBroken, 2, cancel, {});
    EXPECT_FALSE (failed.ok);
    EXPECT_EQ (failed.subject, "broken.wav");
    EXPECT_TRUE (failed.files.empty());
    EXPECT_EQ ((folder / "none").getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST (RenderDelivery, PooledLoudnessGatesAllBlocksTogether)
{
    // Two files, one 20 dB below the other: pooled, the quiet one's blocks fall under the relative
    // gate of the set; so the set reads the loud file's loudness, not the mean of the two.
    const auto sine = [] (double seconds, double db, double sampleRate, int channels)
    {
        return shapedsignals::sine (channels, sampleRate, seconds, 1000.0, db);
    };

    LoudnessMeter loud (2, 48000.0, LoudnessMeter::Mode::full, 48000 * 6);
    LoudnessMeter quiet (1, 44100.0, LoudnessMeter::Mode::full, 44100 * 6);
    loud.add (sine (6.0, -20.0, 48000.0, 2), 48000 * 6);
    quiet.add (sine (6.0, -37.0, 44100.0, 1), 44100 * 6); // -40 LUFS: mono counts one channel
    EXPECT_NEAR (LoudnessMeter::pooledIntegratedLufs ({ &loud, &quiet }), -20.0, 0.1);

    // The range's relative gate is 20 LU down: there the quiet file counts, and the set spans 20 LU.
    EXPECT_NEAR (LoudnessMeter::pooledLoudnessRangeLu ({ &loud, &quiet }), 20.0, 0.5);
    EXPECT_NEAR (LoudnessMeter::pooledLoudnessRangeLu ({ &loud }), 0.0, 0.1);

    // Within 10 LU both count: equal lengths at -20 and -26 pool to their power mean.
    LoudnessMeter closer (2, 48000.0, LoudnessMeter::Mode::full, 48000 * 6);
    closer.add (sine (6.0, -26.0, 48000.0, 2), 48000 * 6);
    EXPECT_NEAR (LoudnessMeter::pooledIntegratedLufs ({ &loud, &closer }), 10.0 * std::log10 ((1.0 + std::pow (10.0, -0.6)) / 2.0) - 20.0, 0.1);

    LoudnessMeter silent (2, 48000.0, LoudnessMeter::Mode::full, 48000);
    EXPECT_EQ (LoudnessMeter::pooledIntegratedLufs ({ &silent }), -std::numeric_limits<double>::infinity());
}

// The loudest windows as ratios to the loudness: they fall as limiting deepens, the short-term
// less steeply than the peak, the momentary between them.
DeliverySearch::Figures windowed (float t)
{
    auto figures = modelled (t);
    figures.maxShortTermLufs = figures.integratedLufs + 7.0 + 0.2 * t;
    figures.maxMomentaryLufs = figures.integratedLufs + 9.0 + 0.25 * t;
    return figures;
}

TEST (RenderDelivery, LoudestWindowsAreHeldAsTheCeilingIs)
{
    using Windows = DeliverySearch::Windows;
    struct Case { const char* name; double target, ceiling; Windows windows; };
    const auto none = std::numeric_limits<double>::infinity();
    const Case cases[] {
        { "short-term binds", -16.0, -1.0, { -11.0, std::nullopt } },
        { "momentary binds", -16.0, -1.0, { -11.0, -10.0 } },
        { "the ceiling binds", -18.0, -6.0, { -11.0, std::nullopt } },
        { "no ceiling", -16.0, none, { -12.0, std::nullopt } },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        const auto& windows = testCase.windows;
        const auto result = DeliverySearch::search (testCase.target, testCase.ceiling, [&] (float t, DeliverySearch::Figures& figures)
        {
            figures = windowed (t);
            return juce::Result::ok();
        }, 40, nullptr, {}, windows);

        ASSERT_EQ (result.kind, DeliverySearch::Result::Kind::found);

        // At the gain found, every limit holds; 0.05 dB higher, some gain of 0 dB or less breaks one.
        const auto holds = [&] (float t, double gain)
        {
            const auto f = windowed (t);
            const auto margin = DeliverySearch::ceilingMargin - 1e-4;
            return f.integratedLufs + gain >= testCase.target - 1e-4 && f.truePeakDb + gain <= testCase.ceiling - margin
                && (! windows.maxShortTermLufs || f.maxShortTermLufs + gain <= *windows.maxShortTermLufs - margin)
                && (! windows.maxMomentaryLufs || f.maxMomentaryLufs + gain <= *windows.maxMomentaryLufs - margin);
        };

        EXPECT_TRUE (holds (result.threshold, result.outputGainDb));
        const auto higher = result.threshold + 0.05f;
        EXPECT_FALSE (higher <= 0.0f && holds (higher, juce::jmin (0.0, testCase.target - windowed (higher).integratedLufs))) << result.threshold;
    }

    // Limits that no threshold reaches are named as asked.
    const auto unreachable = DeliverySearch::search (-10.0, -1.0, [] (float t, DeliverySearch::Figures& figures)
    {
        figures = windowed (t);
        return juce::Result::ok();
    }, 40, nullptr, {}, Windows { -12.0, std::nullopt });
    EXPECT_EQ (unreachable.kind, DeliverySearch::Result::Kind::outOfReach);
    EXPECT_TRUE (DeliverySearch::describeFailure (-10.0, -1.0, unreachable, Windows { -12.0, std::nullopt })
                     .startsWith ("-10.0 LUFS is out of reach under -1.0 dBTP and short-term max -12.0 LUFS: "));

    // A delivered file is held to the windows as to the ceiling.
    auto figures = windowed (-10.0f);
    EXPECT_TRUE (DeliverySearch::meets (figures.integratedLufs, std::nullopt, figures, Windows { figures.maxShortTermLufs, std::nullopt }));
    EXPECT_FALSE (DeliverySearch::meets (figures.integratedLufs, std::nullopt, figures, Windows { figures.maxShortTermLufs - 0.01, std::nullopt }));
    EXPECT_FALSE (DeliverySearch::meets (std::nullopt, std::nullopt, figures, Windows { std::nullopt, figures.maxMomentaryLufs - 0.01 }));
}
} // namespace
