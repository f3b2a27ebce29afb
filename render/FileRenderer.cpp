#include "render/FileRenderer.h"

#include "render/files/AtomicOutputFile.h"
#include "render/files/FileDescriptorInputStream.h"
#include "render/files/FileTags.h"
#include "render/files/Resampler.h"
#include "render/loudness/ThresholdSearch.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
FileRenderer::Outcome failure (const juce::String& subject, const juce::String& cause)
{
    FileRenderer::Outcome outcome;
    outcome.subject = subject;
    outcome.cause = cause;
    return outcome;
}
} // namespace

FileRenderer::FileRenderer (const RenderOptions& optionsIn, const LimiterSettings& settingsIn,
                            std::shared_ptr<FileDescriptorOutputStream::SystemCalls> outputCallsIn)
    : options (optionsIn), settings (settingsIn), outputCalls (std::move (outputCallsIn))
{
}

StreamRenderer::OutputFormat FileRenderer::outputFormatFor (const RenderOptions& options, const InputAudio& input,
                                                            RenderOptions::Format outputFormat)
{
    using Bits = RenderOptions::Bits;
    const auto flac = outputFormat == RenderOptions::Format::flac;
    auto bits = options.bits;

    if (outputFormat == RenderOptions::Format::mp3 || outputFormat == RenderOptions::Format::opus)
        bits = Bits::float32;

    if (bits == Bits::likeInput)
    {
        if (input.isFloatingPoint() || input.getBitsPerSample() > 24)
            bits = flac ? Bits::int24 : Bits::float32;
        else
            bits = input.getBitsPerSample() <= 16 ? Bits::int16 : Bits::int24;
    }

    StreamRenderer::OutputFormat format;
    format.floatingPoint = bits == Bits::float32;
    format.bitsPerSample = bits == Bits::int16 ? 16 : bits == Bits::int24 ? 24 : 32;
    format.dither = options.dither && ! format.floatingPoint;
    format.sampleRate = options.sampleRate ? (double) *options.sampleRate
                                           : AudioFileWriter::rateFor (RenderOptions::containerOf (outputFormat), input.getSampleRate());
    return format;
}

