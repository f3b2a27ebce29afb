#pragma once

#include "render/library/LibraryReport.h"

#include <optional>
#include <sys/stat.h>

/** What a library run made of an input, kept beside the output in the folder's ".corvane" (one small
    JSON file per output, "name.json"), so that a rerun knows the output without reading it: the
    input's size and modification time, the settings it was made with, and the output's own size
    and time, which any later change to it moves. It is written after the output is in place, so an
    output without a record (a run stopped in between) is made again. */
class ResumeRecord
{
public:
    juce::String settings;      // LibraryRun's fingerprint of the deliverable's settings
    juce::int64 inputSize = 0, inputModifiedNs = 0;
    juce::int64 outputSize = 0, outputModifiedNs = 0;
    LibraryReport::Action action = LibraryReport::Action::delivered;
    LoudnessMeter::Figures in, out; // integrated loudness and true peak, for a rerun's report

    /** "folder/.corvane/name.json" for "folder/name". */
    static std::string pathFor (const std::string& outputPath);

    /** The record of an output; none when there is none or it cannot be read. */
    static std::optional<ResumeRecord> read (const std::string& outputPath);

    /** True when the record is of this input, made with these settings, into this output as it is now. */
    bool describes (const struct stat& input, const struct stat& output, const juce::String& settingsNow) const;

    /** The record filled in for an input and its output as they are now. */
    void stamp (const struct stat& input, const struct stat& output);

    /** Writes the record atomically, its folder made if missing; the cause on failure. */
    juce::Result write (const std::string& outputPath) const;

    static juce::int64 modifiedNs (const struct stat& info) noexcept
    {
        return (juce::int64) info.st_mtim.tv_sec * 1000000000 + (juce::int64) info.st_mtim.tv_nsec;
    }
};
