#include "render/loudness/EbuR128Meter.h"

#include "render/loudness/TruePeakFilters.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

namespace
{
// Frames filtered at once: a channel's history and chunk stay in the first-level cache.
constexpr int chunkLength = 1024;

// libebur128's limits on the rate.
constexpr long lowestRate = 16, highestRate = 2822400;

constexpr int annex2Taps = TruePeakFilters::annex2Taps, sharpTaps = TruePeakFilters::sharpTaps;

// BS.1770-4's gates, as energies: -70 LUFS absolute; 10 LU (integrated) and 20 LU (range) relative.
const double absoluteGate = std::pow (10.0, (-70.0 + 0.691) / 10.0);
constexpr double integratedRelativeGate = 0.1, rangeRelativeGate = 0.01;

double loudnessOf (double energy) { return 10.0 * std::log10 (energy) - 0.691; }

// A window quieter than -120.7 LUFS is silence, where ffmpeg's ebur128 puts its floor: after a
// sound, the K-weighting's decaying tails alone would read -240, then -2000 LUFS, figures that
// no meter shows and no listener hears.
constexpr double silentEnergy = 1.0e-12;

// GCC and Clang vector types: eight output samples of the interpolator, two channels of the filters.
// Their arithmetic is element by element, the same operations in the same order as scalar code.
using Lanes = float __attribute__ ((vector_size (32)));
using LaneBits = std::int32_t __attribute__ ((vector_size (32)));
using Pair = double __attribute__ ((vector_size (16)));

/** The largest magnitude of the interpolated samples between the chunk's frames, and `peak`. Each
    phase's output at frame i is the sum over t of taps[t] * x[i - t], added up from t = 0, for eight
    frames at once and then one at a time for the rest; history holds numTaps - 1 frames before the
    chunk. The magnitudes are compared as bits, which orders non-negative floats as numbers.

    Eight frames whose inputs all lie at or under `quietEnough` (windowPeaks[i / 8], the largest
    magnitude their taps read) are passed over: no phase of theirs can come out above the peak
    already found, so the result is the same, at a fraction of the work wherever the audio stays
    under its loudest moment. */
template <int numTaps, int numPhases>
[[gnu::always_inline]] inline float interpolatedPeak (const float* history, int numFrames, const float* taps, float peak,
                                                      const float* windowPeaks, float quietEnough) noexcept
{
    const auto* x = history + numTaps - 1;
    LaneBits largest {};
    int i = 0;

    for (; i + 8 <= numFrames; i += 8)
    {
        if (windowPeaks[i / 8] <= quietEnough)
            continue;

        Lanes sums[(size_t) numPhases];
        Lanes samples;
        std::memcpy (&samples, x + i, sizeof (samples));

        for (int phase = 0; phase < numPhases; ++phase)
            sums[phase] = taps[phase * numTaps] * samples;

        for (int t = 1; t < numTaps; ++t)
        {
            std::memcpy (&samples, x + i - t, sizeof (samples));

            for (int phase = 0; phase < numPhases; ++phase)
                sums[phase] += taps[phase * numTaps + t] * samples;
        }

        for (int phase = 0; phase < numPhases; ++phase)
        {
            const auto magnitude = (LaneBits) sums[phase] & 0x7fffffff;
            const auto larger = magnitude > largest;
            largest = (magnitude & larger) | (largest & ~larger);
        }
    }

    for (int lane = 0; lane < 8; ++lane)
        peak = std::max (peak, std::bit_cast<float> (largest[lane]));

    for (; i < numFrames; ++i)
    {
        for (int phase = 0; phase < numPhases; ++phase)
        {
            auto sum = taps[phase * numTaps] * x[i];

            for (int t = 1; t < numTaps; ++t)
                sum += taps[phase * numTaps + t] * x[i - t];

            peak = std::max (peak, std::abs (sum));
        }
    }

    return peak;
}

template <int numTaps, int numPhases>
struct BaselinePeak
{
    static float run (const float* history, int numFrames, const float* taps, float peak, const float* windowPeaks, float quietEnough) noexcept
    {
        return interpolatedPeak<numTaps, numPhases> (history, numFrames, taps, peak, windowPeaks, quietEnough);
    }
};

#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_HAS_AVX2_PATH 1

// No FMA: only wider registers, so the same roundings.
template <int numTaps, int numPhases>
struct Avx2Peak
{
    [[gnu::target ("avx2")]] static float run (const float* history, int numFrames, const float* taps, float peak, const float* windowPeaks,
                                               float quietEnough) noexcept
    {
        return interpolatedPeak<numTaps, numPhases> (history, numFrames, taps, peak, windowPeaks, quietEnough);
    }
};
#endif

// libebur128's channel weights by position: L, R, C at 1, the surrounds at 1.41, an LFE at 0.
std::vector<double> channelWeightsFor (int numChannels)
{
    std::vector<double> weights ((size_t) numChannels, 0.0);

    for (int channel = 0; channel < numChannels; ++channel)
    {
        if (numChannels == 4)
            weights[(size_t) channel] = channel < 2 ? 1.0 : 1.41;
        else if (numChannels == 5)
            weights[(size_t) channel] = channel < 3 ? 1.0 : 1.41;
        else
            weights[(size_t) channel] = channel < 3 ? 1.0 : channel == 4 || channel == 5 ? 1.41 : 0.0;
    }

    return weights;
}
} // namespace

