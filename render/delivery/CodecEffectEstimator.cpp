/*
 * Estimates how far encoding and decoding shift a render's loudness and true peak, by trying it on
 * short excerpts. estimate drives the work: locate renders the whole input to rate each second
 * (unless the caller brings such a list), chooseExcerpts picks stretches, writeExcerpts joins them
 * in a temporary WAV, renderEncoded renders and encodes that while measuring the signal before the
 * encoder, and measureDecoded measures what comes back. The steps must run in that order, since
 * each reads what the one before wrote. Failures travel up as juce::Result, and the temporary
 * files go when estimate returns.
 */
#include "render/delivery/CodecEffectEstimator.h"

#include "render/files/FileDescriptorInputStream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Rounds to the nearest frame: 0.2 s at 44100 Hz gives 8820.
juce::int64 framesOf (double seconds, double sampleRate)
{
    return (juce::int64) std::llround (seconds * sampleRate);
}

// Stretches are half-open, so two that merely touch, such as frames 0 to 100 and 100 to 200, do
// not overlap.
bool overlaps (const CodecEffectEstimator::Excerpt& a, const CodecEffectEstimator::Excerpt& b)
{
    return a.start < b.start + b.length && b.start < a.start + a.length;
}

// Named for this process and numbered within it: renders on other threads and in other processes
// choose their names at the same time, and a name merely not yet taken would be shared.
juce::File temporaryFile (const juce::String& suffix)
{
    static std::atomic<int> count { 0 };
    const auto name = CodecEffectEstimator::temporaryPrefix() + juce::String (++count);
    // The process number can come round again, so a file left by an earlier process is still
    // stepped over here.
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (name, "." + suffix.toLowerCase(), false);
}

// Removes a temporary file on every path out.
struct Removed
{
    // Keep one holder per file: a copy would delete the file at its own end, while the other still
    // needs it.
    juce::File file;
    ~Removed() { file.deleteFile(); }
};
} // namespace

std::vector<CodecEffectEstimator::Excerpt> CodecEffectEstimator::chooseExcerpts (const std::vector<Second>& seconds, double sampleRate,
                                                                                 juce::int64 length)
{
    const auto excerptLength = framesOf (preRollSeconds + 1.0 + tailSeconds, sampleRate);

    // With no more than one excerpt's worth of input, or no seconds to rank, the whole input is
    // the one excerpt.
    if (length <= excerptLength || seconds.empty())
        return { { 0, length } };

    // Ten minutes allow 5 %, 30 s, hence 7 excerpts of 4 s; an hour would allow 180 s but is held
    // to 40, hence 10; one minute allows 3 s, raised to a single excerpt.
    const auto budget = juce::jmax (excerptLength, framesOf (juce::jmin (mostSeconds, shareOfInput * (double) length / sampleRate), sampleRate));
    const auto most = (size_t) juce::jmax ((juce::int64) 1, budget / excerptLength);

    // The highest peaks first, for up to half the excerpts, then the loudest seconds.
    std::vector<size_t> byPeak (seconds.size()), order (seconds.size());
    std::iota (byPeak.begin(), byPeak.end(), size_t { 0 });
    std::iota (order.begin(), order.end(), size_t { 0 });
    // Stable sorts keep equal seconds in time order, so the same input gives the same choice each
    // time.
    std::stable_sort (byPeak.begin(), byPeak.end(), [&] (size_t a, size_t b) { return seconds[a].peak > seconds[b].peak; });
    std::stable_sort (order.begin(), order.end(), [&] (size_t a, size_t b) { return seconds[a].meanSquare > seconds[b].meanSquare; });
    // Of 7 excerpts the first 4 candidates come from the peaks. These seconds stay in the loudness
    // order as well; a repeat overlaps its own excerpt and drops out below. Peak candidates that
    // overlap each other are not replaced by further peaks, so loud seconds fill their places.
    order.insert (order.begin(), byPeak.begin(), byPeak.begin() + (std::ptrdiff_t) juce::jmin (byPeak.size(), (most + 1) / 2));

    std::vector<Excerpt> chosen;

    for (const auto second : order)
    {
        if (chosen.size() >= most)
            break;

        // Kept inside the input, the chosen second within it wherever the input allows.
        const auto start = juce::jlimit ((juce::int64) 0, length - excerptLength,
                                         framesOf ((double) second, sampleRate) - framesOf (preRollSeconds, sampleRate));
        // Second 10 at 48 kHz starts at 480000 - 72000 = 408000 and runs 192000 frames; second 0
        // would start before the input and is moved to 0.
        const Excerpt excerpt { start, excerptLength };

        // Second 10 covers 8.5 to 12.5 s, so second 13, from 11.5 s, is refused, while second 14,
        // from 12.5 s, is accepted.
        if (std::none_of (chosen.begin(), chosen.end(), [&] (const Excerpt& other) { return overlaps (excerpt, other); }))
            chosen.push_back (excerpt);
    }

    // Back from rank to time order, so that writeExcerpts moves forward through the input.
    std::sort (chosen.begin(), chosen.end(), [] (const Excerpt& a, const Excerpt& b) { return a.start < b.start; });
    return chosen;
}

