// DeliveryLimiter, by what a recipient of its output would notice: every true-peak meter reads the
// output at or under the ceiling, on signals made to be hard for one (crests between samples, tops
// clipped flat, full level from the first sample), at rates from 8 to 192 kHz and with 1 to 8
// channels; what needs no limiting comes out exactly as it went in, only later; the gain moves
// smoothly, is one for all channels, and is reported as it was applied; the output does not depend
// on how the stream is cut into blocks. The oracles are BS.1770-4 Annex 2 written from its table,
// libebur128, and the renderer's own meter, which reads through sharper interpolators than either.

#include "Annex2TruePeak.h"
#include "Ebur128Figures.h"
#include "render/limiters/DeliveryLimiter.h"
#include "render/loudness/EbuR128Meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

namespace
{
constexpr auto pi = juce::MathConstants<double>::pi;

// A sample of channel `channel` at frame i of a signal at `rate`.
using Generator = std::function<float (int channel, int i, double rate)>;

juce::AudioBuffer<float> make (const Generator& generator, int numChannels, double rate, double seconds)
{
    juce::AudioBuffer<float> audio (numChannels, (int) std::lround (rate * seconds));

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            audio.setSample (channel, i, generator (channel, i, rate));

    return audio;
}

// In and out over 5 ms, as a finished file starts and ends: a signal cut off at full level rings
// between its last sample and the silence after it, which the limiter, fed that silence, limits
// and a meter of the file alone does not see.
juce::AudioBuffer<float> faded (juce::AudioBuffer<float> audio, double rate)
{
    const auto fade = (int) (rate * 0.005), length = audio.getNumSamples();
    audio.applyGainRamp (0, fade, 0.0f, 1.0f);
    audio.applyGainRamp (length - fade, fade, 1.0f, 0.0f);
    return audio;
}

struct Limited
{
    juce::AudioBuffer<float> output; // aligned with the input: the latency dropped, the tail flushed with zeros
    std::vector<float> gains;        // the gain applied to each sample of `output`
    int latency = 0;
};

// The renderer's use: the input in blocks, then as many zeros as the latency, the first `latency`
// output samples dropped.
Limited limit (const juce::AudioBuffer<float>& input, double rate, const DeliveryLimiter::Parameters& parameters,
               int blockSize = 4096)
{
    DeliveryLimiter limiter;
    const auto numChannels = input.getNumChannels();
    limiter.prepare ({ rate, (juce::uint32) blockSize, (juce::uint32) numChannels }, parameters);
    const auto latency = limiter.getLatencySamples();
    const auto length = input.getNumSamples() + latency;

    juce::AudioBuffer<float> stream (numChannels, length);
    stream.clear();

    for (int channel = 0; channel < numChannels; ++channel)
        stream.copyFrom (channel, 0, input, channel, 0, input.getNumSamples());

    std::vector<float> gains ((size_t) length);

    for (int start = 0; start < length; start += blockSize)
    {
        const auto numFrames = std::min (blockSize, length - start);
        juce::dsp::AudioBlock<float> block (stream.getArrayOfWritePointers(), (size_t) numChannels, (size_t) start, (size_t) numFrames);
        limiter.process (juce::dsp::ProcessContextReplacing<float> (block), gains.data() + start);
    }

    Limited limited { juce::AudioBuffer<float> (numChannels, input.getNumSamples()), {}, latency };

    for (int channel = 0; channel < numChannels; ++channel)
        limited.output.copyFrom (channel, 0, stream, channel, latency, input.getNumSamples());

    limited.gains.assign (gains.begin() + latency, gains.end());
    return limited;
}

double oursTruePeakDb (const juce::AudioBuffer<float>& audio, double rate)
{
    EbuR128Meter meter (audio.getNumChannels(), rate, true);
    meter.add (audio.getArrayOfReadPointers(), audio.getNumSamples());
    return juce::Decibels::gainToDecibels (meter.getTruePeak(), -300.0);
}

// The true peak as a resampler to 192 kHz reads it where 192 kHz is no whole multiple of the rate
// (44.1 kHz) or a large one (8 kHz): there its points drift across the crests, and over a second of
// audio find each one near its top. Here: ffmpeg's resampler's design, a 32-tap Kaiser-windowed
// (beta 9) sinc cut at Nyquist, read at 32 points a period, in double.
double denseTruePeakDb (const juce::AudioBuffer<float>& audio)
{
    constexpr int numTaps = 32, numPoints = 32;
    std::vector<double> taps ((size_t) (numPoints * numTaps));

    for (int point = 1; point < numPoints; ++point)
    {
        auto* pointTaps = taps.data() + point * numTaps;

        for (int t = 0; t < numTaps; ++t)
        {
            const auto u = (double) (t - numTaps / 2) + (double) point / numPoints, w = 2.0 * u / numTaps;
            pointTaps[t] = std::sin (pi * u) / (pi * u) * std::cyl_bessel_i (0.0, 9.0 * std::sqrt (std::max (0.0, 1.0 - w * w)));
        }

        // Unity at DC, each point.
        const auto sum = std::accumulate (pointTaps, pointTaps + numTaps, 0.0);
        std::transform (pointTaps, pointTaps + numTaps, pointTaps, [sum] (double tap) { return tap / sum; });
    }

    auto peak = 0.0;

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
    {
        const auto* x = audio.getReadPointer (channel);

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            peak = std::max (peak, std::abs ((double) x[i]));

            for (int point = 1; point < numPoints && i >= numTaps - 1; ++point)
            {
                auto sum = 0.0;
                for (int t = 0; t < numTaps; ++t)
                    sum += taps[(size_t) (point * numTaps + t)] * x[i - t];
                peak = std::max (peak, std::abs (sum));
            }
        }
    }

