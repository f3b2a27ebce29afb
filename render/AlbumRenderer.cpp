/*
 * Takes a set of files from opened inputs to committed outputs at one shared setting. render()
 * opens the inputs, checks the output places unless only analysing, then hands
 * DeliverySearch::deliver a callback: for each aim, plan() searches with pooled measuring passes,
 * and writeAll() or measureAll() applies what it found. The Outcome is passed down by reference; a
 * step that returns false has already filled in its subject and cause. Inputs, meters, held
 * outputs and outcomes share the job's index. Tags and commits come last, once the set has passed.
 */
#include "render/AlbumRenderer.h"

#include "render/delivery/GainSearch.h"
#include "render/delivery/ThresholdSearch.h"

#include <cmath>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// Runs `work` for every index below `count`, on up to `numThreads` threads.
void forEachIndex (size_t count, int numThreads, const std::function<void (size_t)>& work)
{
    // next++ hands out each index once, so `work` may write its own element of a shared vector
    // without a lock; whatever else it touches must bear concurrent calls.
    std::atomic<size_t> next { 0 };
    const auto worker = [&]
    {
        for (auto index = next++; index < count; index = next++)
            work (index);
    };

    std::vector<std::thread> threads;

    // Counting starts at 1 because the calling thread works too: 5 items on 3 threads start 2
    // more. With one thread or one item none is started.
    for (auto i = 1; i < juce::jmin (numThreads, (int) count); ++i)
        threads.emplace_back (worker);

    worker();

    // The threads refer to this frame's counter and to `work`, so they must end before it returns.
    for (auto& thread : threads)
        thread.join();
}

// What a pass of the whole set measured: the loudness of its files pooled, and with `withPeaks`
// the highest of their true peaks; the first file that failed fails the pass.
juce::Result pooledFigures (const std::vector<FileRenderer::Job>& jobs, const std::vector<juce::Result>& results,
                            const std::vector<std::unique_ptr<LoudnessMeter>>& meters, bool withPeaks, DeliverySearch::Figures& figures)
{
    // Walked in job order, so the failure reported does not depend on which thread failed first.
    // An interruption passes without a file name, since describePlanFailure compares the whole
    // text with "interrupted".
    for (size_t index = 0; index < jobs.size(); ++index)
        if (results[index].failed())
            return results[index].getErrorMessage() == "interrupted" ? results[index]
                                                                      : juce::Result::fail (jobs[index].inputName + ": " + results[index].getErrorMessage());

    std::vector<const LoudnessMeter*> pooled;
    figures.truePeakDb = -std::numeric_limits<double>::infinity();

    for (const auto& meter : meters)
    {
        pooled.push_back (meter.get());

        if (withPeaks)
            figures.truePeakDb = juce::jmax (figures.truePeakDb, meter->getFigures().truePeakDb);
    }

    figures.integratedLufs = LoudnessMeter::pooledIntegratedLufs (pooled);

    if (std::isnan (figures.integratedLufs))
        return juce::Result::fail ("the album's loudness cannot be measured");

    return juce::Result::ok();
}

// The set as it is is measured once, however often the rule is aimed again.
GainSearch::Pass unlimitedMeasuredOnce (std::map<int, DeliverySearch::Figures>& memory, GainSearch::Pass pass)
{
    static constexpr auto unlimitedKey = std::numeric_limits<int>::max();

    // The closure owns the pass but only refers to `memory`, which must outlive it; render()
    // declares the map outside its callback, so a later aim finds the entry.
    return [&memory, pass = std::move (pass)] (std::optional<float> ceilingDb, float gain, DeliverySearch::Figures& figures)
    {
        // A gain of 0.01, or a ceiling however high, still runs its pass. A remembered answer does
        // not reach `pass`, so it is not counted among the passes either.
        const auto unlimited = ! ceilingDb && juce::exactlyEqual (gain, 0.0f);

        if (const auto known = memory.find (unlimitedKey); unlimited && known != memory.end())
        {
            figures = known->second;
            return juce::Result::ok();
        }

        const auto done = pass (ceilingDb, gain, figures);

        if (done.wasOk() && unlimited)
            memory[unlimitedKey] = figures;

        return done;
    };
}
} // namespace

