// What a render did every 100 ms: the timeline against libebur128 fed the same audio block by block,
// the peaks against the written samples, the limiting figures against a straight count over the
// timeline, and the blocks where processing blocks straddle them.

#include "RenderTestFiles.h"
#include "TestSignals.h"
#include "render/AlbumRenderer.h"
#include "render/files/InputAudio.h"
#include "render/cli/ConsoleReporter.h"
#include "render/cli/JsonReport.h"
#include "render/report/LimitingAccount.h"
#include "render/report/LoudnessLog.h"

#include <ebur128.h>

#include <cmath>

namespace
{
// Renders generated sounds through the file and album renderers and holds the 100 ms record of
// each render against independent measurements. Most tests build a signal, write it into a
// temporary folder, render it with the timeline on, and read the output back. From there the
// expected figures come from libebur128, from the written samples, from a fresh meter on the
// decoded file, or from a recount of the timeline's own blocks. Block i covers the time from i /
// 10 s on, and the last block may be shorter, which several signal lengths are chosen to provoke.
constexpr double pi = juce::MathConstants<double>::pi;
// Used with a minus sign: a level of -infinity asks for silence, and a figure of -infinity says
// that silence was measured.
constexpr double infinity = std::numeric_limits<double>::infinity();

// A 1 kHz sine stepping through levels in dBFS (-inf: silence), each held `seconds`.
juce::AudioBuffer<float> steps (double sampleRate, std::initializer_list<std::pair<double, double>> levelsAndSeconds)
{
    // The length is summed from the same rounded step lengths that the second loop uses, so the
    // steps fill the buffer exactly. Rounding the summed seconds instead could come out a sample
    // short or long.
    auto total = 0;
    for (const auto& [level, seconds] : levelsAndSeconds)
        total += (int) std::lround (seconds * sampleRate);

    juce::AudioBuffer<float> audio (2, total);
    auto start = 0;

    for (const auto& [level, seconds] : levelsAndSeconds)
    {
        const auto length = (int) std::lround (seconds * sampleRate);
        // A level of -20 dBFS gives an amplitude of 0.1. Silence is singled out so that its
        // samples are exactly zero.
        const auto amplitude = std::isfinite (level) ? std::pow (10.0, level / 20.0) : 0.0;

        // The phase runs on the sample's place in the whole buffer, not in its step, so the sine
        // goes on unbroken across a change of level. With the same 1 kHz sine in both channels the
        // loudness in LUFS equals the level in dBFS, which lets tests state it directly.
        for (int channel = 0; channel < 2; ++channel)
            for (int i = start; i < start + length; ++i)
                audio.setSample (channel, i, (float) (amplitude * std::sin (2.0 * pi * 1000.0 * i / sampleRate)));

        start += length;
    }

    return audio;
}

// What the renderer reported, next to what libsndfile finds in the file it wrote.
struct Rendered
{
    FileRenderer::Outcome outcome;
    rendertest::ReadBack output;
};

// Renders `audio` at threshold `threshold` through FileRenderer into a float WAV, with or without
// the timeline, and reads the output back.
Rendered renderThrough (const rendertest::Folder& folder, const juce::AudioBuffer<float>& audio, double sampleRate,
                        bool record, int blockSize = 512, std::optional<int> outputRate = {}, const char* name = "out.wav")
{
    // The input is 32-bit float, the default of writeAudio, so the renderer reads the very samples
    // that a test later hands to libebur128. A second call with the same folder overwrites it;
    // only the output has a name of its own.
    rendertest::writeAudio (folder / "in.wav", audio, sampleRate);
    RenderSettings settings;
    settings.blockSize = blockSize;
    settings.recordTimeline = record;
    // Float output comes back without rounding to integers, which the exact comparisons of peaks
    // and the bit-identical check depend on.
    settings.format.bits = OutputFormat::Bits::float32;
    settings.format.sampleRate = outputRate;
    LimiterSettings limiter;
    // The step levels in the tests are chosen around this -20 dB, so changing it shifts which
    // steps are limited.
    limiter.threshold = -20.0f;
    std::atomic<bool> cancel { false };
    const auto output = folder / name;
    auto outcome = FileRenderer (settings, limiter).render ({ rendertest::pathOf (folder / "in.wav"), rendertest::pathOf (output), "in.wav", name },
                                                           cancel, {});
    // The output is read even after a failed render; readAudio then gives an empty buffer if the
    // file can't be opened. Tests therefore assert outcome.ok before they look at the audio.
    return { std::move (outcome), rendertest::readAudio (output) };
}

// libebur128's momentary and short-term loudness at the end of every 100 ms block of `audio`.
struct Windows
{
    std::vector<double> momentary, shortTerm;
};

// Feeds the audio one 100 ms block at a time and asks for both figures after each, so entry i
// belongs to block i of a timeline. The block length comes from LimitingAccount, which keeps the
// two grids the same at every sample rate used.
Windows libebur128Windows (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    auto* state = ebur128_init ((unsigned int) audio.getNumChannels(), (unsigned long) sampleRate, EBUR128_MODE_M | EBUR128_MODE_S);
    const auto blockFrames = LimitingAccount::framesPerBlock (sampleRate);
    Windows windows;
    std::vector<float> interleaved;

    for (juce::int64 start = 0; start < audio.getNumSamples(); start += blockFrames)
    {
        // The last block takes what is left: 10.05 s at 48 kHz is 482400 frames, so block 100
        // starts at 480000 and has 2400 instead of 4800.
        const auto length = (int) juce::jmin (blockFrames, (juce::int64) audio.getNumSamples() - start);
        interleaved.resize ((size_t) (length * audio.getNumChannels()));

        for (int i = 0; i < length; ++i)
            for (int channel = 0; channel < audio.getNumChannels(); ++channel)
                interleaved[(size_t) (i * audio.getNumChannels() + channel)] = audio.getSample (channel, (int) start + i);

        // The windows slide inside libebur128: momentary looks back 400 ms and short-term 3 s from
        // the frames added last. Early in a file the part of the window before its start counts as
        // silence.
        ebur128_add_frames_float (state, interleaved.data(), (size_t) length);
        double momentary = 0.0, shortTerm = 0.0;
        ebur128_loudness_momentary (state, &momentary);
        ebur128_loudness_shortterm (state, &shortTerm);
        windows.momentary.push_back (momentary);
        windows.shortTerm.push_back (shortTerm);
    }

    ebur128_destroy (&state);
    return windows;
}

// libebur128 gives -HUGE_VAL, or a figure far below any gate, for a window of silence.
void expectSameLoudness (double ours, double reference, double tolerance, const juce::String& what)
{
    // Equal infinities can't be compared within a tolerance, as their difference is NaN, so
    // silence is checked by equality.
    if (reference < -200.0)
        EXPECT_EQ (ours, -infinity) << what << ": libebur128 reads " << reference;
    else
        EXPECT_NEAR (ours, reference, tolerance) << what;
}

// Largest absolute sample over the channels, from start on. The length is cut at the end of the
// audio for a short last block; start itself must lie inside the audio.
float blockPeak (const juce::AudioBuffer<float>& audio, juce::int64 start, juce::int64 length)
{
    auto peak = 0.0f;
    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        peak = juce::jmax (peak, audio.getMagnitude (channel, (int) start, (int) juce::jmin (length, audio.getNumSamples() - start)));
    return peak;
}

// Checks each block's loudness, peaks and gain reduction against outside references, then the
// largest of the blocks against the figures for the whole file.
TEST (RenderTimeline, KnownStepsReadAsLibebur128AndTheWrittenSamplesSay)
{
    // Silence, a tone 10 dB under the threshold (-20), then 10 dB over it; 10.05 s, so that the
    // last block is half a block.
    constexpr double rate = 48000.0;
    const auto audio = steps (rate, { { -infinity, 2.0 }, { -30.0, 4.0 }, { -10.0, 4.05 } });
    rendertest::Folder folder;
    const auto rendered = renderThrough (folder, audio, rate, true);
    ASSERT_TRUE (rendered.outcome.ok) << rendered.outcome.cause;
    ASSERT_NE (rendered.outcome.timeline, nullptr);
    const auto& timeline = *rendered.outcome.timeline;
    const auto& blocks = timeline.blocks;

    ASSERT_EQ (blocks.size(), 101u) << "ceil (10.05 s / 100 ms)";
    EXPECT_DOUBLE_EQ (timeline.lengthSeconds, 10.05);
    // Block 99 ends on the grid at 100 x 0.1 s, while block 100 ends with the audio at 10.05 s and
    // not at 10.1 s.
    EXPECT_DOUBLE_EQ (timeline.endOf (99), 10.0);
    EXPECT_DOUBLE_EQ (timeline.endOf (100), 10.05);

    // The input is measured from the generated buffer, the output from the file read back, so the
    // output series must describe what was written.
    const auto input = libebur128Windows (audio, rate);
    const auto output = libebur128Windows (rendered.output.audio, rate);
    ASSERT_EQ (input.momentary.size(), blocks.size());

    auto largestTruePeak = -infinity, largestSamplePeak = -infinity, largestReduction = 0.0;

    for (size_t i = 0; i < blocks.size(); ++i)
    {
        const auto& block = blocks[i];
        const auto at = "block " + juce::String ((int) i);
        expectSameLoudness (block.inputMomentaryLufs, input.momentary[i], 0.01, at + " input momentary");
        expectSameLoudness (block.inputShortTermLufs, input.shortTerm[i], 0.01, at + " input short-term");
        expectSameLoudness (block.outputMomentaryLufs, output.momentary[i], 0.01, at + " output momentary");
        expectSameLoudness (block.outputShortTermLufs, output.shortTerm[i], 0.01, at + " output short-term");

        // At 48 kHz a block is 4800 frames.
        const auto peak = blockPeak (rendered.output.audio, (juce::int64) i * 4800, 4800);
        // Exact equality holds because the float file keeps the written samples and both sides use
        // the meter's own conversion to decibels.
        EXPECT_EQ (block.outputSamplePeakDb, LoudnessMeter::decibelsOf (peak)) << at;
        EXPECT_GE (block.outputTruePeakDb, block.outputSamplePeakDb) << at;

        // Silence and the quiet tone leave the limiter idle; the loud tone sets it to work, from the
        // block before its start on, as the processing block across 6 s counts in both.
        if (i < 59)
        {
            // The loud tone starts at frame 288000, and 288000 / 512 = 562.5, so one processing
            // block lies half before and half after it. Its reduction lands in block 59 as well as
            // 60, and neither is pinned down here.
            EXPECT_EQ (block.gainReductionDb, 0.0) << at;
        }
        else if (i > 60)
        {
            EXPECT_GT (block.gainReductionDb, 5.0) << at;
        }

        largestTruePeak = std::max (largestTruePeak, block.outputTruePeakDb);
        largestSamplePeak = std::max (largestSamplePeak, block.outputSamplePeakDb);
        largestReduction = std::max (largestReduction, block.gainReductionDb);
    }

    EXPECT_EQ (blocks[0].inputMomentaryLufs, -infinity);
    EXPECT_EQ (blocks[0].outputSamplePeakDb, -infinity);
    // Under the threshold the limiter only applies its gain, the same all along; over it, less.
    EXPECT_NEAR (blocks[55].inputShortTermLufs, -30.0, 0.05) << "a full window of the quiet tone";
    // Block 55 ends at 5.6 s and its 3 s window starts at 2.6 s, inside the quiet tone that runs
    // from 2 to 6 s. Block 95 looks back from 9.6 to 6.6 s, wholly inside the loud tone, so the
    // two differences compare unlimited with limited.
    const auto gainUnder = blocks[55].outputShortTermLufs - blocks[55].inputShortTermLufs;
    EXPECT_NEAR (blocks[30].outputMomentaryLufs - blocks[30].inputMomentaryLufs, gainUnder, 0.02);
    EXPECT_LT (blocks[95].outputShortTermLufs - blocks[95].inputShortTermLufs, gainUnder - 5.0) << "limited";

    // The blocks' peaks and reductions are the file's, spread over time.
    const auto& stats = rendered.outcome.stats;
    // These are compared exactly: a peak or reduction missing from the blocks, or put in one
    // without being in the file's total, would show.
    EXPECT_EQ (largestTruePeak, stats.outputLoudness.truePeakDb);
    EXPECT_EQ (largestSamplePeak, stats.outputLoudness.samplePeakDb);
    EXPECT_EQ (largestReduction, (double) stats.largestGainReductionDb);
}

// After a sound, digital silence is silence: the filters' fading tails are no figure, in the
// timeline or the log (ffmpeg's ebur128 floors such a window at -120.7 LUFS).
TEST (RenderTimeline, SilenceAfterASoundIsABreakNotAFigure)
{
    constexpr double rate = 48000.0;
    const auto audio = steps (rate, { { -10.0, 2.0 }, { -infinity, 5.0 } });
    rendertest::Folder folder;
    const auto rendered = renderThrough (folder, audio, rate, true);
    ASSERT_TRUE (rendered.outcome.ok) << rendered.outcome.cause;
    const auto& blocks = rendered.outcome.timeline->blocks;
    ASSERT_EQ (blocks.size(), 70u);

    // A pointer to member picks the series, so one loop can check four of them. firstSilent is the
    // first block whose window must read as silence. The tone ends at 2.0 s; block 23 looks back
    // from 2.4 s to that very point, and block 24 starts 0.1 s later. For the 3 s window the same
    // reckoning gives 49 and 50.
    struct Window { const char* name; double LoudnessTimeline::Block::*figure; size_t firstSilent; };

    for (const auto& window : { Window { "input momentary", &LoudnessTimeline::Block::inputMomentaryLufs, 24 },
                                Window { "input short-term", &LoudnessTimeline::Block::inputShortTermLufs, 50 },
                                Window { "output momentary", &LoudnessTimeline::Block::outputMomentaryLufs, 24 },
                                Window { "output short-term", &LoudnessTimeline::Block::outputShortTermLufs, 50 } })
    {
        for (size_t i = 0; i < blocks.size(); ++i)
        {
            const auto value = blocks[i].*window.figure;

            // Before firstSilent a block may be silent or carry a real figure, but not one at or
            // below -120.7, which would be a filter tail passed off as loudness.
            if (i >= window.firstSilent)
                EXPECT_EQ (value, -infinity) << window.name << ", block " << i;
            else
                EXPECT_TRUE ((std::isinf (value) && value < 0.0) || value > -120.7) << window.name << ", block " << i << ": " << value;
        }
    }

    // Cuts out the row after its time column: four empty loudness fields, a reduction of 0.00 and
    // two empty peaks. If no row starts with 6.000 the cut gives an empty string and the check
    // fails.
    const auto log = LoudnessLog::textOf (LoudnessLog::Format::csv, { { "in.wav", "out.wav", rendered.outcome.timeline } }, false);
    EXPECT_EQ (log.fromFirstOccurrenceOf ("\n6.000,", false, false).upToFirstOccurrenceOf ("\n", false, false), ",,,,0.00,,")
        << "the row at 6 s: silence in every window, no peak";
}

// A lossy file's series are those of the file as a recipient decodes it, not of the samples handed
// to its encoder: at a low bit rate the two differ by tenths of a LU.
TEST (RenderTimeline, LossyOutputSeriesAreTheDecodedFiles)
{
    constexpr double rate = 44100.0;
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, 8 * (int) rate, rate), rate);

    for (auto* name : { "out.mp3", "out.opus" })
    {
        SCOPED_TRACE (name);
        const auto options = rendertest::parse ({ "--threshold", "-12", "--bitrate", "32", "in.wav", name });
        auto settings = rendertest::settingsFor (options, rendertest::pathOf (folder / name));
        // Set by hand on top of the settings made from the command line, which here holds no
        // option for it.
        settings.recordTimeline = true;
        LimiterSettings limiter;
        limiter.threshold = options.threshold;
        std::atomic<bool> cancel { false };
        const auto outcome = FileRenderer (settings, limiter).render ({ rendertest::pathOf (folder / "in.wav"), rendertest::pathOf (folder / name),
                                                                        "in.wav", name }, cancel, {});
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        // Without this the comparison below would have nothing to stand on, as it expects the
        // series to come from the decoded file.
        ASSERT_TRUE (outcome.measuredDecoded);
        ASSERT_NE (outcome.timeline, nullptr);

        juce::String error;
        auto decoded = InputAudio::open (std::make_unique<juce::FileInputStream> (folder / name), error);
        ASSERT_NE (decoded, nullptr) << error;
        juce::AudioBuffer<float> audio (decoded->getNumChannels(), (int) decoded->getLength());
        ASSERT_TRUE (decoded->read (audio, audio.getNumSamples(), 0, error)) << error;
        // The meter takes the channels and sample rate from the decoder, not from the input, since
        // a lossy format may decode at another rate than the 44.1 kHz put in.
        LoudnessMeter meter (decoded->getChannelTypes(), decoded->getSampleRate(), LoudnessMeter::Mode::full, audio.getNumSamples());
        meter.keepBlockPeaks();
        meter.add (audio, audio.getNumSamples());

        const auto& blocks = outcome.timeline->blocks;

        for (size_t i = 0; i < blocks.size(); ++i)
        {
            const auto at = (juce::int64) i;
            // Nearly no tolerance is given, because both sides measure the same decoded samples.
            // Infinite figures, as in silence, go by equality.
            const auto same = [&] (double ours, double file, const char* what)
            {
                if (std::isfinite (file))
                    EXPECT_NEAR (ours, file, 1.0e-9) << what << ", block " << i;
                else
                    EXPECT_EQ (ours, file) << what << ", block " << i;
            };
            same (blocks[i].outputShortTermLufs, meter.shortTermLufs (at), "short-term");
            same (blocks[i].outputMomentaryLufs, meter.momentaryLufs (at), "momentary");
            same (blocks[i].outputTruePeakDb, meter.blockTruePeakDb (at), "true peak");
            same (blocks[i].outputSamplePeakDb, meter.blockSamplePeakDb (at), "sample peak");
        }
    }
}

