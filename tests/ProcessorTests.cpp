// Make-up, blend, meters, parameters, buses and unsafe input, through the processor as a host drives it.

#include "ProcessorDriver.h"
#include "TestSignals.h"

#include <limits>

namespace
{
// With 480 samples to a block, each block is 10 ms of audio, so the 24000-sample signals below run
// through the processor in 50 calls.
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 480;

// Takes the signal by value, so the caller's buffer is left as it was and can serve as the
// reference afterwards. Each call builds a new processor, so no detector state passes from one run
// to the next. Parameters missing from `settings` stay at their defaults, which an empty list uses
// to get the plain limited signal.
juce::AudioBuffer<float> processed (juce::AudioBuffer<float> signal, std::initializer_list<std::pair<const char*, float>> settings)
{
    ProcessorDriver driver (sampleRate, blockSize);
    for (auto [id, value] : settings)
        driver.set (id, value);

    driver.process (signal, blockSize);
    return signal;
}

// Link, threshold and make-up all change the wet signal, so if any of it leaked into the output at
// mix 0, at least one of the eight combinations should differ from the input.
TEST (Blend, MixZeroReturnsTheInputExactlyWhateverTheOtherSettings)
{
    const auto input = testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, 24000, sampleRate);

    for (const auto link : { 0.0f, 1.0f })
        for (const auto threshold : { -30.0f, 0.0f })
            for (const auto makeup : { 0.0f, 24.0f })
                EXPECT_TRUE (testsignals::bitIdentical (processed (input, { { "link", link }, { "threshold", threshold },
                                                                            { "makeup", makeup }, { "mix", 0.0f } }),
                                                        input))
                    << "link " << link << ", threshold " << threshold << ", makeup " << makeup;
}

// The wet signal comes from a run with default settings, where make-up is 0 dB and mix is 100 %.
// It can stand in for the limiter's output in every case only because make-up and mix act after
// the limiter and never feed back into its detectors.
TEST (Blend, MakeupAndMixFollowTheFormulaOnTheLimitedSignal)
{
    const auto input = testsignals::make (testsignals::Kind::noise, 2, 24000, sampleRate);
    const auto wet = processed (input, {});

    struct Case { float makeupDb, mixPercent; };
    for (const auto c : { Case { 6.0f, 100.0f }, Case { 24.0f, 100.0f }, Case { 0.0f, 50.0f }, Case { 12.0f, 25.0f },
                          Case { 3.0f, 99.0f }, Case { 3.0f, 99.95f } })
    {
        SCOPED_TRACE (testing::Message() << "makeup " << c.makeupDb << ", mix " << c.mixPercent);
        ProcessorDriver driver (sampleRate, blockSize);
        // The expectation uses the values that `set` returns, not the ones asked for: a range may
        // round them, and the comparison below is bit for bit.
        const auto g = juce::Decibels::decibelsToGain (driver.set ("makeup", c.makeupDb));
        const auto mix = driver.set ("mix", c.mixPercent) / 100.0f;

        auto output = input;
        driver.process (output, blockSize);

        auto expected = wet;
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < expected.getNumSamples(); ++i)
            {
                // From a mix of 0.999 up the dry share is dropped, while the wet signal is still
                // scaled. So 99 % adds 0.01 of the input, but 99.95 % gives 0.9995 of the wet
                // signal and nothing else.
                const auto dry = mix < 0.999f ? (1.0f - mix) * input.getSample (channel, i) : 0.0f;
                // The grouping matters: float multiplication is not associative, so wet * (g *
                // mix) could differ in the last bit and fail the exact comparison.
                expected.setSample (channel, i, dry + (wet.getSample (channel, i) * g) * mix);
            }

        EXPECT_TRUE (testsignals::bitIdentical (output, expected));
    }
}

// A make-up of 24 dB is a factor of 10^(24/20) = 15.848932. The wet peak stays within 1, so a loud
// peak above 10 is possible only if nothing limits the signal after the gain.
TEST (Blend, MakeupIsNotClippedAfterTheLimiter)
{
    const auto wet = processed (testsignals::sine (2, 24000, sampleRate, 0.9f), {});
    const auto loud = processed (testsignals::sine (2, 24000, sampleRate, 0.9f), { { "makeup", 24.0f } });

    EXPECT_LE (testsignals::peakOf (wet), 1.0f);
    EXPECT_NEAR (testsignals::peakOf (loud), testsignals::peakOf (wet) * 15.848932f, 1.0e-3f);
    EXPECT_GT (testsignals::peakOf (loud), 10.0f);
}

