// A delivery's true-peak ceiling as its recipients read it: files rendered to a rule through
// FileRenderer, the output read back through the renderer's own reader (decoded, for MP3 and Opus),
// and its true peak measured by BS.1770-4 Annex 2 (written straight from its table, in
// Annex2TruePeak.h) and by libebur128. Every one must be at or under the ceiling, and our meter,
// on which the ceiling is enforced, at or above both. ffmpeg's reading of the same deliveries is
// in BENCHMARKS.md (scripts/bench-render.sh, TRUE_PEAK_ONLY=1): the tests do not depend on it.
//
// The material is what a limiter makes hard to meter: bright masters clipped at full scale, whose
// tops hold content up to Nyquist, and voice-like noise under a deep tremolo.

#include "Annex2TruePeak.h"
#include "Ebur128Figures.h"
#include "RenderTestFiles.h"
#include "ShapedSignals.h"
#include "render/files/InputAudio.h"

#include <cmath>

namespace
{
enum class Material
{
    voice,        // mono pink noise at 0.3 under a 3 Hz tremolo of 90 % depth, as sox's `tremolo 3 90`
    brightMaster  // stereo: a quiet bed of pink noise, and a hit every half second, bright and clipped
};

juce::AudioBuffer<float> make (Material material, double rate, double seconds)
{
    constexpr auto pi = juce::MathConstants<double>::pi;
    const auto numChannels = material == Material::voice ? 1 : 2;
    juce::AudioBuffer<float> audio (numChannels, (int) std::lround (rate * seconds));
    juce::Random random (1770);

    for (int channel = 0; channel < numChannels; ++channel)
    {
        shapedsignals::KellettPinkNoise pink;
        auto previous = 0.0;

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const auto t = i / rate;
            const auto noise = pink.next (random);
            double value;

            if (material == Material::voice)
            {
                value = 0.3 * noise * (1.0 - 0.45 * (1.0 + std::sin (2.0 * pi * 3.0 * t)));
            }
            else
            {
                // White noise hits decaying over 30 ms, louder on every other beat and louder
                // still on the bar, well past full scale; their first difference added brightens
                // them, and the clip at full scale puts content up to Nyquist in their tops.
                const auto beat = (int) (t / 0.5);
                const auto sinceBeat = t - beat * 0.5;
                const auto level = (beat % 2 == 0 ? 2.5 : 1.2) * (beat % 4 == 0 ? 1.5 : 1.0);
                const auto hit = sinceBeat < 0.12 ? level * std::exp (-sinceBeat / 0.03) * (random.nextDouble() * 2.0 - 1.0) : 0.0;
                const auto x = 0.3 * noise + hit;
                value = juce::jlimit (-1.0, 1.0, x + 0.8 * (x - previous));
                previous = x;
            }

            audio.setSample (channel, i, (float) value);
        }
    }

    // The master fades in and out over 5 ms, as a mastered file does (an abrupt first sample
    // reads differently on every meter: each starts its filter on its own assumption).
    if (material == Material::brightMaster)
    {
        const auto fade = (int) (rate * 0.005);

        for (int i = 0; i < fade; ++i)
        {
            audio.applyGain (i, 1, (float) i / (float) fade);
            audio.applyGain (audio.getNumSamples() - 1 - i, 1, (float) i / (float) fade);
        }
    }

    audio.applyGain (0.98f);
    return audio;
}

struct DeliveryCase
{
    const char* name;
    Material material;
    double inputRate;
    int inputBits;
    const char* output;
    std::vector<const char*> arguments; // besides the input and output names
    double targetLufs, ceilingDb;
};