// Splits the plan's one error text in two: "a.wav: read error" becomes subject "a.wav" and cause
// "read error". A text without a colon, or an out-of-reach error even with one, stays whole under
// "album".
void AlbumRenderer::describePlanFailure (const DeliverySearch::Plan& planned, Outcome& album)
{
    album.subject = "album";
    album.cause = planned.error == "interrupted" ? juce::String ("interrupted; nothing written") : planned.error;

    // A pass's failure names its file first.
    if (planned.error.containsChar (':') && ! planned.outOfReach && planned.error != "interrupted")
    {
        album.subject = planned.error.upToFirstOccurrenceOf (": ", false, false);
        album.cause = planned.error.fromFirstOccurrenceOf (": ", false, false);
    }
}

AlbumRenderer::AlbumRenderer (const RenderSettings& settingsIn, const LimiterSettings& limiterIn,
                              std::shared_ptr<FileDescriptorOutputStream::SystemCalls> outputCallsIn)
    : settings (settingsIn), limiter (limiterIn), outputCalls (std::move (outputCallsIn))
{
}

AlbumRenderer::Outcome AlbumRenderer::render (const std::vector<FileRenderer::Job>& jobs, int numThreads,
                                              const std::atomic<bool>& cancel, const Progress& progress) const
{
    Outcome album;
    Inputs inputs;

    // openAll goes first because checkOutputs compares the outputs with the inputs' device and
    // inode numbers. An analysis writes no outputs, so their places are not checked.
    if (! openAll (jobs, inputs, album) || (! settings.analyze && ! checkOutputs (jobs, inputs, album)))
        return album;

    // Both outlive a call of renderOnce: `memory` carries measurements on to the next aim, and
    // `held` keeps the last render's files until they are committed or cleared.
    std::map<int, DeliverySearch::Figures> memory;
    HeldSet held;
    const auto& rule = settings.delivery;
    const auto anyRule = rule.targetLufs || rule.ceilingDb;
    const auto renderOnce = [&] (std::optional<double> aimLufs, std::optional<double> aimCeilingDb, DeliverySearch::Figures& written)
    {
        auto aimed = rule;
        aimed.targetLufs = aimLufs;
        aimed.ceilingDb = aimCeilingDb;
        held.clear(); // an earlier render's files go

        if (! renderSet (jobs, inputs, aimed, numThreads, cancel, progress, memory, held, album))
            return juce::Result::fail (album.cause);

        written = { album.loudnessLufs, album.truePeakDb };
        return juce::Result::ok();
    };

    const auto delivery = DeliverySearch::deliver (rule.targetLufs, rule.ceilingDb, renderOnce,
                                                   ! anyRule ? 1 : settings.usesDeliveryEngine() ? FileRenderer::maxDeliveryRenders : FileRenderer::maxRenders);
    album.renders = delivery.renders;

    if (delivery.kind != DeliverySearch::Delivery::Kind::delivered)
    {
        // Nothing of a set that failed or missed is put in place.
        held.clear();
        album.files.clear();
        album.ok = false;

        // Other failures arrive with the subject and cause that renderSet filled in. A miss comes
        // from a set that rendered without error, so its text is made here.
        if (delivery.kind == DeliverySearch::Delivery::Kind::outOfReach)
        {
            album.subject = "album";
            album.cause = describeMiss (delivery);
        }

        return album;
    }

    // Only analysing, the set was measured as it would be delivered, and nothing is put in place.
    if (! settings.analyze && ! commitAll (jobs, held, album))
        album.files.clear();

    return album;
}

