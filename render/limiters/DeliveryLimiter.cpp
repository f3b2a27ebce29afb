#include "render/limiters/DeliveryLimiter.h"

#include "render/loudness/TruePeakFilters.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace
{
// Frames the detector and the gain curve handle at once: a chunk of every channel stays in the
// first-level cache.
constexpr int chunkLength = 512;

// Gains enter the averages as integers of this many per unit: float's own resolution near 1.
constexpr double gainUnit = 16777216.0;

// The ACX ceiling holds on each sample; the target sits this far under it, for float's rounding of
// gain times sample.
constexpr double samplePeakMarginDb = 0.001;

// GCC and Clang vector types, element by element, as EbuR128Meter's interpolator uses them.
using Lanes = float __attribute__ ((vector_size (32)));
using LaneBits = std::int32_t __attribute__ ((vector_size (32)));

/** Raises envelope[i] to the largest magnitude of the numPhases interpolated points at frame i.
    history holds numTaps - 1 frames before the chunk. Eight frames at a time, then one by one. */
template <int numTaps, int numPhases>
[[gnu::always_inline]] inline void raiseEnvelope (const float* history, int numFrames, const float* taps, float* envelope) noexcept
{
    const auto* x = history + numTaps - 1;
    int i = 0;

    for (; i + 8 <= numFrames; i += 8)
    {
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

        // Non-negative floats order as their bits do.
        LaneBits largest;
        std::memcpy (&largest, envelope + i, sizeof (largest));

        for (int phase = 0; phase < numPhases; ++phase)
        {
            const auto magnitude = (LaneBits) sums[phase] & 0x7fffffff;
            const auto larger = magnitude > largest;
            largest = (magnitude & larger) | (largest & ~larger);
        }

        std::memcpy (envelope + i, &largest, sizeof (largest));
    }

    for (; i < numFrames; ++i)
    {
        for (int phase = 0; phase < numPhases; ++phase)
        {
            auto sum = taps[phase * numTaps] * x[i];

            for (int t = 1; t < numTaps; ++t)
                sum += taps[phase * numTaps + t] * x[i - t];

            envelope[i] = std::max (envelope[i], std::abs (sum));
        }
    }
}

/** As raiseEnvelope, for a filter whose phases come in mirror pairs (phase p and phase
    factor - p read the same taps reversed) and a middle phase that is its own mirror: the sharp
    one. With a = x[i - t] and b = x[i - (numTaps - 1 - t)], a pair's outputs are
    (S + D) / 2 and (S - D) / 2, S the sum over the first half of the taps of (h[t] + h[N-1-t])(a + b)
    and D of (h[t] - h[N-1-t])(a - b), so its larger magnitude is (|S| + |D|) / 2: half the products.
    taps: each pair's sums' taps, then its differences', half a filter each, then the middle's. */
template <int numTaps, int numPairs>
[[gnu::always_inline]] inline void raiseEnvelopeFolded (const float* history, int numFrames, const float* taps, float* envelope) noexcept
{
    constexpr int half = numTaps / 2;
    const auto* x = history + numTaps - 1;
    const auto* middleTaps = taps + 2 * numPairs * half;
    int i = 0;

    for (; i + 8 <= numFrames; i += 8)
    {
        Lanes sums[(size_t) numPairs] {}, differences[(size_t) numPairs] {}, middle {};

        for (int t = 0; t < half; ++t)
        {
            Lanes near, far;
            std::memcpy (&near, x + i - t, sizeof (near));
            std::memcpy (&far, x + i - (numTaps - 1 - t), sizeof (far));
            const auto together = near + far, apart = near - far;

            for (int pair = 0; pair < numPairs; ++pair)
            {
                sums[pair] += taps[(2 * pair) * half + t] * together;
                differences[pair] += taps[(2 * pair + 1) * half + t] * apart;
            }

            middle += middleTaps[t] * together;
        }

        // Non-negative floats order as their bits do; the pairs' halves are never negative.
        LaneBits largest;
        std::memcpy (&largest, envelope + i, sizeof (largest));

        for (int pair = 0; pair < numPairs + 1; ++pair)
        {
            const auto magnitude = pair < numPairs
                                 ? (LaneBits) (0.5f * ((Lanes) ((LaneBits) sums[pair] & 0x7fffffff) + (Lanes) ((LaneBits) differences[pair] & 0x7fffffff)))
                                 : (LaneBits) middle & 0x7fffffff;
            const auto larger = magnitude > largest;
            largest = (magnitude & larger) | (largest & ~larger);
        }

        std::memcpy (envelope + i, &largest, sizeof (largest));
    }

    for (; i < numFrames; ++i)
    {
        float sums[(size_t) numPairs] {}, differences[(size_t) numPairs] {}, middle = 0.0f;

        for (int t = 0; t < half; ++t)
        {
            const auto near = x[i - t], far = x[i - (numTaps - 1 - t)];

            for (int pair = 0; pair < numPairs; ++pair)
            {
                sums[pair] += taps[(2 * pair) * half + t] * (near + far);
                differences[pair] += taps[(2 * pair + 1) * half + t] * (near - far);
            }

            middle += middleTaps[t] * (near + far);
        }

        for (int pair = 0; pair < numPairs; ++pair)
            envelope[i] = std::max (envelope[i], 0.5f * (std::abs (sums[pair]) + std::abs (differences[pair])));

        envelope[i] = std::max (envelope[i], std::abs (middle));
    }
}

template <int numTaps, int numPairs>
struct BaselineFolded
{
    static void run (const float* history, int numFrames, const float* taps, float* envelope) noexcept
    {
        raiseEnvelopeFolded<numTaps, numPairs> (history, numFrames, taps, envelope);
    }
};

template <int numTaps, int numPhases>
struct BaselineEnvelope
{
    static void run (const float* history, int numFrames, const float* taps, float* envelope) noexcept
    {
        raiseEnvelope<numTaps, numPhases> (history, numFrames, taps, envelope);
    }
};

#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_HAS_AVX2_PATH 1

// No FMA: only wider registers, so the same roundings and the same output on any machine.
template <int numTaps, int numPhases>
struct Avx2Envelope
{
    [[gnu::target ("avx2")]] static void run (const float* history, int numFrames, const float* taps, float* envelope) noexcept
    {
        raiseEnvelope<numTaps, numPhases> (history, numFrames, taps, envelope);
    }
};

template <int numTaps, int numPairs>
struct Avx2Folded
{
    [[gnu::target ("avx2")]] static void run (const float* history, int numFrames, const float* taps, float* envelope) noexcept
    {
        raiseEnvelopeFolded<numTaps, numPairs> (history, numFrames, taps, envelope);
    }
};
#endif

template <template <int, int> typename Kernel>
void (*kernelFor (int numTaps, int numPhases)) (const float*, int, const float*, float*) noexcept
{
    constexpr auto annex2 = TruePeakFilters::annex2Taps;

    if (numTaps == annex2 && numPhases == 4) return Kernel<annex2, 4>::run;
    if (numTaps == annex2 && numPhases == 2) return Kernel<annex2, 2>::run;
    if (numTaps == 12 && numPhases == 3)     return Kernel<12, 3>::run;
    if (numTaps == 24 && numPhases == 1)     return Kernel<24, 1>::run;
    return nullptr;
}

// The sharp filter's phases, folded: factor - 1 phases make (factor - 2) / 2 pairs and the middle.
template <template <int, int> typename Kernel>
void (*foldedKernelFor (int numPhases)) (const float*, int, const float*, float*) noexcept
{
    constexpr auto sharp = TruePeakFilters::sharpTaps;

    if (numPhases == 15) return Kernel<sharp, 7>::run;
    if (numPhases == 7)  return Kernel<sharp, 3>::run;
    if (numPhases == 3)  return Kernel<sharp, 1>::run;
    return nullptr;
}

// Phase p's taps h give its mirror's as h reversed: each pair's sums' and differences' taps over
// the first half, then the middle phase's (symmetric, so its two halves averaged).
std::vector<float> foldedTaps (const TruePeakFilters::Filter& filter)
{
    const auto numTaps = filter.numTaps, half = numTaps / 2, factor = filter.numPhases + 1;
    std::vector<float> taps;
    const auto phase = [&] (int p) { return filter.taps.data() + (p - 1) * numTaps; };

    for (int p = 1; p < factor / 2; ++p)
    {
        const auto* h = phase (p);
        for (int t = 0; t < half; ++t)
            taps.push_back (h[t] + h[numTaps - 1 - t]);
        for (int t = 0; t < half; ++t)
            taps.push_back (h[t] - h[numTaps - 1 - t]);
    }

    const auto* middle = phase (factor / 2);
    for (int t = 0; t < half; ++t)
        taps.push_back (0.5f * (middle[t] + middle[numTaps - 1 - t]));

    return taps;
}

bool hasAvx2() noexcept
{
   #if CORVANE_HAS_AVX2_PATH
    return __builtin_cpu_supports ("avx2");
   #else
    return false;
   #endif
}

// Non-negative floats order as their bits do, which the compiler vectorises where a float maximum
// it may not reorder.
float largestMagnitude (const float* samples, int numSamples) noexcept
{
    std::uint32_t largest = 0;

    for (int i = 0; i < numSamples; ++i)
        largest = std::max (largest, std::bit_cast<std::uint32_t> (samples[i]) & 0x7fffffffu);

    return std::bit_cast<float> (largest);
}

// The coefficient of a one-pole that moves 1 - 1/e of the way in `seconds`.
double onePole (double seconds, double sampleRate)
{
    return std::exp (-1.0 / (seconds * sampleRate));
}
} // namespace

