#include "render/AlbumRenderer.h"

#include "render/loudness/DeliverySearch.h"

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

AlbumRenderer::AlbumRenderer (const RenderOptions& optionsIn, const LimiterSettings& settingsIn)
    : options (optionsIn), settings (settingsIn)
{
}

AlbumRenderer::Outcome AlbumRenderer::render (const std::vector<FileRenderer::Job>& jobs, int numThreads,
                                              const std::atomic<bool>& cancel, const Progress& progress) const
{
    Outcome album;

    // Every file read before anything is written: one that cannot be fails the set.
    std::vector<std::unique_ptr<InputAudio>> inputs;
    std::vector<StreamRenderer::OutputFormat> formats;

    for (const auto& job : jobs)
    {
        FileRenderer::Outcome failed;
        auto input = FileRenderer::openInput (job, failed);

        if (input == nullptr)
        {
            album.subject = failed.subject;
            album.cause = failed.cause + "; the album is not rendered";
            return album;
        }

        formats.push_back (FileRenderer::outputFormatFor (options, *input, options.analyze ? RenderOptions::Format::wav
                                                                                            : options.formatFor (job.output)));
        inputs.push_back (std::move (input));
    }

    // One pass renders every file at the same setting and pools what they measure.
    const auto measurement = options.maxTruePeakDb ? StreamRenderer::Measurement::outputFull
                                                   : StreamRenderer::Measurement::outputIntegrated;
    const auto pass = [&] (std::optional<float> threshold, float gain, DeliverySearch::Figures& figures) -> juce::Result
    {
        auto trial = settings;

        if (threshold)
            trial.threshold = threshold;

        std::vector<std::unique_ptr<LoudnessMeter>> meters (jobs.size());
        std::vector<juce::Result> results (jobs.size(), juce::Result::ok());

        forEachIndex (jobs.size(), numThreads, [&] (size_t index)
        {
            StreamRenderer renderer (trial, options.blockSize, gain, measurement);
            StreamRenderer::Stats stats;
            results[index] = renderer.render (*inputs[index], nullptr, formats[index], cancel, [&] (juce::int64 done, juce::int64 length, double rate)
            {
                if (progress)
                    progress ((int) index, done, length, rate);
            }, stats);
            meters[index] = renderer.takeOutputMeter();
        });

        ++album.passes;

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

    const auto rule = FileRenderer::deliveryRuleFor (options);

    const auto plan = DeliverySearch::plan (rule, pass);

    if (! plan.ok)
    {
        album.subject = "album";
        album.cause = plan.error == "interrupted" ? juce::String ("interrupted; nothing written") : plan.error;

        // A pass's failure names its file first.
        if (plan.error.containsChar (':') && ! plan.outOfReach && plan.error != "interrupted")
        {
            album.subject = plan.error.upToFirstOccurrenceOf (": ", false, false);
            album.cause = plan.error.fromFirstOccurrenceOf (": ", false, false);
        }

        return album;
    }

    album.threshold = plan.threshold;
    album.outputGainDb = plan.outputGainDb;
    album.gainChosen = plan.gainChosen;
    inputs.clear();

    // The outputs, each as a single file at the album's setting.
    auto fileOptions = options;
    fileOptions.targetLufs.reset();
    fileOptions.maxTruePeakDb.reset();
    fileOptions.outputGainDb = plan.outputGainDb;
    fileOptions.outputGainGiven = true;
    auto fileSettings = settings;

    if (plan.threshold)
        fileSettings.threshold = plan.threshold;

    const FileRenderer renderer (fileOptions, fileSettings);
    album.files.resize (jobs.size());

    forEachIndex (jobs.size(), numThreads, [&] (size_t index)
    {
        album.files[index] = renderer.render (jobs[index], cancel, [&] (juce::int64 done, juce::int64 length, double rate)
        {
            if (progress)
                progress ((int) index, done, length, rate);
        });

        album.files[index].foundThreshold = plan.threshold;
        album.files[index].chosenOutputGain = plan.gainChosen ? std::optional<float> (plan.outputGainDb) : std::nullopt;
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

    return album;
}