    return juce::Decibels::gainToDecibels (peak, -300.0);
}

double samplePeakDb (const juce::AudioBuffer<float>& audio)
{
    auto peak = 0.0f;

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        peak = std::max (peak, audio.getMagnitude (channel, 0, audio.getNumSamples()));

    return juce::Decibels::gainToDecibels ((double) peak, -300.0);
}

// The signals. Amplitudes are linear; most are well over the ceiling.
Generator sine (double hz, double amplitude, double phase = 0.0)
{
    return [=] (int channel, int i, double rate) {
        return (float) (amplitude * std::sin (2.0 * pi * hz * i / rate + phase + 0.3 * channel));
    };
}

// At a quarter of the rate with the samples 45 degrees off the crests: the true peak 3 dB over them.
Generator quarterRateSine (double amplitude)
{
    return [=] (int, int i, double) { return (float) (amplitude * std::sin (pi * i / 2.0 + pi / 4.0)); };
}

Generator nearNyquist (double amplitude)
{
    return [=] (int channel, int i, double rate) { return (float) (amplitude * std::sin (2.0 * pi * 0.45 * rate * i / rate + channel)); };
}

// A naive square wave at full scale: its steps ring between the samples.
Generator square (double hz, double amplitude)
{
    return [=] (int, int i, double rate) { return (float) (std::fmod (hz * i / rate, 1.0) < 0.5 ? amplitude : -amplitude); };
}

// Single-sample clicks at full scale, and a click pair of opposite signs (the worst inter-sample
// crest a pair of samples can make), every 50 ms.
Generator clicks()
{
    return [] (int channel, int i, double rate) {
        const auto period = (int) (rate * 0.05), at = i % period;
        return at == 0 ? 1.0f : at == period / 2 ? (channel % 2 == 0 ? 1.0f : -1.0f) : at == period / 2 + 1 ? -1.0f : 0.0f;
    };
}

// Pink-ish noise with bright hits, pushed 12 dB over full scale and clipped flat there: a loud master.
Generator clippedMaster()
{
    return [] (int channel, int i, double rate) {
        const auto t = i / rate;
        juce::Random random ((juce::int64) i * 8 + channel);
        const auto noise = random.nextDouble() * 2.0 - 1.0;
        const auto beat = std::fmod (t, 0.25);
        const auto hit = std::exp (-beat / 0.02) * std::sin (2.0 * pi * 60.0 * beat);
        const auto x = 4.0 * (0.5 * noise * (0.6 + 0.4 * std::sin (2.0 * pi * 0.7 * t)) + hit);
        return (float) juce::jlimit (-1.0, 1.0, x);
    };
}

Generator dc (double level)
{
    return [=] (int, int, double) { return (float) level; };
}

Generator silence()
{
    return [] (int, int, double) { return 0.0f; };
}

struct CeilingCase
{
    const char* name;
    Generator generator;
    int numChannels;
    double rate;
};

std::string nameOf (const testing::TestParamInfo<CeilingCase>& info)
{
    return std::string (info.param.name) + "_" + std::to_string (info.param.numChannels) + "ch_" + std::to_string ((int) info.param.rate);
}