// Renders the same input twice, with and without the timeline, and wants the same samples and the
// same statistics to the last bit.
TEST (RenderTimeline, RecordingChangesNeitherTheOutputNorAnyFigure)
{
    constexpr double rate = 44100.0;
    // The extra 77 samples leave both a short last 100 ms block and a short last processing block:
    // 132377 frames are 30 blocks of 4410 and 77 over.
    const auto audio = testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, 3 * 44100 + 77, rate);
    rendertest::Folder folder;
    const auto plain = renderThrough (folder, audio, rate, false, 512, {}, "plain.wav");
    const auto recorded = renderThrough (folder, audio, rate, true, 512, {}, "recorded.wav");
    ASSERT_TRUE (plain.outcome.ok && recorded.outcome.ok);

    EXPECT_EQ (plain.outcome.timeline, nullptr) << "kept without being asked for";
    EXPECT_TRUE (testsignals::bitIdentical (recorded.output.audio, plain.output.audio));

    const auto& a = plain.outcome.stats;
    const auto& b = recorded.outcome.stats;
    // Pairs input with input and output with output, so one body compares both.
    for (const auto& [x, y] : { std::pair { a.inputLoudness, b.inputLoudness }, std::pair { a.outputLoudness, b.outputLoudness } })
    {
        EXPECT_EQ (x.integratedLufs, y.integratedLufs);
        EXPECT_EQ (x.loudnessRangeLu, y.loudnessRangeLu);
        EXPECT_EQ (x.truePeakDb, y.truePeakDb);
        EXPECT_EQ (x.samplePeakDb, y.samplePeakDb);
    }

    EXPECT_EQ (a.limiting.seconds, b.limiting.seconds);
    for (int i = 0; i < LimitingAccount::numThresholds; ++i)
        EXPECT_EQ (a.limiting.secondsAbove[i], b.limiting.secondsAbove[i]);
    EXPECT_EQ (a.limiting.longestStretchSeconds, b.limiting.longestStretchSeconds);
}