// Stops at the first job that fails. The three vectors of `inputs` grow in step, so index i in
// each belongs to jobs[i].
bool AlbumRenderer::openAll (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, Outcome& album) const
{
    // Every file read before anything is written: one that cannot be fails the set.
    for (size_t index = 0; index < jobs.size(); ++index)
    {
        const auto& job = jobs[index];
        FileRenderer::Outcome failed;
        struct stat info {};
        auto input = FileRenderer::openInput (job, failed, &info);

        if (input == nullptr)
        {
            album.subject = failed.subject;
            album.cause = failed.cause + "; the album is not rendered";
            return false;
        }

        if (const auto problem = FileRenderer::settingsProblem (job, *input, limiter, settings))
        {
            album.subject = problem->subject;
            album.cause = problem->cause + (problem->usage ? "" : "; the album is not rendered");
            album.usage = problem->usage;
            return false;
        }

        // By what the file is, not how it is named: ./a.wav and a hard link to it count as a.wav.
        for (size_t other = 0; other < index; ++other)
        {
            // An inode number is unique only within its file system, hence the device with it.
            // Only earlier files are compared, so the later of two names becomes the subject.
            if (inputs.files[other].st_dev == info.st_dev && inputs.files[other].st_ino == info.st_ino)
            {
                album.subject = job.inputName;
                album.cause = "is the same file as " + jobs[other].inputName + "; name each file of an album once";
                album.usage = true;
                return false;
            }
        }

        inputs.samples.push_back (settings.formatRendered().samplesFor (*input));
        inputs.audio.push_back (std::move (input));
        inputs.files.push_back (info);
    }

    return true;
}

// Reports the first output, in job order, that cannot be used. The input test comes before the
// overwrite test on purpose: --force must not let an output replace one of the set's inputs.
bool AlbumRenderer::checkOutputs (const std::vector<FileRenderer::Job>& jobs, const Inputs& inputs, Outcome& album) const
{
    const auto fail = [&] (const FileRenderer::Job& job, const juce::String& cause)
    {
        album.subject = job.outputName;
        album.cause = cause + "; the album is not rendered";
        return false;
    };

    // The checks FileRenderer makes of each output, made of all of them before the first pass.
    for (const auto& job : jobs)
    {
        // Keeps the slash: "out/a.wav" gives "out/" and "/a.wav" gives "/". A bare "a.wav" gives
        // an empty text, which the access test below turns into ".".
        const auto folder = job.output.substr (0, job.output.find_last_of ('/') == std::string::npos ? 0 : job.output.find_last_of ('/') + 1);

        if (::access (folder.empty() ? "." : folder.c_str(), W_OK) != 0)
            return fail (job, "cannot be written: no write permission in its folder");

        struct stat outputInfo {};

        if (::stat (job.output.c_str(), &outputInfo) != 0)
            continue;

        // stat follows symbolic links, so an output that is a link to an input is caught here as
        // well.
        for (const auto& input : inputs.files)
            if (outputInfo.st_dev == input.st_dev && outputInfo.st_ino == input.st_ino)
                return fail (job, "is an input file of the album; choose another output");

        if (S_ISDIR (outputInfo.st_mode))
            return fail (job, "is a folder");

        if (! settings.overwrite)
            return fail (job, "already exists (use --force to overwrite)");

        if (! S_ISREG (outputInfo.st_mode))
            return fail (job, "is not a regular file");
    }

    return true;
}

