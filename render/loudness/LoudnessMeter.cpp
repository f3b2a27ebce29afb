/*
 * Turns a stream of audio into loudness, range, peak and RMS figures by feeding one EbuR128Meter
 * and, in Mode::full, an AcxMeter beside it. The constructor settles which of the two exist, and
 * the other methods test those pointers and the mode instead of reporting errors: without a meter,
 * adding does nothing and the figures come back as NaN. add() gives both meters the same frames,
 * and the getters read whatever has accumulated so far. Block peaks and RMS windows are kept only
 * from the moment they are asked for, so ask before adding the audio they should cover.
 */
#include "render/loudness/LoudnessMeter.h"

#include <cmath>

LoudnessMeter::LoudnessMeter (int numChannelsIn, double sampleRate, Mode modeIn, int maxFrames)
    : LoudnessMeter (ChannelLayout::usual (numChannelsIn), sampleRate, modeIn, maxFrames)
{
}

LoudnessMeter::LoudnessMeter (const ChannelLayout::Types& channels, double sampleRate, Mode modeIn, int maxFrames)
    : numChannels (channels.size()), mode (modeIn)
{
    jassert (numChannels > 0 && maxFrames > 0);
    juce::ignoreUnused (maxFrames); // the meter works in chunks of its own

    // One weight per channel in stream order. An LFE keeps its entry, at 0, so the weights stay
    // lined up with the channel pointers add() passes.
    std::vector<double> weights;

    for (const auto type : channels)
        weights.push_back (weightOf (type));

    // libebur128 also accepts rates too low for the K-weighting shelf at 1681.97 Hz, which then
    // lies beyond Nyquist and yields nonsense (-inf or +inf LUFS below about 3.4 kHz).
    if (sampleRate > lowestRate && EbuR128Meter::canMeasure (sampleRate))
        meter = std::make_unique<EbuR128Meter> (weights, sampleRate, mode != Mode::integratedOnly);

    // A non-null acx therefore implies both a working meter and Mode::full, which is why later
    // code tests acx alone.
    if (meter != nullptr && mode == Mode::full)
        acx = std::make_unique<AcxMeter> (numChannels, sampleRate);
}

double LoudnessMeter::weightOf (juce::AudioChannelSet::ChannelType type) noexcept
{
    using T = juce::AudioChannelSet::ChannelType;

    switch (type)
    {
        case T::LFE: case T::LFE2:
            return 0.0;
        // Surrounds, sides and rears, above or level: +1.5 dB, as ffmpeg's ebur128 weighs every
        // channel behind the listener's shoulders.
        case T::leftSurround: case T::rightSurround: case T::centreSurround:
        case T::leftSurroundSide: case T::rightSurroundSide: case T::leftSurroundRear: case T::rightSurroundRear:
        case T::topRearLeft: case T::topRearCentre: case T::topRearRight: case T::topSideLeft: case T::topSideRight:
            // The weight applies to power, not amplitude: 10 * log10 (1.41) is about 1.49 dB.
            return 1.41;
        // The front ones, and any whose place is not known.
        default:
            return 1.0;
    }
}

void LoudnessMeter::add (const juce::AudioBuffer<float>& buffer, int numFrames)
{
    if (meter == nullptr || numFrames <= 0)
        return;

    // The meters receive bare pointers and a frame count, so the buffer's size can only be checked
    // here.
    jassert (buffer.getNumChannels() >= numChannels && buffer.getNumSamples() >= numFrames);
    meter->add (buffer.getArrayOfReadPointers(), numFrames);

    if (acx != nullptr)
        acx->add (buffer.getArrayOfReadPointers(), numFrames);
}

LoudnessMeter::Figures LoudnessMeter::getFigures() const
{
    Figures figures;

    if (meter == nullptr)
        return figures;

    figures.integratedLufs = EbuR128Meter::integratedLoudness ({ meter.get() });
    // Windows are counted in 100 ms blocks: 4 make 400 ms, 30 make 3 s.
    figures.maxMomentaryLufs = meter->largestLoudness (4);
    figures.maxShortTermLufs = meter->largestLoudness (30);

    // The peaks stay NaN in this mode, though both loudness maxima above are filled in.
    if (mode == Mode::integratedOnly)
        return figures;

    if (mode == Mode::full)
        figures.loudnessRangeLu = EbuR128Meter::loudnessRange ({ meter.get() });

    if (acx != nullptr)
    {
        const auto levels = acx->getFigures();
        figures.rmsDb = levels.rmsDb;
        figures.noiseFloorDb = levels.noiseFloorDb;
    }

    figures.truePeakDb = decibelsOf (meter->getTruePeak());
    figures.samplePeakDb = decibelsOf (meter->getSamplePeak());
    return figures;
}