// The limiting figures as the summary gives them, counted straight from the timeline's blocks.
LimitingAccount::Figures countedFrom (const LoudnessTimeline& timeline)
{
    // Takes each block as limited for its whole length or not at all, as LimitingAccount is
    // expected to do, and keeps one running stretch of neighbouring blocks above 1 dB.
    LimitingAccount::Figures counted;
    auto stretchStart = 0.0, stretch = 0.0;

    for (size_t i = 0; i < timeline.blocks.size(); ++i)
    {
        const auto start = (double) i * LoudnessTimeline::blockSeconds;
        // Blocks count by their true length, so a short last block adds only the time it has.
        const auto seconds = timeline.endOf (i) - start;
        const auto reduction = timeline.blocks[i].gainReductionDb;
        counted.seconds += seconds;
        counted.largestDb = std::max (counted.largestDb, reduction);

        for (int t = 0; t < LimitingAccount::numThresholds; ++t)
            counted.secondsAbove[t] += reduction > LimitingAccount::thresholdsDb[t] ? seconds : 0.0;

        // The start must be settled before the stretch grows, since an empty stretch is the sign
        // that a new one begins. Reductions of 0, 2, 3 and 0 dB start one at 0.1 s, let it grow to
        // 0.2 s and then clear it.
        stretchStart = reduction > 1.0 && stretch <= 0.0 ? start : stretchStart;
        stretch = reduction > 1.0 ? stretch + seconds : 0.0;

        // Strictly longer, so of two equal stretches the earlier one is kept.
        if (stretch > counted.longestStretchSeconds)
        {
            counted.longestStretchSeconds = stretch;
            counted.longestStretchStart = stretchStart;
        }
    }

    return counted;
}

