#pragma once

#include "render/files/AudioFileWriter.h"
#include "render/files/InputAudio.h"
#include "render/files/Resampler.h"
#include "render/limiters/DeliveryLimiter.h"
#include "render/limiters/LimiterSettings.h"
#include "render/limiters/MultichannelLimiter.h"
#include "render/loudness/LoudnessMeter.h"
#include "render/report/LimitingAccount.h"
#include "render/report/LoudnessTimeline.h"

#include <atomic>
#include <functional>

/** Runs an input through fresh CorvaneAudioProcessors as a host would (one for each pair of its
    channels, see MultichannelLimiter), block after block, applies
    the output gain, resamples if the output's rate differs (the processor runs at the input's rate),
    measures, and hands the result to a writer. With limitWith() the delivery engine runs in place
    of the processors: the gain, the resampler, then DeliveryLimiter on the samples as written. Reading and writing go in larger
    pieces than the processing blocks, and memory does not grow with the length of the input but
    for the loudness meters' gating blocks, a few megabytes an hour. */
class StreamRenderer
{
public:
    /** The samples handed to the writer, and their rate. */
    struct SampleFormat
    {
        int bitsPerSample = 32;
        bool floatingPoint = true;
        bool dither = true;
        double sampleRate = 0.0; // the output's; 0 or the input's: not resampled
    };

    struct Stats
    {
        juce::int64 length = 0;                   // the input's frames, as rendered
        double sampleRate = 0.0;                  // the input's, at which the processor runs
        juce::int64 outputLength = 0;             // what was written or measured: the input's
        double outputSampleRate = 0.0;            // length and rate, or the resampled audio's
        int numChannels = 0;
        ChannelLayout::Types channelTypes;         // what each carries, in the input's order
        float inputPeak = 0.0f, outputPeak = 0.0f; // linear, over all channels
        float largestGainReductionDb = 0.0f;       // the largest actual change of gain against the static gain
        juce::int64 clippedSamples = 0;            // integer output only
        LoudnessMeter::Figures inputLoudness, outputLoudness; // NaN where not measured
        bool loudnessUnmeasurable = false;         // measurement was wanted, but not at this rate
        LimitingAccount::Figures limiting;         // how long the limiter worked, and how hard
    };

    enum class Measurement
    {
        none,
        outputIntegrated, // the output's integrated loudness only, for the threshold search
        outputFull,       // every figure of the output, none of the input, for the delivery search
        inputFull,        // every figure of the input, none of the output, which a lossy file gives decoded
        full              // every figure, of the input as read and of the output as written
    };

    /** Called after each piece with the number of samples done so far, of the input's length
        (InputAudio::unknownLength when the input does not give one). */
    using Progress = std::function<void (juce::int64 samplesDone, juce::int64 length, double sampleRate)>;

    /** `outputGainDb`, -24 to 0, applies after the processor and before quantisation; at 0 the
        processor's samples go to the writer untouched (with limitWith(), any gain, before it). */
    StreamRenderer (const LimiterSettings& settings, int blockSize, float outputGainDb = 0.0f,
                    Measurement measurement = Measurement::full);

    /** The delivery engine in place of the processors: the output gain (any, here) on the input,
        the resampler, then DeliveryLimiter at these parameters on the output's samples, its delay
        taken off so that the output starts, ends and lasts as the input. None: the gained input
        only, unlimited, for a pass that measures it. */
    void limitWith (std::optional<DeliveryLimiter::Parameters> parameters) noexcept
    {
        deliveryEngine = true;
        deliveryLimiter = parameters;
    }

    /** Measures on a thread of its own, beside the render, fed through a few slots allocated up
        front. Worth it with a core to spare: a single render on two cores, not a batch of two. */
    void measureOnWorkerThread (bool shouldMeasureOnWorkerThread) noexcept { measureOnWorker = shouldMeasureOnWorkerThread; }

    /** Integer output is measured as quantised, but samples beyond full scale as they are, not
        clipped: a search's pass at unity gain then reads what a lower gain will deliver, where the
        clip would hide the peak. Clipped samples are still counted. */
    void measureUnclipped (bool shouldMeasureUnclipped) noexcept { unclipped = shouldMeasureUnclipped; }

