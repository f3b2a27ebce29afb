#pragma once

#include "render/AlbumRenderer.h"
#include "render/cli/ConsoleReporter.h"
#include "render/cli/RenderOptions.h"
#include "render/report/LoudnessLog.h"

/** Where --loudness-log and --loudness-log-dir put each file's log, or the set's, checked before
    anything is rendered as outputs are (a folder that is not there, a file in the way without
    --force, an input named as a log), and the logs written once the renders are done. */
class LoudnessLogFiles
{
public:
    /** The logs the options ask for; the exit status of a place that cannot take one, reported,
        else 0. */
    int plan (const RenderOptions& options, const std::vector<FileRenderer::Job>& jobs, ConsoleReporter& reporter);

    /** Writes the log of job `index`, when it has one and rendered; false, reported, on failure. */
    bool writeFile (size_t index, const FileRenderer::Job& job, const FileRenderer::Outcome& outcome, ConsoleReporter& reporter) const;

    /** An album's: one log of every file (--loudness-log), or one each; false, reported, on failure. */
    bool writeSet (const std::vector<FileRenderer::Job>& jobs, const AlbumRenderer::Outcome& album, ConsoleReporter& reporter) const;

private:
    struct Target
    {
        std::string path;
        juce::String name;
        LoudnessLog::Format format = LoudnessLog::Format::csv;
    };

    bool write (const Target& target, const std::vector<LoudnessLog::File>& files, bool nameFiles, ConsoleReporter& reporter) const;

    std::vector<Target> perFile; // one per job, with --loudness-log-dir or a single INPUT
    std::optional<Target> forSet; // an album's --loudness-log
    bool overwrite = false;
};