void DeliveryLimiter::prepare (const juce::dsp::ProcessSpec& spec, const Parameters& parameters)
{
    jassert (spec.numChannels >= 1 && spec.numChannels <= (juce::uint32) maxChannels);
    jassert (spec.sampleRate >= 8000.0 && spec.sampleRate <= 192000.0);
    numChannels = (int) spec.numChannels;
    const auto rate = spec.sampleRate;
    const auto truePeak = parameters.detection == Detection::truePeak;

    const auto ceiling = juce::Decibels::decibelsToGain ((double) parameters.ceilingDb, -1000.0);
    target = (float) (ceiling * std::pow (10.0, -(truePeak ? shape.truePeakMarginDb : samplePeakMarginDb) / 20.0));

    prepareDetection (rate, truePeak);
    prepareGainCurve (rate);
    reset();
}

void DeliveryLimiter::prepareDetection (double rate, bool truePeak)
{
    interpolators.clear();
    span = 1;
    interpolationGain = 0.0f;

    if (! truePeak)
        return;

    // Four points a period at least, at every rate: above 96 kHz too, where the meter reads fewer.
    // Where 192 kHz is no whole multiple of the rate (44.1 kHz), a resampler to it (ffmpeg's
    // reading) lands its points at every phase in turn and finds crests near Nyquist that four
    // points a period miss by up to 0.7 dB: sixteen there (eight above 96 kHz).
    const auto wholeMultiple = 192000 % std::lround (rate) == 0;
    const TruePeakFilters filters (std::round (rate), wholeMultiple ? 4 : rate < 96000.0 ? 16 : 8);
    const auto useAvx2 = hasAvx2();

    for (const auto* filter : { &filters.annex2, &filters.hann })
    {
        if (filter->numPhases == 0)
            continue;

        auto kernel = kernelFor<BaselineEnvelope> (filter->numTaps, filter->numPhases);
       #if CORVANE_HAS_AVX2_PATH
        if (useAvx2)
            kernel = kernelFor<Avx2Envelope> (filter->numTaps, filter->numPhases);
       #endif
        jassert (kernel != nullptr);
        interpolators.push_back ({ filter->taps, filter->numTaps, kernel });
    }

    // The sharp one, read at the most points, folded.
    auto sharpKernel = foldedKernelFor<BaselineFolded> (filters.sharp.numPhases);
   #if CORVANE_HAS_AVX2_PATH
    if (useAvx2)
        sharpKernel = foldedKernelFor<Avx2Folded> (filters.sharp.numPhases);
   #endif
    jassert (sharpKernel != nullptr);
    interpolators.push_back ({ foldedTaps (filters.sharp), filters.sharp.numTaps, sharpKernel });

    span = filters.getSpan();

    // The largest sum of tap magnitudes of any phase, a little over for float's rounding in the kernels.
    for (const auto* filter : { &filters.annex2, &filters.hann, &filters.sharp })
        for (size_t first = 0; first < filter->taps.size(); first += (size_t) filter->numTaps)
        {
            auto sum = 0.0;
            for (int t = 0; t < filter->numTaps; ++t)
                sum += std::abs ((double) filter->taps[first + (size_t) t]);
            interpolationGain = std::max (interpolationGain, (float) (sum * 1.0001));
        }
}

