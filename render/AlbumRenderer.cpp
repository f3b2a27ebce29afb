#include "render/AlbumRenderer.h"


#include <cmath>
#include <mutex>
#include <thread>

namespace
{
// Runs `work` for every index below `count`, on up to `numThreads` threads.
void forEachIndex (size_t count, int numThreads, const std::function<void (size_t)>& work)
{
    std::atomic<size_t> next { 0 };
    const auto worker = [&]
    {
        for (auto index = next++; index < count; index = next++)
            work (index);
    };

    std::vector<std::thread> threads;

    for (auto i = 1; i < juce::jmin (numThreads, (int) count); ++i)
        threads.emplace_back (worker);

    worker();

    for (auto& thread : threads)
        thread.join();
}
} // namespace

AlbumRenderer::AlbumRenderer (const RenderSettings& settingsIn, const LimiterSettings& limiterIn)
    : settings (settingsIn), limiter (limiterIn)
{
}

AlbumRenderer::Outcome AlbumRenderer::render (const std::vector<FileRenderer::Job>& jobs, int numThreads,
                                              const std::atomic<bool>& cancel, const Progress& progress) const
{
    Outcome album;
    Inputs inputs;

    if (! openAll (jobs, inputs, album))
        return album;

    const auto planned = plan (jobs, inputs, numThreads, cancel, progress, album.passes);

    if (! planned.ok)
    {
        album.subject = "album";
        album.cause = planned.error == "interrupted" ? juce::String ("interrupted; nothing written") : planned.error;

        // A pass's failure names its file first.
        if (planned.error.containsChar (':') && ! planned.outOfReach && planned.error != "interrupted")
        {
            album.subject = planned.error.upToFirstOccurrenceOf (": ", false, false);
            album.cause = planned.error.fromFirstOccurrenceOf (": ", false, false);
        }

        return album;
    }

    album.threshold = planned.threshold;
    album.outputGainDb = planned.outputGainDb;
    album.gainChosen = planned.gainChosen;
    inputs = {};

    writeAll (jobs, planned, numThreads, cancel, progress, album);
    return album;
}

bool AlbumRenderer::openAll (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, Outcome& album) const
{
    // Every file read before anything is written: one that cannot be fails the set.
    for (const auto& job : jobs)
    {
        FileRenderer::Outcome failed;
        auto input = FileRenderer::openInput (job, failed);

        if (input == nullptr)
        {
            album.subject = failed.subject;
            album.cause = failed.cause + "; the album is not rendered";
            return false;
        }

        inputs.samples.push_back (settings.formatRendered().samplesFor (*input));
        inputs.audio.push_back (std::move (input));
    }

    return true;
}

DeliverySearch::Plan AlbumRenderer::plan (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, int numThreads,
                                          const std::atomic<bool>& cancel, const Progress& progress, int& passes) const
{
    const auto measurement = settings.delivery.ceilingDb ? StreamRenderer::Measurement::outputFull
                                                         : StreamRenderer::Measurement::outputIntegrated;

    // One pass renders every file at the same setting and pools what they measure.
    const auto pass = [&] (std::optional<float> threshold, float gain, DeliverySearch::Figures& figures) -> juce::Result
    {
        const auto trial = limiter.withThreshold (threshold);
        std::vector<std::unique_ptr<LoudnessMeter>> meters (jobs.size());
        std::vector<juce::Result> results (jobs.size(), juce::Result::ok());

        forEachIndex (jobs.size(), numThreads, [&] (size_t index)
        {
            StreamRenderer renderer (trial, settings.blockSize, gain, measurement);
            StreamRenderer::Stats stats;
            results[index] = renderer.render (*inputs.audio[index], nullptr, inputs.samples[index], cancel,
                                              [&] (juce::int64 done, juce::int64 length, double rate)
            {
                if (progress)
                    progress ((int) index, done, length, rate);
            }, stats);
            meters[index] = renderer.takeOutputMeter();
        });

        ++passes;

        for (size_t index = 0; index < jobs.size(); ++index)
            if (results[index].failed())
                return results[index].getErrorMessage() == "interrupted" ? results[index]
                                                                          : juce::Result::fail (jobs[index].inputName + ": " + results[index].getErrorMessage());

        std::vector<const LoudnessMeter*> pooled;
        figures.truePeakDb = -std::numeric_limits<double>::infinity();

        for (const auto& meter : meters)
        {
            pooled.push_back (meter.get());

            if (measurement == StreamRenderer::Measurement::outputFull)
                figures.truePeakDb = juce::jmax (figures.truePeakDb, meter->getFigures().truePeakDb);
        }

        figures.integratedLufs = LoudnessMeter::pooledIntegratedLufs (pooled);

        if (std::isnan (figures.integratedLufs))
            return juce::Result::fail ("the album's loudness cannot be measured");

        return juce::Result::ok();
    };

    return DeliverySearch::plan (settings.delivery, pass);
}

void AlbumRenderer::writeAll (const std::vector<FileRenderer::Job>& jobs, const DeliverySearch::Plan& planned, int numThreads,
                              const std::atomic<bool>& cancel, const Progress& progress, Outcome& album) const
{
    // Each file as a single one, at the set's threshold and gain: no rule of its own.
    auto fileSettings = settings;
    fileSettings.delivery = {};
    fileSettings.delivery.fixedGainDb = planned.outputGainDb;
    const FileRenderer renderer (fileSettings, limiter.withThreshold (planned.threshold));
    album.files.resize (jobs.size());

    forEachIndex (jobs.size(), numThreads, [&] (size_t index)
    {
        album.files[index] = renderer.render (jobs[index], cancel, [&] (juce::int64 done, juce::int64 length, double rate)
        {
            if (progress)
                progress ((int) index, done, length, rate);
        });

        album.files[index].foundThreshold = planned.threshold;
        album.files[index].chosenOutputGain = planned.gainChosen ? std::optional<float> (planned.outputGainDb) : std::nullopt;
    });

    album.passes += (int) jobs.size() > 0 ? 1 : 0;
    std::vector<const LoudnessMeter*> written;
    album.truePeakDb = -std::numeric_limits<double>::infinity();
    album.ok = true;

    for (const auto& file : album.files)
    {
        if (! file.ok)
        {
            album.ok = false;
            continue;
        }

        if (file.outputMeter != nullptr)
            written.push_back (file.outputMeter.get());

        album.truePeakDb = juce::jmax (album.truePeakDb, file.stats.outputLoudness.truePeakDb);
    }

    if (album.ok && written.size() == jobs.size())
    {
        album.loudnessLufs = LoudnessMeter::pooledIntegratedLufs (written);
        album.loudnessRangeLu = LoudnessMeter::pooledLoudnessRangeLu (written);
    }
}
