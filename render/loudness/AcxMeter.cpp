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

        for (int channel = 0; channel < numChannels; ++channel)
        {
            const auto* samples = channels[channel] + done;
            double sums[4] {}; // four running sums, so that each addition need not wait for the one before
            int i = 0;

            const auto take = [&] (int index, double& sum)
            {
                const auto magnitude = std::abs (samples[index]);
                const auto level = magnitude <= std::numeric_limits<float>::max() ? magnitude : 0.0f; // NaN, infinities: silence
                sum += (double) level * (double) level;
                peak = std::max (peak, level);
            };

            for (; i + 4 <= length; i += 4)
                for (int lane = 0; lane < 4; ++lane)
                    take (i + lane, sums[lane]);

            for (; i < length; ++i)
                take (i, sums[0]);

            hopSum += (sums[0] + sums[1]) + (sums[2] + sums[3]);
        }

        framesInHop += length;
        done += length;

        if (framesInHop == framesPerHop)
        {
            addHop (hopSum);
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

    figures.noiseFloorDb = hopsSeen < hopsPerWindow ? figures.rmsDb
                                                    : decibelsOfRms (quietestWindow, (double) (framesPerHop * hopsPerWindow * numChannels));
    return figures;
}

// Four additions a window, every 100 ms: summed afresh in the order of time, so that a silent
// stretch reads exactly silent, where a running sum would keep what rounding left of the loud hops
// before it. Only the last window's hops are kept: memory does not grow with the file.
void AcxMeter::addHop (double sum) noexcept
{
    recentHops[(size_t) (hopsSeen % hopsPerWindow)] = sum;

    if (keptHops)
        hops.push_back (sum);

    if (++hopsSeen < hopsPerWindow)
        return;

    auto window = 0.0;

    for (juce::int64 hop = hopsSeen - hopsPerWindow; hop < hopsSeen; ++hop)
        window += recentHops[(size_t) (hop % hopsPerWindow)];

    quietestWindow = std::min (quietestWindow, window);
}

double AcxMeter::windowRmsDb (juce::int64 last) const noexcept
{
    if (last + 1 < hopsPerWindow || last >= (juce::int64) hops.size())
        return std::numeric_limits<double>::quiet_NaN();

    auto window = 0.0;

    for (auto hop = last + 1 - hopsPerWindow; hop <= last; ++hop)
        window += hops[(size_t) hop];

    return decibelsOfRms (window, (double) (framesPerHop * hopsPerWindow * numChannels));
}
