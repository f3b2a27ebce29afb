#include "render/library/LibraryReport.h"

#include "render/files/PathBytes.h"

#include <cmath>

namespace
{
// RFC 4180: a field with a comma, a quote or a line break goes in quotes, its quotes doubled.
juce::String csvField (const juce::String& text)
{
    if (! text.containsAnyOf (",\"\r\n"))
        return text;

    return "\"" + text.replace ("\"", "\"\"") + "\"";
}

juce::String csvNumber (double value, int decimals)
{
    return std::isfinite (value) ? juce::String (value, decimals) : (std::isinf (value) ? juce::String ("-inf") : juce::String());
}

// A failure of another file than the input says which.
juce::String reasonOf (const LibraryReport::Row& row)
{
    return row.subject.isEmpty() ? row.reason : row.subject + ": " + row.reason;
}

juce::var jsonNumber (double value, int decimals)
{
    if (! std::isfinite (value))
        return {};

    const auto scale = std::pow (10.0, decimals);
    return std::round (value * scale) / scale;
}
} // namespace

std::optional<LibraryReport::Format> LibraryReport::formatOf (const std::string& path)
{
    if (PathBytes::hasExtension (path, ".csv"))
        return Format::csv;

    if (PathBytes::hasExtension (path, ".jsonl") || PathBytes::hasExtension (path, ".ndjson") || PathBytes::hasExtension (path, ".json"))
        return Format::jsonLines;

    return std::nullopt;
}

const char* LibraryReport::nameOf (Action action)
{
    switch (action)
    {
        case Action::delivered: return "delivered";
        case Action::passed:    return "passed";
        case Action::skipped:   return "skipped";
        case Action::failed:
        default:                return "failed";
    }
}

LibraryReport::LibraryReport (std::string pathIn, Format formatIn) : path (pathIn), format (formatIn), file (std::move (pathIn), true)
{
}

juce::Result LibraryReport::open()
{
    // A run killed part-way left its rows under a temporary name; the rerun writes them all again.
    AtomicOutputFile::removeStaleTemporaries (path);

    if (const auto opened = file.open(); opened.failed())
        return opened;

    stream = file.createStream();

    if (format == Format::csv)
    {
        stream->writeText (juce::String (csvHeader) + "\n", false, false, nullptr);
        stream->flush();
    }

    return juce::Result::ok();
}

void LibraryReport::add (const Row& row)
{
    // CSV carries names as their bytes; JSON is UTF-8, so there a byte that is not stays "\udcXX".
    const auto line = lineOf (row, format);
    const auto bytes = (format == Format::csv ? PathBytes::toBytes (line) : line.toStdString()) + "\n";
    const std::lock_guard<std::mutex> held (lock);
    stream->write (bytes.data(), bytes.size());
    stream->flush();
}

juce::Result LibraryReport::finish()
{
    stream.reset();
    return file.commit();
}

juce::String LibraryReport::lineOf (const Row& row, Format rowFormat)
{
    if (rowFormat == Format::csv)
    {
        juce::StringArray fields { csvField (PathBytes::toDisplay (row.input)), csvField (PathBytes::toDisplay (row.output)),
                                   csvField (row.deliverable), nameOf (row.action), csvField (reasonOf (row)),
                                   csvNumber (row.in.integratedLufs, 2), csvNumber (row.in.truePeakDb, 2),
                                   csvNumber (row.out.integratedLufs, 2), csvNumber (row.out.truePeakDb, 2),
                                   juce::String (row.seconds, 3) };
        return fields.joinIntoString (",");
    }

    auto* object = new juce::DynamicObject();
    object->setProperty ("input", PathBytes::toDisplay (row.input));
    object->setProperty ("output", row.output.empty() ? juce::var() : juce::var (PathBytes::toDisplay (row.output)));

    if (row.deliverable.isNotEmpty())
        object->setProperty ("deliverable", row.deliverable);

    object->setProperty ("action", nameOf (row.action));
    object->setProperty ("reason", reasonOf (row));

    const auto figures = [] (const LoudnessMeter::Figures& f)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("integrated_lufs", jsonNumber (f.integratedLufs, 2));
        o->setProperty ("true_peak_dbtp", jsonNumber (f.truePeakDb, 2));
        return juce::var (o);
    };

    object->setProperty ("in", figures (row.in));
    object->setProperty ("out", figures (row.out));
    object->setProperty ("seconds", jsonNumber (row.seconds, 3));
    const auto text = juce::JSON::toString (juce::var (object), juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::singleLine).withMaxDecimalPlaces (4));
    juce::String escaped;

    for (auto character = text.getCharPointer(); ! character.isEmpty();)
    {
        const auto c = character.getAndAdvance();
        escaped += PathBytes::isEscapedByte (c) ? "\\u" + juce::String::toHexString ((int) c) : juce::String::charToString (c);
    }

    return escaped;
}
