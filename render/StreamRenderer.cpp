#include "render/StreamRenderer.h"

#include "render/files/Resampler.h"
#include "render/files/SampleQuantiser.h"
#include "render/loudness/MeteringThread.h"

#include <cmath>
#include <optional>
#include <vector>

namespace
{
// Frames read and written at once: a multiple of the block length, so that no block straddles two pieces.
int pieceLength (int blockSize)
{
    constexpr int preferred = 8192;
    return blockSize * juce::jmax (1, preferred / blockSize);
}

float peakOf (const juce::AudioBuffer<float>& buffer, int numChannels, int numSamples)
{
    auto peak = 0.0f;

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const auto* samples = buffer.getReadPointer (channel);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto magnitude = std::abs (samples[i]);

            if (std::isfinite (magnitude) && magnitude > peak)
                peak = magnitude;
        }
    }

    return peak;
}

// Integers left-justified in 32 bits back to floats, full scale at 1.0.
constexpr double fromLeftJustified = 1.0 / 2147483648.0;

// The render every 100 ms: the limiting as accounted, the loudness and peaks from the meters'
// own 100 ms blocks (the output's, resampled, are 100 ms long too).
std::shared_ptr<LoudnessTimeline> timelineOf (const LimitingAccount& limiting, const LoudnessMeter* input, const LoudnessMeter* output)
{
    auto timeline = std::make_shared<LoudnessTimeline>();
    const auto& reductions = limiting.getBlocks();
    timeline->blocks.resize (reductions.size());

    for (size_t i = 0; i < reductions.size(); ++i)
    {
        auto& block = timeline->blocks[i];
        const auto index = (juce::int64) i;
        block.gainReductionDb = reductions[i];

        if (input != nullptr)
        {
            block.inputMomentaryLufs = input->momentaryLufs (index);
            block.inputShortTermLufs = input->shortTermLufs (index);
            block.inputRmsDb = input->windowRmsDb (index);
        }

    }

    if (output != nullptr)
        StreamRenderer::takeOutputSeries (*timeline, *output);

    return timeline;
}
} // namespace

void StreamRenderer::takeOutputSeries (LoudnessTimeline& timeline, const LoudnessMeter& output)
{
    for (size_t i = 0; i < timeline.blocks.size(); ++i)
    {
        auto& block = timeline.blocks[i];
        const auto index = (juce::int64) i;
        block.outputMomentaryLufs = output.momentaryLufs (index);
        block.outputShortTermLufs = output.shortTermLufs (index);
        block.outputSamplePeakDb = output.blockSamplePeakDb (index);
        block.outputTruePeakDb = output.blockTruePeakDb (index);
        block.outputRmsDb = output.windowRmsDb (index);
    }
}

// The input's and the output's meters, each fed directly or through a thread beside the render.
class StreamRenderer::Metering
{
public:
    // The output's channels carry what the input's do: one layout weighs both.
    Metering (Measurement measured, bool onWorkerThread, bool recordsTimeline, const ChannelLayout::Types& channels, double inputRate,
              double outputRate, int piece, int outputPiece)
        : limiting (inputRate, recordsTimeline)
    {
        const auto numChannels = channels.size();

        if (measured == Measurement::full || measured == Measurement::inputFull)
            input.emplace (channels, inputRate, LoudnessMeter::Mode::full, piece);

        if (measured != Measurement::none && measured != Measurement::inputFull)
            output = std::make_unique<LoudnessMeter> (channels, outputRate, measured == Measurement::outputIntegrated
                                                                                ? LoudnessMeter::Mode::integratedOnly
                                                                                : LoudnessMeter::Mode::full, outputPiece);

        if (recordsTimeline && output != nullptr)
            output->keepBlockPeaks();

        if (recordsTimeline && input)
            input->keepRmsWindows();

        if (onWorkerThread && ((input && input->isValid()) || (output && output->isValid())))
            thread.emplace (numChannels, juce::jmax (piece, outputPiece));
    }

    void addInput (const juce::AudioBuffer<float>& audio, int numSamples) { add (input ? &*input : nullptr, audio, numSamples); }
    void addOutput (const juce::AudioBuffer<float>& audio, int numSamples) { add (output.get(), audio, numSamples); }

    /** Waits for the thread's last pieces: the figures are complete after it. */
    void finish()
    {
        if (thread)
            thread->finish();
    }

    std::optional<LoudnessMeter> input;
    std::unique_ptr<LoudnessMeter> output;
    LimitingAccount limiting; // of the input's frames, as the processor reports it

private:
    void add (LoudnessMeter* meter, const juce::AudioBuffer<float>& audio, int numSamples)
    {
        if (thread && meter != nullptr && meter->isValid())
            thread->add (*meter, audio, numSamples);
        else if (meter != nullptr)
            meter->add (audio, numSamples);
    }