TEST (Blend, SilenceStaysSilentWithEmptyMeters)
{
    ProcessorDriver driver (sampleRate, blockSize);
    juce::AudioBuffer<float> silence (2, blockSize * 4);
    // A new AudioBuffer has undefined contents, so the silence has to be written.
    silence.clear();
    driver.process (silence, blockSize);

    EXPECT_EQ (testsignals::peakOf (silence), 0.0f);
    EXPECT_EQ (driver.processor.gainReductionMeter.load(), 0.0f);
    EXPECT_EQ (driver.processor.outputMeter.load(), 0.0f);
}

// At mix 0 the output is the input, so one constant block sets both peaks at will.
struct MeterCase
{
    // The peak is linear, the threshold in dB and the mix in percent; the last two are the
    // expected meter readings from 0 to 1. Gain reduction is the input's dB above the threshold
    // divided by 24, output is (dB + 60) / 60, both clamped. A peak of 0.5 is -6.0206 dB: over a
    // threshold of -30 that is 23.9794 / 24 = 0.99914, and the output reads 53.9794 / 60.
    float inputPeak, threshold, mix, gainReduction, output;
};

// GoogleTest finds this overload by argument type and prints it for a failing case; without it the
// struct would appear as raw bytes.
void PrintTo (const MeterCase& c, std::ostream* os)
{
    *os << "input peak " << c.inputPeak << ", threshold " << c.threshold;
}

class Meters : public testing::TestWithParam<MeterCase> {};

TEST_P (Meters, FollowTheBlockPeaks)
{
    const auto& c = GetParam();
    ProcessorDriver driver (sampleRate, blockSize);
    driver.set ("threshold", c.threshold);
    driver.set ("mix", c.mix);

    juce::AudioBuffer<float> block (2, blockSize);
    block.clear();
    block.setSample (1, 100, -c.inputPeak); // the peak is a magnitude, on either channel
    // Exactly one block is processed, so the meters read afterwards belong to the block that holds
    // the peak.
    driver.process (block, blockSize);

    // The tolerance covers the rounding of the expected values in the table, such as 0.25085 for
    // 6.0206 / 24.
    EXPECT_NEAR (driver.processor.gainReductionMeter.load(), c.gainReduction, 1.0e-4f);
    EXPECT_NEAR (driver.processor.outputMeter.load(), c.output, 1.0e-4f);
}

INSTANTIATE_TEST_SUITE_P (Points, Meters, testing::Values (
    MeterCase { 1.0f, -6.0f, 0.0f, 0.25f, 1.0f },              // 0 dBFS over -6: 6 of 24 dB
    MeterCase { 1.0f, -30.0f, 0.0f, 1.0f, 1.0f },              // 30 dB over: clamped
    MeterCase { 0.5f, -30.0f, 0.0f, 0.99914f, 53.9794f / 60 }, // -6.02 dBFS
    MeterCase { 0.25f, -6.0f, 0.0f, 0.0f, 47.9588f / 60 },     // below the threshold
    MeterCase { 2.0f, 0.0f, 0.0f, 0.25085f, 1.0f },            // output above 0 dBFS
    MeterCase { 0.0009f, -30.0f, 0.0f, 0.0f, 0.0f },           // below -60 dBFS
    MeterCase { 0.0f, -30.0f, 0.0f, 0.0f, 0.0f }));            // silence

// Each way through the blend measures the peaks its own way; all must give the meters that the block's
// true input and output peaks give.
struct MeterPathCase
{
    bool link;
    float mix, makeup;
};

void PrintTo (const MeterPathCase& c, std::ostream* os)
{
    *os << "link " << (c.link ? "on" : "off") << ", mix " << c.mix << ", make-up " << c.makeup;
}

class MeterPaths : public testing::TestWithParam<MeterPathCase> {};

