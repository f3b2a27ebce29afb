// The loudness meter against libebur128, the slow and long-trusted meter it replaced: a table of
// signals, the conformance cases that can be built from their published descriptions, the album
// figures over several meters, how the audio is cut into pieces, and both true-peak code paths.
// The true peak is held to be at least libebur128's and BS.1770-4 Annex 2's (Annex2TruePeak.h),
// and not more than truePeakMargin above the higher of them.

#include "render/loudness/LoudnessMeter.h"

#include "Annex2TruePeak.h"
#include "Ebur128Figures.h"
#include "ShapedSignals.h"
#include <gtest/gtest.h>

#include <cmath>
#include <bit>
#include <functional>

namespace
{
constexpr double pi = juce::MathConstants<double>::pi;
constexpr double infinity = std::numeric_limits<double>::infinity();

// How far above libebur128 and Annex 2 our true peak may read on these signals: the sharp
// interpolator passes content near Nyquist (white noise, a file's abrupt first sample) that their
// shorter filters soften.
constexpr double truePeakMargin = 0.25;

// Ours computes in float what the references compute in double.
constexpr double floatRounding = 1.0e-5;

// The true peak: at least libebur128's and Annex 2's, and within the margin of the higher.
void expectTruePeakAbove (double actual, double libebur128, const juce::AudioBuffer<float>& audio, double sampleRate)
{
    if (std::isinf (libebur128))
    {
        EXPECT_EQ (actual, libebur128) << "true peak of silence";
        return;
    }

    const auto annex2 = LoudnessMeter::decibelsOf (annex2TruePeak (audio, sampleRate));
    EXPECT_GE (actual, libebur128 - floatRounding) << "true peak under libebur128's";
    EXPECT_GE (actual, annex2 - floatRounding) << "true peak under Annex 2's";
    EXPECT_LE (actual, std::max (libebur128, annex2) + truePeakMargin) << "true peak far above libebur128's and Annex 2's";
}

// libebur128 over the same audio, in the same modes; the samples interleaved as it takes them.
class Oracle
{
public:
    /** `channelMap`: libebur128's place of each channel (ebur128_set_channel); empty: its default. */
    Oracle (const juce::AudioBuffer<float>& audio, double sampleRate, int piece = 8192, const std::vector<int>& channelMap = {})
        : state (ebur128_init ((unsigned int) audio.getNumChannels(), (unsigned long) std::lround (sampleRate),
                               EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK))
    {
        const auto numChannels = audio.getNumChannels();

        for (size_t channel = 0; channel < channelMap.size(); ++channel)
            ebur128_set_channel (state, (unsigned int) channel, channelMap[channel]);
        std::vector<float> interleaved ((size_t) (numChannels * audio.getNumSamples()));

        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                const auto sample = audio.getSample (channel, i);
                interleaved[(size_t) (i * numChannels + channel)] = std::isfinite (sample) ? sample : 0.0f;
            }

        // 100 ms at a time, its short-term loudness read after each once a whole window is in:
        // the values Tech 3342 takes the range over (libebur128's own range takes one a second).
        juce::ignoreUnused (piece);
        const auto step = (int) ((std::lround (sampleRate) + 5) / 10);

        for (int start = 0; start < audio.getNumSamples(); start += step)
        {
            const auto length = juce::jmin (step, audio.getNumSamples() - start);
            ebur128_add_frames_float (state, interleaved.data() + start * numChannels, (size_t) length);
            double shortTermLufs;

            if (length == step && start + step >= 30 * step && ebur128_loudness_shortterm (state, &shortTermLufs) == EBUR128_SUCCESS)
                shortTerm.push_back (shortTermLufs);
        }
    }

    ~Oracle() { ebur128_destroy (&state); }

    LoudnessMeter::Figures figures() const
    {
        auto figures = ebur128FiguresOf (state);
        figures.loudnessRangeLu = tech3342RangeOf (shortTerm);
        return figures;
    }

    ebur128_state* state;
    std::vector<double> shortTerm; // every 100 ms, whole windows only
};

LoudnessMeter::Figures measure (const juce::AudioBuffer<float>& audio, double sampleRate, int piece = 8192,
                                LoudnessMeter::Mode mode = LoudnessMeter::Mode::full, const ChannelLayout::Types& layout = {})
{
    LoudnessMeter meter (layout.isEmpty() ? ChannelLayout::usual (audio.getNumChannels()) : layout, sampleRate, mode, piece);

    for (int start = 0; start < audio.getNumSamples(); start += piece)
    {
        const auto length = juce::jmin (piece, audio.getNumSamples() - start);
        const juce::AudioBuffer<float> view (const_cast<float* const*> (audio.getArrayOfReadPointers()), audio.getNumChannels(), start, length);
        meter.add (view, length);
    }

    return meter.getFigures();
}

