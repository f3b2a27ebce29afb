#pragma once

#include "render/AlbumRenderer.h"
#include "render/cli/RenderOptions.h"

/** A file's outcome as one line of JSON, for scripts (--json): the names, the settings the
    processor rendered with, the format, the loudness figures in and out, and the status. Figures
    that are not numbers (silence's -inf, what was not measured) are null. */
class JsonReport
{
public:
    JsonReport (const RenderOptions& options, const LimiterSettings& settings);

    juce::var describe (const FileRenderer::Job& job, const FileRenderer::Outcome& outcome) const;

    /** The album object that follows its files' lines: the setting, the set's figures, the passes. */
    juce::String albumLineFor (const AlbumRenderer::Outcome& outcome) const;

    /** describe() on one line. */
    juce::String lineFor (const FileRenderer::Job& job, const FileRenderer::Outcome& outcome) const;

private:
    const RenderOptions& options;
    const LimiterSettings& settings;
};
