#include "render/report/LoudnessLog.h"

#include "render/files/AtomicOutputFile.h"
#include "render/files/PathBytes.h"

#include <array>
#include <cmath>

namespace
{
// Hundredths of a LU or dB are finer than any meter agrees to; a block's end needs milliseconds
// only where the input ends off the 100 ms grid.
juce::String figure (double value)
{
    return std::isfinite (value) ? juce::String (value, 2) : juce::String();
}

juce::String seconds (double value)
{
    return juce::String (value, 3);
}

// The figures of a row after its time, in the order of LoudnessLog::columns().
std::array<double, 7> figuresOf (const LoudnessTimeline::Block& block)
{
    return { block.inputMomentaryLufs, block.inputShortTermLufs, block.outputMomentaryLufs, block.outputShortTermLufs,
             block.gainReductionDb,    block.outputSamplePeakDb, block.outputTruePeakDb };
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled.
juce::String csvField (const juce::String& text)
{
    if (! text.containsAnyOf (",\"\r\n"))
        return text;

    return "\"" + text.replace ("\"", "\"\"") + "\"";
}

// Into a stream that grows by doubling: a String appended to grows by copying itself each time.
void writeCsv (juce::MemoryOutputStream& text, const std::vector<LoudnessLog::File>& files, bool nameFiles)
{
    text << (nameFiles ? "file," : "") << LoudnessLog::columns().joinIntoString (",") << "\n";

    for (const auto& file : files)
    {
        const auto name = nameFiles ? csvField (file.input) + "," : juce::String();

        for (size_t i = 0; i < file.timeline->blocks.size(); ++i)
        {
            text << name << seconds (file.timeline->endOf (i));

            for (const auto value : figuresOf (file.timeline->blocks[i]))
                text << "," << figure (value);

            text << "\n";
        }
    }
}

juce::String jsonString (const juce::String& text)
{
    return juce::JSON::toString (juce::var (text));
}

// Column by column: a long render's log stays a few bytes a figure, and reads straight into arrays.
void writeJson (juce::MemoryOutputStream& text, const std::vector<LoudnessLog::File>& files)
{
    const auto& names = LoudnessLog::columns();
    text << "{\"block_seconds\": " << LoudnessTimeline::blockSeconds << ", \"time\": \"end of each block\", \"files\": [";

    for (size_t f = 0; f < files.size(); ++f)
    {
        const auto& blocks = files[f].timeline->blocks;
        text << (f > 0 ? ",\n" : "\n") << "{\"input\": " << jsonString (files[f].input)
             << ", \"output\": " << (files[f].output.isEmpty() ? juce::String ("null") : jsonString (files[f].output));

        for (int column = 0; column < names.size(); ++column)
        {
            text << ",\n \"" << names[column] << "\": [";

            for (size_t i = 0; i < blocks.size(); ++i)
            {
                const auto value = column == 0 ? files[f].timeline->endOf (i) : figuresOf (blocks[i])[(size_t) column - 1];
                const auto written = column == 0 ? seconds (value) : figure (value);
                text << (i > 0 ? "," : "") << (written.isEmpty() ? juce::String ("null") : written);
            }

            text << "]";
        }

        text << "}";
    }

    text << "\n]}\n";
}
} // namespace

const juce::StringArray& LoudnessLog::columns()
{
    static const juce::StringArray names { "time_s",
                                           "input_momentary_lufs",   "input_short_term_lufs",
                                           "output_momentary_lufs",  "output_short_term_lufs",
                                           "gain_reduction_db",      "output_sample_peak_dbfs", "output_true_peak_dbtp" };
    return names;
}

std::optional<LoudnessLog::Format> LoudnessLog::formatOf (const std::string& path)
{
    if (PathBytes::hasExtension (path, ".csv"))
        return Format::csv;

    if (PathBytes::hasExtension (path, ".json"))
        return Format::json;

    return std::nullopt;
}

void LoudnessLog::writeText (juce::MemoryOutputStream& text, Format format, const std::vector<File>& files, bool nameFiles)
{
    if (format == Format::csv)
        writeCsv (text, files, nameFiles);
    else
        writeJson (text, files);
}

juce::String LoudnessLog::textOf (Format format, const std::vector<File>& files, bool nameFiles)
{
    juce::MemoryOutputStream text;
    writeText (text, format, files, nameFiles);
    return text.toUTF8();
}

juce::Result LoudnessLog::write (const std::string& path, bool overwrite, Format format, const std::vector<File>& files, bool nameFiles)
{
    AtomicOutputFile file (path, overwrite);

    if (const auto opened = file.open(); opened.failed())
        return opened;

    {
        juce::MemoryOutputStream text;
        writeText (text, format, files, nameFiles);
        const auto stream = file.createStream();
        stream->write (text.getData(), text.getDataSize());
    }

    return file.commit();
}