const DeliveryCase deliveryCases[] {
    { "voice_podcast_48k_wav", Material::voice, 48000.0, 16, "out.wav", { "--delivery", "podcast" }, -16.0, -1.0 },
    { "bright_master_streaming_44k1_flac", Material::brightMaster, 44100.0, 24, "out.flac", { "--delivery", "streaming" }, -14.0, -1.0 },
    { "bright_master_streaming_48k_wav", Material::brightMaster, 48000.0, 24, "out.wav", { "--delivery", "streaming" }, -14.0, -1.0 },
    { "bright_master_streaming_22k05_wav", Material::brightMaster, 22050.0, 16, "out.wav", { "--delivery", "streaming" }, -14.0, -1.0 },
    { "bright_master_streaming_96k_wav", Material::brightMaster, 96000.0, 24, "out.wav", { "--delivery", "streaming" }, -14.0, -1.0 },
    { "bright_master_88k2_wav", Material::brightMaster, 88200.0, 24, "out.wav", { "--target-lufs", "-12", "--max-true-peak", "-2" }, -12.0, -2.0 },
    // Louder than a gain alone reaches under the ceiling: the delivery limiter holds it, at every rate.
    { "bright_master_loud_8k_wav", Material::brightMaster, 8000.0, 16, "out.wav", { "--target-lufs", "-10", "--max-true-peak", "-1" }, -10.0, -1.0 },
    { "bright_master_loud_44k1_flac", Material::brightMaster, 44100.0, 24, "out.flac", { "--target-lufs", "-10", "--max-true-peak", "-1" }, -10.0, -1.0 },
    { "bright_master_loud_48k_wav", Material::brightMaster, 48000.0, 16, "out.wav", { "--target-lufs", "-10", "--max-true-peak", "-1" }, -10.0, -1.0 },
    { "bright_master_loud_96k_wav", Material::brightMaster, 96000.0, 24, "out.wav", { "--target-lufs", "-10", "--max-true-peak", "-1" }, -10.0, -1.0 },
    { "voice_loud_192k_wav", Material::voice, 192000.0, 24, "out.wav", { "--target-lufs", "-10", "--max-true-peak", "-1" }, -10.0, -1.0 },
    { "bright_master_loud_96k_to_44k1_flac", Material::brightMaster, 96000.0, 24, "out.flac", { "--target-lufs", "-10", "--max-true-peak", "-1", "--rate", "44100" }, -10.0, -1.0 },
    { "bright_master_loud_44k1_to_8k_wav", Material::brightMaster, 44100.0, 24, "out.wav", { "--target-lufs", "-10", "--max-true-peak", "-1", "--rate", "8000", "--bits", "16" }, -10.0, -1.0 },
    // Resampled, as floats and as integers: the integers' search passes must not be blinded by clipping.
    { "bright_master_48k_to_44k1_flac", Material::brightMaster, 48000.0, 24, "out.flac", { "--delivery", "streaming", "--rate", "44100" }, -14.0, -1.0 },
    { "bright_master_44k1_to_48k_16bit_wav", Material::brightMaster, 44100.0, 24, "out.wav", { "--delivery", "streaming", "--rate", "48000", "--bits", "16" }, -14.0, -1.0 },
    { "bright_master_48k_to_44k1_float_wav", Material::brightMaster, 48000.0, 24, "out.wav", { "--delivery", "streaming", "--rate", "44100", "--bits", "32f" }, -14.0, -1.0 },
    { "bright_master_44k1_to_96k_float_wav", Material::brightMaster, 44100.0, 24, "out.wav", { "--delivery", "streaming", "--rate", "96000", "--bits", "32f" }, -14.0, -1.0 },
    { "voice_podcast_44k1_mp3", Material::voice, 44100.0, 16, "out.mp3", { "--delivery", "podcast" }, -16.0, -1.0 },
    { "voice_podcast_48k_mp3", Material::voice, 48000.0, 16, "out.mp3", { "--delivery", "podcast" }, -16.0, -1.0 },
    { "bright_master_streaming_44k1_mp3_320", Material::brightMaster, 44100.0, 24, "out.mp3", { "--delivery", "streaming", "--bitrate", "320" }, -14.0, -1.0 },
    // Opus is measured as players decode it, at 48 kHz, whatever rate it was coded at.
    { "voice_podcast_16k_opus", Material::voice, 16000.0, 16, "out.opus", { "--delivery", "podcast" }, -16.0, -1.0 },
    { "voice_streaming_48k_opus", Material::voice, 48000.0, 16, "out.opus", { "--delivery", "streaming" }, -14.0, -1.0 },
    { "bright_master_streaming_44k1_mp3_192", Material::brightMaster, 44100.0, 24, "out.mp3", { "--delivery", "streaming", "--bitrate", "192" }, -14.0, -1.0 },
    { "bright_master_streaming_48k_opus_128", Material::brightMaster, 48000.0, 24, "out.opus", { "--delivery", "streaming", "--bitrate", "128" }, -14.0, -1.0 },
    { "bright_master_streaming_48k_opus_256", Material::brightMaster, 48000.0, 24, "out.opus", { "--delivery", "streaming", "--bitrate", "256" }, -14.0, -1.0 },
};