FileRenderer::Outcome FileRenderer::render (const Job& job, const std::atomic<bool>& cancel,
                                            const StreamRenderer::Progress& progress) const
{
    const auto started = juce::Time::getMillisecondCounterHiRes();

    struct stat inputInfo {};

    // Looked at before it is opened (opening a FIFO waits for a writer, a device may act on it),
    // and again through the descriptor, so that what was checked is what is read.
    if (::stat (job.input.c_str(), &inputInfo) != 0)
        return failure (job.inputName, errno == ENOENT ? juce::String ("no such file") : juce::String (std::strerror (errno)));

    if (S_ISDIR (inputInfo.st_mode))
        return failure (job.inputName, "is a folder, not an audio file");

    if (! S_ISREG (inputInfo.st_mode))
        return failure (job.inputName, "not a regular file");

    const auto inputDescriptor = ::open (job.input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);

    if (inputDescriptor < 0)
        return failure (job.inputName, "cannot be opened: " + juce::String (std::strerror (errno)));

    struct stat openedInfo {};
    auto inputStream = std::make_unique<FileDescriptorInputStream> (inputDescriptor, (juce::int64) inputInfo.st_size);

    if (::fstat (inputDescriptor, &openedInfo) != 0 || openedInfo.st_dev != inputInfo.st_dev || openedInfo.st_ino != inputInfo.st_ino
        || ! S_ISREG (openedInfo.st_mode))
        return failure (job.inputName, "changed while it was being opened");

    if (inputInfo.st_size == 0)
        return failure (job.inputName, "empty file");

    juce::String error;
    const auto input = InputAudio::open (std::move (inputStream), error);

    if (input == nullptr)
        return failure (job.inputName, error);

    const auto measurement = options.measureLoudness ? StreamRenderer::Measurement::full : StreamRenderer::Measurement::none;
    auto used = settings;
    Outcome outcome;

    if (options.analyze)
    {
        const auto format = outputFormatFor (options, *input, RenderOptions::Format::wav);

        if (options.targetLufs && ! findThreshold (job, *input, format, used, outcome, cancel, progress))
            return outcome;

        StreamRenderer renderer (used, options.blockSize, options.outputGainDb, measurement);
        const auto rendered = renderer.render (*input, nullptr, format, cancel, progress, outcome.stats);

        if (rendered.failed())
            return failure (job.inputName, rendered.getErrorMessage());

        ++outcome.passes;
        outcome.ok = true;
        outcome.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        return outcome;
    }

    struct stat outputInfo {};

    if (::stat (job.output.c_str(), &outputInfo) == 0)
    {
        // The same file by another name (a link, or a path through a symbolic link) counts as the input.
        if (outputInfo.st_dev == inputInfo.st_dev && outputInfo.st_ino == inputInfo.st_ino)
            return failure (job.outputName, "is the input file; choose another output");

        if (S_ISDIR (outputInfo.st_mode))
            return failure (job.outputName, "is a folder");

        if (! options.force)
            return failure (job.outputName, "already exists (use --force to overwrite)");

        // --force replaces files, never a device, FIFO or socket with one.
        if (! S_ISREG (outputInfo.st_mode))
            return failure (job.outputName, "is not a regular file");
    }

    const auto outputFormat = options.formatFor (job.output);
    const auto format = outputFormatFor (options, *input, outputFormat);

    // Before the output is created, so that a target out of reach leaves nothing behind.
    if (options.targetLufs && ! findThreshold (job, *input, format, used, outcome, cancel, progress))
        return outcome;

    juce::StringArray warnings;
    FileTags tags;

    if (options.keepTags)
    {
        juce::String problem;
        tags = FileTags::readFile (inputDescriptor, problem);
        tags.dropLoudnessTags();

        // Tags never fail a render whose audio is sound.
        if (problem.isNotEmpty())
            warnings.add ("the tags of " + job.inputName + " " + problem + "; none are carried");
    }

    AtomicOutputFile output (job.output, options.force, outputCalls);

    if (const auto opened = output.open(); opened.failed())
        return failure (job.outputName, opened.getErrorMessage());

    AudioFileWriter::Settings encoding;
    encoding.container = RenderOptions::containerOf (outputFormat);
    encoding.sampleRate = format.sampleRate;
    encoding.numChannels = input->getNumChannels();
    encoding.bitsPerSample = format.bitsPerSample;
    encoding.floatingPoint = format.floatingPoint;
    encoding.bitrateKbps = options.bitrateKbps;
    encoding.mp3VbrQuality = options.mp3VbrQuality;
    // Unknown: RF64, made WAV at the end if it stays small.
    encoding.numFrames = input->hasKnownLength() ? Resampler::outputLengthFor (input->getLength(), input->getSampleRate(), format.sampleRate) : -1;

    if (! options.sampleRate && ! juce::exactlyEqual (format.sampleRate, input->getSampleRate()))
        outcome.resampledFor = AudioFileWriter::nameOf (encoding.container);

    juce::String writerError;
    auto writer = AudioFileWriter::create (output.createStream(), encoding, writerError);

    if (writer == nullptr)
        return failure (job.outputName, writerError);

    StreamRenderer renderer (used, options.blockSize, options.outputGainDb, measurement);
    const auto rendered = renderer.render (*input, writer.get(), format, cancel, progress, outcome.stats);
    ++outcome.passes;

    // Finishing the writer completes the file's header.
    const auto finished = writer->finish();
    writer.reset();

    if (rendered.wasOk() && ! finished)
        return failure (job.outputName, "cannot be written: " + output.getWriteError());

    if (rendered.failed())
    {
        const auto& cause = rendered.getErrorMessage();

        if (cause == "interrupted")
            return failure (job.outputName, "interrupted; nothing written");

        if (cause.startsWith ("cannot be written"))
            return failure (job.outputName, "cannot be written: " + output.getWriteError());

        return failure (job.inputName, cause);
    }

    // The search measured this very threshold; the written file is checked all the same.
    if (options.targetLufs && ! (std::abs (outcome.stats.outputLoudness.integratedLufs - *options.targetLufs) <= ThresholdSearch::deliveryTolerance))
        return failure (job.inputName, "threshold " + juce::String (*outcome.foundThreshold, 2) + " dB gave "
                                           + ThresholdSearch::formatLoudness (outcome.stats.outputLoudness.integratedLufs)
                                           + ", not " + ThresholdSearch::formatLoudness (*options.targetLufs) + "; nothing written");

    if (options.keepTags)
        if (const auto tagged = writeTags (tags, output, encoding.container, outcome.stats, job, warnings); tagged.failed())
            return failure (job.outputName, "cannot be written: " + tagged.getErrorMessage());

    // Interrupted while the tags went in: nothing appears.
    if (cancel.load())
        return failure (job.outputName, "interrupted; nothing written");

    if (const auto committed = output.commit(); committed.failed())
        return failure (job.outputName, committed.getErrorMessage());

    outcome.warnings.addArray (warnings);

    // Decoders of lossy formats can overshoot full scale where the source reaches it.
    if (AudioFileWriter::isLossy (encoding.container) && outcome.stats.outputPeak >= 1.0f)
        outcome.warnings.add ("the audio peaks at " + juce::String (20.0 * std::log10 ((double) outcome.stats.outputPeak), 1)
                              + " dBFS; " + AudioFileWriter::nameOf (encoding.container) + " decoders can clip it");

    outcome.ok = true;
    outcome.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return outcome;
}

