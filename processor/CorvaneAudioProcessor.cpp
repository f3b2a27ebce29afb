/*
 * Limits up to two channels of audio in place, blends the result with a dry copy, and saves and
 * restores the settings behind it. A non-empty block goes through a fixed order: repair and input
 * peak, dry copy, limiting, make-up and blend, meters. The stages share the limiter's state and
 * the dry buffer, which prepareToPlay sizes before playback starts. Settings reach the audio
 * thread as atomics owned by the parameter tree, and the two meter values leave it the same way.
 */
#include "processor/CorvaneAudioProcessor.h"

#include "editor/CorvaneAudioEditor.h"
#include "processor/StateBlobReader.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
// The unused int is the maximum text length JUCE passes. The unit is part of the text: -6 gives
// "-6.00 dB".
juce::String decibelText (float value, int)
{
    return juce::Decibels::toString (value, 2);
}

// Rounds the displayed text only; a mix of 49.7 shows as "50" while the parameter keeps 49.7.
juce::String integerText (float value, int)
{
    return juce::String (juce::roundToInt (value));
}

std::unique_ptr<juce::AudioParameterFloat> makeFloatParameter (const char* id, const char* name,
                                                               juce::NormalisableRange<float> range, float defaultValue,
                                                               const char* label, juce::String (*toText) (float, int))
{
    return std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { id, 0 }, name, range, defaultValue,
                                                        juce::AudioParameterFloatAttributes()
                                                            .withLabel (label)
                                                            .withStringFromValueFunction (toText));
}

// The id must be one that createParameterLayout adds. The reference points into the tree's own
// storage, so it stays current as the parameter moves and must not outlive the tree.
std::atomic<float>& rawValue (juce::AudioProcessorValueTreeState& state, const char* id)
{
    auto* value = state.getRawParameterValue (id);
    jassert (value != nullptr);
    return *value;
}

float peakOf (const juce::AudioBuffer<float>& buffer, int numChannels)
{
    auto peak = 0.0f;

    for (int channel = 0; channel < numChannels; ++channel)
        peak = juce::jmax (peak, buffer.getMagnitude (channel, 0, buffer.getNumSamples()));

    return peak;
}

// The silent level is for a peak of exactly zero; any other peak is floored at -100 dB. A peak of
// 0.5 gives about -6.02 dB, and 0.000001 gives -100 rather than -120.
float levelDb (float peak, float silentLevelDb)
{
    return peak > 0.0f ? juce::jmax (-100.0f, 20.0f * std::log10 (peak)) : silentLevelDb;
}

// The largest magnitude as a bit pattern: for non-negative floats the integer order is the numeric
// order, and an integer maximum vectorises where a float one does not.
std::uint32_t magnitudeBitsOf (float sample) noexcept
{
    // Copying the bytes reads the bits without breaking the aliasing rules. The mask drops the
    // sign, so -1.0 and 1.0 both give 0x3f800000.
    std::uint32_t bits;
    std::memcpy (&bits, &sample, sizeof (bits));
    return bits & 0x7fffffffu;
}