// Equal infinities (no gated block) count as agreement.
void expectWithin (double actual, double expected, double tolerance, const char* what)
{
    if (std::isinf (expected))
        EXPECT_EQ (actual, expected) << what;
    else
        EXPECT_NEAR (actual, expected, tolerance) << what;
}

// Signals -------------------------------------------------------------------------------------

using Signal = std::function<void (juce::AudioBuffer<float>&, double sampleRate)>;

Signal sine (double frequency, double gainDb, double phase = 0.0)
{
    return [=] (juce::AudioBuffer<float>& audio, double rate)
    {
        const auto amplitude = std::pow (10.0, gainDb / 20.0);

        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (channel, i, (float) (amplitude * std::sin (2.0 * pi * frequency * i / rate + phase)));
    };
}

// Pink by Paul Kellett's filter of white noise, each channel its own; `steps` alternate the level
// every `stepSeconds` by that many dB, for a loudness range to measure.
Signal pinkNoise (double gainDb, double steps = 0.0, double stepSeconds = 5.0)
{
    return [=] (juce::AudioBuffer<float>& audio, double rate)
    {
        juce::Random random (42);

        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        {
            shapedsignals::KellettPinkNoise filter;

            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                const auto pink = filter.next (random);
                const auto step = (int) (i / (rate * stepSeconds)) % 2 == 1 ? -steps : 0.0;
                audio.setSample (channel, i, (float) (pink * std::pow (10.0, (gainDb + step) / 20.0)));
            }
        }
    };
}

// Tones that swell and fade, as syllables or notes, with some noise; `gap` seconds of silence after each.
Signal tones (double minSeconds, double maxSeconds, double minGap, double maxGap, double amplitude, double baseFrequency)
{
    return [=] (juce::AudioBuffer<float>& audio, double rate)
    {
        juce::Random random (7);
        audio.clear();

        for (int at = 0; at < audio.getNumSamples();)
        {
            const auto length = (int) (rate * (minSeconds + (maxSeconds - minSeconds) * random.nextDouble()));
            const auto frequency = baseFrequency * (1.0 + random.nextDouble());
            const auto level = amplitude * (0.2 + 0.8 * random.nextDouble());

            for (int i = 0; i < length && at + i < audio.getNumSamples(); ++i)
            {
                const auto value = level * std::sin (pi * i / length)
                                   * (std::sin (2.0 * pi * frequency * i / rate) + 0.3 * (random.nextDouble() * 2.0 - 1.0));

                for (int channel = 0; channel < audio.getNumChannels(); ++channel)
                    audio.setSample (channel, at + i, (float) (value * (channel == 0 ? 1.0 : 0.7)));
            }

            at += length + (int) (rate * (minGap + (maxGap - minGap) * random.nextDouble()));
        }
    };
}

// A sustained chord with noise, and a thump every half second at nearly full scale.
Signal denseMix()
{
    return [] (juce::AudioBuffer<float>& audio, double rate)
    {
        juce::Random random (99);

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const auto t = i / rate;
            auto value = 0.0;

            for (const auto frequency : { 110.0, 220.0, 277.2, 329.6, 1760.0 })
                value += 0.1 * std::sin (2.0 * pi * frequency * t);

            value += 0.15 * (random.nextDouble() * 2.0 - 1.0);
            const auto sinceThump = std::fmod (t, 0.5);

            if (sinceThump < 0.08)
                value += 0.7 * std::sin (pi * sinceThump / 0.08) * std::sin (2.0 * pi * 55.0 * sinceThump);

            for (int channel = 0; channel < audio.getNumChannels(); ++channel)
                audio.setSample (channel, i, (float) (value * (channel == 0 ? 1.0 : -0.9)));
        }
    };
}

struct SignalCase
{
    const char* name;
    int numChannels;
    double sampleRate, seconds;
    Signal signal;
};

juce::AudioBuffer<float> make (const SignalCase& signalCase)
{
    juce::AudioBuffer<float> audio (signalCase.numChannels, (int) std::lround (signalCase.sampleRate * signalCase.seconds));
    audio.clear();
    signalCase.signal (audio, signalCase.sampleRate);
    return audio;
}