    /** Shown each piece of the output as it goes to the writer (before quantisation), for a pass
        that looks for where something happens. */
    void observeOutput (std::function<void (const juce::AudioBuffer<float>&, int numSamples)> observer) { outputObserver = std::move (observer); }

    /** Keeps what the render does every 100 ms of the input (takeTimeline()); without it only the
        running figures of Stats are kept, and memory does not grow with the input. */
    void recordTimeline (bool shouldRecord) noexcept { recording = shouldRecord; }

    /** The timeline of the last render, when recorded; nullptr otherwise. The output's figures
        are those of what was measured as the output (before a lossy encoder: see
        takeOutputSeries), on the input's grid of 100 ms when resampled too: the output's blocks
        are as long in time. */
    std::shared_ptr<LoudnessTimeline> takeTimeline() { return std::move (timeline); }

    /** The output's series of a timeline from `output`, a meter that kept its block peaks: for a
        lossy file, the meter of the file decoded again, so that the series are the file's. */
    static void takeOutputSeries (LoudnessTimeline& timeline, const LoudnessMeter& output);

    /** Renders all of `input` into `writer`, or with no writer only measures; fails with the
        cause, or "interrupted" once `cancel` is set. Integer output is measured as quantised,
        clipped and dithered, with or without a writer: the figures are those of the file. */
    juce::Result render (InputAudio& input, AudioFileWriter* writer, const SampleFormat& format,
                         const std::atomic<bool>& cancel, const Progress& progress, Stats& stats);

    /** The meter of the output after a render that measured it, for pooling with others. */
    std::unique_ptr<LoudnessMeter> takeOutputMeter();

    /** Seed of the dither noise; fixed, so that renders can be repeated exactly. */
    static constexpr juce::int64 ditherSeed = 0x436f7276616e65;

private:
    class Metering;
    class OutputStage;
    class AlignedLimiter;

    /** One piece through the processor, block after block, and the output gain after it; what
        the processor did is accounted against the input times its static gain. */
    void process (MultichannelLimiter* limiter, juce::AudioBuffer<float>& buffer, int numSamples, juce::int64 position,
                  LimitingAccount& limiting) const;

    /** Reads the input piece by piece, through the processor and on to `deliver` (through the
        resampler, if any); `framesRead` counts the input's frames. */
    juce::Result stream (InputAudio& input, MultichannelLimiter* limiter, Resampler* resampler,
                         const std::function<bool (const juce::AudioBuffer<float>&, int)>& deliver, Metering& metering,
                         const std::atomic<bool>& cancel, const Progress& progress, Stats& stats, juce::int64& framesRead) const;

    /** A resampler from the input's rate to the output's, or none where they are the same. */
    static juce::Result makeResampler (int numChannels, double inputRate, double outputRate, std::unique_ptr<Resampler>& resampler);

    /** Fresh processors for the plug-in's engine, or the delivery engine's check that it takes the channels. */
    juce::Result prepareEngine (int numChannels, double sampleRate, int piece, std::unique_ptr<MultichannelLimiter>& limiter);

    /** The figures of a finished render into `stats`, its timeline and the output's meter kept. */
    void keepFigures (Metering& metering, juce::int64 framesRead, double sampleRate, bool limitsOutput, Stats& stats);

    const LimiterSettings& settings;
    bool deliveryEngine = false;
    std::optional<DeliveryLimiter::Parameters> deliveryLimiter;
    const int blockSize;
    const float outputGainDb;
    const Measurement measurement;
    std::unique_ptr<LoudnessMeter> outputMeter;
    bool measureOnWorker = false;
    bool unclipped = false;
    bool recording = false;
    std::shared_ptr<LoudnessTimeline> timeline;
    std::function<void (const juce::AudioBuffer<float>&, int)> outputObserver;
    mutable juce::AudioBuffer<float> unprocessed; // the processors' input of a piece, for the account
    float staticGain = 1.0f;                      // the processors' and the output gain's, where nothing is limited

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StreamRenderer)
};
