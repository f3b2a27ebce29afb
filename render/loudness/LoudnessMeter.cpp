#include "render/loudness/LoudnessMeter.h"

#include <cmath>

LoudnessMeter::LoudnessMeter (int numChannelsIn, double sampleRate, Mode modeIn, int maxFrames)
    : numChannels (numChannelsIn), mode (modeIn)
{
    jassert (numChannels > 0 && maxFrames > 0);
    const auto flags = mode == Mode::full ? EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK
                                          : EBUR128_MODE_I;

    // The library takes whole rates, and refuses ones it cannot filter; it accepts rates too low
    // for its K-weighting shelf at 1681.97 Hz, which then lies beyond Nyquist and yields nonsense
    // (-inf or +inf LUFS below about 3.4 kHz).
    if (sampleRate > lowestRate && sampleRate <= 1.0e7)
        state = ebur128_init ((unsigned int) numChannels, (unsigned long) std::lround (sampleRate), flags);

    if (state != nullptr)
        interleaved.resize ((size_t) (numChannels * maxFrames));
}

LoudnessMeter::~LoudnessMeter()
{
    if (state != nullptr)
        ebur128_destroy (&state);
}

void LoudnessMeter::add (const juce::AudioBuffer<float>& buffer, int numFrames)
{
    if (state == nullptr || numFrames <= 0)
        return;

    jassert ((size_t) (numFrames * numChannels) <= interleaved.size());

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* samples = buffer.getReadPointer (channel);
        auto* destination = interleaved.data() + channel;

        for (int i = 0; i < numFrames; ++i)
            destination[i * numChannels] = std::isfinite (samples[i]) ? samples[i] : 0.0f;
    }

    ebur128_add_frames_float (state, interleaved.data(), (size_t) numFrames);
}

LoudnessMeter::Figures LoudnessMeter::getFigures() const
{
    Figures figures;

    if (state == nullptr)
        return figures;

    // The library gives -HUGE_VAL when no block passed the gates.
    if (double loudness; ebur128_loudness_global (state, &loudness) == EBUR128_SUCCESS)
        figures.integratedLufs = std::isfinite (loudness) ? loudness : -std::numeric_limits<double>::infinity();

    if (mode != Mode::full)
        return figures;

    if (double range; ebur128_loudness_range (state, &range) == EBUR128_SUCCESS)
        figures.loudnessRangeLu = range;

    auto truePeak = 0.0, samplePeak = 0.0;

    for (unsigned int channel = 0; channel < (unsigned int) numChannels; ++channel)
    {
        double peak;

        if (ebur128_true_peak (state, channel, &peak) == EBUR128_SUCCESS)
            truePeak = juce::jmax (truePeak, peak);

        if (ebur128_sample_peak (state, channel, &peak) == EBUR128_SUCCESS)
            samplePeak = juce::jmax (samplePeak, peak);
    }

    figures.truePeakDb = decibelsOf (truePeak);
    figures.samplePeakDb = decibelsOf (samplePeak);
    return figures;
}

double LoudnessMeter::decibelsOf (double linear)
{
    return linear > 0.0 ? 20.0 * std::log10 (linear) : -std::numeric_limits<double>::infinity();
}

namespace
{
// The library's states of valid meters, or none when any cannot measure.
std::vector<ebur128_state*> statesOf (const std::vector<const LoudnessMeter*>& meters, bool needsRange)
{
    std::vector<ebur128_state*> states;

    for (const auto* meter : meters)
    {
        if (meter == nullptr || ! meter->isValid() || (needsRange && meter->getMode() != LoudnessMeter::Mode::full))
            return {};

        states.push_back (meter->getState());
    }

    return states;
}
} // namespace

double LoudnessMeter::pooledIntegratedLufs (const std::vector<const LoudnessMeter*>& meters)
{
    auto states = statesOf (meters, false);

    if (states.empty())
        return std::numeric_limits<double>::quiet_NaN();

    if (double loudness; ebur128_loudness_global_multiple (states.data(), states.size(), &loudness) == EBUR128_SUCCESS)
        return std::isfinite (loudness) ? loudness : -std::numeric_limits<double>::infinity();

    return std::numeric_limits<double>::quiet_NaN();
}

double LoudnessMeter::pooledLoudnessRangeLu (const std::vector<const LoudnessMeter*>& meters)
{
    auto states = statesOf (meters, true);

    if (states.empty())
        return std::numeric_limits<double>::quiet_NaN();

    if (double range; ebur128_loudness_range_multiple (states.data(), states.size(), &range) == EBUR128_SUCCESS)
        return range;

    return std::numeric_limits<double>::quiet_NaN();
}