// The output as the renderer reads files: MP3 and Opus decoded.
juce::AudioBuffer<float> readThroughRenderer (const juce::File& file, double& sampleRate)
{
    juce::String error;
    auto input = InputAudio::open (std::make_unique<juce::FileInputStream> (file), error);

    if (input == nullptr)
    {
        ADD_FAILURE() << file.getFileName() << ": " << error;
        return {};
    }

    juce::AudioBuffer<float> audio (input->getNumChannels(), (int) input->getLength());
    EXPECT_TRUE (input->read (audio, audio.getNumSamples(), 0, error)) << error;
    sampleRate = input->getSampleRate();
    return audio;
}

class DeliveryTruePeak : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P (DeliveryTruePeak, EveryMeterReadsTheDeliveryAtOrUnderItsCeiling)
{
    const auto& testCase = GetParam();
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "in.wav", make (testCase.material, testCase.inputRate, 8.0), testCase.inputRate,
                            testCase.inputBits, false);

    juce::StringArray arguments (testCase.arguments.data(), (int) testCase.arguments.size());
    arguments.addArray (juce::StringArray ("in.wav", testCase.output));
    const auto outcome = rendertest::render (folder / "in.wav", folder / testCase.output, rendertest::parse (arguments));
    ASSERT_TRUE (outcome.ok) << outcome.cause;

    auto rate = 0.0;
    const auto written = readThroughRenderer (folder / testCase.output, rate);
    ASSERT_GT (written.getNumSamples(), 0);

    LoudnessMeter meter (written.getNumChannels(), rate, LoudnessMeter::Mode::integratedAndPeaks, written.getNumSamples());
    meter.add (written, written.getNumSamples());
    const auto ours = meter.getFigures().truePeakDb;
    const auto annex2 = LoudnessMeter::decibelsOf (annex2TruePeak (written, rate));
    const auto libebur128 = libebur128TruePeakDb (written, rate);

    // The readings, for the table in BENCHMARKS.md.
    std::printf ("  %-38s %6.0f Hz  ceiling %5.1f  ours %6.3f  Annex 2 %6.3f  libebur128 %6.3f  dBTP\n", testCase.name, rate,
                 testCase.ceilingDb, ours, annex2, libebur128);

    EXPECT_LE (ours, testCase.ceilingDb);
    // A lossy file's peaks move with each encoding: its aim is corrected on a miss, not to the last
    // tenth; Opus's move most, and a corrected render can land well inside.
    const auto output = juce::String (testCase.output);
    // A file whose peaks a gain alone brings under the ceiling is not limited; one that is limited
    // is limited up to the ceiling, not further: the limiter's own aim a hair under it, and its
    // gain's smoothing between crests resampled to 96 kHz a tenth more.
    const auto slack = output.endsWith (".opus") ? 1.5 : output.endsWith (".mp3") ? 1.0 : 0.2;

    if (outcome.stats.limiting.limited())
    {
        EXPECT_GT (ours, testCase.ceilingDb - slack) << "limited further than the ceiling asks";
    }
    EXPECT_LE (annex2, testCase.ceilingDb);
    EXPECT_LE (libebur128, testCase.ceilingDb);

    // Ours computes in float what the references compute in double: a hundred-thousandth of a dB.
    EXPECT_GE (ours, annex2 - 1.0e-5);
    EXPECT_GE (ours, libebur128 - 1.0e-5);

    // The ceiling was not kept by giving up the target.
    EXPECT_NEAR (meter.getFigures().integratedLufs, testCase.targetLufs, 0.1);
}

INSTANTIATE_TEST_SUITE_P (Deliveries, DeliveryTruePeak, ::testing::ValuesIn (deliveryCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });
} // namespace