juce::String CodecEffectEstimator::temporaryPrefix()
{
    // The closing dash keeps process number and count apart: without it, 1 with 23 and 12 with 3
    // would give one name.
    return "corvane-excerpts-" + juce::String ((int) ::getpid()) + "-";
}

// Renders without a writer and cuts the observed output into seconds, whatever block sizes arrive.
// Entry n of the list is the second that starts n seconds in, which is how chooseExcerpts reads
// it.
juce::Result CodecEffectEstimator::locate (InputAudio& input, const Job& job, const std::atomic<bool>& cancel, std::vector<Second>& seconds,
                                           LoudnessMeter::Figures* figures)
{
    // Seconds are counted in output frames, since the observer sees audio after any change of
    // rate. Their indexes are times, so chooseExcerpts can turn them into input frames.
    const auto outputRate = job.samples.sampleRate > 0.0 ? job.samples.sampleRate : input.getSampleRate();
    const auto secondLength = juce::jmax ((juce::int64) 1, framesOf (1.0, outputRate));
    // The meter is built for blocks of this size, and the observer never hands it more.
    constexpr int piece = 4096;
    LoudnessMeter meter (input.getChannelTypes(), outputRate,
                         figures != nullptr ? LoudnessMeter::Mode::full : LoudnessMeter::Mode::integratedAndPeaks, piece);
    // Starting below every finite level makes the first measurable peak count as a rise, while
    // silence does not.
    auto highest = -std::numeric_limits<double>::infinity();
    juce::int64 position = 0;
    seconds.clear();

    // The running true peak, looked at once a second: where it rose, the second holds the highest so far.
    const auto markRise = [&meter, &highest] (Second& second)
    {
        if (const auto truePeak = meter.truePeakDb(); truePeak > highest)
        {
            highest = truePeak;
            // The floor of -400 dB keeps very quiet peaks above zero, so they can still be ranked.
            // A sample peak already found in this second stays if it is higher.
            second.peak = juce::jmax (second.peak, (float) juce::Decibels::decibelsToGain (truePeak, -400.0));
        }
    };

    // The stream measures nothing itself, because the meter above is fed from the observer.
    StreamRenderer stream (job.limiter, job.blockSize, job.outputGainDb, StreamRenderer::Measurement::none);

    // With gainAlone the parameters passed on are empty, which leaves the gain without a limiter;
    // with neither, the plug-in's limiter stays. renderEncoded makes the same choice, so both
    // passes go through the same engine.
    if (job.deliveryLimiter || job.gainAlone)
        stream.limitWith (job.deliveryLimiter);

    stream.observeOutput ([&] (const juce::AudioBuffer<float>& output, int numSamples)
    {
        for (int done = 0; done < numSamples;)
        {
            const auto inSecond = position % secondLength;
            // A piece ends at the meter's limit, the block's end or the second's end, whichever
            // comes first. With 48000 frames to a second and position 47900, a block of 512 is
            // split into 100 and 412.
            const auto frames = (int) juce::jmin ((juce::int64) juce::jmin (piece, numSamples - done), secondLength - inSecond);

            // An entry is opened only when a frame is there to fill it, so an input that ends
            // exactly on a second leaves no empty one behind.
            if (inSecond == 0)
                seconds.emplace_back();

            auto& second = seconds.back();
            // Refers to the output's own samples without copying them; the cast is there for the
            // constructor's sake, and the part is only read.
            const juce::AudioBuffer<float> part (const_cast<float* const*> (output.getArrayOfReadPointers()), output.getNumChannels(), done, frames);

            for (int channel = 0; channel < part.getNumChannels(); ++channel)
            {
                const auto* samples = part.getReadPointer (channel);
                // Divided by a whole second even when the last one is partial, so half a second of
                // sound ranks at half its level of energy. The channels are summed, not averaged.
                second.meanSquare += std::inner_product (samples, samples + frames, samples, 0.0) / (double) secondLength;
                second.peak = juce::jmax (second.peak, part.getMagnitude (channel, 0, frames));
            }

            meter.add (part, frames);
            done += frames;
            position += frames;

            if (position % secondLength == 0)
                markRise (second);
        }
    });

    StreamRenderer::Stats stats;
    const auto rendered = stream.render (input, nullptr, job.samples, cancel, {}, stats);

    // Covers a last, partial second. If the input ended on a full one, the peak is no longer above
    // the highest and nothing changes.
    if (rendered.wasOk() && ! seconds.empty())
        markRise (seconds.back());

    // Written only after a complete pass, so a failed or cancelled one leaves the caller's figures
    // alone.
    if (rendered.wasOk() && figures != nullptr)
        *figures = meter.getFigures();

    return rendered;
}