void DeliveryLimiter::prepareGainCurve (double rate)
{
    // The two averages last the attack between them: the gain reaches each value it takes that long
    // after the curve asks for it, so the window ahead covers the attack and the span. A short one
    // and a long one ramp the gain nearly straight, its corners rounded by the short one.
    const auto attack = std::max (2, (int) std::lround (shape.attackSeconds * rate));
    firstLength = std::clamp ((int) std::lround (attack * shape.shorterAverageShare) + 1, 1, attack);
    secondLength = attack - firstLength + 2;
    // The hold reaches back from there: the gain stays down that long after a peak before it
    // releases, so that it does not follow the waveform of a low note from crest to crest.
    lookahead = span + attack - 1;
    windowLength = lookahead + 1 + (int) std::lround (shape.holdSeconds * rate);

    historyLength = std::max (lookahead, span - 1);
    historyStride = historyLength + chunkLength;
    histories.assign ((size_t) (numChannels * historyStride), 0.0f);
    envelope.assign ((size_t) chunkLength, 0.0f);
    required.assign ((size_t) chunkLength, 1.0f);
    gains.assign ((size_t) chunkLength, 1.0f);
    segment.assign ((size_t) windowLength, 1.0f);
    suffixMinima.assign ((size_t) windowLength + 1, 1.0f);

    const auto ringLength = (int) juce::nextPowerOfTwo (std::max (firstLength, secondLength) + 1);
    ringMask = ringLength - 1;
    firstRing.assign ((size_t) ringLength, 0);
    secondRing.assign ((size_t) ringLength, 0);
    fullScaleSum = gainUnit * firstLength * secondLength;

    fastRelease = onePole (shape.fastReleaseSeconds, rate);
    deepRelease = onePole (shape.deepReleaseSeconds, rate);
    perDeepReduction = 1.0 / (1.0 - juce::Decibels::decibelsToGain (-shape.deepReleaseDb));
    slowAttack = onePole (shape.slowAttackSeconds, rate);
    slowRelease = onePole (shape.slowReleaseSeconds, rate);
}

