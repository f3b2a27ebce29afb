#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

// The true peak as ITU-R BS.1770-4 Annex 2 describes it, written straight from its table 1 for the
// tests to hold our meter against: the 48-tap interpolator as four phases of twelve, each phase's
// output at frame n the sum of its taps times the frames n, n - 1, ... n - 11, in double. Four
// times at 48 kHz (to 192 kHz) and below; twice from 96 kHz; the samples themselves from 192 kHz.
// Linear, the largest magnitude over every channel and phase.
inline double annex2TruePeak (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    static constexpr double table[4][12] {
        { 0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
          0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500 },
        { -0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
          0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375 },
        { -0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
          0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875 },
        { -0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
          0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750 },
    };

    const auto phaseStep = sampleRate < 96000.0 ? 1 : sampleRate < 192000.0 ? 2 : 0;
    auto peak = 0.0;

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
    {
        const auto* x = audio.getReadPointer (channel);

        for (int n = 0; n < audio.getNumSamples(); ++n)
        {
            if (phaseStep == 0)
            {
                peak = std::max (peak, std::abs ((double) x[n]));
                continue;
            }

            for (int phase = 0; phase < 4; phase += phaseStep)
            {
                auto sum = 0.0;

                for (int k = 0; k < 12 && k <= n; ++k)
                    sum += table[phase][k] * (double) x[n - k];

                peak = std::max (peak, std::abs (sum));
            }
        }
    }

    return peak;
}