juce::Result CodecEffectEstimator::estimate (InputAudio& input, const Job& job, const std::atomic<bool>& cancel, Effect& effect,
                                             juce::int64* excerptFrames, const std::vector<Second>* located)
{
    std::vector<Second> ownSeconds;

    // An empty list counts as none, and a pass at the job's setting is made here.
    if (located == nullptr || located->empty())
    {
        if (const auto done = locate (input, job, cancel, ownSeconds); done.failed())
            return done;

        located = &ownSeconds;
    }

    const auto& seconds = *located;

    // Without a known length the count of seconds stands in, which rounds a partial last second
    // up. An excerpt may then reach past the end; writeExcerpts stops at the short read.
    const auto length = input.hasKnownLength() ? input.getLength() : (juce::int64) seconds.size() * framesOf (1.0, input.getSampleRate());
    const auto excerpts = chooseExcerpts (seconds, input.getSampleRate(), length);
    const Removed excerptFile { temporaryFile ("wav") }, encodedFile { temporaryFile (AudioFileWriter::nameOf (AudioFileWriter::audioAlone (job.encoding.container, job.encoding.audioCodec))) };

    // The planned frames, filled in before any file is written, so the caller has them even if a
    // later step fails.
    if (excerptFrames != nullptr)
        *excerptFrames = std::accumulate (excerpts.begin(), excerpts.end(), (juce::int64) 0,
                                          [] (juce::int64 sum, const Excerpt& excerpt) { return sum + excerpt.length; });

    if (const auto written = writeExcerpts (input, excerpts, excerptFile.file); written.failed())
        return written;

    // Before and after the codec: renderEncoded fills the first, measureDecoded the second.
    StreamRenderer::Stats rendered, decoded;
    std::shared_ptr<const LoudnessMeter> meter;

    if (const auto encoded = renderEncoded (excerptFile.file, job, encodedFile.file, cancel, rendered); encoded.failed())
        return encoded;

    if (const auto read = measureDecoded (encodedFile.file.getFullPathName().toStdString(), cancel, decoded, meter); read.failed())
        return read;

    // A figure that cannot be measured (silence, too short to gate) gives no effect.
    const auto shift = [] (double after, double before) { return std::isfinite (after - before) ? after - before : 0.0; };
    // After minus before: -14.3 LUFS decoded against -14.0 rendered gives -0.3, and a positive
    // true-peak shift means the codec overshoots.
    effect.loudnessDb = shift (decoded.outputLoudness.integratedLufs, rendered.outputLoudness.integratedLufs);
    effect.truePeakDb = shift (decoded.outputLoudness.truePeakDb, rendered.outputLoudness.truePeakDb);
    return juce::Result::ok();
}

