// The option table: how arguments are split into options and values (the rules a generic
// command-line library would bend), and --help written from the same declarations.

#include "RenderTestFiles.h"
#include "render/cli/OptionTable.h"
#include "render/files/PathBytes.h"
#include "render/report/PlotLayout.h"

#include <map>

namespace
{
std::vector<std::string> linesOf (const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;

    for (const auto character : text)
    {
        if (character != '\n')
            line += character;
        else
            lines.push_back (std::exchange (line, {}));
    }

    return lines;
}

TEST (RenderOptionTable, ArgumentsSplitIntoOptionsAndValuesByPosition)
{
    struct Case
    {
        std::vector<const char*> arguments;
        const char* subject; // nullptr: accepted
        const char* cause;
    };

    const Case cases[] {
        // An empty attached value is a value, not a cue to take the next argument.
        { { "--threshold=", "a.wav", "b.wav" }, "--threshold", "'' is not a number" },
        { { "--delivery=", "a.wav", "b.wav" }, "--delivery", "'' is not streaming" },
        // Short switches are not bundled, and only a short option with a value takes it attached.
        { { "-qj3", "a.wav", "b.wav" }, "-qj3", "unknown option" },
        { { "-h1" }, "-h1", "unknown option" },
        { { "-j=3", "--out-dir", "o", "a.wav" }, "-j", "'=3' is not a whole number" },
        { { "-q=1", "a.wav", "b.wav" }, "-q=1", "unknown option" },
        { { "---x", "a.wav", "b.wav" }, "---x", "unknown option" },
        { { "---x=1", "a.wav", "b.wav" }, "---x=1", "unknown option" },
        { { "--help=1" }, "--help", "takes no value" },
        // The first argument wrong is the one reported, whatever kind of fault it has.
        { { "--loud", "--threshold", "1", "a.wav", "b.wav" }, "--loud", "unknown option" },
        { { "--threshold", "1", "--loud", "a.wav", "b.wav" }, "--threshold", "out of range" },
        { { "--release", "2000", "--threshold", "1", "a.wav", "b.wav" }, "--release", "out of range" },
        { { "--threshold", "--", "a.wav", "b.wav" }, "--threshold", "'--' is not a number" },
        { { "--help", "--threshold", "1" }, "--threshold", "out of range" },
        // Options are read before the files and the rules between options are looked at.
        { { "--album", "--jobs", "0", "a.wav", "b.wav" }, "--jobs", "out of range (1 to 256)" },
        { { "--bits", "32f", "--bogus", "a.wav", "b.flac" }, "--bogus", "unknown option" },
        { { "--help", "a.wav", "b.wav", "c.wav" }, nullptr, nullptr },
        { { "--version", "-" }, nullptr, nullptr },
        { { "--", "--threshold", "1" }, nullptr, nullptr },
    };

    for (const auto& c : cases)
    {
        const std::vector<std::string> arguments (c.arguments.begin(), c.arguments.end());
        juce::StringArray list (c.arguments.data(), (int) c.arguments.size());

        try
        {
            RenderOptions::parse (arguments);
            EXPECT_EQ (c.subject, nullptr) << "accepted: " << list.joinIntoString (" ");
        }
        catch (const RenderOptions::UsageError& error)
        {
            ASSERT_NE (c.subject, nullptr) << list.joinIntoString (" ") << ": " << error.what();
            EXPECT_EQ (error.subject, c.subject) << list.joinIntoString (" ");
            EXPECT_TRUE (error.cause.contains (c.cause)) << list.joinIntoString (" ") << ": " << error.cause;
        }
    }

    // A later value wins, and every spelling of an option sets the same field.
    EXPECT_EQ (*rendertest::parse ({ "--threshold", "-3", "--threshold=-9", "a.wav", "b.wav" }).threshold, -9.0f);
    EXPECT_EQ (rendertest::parse ({ "--format", "mp3", "--format", "flac", "a.wav", "b" }).format, RenderOptions::Format::flac);

    for (const auto& jobs : { std::vector<std::string> { "-j3" }, { "-j", "3" }, { "--jobs", "3" }, { "--jobs=3" } })
    {
        auto arguments = jobs;
        arguments.insert (arguments.end(), { "--out-dir", "o", "a.wav" });
        EXPECT_EQ (RenderOptions::parse (arguments).jobs, 3) << jobs[0];
    }

    // An option's name that is not UTF-8 comes back as the bytes given.
    try
    {
        RenderOptions::parse ({ "--bogus\xe9", "a.wav", "b.wav" });
        ADD_FAILURE() << "accepted an unknown option";
    }
    catch (const RenderOptions::UsageError& error)
    {
        EXPECT_EQ (PathBytes::toBytes (error.subject), "--bogus\xe9");
    }
}

TEST (RenderOptionTable, HelpListsEveryOptionInOneColumnWithinEightyColumns)
{
    const auto help = OptionTable::helpText();
    const auto lines = linesOf (help);
    ASSERT_FALSE (lines.empty());
    EXPECT_EQ (help.back(), '\n');

    for (const auto& line : lines)
        EXPECT_LE (line.size(), 80u) << line;

    // Every option is listed, and every line that starts with an option names one the parser knows,
    // with its description in the same column as the others.
    for (const auto& option : OptionTable::options())
    {
        EXPECT_NE (help.find (option.name), std::string::npos) << option.name;

        if (option.alias != nullptr)
        {
            EXPECT_NE (help.find (std::string ("  ") + option.alias + ", " + option.name), std::string::npos) << option.alias;
        }
    }

    auto listed = 0;

    for (size_t i = 0; i < lines.size(); ++i)
    {
        const auto& line = lines[i];

        if (line.rfind ("  -", 0) != 0)
            continue;

        ++listed;
        const auto spelling = line.substr (2, line.find_first_of (" ,", 2) - 2);
        EXPECT_NE (OptionTable::find (spelling), nullptr) << line;

        // A spelling too long for the column stands alone, its description starting on the next line.
        const auto inColumn = [] (const std::string& text) { return text.size() > 21 && text[20] == ' ' && text[21] != ' '; };
        const auto alone = line.find ("  ", 2) == std::string::npos && i + 1 < lines.size()
                        && lines[i + 1].rfind (std::string (21, ' '), 0) == 0 && inColumn (lines[i + 1]);
        EXPECT_TRUE (inColumn (line) || alone) << line;
    }

    EXPECT_EQ (listed, (int) OptionTable::options().size() - 1) << "every option but --version has a line";

    // --plot-size's limits are written out in its line; they must be the ones the layout takes.
    const auto sizes = juce::String (PlotLayout::smallestWidth) + "x" + juce::String (PlotLayout::smallestHeight) + " to "
                     + juce::String (PlotLayout::largestWidth) + "x" + juce::String (PlotLayout::largestHeight)
                     + " (default " + juce::String (PlotLayout::defaultWidth) + "x" + juce::String (PlotLayout::defaultHeight) + ")";
    EXPECT_NE (help.find (sizes.toStdString()), std::string::npos) << sizes;
}

// The command lines --help shows, its usage lines with their placeholders filled in and the
// optional parts left out, and its examples as they stand: each is one the parser takes.
TEST (RenderOptionTable, EveryCommandLineTheHelpShowsIsAccepted)
{
    std::vector<std::string> commands;
    std::string continued;

    for (const auto& line : linesOf (OptionTable::helpText()))
    {
        const auto at = line.find ("corvane-render ");
        const auto isUsage = line.rfind ("Usage: corvane-render ", 0) == 0 || line.rfind ("       corvane-render ", 0) == 0;
        const auto isExample = line.rfind ("  corvane-render ", 0) == 0 || (at != std::string::npos && line.find (" | corvane-render ") != std::string::npos);

        if (! continued.empty())
            continued += " " + line;
        else if (isUsage || isExample)
            continued = line.substr (at + std::string ("corvane-render ").size());
        else
            continue;

        if (! continued.empty() && continued.back() == '\\')
        {
            continued.pop_back();
            continue;
        }

        commands.push_back (continued);
        continued.clear();
    }

    ASSERT_GE (commands.size(), 5u);

    for (const auto& command : commands)
    {
        juce::StringArray arguments;
        auto optional = 0;
        juce::String previous;

        for (const auto& word : juce::StringArray::fromTokens (juce::String (command), " ", ""))
        {
            if (word.isEmpty())
                continue;

            // Words in brackets are optional; "[options]" and "..." stand for more.
            if (word.startsWith ("["))
                ++optional;

            const auto skipped = optional > 0 || word == "...";

            if (word.endsWith ("]"))
                --optional;

            if (skipped)
                continue;

            const std::map<juce::String, juce::String> placeholders { { "INPUT", "a.wav" }, { "INPUT...", "a.wav" }, { "OUTPUT", "b.flac" },
                                                                      { "DIR", "out" }, { "NAME", "podcast" }, { "N", "2" } };
            auto argument = placeholders.count (word) != 0 ? placeholders.at (word) : word;

            if (word == "FILE")
                argument = previous == "--report" ? "night.csv" : "list.txt";

            arguments.add (argument);
            previous = word;
        }

        try
        {
            rendertest::parse (arguments);
        }
        catch (const RenderOptions::UsageError& error)
        {
            ADD_FAILURE() << "--help shows \"" << command << "\", refused: " << error.subject << ": " << error.cause;
        }
    }
}

TEST (RenderOptionTable, RangesShownAreTheRangesChecked)
{
    auto checked = 0;

    for (const auto& option : OptionTable::options())
    {
        if (! option.range)
            continue;

        ++checked;
        const auto range = option.range();
        const auto lowest = range.upToFirstOccurrenceOf (" to ", false, false);
        const auto highest = range.fromFirstOccurrenceOf (" to ", false, false);
        ASSERT_TRUE (lowest.isNotEmpty() && highest.isNotEmpty()) << option.name << ": " << range;

        if (juce::String (option.help).contains ("{range}"))
        {
            EXPECT_NE (OptionTable::helpText().find (range.toStdString()), std::string::npos) << option.name << " shows " << range;
        }

        RenderOptions options;
        EXPECT_NO_THROW (option.apply (options, option.name, lowest.toStdString())) << option.name;
        EXPECT_NO_THROW (option.apply (options, option.name, highest.toStdString())) << option.name;

        // Every range here has whole ends, so one past either end is out of range for any kind of value.
        for (const auto outside : { lowest.getLargeIntValue() - 1, highest.getLargeIntValue() + 1 })
        {
            try
            {
                option.apply (options, option.name, std::to_string (outside));
                ADD_FAILURE() << option.name << " accepted " << outside;
            }
            catch (const RenderOptions::UsageError& error)
            {
                EXPECT_TRUE (error.cause.endsWith ("out of range (" + range + ")")) << option.name << ": " << error.cause;
            }
        }
    }

    EXPECT_GE (checked, 1);
}
} // namespace