bool EbuR128Meter::canMeasure (double sampleRate) noexcept
{
    if (! (sampleRate >= 1.0 && sampleRate <= 1.0e7))
        return false;

    const auto rate = std::lround (sampleRate);
    return rate >= lowestRate && rate <= highestRate;
}

EbuR128Meter::EbuR128Meter (int numChannelsIn, double sampleRate, bool measurePeaksIn)
    : EbuR128Meter (channelWeightsFor (numChannelsIn), sampleRate, measurePeaksIn)
{
}

EbuR128Meter::EbuR128Meter (const std::vector<double>& weights, double sampleRate, bool measurePeaksIn)
    : numChannels ((int) weights.size()), measurePeaks (measurePeaksIn), channelWeights (weights)
{
    jassert (numChannels > 0 && canMeasure (sampleRate));
    const auto rate = std::lround (sampleRate);
    framesPerSubBlock = framesLeftInSubBlock = (rate + 5) / 10;
    filters.resize ((size_t) (numChannels + 1) / 2);
    deriveKWeighting ((double) rate);

    if (measurePeaks)
        prepareTruePeak ((double) rate);

    blocks.assign ((size_t) numChannels, std::vector<float> ((size_t) (historyLength + chunkLength), 0.0f));

    if (numChannels % 2 != 0)
        silence.assign ((size_t) chunkLength, 0.0f);
}

void EbuR128Meter::deriveKWeighting (double rate)
{
    // BS.1770's two filters, derived for this rate as libebur128 derives them: a shelf for the
    // head's effect, then the revised low-frequency B-curve, a high-pass.
    constexpr auto pi = juce::MathConstants<double>::pi;
    auto k = std::tan (pi * 1681.974450955533 / rate);
    const auto q = 0.7071752369554196;
    const auto vh = std::pow (10.0, 3.999843853973347 / 20.0);
    const auto vb = std::pow (vh, 0.4996667741545416);
    const auto a0 = 1.0 + k / q + k * k;
    prefilter[0] = (vh + vb * k / q + k * k) / a0;
    prefilter[1] = 2.0 * (k * k - vh) / a0;
    prefilter[2] = (vh - vb * k / q + k * k) / a0;
    prefilter[3] = 2.0 * (k * k - 1.0) / a0;
    prefilter[4] = (1.0 - k / q + k * k) / a0;

    k = std::tan (pi * 38.13547087602444 / rate);
    const auto highPassQ = 0.5003270373238773;
    highPass[0] = 2.0 * (k * k - 1.0) / (1.0 + k / highPassQ + k * k);
    highPass[1] = (1.0 - k / highPassQ + k * k) / (1.0 + k / highPassQ + k * k);
}

