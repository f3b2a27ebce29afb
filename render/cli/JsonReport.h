#pragma once

#include "render/AlbumRenderer.h"
#include "render/FileChecker.h"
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

    /** A checked file (--check): its verdict, the reasons it fails, every rule with its figure, and
        the figures measured, in the shape of a rendered file's object ("in" holds the input's). */
    juce::var describeCheck (const FileRenderer::Job& job, const FileChecker::Verdict& verdict) const;

    /** describeCheck() on one line. */
    juce::String checkLineFor (const FileRenderer::Job& job, const FileChecker::Verdict& verdict) const;

    /** An album checked as one programme (--check --album): after the files' lines. */
    juce::String albumCheckLineFor (const FileChecker::AlbumVerdict& verdict) const;

private:
    static juce::String oneLine (const juce::var& object);

    const RenderOptions& options;
    const LimiterSettings& settings;
};