float floatFromBits (std::uint32_t bits) noexcept
{
    float value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

// A NaN or infinity would poison the detectors for good; the limiter hears it as silence.
// Returns the input peak over the channels, measured in the same pass.
float silenceNonFiniteSamplesAndMeasurePeak (juce::AudioBuffer<float>& buffer, int numChannels) noexcept
{
    // A buffer flagged as cleared holds only zeros, so there is nothing to repair and the peak is
    // known.
    if (buffer.hasBeenCleared())
        return 0.0f;

    const auto numSamples = buffer.getNumSamples();
    auto peak = 0.0f;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* samples = buffer.getReadPointer (channel);

        // Only NaN and infinity have all exponent bits set; the repair pass runs only for the rare
        // block that needs it.
        constexpr std::uint32_t exponentBits = 0x7f800000u;
        std::uint32_t nonFinite = 0, largestMagnitude = 0;

        for (int i = 0; i < numSamples; ++i)
        {
            const auto magnitude = magnitudeBitsOf (samples[i]);
            // Collected without a branch to keep the loop vectorisable. The largest finite float
            // is 0x7f7fffff, just below the limit, while either infinity masks to exactly
            // 0x7f800000.
            nonFinite |= (std::uint32_t) (magnitude >= exponentBits);
            largestMagnitude = juce::jmax (largestMagnitude, magnitude);
        }

        if (nonFinite != 0)
        {
            auto* writable = buffer.getWritePointer (channel);

            for (int i = 0; i < numSamples; ++i)
                if (! std::isfinite (writable[i]))
                    writable[i] = 0.0f;

            // The maximum from the first loop is useless here, since a NaN or infinity outranks
            // every finite pattern, so the repaired channel is measured again.
            peak = juce::jmax (peak, buffer.getMagnitude (channel, 0, numSamples));
        }
        else
        {
            peak = juce::jmax (peak, floatFromBits (largestMagnitude));
        }
    }

    return peak;
}
} // namespace

// The tree has to be built before the references taken from it; the header's declaration order
// ensures that, not the order written here.
CorvaneAudioProcessor::CorvaneAudioProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "PARAMETERS", createParameterLayout()),
      linkValue (rawValue (apvts, "link")),
      thresholdValue (rawValue (apvts, "threshold")),
      releaseValue (rawValue (apvts, "release")),
      makeupValue (rawValue (apvts, "makeup")),
      mixValue (rawValue (apvts, "mix"))
{
}

CorvaneAudioProcessor::~CorvaneAudioProcessor() = default;

// The ids tie three places together: these entries, the constructor's lookups and the saved state.
// Renaming one breaks the lookup and leaves its entry in older states unrecognised.
juce::AudioProcessorValueTreeState::ParameterLayout CorvaneAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "link", 0 }, "Vinculo L-R", true));
    layout.add (makeFloatParameter ("threshold", "Umbral", { -30.0f, 0.0f, 0.0f, 1.0f }, -6.0f, "dB", decibelText));
    // Steps of 0.5 ms, with a skew below 1 that gives short times more of the travel: the halfway
    // position is about 142 ms, not 502.
    layout.add (makeFloatParameter ("release", "Release", { 5.0f, 1000.0f, 0.5f, 0.35f }, 100.0f, "ms", integerText));
    layout.add (makeFloatParameter ("makeup", "Ganancia", { 0.0f, 24.0f, 0.0f, 1.0f }, 0.0f, "dB", decibelText));
    layout.add (makeFloatParameter ("mix", "Mix", { 0.0f, 100.0f, 0.0f, 1.0f }, 100.0f, "%", integerText));

    return layout;
}

const juce::String CorvaneAudioProcessor::getName() const { return "Corvane"; }
bool CorvaneAudioProcessor::acceptsMidi() const { return false; }
bool CorvaneAudioProcessor::producesMidi() const { return false; }
double CorvaneAudioProcessor::getTailLengthSeconds() const { return 0.0; }

bool CorvaneAudioProcessor::hasEditor() const { return true; }

juce::AudioProcessorEditor* CorvaneAudioProcessor::createEditor()
{
    return new CorvaneAudioEditor (*this);
}

int CorvaneAudioProcessor::getNumPrograms() { return 1; }
int CorvaneAudioProcessor::getCurrentProgram() { return 0; }
void CorvaneAudioProcessor::setCurrentProgram (int) {}
const juce::String CorvaneAudioProcessor::getProgramName (int) { return {}; }
void CorvaneAudioProcessor::changeProgramName (int, const juce::String&) {}

bool CorvaneAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // The limiter keeps detector states for two channels; mono, stereo and disabled buses all fit.
    return layouts.getMainInputChannels() <= 2 && layouts.getMainOutputChannels() <= 2;
}

bool CorvaneAudioProcessor::canApplyBusesLayout (const BusesLayout& layouts) const
{
    return isBusesLayoutSupported (layouts);
}

