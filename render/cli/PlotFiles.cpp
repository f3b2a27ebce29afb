/*
 * Works out where each loudness picture goes, refuses unusable places, and turns a finished
 * render's outcome into the content that LoudnessPlot draws. prepare has to run before the write
 * calls: it fills the picture list that writeFor indexes by job number and writeForAlbum takes the
 * front of. Both start from the same rule settings, lay the outcome's figures over them, and go
 * through one locked write. Failures are reported by the name the user knows and returned, not
 * thrown.
 */
#include "render/cli/PlotFiles.h"

#include "render/cli/ReportPlace.h"
#include "render/files/PathBytes.h"
#include "render/report/LoudnessPlot.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Filled by position, so this order has to follow that of PlotContent::Figures; a swap of two
// values of one type would compile and mislabel a figure.
PlotContent::Figures figuresOf (const LoudnessMeter::Figures& figures)
{
    return { figures.integratedLufs, figures.loudnessRangeLu, figures.truePeakDb, figures.maxShortTermLufs, figures.maxMomentaryLufs,
             figures.rmsDb, figures.samplePeakDb, figures.noiseFloorDb };
}

// 480000 samples at 48000 Hz give 10 seconds; a rate of zero gives 0 instead of a division by it.
double secondsOf (const StreamRenderer::Stats& stats)
{
    return stats.sampleRate > 0.0 ? (double) stats.length / stats.sampleRate : 0.0;
}
} // namespace

// The options are held by reference and must outlive this object. When no picture is asked for, no
// processor is built and the threshold stays 0.
PlotFiles::PlotFiles (const RenderOptions& optionsIn, const LimiterSettings& limiter)
    : options (optionsIn)
{
    if (! wanted())
        return;

    // The threshold a render without a search runs at: the state's or the option's, as the processor takes it.
    CorvaneAudioProcessor processor;
    limiter.applyTo (processor);
    limiterThreshold = processor.apvts.getRawParameterValue ("threshold")->load();
}

// Why a picture cannot go where it is asked to, or nothing when it can.
juce::String PlotFiles::whyNotAt (const Picture& picture, const std::vector<FileRenderer::Job>& jobs) const
{
    struct stat info {};
    const auto exists = ::stat (picture.path.c_str(), &info) == 0;

    // Inputs and outputs are compared before --force is looked at, so forcing cannot put a picture
    // over a file of the run.
    for (const auto& job : jobs)
    {
        struct stat input {};

        // samePlace works on the names, even when no picture exists yet. Device and inode then
        // catch an existing picture path that is a hard link or symbolic link to the input.
        if (ReportPlace::samePlace (picture.path, job.input)
            || (exists && ::stat (job.input.c_str(), &input) == 0 && input.st_dev == info.st_dev && input.st_ino == info.st_ino))
            return "is an input file; name the picture another way";

        if (! job.output.empty() && ReportPlace::samePlace (picture.path, job.output))
            return "is an output file; name the picture another way";
    }

    if (! exists)
    {
        // A new file needs a folder that can be written to, so ENOENT here speaks of the folder,
        // not of the picture.
        const auto folder = PathBytes::folderOf (picture.path);
        return ::access (folder.c_str(), W_OK) == 0 ? juce::String()
                                                    : "cannot be written: " + juce::String (errno == ENOENT ? "no such folder" : std::strerror (errno));
    }

    // Asked before --force, since forcing would not help with a folder.
    if (S_ISDIR (info.st_mode))
        return "is a folder";

    if (! options.force)
        return "already exists (use --force to overwrite)";

    return S_ISREG (info.st_mode) ? juce::String() : juce::String ("is not a regular file");
}

// Returns 2 when two jobs would share a picture name and 1 when a place cannot be used. Pictures
// are added in job order, which writeFor's index relies on.
int PlotFiles::prepare (const std::vector<FileRenderer::Job>& jobs, ConsoleReporter& reporter)
{
    if (options.plotFile)
        pictures.push_back ({ *options.plotFile, options.plotFileName });

    if (options.plotDir)
    {
        if (const auto cause = ReportPlace::whyNotFolder (*options.plotDir); cause.isNotEmpty())
        {
            reporter.error (options.plotDirName, cause);
            return 1;
        }

        std::map<std::string, juce::String> jobByPicture;

        for (const auto& job : jobs)
        {
            const auto& named = job.output.empty() ? job.input : job.output;
            // out/talk.flac gives talk.png; a job without an output lends its input's name.
            const auto name = PathBytes::withoutExtension (PathBytes::fileNameOf (named)) + ".png";

            // Outputs a/talk.wav and b/talk.wav would both become talk.png, and the later would
            // replace the earlier, so the second job is refused here.
            if (const auto other = jobByPicture.find (name); other != jobByPicture.end())
            {
                reporter.error (job.inputName, "its picture would be " + PathBytes::toDisplay (name) + ", as " + other->second + "'s is");
                return 2;
            }

            jobByPicture[name] = job.inputName;
            const auto path = PathBytes::join (*options.plotDir, name);
            pictures.push_back ({ path, PathBytes::toDisplay (path) });
        }
    }

    for (const auto& picture : pictures)
    {
        if (const auto cause = whyNotAt (picture, jobs); cause.isNotEmpty())
        {
            reporter.error (picture.name, cause);
            return 1;
        }
    }

    return 0;
}