// The excerpts one after another, each faded in and out, as a float WAV at the input's rate.
juce::Result CodecEffectEstimator::writeExcerpts (InputAudio& input, const std::vector<Excerpt>& excerpts, const juce::File& file)
{
    AudioFileWriter::Settings wav;
    wav.sampleRate = input.getSampleRate();
    wav.numChannels = input.getNumChannels();
    wav.channelTypes = input.getChannelTypes();
    juce::String error;
    // A juce::FileOutputStream appends to a file that exists, so the path must be a fresh one, as
    // temporaryFile gives.
    auto writer = AudioFileWriter::create (std::make_unique<juce::FileOutputStream> (file), wav, error);

    if (writer == nullptr)
        return juce::Result::fail (error);

    constexpr int piece = 8192;
    // At least one frame, since the fade divides by it.
    const auto fade = (int) juce::jmax ((juce::int64) 1, framesOf (fadeSeconds, input.getSampleRate()));
    juce::AudioBuffer<float> buffer (input.getNumChannels(), piece);

    for (const auto& excerpt : excerpts)
    {
        for (juce::int64 done = 0; done < excerpt.length;)
        {
            const auto wanted = (int) juce::jmin ((juce::int64) piece, excerpt.length - done);
            // A negative count is an error; fewer frames than wanted mean the input has ended.
            const auto got = input.readUpTo (buffer, wanted, excerpt.start + done, error);

            if (got < 0)
                return juce::Result::fail (error);

            // Faded in over the first samples of the excerpt and out over its last.
            if (excerpt.length > 2 * fade)
                for (int i = 0; i < got; ++i)
                {
                    const auto position = done + i;
                    // The distance to the nearer end sets the gain: 0 on the first and last frame,
                    // one half at 4410 of 8820. Excerpts of two fades or less are left unfaded, so
                    // the two ramps never meet.
                    const auto edge = juce::jmin (position, excerpt.length - 1 - position);

                    if (edge < fade)
                        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                            buffer.getWritePointer (channel)[i] *= (float) edge / (float) fade;
                }

            if (got > 0 && ! writer->write (buffer.getArrayOfReadPointers(), got))
                return juce::Result::fail ("the excerpts cannot be written");

            if (got < wanted)
                break;

            done += got;
        }
    }

    // finish must succeed before renderEncoded opens the file.
    return writer->finish() ? juce::Result::ok() : juce::Result::fail ("the excerpts cannot be written");
}

juce::Result CodecEffectEstimator::renderEncoded (const juce::File& excerpts, const Job& job, const juce::File& encoded,
                                                  const std::atomic<bool>& cancel, StreamRenderer::Stats& rendered)
{
    juce::String error;
    auto input = InputAudio::open (std::make_unique<juce::FileInputStream> (excerpts), error);

    if (input == nullptr)
        return juce::Result::fail (error);

    // A video's audio is encoded alone, as its codec writes it in a file of its own.
    auto encoding = job.encoding;
    encoding.numFrames = -1;
    encoding.channelTypes = input->getChannelTypes(); // the excerpts' own order, WAVE's
    // Must come before the next line: the choice of container needs the job's codec, which is then
    // reset.
    encoding.container = AudioFileWriter::audioAlone (encoding.container, encoding.audioCodec);
    encoding.audioCodec = AudioFileWriter::AudioCodec::fromContainer;
    encoding.source.clear();
    auto writer = AudioFileWriter::create (std::make_unique<juce::FileOutputStream> (encoded), encoding, error);

    if (writer == nullptr)
        return juce::Result::fail (error);

    // The full measurement of the rendered output is the "before" side of the effect.
    StreamRenderer stream (job.limiter, job.blockSize, job.outputGainDb, StreamRenderer::Measurement::outputFull);

    if (job.deliveryLimiter || job.gainAlone)
        stream.limitWith (job.deliveryLimiter);

    if (const auto done = stream.render (*input, writer.get(), job.samples, cancel, {}, rendered); done.failed())
        return done;

    return writer->finish() ? juce::Result::ok() : juce::Result::fail ("the excerpts cannot be encoded");
}