// The blob carries the magic number and length that StateBlobReader checks before it parses the
// text.
void CorvaneAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = apvts.state.createXml())
        copyXmlToBinary (*xml, destData);
}

// A blob the reader rejects leaves the current settings untouched.
void CorvaneAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    auto state = StateBlobReader::read (data, sizeInBytes, apvts.state.getType());

    if (! state.isValid())
        return;

    // A blob with no usable entry at all is ignored like any other bad blob.
    auto usableEntries = 0;

    // An entry counts only with both a value and a known id. One such entry is enough for the
    // whole tree to be taken over, unknown entries included.
    for (const auto& child : state)
        if (child.hasProperty ("value") && apvts.getParameter (child.getProperty ("id").toString()) != nullptr)
            ++usableEntries;

    if (usableEntries > 0)
        apvts.replaceState (state);
}

void CorvaneAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    // A negative block size becomes 0 before the cast; -1 would otherwise turn into 4294967295.
    // Two channels are prepared whatever the bus layout.
    limiter.prepare ({ sampleRate, (juce::uint32) juce::jmax (0, samplesPerBlock), 2 });
    dryBuffer.setSize (2, juce::jmax (0, samplesPerBlock));
}

void CorvaneAudioProcessor::releaseResources() {}

void CorvaneAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const auto numSamples = buffer.getNumSamples();
    // Channels past the second are left as they came.
    const auto numChannels = juce::jmin (buffer.getNumChannels(), 2);

    // The meters keep their previous values after an empty block.
    if (numSamples == 0 || numChannels == 0)
        return;

    // Each parameter is loaded once, so one setting holds for the whole block even if the host
    // moves it meanwhile.
    const auto threshold = thresholdValue.load();
    const auto release = releaseValue.load();
    const auto makeupGain = juce::Decibels::decibelsToGain (makeupValue.load());
    const auto linked = linkValue.load() > 0.5f;
    auto mix = mixValue.load() / 100.0f;

    // Re-applying an unchanged setting would recompute the same coefficients, so only changes are applied.
    if (! juce::exactlyEqual (threshold, appliedThreshold))
        limiter.setThreshold (appliedThreshold = threshold);

    if (! juce::exactlyEqual (release, appliedRelease))
        limiter.setRelease (appliedRelease = release);

    juce::ScopedNoDenormals noDenormals;

    // Has to precede the dry copy as well as the limiter, or a NaN would reach the output through
    // the dry share.
    const auto inputPeak = silenceNonFiniteSamplesAndMeasurePeak (buffer, numChannels);

    // Without room for the dry copy the block goes out fully limited, never unlimited.
    if (mix < 0.999f && ! prepareDryBuffer (numSamples))
        mix = 1.0f;

    // Evaluated after the fallback above, which may have raised the mix to 1.
    const auto keepDry = mix < 0.999f;

    if (keepDry)
    {
        for (int channel = 0; channel < numChannels; ++channel)
        {
            // The dry buffer still holds an earlier block, so silence has to be written into it
            // too.
            if (buffer.hasBeenCleared())
                juce::FloatVectorOperations::clear (dryBuffer.getWritePointer (channel), numSamples);
            else
                juce::FloatVectorOperations::copy (dryBuffer.getWritePointer (channel), buffer.getReadPointer (channel), numSamples);
        }
    }

    if (linked)
    {
        auto block = juce::dsp::AudioBlock<float> (buffer).getSubsetChannelBlock (0, (size_t) numChannels);
        limiter.process (juce::dsp::ProcessContextReplacing<float> (block));
    }
    else
    {
        limitChannelsInTurn (buffer, numChannels);
    }

    const auto outputPeak = applyMakeupAndBlend (buffer, numChannels, makeupGain, mix);

    const auto inputLevel = levelDb (inputPeak, -120.0f);
    const auto outputLevel = levelDb (outputPeak, -60.0f);

    // Derived from the input peak's excess over the threshold, with 24 dB as full scale: a peak of
    // 0 dB against a threshold of -6 dB gives 6 / 24 = 0.25.
    gainReductionMeter.store (juce::jlimit (0.0f, 1.0f, juce::jmax (0.0f, inputLevel - threshold) / 24.0f));
    // Maps -60..0 dB to 0..1, so a peak of 0.5 reads about 0.9 and silence exactly 0.
    outputMeter.store (juce::jlimit (0.0f, 1.0f, (outputLevel + 60.0f) / 60.0f));
}