    std::optional<MeteringThread> thread; // last: it stops before the meters it feeds go
};

// The output as it leaves the processor, or the resampler: measured, quantised, written. Integer
// output is quantised in measuring passes too: what is measured is what is written.
class StreamRenderer::OutputStage
{
public:
    OutputStage (const SampleFormat& formatIn, int numChannelsIn, int maxFrames, AudioFileWriter* writerIn,
                 Metering& meteringIn, Stats& statsIn, bool unclippedIn)
        : format (formatIn), numChannels (numChannelsIn), outputPiece (maxFrames), writer (writerIn),
          metering (meteringIn), stats (statsIn), unclipped (unclippedIn)
    {
        if (format.floatingPoint)
            return;

        integers.resize ((size_t) (numChannels * outputPiece));
        quantised.setSize (numChannels, outputPiece);

        for (int channel = 0; channel < numChannels; ++channel)
        {
            // One noise sequence per channel, so that left and right get independent dither.
            quantisers.emplace_back (format.bitsPerSample, format.dither, ditherSeed + channel);
            integerChannels[channel] = integers.data() + channel * outputPiece;
        }
    }

    bool deliver (const juce::AudioBuffer<float>& output, int numSamples)
    {
        if (! format.floatingPoint)
            quantise (output, numSamples);

        const auto& written = format.floatingPoint ? output : quantised;
        stats.outputPeak = juce::jmax (stats.outputPeak, peakOf (written, numChannels, numSamples));
        stats.outputLength += numSamples;

        metering.addOutput (written, numSamples);

        if (writer == nullptr)
            return true; // the pass only measures

        if (format.floatingPoint)
            return writer->write (output.getArrayOfReadPointers(), numSamples);

        return writer->write (integerChannels, numSamples);
    }

private:
    // The integers as a reader gets them back, clipped and dithered, are what is measured.
    void quantise (const juce::AudioBuffer<float>& output, int numSamples)
    {
        for (int channel = 0; channel < numChannels; ++channel)
        {
            auto* integersOfChannel = integers.data() + channel * outputPiece;
            stats.clippedSamples += quantisers[(size_t) channel].convert (output.getReadPointer (channel),
                                                                          integersOfChannel, numSamples);
            auto* samples = quantised.getWritePointer (channel);

            for (int i = 0; i < numSamples; ++i)
                samples[i] = (float) ((double) integersOfChannel[i] * fromLeftJustified);

            if (unclipped)
                restoreBeyondFullScale (output.getReadPointer (channel), samples, numSamples);
        }
    }

    // Samples the quantiser clipped are measured as they left the processor.
    static void restoreBeyondFullScale (const float* source, float* measured, int numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
            if (std::abs (source[i]) > 1.0f && std::isfinite (source[i]))
                measured[i] = source[i];
    }

    const SampleFormat& format;
    const int numChannels, outputPiece;
    AudioFileWriter* const writer;
    Metering& metering;
    Stats& stats;
    const bool unclipped;
    std::vector<int> integers;
    juce::AudioBuffer<float> quantised;
    std::vector<SampleQuantiser> quantisers;
    const int* integerChannels[MultichannelLimiter::maxChannels] {};
};

StreamRenderer::StreamRenderer (const LimiterSettings& settingsIn, int blockSizeIn, float outputGainDbIn, Measurement measurementIn)
    : settings (settingsIn), blockSize (blockSizeIn), outputGainDb (outputGainDbIn), measurement (measurementIn)
{
    jassert (blockSize > 0);
    jassert (outputGainDb >= -24.0f && outputGainDb <= 0.0f);
}

void StreamRenderer::process (MultichannelLimiter& limiter, juce::AudioBuffer<float>& buffer, int numSamples,
                              juce::int64 position, LimitingAccount& limiting, Stats& stats) const
{
    for (int offset = 0; offset < numSamples; offset += blockSize)
    {
        const auto length = juce::jmin (blockSize, numSamples - offset);
        juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), offset, length);
        const auto reduction = limiter.processBlock (block);
        stats.largestGainReductionDb = juce::jmax (stats.largestGainReductionDb, reduction);
        limiting.add (position + offset, length, reduction);
    }

    // At 0 dB the processor's samples go on untouched.
    if (! juce::exactlyEqual (outputGainDb, 0.0f))
        buffer.applyGain (0, numSamples, juce::Decibels::decibelsToGain (outputGainDb, -100.0f));
}