void DeliveryLimiter::reset() noexcept
{
    std::fill (histories.begin(), histories.end(), 0.0f);
    std::fill (segment.begin(), segment.end(), 1.0f);
    std::fill (suffixMinima.begin(), suffixMinima.end(), 1.0f);
    segmentPosition = 0;
    prefixMinimum = 1.0f;
    fastGain = slowGain = 1.0;

    // Silence before the start: every average at full gain.
    std::fill (firstRing.begin(), firstRing.end(), (std::int32_t) gainUnit);
    std::fill (secondRing.begin(), secondRing.end(), (std::int64_t) gainUnit * firstLength);
    firstSum = (std::int64_t) gainUnit * firstLength;
    secondSum = (std::int64_t) gainUnit * firstLength * secondLength;
    ringPosition = 0;
}

int DeliveryLimiter::getLatencySamples() const noexcept
{
    return lookahead;
}

void DeliveryLimiter::process (const juce::dsp::ProcessContextReplacing<float>& context, float* gainsApplied) noexcept
{
    juce::ScopedNoDenormals noDenormals;
    auto& block = context.getOutputBlock();
    jassert ((int) block.getNumChannels() == numChannels);
    const auto numFrames = (int) block.getNumSamples();

    for (int done = 0; done < numFrames;)
    {
        const auto length = std::min (chunkLength, numFrames - done);
        takeChunk (block, done, length);
        detect (length);
        shapeGains (length);
        applyGains (block, done, length);

        if (gainsApplied != nullptr)
            std::copy (gains.begin(), gains.begin() + length, gainsApplied + done);

        done += length;
    }
}