const SignalCase accuracyCases[] {
    { "sine_1k_m23_stereo_48k", 2, 48000.0, 10.0, sine (1000.0, -23.0) },
    { "sine_100_m6_mono_44k1", 1, 44100.0, 10.0, sine (100.0, -6.0) },
    { "sine_40_m12_stereo_48k", 2, 48000.0, 10.0, sine (40.0, -12.0) },
    { "sine_5k_m40_stereo_96k", 2, 96000.0, 10.0, sine (5000.0, -40.0) },
    { "sine_10k_m1_stereo_44k1", 2, 44100.0, 10.0, sine (10000.0, -1.0, 0.3) },
    { "sine_19k_m3_mono_48k", 1, 48000.0, 10.0, sine (19000.0, -3.0, 1.1) },
    { "sine_997_m20_stereo_192k", 2, 192000.0, 6.0, sine (997.0, -20.0) },
    { "pink_m18_stereo_48k", 2, 48000.0, 20.0, pinkNoise (-18.0) },
    { "pink_steps_stereo_44k1", 2, 44100.0, 40.0, pinkNoise (-14.0, 12.0, 4.0) },
    { "pink_m10_mono_96k", 1, 96000.0, 12.0, pinkNoise (-10.0) },
    { "dense_mix_stereo_48k", 2, 48000.0, 30.0, denseMix() },
    { "dense_mix_stereo_192k", 2, 192000.0, 8.0, denseMix() },
    { "speech_with_pauses_mono_48k", 1, 48000.0, 30.0, tones (0.08, 0.3, 0.05, 0.6, 0.5, 110.0) },
    { "speech_with_pauses_stereo_44k1", 2, 44100.0, 30.0, tones (0.08, 0.3, 0.05, 0.6, 0.5, 110.0) },
    { "sparse_stereo_48k", 2, 48000.0, 40.0, tones (0.5, 1.0, 3.0, 6.0, 0.05, 440.0) },
    { "under_400ms_stereo_48k", 2, 48000.0, 0.35, sine (1000.0, -10.0) },
    { "just_over_400ms_mono_44k1", 1, 44100.0, 0.45, sine (1000.0, -10.0) },
    { "silence_stereo_48k", 2, 48000.0, 5.0, sine (1000.0, -infinity) },
    { "below_absolute_gate_mono_48k", 1, 48000.0, 5.0, sine (1000.0, -75.0) },
};

class MeterAgainstLibebur128 : public ::testing::TestWithParam<SignalCase> {};

TEST_P (MeterAgainstLibebur128, FiguresAgree)
{
    const auto& signalCase = GetParam();
    const auto audio = make (signalCase);
    const auto expected = Oracle (audio, signalCase.sampleRate).figures();
    const auto actual = measure (audio, signalCase.sampleRate);

    expectWithin (actual.integratedLufs, expected.integratedLufs, 0.01, "integrated loudness");
    expectWithin (actual.loudnessRangeLu, expected.loudnessRangeLu, 0.01, "loudness range");
    expectTruePeakAbove (actual.truePeakDb, expected.truePeakDb, audio, signalCase.sampleRate);
    EXPECT_EQ (actual.samplePeakDb, expected.samplePeakDb) << "sample peak";
}

