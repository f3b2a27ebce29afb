#pragma once

#include "render/report/LoudnessTimeline.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

/** A render's timeline as a file, every 100 ms a row: when the block ends (seconds into the input;
    the loudness is that of the windows ending there), the momentary and short-term loudness of
    input and output, the limiter's largest gain reduction, and the output's sample and true peak.
    CSV or JSON; silence's -infinity and figures not measured are an empty CSV field or JSON null.
    A set (an album) goes into one file, one file's rows after another's, each named. */
class LoudnessLog
{
public:
    enum class Format { csv, json };

    /** By the name's extension, .csv or .json in any case; nothing for any other. */
    static std::optional<Format> formatOf (const std::string& path);

    /** One rendered file: its names as shown, and its timeline. */
    struct File
    {
        juce::String input, output; // output empty when nothing was written
        std::shared_ptr<const LoudnessTimeline> timeline;
    };

    /** The text of the log. CSV names each row's file in a first column when `nameFiles` (a set);
        JSON always names them. */
    static juce::String textOf (Format format, const std::vector<File>& files, bool nameFiles);

    /** Writes the log to `path` atomically, as every output is written; the cause on failure. */
    static juce::Result write (const std::string& path, bool overwrite, Format format, const std::vector<File>& files, bool nameFiles);

    /** The columns, in order, as CSV heads them and JSON names its arrays. */
    static const juce::StringArray& columns();

private:
    static void writeText (juce::MemoryOutputStream& text, Format format, const std::vector<File>& files, bool nameFiles);
};