juce::Result FileRenderer::writeTags (FileTags& tags, AtomicOutputFile& output, AudioFileWriter::Container container,
                                      const StreamRenderer::Stats& stats, const Job& job, juce::StringArray& warnings) const
{
    if (options.replayGain)
    {
        const auto& loudness = stats.outputLoudness;

        if (std::isfinite (loudness.integratedLufs) && std::isfinite (loudness.truePeakDb))
            tags.addReplayGain (loudness.integratedLufs, loudness.truePeakDb, container);
        else
            warnings.add ("no ReplayGain tags: the output is too quiet to measure");
    }

    if (! tags.isEmpty())
    {
        // The writer's last bytes reach the file before TagLib opens it by its name.
        output.createStream()->flush();

        if (const auto written = tags.writeInto (output.getTemporaryPath().c_str(), container); written.failed())
            return written;
    }

    if (! tags.notCarried.isEmpty())
        warnings.add ("not carried from " + job.inputName + ": " + tags.notCarried.joinIntoString (", "));

    return juce::Result::ok();
}

bool FileRenderer::findThreshold (const Job& job, InputAudio& input, const StreamRenderer::OutputFormat& format, LimiterSettings& used,
                                  Outcome& outcome, const std::atomic<bool>& cancel, const StreamRenderer::Progress& progress) const
{
    const ThresholdSearch search (settings, options.blockSize, options.outputGainDb);
    const auto result = search.find (input, *options.targetLufs, cancel, progress, format);
    outcome.passes = result.passes;

    if (result.kind == ThresholdSearch::Result::Kind::found)
    {
        used.threshold = result.threshold;
        outcome.foundThreshold = result.threshold;
        return true;
    }

    const auto passes = outcome.passes;

    if (result.kind == ThresholdSearch::Result::Kind::failed && result.error == "interrupted")
        outcome = failure (options.analyze ? job.inputName : job.outputName, options.analyze ? "interrupted" : "interrupted; nothing written");
    else
        outcome = failure (job.inputName, ThresholdSearch::describeFailure (*options.targetLufs, result));

    outcome.passes = passes;
    return false;
}