double LoudnessMeter::truePeakDb() const
{
    // In Mode::integratedOnly the meter exists but was built without peak measurement, so a null
    // check alone would not do.
    if (meter == nullptr || mode == Mode::integratedOnly)
        return std::numeric_limits<double>::quiet_NaN();

    return decibelsOf (meter->getTruePeak());
}

std::vector<const EbuR128Meter*> LoudnessMeter::metersOf (const std::vector<const LoudnessMeter*>& meters, bool needsRange)
{
    // None when any cannot measure: the pooled figure is then not known.
    std::vector<const EbuR128Meter*> measured;

    for (const auto* loudnessMeter : meters)
    {
        // One unfit meter empties the whole list, so callers treat it like an empty input and
        // return NaN instead of a figure for part of the programme.
        if (loudnessMeter == nullptr || loudnessMeter->meter == nullptr || (needsRange && loudnessMeter->mode != Mode::full))
            return {};

        // Borrowed pointers: the LoudnessMeters keep ownership and must outlive the list.
        measured.push_back (loudnessMeter->meter.get());
    }

    return measured;
}

double LoudnessMeter::pooledIntegratedLufs (const std::vector<const LoudnessMeter*>& meters)
{
    const auto measured = metersOf (meters, false);
    return measured.empty() ? std::numeric_limits<double>::quiet_NaN() : EbuR128Meter::integratedLoudness (measured);
}

double LoudnessMeter::pooledLoudnessRangeLu (const std::vector<const LoudnessMeter*>& meters)
{
    const auto measured = metersOf (meters, true);
    return measured.empty() ? std::numeric_limits<double>::quiet_NaN() : EbuR128Meter::loudnessRange (measured);
}

double LoudnessMeter::decibelsOf (double linear)
{
    // An amplitude of 0.5 gives about -6.02 dB. Zero, negative and NaN inputs all fail the
    // comparison and give -infinity.
    return linear > 0.0 ? 20.0 * std::log10 (linear) : -std::numeric_limits<double>::infinity();
}

void LoudnessMeter::keepBlockPeaks()
{
    if (meter != nullptr && mode != Mode::integratedOnly)
        meter->keepSubBlockPeaks();

    // Outside the condition because it makes its own check on acx.
    keepRmsWindows();
}

void LoudnessMeter::keepRmsWindows()
{
    if (acx != nullptr)
        acx->keepHops();
}

juce::int64 LoudnessMeter::getNumBlocks() const noexcept
{
    return meter != nullptr ? meter->getNumSubBlocks() : 0;
}

namespace
{
constexpr auto notMeasured = std::numeric_limits<double>::quiet_NaN();
constexpr int momentaryBlocks = 4, shortTermBlocks = 30;
} // namespace

double LoudnessMeter::momentaryLufs (juce::int64 block) const noexcept
{
    // getNumBlocks() is 0 without a meter, so the range check also guards the dereference. With 50
    // blocks, 0 to 49 are accepted.
    return block >= 0 && block < getNumBlocks() ? meter->windowLoudness (block, momentaryBlocks) : notMeasured;
}

double LoudnessMeter::shortTermLufs (juce::int64 block) const noexcept
{
    return block >= 0 && block < getNumBlocks() ? meter->windowLoudness (block, shortTermBlocks) : notMeasured;
}

double LoudnessMeter::blockSamplePeakDb (juce::int64 block) const noexcept
{
    // Bounded by the peaks actually kept, not by getNumBlocks(), since blocks can be counted
    // without their peaks being stored.
    if (meter == nullptr || block < 0 || block >= (juce::int64) meter->getSubBlockPeaks().size())
        return notMeasured;

    return decibelsOf (meter->getSubBlockPeaks()[(size_t) block].sample);
}

double LoudnessMeter::blockTruePeakDb (juce::int64 block) const noexcept
{
    if (meter == nullptr || block < 0 || block >= (juce::int64) meter->getSubBlockPeaks().size())
        return notMeasured;

    return decibelsOf (meter->getSubBlockPeaks()[(size_t) block].truePeak);
}

double LoudnessMeter::windowRmsDb (juce::int64 block) const noexcept
{
    // The block index goes on unchanged; which blocks have a window is for AcxMeter to decide.
    return acx != nullptr ? acx->windowRmsDb (block) : notMeasured;
}