INSTANTIATE_TEST_SUITE_P (Signals, MeterAgainstLibebur128, ::testing::ValuesIn (accuracyCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// Surround: each channel weighted by what it carries, held to libebur128 told the same places.
// Every channel at its own level, and the LFE the loudest and with the highest peak, so that a
// weight on the wrong channel, an LFE counted or a peak left out shows.
using ChannelType = juce::AudioChannelSet::ChannelType;

int libebur128PlaceOf (ChannelType type)
{
    switch (type)
    {
        case ChannelType::left: return EBUR128_LEFT;
        case ChannelType::right: return EBUR128_RIGHT;
        case ChannelType::centre: return EBUR128_CENTER;
        case ChannelType::LFE: return EBUR128_UNUSED;
        case ChannelType::leftSurround: case ChannelType::leftSurroundRear: return EBUR128_LEFT_SURROUND;
        case ChannelType::rightSurround: case ChannelType::rightSurroundRear: return EBUR128_RIGHT_SURROUND;
        case ChannelType::leftSurroundSide: return EBUR128_Mp090;
        case ChannelType::rightSurroundSide: return EBUR128_Mm090;
        // libebur128 weighs the back centre (M+180) at 1; ffmpeg, as every channel behind, at 1.41.
        case ChannelType::centreSurround: return EBUR128_LEFT_SURROUND;
        default: return EBUR128_UNUSED;
    }
}

Signal surroundMix (const ChannelLayout::Types& layout)
{
    return [=] (juce::AudioBuffer<float>& audio, double rate)
    {
        juce::Random random (7);

        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        {
            const auto lfe = layout[channel] == ChannelType::LFE;
            const auto amplitude = lfe ? 0.95 : 0.08 + 0.05 * channel;
            shapedsignals::KellettPinkNoise filter;

            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                const auto level = (i / (int) rate) % 3 == 2 ? 0.25 : 1.0; // a step for the range
                const auto sample = lfe ? std::sin (2.0 * pi * 50.0 * i / rate) : (double) filter.next (random) * level;
                audio.setSample (channel, i, (float) (amplitude * sample));
            }
        }
    };
}

struct SurroundCase
{
    const char* name;
    ChannelLayout::Types layout;
    double sampleRate;
};

const SurroundCase surroundCases[] {
    { "five_one_wav_order_48k", ChannelLayout::usual (6), 48000.0 },
    { "five_one_sides_44k1", { ChannelType::left, ChannelType::right, ChannelType::centre, ChannelType::LFE,
                               ChannelType::leftSurroundSide, ChannelType::rightSurroundSide }, 44100.0 },
    { "five_one_vorbis_order_48k", ChannelLayout::vorbisOrder (6), 48000.0 },
    { "five_zero_48k", ChannelLayout::usual (5), 48000.0 },
    { "six_one_48k", ChannelLayout::usual (7), 48000.0 },
    { "seven_one_48k", ChannelLayout::usual (8), 48000.0 },
    { "seven_one_96k", ChannelLayout::usual (8), 96000.0 },
    { "three_zero_44k1", ChannelLayout::usual (3), 44100.0 },
};

class SurroundMeterAgainstLibebur128 : public ::testing::TestWithParam<SurroundCase> {};

TEST_P (SurroundMeterAgainstLibebur128, FiguresAgree)
{
    const auto& c = GetParam();
    const auto audio = make ({ c.name, c.layout.size(), c.sampleRate, 12.0, surroundMix (c.layout) });
    std::vector<int> places;

    for (const auto type : c.layout)
        places.push_back (libebur128PlaceOf (type));

    const auto expected = Oracle (audio, c.sampleRate, 8192, places).figures();
    const auto actual = measure (audio, c.sampleRate, 8192, LoudnessMeter::Mode::full, c.layout);

    expectWithin (actual.integratedLufs, expected.integratedLufs, 0.01, "integrated loudness");
    expectWithin (actual.loudnessRangeLu, expected.loudnessRangeLu, 0.01, "loudness range");
    expectTruePeakAbove (actual.truePeakDb, expected.truePeakDb, audio, c.sampleRate);
    EXPECT_EQ (actual.samplePeakDb, expected.samplePeakDb) << "sample peak";
}

INSTANTIATE_TEST_SUITE_P (Layouts, SurroundMeterAgainstLibebur128, ::testing::ValuesIn (surroundCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (LoudnessMeter, ConformanceCases)
{
    // A 1 kHz sine at -23 dBFS in both channels is -23 LUFS.
    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
        EXPECT_NEAR (measure (make ({ "1k", 2, rate, 20.0, sine (1000.0, -23.0) }), rate).integratedLufs, -23.0, 0.1) << rate;

    // A sine at a quarter of the rate, 45 degrees off: every sample falls 3 dB below its crest,
    // which the true peak must find (EBU Tech 3341 allows +0.2 / -0.4 dB).
    for (const auto rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (const auto crest : { -6.0, 0.0 })
        {
            const auto figures = measure (make ({ "fs/4", 2, rate, 2.0, sine (rate / 4.0, crest, pi / 4.0) }), rate);
            EXPECT_NEAR (figures.samplePeakDb, crest - 3.01, 0.01) << rate;
            EXPECT_LE (figures.truePeakDb, crest + 0.2) << rate;
            EXPECT_GE (figures.truePeakDb, crest - 0.4) << rate;
        }
    }
}

TEST (LoudnessMeter, TruePeakOfSinesIsTheirCrestUpToThreeQuartersOfNyquist)
{
    // Sines at k / q of the rate, faded in and out over 50 ms (no edge to ring), their crests half
    // way between two samples, every cycle: the true peak is the amplitude, the samples fall short.
    // Annex 2's filter and libebur128's ripple (Annex 2's up to 0.22 dB over at some frequencies),
    // which ours keeps, being at least theirs; ours finds the crest, and reads no more than a
    // hundredth of a dB over it or over their readings.
    struct Case { double rate; int k, q; };
    const Case cases[] { { 44100.0, 1, 10 }, { 44100.0, 3, 8 }, { 48000.0, 1, 4 }, { 48000.0, 3, 10 },
                         { 48000.0, 3, 8 }, { 22050.0, 3, 8 }, { 96000.0, 3, 8 }, { 96000.0, 1, 10 } };

    for (const auto& testCase : cases)
    {
        const auto frequency = testCase.rate * testCase.k / testCase.q;
        SCOPED_TRACE (juce::String (frequency) + " Hz at " + juce::String (testCase.rate));
        auto audio = make ({ "sine", 1, testCase.rate, 1.0, sine (frequency, -3.0, pi / 2.0 - pi / testCase.q) });
        const auto fade = (int) (testCase.rate * 0.05);

        for (int i = 0; i < fade; ++i)
        {
            const auto gain = (float) (0.5 - 0.5 * std::cos (pi * i / fade));
            audio.setSample (0, i, audio.getSample (0, i) * gain);
            audio.setSample (0, audio.getNumSamples() - 1 - i, audio.getSample (0, audio.getNumSamples() - 1 - i) * gain);
        }

        const auto figures = measure (audio, testCase.rate);
        const auto annex2 = LoudnessMeter::decibelsOf (annex2TruePeak (audio, testCase.rate));
        const auto libebur128 = Oracle (audio, testCase.rate).figures().truePeakDb;
        EXPECT_GE (figures.truePeakDb, -3.0 - 0.01);
        EXPECT_LE (figures.truePeakDb, std::max ({ -3.0, annex2, libebur128 }) + 0.01);
        EXPECT_LT (figures.samplePeakDb, -3.0 - 0.2) << "the crests fall on samples: the case shows nothing";
    }
}

TEST (LoudnessMeter, FiguresDoNotDependOnHowTheAudioIsCut)
{
    // Every figure, to the last bit, whatever the pieces: a stereo mix, and mono at a rate whose
    // 100 ms is not a whole number of 8-frame vectors.
    const SignalCase cases[] { { "dense", 2, 48000.0, 4.0, denseMix() }, { "speech", 1, 44100.0, 4.0, tones (0.08, 0.3, 0.05, 0.6, 0.5, 110.0) } };

    for (const auto& signalCase : cases)
    {
        const auto audio = make (signalCase);
        const auto whole = measure (audio, signalCase.sampleRate, audio.getNumSamples());

        for (const auto piece : { 1, 7, 512, 8192 })
        {
            SCOPED_TRACE (juce::String (signalCase.name) + ", pieces of " + juce::String (piece));
            const auto cut = measure (audio, signalCase.sampleRate, piece);
            EXPECT_EQ (cut.integratedLufs, whole.integratedLufs);
            EXPECT_EQ (cut.loudnessRangeLu, whole.loudnessRangeLu);
            EXPECT_EQ (cut.truePeakDb, whole.truePeakDb);
            EXPECT_EQ (cut.samplePeakDb, whole.samplePeakDb);
        }
    }
}

TEST (LoudnessMeter, BlockPeaksAreThoseOfTheSamplesAndChangeNoFigure)
{
    // Kept per 100 ms, the peaks cut the audio at the blocks' ends: the figures stay the same to
    // the last bit, each block's peaks are its samples' whatever the pieces, and the largest are the file's.
    const SignalCase signalCase { "dense", 2, 44100.0, 2.55, denseMix() };
    const auto audio = make (signalCase);
    const auto plain = measure (audio, signalCase.sampleRate, audio.getNumSamples());
    std::vector<double> firstTruePeaks;

    for (const auto piece : { 1, 7, 4410, 8192 })
    {
        SCOPED_TRACE ("pieces of " + juce::String (piece));
        LoudnessMeter meter (2, signalCase.sampleRate, LoudnessMeter::Mode::full, piece);
        meter.keepBlockPeaks();

        for (int start = 0; start < audio.getNumSamples(); start += piece)
        {
            const auto length = juce::jmin (piece, audio.getNumSamples() - start);
            const juce::AudioBuffer<float> view (const_cast<float* const*> (audio.getArrayOfReadPointers()), 2, start, length);
            meter.add (view, length);
        }

        const auto figures = meter.getFigures();
        EXPECT_EQ (figures.integratedLufs, plain.integratedLufs);
        EXPECT_EQ (figures.loudnessRangeLu, plain.loudnessRangeLu);
        EXPECT_EQ (figures.truePeakDb, plain.truePeakDb);
        EXPECT_EQ (figures.samplePeakDb, plain.samplePeakDb);

        ASSERT_EQ (meter.getNumBlocks(), 26);
        auto largestTrue = -infinity, largestSample = -infinity;
        std::vector<double> truePeaks;

        for (juce::int64 block = 0; block < meter.getNumBlocks(); ++block)
        {
            const auto start = (int) block * 4410;
            const auto length = juce::jmin (4410, audio.getNumSamples() - start);
            const auto samplePeak = juce::jmax (audio.getMagnitude (0, start, length), audio.getMagnitude (1, start, length));
            EXPECT_EQ (meter.blockSamplePeakDb (block), LoudnessMeter::decibelsOf (samplePeak)) << block;
            EXPECT_GE (meter.blockTruePeakDb (block), meter.blockSamplePeakDb (block)) << block;
            largestTrue = std::max (largestTrue, meter.blockTruePeakDb (block));
            largestSample = std::max (largestSample, meter.blockSamplePeakDb (block));
            truePeaks.push_back (meter.blockTruePeakDb (block));
        }

        EXPECT_EQ (largestTrue, plain.truePeakDb);
        EXPECT_EQ (largestSample, plain.samplePeakDb);
        EXPECT_TRUE (std::isnan (meter.blockTruePeakDb (26)) && std::isnan (meter.momentaryLufs (26))) << "past the end";

        if (firstTruePeaks.empty())
            firstTruePeaks = truePeaks;
        else
            EXPECT_EQ (truePeaks, firstTruePeaks);
    }
}

TEST (LoudnessMeter, ModesMeasureWhatTheyNameAndTheSameAsFull)
{
    const SignalCase signalCase { "pink", 2, 48000.0, 8.0, pinkNoise (-16.0, 6.0, 2.0) };
    const auto audio = make (signalCase);
    const auto full = measure (audio, 48000.0);
    const auto integrated = measure (audio, 48000.0, 8192, LoudnessMeter::Mode::integratedOnly);
    const auto peaks = measure (audio, 48000.0, 8192, LoudnessMeter::Mode::integratedAndPeaks);

    EXPECT_EQ (integrated.integratedLufs, full.integratedLufs);
    EXPECT_TRUE (std::isnan (integrated.loudnessRangeLu) && std::isnan (integrated.truePeakDb) && std::isnan (integrated.samplePeakDb));
    EXPECT_EQ (peaks.integratedLufs, full.integratedLufs);
    EXPECT_EQ (peaks.truePeakDb, full.truePeakDb);
    EXPECT_EQ (peaks.samplePeakDb, full.samplePeakDb);
    EXPECT_TRUE (std::isnan (peaks.loudnessRangeLu));
    EXPECT_GT (full.loudnessRangeLu, 1.0);
}

TEST (LoudnessMeter, NonFiniteSamplesCountAsSilence)
{
    auto audio = make ({ "pink", 2, 48000.0, 5.0, pinkNoise (-12.0) });
    const auto clean = measure (audio, 48000.0);

    // Scattered where the clean samples are replaced by zeros in the copy the oracle gets.
    const float strays[] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() };

    auto cleaned = audio;

    for (int i = 0; i < 300; ++i)
    {
        audio.setSample (i % 2, 1000 + i * 701, strays[i % 3]);
        cleaned.setSample (i % 2, 1000 + i * 701, 0.0f);
    }

    const auto expected = Oracle (audio, 48000.0).figures();
    const auto actual = measure (audio, 48000.0);
    EXPECT_TRUE (std::isfinite (actual.truePeakDb) && std::isfinite (actual.samplePeakDb));
    EXPECT_NEAR (actual.integratedLufs, expected.integratedLufs, 0.01);
    expectTruePeakAbove (actual.truePeakDb, expected.truePeakDb, cleaned, 48000.0);
    EXPECT_EQ (actual.samplePeakDb, expected.samplePeakDb);
    EXPECT_NEAR (actual.integratedLufs, clean.integratedLufs, 0.05);
}

TEST (LoudnessMeter, MeasuresTheRatesLibebur128Measures)
{
    // libebur128's rates, but for those too low for the K-weighting shelf (which it takes).
    for (const auto rate : { 8000.0, 15.6, 16.0, 3363.0, 3364.0, 22050.0, 2822400.0, 2822400.4, 2822401.0, 0.0, -48000.0, 1.0e9 })
    {
        const auto whole = std::lround (rate);
        auto* state = whole > 0 ? ebur128_init (2, (unsigned long) whole, EBUR128_MODE_I) : nullptr;
        EXPECT_EQ (LoudnessMeter (2, rate, LoudnessMeter::Mode::full, 512).isValid(), state != nullptr && rate > LoudnessMeter::lowestRate) << rate;

        if (state != nullptr)
            ebur128_destroy (&state);
    }

    for (const auto rate : { std::numeric_limits<double>::quiet_NaN(), infinity })
    {
        LoudnessMeter meter (2, rate, LoudnessMeter::Mode::full, 512);
        EXPECT_FALSE (meter.isValid());
        meter.add (juce::AudioBuffer<float> (2, 512), 512);
        EXPECT_TRUE (std::isnan (meter.getFigures().integratedLufs));
    }

    // An unusual rate, measured, and as libebur128 measures it.
    const auto audio = make ({ "pink", 1, 11025.0, 12.0, pinkNoise (-20.0, 8.0, 3.0) });
    const auto expected = Oracle (audio, 11025.0).figures();
    const auto actual = measure (audio, 11025.0);
    EXPECT_NEAR (actual.integratedLufs, expected.integratedLufs, 0.01);
    EXPECT_NEAR (actual.loudnessRangeLu, expected.loudnessRangeLu, 0.01);
}

TEST (LoudnessMeter, AlbumFiguresPoolTheBlocksOfEveryMeter)
{
    // Tracks of different loudness, range, length and rate, as an album holds them.
    const SignalCase tracks[] {
        { "loud", 2, 48000.0, 20.0, denseMix() },
        { "speech", 2, 48000.0, 25.0, tones (0.08, 0.3, 0.05, 0.6, 0.6, 110.0) },
        { "steps", 2, 44100.0, 30.0, pinkNoise (-6.0, 10.0, 5.0) },
        { "short", 2, 48000.0, 0.3, sine (1000.0, 0.0) },
        { "silence", 2, 48000.0, 4.0, sine (1000.0, -infinity) },
    };

    std::vector<std::unique_ptr<LoudnessMeter>> meters;
    std::vector<std::unique_ptr<Oracle>> oracles;
    std::vector<const LoudnessMeter*> pool;
    std::vector<ebur128_state*> states;

    for (const auto& track : tracks)
    {
        const auto audio = make (track);
        meters.push_back (std::make_unique<LoudnessMeter> (2, track.sampleRate, LoudnessMeter::Mode::full, audio.getNumSamples()));
        meters.back()->add (audio, audio.getNumSamples());
        oracles.push_back (std::make_unique<Oracle> (audio, track.sampleRate));
        pool.push_back (meters.back().get());
        states.push_back (oracles.back()->state);

        SCOPED_TRACE (track.name);
        double integrated, range;
        ebur128_loudness_global_multiple (states.data(), states.size(), &integrated);
        std::vector<double> shortTerm;

        for (const auto& oracle : oracles)
            shortTerm.insert (shortTerm.end(), oracle->shortTerm.begin(), oracle->shortTerm.end());

        range = tech3342RangeOf (shortTerm);
        expectWithin (LoudnessMeter::pooledIntegratedLufs (pool), integrated, 0.01, "album loudness");
        EXPECT_NEAR (LoudnessMeter::pooledLoudnessRangeLu (pool), range, 0.01) << "album range";
    }

    // The album sits between its louder and quieter tracks (blocks more than 10 LU below the
    // album's level drop out, as they would in one long file).
    EXPECT_LT (LoudnessMeter::pooledIntegratedLufs (pool), meters[0]->getFigures().integratedLufs);
    EXPECT_GT (LoudnessMeter::pooledIntegratedLufs (pool), meters[1]->getFigures().integratedLufs);

    // Nothing above the gates; nothing to pool, or a meter that could not measure: not known.
    LoudnessMeter unmeasurable (2, 5.0, LoudnessMeter::Mode::full, 512);
    EXPECT_EQ (LoudnessMeter::pooledIntegratedLufs ({ meters[3].get(), meters[4].get() }), -infinity);
    EXPECT_TRUE (std::isnan (LoudnessMeter::pooledIntegratedLufs ({})));
    EXPECT_TRUE (std::isnan (LoudnessMeter::pooledLoudnessRangeLu ({})));
    EXPECT_TRUE (std::isnan (LoudnessMeter::pooledIntegratedLufs ({ meters[0].get(), &unmeasurable })));
}

// The interpolators pass over audio that cannot come out above the peak already held; a peak
// between the samples of a quiet-looking stretch after a louder one must still be found, wherever
// it falls against the chunks and the eight-frame vectors, for the file and for each 100 ms block.
TEST (LoudnessMeter, TruePeaksAfterALouderStretchAreStillFound)
{
    constexpr double rate = 48000.0;

    for (const auto at : { 2000, 5119, 5120, 5125, 9599, 9600, 9603, 20001 })
    {
        // A tone whose samples reach 0.8, then from `at` a few cycles at a quarter of the rate, a
        // quarter period off the samples: they read 0.71, the waveform between them 1.0.
        juce::AudioBuffer<float> audio (2, 24000);

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const auto burst = i >= at && i < at + 16;
            const auto value = burst ? std::sin (pi / 2.0 * (i - at) + pi / 4.0) : i < 1000 ? 0.8 * std::sin (2.0 * pi * 997.0 * i / rate) : 0.0;
            audio.setSample (0, i, (float) value);
            audio.setSample (1, i, (float) (0.5 * value));
        }

        const auto annex2 = LoudnessMeter::decibelsOf (annex2TruePeak (audio, rate));
        LoudnessMeter meter (2, rate, LoudnessMeter::Mode::full, 1000);
        meter.keepBlockPeaks();

        for (int start = 0; start < audio.getNumSamples(); start += 1000)
        {
            const juce::AudioBuffer<float> piece (const_cast<float* const*> (audio.getArrayOfReadPointers()), 2, start, 1000);
            meter.add (piece, 1000);
        }

        const auto figures = meter.getFigures();
        EXPECT_GT (annex2, LoudnessMeter::decibelsOf (0.9)) << at;
        EXPECT_GE (figures.truePeakDb, annex2 - floatRounding) << "burst at " << at;
        // An interpolated sample counts in the block of the frame that completes its taps, a few on.
        const auto first = at / 4800, last = (at + 16 + 32) / 4800;
        EXPECT_GE (std::max (meter.blockTruePeakDb (first), meter.blockTruePeakDb (last)), annex2 - floatRounding) << "burst at " << at << ": its block";

        if (last + 1 < meter.getNumBlocks())
        {
            EXPECT_EQ (meter.blockTruePeakDb (last + 1), -std::numeric_limits<double>::infinity()) << "silence after it";
        }
    }
}

TEST (LoudnessMeter, BothTruePeakPathsGiveTheSameBits)
{
    if (! EbuR128Meter::canUse (EbuR128Meter::InstructionSet::avx2))
        GTEST_SKIP() << "this processor has no AVX2";

    // Every interpolator at 4x and at 2x, the sharp one at 16x, with pieces that leave every
    // remainder of the eight-frame vectors.
    for (const auto rate : { 22050.0, 48000.0, 96000.0 })
    {
        const auto audio = make ({ "dense", 2, rate, 3.0, denseMix() });
        EbuR128Meter baseline (2, rate, true), avx2 (2, rate, true);
        baseline.use (EbuR128Meter::InstructionSet::baseline);
        avx2.use (EbuR128Meter::InstructionSet::avx2);

        for (int start = 0, piece = 1; start < audio.getNumSamples(); start += piece, piece = piece % 37 + 1)
        {
            const auto length = juce::jmin (piece, audio.getNumSamples() - start);
            const float* channels[] { audio.getReadPointer (0, start), audio.getReadPointer (1, start) };
            baseline.add (channels, length);
            avx2.add (channels, length);
            ASSERT_EQ (std::bit_cast<std::uint64_t> (avx2.getTruePeak()), std::bit_cast<std::uint64_t> (baseline.getTruePeak())) << rate << " at " << start;
        }

        EXPECT_GT (baseline.getTruePeak(), baseline.getSamplePeak()) << "the interpolator found nothing between the samples";
    }
}
} // namespace