DeliverySearch::Plan AlbumRenderer::plan (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, const DeliverySearch::Rule& rule,
                                          int numThreads, const std::atomic<bool>& cancel, const Progress& progress, int& passes,
                                          std::map<int, DeliverySearch::Figures>& memory) const
{
    const auto deliveryEngine = settings.usesDeliveryEngine();
    // Peaks are measured for a ceiling or for the delivery engine. A loudness target alone takes
    // the integrated measurement, and pooledFigures then leaves the peaks out.
    const auto measurement = rule.ceilingDb || deliveryEngine ? StreamRenderer::Measurement::outputFull
                                                              : StreamRenderer::Measurement::outputIntegrated;
    using Limiting = std::optional<DeliveryLimiter::Parameters>;

    // One pass renders every file at the same setting and pools what they measure: the plug-in at
    // a threshold, or the delivery engine's gain and limiter (none: the gained input alone).
    const auto pooledPass = [&] (std::optional<float> threshold, std::optional<Limiting> delivery, float gain,
                                 DeliverySearch::Figures& figures) -> juce::Result
    {
        const auto trial = limiter.withThreshold (threshold);
        std::vector<std::unique_ptr<LoudnessMeter>> meters (jobs.size());
        std::vector<juce::Result> results (jobs.size(), juce::Result::ok());

        forEachIndex (jobs.size(), numThreads, [&] (size_t index)
        {
            StreamRenderer renderer (trial, settings.blockSize, gain, measurement);

            // The two optionals say different things. Outer empty: the plug-in runs at
            // `threshold`. Outer set, inner empty: the delivery engine's path with gain alone.
            // Both set: its limiter as well.
            if (delivery)
            {
                renderer.limitWith (*delivery);
                renderer.measureUnclipped (true);
            }

            StreamRenderer::Stats stats;
            // The opened inputs are reused from pass to pass. Passes follow one another, and
            // within a pass an input belongs to a single index, so no two threads share one.
            results[index] = renderer.render (*inputs.audio[index], nullptr, inputs.samples[index], cancel,
                                              [&] (juce::int64 done, juce::int64 length, double rate)
            {
                // Called from the worker threads, so `progress` must bear concurrent calls for
                // different files.
                if (progress)
                    progress ((int) index, done, length, rate);
            }, stats);
            meters[index] = renderer.takeOutputMeter();
        });

        // Counted once the threads are joined, so a plain int will do, and before the results are
        // read, so a failed pass counts too.
        ++passes;
        return pooledFigures (jobs, results, meters, measurement == StreamRenderer::Measurement::outputFull, figures);
    };

    if (deliveryEngine)
    {
        const auto detection = settings.acxLevels ? DeliveryLimiter::Detection::samplePeak : DeliveryLimiter::Detection::truePeak;

        return GainSearch::plan (rule, unlimitedMeasuredOnce (memory, [&] (std::optional<float> ceilingDb, float gain, DeliverySearch::Figures& figures)
        {
            // Without a ceiling this is an empty Limiting, which still fills pooledPass's outer
            // optional. Passing std::nullopt there instead would select the plug-in's path.
            const auto parameters = ceilingDb ? Limiting (DeliveryLimiter::Parameters { *ceilingDb, detection }) : Limiting();
            return pooledPass (std::nullopt, parameters, gain, figures);
        }));
    }

    return DeliverySearch::plan (rule, [&] (std::optional<float> threshold, float gain, DeliverySearch::Figures& figures)
    {
        return pooledPass (threshold, std::nullopt, gain, figures);
    }, &memory);
}

bool AlbumRenderer::renderSet (const std::vector<FileRenderer::Job>& jobs, Inputs& inputs, const DeliverySearch::Rule& aimed,
                               int numThreads, const std::atomic<bool>& cancel, const Progress& progress,
                               std::map<int, DeliverySearch::Figures>& memory, HeldSet& held, Outcome& album) const
{
    const auto planned = plan (jobs, inputs, aimed, numThreads, cancel, progress, album.passes, memory);

    if (! planned.ok)
    {
        describePlanFailure (planned, album);
        return false;
    }

    album.threshold = planned.threshold;
    album.limiterCeilingDb = planned.limiterCeilingDb;
    album.outputGainDb = planned.outputGainDb;
    album.gainChosen = planned.gainChosen;
    return settings.analyze ? measureAll (jobs, planned, numThreads, cancel, progress, album)
                            : writeAll (jobs, planned, numThreads, cancel, progress, held, album);
}