TEST (RenderTimeline, LimitingFiguresAreTheTimelineCounted)
{
    // Levels about the threshold of -20, held for lengths off the 100 ms grid, at processing
    // blocks that divide a 100 ms block and that straddle its ends; and a render never limited.
    const auto program = [] (double rate)
    {
        return steps (rate, { { -40.0, 0.33 }, { -19.5, 0.27 }, { -14.0, 1.21 }, { -30.0, 0.5 }, { -21.0, 0.8 },
                              { -5.0, 0.45 }, { -17.5, 0.64 }, { -infinity, 0.3 }, { -12.0, 2.03 }, { -25.0, 0.37 } });
    };

    // 480 divides a block of 4800 frames and 64 one of 9600, while 512 and 1000 straddle the ends
    // of blocks of 4800 and 4410.
    const struct { double rate; int blockSize; bool quiet; } cases[] {
        { 48000.0, 480, false }, { 48000.0, 512, false }, { 44100.0, 1000, false }, { 96000.0, 64, false }, { 48000.0, 512, true },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (juce::String (testCase.rate) + " Hz, block " + juce::String (testCase.blockSize) + (testCase.quiet ? ", quiet" : ""));
        auto audio = program (testCase.rate);

        // A gain of 0.05 is about -26 dB, which takes the loudest step from -5 to -31 dBFS, well
        // under the threshold.
        if (testCase.quiet)
            audio.applyGain (0.05f);

        rendertest::Folder folder;
        const auto rendered = renderThrough (folder, audio, testCase.rate, true, testCase.blockSize);
        ASSERT_TRUE (rendered.outcome.ok) << rendered.outcome.cause;
        const auto& figures = rendered.outcome.stats.limiting;
        const auto counted = countedFrom (*rendered.outcome.timeline);

        EXPECT_NEAR (figures.seconds, (double) audio.getNumSamples() / testCase.rate, 1.0e-9);
        EXPECT_NEAR (figures.seconds, counted.seconds, 1.0e-9);
        EXPECT_EQ (figures.largestDb, counted.largestDb);
        EXPECT_EQ (figures.limited(), ! testCase.quiet);

        for (int t = 0; t < LimitingAccount::numThresholds; ++t)
            EXPECT_NEAR (figures.secondsAbove[t], counted.secondsAbove[t], 1.0e-9) << LimitingAccount::thresholdsDb[t] << " dB";

        EXPECT_NEAR (figures.longestStretchSeconds, counted.longestStretchSeconds, 1.0e-9);
        EXPECT_NEAR (figures.longestStretchStart, counted.longestStretchStart, 1.0e-9);

        if (! testCase.quiet)
        {
            // The 2.03 s at -12 dBFS, 8 dB over, is the longest stretch.
            EXPECT_NEAR (figures.longestStretchStart, 4.5, 0.11);
            // The steps before it add up to 4.5 s. Counted in whole blocks, 4.5 to 6.53 s touches
            // blocks 45 to 65, or 2.1 s, and a straddling processing block can add one more in
            // front. Hence about one block of tolerance for the start and two for the length.
            EXPECT_NEAR (figures.longestStretchSeconds, 2.03, 0.21);
            EXPECT_GT (figures.shareAbove (0), figures.shareAbove (2));
        }

        const FileRenderer::Job job { {}, {}, "in.wav", "out.wav" };
        const auto line = ConsoleReporter::limitingOf (rendered.outcome.stats);
        EXPECT_EQ (line.contains ("no limiting"), testCase.quiet) << line;

        // The report is parsed back from its text and looked up by key, so the names in the JSON
        // are tested along with the numbers.
        const auto json = juce::JSON::parse (JsonReport (RenderOptions {}, {}).lineFor (job, rendered.outcome))["limiting"];
        EXPECT_EQ ((bool) json["limited"], ! testCase.quiet);
        EXPECT_NEAR ((double) json["share_above_1_db"], figures.shareAbove (1), 1.0e-4);
        // JUCE gives a void value for a JSON null and for a missing key alike; either is accepted
        // when there was no stretch above 1 dB.
        EXPECT_EQ (json["longest_above_1_db"].isVoid(), figures.longestStretchSeconds <= 0.0);
    }
}

