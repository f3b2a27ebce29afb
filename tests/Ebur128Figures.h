#pragma once

#include "render/loudness/LoudnessMeter.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

// libebur128's figures of what a state has measured, in LoudnessMeter's terms: the reference that
// the tests and the loudness benchmark hold our meter to.
inline LoudnessMeter::Figures ebur128FiguresOf (ebur128_state* state)
{
    LoudnessMeter::Figures figures;
    ebur128_loudness_global (state, &figures.integratedLufs);
    ebur128_loudness_range (state, &figures.loudnessRangeLu);
    auto truePeak = 0.0, samplePeak = 0.0;

    for (unsigned int channel = 0; channel < state->channels; ++channel)
    {
        double peak;
        ebur128_true_peak (state, channel, &peak);
        truePeak = juce::jmax (truePeak, peak);
        ebur128_sample_peak (state, channel, &peak);
        samplePeak = juce::jmax (samplePeak, peak);
    }

    figures.truePeakDb = LoudnessMeter::decibelsOf (truePeak);
    figures.samplePeakDb = LoudnessMeter::decibelsOf (samplePeak);
    return figures;
}

// EBU Tech 3342's loudness range, straight from its text, over short-term loudness values in LUFS
// taken every 100 ms: absolute gate -70 LUFS, relative gate 20 LU under the mean energy of those
// left, then the 10th to the 95th percentile, each rounded to the nearest value as libebur128 does.
inline double tech3342RangeOf (std::vector<double> shortTermLufs)
{
    const auto energyOf = [] (double lufs) { return std::pow (10.0, (lufs + 0.691) / 10.0); };
    std::erase_if (shortTermLufs, [] (double lufs) { return ! (lufs >= -70.0); });

    if (shortTermLufs.empty())
        return 0.0;

    auto sum = 0.0;

    for (const auto lufs : shortTermLufs)
        sum += energyOf (lufs);

    const auto gate = 10.0 * std::log10 (sum / (double) shortTermLufs.size()) - 0.691 - 20.0;
    std::erase_if (shortTermLufs, [gate] (double lufs) { return lufs < gate; });
    std::sort (shortTermLufs.begin(), shortTermLufs.end());

    if (shortTermLufs.empty())
        return 0.0;

    const auto count = shortTermLufs.size();
    return shortTermLufs[(size_t) ((double) (count - 1) * 0.95 + 0.5)] - shortTermLufs[(size_t) ((double) (count - 1) * 0.1 + 0.5)];
}

// libebur128's true peak of a buffer, in dBTP: the largest over its channels.
inline double libebur128TruePeakDb (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    const auto numChannels = audio.getNumChannels();
    auto* state = ebur128_init ((unsigned int) numChannels, (unsigned long) std::lround (sampleRate), EBUR128_MODE_TRUE_PEAK);
    std::vector<float> interleaved ((size_t) (numChannels * audio.getNumSamples()));

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            interleaved[(size_t) (i * numChannels + channel)] = audio.getSample (channel, i);

    ebur128_add_frames_float (state, interleaved.data(), (size_t) audio.getNumSamples());
    auto peak = 0.0;

    for (unsigned int channel = 0; channel < (unsigned int) numChannels; ++channel)
    {
        double channelPeak;
        ebur128_true_peak (state, channel, &channelPeak);
        peak = std::max (peak, channelPeak);
    }

    ebur128_destroy (&state);
    return LoudnessMeter::decibelsOf (peak);
}