// The signal goes through block by block, and after each one both meters are compared exactly with
// the formula applied to peaks measured here. The arithmetic in the expectations must therefore
// keep its order and its float type, as a rounding difference would fail the test.
TEST_P (MeterPaths, AreTheFormulaOfTheBlockPeaks)
{
    const auto& c = GetParam();
    ProcessorDriver driver (sampleRate, blockSize);
    driver.set ("link", c.link ? 1.0f : 0.0f);
    driver.set ("mix", c.mix);
    driver.set ("makeup", c.makeup);
    const auto threshold = driver.set ("threshold", -12.0f);

    auto peakOf = [] (const juce::AudioBuffer<float>& block)
    {
        auto peak = 0.0f;
        for (int channel = 0; channel < block.getNumChannels(); ++channel)
            for (int i = 0; i < block.getNumSamples(); ++i)
                peak = std::max (peak, std::abs (block.getSample (channel, i)));
        return peak;
    };
    // A peak of zero has no finite logarithm, so the caller supplies the level for it. Both values
    // used below lead to a reading of 0: -120 lies under the threshold, and -60 is the bottom of
    // the output meter. Other peaks are floored at -100 dB.
    auto levelDb = [] (float peak, float silent) { return peak > 0.0f ? std::max (-100.0f, 20.0f * std::log10 (peak)) : silent; };

    auto signal = testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, blockSize * 10, sampleRate);
    // The infinity lands in the fourth block, on the left channel only, which is why the clean-up
    // loop below looks at channel 0 alone.
    signal.setSample (0, 3 * blockSize + 7, std::numeric_limits<float>::infinity()); // heard, and measured, as silence
    juce::MidiBuffer midi;

    for (int start = 0; start < signal.getNumSamples(); start += blockSize)
    {
        // The block refers to the signal's own memory, so processBlock overwrites the input. Its
        // peak has to come from a copy taken before the call.
        juce::AudioBuffer<float> block (signal.getArrayOfWritePointers(), 2, start, blockSize);
        juce::AudioBuffer<float> input;
        input.makeCopyOf (block); // a copy of a buffer that refers to other data would share it
        for (int i = 0; i < blockSize; ++i)
            if (! std::isfinite (input.getSample (0, i)))
                input.setSample (0, i, 0.0f);

        driver.processor.processBlock (block, midi);

        const auto inputLevel = levelDb (peakOf (input), -120.0f);
        // `block` now holds the output, make-up included, which may exceed full scale: a peak at
        // +6 dB would give 66 / 60 and is clamped to 1.
        const auto outputLevel = levelDb (peakOf (block), -60.0f);
        ASSERT_EQ (driver.processor.gainReductionMeter.load(), std::clamp (std::max (0.0f, inputLevel - threshold) / 24.0f, 0.0f, 1.0f))
            << "block at " << start;
        ASSERT_EQ (driver.processor.outputMeter.load(), std::clamp ((outputLevel + 60.0f) / 60.0f, 0.0f, 1.0f))
            << "block at " << start;
    }
}

INSTANTIATE_TEST_SUITE_P (BlendPaths, MeterPaths, testing::Values (
    MeterPathCase { true, 100.0f, 0.0f },   // no blend pass at all
    MeterPathCase { false, 100.0f, 0.0f },
    MeterPathCase { true, 100.0f, 6.0f },   // make-up only
    MeterPathCase { true, 99.95f, 0.0f },   // no dry copy, but scaled by the mix
    MeterPathCase { true, 50.0f, 6.0f },    // full blend
    MeterPathCase { false, 50.0f, 0.0f },
    MeterPathCase { true, 0.0f, 0.0f }));

// A plain test beside the parameterised ones: GoogleTest registers those as Points/Meters, so the
// two suite names do not clash.
TEST (Meters, EmptyBlocksLeaveThemAsTheyWere)
{
    ProcessorDriver driver (sampleRate, blockSize);
    auto loud = testsignals::sine (2, blockSize, sampleRate, 1.0f);
    driver.process (loud, blockSize);

    const auto reduction = driver.processor.gainReductionMeter.load();
    const auto output = driver.processor.outputMeter.load();
    // Both readings must be above zero first; otherwise a processor that reset its meters on an
    // empty block would pass as well.
    ASSERT_GT (reduction, 0.0f);
    ASSERT_GT (output, 0.0f);

    juce::MidiBuffer midi;
    // The two ways to be empty: channels without samples, and samples without channels.
    juce::AudioBuffer<float> noSamples (2, 0), noChannels (0, blockSize);
    driver.processor.processBlock (noSamples, midi);
    driver.processor.processBlock (noChannels, midi);

    EXPECT_EQ (driver.processor.gainReductionMeter.load(), reduction);
    EXPECT_EQ (driver.processor.outputMeter.load(), output);
}

struct ParameterCase
{
    const char* id;
    const char* name;
    float defaultValue;
    const char* label;
    // Pairs of a value in the parameter's own unit and the text a host should show for it.
    std::vector<std::pair<float, const char*>> texts;
};

void PrintTo (const ParameterCase& c, std::ostream* os) { *os << c.id; }

class Parameters : public testing::TestWithParam<ParameterCase> {};