// Feeds LimitingAccount by hand, without a renderer, to pin down how reductions are shared out
// among the blocks. A block keeps the largest reduction of the steps that overlap it.
TEST (LimitingAccount, AProcessingBlockCountsInEveryBlockItTouches)
{
    // 1 kHz: blocks of 100 frames.
    struct Step { juce::int64 position; int frames; float reductionDb; };
    const struct
    {
        const char* name;
        std::vector<Step> steps;
        juce::int64 length;
        // In the straddling case frames 0 to 149 at 2.0 dB touch blocks 0 and 1, and frames 150 to
        // 299 at 0.5 dB touch blocks 1 and 2. Block 1 keeps the larger, giving 2.0, 2.0, 0.5. A
        // step that ends exactly at frame 100 does not reach block 1, as the aligned case shows.
        std::vector<float> blocks;
    } cases[] {
        { "aligned", { { 0, 100, 2.0f }, { 100, 100, 0.0f }, { 200, 50, 4.0f } }, 250, { 2.0f, 0.0f, 4.0f } },
        { "straddling", { { 0, 150, 2.0f }, { 150, 150, 0.5f } }, 300, { 2.0f, 2.0f, 0.5f } },
        { "spanning three", { { 0, 30, 0.0f }, { 30, 240, 3.5f }, { 270, 10, 0.0f } }, 280, { 3.5f, 3.5f, 3.5f } },
        { "ending inside a block", { { 0, 64, 1.5f }, { 64, 64, 0.0f }, { 128, 64, 0.0f } }, 192, { 1.5f, 0.0f } },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        LimitingAccount account (1000.0, true);

        for (const auto& step : testCase.steps)
            account.add (step.position, step.frames, step.reductionDb);

        // The total length is handed over before the figures are read. It need not be a multiple
        // of 100: 192 frames make two blocks and 0.192 s.
        account.finish (testCase.length);
        EXPECT_EQ (account.getBlocks(), testCase.blocks);
        EXPECT_NEAR (account.getFigures().seconds, (double) testCase.length / 1000.0, 1.0e-12);
    }
}