// Non-finite samples become silence, as everywhere else in the renderer.
void DeliveryLimiter::takeChunk (const juce::dsp::AudioBlock<float>& block, int start, int numFrames) noexcept
{
    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* source = block.getChannelPointer ((size_t) channel) + start;
        auto* destination = histories.data() + channel * historyStride + historyLength;

        for (int i = 0; i < numFrames; ++i)
        {
            const auto bits = std::bit_cast<std::uint32_t> (source[i]);
            destination[i] = std::bit_cast<float> ((bits & 0x7fffffffu) < 0x7f800000u ? bits : 0u);
        }
    }
}

// The largest magnitude each frame brings, sampled and interpolated, over all channels. No
// interpolated point can exceed the largest sample its taps read times the sum of their magnitudes:
// where that stays under the target, the points are not computed, as they could not ask for less
// than a gain of 1.
void DeliveryLimiter::detect (int numFrames) noexcept
{
    std::fill (envelope.begin(), envelope.begin() + numFrames, 0.0f);
    auto largestRead = 0.0f;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* chunk = histories.data() + channel * historyStride + historyLength;

        for (int i = 0; i < numFrames; ++i)
            envelope[(size_t) i] = std::max (envelope[(size_t) i], std::abs (chunk[i]));

        largestRead = std::max (largestRead, largestMagnitude (chunk - (span - 1), numFrames + span - 1));
    }

    if (largestRead * interpolationGain <= target)
        return;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* chunk = histories.data() + channel * historyStride + historyLength;

        for (const auto& interpolator : interpolators)
            interpolator.kernel (chunk - (interpolator.numTaps - 1), numFrames, interpolator.taps.data(), envelope.data());
    }
}

void DeliveryLimiter::shapeGains (int numFrames) noexcept
{
    // At rest (every stage at exactly 1) and asked for nothing, every stage stays at 1: the curve
    // computed frame by frame would give the same, so only the window's place moves on.
    if (juce::exactlyEqual (requiredGains (numFrames), 1.0f) && isAtRest())
        restFor (numFrames);
    else
        followCurve (numFrames);
}

float DeliveryLimiter::requiredGains (int numFrames) noexcept
{
    const auto aim = target;
    auto least = 1.0f;

    for (int i = 0; i < numFrames; ++i)
    {
        required[(size_t) i] = envelope[(size_t) i] > aim ? aim / envelope[(size_t) i] : 1.0f;
        least = std::min (least, required[(size_t) i]);
    }

    return least;
}

bool DeliveryLimiter::isAtRest() const noexcept
{
    return juce::exactlyEqual (fastGain, 1.0) && juce::exactlyEqual (slowGain, 1.0)
        && juce::exactlyEqual (prefixMinimum, 1.0f) && juce::exactlyEqual (suffixMinima[0], 1.0f)
        && firstSum == (std::int64_t) gainUnit * firstLength && secondSum == (std::int64_t) gainUnit * firstLength * secondLength;
}

void DeliveryLimiter::restFor (int numFrames) noexcept
{
    std::fill (gains.begin(), gains.begin() + numFrames, 1.0f);

    // The rings are longer than the averages: what the frames would have written there, the
    // older entries included, which later frames read back.
    const auto fullFirst = (std::int32_t) gainUnit;
    const auto fullSecond = (std::int64_t) gainUnit * firstLength;

    for (int k = std::max (0, numFrames - (ringMask + 1)); k < numFrames; ++k)
    {
        firstRing[(size_t) ((ringPosition + k) & ringMask)] = fullFirst;
        secondRing[(size_t) ((ringPosition + k) & ringMask)] = fullSecond;
    }

    ringPosition = (ringPosition + numFrames) & ringMask;

    for (int i = 0; i < numFrames;)
    {
        const auto run = std::min (numFrames - i, windowLength - segmentPosition);
        std::fill_n (segment.begin() + segmentPosition, run, 1.0f);
        segmentPosition = (segmentPosition + run) % windowLength;
        i += run;
    }
}

