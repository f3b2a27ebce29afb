#pragma once

#include "render/RenderOptions.h"
#include "render/StreamRenderer.h"

/** Renders one input file into one output file, with every check a command-line tool owes its
    user: nothing is written over the input or, without --force, over an existing file, the input is
    only ever opened for reading, and the output appears complete or not at all. */
class FileRenderer
{
public:
    struct Job
    {
        juce::File input, output;
        juce::String inputName, outputName; // as the user wrote them, for messages
    };

    struct Outcome
    {
        bool ok = false;
        juce::String subject, cause; // on failure: the file at fault and why
        juce::StringArray warnings;   // about a finished output
        StreamRenderer::Stats stats;
        double seconds = 0.0;
    };

    FileRenderer (const RenderOptions& options, const LimiterSettings& settings);

    Outcome render (const Job& job, const std::atomic<bool>& cancel, const StreamRenderer::Progress& progress) const;

    /** The output's sample format: --bits, else the input's (float, lossy and 32-bit input give
        32-bit float, or 24 bits in FLAC, which holds no floats); MP3 and Opus encode the floats. */
    static StreamRenderer::OutputFormat outputFormatFor (const RenderOptions& options, const InputAudio& input,
                                                         RenderOptions::Format format);

private:
    const RenderOptions& options;
    const LimiterSettings& settings;
};