TEST (RenderTimeline, ResampledOutputStaysOnTheInputsGrid)
{
    // 44.1 kHz in, 48 kHz out: the output's blocks are its own 100 ms, the same time as the input's.
    const auto audio = steps (44100.0, { { -infinity, 1.0 }, { -30.0, 3.0 }, { -26.0, 2.52 } });
    rendertest::Folder folder;
    const auto rendered = renderThrough (folder, audio, 44100.0, true, 512, 48000);
    ASSERT_TRUE (rendered.outcome.ok) << rendered.outcome.cause;
    const auto& blocks = rendered.outcome.timeline->blocks;
    // 6.52 s make 65 full blocks and one of 20 ms.
    ASSERT_EQ (blocks.size(), 66u);

    const auto output = libebur128Windows (rendered.output.audio, 48000.0);
    // Both tones lie under the threshold of -20, so this one difference should hold through the
    // step at 4 s as well.
    const auto gainUnder = blocks[35].outputShortTermLufs - blocks[35].inputShortTermLufs;

    for (size_t i = 0; i < blocks.size(); ++i)
    {
        // Under the threshold the output is the input at the limiter's gain, resampled: their
        // windows agree in time, across the step too.
        if (i > 35 && i + 1 < blocks.size())
        {
            // A shift in time between the two series would show here: around the step the windows
            // hold a mix of both levels, and a block's delay would change the mix. The short last
            // block is left out.
            EXPECT_NEAR (blocks[i].outputShortTermLufs, blocks[i].inputShortTermLufs + gainUnder, 0.02) << i;
            EXPECT_NEAR (blocks[i].outputMomentaryLufs, blocks[i].inputMomentaryLufs + gainUnder, 0.02) << i;
        }

        // The block count of the output is taken from the file read back, so the index is guarded
        // in case it has fewer than the timeline.
        if (i < output.shortTerm.size())
            expectSameLoudness (blocks[i].outputShortTermLufs, output.shortTerm[i], 0.02, "block " + juce::String ((int) i));
    }

    // The step up at 4 s shows in the momentary loudness in and out at the same block.
    EXPECT_NEAR (blocks[43].inputMomentaryLufs, -26.0, 0.05);
    // Block 43 looks back from 4.4 to 4.0 s and sees only the louder tone. Block 40 covers 3.7 to
    // 4.1 s, three parts at -30 and one at -26, which comes to about -28.6.
    EXPECT_LT (blocks[40].inputMomentaryLufs, -26.5);
}