void EbuR128Meter::prepareTruePeak (double rate)
{
    const TruePeakFilters designs (rate);
    annex2 = { designs.annex2.taps, designs.annex2.numTaps, designs.annex2.numPhases };
    hann = { designs.hann.taps, designs.hann.numTaps, designs.hann.numPhases };
    sharp = { designs.sharp.taps, designs.sharp.numTaps, designs.sharp.numPhases };

    historyLength = std::max ({ annex2.numTaps - 1, hann.numTaps - 1, sharp.numTaps - 1, 0 });

    // The most any phase can make of inputs no larger than 1: the sum of its taps' magnitudes,
    // with room for float rounding in its sum of up to 32 products.
    for (auto* interpolator : { &annex2, &hann, &sharp })
    {
        auto most = 0.0;

        for (int phase = 0; phase < interpolator->numPhases; ++phase)
        {
            auto sum = 0.0;

            for (int t = 0; t < interpolator->numTaps; ++t)
                sum += std::abs ((double) interpolator->taps[(size_t) (phase * interpolator->numTaps + t)]);

            most = std::max (most, sum);
        }

        interpolator->largestGain = most * (1.0 + 1.0e-5);
    }

    groupPeaks.assign ((size_t) ((historyLength + chunkLength) / 8 + 2), 0.0f);
    windowPeaks.assign ((size_t) (chunkLength / 8 + 1), 0.0f);

    if (historyLength > 0)
        use (canUse (InstructionSet::avx2) ? InstructionSet::avx2 : InstructionSet::baseline);
}

bool EbuR128Meter::canUse (InstructionSet set) noexcept
{
    if (set == InstructionSet::baseline)
        return true;

   #if CORVANE_HAS_AVX2_PATH
    return __builtin_cpu_supports ("avx2");
   #else
    return false;
   #endif
}

namespace
{
using PeakKernel = float (*) (const float* history, int numFrames, const float* taps, float peak, const float* windowPeaks, float quietEnough) noexcept;

template <template <int, int> typename Kernel>
PeakKernel kernelFor (int numTaps, int numPhases) noexcept
{
    if (numTaps == annex2Taps && numPhases == 4) return Kernel<annex2Taps, 4>::run;
    if (numTaps == annex2Taps && numPhases == 2) return Kernel<annex2Taps, 2>::run;
    if (numTaps == 12 && numPhases == 3)         return Kernel<12, 3>::run;
    if (numTaps == 24 && numPhases == 1)         return Kernel<24, 1>::run;
    if (numTaps == sharpTaps && numPhases == 15) return Kernel<sharpTaps, 15>::run;
    if (numTaps == sharpTaps && numPhases == 3)  return Kernel<sharpTaps, 3>::run;
    if (numTaps == sharpTaps && numPhases == 1)  return Kernel<sharpTaps, 1>::run;
    return nullptr;
}
} // namespace

void EbuR128Meter::use (InstructionSet set) noexcept
{
    jassert (canUse (set));

    for (auto* interpolator : { &annex2, &hann, &sharp })
    {
        interpolator->kernel = kernelFor<BaselinePeak> (interpolator->numTaps, interpolator->numPhases);

       #if CORVANE_HAS_AVX2_PATH
        if (set == InstructionSet::avx2)
            interpolator->kernel = kernelFor<Avx2Peak> (interpolator->numTaps, interpolator->numPhases);
       #endif
    }
}

