#include "render/loudness/TruePeakFilters.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace
{
// BS.1770-4 Annex 2, table 1: the 48-tap interpolator, as its first two phases of twelve taps;
// the other two are these reversed. Phase p (0 to 3) reads the point p / 4 of a sample period on.
constexpr double annex2Phases[2][12] {
    { 0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
      0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500 },
    { -0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
      0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375 },
};
constexpr int annex2Taps = TruePeakFilters::annex2Taps;

// The sharp interpolator: a sinc cut at Nyquist under a Kaiser window (beta 9) of 32 taps, the
// design of a resampler to 192 kHz (ffmpeg's, through which its ebur128 filter reads the true
// peak), read at the points Annex 2 reads from 44.1 kHz: there, reading it at eight or sixteen
// points a period instead changed no delivery of the table in BENCHMARKS.md by a thousandth of a dB.
constexpr int sharpTaps = TruePeakFilters::sharpTaps;

// libebur128's interpolator, which the tools built on it (loudgain, rsgain) read through: 49 taps
// of a Hann-windowed sinc, at the same points.
constexpr int hannTaps = 49;
constexpr double sharpKaiserBeta = 9.0;

// The modified Bessel function of the first kind, order 0, for the Kaiser window: its series
// to where the terms no longer change the sum.
double bessel0 (double x)
{
    auto sum = 1.0, term = 1.0;

    for (int k = 1; term > sum * 1.0e-17; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }

    return sum;
}

// Annex 2's four phases of twelve, or every other one of them at 96 kHz and above. Every phase,
// the first too: its centre tap is 0.97, not the sample.
std::vector<float> annex2PhaseTaps (int factor)
{
    std::vector<float> taps;

    for (int phase = 0; phase < 4; phase += 4 / factor)
        for (int t = 0; t < annex2Taps; ++t)
            taps.push_back ((float) (phase < 2 ? annex2Phases[phase][t] : annex2Phases[3 - phase][annex2Taps - 1 - t]));

    return taps;
}

// Phase p reads x at p / factor after the sample 16 frames back; its taps span -16 to +15 sample
// periods around that point, each phase scaled to pass DC at unity. Phase 0 is the sample itself
// (the sinc's zeros fall on the other taps), so the sample peak stands for it.
std::vector<float> sharpPhaseTaps (int factor)
{
    constexpr auto pi = juce::MathConstants<double>::pi;
    std::vector<float> taps;

    for (int phase = 1; phase < factor; ++phase)
    {
        std::vector<double> phaseTaps;

        for (int t = 0; t < sharpTaps; ++t)
        {
            const auto u = (double) (t - sharpTaps / 2) + (double) phase / factor;
            const auto w = 2.0 * u / sharpTaps;
            phaseTaps.push_back (std::sin (pi * u) / (pi * u) * bessel0 (sharpKaiserBeta * std::sqrt (1.0 - w * w)));
        }

        const auto sum = std::accumulate (phaseTaps.begin(), phaseTaps.end(), 0.0);

        for (const auto tap : phaseTaps)
            taps.push_back ((float) (tap / sum));
    }

    return taps;
}

// libebur128's Hann-windowed sinc, without its phase 0 (the sample itself): factor - 1 phases of
// 48 / factor taps.
std::vector<float> hannPhaseTaps (int factor)
{
    constexpr auto pi = juce::MathConstants<double>::pi;
    const auto numTaps = (hannTaps - 1) / factor;
    std::vector<float> taps ((size_t) ((factor - 1) * numTaps));

    for (int j = 0; j < hannTaps; ++j)
    {
        const auto phase = j % factor;

        if (phase == 0)
            continue;

        const auto m = (double) j - (hannTaps - 1) / 2.0;
        const auto sinc = std::sin (m * pi / factor) / (m * pi / factor);
        const auto window = 0.5 * (1.0 - std::cos (2.0 * pi * j / (hannTaps - 1)));
        taps[(size_t) ((phase - 1) * numTaps + j / factor)] = (float) (sinc * window);
    }

    return taps;
}
} // namespace

TruePeakFilters::TruePeakFilters (double rate, int leastSharpFactor)
{
    // Annex 2 oversamples 48 kHz four times, to 192 kHz: twice from 96 kHz, and from 192 kHz
    // the samples are dense enough.
    const auto annex2Factor = rate < 96000.0 ? 4 : rate < 192000.0 ? 2 : 1;
    // Below 44.1 kHz a resampler to 192 kHz reads six to nine points a period, and reading
    // four missed crests by up to 0.06 dB on a bright 22.05 kHz master: sixteen there.
    const auto sharpFactor = std::max (rate < 44100.0 ? 16 : annex2Factor, leastSharpFactor);

    if (annex2Factor > 1)
    {
        annex2 = { annex2PhaseTaps (annex2Factor), annex2Taps, annex2Factor };
        hann = { hannPhaseTaps (annex2Factor), (hannTaps - 1) / annex2Factor, annex2Factor - 1 };
    }

    if (sharpFactor > 1)
        sharp = { sharpPhaseTaps (sharpFactor), sharpTaps, sharpFactor - 1 };
}

int TruePeakFilters::getSpan() const noexcept
{
    return std::max ({ annex2.numPhases > 0 ? annex2.numTaps : 0, hann.numPhases > 0 ? hann.numTaps : 0,
                       sharp.numPhases > 0 ? sharp.numTaps : 0 });
}