// Two files of different length and level go through one album render, and each timeline must
// start afresh with its file.
TEST (RenderTimeline, EachFileOfAnAlbumHasItsOwn)
{
    rendertest::Folder folder;
    const double lengths[] { 1.25, 2.0 };
    std::vector<FileRenderer::Job> jobs;

    for (int i = 0; i < 2; ++i)
    {
        const auto name = "track" + juce::String (i);
        rendertest::writeAudio (folder / (name + ".wav"), steps (48000.0, { { -14.0 - 6.0 * i, lengths[i] } }), 48000.0);
        jobs.push_back ({ rendertest::pathOf (folder / (name + ".wav")), rendertest::pathOf (folder / (name + "-out.wav")), name, name + "-out" });
    }

    RenderSettings settings;
    settings.recordTimeline = true;
    LimiterSettings limiter;
    limiter.threshold = -15.0f; // the louder file limited, the quieter 2 dB under it
    std::atomic<bool> cancel { false };
    const auto album = AlbumRenderer (settings, limiter).render (jobs, 1, cancel, {});
    ASSERT_TRUE (album.ok) << album.cause;

    for (int i = 0; i < 2; ++i)
    {
        const auto& timeline = album.files[(size_t) i].timeline;
        ASSERT_NE (timeline, nullptr);
        // 1.25 s gives 12.5, which lround takes up to 13: twelve full blocks and a half one. 2.0 s
        // gives 20.
        EXPECT_EQ (timeline->blocks.size(), (size_t) std::lround (lengths[i] * 10.0));
        // Both files are shorter than the 3 s window, so the rest of it is silence: 10 log10 (1.25
        // / 3) is -3.8, giving -17.8 for the first file, and -1.8 gives -21.8 for the second. Had
        // the meter carried over the first file's sound, the second would read higher.
        EXPECT_NEAR (timeline->blocks.back().inputShortTermLufs,
                     10.0 * std::log10 (std::min (lengths[i], 3.0) / 3.0) - 14.0 - 6.0 * i, 0.05)
            << "the file's own input, silence before it";
    }

    // The album's share of its time limited: its files' time added up.
    const auto& first = album.files[0].stats.limiting;
    const auto& second = album.files[1].stats.limiting;
    const auto json = juce::JSON::parse (JsonReport (RenderOptions {}, {}).albumLineFor (album))["album"]["limiting"];
    // The seconds are added before dividing, so a longer file weighs more; averaging the two
    // files' shares would give another number.
    EXPECT_NEAR ((double) json["share_above_0_1_db"], (first.secondsAbove[0] + second.secondsAbove[0]) / (first.seconds + second.seconds), 1.0e-4);
    EXPECT_TRUE (first.limited() && ! second.limited() && (bool) json["limited"]);
}
} // namespace