// The part that file and album pictures share. Both callers replace the threshold and the output
// gain with what the render used.
PlotContent PlotFiles::ruleAndSettings() const
{
    PlotContent content;
    content.ruleName = options.deliveryName;
    content.acx = options.deliveryName == RenderOptions::acxDelivery;

    // ACX's levels stand in the place of a target and a ceiling, which do not apply to it.
    if (! content.acx)
    {
        content.targetLufs = options.targetLufs;
        content.ceilingDb = options.maxTruePeakDb;
    }

    content.maxShortTermLufs = options.maxShortTermLufs;
    content.maxMomentaryLufs = options.maxMomentaryLufs;
    content.outputGainDb = options.outputGainDb;
    content.threshold = limiterThreshold;
    return content;
}

PlotContent PlotFiles::contentFor (const FileRenderer::Job& job, const FileRenderer::Outcome& outcome) const
{
    auto content = ruleAndSettings();
    content.title = job.inputName + (job.outputName.isEmpty() ? juce::String() : juce::String::fromUTF8 (" \xe2\x86\x92 ") + job.outputName);
    // The delivery engine runs no plug-in: no threshold to show.
    content.threshold = outcome.limiterCeilingDb ? std::nullopt : std::optional<float> (outcome.foundThreshold.value_or (limiterThreshold));
    // A gain the render chose wins over the option's; without one, the option's stands.
    content.outputGainDb = outcome.chosenOutputGain.value_or (content.outputGainDb);
    content.passes = outcome.passes;
    content.measuredDecoded = outcome.measuredDecoded;
    content.input = figuresOf (outcome.stats.inputLoudness);
    content.output = figuresOf (outcome.stats.outputLoudness);
    content.parts.push_back ({ job.inputName, secondsOf (outcome.stats), outcome.timeline });
    return content;
}

PlotContent PlotFiles::contentForAlbum (const std::vector<FileRenderer::Job>& jobs, const AlbumRenderer::Outcome& outcome) const
{
    auto content = ruleAndSettings();
    content.title = "album of " + juce::String (jobs.size()) + " files";
    content.threshold = outcome.limiterCeilingDb ? std::nullopt : std::optional<float> (outcome.threshold.value_or (limiterThreshold));
    content.outputGainDb = outcome.outputGainDb;
    content.passes = outcome.passes;
    // Only these three output figures exist for the set; the others keep PlotContent's defaults.
    content.output.integratedLufs = outcome.loudnessLufs;
    content.output.loudnessRangeLu = outcome.loudnessRangeLu;
    content.output.truePeakDb = outcome.truePeakDb;

    // The set's input is not measured as one programme: its loudest true peak is what there is.
    content.input.truePeakDb = -std::numeric_limits<double>::infinity();

    for (size_t i = 0; i < outcome.files.size() && i < jobs.size(); ++i)
    {
        const auto& file = outcome.files[i];
        // Starting from minus infinity, peaks of -3 and -1.5 dB leave -1.5.
        content.input.truePeakDb = std::max (content.input.truePeakDb, file.stats.inputLoudness.truePeakDb);
        // One file measured after decoding marks the whole set so.
        content.measuredDecoded = content.measuredDecoded || file.measuredDecoded;
        // By the name given: standard input is read through a copy whose name means nothing.
        content.parts.push_back ({ PathBytes::toDisplay (PathBytes::fileNameOf (PathBytes::toBytes (jobs[i].inputName))), secondsOf (file.stats),
                                   file.timeline });
    }

    return content;
}

bool PlotFiles::write (const PlotContent& content, const Picture& picture, ConsoleReporter& reporter)
{
    // Held until the return, so a failure is also reported under the lock.
    const std::scoped_lock guard (drawing);
    const auto written = LoudnessPlot::write (content, options.plotWidth, options.plotHeight, picture.path, options.force);

    if (written.failed())
        reporter.error (picture.name, written.getErrorMessage());

    return written.wasOk();
}

// True also means there was nothing to draw: a failed render, an album run, or an index without a
// picture.
bool PlotFiles::writeFor (size_t index, const FileRenderer::Job& job, const FileRenderer::Outcome& outcome, ConsoleReporter& reporter)
{
    if (! outcome.ok || options.album || index >= pictures.size())
        return true;

    return write (contentFor (job, outcome), pictures[index], reporter);
}

// Takes the front picture only, as parse refuses --plot-dir with --album.
bool PlotFiles::writeForAlbum (const std::vector<FileRenderer::Job>& jobs, const AlbumRenderer::Outcome& outcome, ConsoleReporter& reporter)
{
    if (! outcome.ok || pictures.empty())
        return true;

    return write (contentForAlbum (jobs, outcome), pictures.front(), reporter);
}