juce::Result StreamRenderer::stream (InputAudio& input, MultichannelLimiter& limiter, Resampler* resampler,
                                     const Resampler::Consumer& deliver, Metering& metering, const std::atomic<bool>& cancel,
                                     const Progress& progress, Stats& stats, juce::int64& framesRead) const
{
    const auto numChannels = input.getNumChannels();
    const auto length = input.getLength(); // unknownLength: read to the end
    const auto piece = pieceLength (blockSize);
    juce::AudioBuffer<float> buffer (numChannels, piece);

    while (! input.hasKnownLength() || framesRead < length)
    {
        if (cancel.load())
            return juce::Result::fail ("interrupted");

        const auto wanted = input.hasKnownLength() ? (int) juce::jmin ((juce::int64) piece, length - framesRead) : piece;
        juce::String error;
        const auto numSamples = input.readUpTo (buffer, wanted, framesRead, error);

        if (numSamples < 0)
            return juce::Result::fail (error);

        if (numSamples == 0)
            break; // the end of a file of unknown length

        stats.inputPeak = juce::jmax (stats.inputPeak, peakOf (buffer, numChannels, numSamples));
        metering.addInput (buffer, numSamples);
        process (limiter, buffer, numSamples, framesRead, metering.limiting, stats);

        if (resampler != nullptr ? ! resampler->process (buffer, numSamples, deliver, error) : ! deliver (buffer, numSamples))
            return juce::Result::fail (error.isNotEmpty() ? error : "cannot be written");

        framesRead += numSamples;

        if (progress)
            progress (framesRead, length, input.getSampleRate());
    }

    // The resampler's filter holds the last few milliseconds until the input is declared ended.
    if (juce::String error; resampler != nullptr && ! resampler->finish (deliver, error))
        return juce::Result::fail (error.isNotEmpty() ? error : "cannot be written");

    return juce::Result::ok();
}

juce::Result StreamRenderer::render (InputAudio& input, AudioFileWriter* writer, const SampleFormat& format,
                                     const std::atomic<bool>& cancel, const Progress& progress, Stats& stats)
{
    const auto numChannels = input.getNumChannels();
    const auto sampleRate = input.getSampleRate();
    const auto length = input.getLength(); // unknownLength: read to the end

    stats = {};
    stats.length = input.hasKnownLength() ? length : 0;
    stats.sampleRate = sampleRate;
    stats.numChannels = numChannels;
    stats.channelTypes = input.getChannelTypes();

    // The processor runs at the input's rate; what is measured and written may be resampled after it.
    const auto outputRate = format.sampleRate > 0.0 ? format.sampleRate : sampleRate;
    std::unique_ptr<Resampler> resampler;

    if (! juce::exactlyEqual (outputRate, sampleRate))
    {
        juce::String error;
        resampler = Resampler::create (numChannels, sampleRate, outputRate, error);

        if (resampler == nullptr)
            return juce::Result::fail (error);
    }

    stats.outputSampleRate = outputRate;

    // Fresh processors, as a host would start an offline render with.
    MultichannelLimiter limiter (numChannels);

    if (! limiter.prepare (settings, sampleRate, blockSize))
        return juce::Result::fail ("the processor does not take " + juce::String (numChannels) + " channels");

    const auto piece = pieceLength (blockSize);
    const auto outputPiece = resampler != nullptr ? Resampler::maxOutputFrames : piece;
    outputMeter.reset();
    timeline.reset();
    Metering metering (measurement, measureOnWorker, recording, input.getChannelTypes(), sampleRate, outputRate, piece, outputPiece);
    stats.loudnessUnmeasurable = metering.output && ! metering.output->isValid();

    // Made once, as the resampler takes it for every piece.
    OutputStage stage (format, numChannels, outputPiece, writer, metering, stats, unclipped && writer == nullptr);
    const Resampler::Consumer deliver = [this, &stage] (const juce::AudioBuffer<float>& output, int numSamples)
    {
        if (outputObserver)
            outputObserver (output, numSamples);

        return stage.deliver (output, numSamples);
    };

    juce::int64 framesRead = 0;

    if (const auto streamed = stream (input, limiter, resampler.get(), deliver, metering, cancel, progress, stats, framesRead);
        streamed.failed())
        return streamed;

    limiter.releaseResources();
    metering.finish();

    if (framesRead == 0)
        return juce::Result::fail ("holds no audio");

    stats.length = framesRead;
    metering.limiting.finish (framesRead);
    stats.limiting = metering.limiting.getFigures();

    if (recording)
    {
        timeline = timelineOf (metering.limiting, metering.input ? &*metering.input : nullptr, metering.output.get());
        timeline->lengthSeconds = (double) framesRead / sampleRate;
    }

    if (metering.input)
        stats.inputLoudness = metering.input->getFigures();

    if (metering.output)
        stats.outputLoudness = metering.output->getFigures();

    outputMeter = std::move (metering.output);
    return juce::Result::ok();
}

std::unique_ptr<LoudnessMeter> StreamRenderer::takeOutputMeter()
{
    return std::move (outputMeter);
}
