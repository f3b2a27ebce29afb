#include "render/loudness/AcxMeter.h"

#include <algorithm>
#include <cmath>

namespace
{
double decibelsOfRms (double sumOfSquares, double count)
{
    return count > 0.0 && sumOfSquares > 0.0 ? 10.0 * std::log10 (sumOfSquares / count) : -std::numeric_limits<double>::infinity();
}
} // namespace

AcxMeter::AcxMeter (int numChannelsIn, double sampleRate)
    : numChannels (numChannelsIn), framesPerHop (juce::jmax ((juce::int64) 1, (juce::int64) std::llround (sampleRate * hopSeconds)))
{
    jassert (numChannels > 0);
}

void AcxMeter::add (const float* const* channels, int numFrames) noexcept
{
    for (int done = 0; done < numFrames;)
    {
        const auto length = (int) std::min ((juce::int64) (numFrames - done), framesPerHop - framesInHop);
        auto sum = 0.0;

        for (int channel = 0; channel < numChannels; ++channel)
        {
            const auto* samples = channels[channel] + done;

            for (int i = 0; i < length; ++i)
            {
                const auto sample = std::isfinite (samples[i]) ? samples[i] : 0.0f;
                sum += (double) sample * (double) sample;
                peak = std::max (peak, std::abs (sample));
            }
        }

        hopSum += sum;
        framesInHop += length;
        done += length;

        if (framesInHop == framesPerHop)
        {
            hopSums.push_back (hopSum);
            totalSum += hopSum;
            frames += framesInHop;
            hopSum = 0.0;
            framesInHop = 0;
        }
    }
}

AcxMeter::Figures AcxMeter::getFigures() const
{
    Figures figures;
    const auto allFrames = frames + framesInHop;
    figures.rmsDb = decibelsOfRms (totalSum + hopSum, (double) (allFrames * numChannels));
    figures.samplePeakDb = peak > 0.0f ? 20.0 * std::log10 ((double) peak) : -std::numeric_limits<double>::infinity();

    if (hopSums.size() < (size_t) hopsPerWindow)
    {
        figures.noiseFloorDb = figures.rmsDb;
        return figures;
    }

    // Four additions a window, every 100 ms: summed afresh, so that a silent stretch reads exactly
    // silent, where a running sum would keep what rounding left of the loud hops before it.
    auto quietest = std::numeric_limits<double>::infinity();

    for (auto end = (size_t) hopsPerWindow; end <= hopSums.size(); ++end)
    {
        auto window = 0.0;

        for (auto i = end - (size_t) hopsPerWindow; i < end; ++i)
            window += hopSums[i];

        quietest = std::min (quietest, window);
    }

    figures.noiseFloorDb = decibelsOfRms (quietest, (double) (framesPerHop * hopsPerWindow * numChannels));
    return figures;
}