void DeliveryLimiter::followCurve (int numFrames) noexcept
{
    // The state in locals, so that the compiler keeps it in registers across the loop.
    auto fast = fastGain, slow = slowGain;
    auto first = firstSum, second = secondSum;
    auto position = ringPosition;
    auto prefix = prefixMinimum;
    const auto mask = ringMask, firstBack = firstLength, secondBack = secondLength;
    const auto fastCoefficient = fastRelease, deepCoefficient = deepRelease, depthScale = perDeepReduction;
    const auto slowUp = slowRelease, slowDown = slowAttack, releaseAim = shape.releaseAim;
    const auto fullScale = fullScaleSum;
    auto* firstValues = firstRing.data();
    auto* secondValues = secondRing.data();

    for (int i = 0; i < numFrames;)
    {
        const auto run = std::min (numFrames - i, windowLength - segmentPosition);
        auto* segmentValues = segment.data() + segmentPosition;
        const auto* suffixes = suffixMinima.data() + segmentPosition + 1;

        for (int k = 0; k < run; ++k)
        {
            const auto needed = required[(size_t) (i + k)];
            segmentValues[k] = needed;
            prefix = std::min (prefix, needed);
            const auto held = (double) std::min (suffixes[k], prefix);

            // Fast: back up from each peak at once, the more slowly the deeper. Slow: drawn down only
            // by what lasts, and back up slowly; whichever is lower leads. Both head for a little over
            // 1 and stop there, so that they land on it exactly and soon, where an exponential towards
            // 1 would hover just under it for many time constants.
            const auto depth = std::min (1.0, (1.0 - fast) * depthScale);
            const auto fastUp = fastCoefficient + (deepCoefficient - fastCoefficient) * depth;
            fast = std::min ({ held, releaseAim - (releaseAim - fast) * fastUp, 1.0 });
            const auto slowRecovered = std::min (releaseAim - (releaseAim - slow) * slowUp, 1.0);
            slow = held < slow ? held + (slow - held) * slowDown : slowRecovered;

            const auto units = (std::int32_t) (std::min (fast, slow) * gainUnit);
            first += units - firstValues[(position - firstBack) & mask];
            firstValues[position] = units;
            second += first - secondValues[(position - secondBack) & mask];
            secondValues[position] = first;
            position = (position + 1) & mask;

            // Exact integer sums, divided: full scale gives exactly 1.
            gains[(size_t) (i + k)] = (float) ((double) second / fullScale);
        }

        i += run;
        segmentPosition += run;

        if (segmentPosition == windowLength)
        {
            auto fromHere = 1.0f;

            for (int k = windowLength; --k >= 0;)
                suffixMinima[(size_t) k] = fromHere = std::min (fromHere, segment[(size_t) k]);

            segmentPosition = 0;
            prefix = 1.0f;
        }
    }

    fastGain = fast;
    slowGain = slow;
    firstSum = first;
    secondSum = second;
    ringPosition = position;
    prefixMinimum = prefix;
}

// Each channel's delayed samples times the gain, then the chunk's end becomes the history.
void DeliveryLimiter::applyGains (juce::dsp::AudioBlock<float>& block, int start, int numFrames) noexcept
{
    const auto delay = lookahead;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        auto* history = histories.data() + channel * historyStride;
        const auto* delayed = history + historyLength - delay;
        auto* destination = block.getChannelPointer ((size_t) channel) + start;

        for (int i = 0; i < numFrames; ++i)
            destination[i] = delayed[i] * gains[(size_t) i];

        std::memmove (history, history + numFrames, (size_t) historyLength * sizeof (float));
    }
}