juce::Result CodecEffectEstimator::measureDecoded (const std::string& path, const std::atomic<bool>& cancel, StreamRenderer::Stats& stats,
                                                   std::shared_ptr<const LoudnessMeter>& meterOut, std::optional<int> audioStream)
{
    juce::String error;
    const auto descriptor = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};

    if (descriptor < 0 || ::fstat (descriptor, &info) != 0)
    {
        // Read before close, which may change errno.
        const auto cause = juce::String (std::strerror (errno));

        if (descriptor >= 0)
            ::close (descriptor);

        return juce::Result::fail (cause);
    }

    const auto decoded = InputAudio::open (std::make_unique<FileDescriptorInputStream> (descriptor, (juce::int64) info.st_size), error, audioStream);

    if (decoded == nullptr)
        return juce::Result::fail (error);

    constexpr int piece = 8192;
    juce::AudioBuffer<float> buffer (decoded->getNumChannels(), piece);
    auto meter = std::make_shared<LoudnessMeter> (decoded->getChannelTypes(), decoded->getSampleRate(), LoudnessMeter::Mode::full, piece);
    meter->keepBlockPeaks(); // a timeline's output series are the decoded file's
    auto peak = 0.0f;

    // A container that gives no exact length (Matroska, WebM) is read to its end.
    for (juce::int64 start = 0; ! decoded->hasKnownLength() || start < decoded->getLength(); start += piece)
    {
        // Looked at once per piece, so a long file can be stopped midway.
        if (cancel.load())
            return juce::Result::fail ("interrupted");

        // A known length trims the last piece: 20000 frames are read as 8192, 8192 and 3616.
        const auto numSamples = decoded->hasKnownLength() ? (int) juce::jmin ((juce::int64) piece, decoded->getLength() - start) : piece;

        auto got = numSamples;

        if (! decoded->hasKnownLength())
        {
            got = decoded->readUpTo (buffer, numSamples, start, error);

            if (got < 0)
                return juce::Result::fail (error);
        }
        else if (! decoded->read (buffer, numSamples, start, error))
        {
            // Told apart by the start of the reader's message, so rewording that message would
            // turn a short stream into a failure.
            if (! error.startsWith ("truncated"))
                return juce::Result::fail (error);

            // An Opus stream's header can promise a few samples more than its last frame decodes
            // to: the piece is read again sample by sample, up to where the decoder stops.
            for (got = 0; got < numSamples; ++got)
            {
                // A one-frame window into the buffer at its own offset, so each sample lands in
                // place and got ends as the number of good frames.
                juce::AudioBuffer<float> one (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), got, 1);

                if (! decoded->read (one, 1, start + got, error))
                    break;
            }
        }

        // Only the frames just read count; the rest of the buffer may hold older audio.
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            peak = juce::jmax (peak, buffer.getMagnitude (channel, 0, got));

        meter->add (buffer, got);

        // For an unknown length this is the regular way out: a file that ends exactly on a piece
        // takes one more read, which brings nothing.
        if (got < numSamples)
            break;
    }

    // Results are handed over only here, so an error or a cancel leaves stats and meterOut as they
    // were.
    stats.outputPeak = peak;
    stats.outputLoudness = meter->getFigures();
    meterOut = std::move (meter);
    return juce::Result::ok();
}
