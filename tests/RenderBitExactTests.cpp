// With --bits 32f the renderer's file holds exactly what CorvaneAudioProcessor puts out when a
// host drives it in memory with the same input, settings and block length, once it is playing:
// from the first sample, not after the 1 ms its output gain glides from the default's.

#include "RenderTestFiles.h"

namespace
{
// Both sides take the same row: processInMemory sets it as plugin parameters, the test copies it
// into LimiterSettings. `name` goes into the GoogleTest case name, so it must be unique in the
// table and hold only letters, digits or underscores.
struct Settings
{
    const char* name;
    bool link;
    float mix, makeup, threshold;
};

// A new row needs a threshold low enough that every block size, channel count and rate reduces the
// gain by more than 3 dB, or the test's last expectation fails.
constexpr Settings settingsTable[] {
    { "linked", true, 100.0f, 0.0f, -6.0f },
    { "unlinked", false, 100.0f, 0.0f, -12.0f },
    { "linkedHalfMixMakeup", true, 50.0f, 4.5f, -9.0f },
    { "unlinkedHalfMix", false, 50.0f, 0.0f, -3.0f },
    { "linkedMakeup", true, 100.0f, 7.0f, -18.0f },
};

// With 1, each sample is a processBlock call of its own; 441 and 512 leave a short last block:
// 13267 frames at 44.1 kHz are 30 blocks of 441 and 37 frames over.
constexpr int blockSizes[] { 1, 441, 512 };
constexpr int channelCounts[] { 1, 2 };
constexpr double sampleRates[] { 44100.0, 96000.0 };

using Case = std::tuple<Settings, int, int, double>;

// The host's side, written out here rather than borrowed from the renderer: a processor that has
// played silence a while (which leaves its detectors at rest) before the signal starts.
juce::AudioBuffer<float> processInMemory (juce::AudioBuffer<float> signal, const Settings& settings, int blockSize, double sampleRate)
{
    CorvaneAudioProcessor processor;
    const auto set = juce::AudioChannelSet::canonicalChannelSet (signal.getNumChannels());
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    EXPECT_TRUE (processor.setBusesLayout (layout));

    const auto setParameter = [&] (const char* id, float value)
    {
        auto* parameter = processor.apvts.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    };
    setParameter ("link", settings.link ? 1.0f : 0.0f);
    setParameter ("mix", settings.mix);
    setParameter ("makeup", settings.makeup);
    setParameter ("threshold", settings.threshold);

    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
    juce::MidiBuffer midi;

    juce::AudioBuffer<float> silence (signal.getNumChannels(), blockSize);

    for (int played = 0; played < (int) (sampleRate * 0.002); played += blockSize)
    {
        silence.clear();
        processor.processBlock (silence, midi);
    }

    for (int start = 0; start < signal.getNumSamples(); start += blockSize)
    {
        juce::AudioBuffer<float> block (signal.getArrayOfWritePointers(), signal.getNumChannels(), start,
                                        juce::jmin (blockSize, signal.getNumSamples() - start));
        processor.processBlock (block, midi);
    }

    return signal;
}

class RenderBitExact : public testing::TestWithParam<Case> {};

TEST_P (RenderBitExact, FloatOutputEqualsTheProcessorInMemory)
{
    const auto& [settings, blockSize, numChannels, sampleRate] = GetParam();
    rendertest::Folder folder;

    // Bursts from quiet to far above full scale, and a length that leaves a short last block.
    const auto numSamples = (int) (sampleRate * 0.3) + 37;
    const auto input = testsignals::make (testsignals::Kind::burstsAcrossThreshold, numChannels, numSamples, sampleRate);
    rendertest::writeAudio (folder / "in.wav", input, sampleRate);

    auto options = rendertest::parse ({ "--bits", "32f", "--block", juce::String (blockSize).toRawUTF8(), "in.wav", "out.wav" });
    // Fields not set here keep their defaults, as do the parameters processInMemory leaves alone,
    // so the two sets of defaults must agree for the outputs to match.
    LimiterSettings limiter;
    limiter.link = settings.link;
    limiter.mix = settings.mix;
    limiter.makeup = settings.makeup;
    limiter.threshold = settings.threshold;

    const auto outcome = rendertest::render (folder / "in.wav", folder / "out.wav", options, limiter);
    ASSERT_TRUE (outcome.ok) << outcome.cause;

    const auto written = rendertest::readAudio (folder / "out.wav");
    ASSERT_TRUE (written.floatingPoint);
    ASSERT_EQ (written.sampleRate, sampleRate);
    ASSERT_EQ (written.audio.getNumChannels(), numChannels);
    ASSERT_EQ (written.audio.getNumSamples(), numSamples);

    const auto expected = processInMemory (input, settings, blockSize, sampleRate);

    // Bits are compared, not values: 0.0 against -0.0 fails. The size checks above must come
    // first, since memcmp reads numSamples floats from both buffers.
    for (int channel = 0; channel < numChannels; ++channel)
        ASSERT_EQ (0, std::memcmp (expected.getReadPointer (channel), written.audio.getReadPointer (channel), sizeof (float) * (size_t) numSamples))
            << "channel " << channel;

    // The case must exercise the limiter, not pass through untouched.
    EXPECT_GT (outcome.stats.largestGainReductionDb, 3.0f);
}

// Gives names such as linked_block441_stereo_44100. The rate is cast to int because to_string of a
// double adds a decimal point, which a test name may not hold.
std::string caseName (const testing::TestParamInfo<Case>& info)
{
    const auto& settings = std::get<0> (info.param);
    const auto blockSize = std::get<1> (info.param);
    const auto numChannels = std::get<2> (info.param);
    const auto sampleRate = std::get<3> (info.param);
    return std::string (settings.name) + "_block" + std::to_string (blockSize)
         + (numChannels == 1 ? "_mono_" : "_stereo_") + std::to_string ((int) sampleRate);
}

INSTANTIATE_TEST_SUITE_P (Table, RenderBitExact,
                          testing::Combine (testing::ValuesIn (settingsTable), testing::ValuesIn (blockSizes),
                                            testing::ValuesIn (channelCounts), testing::ValuesIn (sampleRates)),
                          caseName);
} // namespace