bool AlbumRenderer::measureAll (const std::vector<FileRenderer::Job>& jobs, const DeliverySearch::Plan& planned, int numThreads,
                                const std::atomic<bool>& cancel, const Progress& progress, Outcome& album) const
{
    auto fileSettings = settings;
    // With the rule cleared, no file searches for a target of its own, which would undo the level
    // differences between the files; the plan's gain and ceiling apply to each alike.
    fileSettings.delivery = {};
    fileSettings.delivery.fixedGainDb = planned.outputGainDb;
    fileSettings.delivery.fixedCeilingDb = planned.limiterCeilingDb;
    const FileRenderer renderer (fileSettings, limiter.withThreshold (planned.threshold));
    album.files.resize (jobs.size());

    forEachIndex (jobs.size(), numThreads, [&] (size_t index)
    {
        album.files[index] = renderer.render (jobs[index], cancel, [&] (juce::int64 done, juce::int64 length, double rate)
        {
            if (progress)
                progress ((int) index, done, length, rate);
        });

        // The file renderer was given a fixed setting, so the set's findings are entered over its
        // outcome. The gain is reported as chosen only where the search chose it.
        album.files[index].foundThreshold = planned.threshold;
        album.files[index].chosenOutputGain = planned.gainChosen ? std::optional<float> (planned.outputGainDb) : std::nullopt;
    });

    album.passes += jobs.empty() ? 0 : 1;
    return failsTheSet (album) ? false : (poolFigures (album), true);
}

bool AlbumRenderer::writeAll (const std::vector<FileRenderer::Job>& jobs, const DeliverySearch::Plan& planned, int numThreads,
                              const std::atomic<bool>& cancel, const Progress& progress, HeldSet& held, Outcome& album) const
{
    // Each file as a single one, at the set's threshold (or limiter's ceiling) and gain: no rule of its own.
    auto fileSettings = settings;
    fileSettings.delivery = {};
    fileSettings.delivery.fixedGainDb = planned.outputGainDb;
    fileSettings.delivery.fixedCeilingDb = planned.limiterCeilingDb;
    const FileRenderer renderer (fileSettings, limiter.withThreshold (planned.threshold), outputCalls);
    std::vector<std::optional<FileRenderer::Held>> rendered (jobs.size());

    forEachIndex (jobs.size(), numThreads, [&] (size_t index)
    {
        rendered[index] = renderer.renderHeld (jobs[index], cancel, [&progress, index] (juce::int64 done, juce::int64 length, double rate)
        {
            if (progress)
                progress ((int) index, done, length, rate);
        });
    });

    album.passes += jobs.empty() ? 0 : 1;
    album.files.clear();

    for (auto& file : rendered)
    {
        // The outcome is copied out before the move below gives the output to `held`. The move
        // happens for a failed set too; render() then clears those files.
        album.files.push_back (file->outcome());
        album.files.back().foundThreshold = planned.threshold;
        album.files.back().chosenOutputGain = planned.gainChosen ? std::optional<float> (planned.outputGainDb) : std::nullopt;
        held.push_back (std::move (*file));
    }

    if (failsTheSet (album))
        return false;

    poolFigures (album);
    return true;
}

// Takes the first file, in job order, whose outcome names a subject. `ok` is not consulted, so a
// file that is merely not ok does not fail the set here.
bool AlbumRenderer::failsTheSet (Outcome& album)
{
    for (const auto& file : album.files)
    {
        if (file.subject.isNotEmpty())
        {
            album.subject = file.subject;
            album.cause = file.cause + (file.cause.endsWith ("nothing written") ? "" : "; the album is not written");
            return true;
        }
    }

    return false;
}

