#pragma once

#include <juce_core/juce_core.h>

#include <vector>

/** ITU-R BS.1770-4 loudness with its gating, EBU Tech 3342 loudness range, true peak and sample
    peak of a stream of float audio, written to be fast and checked against libebur128, whose
    conventions it follows for loudness: the same sample rates, the same K-weighting filters, 400 ms
    blocks every 100 ms. The range takes 3 s blocks every 100 ms, as EBU Tech 3342 and ffmpeg's
    ebur128 do (libebur128 takes one a second).

    The true peak is the largest of four readings, so that it is at least what the meters a
    delivery's recipient uses read: the sample peak; libebur128's 49-tap Hann-windowed sinc;
    BS.1770-4 Annex 2's 48-tap interpolator, at
    4x below 96 kHz and 2x below 192 kHz (to 192 kHz, as the annex means it), none above; and a
    sharper one, a 32-tap Kaiser-windowed sinc cut at Nyquist, at the same points (16x below 44.1
    kHz, where a resampler to 192 kHz reads more densely than 4x), which reads the
    content near Nyquist of bright, clipped masters as a resampler to 192 kHz does (ffmpeg's
    ebur128 reads through one of this design), where shorter filters (Annex 2's, libebur128's)
    soften it.

    How it is fast: the K-weighting runs both channels of a pair at once in double, with the energy
    of each 100 ms sub-block summed in double; the true peak keeps a straight history per channel
    and computes each phase as a dot product over it, eight output samples at a time, in float. Only
    the sub-block energies are kept, one double per 100 ms, from which the gating blocks of one or
    several meters are formed when the figures are asked for. */
class EbuR128Meter
{
public:
    /** Whole rates from 16 Hz to 2.8224 MHz, the ones libebur128 takes (the rate is rounded first). */
    static bool canMeasure (double sampleRate) noexcept;

    /** `measurePeaks`: true and sample peak too, else loudness only. canMeasure (sampleRate) must hold. */
    EbuR128Meter (int numChannels, double sampleRate, bool measurePeaks);

    /** As above, with BS.1770's weight of each channel in its loudness (1 at the front, 1.41 for a
        surround, 0 for an LFE); the peaks are over every channel whatever its weight. */
    EbuR128Meter (const std::vector<double>& channelWeights, double sampleRate, bool measurePeaks);

    /** Adds `numFrames` frames of each channel. Non-finite samples count as silence. */
    void add (const float* const* channels, int numFrames) noexcept;

    /** Linear, the largest over all channels; 0 when not measured. The true peak is at least the sample peak. */
    double getTruePeak() const noexcept;
    double getSamplePeak() const noexcept;

    /** Integrated loudness in LUFS over the gating blocks of all the meters together (BS.1770-4:
        absolute gate at -70 LUFS, relative gate 10 LU below); -infinity when no block passes. */
    static double integratedLoudness (const std::vector<const EbuR128Meter*>& meters);

    /** The loudest window of `subBlocks` sub-blocks of 100 ms (4: momentary, 30: short-term), the
        windows ending every 100 ms, in LUFS: the largest momentary or short-term loudness (EBU Tech
        3341). Only complete windows count; a stream shorter than one window reads as a meter
        started with it reads at its end, the rest of the window silent. -infinity with no audio. */
    double largestLoudness (int subBlocks) const noexcept;

    /** Loudness range in LU over the 3 s blocks, every 100 ms, of all the meters together (EBU Tech
        3342: absolute gate -70 LUFS, relative gate 20 LU below, 10th to 95th percentile); 0 with no
        block. */
    static double loudnessRange (const std::vector<const EbuR128Meter*>& meters);

    /** 100 ms sub-blocks added so far, the incomplete last one counted. */
    juce::int64 getNumSubBlocks() const noexcept;

    /** Loudness in LUFS of the window of `length` sub-blocks ending with sub-block `last`: 4 for
        the momentary loudness, 30 for the short-term. Before the start the window holds silence,
        as libebur128's and ffmpeg's do; an incomplete last sub-block ends the window where the
        audio ends, the part of the window's first sub-block it leaves out taken pro rata.
        -infinity for silence, which is any window under -120.7 LUFS, ffmpeg's floor (the filters'
        tails after a sound fade far below it). Reads only what is kept for the integrated loudness. */
    double windowLoudness (juce::int64 last, int length) const noexcept;

    /** From now on, keeps the sample and true peak of every 100 ms sub-block (measurePeaks only):
        eight bytes each, a timeline's worth, and the same figures as without. */
    void keepSubBlockPeaks();

    /** Linear, over all channels; the true peak of an interpolated sample counts in the sub-block
        of the frame that completes its taps, a few frames on. */
    struct SubBlockPeaks
    {
        float sample = 0.0f, truePeak = 0.0f;
    };

    /** Empty unless keepSubBlockPeaks() was called before the audio was added. */
    const std::vector<SubBlockPeaks>& getSubBlockPeaks() const noexcept { return subBlockPeaks; }

    /** The true peak's inner loop exists twice: for the baseline instruction set and for AVX2, which
        the constructor picks when the processor has it. Both do the same operations in the same
        order on each output sample, so they give the same bits; the tests hold them to that. */
    enum class InstructionSet { baseline, avx2 };
    static bool canUse (InstructionSet set) noexcept;
    void use (InstructionSet set) noexcept;

private:
    using TruePeakKernel = float (*) (const float* history, int numFrames, const float* taps, float peak, const float* windowPeaks,
                                      float quietEnough) noexcept;

    void deriveKWeighting (double rate);
    void prepareTruePeak (double rate);
    float measureTruePeak (int numFrames, float alreadyHeld) noexcept;
    void weightAndSum (int numFrames) noexcept;

    // The K-weighting state of two channels side by side: the shelf's input and output history (its
    // output is the high-pass's input), the high-pass's output history, and the sub-block's sums.
    struct FilterPair
    {
        double x1[2] {}, x2[2] {}, y1[2] {}, y2[2] {}, z1[2] {}, z2[2] {}, sum[2] {};
    };

    // A polyphase interpolator over the channel's history: numPhases phases of numTaps taps.
    struct Interpolator
    {
        std::vector<float> taps; // phase after phase
        int numTaps = 0, numPhases = 0;
        double largestGain = 0.0; // the largest sum of a phase's tap magnitudes, a little over
        TruePeakKernel kernel = nullptr;
    };

    const int numChannels;
    const bool measurePeaks;

    Interpolator annex2, hann, sharp; // BS.1770-4 Annex 2's, libebur128's, and the sharp one
    int historyLength = 0;
    juce::int64 framesPerSubBlock = 0, framesLeftInSubBlock = 0;
    std::vector<std::vector<float>> blocks; // per channel: the last historyLength samples, then the chunk
    std::vector<float> silence;             // the missing partner of an odd channel
    std::vector<float> groupPeaks, windowPeaks; // the true peak's scratch: the largest of every eight samples, and of each output's taps
    std::vector<double> channelWeights;
    std::vector<FilterPair> filters;
    std::vector<double> subBlockEnergies;   // weighted sum of squares of every complete 100 ms
    std::vector<SubBlockPeaks> subBlockPeaks; // with keepSubBlockPeaks() only
    bool keepPeaks = false;
    std::uint32_t samplePeakBits = 0;       // magnitudes as bits: for non-negative floats the order is the same
    float truePeak = 0.0f;
    double prefilter[5] {}, highPass[2] {}; // b0 b1 b2 a1 a2 of BS.1770's shelf; a1 a2 of its high-pass (b: 1 -2 1)

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EbuR128Meter)
};
