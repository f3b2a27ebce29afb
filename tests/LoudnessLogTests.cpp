// The loudness log as a script reads it: CSV and JSON parsed back, silence and figures not measured
// written as each format allows, a set's files named, and the file written as every output is.

#include "RenderTestFiles.h"
#include "render/report/LoudnessLog.h"

#include <cmath>

namespace
{
constexpr double infinity = std::numeric_limits<double>::infinity();
// Infinity and NaN are kept apart because they mean different things in the timeline: minus
// infinity is silence, NaN a figure that was not measured.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Three blocks and a half: silence at the start, a block whose output was not measured, the half
// block at the end.
std::shared_ptr<const LoudnessTimeline> sample()
{
    auto timeline = std::make_shared<LoudnessTimeline>();
    // Each row holds its figures in the order of the log's columns after time_s. The -20.004 is
    // there to show rounding to two decimals, and only the two output peaks of the last block are
    // NaN.
    timeline->blocks = {
        { -infinity, -infinity, -infinity, -infinity, 0.0, -infinity, -infinity },
        { -20.004, -31.5, -19.25, -30.75, 0.0, -18.0, -17.5 },
        { -12.5, -25.0, -14.0, -26.0, 3.25, -1.0, -0.25 },
        { -12.0, -23.75, -13.5, -25.5, 4.5, nan, nan },
    };
    // Less than four whole blocks of 0.1 s, so the last row must end at 0.35 rather than 0.4.
    timeline->lengthSeconds = 0.35;
    return timeline;
}

juce::StringArray linesOf (const juce::String& text)
{
    // The trailing newline is trimmed first, since fromLines would otherwise add an empty last
    // line and upset the row counts.
    auto lines = juce::StringArray::fromLines (text.trimEnd());
    return lines;
}

TEST (LoudnessLog, CsvRowsAreTheBlocksWithEmptyFieldsForSilenceAndWhatWasNotMeasured)
{
    const auto lines = linesOf (LoudnessLog::textOf (LoudnessLog::Format::csv, { { "a.wav", "b.wav", sample() } }, false));
    // The head and four blocks. An assertion rather than an expectation, because the lines are
    // indexed below.
    ASSERT_EQ (lines.size(), 5);
    EXPECT_EQ (lines[0], "time_s,input_momentary_lufs,input_short_term_lufs,output_momentary_lufs,output_short_term_lufs,"
                         "gain_reduction_db,output_sample_peak_dbfs,output_true_peak_dbtp");
    // Silence leaves the four loudness fields and both peaks empty, yet the commas stay, so the
    // columns keep their places. The gain reduction of zero is a real figure and is written.
    EXPECT_EQ (lines[1], "0.100,,,,,0.00,,");
    EXPECT_EQ (lines[2], "0.200,-20.00,-31.50,-19.25,-30.75,0.00,-18.00,-17.50");
    EXPECT_EQ (lines[4], "0.350,-12.00,-23.75,-13.50,-25.50,4.50,,") << "the half block ends where the input does";
}

TEST (LoudnessLog, ASetNamesEachRowsFileQuotedAsCsvQuotes)
{
    const auto text = LoudnessLog::textOf (LoudnessLog::Format::csv,
                                           { { "one.wav", "o/one.wav", sample() }, { "two, \"live\".wav", "o/two.wav", sample() } }, true);
    const auto lines = linesOf (text);
    ASSERT_EQ (lines.size(), 9);
    EXPECT_TRUE (lines[0].startsWith ("file,time_s,"));
    EXPECT_TRUE (lines[4].startsWith ("one.wav,0.350,"));
    // The name holds a comma and quotes, so the whole field is quoted and each inner quote
    // doubled.
    EXPECT_EQ (lines[5], "\"two, \"\"live\"\".wav\",0.100,,,,,0.00,,");

    // Each row has its file's name and as many fields as the head, the quoted comma not counting.
    for (int i = 1; i < lines.size(); ++i)
        EXPECT_EQ (juce::StringArray::fromTokens (lines[i], ",", "\"").size(), LoudnessLog::columns().size() + 1) << lines[i];
}

TEST (LoudnessLog, JsonParsesBackToColumnsWithNullsAndNames)
{
    // The second entry has no output path, and its input name holds a quote that JSON must escape.
    const auto text = LoudnessLog::textOf (LoudnessLog::Format::json,
                                           { { "one.wav", "o/one.wav", sample() }, { "tw\"o.wav", {}, sample() } }, true);
    juce::var parsed;
    ASSERT_TRUE (juce::JSON::parse (text, parsed).wasOk()) << text;
    EXPECT_EQ ((double) parsed["block_seconds"], 0.1);
    const auto* files = parsed["files"].getArray();
    // getArray gives null when the value is not an array, so this has to stop the test before the
    // pointer is used.
    ASSERT_NE (files, nullptr);
    ASSERT_EQ (files->size(), 2);

    const auto& first = (*files)[0];
    EXPECT_EQ (first["input"].toString(), "one.wav");
    EXPECT_EQ (first["output"].toString(), "o/one.wav");
    EXPECT_TRUE ((*files)[1]["output"].isVoid()) << "nothing written: no output";
    EXPECT_EQ ((*files)[1]["input"].toString(), "tw\"o.wav");

    // Each column is an array with one entry per block, time_s included. Checked first, so that
    // the indices up to 3 used below exist.
    for (const auto& column : LoudnessLog::columns())
        ASSERT_EQ (first[juce::Identifier (column)].size(), 4) << column;

    EXPECT_EQ ((double) first["time_s"][3], 0.35);
    // JSON has no infinity or NaN, so both become null, which JUCE parses to a void var.
    EXPECT_TRUE (first["input_momentary_lufs"][0].isVoid()) << "-inf is null";
    EXPECT_TRUE (first["output_true_peak_dbtp"][3].isVoid()) << "not measured is null";
    // The timeline holds -20.004, so the JSON figures are rounded as the CSV ones are.
    EXPECT_DOUBLE_EQ ((double) first["input_momentary_lufs"][1], -20.0);
    EXPECT_DOUBLE_EQ ((double) first["gain_reduction_db"][2], 3.25);
    EXPECT_DOUBLE_EQ ((double) first["output_short_term_lufs"][3], -25.5);
}

TEST (LoudnessLog, FormatComesFromTheNameAndTheFileAppearsWhole)
{
    // The extension decides, in whatever case. A bare "csv" has none, and in "dir.csv/log" it
    // belongs to the folder, so neither gives a format.
    const struct { const char* name; std::optional<LoudnessLog::Format> format; } names[] {
        { "log.csv", LoudnessLog::Format::csv }, { "LOG.Json", LoudnessLog::Format::json }, { "log.txt", std::nullopt },
        { "csv", std::nullopt }, { "dir.csv/log", std::nullopt },
    };

    for (const auto& name : names)
        EXPECT_EQ (LoudnessLog::formatOf (name.name), name.format) << name.name;

    rendertest::Folder folder;
    const auto path = rendertest::pathOf (folder / "log.csv");
    ASSERT_TRUE (LoudnessLog::write (path, false, LoudnessLog::Format::csv, { { "a.wav", "b.wav", sample() } }, false).wasOk());
    EXPECT_EQ ((folder / "log.csv").loadFileAsString(), LoudnessLog::textOf (LoudnessLog::Format::csv, { { "a.wav", "b.wav", sample() } }, false));

    // The second argument is false, so the log just written must be refused rather than replaced.
    const auto again = LoudnessLog::write (path, false, LoudnessLog::Format::csv, { { "a.wav", "b.wav", sample() } }, false);
    EXPECT_TRUE (again.failed()) << "an existing log replaced without --force";
    // With true the same path is replaced. The format comes from the argument, not the name:
    // log.csv now holds JSON, which the opening brace shows.
    EXPECT_TRUE (LoudnessLog::write (path, true, LoudnessLog::Format::json, { { "a.wav", "b.wav", sample() } }, false).wasOk());
    EXPECT_TRUE ((folder / "log.csv").loadFileAsString().startsWith ("{"));
    // After a write, a refusal and a replacement, the log is the only file in the folder.
    EXPECT_EQ (folder.names(), juce::StringArray ("log.csv")) << "a temporary file left";

    // The parent folder does not exist, so the write must fail with a message about the folder.
    // Only the start of the message is compared.
    const auto missing = LoudnessLog::write (rendertest::pathOf ((folder / "no-such").getChildFile ("log.csv")), false, LoudnessLog::Format::csv,
                                             { { "a.wav", "b.wav", sample() } }, false);
    EXPECT_TRUE (missing.getErrorMessage().startsWith ("cannot create a file in ")) << missing.getErrorMessage();
}
} // namespace