namespace
{
// Pink noise at `baseDb`, raised to `burstDb` from `start` for `length` seconds.
Signal burst (double baseDb, double burstDb, double start, double length)
{
    return [=] (juce::AudioBuffer<float>& audio, double rate)
    {
        pinkNoise (0.0) (audio, rate);

        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                const auto inBurst = i >= start * rate && i < (start + length) * rate;
                audio.setSample (channel, i, audio.getSample (channel, i) * (float) std::pow (10.0, (inBurst ? burstDb : baseDb) / 20.0));
            }
    };
}

// libebur128's momentary and short-term loudness read after every 100 ms, as a meter shows them:
// the loudest of its complete windows, or, for audio shorter than one window, its reading at the end.
std::pair<double, double> ebur128Largest (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    const auto numChannels = audio.getNumChannels();
    auto* state = ebur128_init ((unsigned int) numChannels, (unsigned long) std::lround (sampleRate), EBUR128_MODE_S);
    const auto hop = (int) ((std::lround (sampleRate) + 5) / 10);
    std::vector<float> interleaved ((size_t) (numChannels * hop));
    auto momentary = -infinity, shortTerm = -infinity, lastMomentary = -infinity, lastShortTerm = -infinity;
    int hops = 0;

    for (int start = 0; start + hop <= audio.getNumSamples(); start += hop)
    {
        for (int i = 0; i < hop; ++i)
            for (int channel = 0; channel < numChannels; ++channel)
                interleaved[(size_t) (i * numChannels + channel)] = audio.getSample (channel, start + i);

        ebur128_add_frames_float (state, interleaved.data(), (size_t) hop);
        ++hops;
        ebur128_loudness_momentary (state, &lastMomentary);
        ebur128_loudness_shortterm (state, &lastShortTerm);
        momentary = hops >= 4 ? std::max (momentary, lastMomentary) : lastMomentary;
        shortTerm = hops >= 30 ? std::max (shortTerm, lastShortTerm) : lastShortTerm;
    }

    ebur128_destroy (&state);
    return { momentary, shortTerm };
}

