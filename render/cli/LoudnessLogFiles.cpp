/*
 * Decides where loudness logs go before rendering starts, and writes them from the finished
 * outcomes. plan() must run first: it checks the places and fills perFile or forSet, and it keeps
 * the overwrite choice that later writes use. Afterwards writeFile() serves a single job and
 * writeSet() an album, both through write(), which reports a failure and returns false. Having no
 * log to write counts as success.
 */
#include "render/cli/LoudnessLogFiles.h"

#include "render/cli/ReportPlace.h"
#include "render/files/AtomicOutputFile.h"
#include "render/files/PathBytes.h"

#include <map>
#include <sys/stat.h>

namespace
{
// What FileRenderer checks of an output's place, and whether a temporary file can be made beside it.
juce::Result checkPlace (const std::string& path, bool overwrite, const std::vector<FileRenderer::Job>& jobs)
{
    struct stat info {};

    if (::stat (path.c_str(), &info) == 0)
    {
        // Device and inode numbers are compared rather than paths, so an input reached through a
        // link or another spelling is recognised. This comes before the overwrite test, so --force
        // cannot replace an input with a log.
        for (const auto& job : jobs)
            if (struct stat input {}; ::stat (job.input.c_str(), &input) == 0 && input.st_dev == info.st_dev && input.st_ino == info.st_ino)
                return juce::Result::fail ("is an input file; choose another log");

        if (S_ISDIR (info.st_mode))
            return juce::Result::fail ("is a folder");

        if (! overwrite)
            return juce::Result::fail ("already exists (use --force to overwrite)");

        // Reached only with overwriting allowed; it turns away things such as devices and pipes,
        // which exist but cannot be replaced like a file.
        if (! S_ISREG (info.st_mode))
            return juce::Result::fail ("is not a regular file");
    }

    // Outputs are compared by place, and also when nothing exists at `path`, because an output may
    // not have been written yet and then has no inode to compare.
    for (const auto& job : jobs)
        if (! job.output.empty() && ReportPlace::samePlace (path, job.output))
            return juce::Result::fail ("is an output too; choose another log");

    AtomicOutputFile probe (path, overwrite);
    return probe.open(); // and gone again with the probe
}
} // namespace

// Returns 1 for a place that cannot take a log and 2 for two jobs whose logs would share a name.
// The targets are kept only once all of them have passed, so after an error no log is planned by
// this call.
int LoudnessLogFiles::plan (const RenderOptions& options, const std::vector<FileRenderer::Job>& jobs, ConsoleReporter& reporter)
{
    overwrite = options.force;
    std::vector<Target> targets;

    if (options.loudnessLog)
        targets.push_back ({ *options.loudnessLog, options.loudnessLogName, *LoudnessLog::formatOf (*options.loudnessLog) });

    if (options.loudnessLogDir)
    {
        if (const auto cause = ReportPlace::whyNotFolder (*options.loudnessLogDir); cause.isNotEmpty())
        {
            reporter.error (options.loudnessLogDirName, cause);
            return 1;
        }

        std::map<std::string, juce::String> jobByLog;

        for (const auto& job : jobs)
        {
            // Named after the output, or, analysing, after the input.
            const auto& named = job.output.empty() ? job.input : job.output;
            const auto name = PathBytes::withoutExtension (PathBytes::fileNameOf (named)) + ".csv";

            // Dropping folder and extension can make names meet: a/song.wav and b/song.flac would
            // both be logged to song.csv, and the second would replace the first.
            if (const auto other = jobByLog.find (name); other != jobByLog.end())
            {
                reporter.error (job.inputName, "would be logged to " + PathBytes::toDisplay (name) + ", as " + other->second + " is");
                return 2;
            }

            jobByLog[name] = job.inputName;
            const auto path = PathBytes::join (*options.loudnessLogDir, name);
            targets.push_back ({ path, PathBytes::toDisplay (path), LoudnessLog::Format::csv });
        }
    }

    for (const auto& target : targets)
    {
        if (const auto place = checkPlace (target.path, overwrite, jobs); place.failed())
        {
            reporter.error (target.name, place.getErrorMessage());
            return 1;
        }
    }

    // The --loudness-log target is pushed before the folder's, so front() is the one for the set.
    // Otherwise the targets keep the order of the jobs, and writeFile() relies on that to find a
    // log by its job's index.
    if (options.album && options.loudnessLog)
        forSet = targets.front();
    else
        perFile = std::move (targets);

    return 0;
}

bool LoudnessLogFiles::write (const Target& target, const std::vector<LoudnessLog::File>& files, bool nameFiles,
                              ConsoleReporter& reporter) const
{
    if (const auto written = LoudnessLog::write (target.path, overwrite, target.format, files, nameFiles); written.failed())
    {
        reporter.error (target.name, written.getErrorMessage());
        return false;
    }

    return true;
}

bool LoudnessLogFiles::writeFile (size_t index, const FileRenderer::Job& job, const FileRenderer::Outcome& outcome,
                                  ConsoleReporter& reporter) const
{
    // A job without a planned log, a failed render and an outcome without a timeline all return
    // true: nothing was due, so nothing went wrong.
    if (index >= perFile.size() || ! outcome.ok || outcome.timeline == nullptr)
        return true;

    return write (perFile[index], { { job.inputName, job.outputName, outcome.timeline } }, false, reporter);
}

bool LoudnessLogFiles::writeSet (const std::vector<FileRenderer::Job>& jobs, const AlbumRenderer::Outcome& album,
                                 ConsoleReporter& reporter) const
{
    if (! album.ok)
        return true;

    auto ok = true;

    // writeFile() stands to the left of && so that it runs even after an earlier failure; the
    // other way round, one failed log would skip the rest.
    for (size_t i = 0; i < album.files.size() && i < jobs.size(); ++i)
        ok = writeFile (i, jobs[i], album.files[i], reporter) && ok;

    if (! forSet)
        return ok;

    std::vector<LoudnessLog::File> files;

    // Files without a timeline are left out of the set's log, so it may hold fewer entries than
    // the album has files.
    for (size_t i = 0; i < album.files.size() && i < jobs.size(); ++i)
        if (album.files[i].timeline != nullptr)
            files.push_back ({ jobs[i].inputName, jobs[i].outputName, album.files[i].timeline });

    // Here too the write comes before `ok`, so the set's log is attempted whatever happened above.
    return write (*forSet, files, true, reporter) && ok;
}