std::vector<CeilingCase> ceilingCases()
{
    std::vector<CeilingCase> cases;

    for (const auto rate : { 8000.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        cases.push_back ({ "sine1k", sine (1000.0, 2.0), 2, rate });
        cases.push_back ({ "quarterRateSine", quarterRateSine (1.0), 1, rate });
        cases.push_back ({ "nearNyquist", nearNyquist (1.0), 2, rate });
        cases.push_back ({ "square", square (997.0, 1.0), 2, rate });
        cases.push_back ({ "clicks", clicks(), 2, rate });
        cases.push_back ({ "clippedMaster", clippedMaster(), 2, rate });
        cases.push_back ({ "dc", dc (1.0), 1, rate });
    }

    for (const auto rate : { 22050.0, 88200.0 })
    {
        cases.push_back ({ "nearNyquist", nearNyquist (1.0), 2, rate });
        cases.push_back ({ "clippedMaster", clippedMaster(), 2, rate });
    }

    cases.push_back ({ "clippedMaster", clippedMaster(), 1, 48000.0 });
    cases.push_back ({ "clippedMaster", clippedMaster(), 6, 48000.0 });
    cases.push_back ({ "clippedMaster", clippedMaster(), 8, 44100.0 });
    cases.push_back ({ "nearNyquist", nearNyquist (1.0), 8, 96000.0 });
    return cases;
}

class DeliveryLimiterCeiling : public testing::TestWithParam<CeilingCase> {};

TEST_P (DeliveryLimiterCeiling, EveryMeterReadsTheOutputAtOrUnderTheCeiling)
{
    const auto& testCase = GetParam();
    const auto input = make (testCase.generator, testCase.numChannels, testCase.rate, 1.0);
    constexpr auto ceilingDb = -1.0;
    const auto limited = limit (input, testCase.rate, { (float) ceilingDb, DeliveryLimiter::Detection::truePeak });

    const auto ours = oursTruePeakDb (limited.output, testCase.rate);
    const auto annex2 = juce::Decibels::gainToDecibels (annex2TruePeak (limited.output, testCase.rate), -300.0);
    const auto libebur128 = libebur128TruePeakDb (limited.output, testCase.rate);
    // Where ffmpeg's reading at 192 kHz is denser than four points a period or drifts against them.
    const auto readDensely = testCase.rate < 48000.0 || 192000 % (int) testCase.rate != 0;
    const auto dense = readDensely ? denseTruePeakDb (limited.output) : -300.0;
    std::printf ("  %-16s %d ch %6.0f Hz  input %6.2f  ours %7.3f  Annex 2 %7.3f  libebur128 %7.3f  dense %7.3f  dBTP\n", testCase.name,
                 testCase.numChannels, testCase.rate, oursTruePeakDb (input, testCase.rate), ours, annex2, libebur128, dense);

    EXPECT_LE (ours, ceilingDb);
    EXPECT_LE (annex2, ceilingDb);
    EXPECT_LE (libebur128, ceilingDb);
    EXPECT_LE (dense, ceilingDb);
    // Not by much more than it had to: a limiter that turned everything down would pass the above.
    // At 192 kHz the meters read the samples alone and the limiter four points a period, so there
    // content near Nyquist is turned down further than they show.
    if (testCase.rate < 192000.0)
    {
        EXPECT_GT (ours, ceilingDb - 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P (Signals, DeliveryLimiterCeiling, testing::ValuesIn (ceilingCases()), nameOf);

TEST (DeliveryLimiterCeiling, SilenceStaysSilentAtFullGain)
{
    for (const auto rate : { 8000.0, 48000.0, 192000.0 })
    {
        const auto limited = limit (make (silence(), 2, rate, 0.5), rate, {});

        for (int channel = 0; channel < 2; ++channel)
            EXPECT_EQ (limited.output.getMagnitude (channel, 0, limited.output.getNumSamples()), 0.0f) << rate;

        EXPECT_EQ (*std::min_element (limited.gains.begin(), limited.gains.end()), 1.0f) << rate;
    }
}

// Full level at the very first sample: the gain is down before it, not a millisecond late.
TEST (DeliveryLimiterCeiling, FullLevelFromTheFirstSampleIsHeldFromTheFirstSample)
{
    constexpr auto rate = 48000.0;
    const auto input = make (sine (3000.0, 1.0, pi / 2.0), 2, rate, 0.2);
    const auto limited = limit (input, rate, {});
    ASSERT_EQ (input.getSample (0, 0), 1.0f);

    EXPECT_LE (juce::Decibels::gainToDecibels (std::abs (limited.output.getSample (0, 0))), -1.0f);
    EXPECT_LE (oursTruePeakDb (limited.output, rate), -1.0);
}

TEST (DeliveryLimiterSamplePeak, HoldsEachSampleAndLeavesTheCrestsBetweenThem)
{
    constexpr auto rate = 44100.0;
    const DeliveryLimiter::Parameters acx { -3.0f, DeliveryLimiter::Detection::samplePeak };

    for (const auto& generator : { sine (1000.0, 2.0), square (997.0, 1.0), clippedMaster(), nearNyquist (1.0) })
    {
        const auto limited = limit (make (generator, 2, rate, 1.0), rate, acx);
        EXPECT_LE (samplePeakDb (limited.output), -3.0);
        EXPECT_GT (samplePeakDb (limited.output), -3.1);
    }

    // Samples at -3.5 dBFS, crests between them at -0.5 dBTP: a sample-peak ceiling needs nothing
    // done, a true-peak one does.
    const auto input = make (quarterRateSine (juce::Decibels::decibelsToGain (-0.5)), 1, rate, 0.5);
    const auto sampled = limit (input, rate, acx);
    EXPECT_EQ (*std::min_element (sampled.gains.begin(), sampled.gains.end()), 1.0f);
    const auto truePeak = limit (input, rate, { -3.0f, DeliveryLimiter::Detection::truePeak });
    EXPECT_LE (oursTruePeakDb (truePeak.output, rate), -3.0);
}

// What stays under the ceiling comes out as it went in, only later: bit for bit, gain exactly 1.
TEST (DeliveryLimiterPassThrough, WhatStaysUnderTheCeilingIsTheInputDelayedExactly)
{
    struct Case
    {
        const char* name;
        juce::AudioBuffer<float> input;
        double rate;
    };

    juce::Random random (3);
    const auto noise = faded (make ([&] (int, int, double) { return 0.25f * (random.nextFloat() * 2.0f - 1.0f); }, 2, 48000.0, 1.0), 48000.0);

    // A quarter-rate sine whose crests sit just under the limiter's aim, 0.05 dB under the ceiling,
    // where its samples are 3 dB lower.
    const auto justUnder = [] (double rate) {
        auto audio = faded (make (quarterRateSine (1.0), 1, rate, 0.5), rate);
        audio.applyGain ((float) (juce::Decibels::decibelsToGain (-1.06) / std::pow (10.0, oursTruePeakDb (audio, rate) / 20.0)));
        return audio;
    };

    const std::vector<Case> cases {
        { "noise", noise, 48000.0 },
        { "sine", faded (make (sine (440.0, 0.5), 8, 96000.0, 0.5), 96000.0), 96000.0 },
        { "quarterRateSineJustUnder", justUnder (44100.0), 44100.0 },
        { "quarterRateSineJustUnder", justUnder (96000.0), 96000.0 },
        { "sineJustUnder", faded (make (sine (1000.0, juce::Decibels::decibelsToGain (-1.06)), 2, 192000.0, 0.5), 192000.0), 192000.0 },
        { "dc", faded (make (dc (-0.8), 1, 8000.0, 0.5), 8000.0), 8000.0 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name + std::string (" at ") + std::to_string ((int) testCase.rate));
        ASSERT_LE (oursTruePeakDb (testCase.input, testCase.rate), -1.05);
        const auto limited = limit (testCase.input, testCase.rate, {});

        EXPECT_EQ (*std::min_element (limited.gains.begin(), limited.gains.end()), 1.0f);

        for (int channel = 0; channel < testCase.input.getNumChannels(); ++channel)
            EXPECT_EQ (std::memcmp (limited.output.getReadPointer (channel), testCase.input.getReadPointer (channel),
                                    sizeof (float) * (size_t) testCase.input.getNumSamples()), 0) << "channel " << channel;
    }
}

// After limiting, the release lands on exactly 1: the quiet part afterwards is untouched, bit for bit.
TEST (DeliveryLimiterPassThrough, TheReleaseLandsOnExactlyOne)
{
    constexpr auto rate = 48000.0;
    const auto loud = sine (200.0, 3.0), quiet = sine (440.0, 0.3);
    const auto burstEnd = (int) (rate * 0.5);
    const auto input = make ([&] (int channel, int i, double r) { return i < burstEnd ? loud (channel, i, r) : quiet (channel, i, r); },
                             2, rate, 3.0);
    const auto limited = limit (input, rate, {});

    ASSERT_LT (limited.gains[(size_t) burstEnd / 2], 0.5f);
    const auto lastReduced = (int) std::distance (limited.gains.begin(),
                                                  std::find_if (limited.gains.rbegin(), limited.gains.rend(), [] (float g) { return ! juce::exactlyEqual (g, 1.0f); }).base());
    EXPECT_LT (lastReduced, burstEnd + (int) (rate * 2.0)) << "still short of 1 two seconds on";

    for (int channel = 0; channel < 2; ++channel)
        for (int i = lastReduced; i < input.getNumSamples(); ++i)
            ASSERT_EQ (limited.output.getSample (channel, i), input.getSample (channel, i)) << i;
}

// The output is the input `latency` samples later, to the sample: a click comes out where it went in.
TEST (DeliveryLimiterTiming, TheDelayIsExactlyTheLatencyAtEveryRate)
{
    for (const auto rate : { 8000.0, 44100.0, 48000.0, 96000.0, 192000.0 })
    {
        juce::AudioBuffer<float> input (1, (int) rate / 2);
        input.clear();
        input.setSample (0, 1234, 0.5f);

        const auto limited = limit (input, rate, {}, 441);
        EXPECT_EQ (limited.output.getSample (0, 1234), 0.5f) << rate;
        EXPECT_EQ (limited.output.getMagnitude (0, 0, input.getNumSamples()), 0.5f) << rate;
        // A few milliseconds of lookahead, not more.
        EXPECT_GT (limited.latency, 0);
        EXPECT_LT (limited.latency, rate * 0.006) << rate;
    }
}

TEST (DeliveryLimiterTiming, TheSameOutputInBlocksOfAnySize)
{
    constexpr auto rate = 44100.0;
    const auto input = make (clippedMaster(), 2, rate, 1.0);
    const auto whole = limit (input, rate, {}, 4096);

    for (const auto blockSize : { 1, 441, 4095 })
    {
        const auto cut = limit (input, rate, {}, blockSize);
        EXPECT_EQ (cut.gains, whole.gains) << blockSize;

        for (int channel = 0; channel < 2; ++channel)
            EXPECT_EQ (std::memcmp (cut.output.getReadPointer (channel), whole.output.getReadPointer (channel),
                                    sizeof (float) * (size_t) input.getNumSamples()), 0) << blockSize;
    }
}

TEST (DeliveryLimiterTiming, ResetStartsAgainAsIfNew)
{
    constexpr auto rate = 48000.0;
    const auto input = make (clippedMaster(), 2, rate, 0.5);
    DeliveryLimiter limiter;
    limiter.prepare ({ rate, 512, 2 }, {});

    const auto run = [&] {
        auto audio = input;
        juce::dsp::AudioBlock<float> block (audio);
        limiter.process (juce::dsp::ProcessContextReplacing<float> (block));
        return audio;
    };

    const auto first = run();
    limiter.reset();
    const auto second = run();

    for (int channel = 0; channel < 2; ++channel)
        EXPECT_EQ (std::memcmp (first.getReadPointer (channel), second.getReadPointer (channel), sizeof (float) * (size_t) input.getNumSamples()), 0);
}

// The gain glides: no step between samples larger than the attack allows, and no corners where it
// turns, on a signal that slams from silence to 12 dB over the ceiling and back.
TEST (DeliveryLimiterGain, MovesSmoothlyWithoutStepsOrCorners)
{
    for (const auto rate : { 44100.0, 96000.0 })
    {
        const auto burst = sine (1000.0, 4.0);
        const auto input = make ([&] (int channel, int i, double r) { return std::fmod (i / r, 0.5) < 0.1 ? burst (channel, i, r) : 0.0f; },
                                 2, rate, 1.0);
        const auto limited = limit (input, rate, {});
        const auto& g = limited.gains;
        const auto deepest = (double) *std::min_element (g.begin(), g.end());
        ASSERT_LT (deepest, 0.25);

        // A glide over the attack, with the averages' triangular kernel: twice the mean slope at most.
        const auto attackFrames = DeliveryLimiter::Shape().attackSeconds * rate;
        const auto largestStep = 2.0 * (1.0 - deepest) / attackFrames * 1.05;
        // The slope itself changes by no more than a triangle's corners allow over the attack.
        const auto largestBend = 8.0 * (1.0 - deepest) / (attackFrames * attackFrames) * 1.05;

        for (size_t i = 2; i < g.size(); ++i)
        {
            ASSERT_LE (std::abs (g[i] - g[i - 1]), largestStep) << rate << " Hz, sample " << i;
            ASSERT_LE (std::abs (g[i] - 2.0 * g[i - 1] + g[i - 2]), largestBend) << rate << " Hz, sample " << i;
        }
    }
}

// The release follows how deep the gain is: a peak that needed a little is let go within a few
// milliseconds, as speech wants; a low note limited deeply is held from crest to crest rather than
// followed through each cycle, which would add its harmonics.
TEST (DeliveryLimiterGain, LetsAShallowPeakGoSoon)
{
    constexpr auto rate = 48000.0;
    const auto loud = sine (1000.0, juce::Decibels::decibelsToGain (-0.5)), quiet = sine (1000.0, 0.1);
    const auto burstStart = 4800, burstEnd = burstStart + 96; // 2 ms half a dB over the ceiling
    const auto input = make ([&] (int channel, int i, double r) { return i >= burstStart && i < burstEnd ? loud (channel, i, r) : quiet (channel, i, r); },
                             2, rate, 0.3);
    const auto limited = limit (input, rate, {});

    ASSERT_LT (*std::min_element (limited.gains.begin(), limited.gains.end()), 0.95f);
    const auto lastReduced = (int) std::distance (limited.gains.begin(),
                                                  std::find_if (limited.gains.rbegin(), limited.gains.rend(), [] (float g) { return ! juce::exactlyEqual (g, 1.0f); }).base());
    EXPECT_LT (lastReduced - burstEnd, (int) (rate * 0.006)) << "back at 1 only " << (lastReduced - burstEnd) / rate * 1000.0 << " ms after the peak";
}

TEST (DeliveryLimiterGain, HoldsADeeplyLimitedLowNoteFromCrestToCrest)
{
    constexpr auto rate = 48000.0;
    const auto input = make (sine (50.0, 2.0), 2, rate, 0.3); // 7 dB over the ceiling
    const auto limited = limit (input, rate, {});

    // A tenth of a second in, five cycles: the fast release leads, the slow one barely started.
    const auto from = limited.gains.begin() + (int) (rate * 0.1), to = limited.gains.begin() + (int) (rate * 0.2);
    const auto [least, most] = std::minmax_element (from, to);
    ASSERT_LT (*least, 0.5f);
    EXPECT_LT (juce::Decibels::gainToDecibels (*most / *least), 2.5f);
}

// One gain for all channels, and it is what was applied: output over input, sample by sample, in
// each channel, quiet ones too.
TEST (DeliveryLimiterGain, OneGainForAllChannelsAsReported)
{
    constexpr auto rate = 48000.0;
    const auto loud = clippedMaster();
    const auto input = make ([&] (int channel, int i, double r) { return (channel == 0 ? 3.0f : 0.01f * (float) channel) * loud (channel, i, r); },
                             4, rate, 1.0);
    const auto limited = limit (input, rate, {});
    ASSERT_LT (*std::min_element (limited.gains.begin(), limited.gains.end()), 0.5f);

    for (int channel = 0; channel < 4; ++channel)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (limited.output.getSample (channel, i), input.getSample (channel, i) * limited.gains[(size_t) i])
                << "channel " << channel << ", sample " << i;
}

// Non-finite samples are silence, as the renderer treats them elsewhere: they neither come out nor
// pull the gain down for their neighbours.
TEST (DeliveryLimiterGain, NonFiniteInputIsSilence)
{
    constexpr auto rate = 48000.0;
    auto input = make (sine (440.0, 0.5), 2, rate, 0.5);
    const auto clean = input;
    input.setSample (0, 1000, std::numeric_limits<float>::quiet_NaN());
    input.setSample (1, 2000, std::numeric_limits<float>::infinity());
    input.setSample (0, 3000, -std::numeric_limits<float>::infinity());

    const auto limited = limit (input, rate, {});
    EXPECT_EQ (*std::min_element (limited.gains.begin(), limited.gains.end()), 1.0f);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (limited.output.getSample (channel, i), std::isfinite (input.getSample (channel, i)) ? clean.getSample (channel, i) : 0.0f) << i;
}
} // namespace