void EbuR128Meter::add (const float* const* channels, int numFrames) noexcept
{
    // Denormals in the filters' tails after a sound would cost more than the figures they change.
    juce::ScopedNoDenormals noDenormals;

    for (int done = 0; done < numFrames;)
    {
        // Kept per sub-block, the peaks need chunks that end where sub-blocks do; the peaks are
        // maxima over the same samples however the audio is cut, so the figures stay the same.
        const auto length = keepPeaks ? (int) std::min ((juce::int64) std::min (chunkLength, numFrames - done), framesLeftInSubBlock)
                                      : std::min (chunkLength, numFrames - done);
        std::uint32_t peakBits = 0;

        for (int channel = 0; channel < numChannels; ++channel)
        {
            const auto* source = channels[channel] + done;
            auto* destination = blocks[(size_t) channel].data() + historyLength;

            for (int i = 0; i < length; ++i)
            {
                const auto bits = std::bit_cast<std::uint32_t> (source[i]);
                const auto magnitude = bits & 0x7fffffffu;
                const auto finite = magnitude < 0x7f800000u;
                destination[i] = std::bit_cast<float> (finite ? bits : 0u);
                peakBits = std::max (peakBits, finite ? magnitude : 0u);
            }
        }

        samplePeakBits = std::max (samplePeakBits, peakBits);

        // What the interpolators need not reach: the peak the figures already hold, the file's or,
        // block by block, the block's.
        const auto keptBlock = keepPeaks && measurePeaks && subBlockPeaks.size() > subBlockEnergies.size();
        const auto alreadyHeld = keepPeaks && measurePeaks ? std::max (std::bit_cast<float> (peakBits), keptBlock ? subBlockPeaks.back().truePeak : 0.0f)
                                                           : std::max (truePeak, std::bit_cast<float> (samplePeakBits));
        const auto chunkTruePeak = historyLength > 0 ? measureTruePeak (length, alreadyHeld) : 0.0f;
        truePeak = std::max (truePeak, chunkTruePeak);

        if (keepPeaks && measurePeaks)
        {
            const auto index = subBlockEnergies.size();

            if (subBlockPeaks.size() <= index)
                subBlockPeaks.resize (index + 1);

            auto& peaks = subBlockPeaks[index];
            const auto sample = std::bit_cast<float> (peakBits);
            peaks.sample = std::max (peaks.sample, sample);
            peaks.truePeak = std::max ({ peaks.truePeak, chunkTruePeak, sample });
        }

        weightAndSum (length);
        done += length;
    }
}

// The largest interpolated magnitude of the chunk, where it can be above `alreadyHeld`; else at most that.
float EbuR128Meter::measureTruePeak (int numFrames, float alreadyHeld) noexcept
{
    auto peak = 0.0f;

    for (auto& block : blocks)
    {
        // The largest magnitude of every eight samples of the history and the chunk, as bits.
        const auto length = historyLength + numFrames;

        for (int group = 0; group * 8 < length; ++group)
        {
            std::uint32_t largest = 0;

            for (int i = group * 8; i < std::min (length, group * 8 + 8); ++i)
                largest = std::max (largest, std::bit_cast<std::uint32_t> (block[(size_t) i]) & 0x7fffffffu);

            groupPeaks[(size_t) group] = std::bit_cast<float> (largest);
        }

        // Eight frames from i read at most the samples from i to historyLength + i + 7 (the longest
        // interpolator's taps; the others read fewer of them): the largest of those, for each.
        auto loudest = 0.0f;

        for (int group = 0; group < numFrames / 8; ++group)
        {
            auto largest = 0.0f;

            for (int g = group; g <= group + (historyLength + 7) / 8 && g * 8 < length; ++g)
                largest = std::max (largest, groupPeaks[(size_t) g]);

            windowPeaks[(size_t) group] = largest;
            loudest = std::max (loudest, largest);
        }

        // Each interpolator reads the end of the one history, as much of it as its taps need.
        for (const auto* interpolator : { &annex2, &hann, &sharp })
        {
            if (interpolator->kernel == nullptr)
                continue;

            // Inputs this quiet cannot come out above what is held: a little under it, for rounding.
            const auto held = std::max (alreadyHeld, peak);
            const auto quietEnough = (float) ((double) held / interpolator->largestGain * (1.0 - 1.0e-6));

            if (loudest <= quietEnough && numFrames % 8 == 0)
                continue;

            peak = interpolator->kernel (block.data() + historyLength - (interpolator->numTaps - 1), numFrames,
                                         interpolator->taps.data(), peak, windowPeaks.data(), quietEnough);
        }

        // The chunk's last frames are the next chunk's history.
        std::memmove (block.data(), block.data() + numFrames, (size_t) historyLength * sizeof (float));
    }

    return peak;
}