// Returns the output peak, measured in the same pass where there is one.
float CorvaneAudioProcessor::applyMakeupAndBlend (juce::AudioBuffer<float>& buffer, int numChannels,
                                                  float makeupGain, float mix) noexcept
{
    const auto numSamples = buffer.getNumSamples();

    // Make-up of 0 dB is a gain of exactly 1, so at full mix the samples are already final and
    // only need measuring.
    if (juce::exactlyEqual (makeupGain, 1.0f) && juce::exactlyEqual (mix, 1.0f))
        return peakOf (buffer, numChannels);

    // At 0.999 or more there is no dry copy, and the dry term counts as zero.
    const auto keepDry = mix < 0.999f;
    const auto dryShare = 1.0f - mix;
    std::uint32_t largestMagnitude = 0;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);

        // The 0.999 limit must match the one in processBlock, or this would blend in a dry buffer
        // that was not filled for this block.
        if (keepDry)
        {
            const auto* dry = dryBuffer.getReadPointer (channel);

            for (int i = 0; i < numSamples; ++i)
            {
                // Make-up acts on the limited share alone. With mix 0.25, gain 2, dry 0.8 and
                // limited 0.4, the result is 0.75 * 0.8 + 0.8 * 0.25 = 0.8.
                samples[i] = dryShare * dry[i] + (samples[i] * makeupGain) * mix;
                largestMagnitude = juce::jmax (largestMagnitude, magnitudeBitsOf (samples[i]));
            }
        }
        else
        {
            for (int i = 0; i < numSamples; ++i)
            {
                samples[i] = (samples[i] * makeupGain) * mix;
                largestMagnitude = juce::jmax (largestMagnitude, magnitudeBitsOf (samples[i]));
            }
        }
    }

    return floatFromBits (largestMagnitude);
}

// Unlinked, both channels share detector index 0 of each stage, one channel after the other.
void CorvaneAudioProcessor::limitChannelsInTurn (juce::AudioBuffer<float>& buffer, int numChannels) noexcept
{
    const auto numSamples = buffer.getNumSamples();

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel);

        // Stage 2 runs one sample behind stage 1, so the two detector chains overlap.
        for (int i = 0; i < numSamples; ++i)
            samples[i] = limiter.secondStage.processSample (0, limiter.firstStage.processSample (0, samples[i]));

        if (limiter.outputGain.isSmoothing())
        {
            for (int i = 0; i < numSamples; ++i)
                samples[i] *= limiter.outputGain.getNextValue();
        }
        else
        {
            // Once the gain has settled, one factor serves the whole channel.
            juce::FloatVectorOperations::multiply (samples, limiter.outputGain.getTargetValue(), numSamples);
        }

        // Hard ceiling at full scale, applied before make-up, which can lift the signal above it
        // again.
        juce::FloatVectorOperations::clip (samples, samples, -1.0f, 1.0f, numSamples);
    }
}

bool CorvaneAudioProcessor::prepareDryBuffer (int numSamples) noexcept
{
    if (numSamples <= dryBuffer.getNumSamples())
        return true;

    // Only a host that breaks its promised block size gets here.
    try
    {
        // The old contents are not kept, because processBlock overwrites them straight away.
        dryBuffer.setSize (2, numSamples, false, false, true);
        return true;
    }
    catch (...)
    {
        // An exception must not leave a noexcept function, as that would end the process; false
        // makes processBlock drop the dry share instead.
        return false;
    }
}

// The entry point JUCE's plug-in wrappers call for each new instance; the caller owns the result.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new CorvaneAudioProcessor();
}
