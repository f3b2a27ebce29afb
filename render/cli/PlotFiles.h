#pragma once

#include "render/AlbumRenderer.h"
#include "render/cli/ConsoleReporter.h"
#include "render/cli/RenderOptions.h"
#include "render/report/PlotContent.h"

#include <mutex>

/** The pictures the command line asks for: with --plot one of the render (or of the album), with
    --plot-dir one per file named after its output. Their places are checked before the first pass
    as an output's are (never an input, an output or a folder; an existing file only with --force),
    and each is drawn from its render's outcome once that render is done. */
class PlotFiles
{
public:
    PlotFiles (const RenderOptions& options, const LimiterSettings& limiter);

    bool wanted() const noexcept { return options.plotFile || options.plotDir; }

    /** Each job's picture, checked; the exit status of a failure, reported, else 0. */
    int prepare (const std::vector<FileRenderer::Job>& jobs, ConsoleReporter& reporter);

    /** Draws job `index`'s picture once it rendered; false, reported, when it cannot be written. */
    bool writeFor (size_t index, const FileRenderer::Job& job, const FileRenderer::Outcome& outcome, ConsoleReporter& reporter);

    /** Draws the album's one picture once the set is in place; false, reported, when it cannot be. */
    bool writeForAlbum (const std::vector<FileRenderer::Job>& jobs, const AlbumRenderer::Outcome& outcome, ConsoleReporter& reporter);

    /** What a file's picture shows of its render. */
    PlotContent contentFor (const FileRenderer::Job& job, const FileRenderer::Outcome& outcome) const;

    /** What the album's picture shows: the files in order, the set's figures. */
    PlotContent contentForAlbum (const std::vector<FileRenderer::Job>& jobs, const AlbumRenderer::Outcome& outcome) const;

private:
    struct Picture
    {
        std::string path;
        juce::String name;
    };

    juce::String whyNotAt (const Picture& picture, const std::vector<FileRenderer::Job>& jobs) const;
    bool write (const PlotContent& content, const Picture& picture, ConsoleReporter& reporter);
    PlotContent ruleAndSettings() const;

    const RenderOptions& options;
    float limiterThreshold = 0.0f; // the threshold rendered at where no search found one
    std::vector<Picture> pictures;  // one per job, or one for the album
    std::mutex drawing;             // pictures are drawn one at a time, whichever render thread finished

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PlotFiles)
};
