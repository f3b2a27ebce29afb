#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <limits>
#include <vector>

/** The three levels Audible's ACX asks of an audiobook file, measured as ACX Check (the Audacity
    analyser ACX points producers to) measures them, with no weighting:

    - RMS: the root mean square of every sample of every channel over the whole file (a stereo
      file's is the root of the mean of both channels' mean squares).
    - Sample peak: the largest magnitude of any sample, in dBFS.
    - Noise floor: the RMS of the quietest window of 400 ms, the windows starting every 100 ms
      (complete windows only; a file shorter than one window: its whole RMS).

    0 dB is the RMS of a full-scale square wave, so a full-scale sine reads -3.01 dB: ACX Check
    and Audacity's own RMS figures read so, and ACX's limits (-23 to -18 dB RMS, -60 dB noise
    floor) are stated in those tools' terms. Non-finite samples count as silence, as the
    processor hears them. */
class AcxMeter
{
public:
    struct Figures
    {
        double rmsDb = -std::numeric_limits<double>::infinity();
        double samplePeakDb = -std::numeric_limits<double>::infinity();
        double noiseFloorDb = -std::numeric_limits<double>::infinity();
    };

    AcxMeter (int numChannels, double sampleRate);

    /** Adds `numFrames` frames of each channel. */
    void add (const float* const* channels, int numFrames) noexcept;

    /** -infinity for levels of digital silence, and for a meter given nothing. */
    Figures getFigures() const;

    /** From now on, keeps every 100 ms hop's sum of squares, for a timeline: eight bytes each. */
    void keepHops() { keptHops = true; }

    /** The RMS in dB of the 400 ms window ending with hop `last` (the noise floor's windows):
        -infinity for silence, NaN where hops were not kept or the window is not complete. */
    double windowRmsDb (juce::int64 last) const noexcept;

    // ACX's limits, from its audio submission requirements.
    static constexpr double lowestRmsDb = -23.0, highestRmsDb = -18.0, highestPeakDb = -3.0, highestNoiseFloorDb = -60.0;

    static constexpr double hopSeconds = 0.1;
    static constexpr int hopsPerWindow = 4; // 400 ms

private:
    const int numChannels;
    const juce::int64 framesPerHop;
    juce::int64 framesInHop = 0, frames = 0;
    double hopSum = 0.0, totalSum = 0.0;
    float peak = 0.0f;
    std::array<double, hopsPerWindow> recentHops {}; // sums of squares of the last complete 100 ms, all channels
    juce::int64 hopsSeen = 0;
    double quietestWindow = std::numeric_limits<double>::infinity();
    bool keptHops = false;
    std::vector<double> hops; // with keepHops()

    void addHop (double sum) noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AcxMeter)
};
