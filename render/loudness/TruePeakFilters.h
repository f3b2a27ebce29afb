#pragma once

#include <vector>

/** The interpolators the true peak is read through at a rate. EbuR128Meter reads through them and
    DeliveryLimiter detects through the same ones, so that what the limiter holds is what the meter
    reads. */
class TruePeakFilters
{
public:
    static constexpr int annex2Taps = 12, sharpTaps = 32;

    /** numPhases phases of numTaps taps, phase after phase. Each phase's output at frame i is the sum
        over t of taps[t] * x[i - t]; numPhases 0 when the filter is not read at this rate. */
    struct Filter
    {
        std::vector<float> taps;
        int numTaps = 0, numPhases = 0;
    };

    /** The meter's at a whole rate; the sharp one read at `leastSharpFactor` points a period at least. */
    explicit TruePeakFilters (double rate, int leastSharpFactor = 1);

    Filter annex2, hann, sharp; // BS.1770-4 Annex 2's, libebur128's, and the sharp one

    /** The most taps of the three, 0 when none is read: a frame's interpolated points depend on as many frames up to it. */
    int getSpan() const noexcept;
};
