#pragma once

#include "render/loudness/LoudnessMeter.h"

#include <ebur128.h>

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