void EbuR128Meter::weightAndSum (int numFrames) noexcept
{
    const Pair b0 { prefilter[0], prefilter[0] }, b1 { prefilter[1], prefilter[1] }, b2 { prefilter[2], prefilter[2] };
    const Pair a1 { prefilter[3], prefilter[3] }, a2 { prefilter[4], prefilter[4] };
    const Pair c1 { highPass[0], highPass[0] }, c2 { highPass[1], highPass[1] };
    const Pair two { 2.0, 2.0 };

    for (int done = 0; done < numFrames;)
    {
        const auto length = (int) std::min ((juce::int64) (numFrames - done), framesLeftInSubBlock);

        for (size_t pair = 0; pair < filters.size(); ++pair)
        {
            auto& state = filters[pair];
            const auto* left = blocks[2 * pair].data() + historyLength + done;
            const auto* right = 2 * pair + 1 < blocks.size() ? blocks[2 * pair + 1].data() + historyLength + done
                                                             : silence.data();
            Pair x1, x2, y1, y2, z1, z2, sum;
            std::memcpy (&x1, state.x1, sizeof (Pair));
            std::memcpy (&x2, state.x2, sizeof (Pair));
            std::memcpy (&y1, state.y1, sizeof (Pair));
            std::memcpy (&y2, state.y2, sizeof (Pair));
            std::memcpy (&z1, state.z1, sizeof (Pair));
            std::memcpy (&z2, state.z2, sizeof (Pair));
            std::memcpy (&sum, state.sum, sizeof (Pair));

            for (int i = 0; i < length; ++i)
            {
                // Direct form I, the feedback of the last output added last: it is the only
                // term that waits for the previous frame.
                const Pair x { (double) left[i], (double) right[i] };
                const auto y = (b0 * x + b1 * x1 + b2 * x2 - a2 * y2) - a1 * y1;
                const auto z = (y - two * y1 + y2 - c2 * z2) - c1 * z1;
                sum += z * z;
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
                z2 = z1;
                z1 = z;
            }

            std::memcpy (state.x1, &x1, sizeof (Pair));
            std::memcpy (state.x2, &x2, sizeof (Pair));
            std::memcpy (state.y1, &y1, sizeof (Pair));
            std::memcpy (state.y2, &y2, sizeof (Pair));
            std::memcpy (state.z1, &z1, sizeof (Pair));
            std::memcpy (state.z2, &z2, sizeof (Pair));
            std::memcpy (state.sum, &sum, sizeof (Pair));
        }

        done += length;
        framesLeftInSubBlock -= length;

        if (framesLeftInSubBlock == 0)
        {
            auto energy = 0.0;

            for (int channel = 0; channel < numChannels; ++channel)
            {
                auto& channelSum = filters[(size_t) channel / 2].sum[channel % 2];

                if (channelWeights[(size_t) channel] > 0.0)
                    energy += channelWeights[(size_t) channel] * channelSum;

                channelSum = 0.0;
            }

            subBlockEnergies.push_back (energy);
            framesLeftInSubBlock = framesPerSubBlock;
        }
    }
}

juce::int64 EbuR128Meter::getNumSubBlocks() const noexcept
{
    return (juce::int64) subBlockEnergies.size() + (framesLeftInSubBlock < framesPerSubBlock ? 1 : 0);
}

double EbuR128Meter::windowLoudness (juce::int64 last, int length) const noexcept
{
    jassert (last >= 0 && last < getNumSubBlocks() && length > 0);
    const auto complete = (juce::int64) subBlockEnergies.size();
    auto energy = 0.0;
    auto first = last - length + 1;

    // The incomplete sub-block: its sums are still in the filters, and the window reaches a
    // matching part further back.
    if (last == complete)
    {
        for (int channel = 0; channel < numChannels; ++channel)
            if (channelWeights[(size_t) channel] > 0.0)
                energy += channelWeights[(size_t) channel] * filters[(size_t) channel / 2].sum[channel % 2];

        if (first - 1 >= 0)
            energy += subBlockEnergies[(size_t) (first - 1)] * (double) framesLeftInSubBlock / (double) framesPerSubBlock;

        --last;
    }

    for (auto i = std::max ((juce::int64) 0, first); i <= last; ++i)
        energy += subBlockEnergies[(size_t) i];

    const auto mean = energy / (double) (length * framesPerSubBlock);
    return mean >= silentEnergy ? loudnessOf (mean) : -std::numeric_limits<double>::infinity();
}

void EbuR128Meter::keepSubBlockPeaks()
{
    keepPeaks = true;
}

double EbuR128Meter::getTruePeak() const noexcept
{
    return std::max ((double) truePeak, getSamplePeak());
}