TEST_P (Parameters, HaveTheirDefaultsLabelsAndTexts)
{
    const auto& c = GetParam();
    CorvaneAudioProcessor processor;
    auto* parameter = processor.apvts.getParameter (c.id);
    // The lookup gives null for an unknown ID, and the assertion ends the test before the pointer
    // is used.
    ASSERT_NE (parameter, nullptr);

    EXPECT_EQ (parameter->getName (64), c.name);
    EXPECT_EQ (parameter->getLabel(), c.label);
    // Nothing has been set on this new processor, so the raw value is the default.
    EXPECT_FLOAT_EQ (processor.apvts.getRawParameterValue (c.id)->load(), c.defaultValue);

    for (const auto& [value, text] : c.texts)
        EXPECT_EQ (parameter->getText (parameter->convertTo0to1 (value), 64), text) << value;
}

// The half-way values pin down the rounding of the texts, where ties go to the even neighbour:
// 100.5 shows as 100, 101.5 as 102 and 99.5 as 100. The lambda at the end names each case after
// its ID, which GoogleTest accepts because the IDs are unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P (All, Parameters, testing::Values (
    ParameterCase { "link", "Vinculo L-R", 1.0f, "", { { 1.0f, "On" }, { 0.0f, "Off" } } },
    ParameterCase { "threshold", "Umbral", -6.0f, "dB", { { -6.0f, "-6.00 dB" }, { 0.0f, "+0.00 dB" }, { -30.0f, "-30.00 dB" } } },
    ParameterCase { "release", "Release", 100.0f, "ms", { { 100.5f, "100" }, { 101.5f, "102" }, { 5.0f, "5" }, { 1000.0f, "1000" } } },
    ParameterCase { "makeup", "Ganancia", 0.0f, "dB", { { 24.0f, "+24.00 dB" }, { 0.0f, "+0.00 dB" } } },
    ParameterCase { "mix", "Mix", 100.0f, "%", { { 99.5f, "100" }, { 100.0f, "100" }, { 0.0f, "0" } } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.id); });

// getParameters lists the parameters in the order they were added, which is also their index order
// for a host, so reordering them is a visible change. The count is asserted first because the loop
// indexes up to 4.
TEST (Parameters, AreInHostOrderWithTheirRanges)
{
    CorvaneAudioProcessor processor;
    const auto& parameters = processor.getParameters();
    ASSERT_EQ (parameters.size(), 5);

    const char* ids[] { "link", "threshold", "release", "makeup", "mix" };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (dynamic_cast<juce::AudioProcessorParameterWithID*> (parameters[i])->paramID, ids[i]);

    auto range = [&] (const char* id) { return processor.apvts.getParameterRange (id); };
    EXPECT_EQ (range ("threshold").start, -30.0f);
    EXPECT_EQ (range ("threshold").end, 0.0f);
    EXPECT_EQ (range ("release").start, 5.0f);
    EXPECT_EQ (range ("release").end, 1000.0f);
    EXPECT_EQ (range ("release").interval, 0.5f);
    // A skew below 1 gives more of the control's travel to short releases: half-way along is 5 +
    // 995 * 0.5^(1/0.35), about 142 ms rather than 502.
    EXPECT_EQ (range ("release").skew, 0.35f);
    EXPECT_EQ (range ("makeup").end, 24.0f);
    EXPECT_EQ (range ("mix").end, 100.0f);
}

TEST (Identity, IsAnEffectWithoutMidiProgramsOrTail)
{
    CorvaneAudioProcessor processor;
    EXPECT_EQ (processor.getName(), "Corvane");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "");
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ (processor.getTotalNumOutputChannels(), 2);

    // The factory returns a raw pointer that the caller owns, so the unique_ptr is what deletes
    // the processor.
    std::unique_ptr<juce::AudioProcessor> fromFactory (createPluginFilter());
    EXPECT_NE (dynamic_cast<CorvaneAudioProcessor*> (fromFactory.get()), nullptr);
}

struct LayoutCase
{
    juce::AudioChannelSet input, output;
    bool supported;
};