TEST (LoudnessMeter, LargestMomentaryAndShortTermAreLibebur128sHighestReadings)
{
    const SignalCase cases[] {
        { "step_into_3s_at_m10", 2, 48000.0, 12.0, burst (-30.0, -10.0, 6.0, 3.5) },
        { "half_second_burst", 2, 44100.0, 8.0, burst (-35.0, -12.0, 3.05, 0.5) },
        { "mono_steady", 1, 48000.0, 5.0, pinkNoise (-20.0) },
        { "shorter_than_short_term", 2, 48000.0, 2.0, pinkNoise (-14.0) },
        { "shorter_than_momentary", 1, 44100.0, 0.3, pinkNoise (-14.0) },
        { "silence", 2, 48000.0, 4.0, [] (juce::AudioBuffer<float>&, double) {} },
    };

    for (const auto& signalCase : cases)
    {
        SCOPED_TRACE (signalCase.name);
        const auto audio = make (signalCase);
        const auto [momentary, shortTerm] = ebur128Largest (audio, signalCase.sampleRate);
        const auto ours = measure (audio, signalCase.sampleRate, 1000, LoudnessMeter::Mode::integratedOnly);
        expectWithin (ours.maxMomentaryLufs, momentary, 0.01, "momentary");
        expectWithin (ours.maxShortTermLufs, shortTerm, 0.01, "short-term");
    }

    // The burst is what the largest windows find: the loudest 3 s lie within it, as the blocks the
    // relative gate keeps for the integrated loudness do, 20 LU over the rest.
    const auto step = measure (make (cases[0]), 48000.0);
    EXPECT_NEAR (step.maxShortTermLufs, step.integratedLufs, 0.5);
    EXPECT_GE (step.maxMomentaryLufs, step.maxShortTermLufs);
    EXPECT_GT (step.loudnessRangeLu, 15.0);
}
} // namespace