double EbuR128Meter::getSamplePeak() const noexcept
{
    return measurePeaks ? (double) std::bit_cast<float> (samplePeakBits) : 0.0;
}

namespace
{
/** Calls `visit` with the mean energy of every gating block of `subBlocks` sub-blocks that starts
    every `hop` sub-blocks, the first ending on the `subBlocks`-th. */
template <typename Visit>
void forEachBlock (const std::vector<double>& energies, juce::int64 framesPerSubBlock, size_t subBlocks, size_t hop, Visit&& visit)
{
    const auto frames = (double) ((juce::int64) subBlocks * framesPerSubBlock);

    for (auto end = subBlocks; end <= energies.size(); end += hop)
    {
        auto sum = 0.0;

        for (auto i = end - subBlocks; i < end; ++i)
            sum += energies[i];

        visit (sum / frames);
    }
}
} // namespace

double EbuR128Meter::integratedLoudness (const std::vector<const EbuR128Meter*>& meters)
{
    // 400 ms blocks every 100 ms.
    const auto forEachGatingBlock = [&] (auto&& visit)
    {
        for (const auto* meter : meters)
            if (meter != nullptr)
                forEachBlock (meter->subBlockEnergies, meter->framesPerSubBlock, 4, 1, visit);
    };

    auto sum = 0.0;
    juce::int64 count = 0;

    forEachGatingBlock ([&] (double energy)
    {
        if (energy >= absoluteGate)
        {
            sum += energy;
            ++count;
        }
    });

    if (count == 0)
        return -std::numeric_limits<double>::infinity();

    const auto relativeGate = std::max (absoluteGate, sum / (double) count * integratedRelativeGate);
    sum = 0.0;
    count = 0;

    forEachGatingBlock ([&] (double energy)
    {
        if (energy >= relativeGate)
        {
            sum += energy;
            ++count;
        }
    });

    return count == 0 ? -std::numeric_limits<double>::infinity() : loudnessOf (sum / (double) count);
}

double EbuR128Meter::largestLoudness (int subBlocks) const noexcept
{
    const auto count = (size_t) subBlocks;
    const auto frames = (double) ((juce::int64) subBlocks * framesPerSubBlock);
    auto largest = 0.0;

    if (subBlockEnergies.size() < count)
        largest = std::accumulate (subBlockEnergies.begin(), subBlockEnergies.end(), 0.0);

    // Each window summed afresh: a running sum would keep what rounding left of the loud blocks.
    for (auto end = count; end <= subBlockEnergies.size(); ++end)
        largest = std::max (largest, std::accumulate (subBlockEnergies.begin() + (std::ptrdiff_t) (end - count),
                                                      subBlockEnergies.begin() + (std::ptrdiff_t) end, 0.0));

    return largest > 0.0 ? loudnessOf (largest / frames) : -std::numeric_limits<double>::infinity();
}

double EbuR128Meter::loudnessRange (const std::vector<const EbuR128Meter*>& meters)
{
    // 3 s blocks every 100 ms (Tech 3342 asks for at least ten a second, as ffmpeg's ebur128 takes
    // them; libebur128's one a second misses most of a sparse programme's short bursts), above the
    // absolute gate.
    std::vector<double> energies;

    for (const auto* meter : meters)
        if (meter != nullptr)
            forEachBlock (meter->subBlockEnergies, meter->framesPerSubBlock, 30, 1, [&] (double energy)
            {
                if (energy >= absoluteGate)
                    energies.push_back (energy);
            });

    if (energies.empty())
        return 0.0;

    std::sort (energies.begin(), energies.end());
    auto sum = 0.0;

    for (const auto energy : energies)
        sum += energy;

    const auto gate = sum / (double) energies.size() * rangeRelativeGate;
    const auto first = (size_t) (std::lower_bound (energies.begin(), energies.end(), gate) - energies.begin());
    const auto count = energies.size() - first;

    if (count == 0)
        return 0.0;

    // Tech 3342's percentiles, rounded to the nearest block as libebur128 does.
    const auto low = energies[first + (size_t) ((double) (count - 1) * 0.1 + 0.5)];
    const auto high = energies[first + (size_t) ((double) (count - 1) * 0.95 + 0.5)];
    return loudnessOf (high) - loudnessOf (low);
}