// One processor goes through all the cases, so each change of layout starts from the last one
// accepted. Mono and stereo may be mixed freely and either side may be disabled; a third channel
// on either side is enough for a refusal.
TEST (Buses, AcceptUpToTwoChannelsOnEachSide)
{
    using Set = juce::AudioChannelSet;
    CorvaneAudioProcessor processor;

    for (const auto& c : { LayoutCase { Set::mono(), Set::mono(), true },
                           LayoutCase { Set::stereo(), Set::stereo(), true },
                           LayoutCase { Set::mono(), Set::stereo(), true },
                           LayoutCase { Set::stereo(), Set::mono(), true },
                           LayoutCase { Set::disabled(), Set::stereo(), true },
                           LayoutCase { Set::stereo(), Set::disabled(), true },
                           LayoutCase { Set::createLCR(), Set::stereo(), false },
                           LayoutCase { Set::stereo(), Set::createLCR(), false },
                           LayoutCase { Set::quadraphonic(), Set::quadraphonic(), false },
                           LayoutCase { Set::stereo(), Set::create5point1(), false } })
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.input);
        layout.outputBuses.add (c.output);

        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.supported)
            << c.input.getDescription() << " in, " << c.output.getDescription() << " out";
        // Beyond the query above, this tries to apply the layout, and its result must agree.
        EXPECT_EQ (processor.setBusesLayout (layout), c.supported);
    }

    juce::AudioProcessor::BusesLayout noInputBus;
    noInputBus.outputBuses.add (juce::AudioChannelSet::stereo());
    // Having no input bus differs from having a disabled one. checkBusesLayoutSupported refuses a
    // layout whose number of buses differs from the processor's, so the processor's own rule is
    // asked directly.
    EXPECT_TRUE (processor.isBusesLayoutSupported (noInputBus));
}

// A NaN or infinity counts as silence: it neither poisons the detectors nor reaches the output.
TEST (UnsafeInput, NonFiniteSamplesCountAsSilence)
{
    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
    constexpr auto inf = std::numeric_limits<float>::infinity();

    for (const auto link : { 1.0f, 0.0f })
        for (const auto mix : { 100.0f, 50.0f })
            for (const auto bad : { nan, inf, -inf })
            {
                SCOPED_TRACE (testing::Message() << "link " << link << ", mix " << mix << ", input " << bad);
                // The list is a named variable because both runs use it. Initialising it straight
                // from the braces keeps its elements alive as long as the name; an
                // initializer_list does not own them.
                const std::initializer_list<std::pair<const char*, float>> settings { { "link", link }, { "mix", mix } };
                auto clean = testsignals::sine (2, blockSize * 20, sampleRate, 0.8f);
                // The reference itself holds a zero where the bad sample will go, so the two runs
                // must agree bit for bit and not just closely.
                clean.setSample (0, blockSize * 3 + 7, 0.0f);
                auto poisoned = clean;
                poisoned.setSample (0, blockSize * 3 + 7, bad);

                const auto output = processed (poisoned, settings);
                EXPECT_TRUE (testsignals::bitIdentical (output, processed (clean, settings)));

                for (int i = 0; i < output.getNumSamples(); ++i)
                    ASSERT_LE (std::abs (output.getSample (0, i)), 1.0f) << i;
            }
}

TEST (UnsafeInput, ExtremeFiniteInputStaysFinite)
{
    // The largest finite values are ordinary input: mix 0 returns them as they are.
    juce::AudioBuffer<float> extremes (2, blockSize * 2);
    extremes.clear();
    extremes.setSample (1, 5, std::numeric_limits<float>::max());
    extremes.setSample (1, 6, -std::numeric_limits<float>::max());
    // Exact equality also shows that the infinity check does not catch values at the very edge of
    // the finite range.
    EXPECT_TRUE (testsignals::bitIdentical (processed (extremes, { { "mix", 0.0f } }), extremes));

    // Denormals are flushed for the whole block, dry path included: they come out as silence.
    auto denormals = testsignals::sine (2, blockSize * 40, sampleRate, 1.0e-39f);
    // The smallest normal float is about 1.18e-38, so a sine with a peak of 1e-39 has no normal
    // sample in it. This makes denormals the exception to mix 0 returning its input exactly.
    for (const auto mix : { 0.0f, 50.0f, 100.0f })
        EXPECT_EQ (testsignals::peakOf (processed (denormals, { { "mix", mix } })), 0.0f) << mix;
}

TEST (BlockSize, BlocksLongerThanPreparedAreProcessedInFull)
{
    const auto input = testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, 8192, sampleRate);

    // Both processors receive the whole signal in a single call, but `small` was prepared for 64
    // samples, 128 times fewer than it gets. At mix 50 the dry signal is needed too, so both paths
    // must cover the full length and give the same bits as the processor prepared for it.
    ProcessorDriver small (sampleRate, 64), large (sampleRate, 8192);
    small.set ("mix", 50.0f);
    large.set ("mix", 50.0f);

    auto viaSmall = input, viaLarge = input;
    small.process (viaSmall, 8192);
    large.process (viaLarge, 8192);

    EXPECT_TRUE (testsignals::bitIdentical (viaSmall, viaLarge));
}
} // namespace