// Peaks combine as a maximum. Loudness and range are computed anew from the files' meters, since
// averaging the per-file figures would not give the gated loudness of the whole.
void AlbumRenderer::poolFigures (Outcome& album)
{
    std::vector<const LoudnessMeter*> written;
    album.truePeakDb = -std::numeric_limits<double>::infinity();
    album.ok = true;

    for (const auto& file : album.files)
    {
        if (! file.ok && file.subject.isNotEmpty())
        {
            album.ok = false;
            continue;
        }

        if (file.outputMeter != nullptr)
            written.push_back (file.outputMeter.get());

        album.truePeakDb = juce::jmax (album.truePeakDb, file.stats.outputLoudness.truePeakDb);
    }

    // Pooling needs a meter from each file. With one missing, the loudness of the rest would pass
    // for the set's, so both figures are left untouched.
    if (album.ok && written.size() == album.files.size())
    {
        album.loudnessLufs = LoudnessMeter::pooledIntegratedLufs (written);
        album.loudnessRangeLu = LoudnessMeter::pooledLoudnessRangeLu (written);
    }
}

// Goes over the held files twice, because they can be given up without a trace only until the
// first commit. An index names the same file in `held`, album.files and `jobs`.
bool AlbumRenderer::commitAll (const std::vector<FileRenderer::Job>& jobs, HeldSet& held, Outcome& album) const
{
    // Every file's tags first, so that a failure there still leaves nothing in place.
    for (size_t index = 0; index < held.size(); ++index)
    {
        // Album gain rests on the set's pooled figures, so it can be added only now, and before
        // writeTags so that the tags include it.
        if (settings.replayGain)
            held[index].addAlbumGain (album.loudnessLufs, album.truePeakDb);

        if (! held[index].writeTags())
        {
            album.ok = false;
            album.subject = held[index].outcome().subject;
            album.cause = held[index].outcome().cause + "; the album is not written";
            return false;
        }
    }

    for (size_t index = 0; index < held.size(); ++index)
    {
        // commit() returns a whole outcome that replaces the stored one, so the two values
        // writeAll entered are set aside and put back.
        const auto foundThreshold = album.files[index].foundThreshold;
        const auto chosenOutputGain = album.files[index].chosenOutputGain;
        album.files[index] = held[index].commit();
        album.files[index].foundThreshold = foundThreshold;
        album.files[index].chosenOutputGain = chosenOutputGain;

        if (album.files[index].ok)
            continue;

        // The last sync or the rename failed. Without --force every output was new, so the ones
        // already in place go again; with it, what they replaced is gone either way.
        album.ok = false;
        album.subject = album.files[index].subject;
        album.cause = album.files[index].cause + (settings.overwrite ? "; the outputs before it are written" : "; the album is not written");

        // If the third of five files fails, index is 2 and outputs 0 and 1 are removed. With
        // overwriting on, the loop does not start.
        for (size_t done = 0; done < index && ! settings.overwrite; ++done)
            ::unlink (jobs[done].output.c_str());

        return false;
    }

    return true;
}

// Fills `asked` and `read` in the same order, so the first figure read answers the first one asked
// for. The text quotes the rule in the settings, not the shifted aims, and says "the last of 3
// renders read" once more than one was made.
juce::String AlbumRenderer::describeMiss (const DeliverySearch::Delivery& delivery) const
{
    const auto& rule = settings.delivery;
    juce::StringArray asked, read;

    if (rule.targetLufs)
    {
        asked.add (ThresholdSearch::formatLoudness (*rule.targetLufs));
        read.add (ThresholdSearch::formatLoudness (delivery.figures.integratedLufs));
    }

    if (rule.ceilingDb)
    {
        asked.add ("at most " + DeliverySearch::formatCeiling (*rule.ceilingDb));
        read.add (DeliverySearch::formatCeiling (delivery.figures.truePeakDb));
    }

    return asked.joinIntoString (", ") + " is out of reach for the album as written: "
         + (delivery.renders > 1 ? "the last of " + juce::String (delivery.renders) + " renders read " : juce::String ("the render read "))
         + read.joinIntoString (", ") + (AudioFileWriter::isLossy (settings.format.container) ? " decoded" : "") + "; nothing written";
}
