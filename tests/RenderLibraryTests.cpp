// Library runs: the manifest read as the bytes given, shards that split it without overlap, a report
// that appears whole, and runs that deliver only what fails, never raise a quiet file, and make
// nothing twice, with every output checked by the renderer's own check.

#include "RenderTestFiles.h"
#include "render/cli/ConsoleReporter.h"
#include "render/files/PathBytes.h"
#include "render/library/LibraryManifest.h"
#include "render/library/LibraryReport.h"
#include "render/library/LibraryRun.h"
#include "render/library/OutputPublisher.h"
#include "render/library/ResumeRecord.h"

#include <dirent.h>
#include <future>
#include <map>
#include <sys/stat.h>
#include <utime.h>

namespace
{
using Action = LibraryReport::Action;
using Row = LibraryReport::Row;
using rendertest::pathOf;

// Parsing is held to exact entries in exact order. A newline ends a line, a tab parts the input
// from the output, and no other byte means anything: spaces at either end stay in the name, and
// bytes that are not UTF-8 come through as they were.
TEST (LibraryManifest, LinesAreTheBytesGiven)
{
    struct Case
    {
        std::string bytes;
        // Input and output of each expected entry; an empty output means the line named none.
        std::vector<std::pair<std::string, std::string>> entries;
    };
    // Blank lines give no entry, so the third text, with two before its name and one after, still
    // parses to a single pair.
    const Case cases[] {
        { "a.wav\nb c.wav\n", { { "a.wav", "" }, { "b c.wav", "" } } },
        { "a.wav", { { "a.wav", "" } } }, // no newline after the last line
        { "\n\na.wav\tout/a.flac\n\n", { { "a.wav", "out/a.flac" } } },
        { " lead and trail .wav \n", { { " lead and trail .wav ", "" } } },
        { "caf\xe9\xff.wav\tout/\xfe.mp3\n", { { "caf\xe9\xff.wav", "out/\xfe.mp3" } } },
    };

    for (const auto& testCase : cases)
    {
        std::vector<LibraryManifest::Entry> entries;
        juce::String cause;
        ASSERT_TRUE (LibraryManifest::parse (testCase.bytes, entries, cause)) << testCase.bytes << ": " << cause;
        // A wrong count has to end the test here, because the loop below uses the parsed count to
        // index the expected entries.
        ASSERT_EQ (entries.size(), testCase.entries.size()) << testCase.bytes;

        for (size_t i = 0; i < entries.size(); ++i)
        {
            EXPECT_EQ (entries[i].input, testCase.entries[i].first);
            EXPECT_EQ (entries[i].output, testCase.entries[i].second);
        }
    }

    const std::pair<std::string, const char*> malformed[] {
        { "a.wav\n\nb.wav\t\n", "line 3: an empty file name" },
        { "\tb.flac\n", "line 1: an empty file name" },
        { "a.wav\tb.flac\tc.flac\n", "line 1: more than an input and an output" },
    };

    for (const auto& [bytes, expected] : malformed)
    {
        std::vector<LibraryManifest::Entry> entries;
        juce::String cause;
        EXPECT_FALSE (LibraryManifest::parse (bytes, entries, cause)) << bytes;
        EXPECT_EQ (cause, expected);
    }
}

// The environment is passed in as a lookup function, so each case can set its own variables
// without touching those of the test process.
TEST (LibraryShard, TheSchedulersIndexPicksThePart)
{
    using Environment = std::map<std::string, std::string>;
    struct Case
    {
        Environment environment;
        std::optional<int> count;
        // The index counts from 0 here, although a shard is written from 1 on the command line, as
        // PartsHoldEveryEntryOnce shows.
        int index, total;     // expected; total 0: refused
        const char* cause;
    };
    // The index is the task's number less the scheduler's lowest one: id 1 with minimum 1 gives
    // part 0 of 4. A count given by the caller replaces the scheduler's, so id 3 of 4 with 8 given
    // is index 3 of 8. Indices run from 0 to count - 1, which is why 10 of 10 is refused while 9
    // of 10 is accepted.
    const Case cases[] {
        { { { "SLURM_ARRAY_TASK_ID", "2" }, { "SLURM_ARRAY_TASK_COUNT", "4" } }, {}, 2, 4, "" },
        // --array=1-4 numbers the tasks from 1: the first task is the first part.
        { { { "SLURM_ARRAY_TASK_ID", "1" }, { "SLURM_ARRAY_TASK_COUNT", "4" }, { "SLURM_ARRAY_TASK_MIN", "1" } }, {}, 0, 4, "" },
        { { { "SLURM_ARRAY_TASK_ID", "3" }, { "SLURM_ARRAY_TASK_COUNT", "4" } }, 8, 3, 8, "" }, // the count given wins
        { { { "JOB_COMPLETION_INDEX", "0" } }, 3, 0, 3, "" },
        { { { "AWS_BATCH_JOB_ARRAY_INDEX", "9" } }, 10, 9, 10, "" },
        { { { "JOB_COMPLETION_INDEX", "0" } }, {}, 0, 0, "give auto/N" },
        { { { "AWS_BATCH_JOB_ARRAY_INDEX", "10" } }, 10, 0, 0, "AWS_BATCH_JOB_ARRAY_INDEX 10 is not one of 10 tasks" },
        { { { "SLURM_ARRAY_TASK_ID", "x" }, { "SLURM_ARRAY_TASK_COUNT", "4" } }, {}, 0, 0, "not a task number" },
        { {}, 4, 0, 0, "auto needs SLURM_ARRAY_TASK_ID" },
    };

    for (const auto& testCase : cases)
    {
        juce::String cause;
        // An unset variable is a null pointer, as with getenv. The pointer to a set one stays
        // valid through the call because the map belongs to the case.
        const auto shard = LibraryShard::fromEnvironment ([&] (const char* name) -> const char*
        {
            const auto found = testCase.environment.find (name);
            return found == testCase.environment.end() ? nullptr : found->second.c_str();
        }, testCase.count, cause);

        // A refused case has no shard to look into, so it is judged by its cause and left before
        // the dereference below.
        if (testCase.total == 0)
        {
            EXPECT_FALSE (shard.has_value()) << testCase.cause;
            EXPECT_TRUE (cause.contains (testCase.cause)) << cause;
            continue;
        }

        ASSERT_TRUE (shard.has_value()) << cause;
        EXPECT_EQ (shard->index, testCase.index);
        EXPECT_EQ (shard->count, testCase.total);
    }
}

TEST (LibraryShard, PartsHoldEveryEntryOnce)
{
    juce::String cause;

    for (const int count : { 1, 3, 4, 7 })
    {
        // Counts for each of the 50 entries how many parts claim it. A 0 would be an entry no part
        // processes, and a 2 one that two machines both write. 50 does not divide evenly by 3, 4
        // or 7, so parts of unequal size are covered too.
        std::vector<int> taken (50, 0);

        for (int k = 1; k <= count; ++k)
        {
            // The text form counts from 1, so k runs from "1/4" to "4/4", and describe() has to
            // give back the same text.
            const auto shard = LibraryShard::parse (std::to_string (k) + "/" + std::to_string (count), cause);
            ASSERT_TRUE (shard.has_value()) << cause;
            EXPECT_EQ (shard->describe(), juce::String (k) + "/" + juce::String (count));

            for (size_t i = 0; i < taken.size(); ++i)
                taken[i] += shard->contains (i) ? 1 : 0;
        }

        EXPECT_EQ (std::count (taken.begin(), taken.end(), 1), (long) taken.size()) << count << " parts";
    }
}

TEST (LibraryReport, RowsReadBackAsWritten)
{
    Row row;
    // One name brings together what the two formats treat differently: quotes and a comma, which
    // CSV must quote, and the byte 0xff, which is not UTF-8 and so cannot stand in JSON as it is.
    row.input = "take \"one\", mixed\xff.wav";
    row.output = "out/take.wav";
    row.action = Action::delivered;
    row.reason = juce::String::fromUTF8 ("fails: -11.5 LUFS, 4.5 LU over -16 \xc2\xb1 1");
    row.in.integratedLufs = -11.5;
    row.in.truePeakDb = -0.25;
    row.out.integratedLufs = -16.0;
    // Minus infinity is a measured value, the peak of digital silence. CSV spells it -inf, but
    // JSON has no such number, so there it has to become null.
    row.out.truePeakDb = -std::numeric_limits<double>::infinity();
    row.seconds = 0.5;

    // CSV: quoted where a field holds a comma or a quote, the name's bytes as they are.
    EXPECT_EQ (PathBytes::toBytes (LibraryReport::lineOf (row, LibraryReport::Format::csv)),
               "\"take \"\"one\"\", mixed\xff.wav\",out/take.wav,,delivered,\"fails: -11.5 LUFS, 4.5 LU over -16 \xc2\xb1 1\","
               "-11.50,-0.25,-16.00,-inf,0.500");

    // JSON: a byte that is not UTF-8 stays escaped, and a figure that is not a number is null.
    const auto line = LibraryReport::lineOf (row, LibraryReport::Format::jsonLines);
    // The byte 0xff is written as the lone surrogate 0xdc00 + 0xff = 0xdcff. This is Python's
    // surrogateescape mapping, from which a script can get the original byte back.
    EXPECT_TRUE (line.contains ("mixed\\udcff.wav")) << line;
    const auto parsed = juce::JSON::parse (line.replace ("\\udcff", "?")); // JUCE's parser takes no lone surrogate; Python's does
    EXPECT_EQ (parsed["action"].toString(), "delivered");
    EXPECT_EQ (parsed["output"].toString(), "out/take.wav");
    EXPECT_DOUBLE_EQ ((double) parsed["in"]["integrated_lufs"], -11.5);
    // JUCE parses a JSON null to a void var, so this tells null apart from a number or a string
    // such as "-inf".
    EXPECT_TRUE (parsed["out"]["true_peak_dbtp"].isVoid());
}

TEST (LibraryReport, AppearsWholeOnlyAtTheEnd)
{
    rendertest::Folder folder;
    const auto target = folder / "night.csv";
    // What a killed run left goes; a temporary of another name stays.
    (folder / "night.csv.tmp-abcdef").replaceWithText ("half");
    (folder / "other.csv.tmp-abcdef").replaceWithText ("someone else's");

    LibraryReport report (pathOf (target), LibraryReport::Format::csv);
    // By the time the folder is listed below, the leftover of this report's own name must be gone
    // and a new temporary must have taken its place.
    ASSERT_TRUE (report.open().wasOk());
    Row row;
    row.input = "a.wav";
    report.add (row);

    // Written as it goes, under its temporary name only.
    EXPECT_FALSE (target.exists());
    const auto names = folder.names();
    // The two names are the new temporary and the other report's. The old leftover also begins
    // with night.csv.tmp-, so its full name is ruled out as well, or a reused leftover would pass.
    ASSERT_EQ (names.size(), 2);
    EXPECT_TRUE (names[0].startsWith ("night.csv.tmp-") && names[0] != "night.csv.tmp-abcdef") << names[0];
    // The row can be read from disk before finish(), so add() does not hold it back until the end.
    // A Row left at its defaults counts as failed, so a result nobody filled in cannot pass for a
    // success.
    EXPECT_TRUE ((folder / names[0]).loadFileAsString().contains ("a.wav,,,failed"));

    ASSERT_TRUE (report.finish().wasOk());
    // The five empty fields after "failed" are the reason and the four loudness and peak figures.
    // A figure that was not measured is left empty, unlike the -inf of a silent one.
    EXPECT_EQ (target.loadFileAsString(), juce::String (LibraryReport::csvHeader) + "\na.wav,,,failed,,,,,,0.000\n");
    EXPECT_EQ (folder.names(), juce::StringArray ("night.csv", "other.csv.tmp-abcdef"));
}

TEST (LibraryRun, OutputsAreNamedUnderTheFolder)
{
    LibraryRun::Deliverable flac;
    flac.folder = "out";
    flac.extension = ".flac";
    // A relative input keeps its subfolders below the deliverable's folder and takes the
    // deliverable's extension. A path that is absolute or has a ".." part is cut down to its file
    // name, since joining it as it stands could lead out of the folder. The check is on whole path
    // parts, so "a/..b" keeps its place.
    const std::pair<LibraryRun::Item, std::string> cases[] {
        { { "take.wav", "" }, "out/take.flac" },
        { { "artist/album/01 intro.wav", "" }, "out/artist/album/01 intro.flac" },
        { { "/srv/library/01.wav", "" }, "out/01.flac" },       // absolute: its name only
        { { "../elsewhere/01.wav", "" }, "out/01.flac" },       // never out of the folder
        { { "a/../../01.wav", "" }, "out/01.flac" },
        { { "a/..b/01.wav", "" }, "out/a/..b/01.flac" },        // a name that only starts with dots
        { { "take.wav", "named/here.flac" }, "named/here.flac" }, // the manifest's own
    };

    for (const auto& [item, expected] : cases)
        EXPECT_EQ (LibraryRun::outputFor (item, flac), expected) << item.input;
}

// A library of sine files at chosen levels, and runs over it with a command line's settings.
struct LibraryFiles : testing::Test
{
    // GoogleTest builds a new fixture for each test, so tests share no inputs, outputs or records.
    rendertest::Folder folder;

    // Writes a stereo 24-bit file at 48 kHz and returns it. The click loop tests clickAmplitude in
    // its condition, so the default of 0 adds none. With 3 seconds, or 144000 samples, clicks
    // replace single samples at 24000, 72000 and 120000 in both channels.
    juce::File sine (const juce::String& name, float amplitude, float clickAmplitude = 0.0f, int seconds = 3)
    {
        auto audio = testsignals::sine (2, seconds * 48000, 48000.0, amplitude, 997.0);

        // A few short clicks lift the true peak without moving the loudness.
        for (int i = 24000; clickAmplitude > 0.0f && i < audio.getNumSamples(); i += 48000)
            for (int channel = 0; channel < 2; ++channel)
                audio.setSample (channel, i, clickAmplitude);

        const auto file = folder / name;
        // Names such as "a/take.wav" need their folder made before the file can be written.
        file.getParentDirectory().createDirectory();
        rendertest::writeAudio (file, audio, 48000.0, 24, false);
        return file;
    }

    // Takes the same path as the program, from a parsed command line through SettingsFromOptions,
    // so the tests also cover how options turn into run settings. The 2 at the end is the number
    // of threads.
    LibraryRun::Settings settings (std::initializer_list<const char*> arguments)
    {
        juce::StringArray list (arguments.begin(), (int) arguments.size());

        if (! list.contains ("--manifest"))
            list.add ("unused.wav"); // the run's items are given to it, not parsed
        const auto options = rendertest::parse (list);
        return SettingsFromOptions::librarySettings (options, SettingsFromOptions::limiterSettings (options), 2);
    }

    // Rows are keyed by the output's file name, not the input's: loud.aiff written as WAV is found
    // under "loud.wav", and one input with two deliverables under "loud.mp3" and "loud.flac". Two
    // rows with the same output name would fall together, so a test that expects this collects its
    // rows itself.
    std::map<std::string, Row> run (const LibraryRun::Settings& runSettings, const std::vector<juce::File>& inputs)
    {
        std::vector<LibraryRun::Item> items;

        for (const auto& input : inputs)
            items.push_back ({ pathOf (input), {} });

        std::map<std::string, Row> rows;
        std::atomic<bool> cancel { false };
        // The callback gets the rows of finished work in batches and stores them in a local map,
        // so run() must have made its last call before it returns.
        LibraryRun (runSettings).run (items, {}, cancel, [&] (const std::vector<Row>& done)
        {
            for (const auto& row : done)
                rows[PathBytes::fileNameOf (row.output)] = row;
        });
        return rows;
    }

    // Measures a finished file afresh with the rule that --check would use, so a test does not
    // have to rely on the figures the run itself reports.
    static FileChecker::Verdict check (const std::string& path, const char* delivery)
    {
        std::atomic<bool> cancel { false };
        const auto rule = SettingsFromOptions::checkRule (rendertest::parse ({ "--check", "--delivery", delivery, "x.wav" }));
        return FileChecker (rule).check ({ path, {}, PathBytes::toDisplay (path), {} }, cancel, {});
    }

    // An empty name gives the output folder itself, which is how the tests fill in --out-dir.
    juce::String outPath (const juce::String& name) const { return (folder / "out").getChildFile (name).getFullPathName(); }
};

// A file that cannot be read gives an empty block and no error, so where a missing file matters
// the caller has to look at the size as well.
juce::MemoryBlock bytesOf (const juce::String& path)
{
    juce::MemoryBlock bytes;
    juce::File (path).loadFileAsData (bytes);
    return bytes;
}

TEST_F (LibraryFiles, OnlyWhatFailsIsRenderedAndWhatPassesIsCopiedAsItIs)
{
    // A 997 Hz sine at full scale in both channels reads about 0 LUFS, so the loudness is close to
    // 20 log10 of the amplitude: 0.16 gives about -15.9, which passes at a target of -16, 0.7
    // about -3.1 and 0.01 about -40. The other tests pick their levels the same way.
    const auto passing = sine ("passing.wav", 0.16f);
    const auto loud = sine ("loud.wav", 0.7f);
    const auto quiet = sine ("quiet.wav", 0.01f);
    ASSERT_TRUE (check (pathOf (passing), "podcast").passed());

    auto rows = run (settings ({ "--only-failing", "--delivery", "podcast", "--out-dir", outPath ({}).toRawUTF8() }), { passing, loud, quiet });
    ASSERT_EQ (rows.size(), 3u);

    // Bit for bit, tags and all.
    EXPECT_EQ (rows["passing.wav"].action, Action::passed) << rows["passing.wav"].reason;
    EXPECT_TRUE (rows["passing.wav"].reason.startsWith ("passes as it is, copied bit for bit")) << rows["passing.wav"].reason;
    EXPECT_EQ (bytesOf (outPath ("passing.wav")), bytesOf (passing.getFullPathName()));

    // Failing works in both directions: the loud file is turned down and the quiet one raised to
    // the same -16 LUFS. Each output must also have its resume record, or a rerun would make it
    // again.
    for (const auto* name : { "loud.wav", "quiet.wav" })
    {
        const auto& row = rows[name];
        EXPECT_EQ (row.action, Action::delivered) << name << ": " << row.reason;
        EXPECT_TRUE (row.reason.startsWith ("fails: ")) << row.reason;
        EXPECT_TRUE (check (row.output, "podcast").passed()) << name;
        EXPECT_NEAR (row.out.integratedLufs, -16.0, 0.1) << name;
        EXPECT_TRUE (juce::File (ResumeRecord::pathFor (row.output)).existsAsFile()) << name;
    }

    // The row's "in" figures belong to the input before any gain, here about -3.1 and -40 LUFS.
    EXPECT_GT (rows["loud.wav"].in.integratedLufs, -6.0);
    EXPECT_LT (rows["quiet.wav"].in.integratedLufs, -35.0);
}

TEST_F (LibraryFiles, WithoutAFormatWhatPassesIsCopiedInTheFormatItCameIn)
{
    const auto flac = sine ("passing.flac", 0.16f);
    const auto loudFlac = sine ("loud.flac", 0.7f);
    const auto aiff = sine ("loud.aiff", 0.7f); // a format this program does not write

    auto rows = run (settings ({ "--only-failing", "--delivery", "podcast", "--out-dir", outPath ({}).toRawUTF8() }), { flac, loudFlac, aiff });
    ASSERT_EQ (rows.size(), 3u);

    EXPECT_EQ (rows["passing.flac"].action, Action::passed) << rows["passing.flac"].reason;
    EXPECT_EQ (bytesOf (outPath ("passing.flac")), bytesOf (flac.getFullPathName()));

    EXPECT_EQ (rows["loud.flac"].action, Action::delivered) << rows["loud.flac"].reason;
    EXPECT_EQ (rendertest::readAudio (juce::File (outPath ("loud.flac"))).format, "FLAC (Free Lossless Audio Codec)");

    // This row is the AIFF's. Its format cannot be kept, so it is delivered as WAV and found under
    // the output's name.
    EXPECT_EQ (rows["loud.wav"].action, Action::delivered) << rows["loud.wav"].reason;
    EXPECT_TRUE (check (rows["loud.wav"].output, "podcast").passed());

    // An extension that can be kept is returned with its case unchanged, as ".MP3" shows. The last
    // three, two formats that are not kept and a name without an extension, fall back to ".wav".
    const std::pair<const char*, const char*> kept[] {
        { "a/01.flac", ".flac" }, { "02.MP3", ".MP3" }, { "03.m4b", ".m4b" }, { "04.opus", ".opus" }, { "05.mkv", ".mkv" },
        { "06.wav", ".wav" }, { "07.aiff", ".wav" }, { "08.ogg", ".wav" }, { "09", ".wav" },
    };

    for (const auto& [input, extension] : kept)
        EXPECT_EQ (RenderOptions::keptExtensionOf (input), extension) << input;
}

TEST_F (LibraryFiles, LowerOnlyHoldsTheCeilingOfAQuietFileWithoutRaisingIt)
{
    const auto quiet = sine ("quiet.wav", 0.02f);
    // The sine sits near -34 LUFS, while the clicks reach 20 log10 0.99, about -0.09 dB, well over
    // the ceiling of -1. The file therefore fails on its peak and not just on its level.
    const auto clicks = sine ("clicks.wav", 0.02f, 0.99f); // quiet, with peaks over the ceiling
    const auto out = outPath ({});

    auto rows = run (settings ({ "--lower-only", "--only-failing", "--delivery", "podcast", "--out-dir", out.toRawUTF8() }), { quiet, clicks });
    // With --lower-only, being too quiet is no failure, so this file counts as passed and is
    // copied untouched.
    EXPECT_EQ (rows["quiet.wav"].action, Action::passed) << rows["quiet.wav"].reason;
    EXPECT_EQ (bytesOf (outPath ("quiet.wav")), bytesOf (quiet.getFullPathName()));

    const auto& held = rows["clicks.wav"];
    ASSERT_EQ (held.action, Action::delivered) << held.reason;
    EXPECT_TRUE (held.reason.contains ("not raised")) << held.reason;
    const auto written = check (held.output, "podcast");
    EXPECT_LE (written.loudness.truePeakDb, -1.0);
    // Limiting a few short clicks must leave the loudness where it was. Raising the file to the
    // target would move it by some 18 LU, far outside the 0.3 allowed.
    EXPECT_NEAR (written.loudness.integratedLufs, held.in.integratedLufs, 0.3);

    // Without it the same file is raised to the target.
    juce::File (out).deleteRecursively();
    rows = run (settings ({ "--only-failing", "--delivery", "podcast", "--out-dir", out.toRawUTF8() }), { clicks });
    EXPECT_NEAR (check (rows["clicks.wav"].output, "podcast").loudness.integratedLufs, -16.0, 0.1);
}

TEST_F (LibraryFiles, ARerunMakesOnlyWhatChanged)
{
    const auto loud = sine ("loud.wav", 0.7f);
    const auto passing = sine ("passing.wav", 0.16f);
    const auto out = outPath ({});
    const auto podcast = settings ({ "--only-failing", "--delivery", "podcast", "--out-dir", out.toRawUTF8() });
    // Differs from the first settings in the release time alone, so a rerun with it shows that one
    // changed option is enough to make the outputs again.
    const auto slower = settings ({ "--only-failing", "--delivery", "podcast", "--release", "300", "--out-dir", out.toRawUTF8() });
    run (podcast, { loud, passing });

    // Moves the modification time on by 10 seconds and leaves the contents and size alone, so the
    // time by itself has to mark the input as changed. ASSERT needs a function returning void, and
    // a failure leaves just this lambda, not the test.
    const auto shiftTime = [] (const juce::String& path)
    {
        struct stat info {};
        ASSERT_EQ (::stat (path.toRawUTF8(), &info), 0);
        const utimbuf times { info.st_atime, info.st_mtime + 10 };
        ASSERT_EQ (::utime (path.toRawUTF8(), &times), 0);
    };

    // The changes run in order and each starts from what the run before left. "with" points at one
    // of the two settings above, which outlive the table.
    struct Step
    {
        const char* change;
        std::function<void()> make;
        const LibraryRun::Settings* with;
        Action loudAction, passingAction;
    };
    // After the touched input is rendered again its record is up to date, so the next step expects
    // loud.wav to be skipped. A missing record means the output is made again even though the file
    // is there. New settings also renew the plain copy, although the release time has no effect on
    // it.
    const Step steps[] {
        { "nothing", [] {}, &podcast, Action::skipped, Action::skipped },
        { "the input touched", [&] { shiftTime (loud.getFullPathName()); }, &podcast, Action::delivered, Action::skipped },
        { "the output rewritten", [&] { juce::File (outPath ("passing.wav")).appendText ("x"); }, &podcast, Action::skipped, Action::passed },
        { "the record lost", [&] { juce::File (ResumeRecord::pathFor (pathOf (juce::File (outPath ("loud.wav"))))).deleteFile(); },
          &podcast, Action::delivered, Action::skipped },
        { "the settings changed", [] {}, &slower, Action::delivered, Action::passed },
        { "nothing again", [] {}, &slower, Action::skipped, Action::skipped },
    };

    for (const auto& step : steps)
    {
        step.make();
        auto rows = run (*step.with, { loud, passing });
        EXPECT_EQ (rows["loud.wav"].action, step.loudAction) << step.change << ": " << rows["loud.wav"].reason;
        EXPECT_EQ (rows["passing.wav"].action, step.passingAction) << step.change << ": " << rows["passing.wav"].reason;

        // A skipped row carries what the run that made it measured.
        if (rows["loud.wav"].action == Action::skipped)
        {
            EXPECT_EQ (rows["loud.wav"].reason, "delivered before, from this input with these settings");
            EXPECT_NEAR (rows["loud.wav"].out.integratedLufs, -16.0, 0.1) << step.change;
        }
    }
}

TEST_F (LibraryFiles, WhatAKilledRunLeftIsClearedAndEveryOutputIsWhole)
{
    const auto loud = sine ("loud.wav", 0.7f);
    const auto out = folder / "out";
    out.getChildFile (".corvane").createDirectory();
    // A killed run's half-written output and record, and another shard's file being written.
    out.getChildFile ("loud.wav.tmp-Ab3dEf").replaceWithText ("half a file");
    // A temporary is the final name with ".tmp-" and a suffix. This run may clear those belonging
    // to outputs it makes itself; other.wav is not among them and may still be in use by another
    // process.
    out.getChildFile (".corvane/loud.wav.json.tmp-Ab3dEf").replaceWithText ("{");
    out.getChildFile ("other.wav.tmp-Ab3dEf").replaceWithText ("another shard's");
    // A whole output from before that has no record: made again, not trusted.
    rendertest::writeAudio (out.getChildFile ("loud.wav"), testsignals::sine (2, 4800, 48000.0, 0.9f), 48000.0);

    auto rows = run (settings ({ "--delivery", "podcast", "--out-dir", pathOf (out).c_str() }), { loud });
    EXPECT_EQ (rows["loud.wav"].action, Action::delivered) << rows["loud.wav"].reason;
    // The old output had 4800 samples and the input has 144000, so the length shows which of the
    // two is in place.
    EXPECT_EQ (rendertest::readAudio (out.getChildFile ("loud.wav")).audio.getNumSamples(), 3 * 48000);

    juce::StringArray left;
    for (const auto& entry : juce::RangedDirectoryIterator (out, true, "*", juce::File::findFiles))
        left.add (entry.getFile().getRelativePathFrom (out));
    left.sort (false);
    // The exact list proves both halves: this run's two leftovers are gone, and the other shard's
    // file is still there. Records live in .corvane beside the outputs.
    EXPECT_EQ (left, juce::StringArray (".corvane/loud.wav.json", "loud.wav", "other.wav.tmp-Ab3dEf"));
}

TEST_F (LibraryFiles, SeveralDeliverablesEachMeetTheirOwnRule)
{
    const auto loud = sine ("loud.wav", 0.7f);
    const auto podcastDir = pathOf (folder / "podcast"), streamingDir = pathOf (folder / "streaming");
    // A deliverable is written as rule, format and folder, joined by colons.
    const auto podcast = "podcast:mp3:" + podcastDir, streaming = "streaming:flac:" + streamingDir;
    const auto runSettings = settings ({ "--only-failing", "--deliverable", podcast.c_str(), "--deliverable", streaming.c_str() });
    ASSERT_EQ (runSettings.deliverables.size(), 2u);

    auto rows = run (runSettings, { loud });
    ASSERT_EQ (rows.size(), 2u);
    const std::tuple<const char*, const char*, double> expected[] { { "loud.mp3", "podcast", -16.0 }, { "loud.flac", "streaming", -14.0 } };

    for (const auto& [name, delivery, lufs] : expected)
    {
        const auto& row = rows[name];
        EXPECT_EQ (row.action, Action::delivered) << name << ": " << row.reason;
        // The label joins rule and extension, for example "podcast" and ".mp3" to "podcast.mp3",
        // so rows for the same input can be told apart in a report.
        EXPECT_EQ (row.deliverable, juce::String (delivery) + PathBytes::extensionOf (name).c_str());
        // The MP3 is read as a listener's decoder reads it.
        const auto verdict = check (row.output, delivery);
        EXPECT_TRUE (verdict.passed()) << name;
        EXPECT_NEAR (verdict.loudness.integratedLufs, lufs, 0.5) << name;
    }

    EXPECT_TRUE (rows["loud.mp3"].reason.contains ("read back decoded")) << rows["loud.mp3"].reason;
}

// Files this process has open in a folder, named or not: an unnamed one reads "folder/#123 (deleted)".
std::vector<std::string> filesOpenIn (const juce::File& folder)
{
    std::vector<std::string> open;
    // The slash at the end keeps out a sibling whose name merely starts the same, such as "spool2"
    // when looking for "spool".
    const auto prefix = pathOf (folder) + "/";
    auto* const descriptors = ::opendir ("/proc/self/fd");

    while (const auto* entry = ::readdir (descriptors))
    {
        char target[4096];
        // readlinkat writes no terminating zero and returns the length, so the string is built
        // from that length. Entries that are not links, such as "." and "..", return -1 and are
        // passed over.
        const auto length = ::readlinkat (::dirfd (descriptors), entry->d_name, target, sizeof (target));

        if (length > 0 && std::string (target, (size_t) length).rfind (prefix, 0) == 0)
            open.emplace_back (target, (size_t) length);
    }

    ::closedir (descriptors);
    return open;
}

TEST_F (LibraryFiles, SeveralDeliverablesDecodeTheInputOnceAndAreMadeAsAlone)
{
    // An MP3 into three lossless deliverables (none read back through a decoder of its own):
    // made together, the input is opened for decoding once, by the check or the read before the
    // renders, whether its samples are kept in memory or, beyond the run's memory, spooled in
    // TMPDIR; where no spool can be made there, each render decodes it again. Either way each
    // output is the same file as its deliverable makes alone, and no spool is left, named or open.
    const auto wav = sine ("talk.wav", 0.7f);
    const auto mp3 = folder / "talk.mp3";
    ASSERT_TRUE (rendertest::render (wav, mp3, rendertest::parse ({ "talk.wav", "talk.mp3" })).ok);
    const auto spool = folder / "spool";
    ASSERT_TRUE (spool.createDirectory());
    ASSERT_TRUE ((folder / "a file").create());

    const std::vector<std::string> deliverables { "podcast:flac:" + pathOf (folder / "podcast"), "streaming:flac:" + pathOf (folder / "streaming"),
                                                  "ebu-r128:wav:" + pathOf (folder / "broadcast") };
    // Runs parallel to the deliverables above: outputs[d] is what deliverables[d] writes for
    // talk.mp3, and the rows are compared by the same index.
    const std::vector<std::string> outputs { "podcast/talk.flac", "streaming/talk.flac", "broadcast/talk.wav" };

    struct Keeping
    {
        const char* name;
        // Goes into the run's decodedInMemoryBytes, the limit above which decoded samples are
        // spooled to disk.
        size_t inMemoryBytes;
        juce::File temporaryFolder;
        bool decodedOnce;
    };
    // The input decodes to about 3 * 48000 * 2 = 288000 samples, so 1024 bytes force the spool.
    // The last two cases fail to create it in two different ways: a folder that does not exist,
    // and a path that is a file.
    const Keeping keepings[] {
        { "in memory", DecodedAudio::defaultMaxBytes, spool, true },
        { "spooled", 1024, spool, true }, // 1 kB of memory: the input's 3 s do not fit
        { "TMPDIR missing", 1024, folder / "missing", false },
        { "TMPDIR a file", 1024, folder / "a file", false },
    };

    // Without --only-failing no check comes before the renders; with it the check decodes first,
    // and that one decoding has to serve the renders too.
    for (const bool onlyFailing : { false, true })
    {
        const auto settingsOf = [&] (const std::vector<std::string>& given)
        {
            juce::StringArray list;

            if (onlyFailing)
                list.add ("--only-failing");

            for (const auto& deliverable : given)
                list.addArray ({ "--deliverable", deliverable.c_str() });

            list.add ("unused.wav");
            const auto options = rendertest::parse (list);
            return SettingsFromOptions::librarySettings (options, SettingsFromOptions::limiterSettings (options), 2);
        };

        // The reference bytes, from one run per deliverable. Each output folder is deleted
        // afterwards, records included, or the combined runs would skip the work as already done.
        std::vector<juce::MemoryBlock> alone;

        for (size_t d = 0; d < deliverables.size(); ++d)
        {
            run (settingsOf ({ deliverables[d] }), { mp3 });
            alone.push_back (bytesOf ((folder / outputs[d]).getFullPathName()));
            ASSERT_GT (alone.back().getSize(), 0u) << outputs[d];
            (folder / outputs[d]).getParentDirectory().deleteRecursively();
        }

        for (const auto& keeping : keepings)
        {
            SCOPED_TRACE (juce::String (onlyFailing ? "only failing, " : "every input made, ") + keeping.name);
            auto runSettings = settingsOf (deliverables);
            runSettings.decodedInMemoryBytes = keeping.inMemoryBytes;
            // The counter covers the whole process and has already risen in the runs above, so the
            // difference is what counts.
            const auto openedBefore = InputAudio::decodingOpenings();
            std::vector<Row> rows;
            std::atomic<bool> cancel { false };
            {
                const rendertest::ScopedTemporaryFolder tmpdir (keeping.temporaryFolder);
                // One call delivers all three rows in the order of the deliverables; the
                // assignment and the indexing by d below both rely on that.
                LibraryRun (runSettings).run ({ { pathOf (mp3), {} } }, {}, cancel, [&] (const std::vector<Row>& done) { rows = done; });
            }

            if (keeping.decodedOnce)
            {
                EXPECT_EQ (InputAudio::decodingOpenings() - openedBefore, 1);
            }
            else
            {
                // Three renders that each decode for themselves, after the one opening that came
                // before them, make at least 4.
                EXPECT_GT (InputAudio::decodingOpenings() - openedBefore, (int) deliverables.size());
            }

            EXPECT_TRUE (spool.getNumberOfChildFiles (juce::File::findFilesAndDirectories) == 0);
            // Looks for spools that were unlinked but are still held open, which the folder
            // listing above cannot show. GoogleTest evaluates the streamed message only on
            // failure, so front() is not called on an empty list.
            EXPECT_TRUE (filesOpenIn (spool).empty()) << filesOpenIn (spool).front();
            ASSERT_EQ (rows.size(), 3u);

            for (size_t d = 0; d < deliverables.size(); ++d)
            {
                EXPECT_EQ (rows[d].action, Action::delivered) << outputs[d] << ": " << rows[d].reason;
                EXPECT_TRUE (bytesOf ((folder / outputs[d]).getFullPathName()) == alone[d]) << outputs[d] << " differs from its own run's";
                (folder / outputs[d]).getParentDirectory().deleteRecursively();
            }
        }
    }
}

TEST_F (LibraryFiles, TheSpoolGoesWhenAReadOrARenderFails)
{
    // A FLAC cut short fails part-way through the read that fills the spool; a deliverable whose
    // output is a folder fails its render, the samples spooled for it already, beside one made.
    const auto flac = folder / "talk.flac";
    rendertest::writeAudio (flac, testsignals::sine (2, 3 * 48000, 48000.0, 0.7f, 997.0), 48000.0, 16, false);
    juce::MemoryBlock bytes;
    ASSERT_TRUE (flac.loadFileAsData (bytes));
    // Shrinking keeps the first half, header included, so the file still opens and declares its
    // full length; the fault shows up only once decoding reaches the cut.
    bytes.setSize (bytes.getSize() / 2);
    const auto cut = folder / "cut.flac";
    ASSERT_TRUE (cut.replaceWithData (bytes.getData(), bytes.getSize()));
    // A folder sits where the broadcast output should go, so that file cannot be put in place,
    // while the podcast output of the same input can.
    ASSERT_TRUE ((folder / "broadcast/talk.wav").createDirectory());
    const auto spool = folder / "spool";
    ASSERT_TRUE (spool.createDirectory());

    const auto podcast = "podcast:flac:" + pathOf (folder / "podcast"), broadcast = "ebu-r128:wav:" + pathOf (folder / "broadcast");
    auto runSettings = settings ({ "--deliverable", podcast.c_str(), "--deliverable", broadcast.c_str() });
    // No memory at all for decoded samples, so both inputs have to go through the spool.
    runSettings.decodedInMemoryBytes = 0;

    std::map<std::string, Row> rows;
    {
        const rendertest::ScopedTemporaryFolder tmpdir (spool);
        rows = run (runSettings, { flac, cut });
    }

    // Keys are output names, so talk.flac and talk.wav are the two deliverables of one input. One
    // fails without taking the other along, whereas the cut input fails in both because its
    // samples could not be read.
    EXPECT_EQ (rows["talk.flac"].action, Action::delivered) << rows["talk.flac"].reason;
    EXPECT_EQ (rows["talk.wav"].action, Action::failed);
    EXPECT_EQ (rows["cut.flac"].action, Action::failed);
    EXPECT_TRUE (rows["cut.flac"].reason.contains ("truncated")) << rows["cut.flac"].reason;
    EXPECT_EQ (rows["cut.wav"].action, Action::failed);
    EXPECT_TRUE (spool.getNumberOfChildFiles (juce::File::findFilesAndDirectories) == 0);
    EXPECT_TRUE (filesOpenIn (spool).empty()) << filesOpenIn (spool).front();
}

TEST_F (LibraryFiles, AFileThatCannotBeMadeFailsItsRowAlone)
{
    const auto first = sine ("a/take.wav", 0.7f, 0.0f, 1);
    const auto second = sine ("b/take.wav", 0.7f, 0.0f, 6); // the same output name, from another folder, finished later
    const auto missing = folder / "missing.wav";
    const auto out = pathOf (folder / "out");

    // Collected here and not with run(), whose map by output name would merge the two take.wav
    // rows into one.
    std::vector<Row> rows;
    std::atomic<bool> cancel { false };
    LibraryRun (settings ({ "--delivery", "podcast", "--out-dir", out.c_str() }))
        .run ({ { pathOf (first), {} }, { pathOf (second), {} }, { pathOf (missing), {} } }, {}, cancel,
              [&] (const std::vector<Row>& done) { rows.insert (rows.end(), done.begin(), done.end()); });

    std::map<std::string, Row> byInput;
    for (const auto& row : rows)
        byInput[row.input] = row;

    ASSERT_EQ (byInput.size(), 3u);
    EXPECT_EQ (byInput[pathOf (first)].action, Action::delivered);
    EXPECT_EQ (byInput[pathOf (second)].action, Action::failed);
    // The second input is refused because its output path is already taken, and its row still
    // names that path so the clash can be traced.
    EXPECT_TRUE (byInput[pathOf (second)].reason.contains ("would be written to")) << byInput[pathOf (second)].reason;
    EXPECT_EQ (byInput[pathOf (second)].output, byInput[pathOf (first)].output);
    // 48000 samples is the first file's one second; the second would have left 288000.
    EXPECT_EQ (rendertest::readAudio (juce::File (byInput[pathOf (first)].output)).audio.getNumSamples(), 48000); // the first's, untouched
    EXPECT_EQ (byInput[pathOf (missing)].action, Action::failed);
    EXPECT_TRUE (byInput[pathOf (missing)].reason.endsWith ("no such file")) << byInput[pathOf (missing)].reason;
}

TEST_F (LibraryFiles, AnOutputNamedOnItsLineTakesItsFormatFromItsName)
{
    const auto loud = sine ("loud.wav", 0.7f);
    const auto flac = (folder / "named").getChildFile ("loud master.flac");
    const std::vector<LibraryRun::Item> items { { pathOf (loud), pathOf (flac) } };
    std::vector<Row> rows;
    std::atomic<bool> cancel { false };
    // The manifest's name satisfies the option parser and the file is not read, since the item is
    // handed to the run directly. No format or folder is given, so both have to come from the
    // item's output path.
    const auto runSettings = settings ({ "--manifest", "list.txt", "--delivery", "podcast" });
    LibraryRun (runSettings).run (items, {}, cancel, [&] (const std::vector<Row>& done) { rows = done; });

    ASSERT_EQ (rows.size(), 1u);
    EXPECT_EQ (rows[0].action, Action::delivered) << rows[0].reason;
    EXPECT_EQ (rows[0].output, pathOf (flac));
    EXPECT_EQ (rendertest::readAudio (flac).format, "FLAC (Free Lossless Audio Codec)");

    // Its record holds the format it was made in, so the rerun knows it.
    LibraryRun (runSettings).run (items, {}, cancel, [&] (const std::vector<Row>& done) { rows = done; });
    EXPECT_EQ (rows[0].action, Action::skipped) << rows[0].reason;
}

TEST_F (LibraryFiles, ARunStoppedPartWayLeavesOnlyWhatItReportedEachWholeAndRecorded)
{
    // Copies and renders wait to be put in place; a stop drops every one not yet put there.
    std::vector<juce::File> inputs;

    // Takes 0, 3, 6 and 9 are loud and get rendered; the other eight pass and are copied, so the
    // stop meets both kinds of work.
    for (int i = 0; i < 12; ++i)
        inputs.push_back (sine ("take" + juce::String (i) + ".wav", i % 3 == 0 ? 0.7f : 0.16f));

    std::vector<LibraryRun::Item> items;

    for (const auto& input : inputs)
        items.push_back ({ pathOf (input), {} });

    const auto out = folder / "out";
    std::vector<Row> reported;
    std::atomic<bool> cancel { false };
    LibraryRun (settings ({ "--only-failing", "--delivery", "podcast", "--out-dir", pathOf (out).c_str() }))
        .run (items, {}, cancel, [&] (const std::vector<Row>& done)
        {
            // The rows are appended first, so the two sizes are equal just on the first call. That
            // call sleeps to let finished work pile up behind it, and then the stop is raised.
            reported.insert (reported.end(), done.begin(), done.end());

            // Meanwhile the other inputs are made and wait for the publisher, which is here.
            if (reported.size() == done.size())
                std::this_thread::sleep_for (std::chrono::milliseconds (200));

            cancel = true;
        });

    ASSERT_FALSE (reported.empty());
    juce::StringArray expected, left;

    for (const auto& row : reported)
    {
        EXPECT_NE (row.action, Action::failed) << row.reason;
        const auto name = juce::File (row.output).getFileName();
        expected.add (name);
        // Each reported output must have its record next to it, so that a later run can skip it.
        expected.add (".corvane/" + name + ".json");
        EXPECT_EQ (rendertest::readAudio (juce::File (row.output)).audio.getNumSamples(), 3 * 48000) << name;
    }

    for (const auto& entry : juce::RangedDirectoryIterator (out, true, "*", juce::File::findFiles))
        left.add (entry.getFile().getRelativePathFrom (out));

    expected.sort (false);
    left.sort (false);
    // Equal lists rule out both errors: a file put in place but not reported, and one reported but
    // missing.
    EXPECT_EQ (left, expected) << "what is in place is what was reported, with its record, and no temporary";
}

TEST (LibraryRun, ThePublisherRunsItsStepsInTurnAndHoldsUpWhoeverWouldOverfillIt)
{
    // Room for two waiting steps; the one being run does not count, or the third add below would
    // block for good.
    OutputPublisher publisher (2);
    std::promise<void> released;
    auto release = released.get_future().share();
    std::vector<int> ran;
    std::mutex ranLock;
    const auto step = [&] (int index)
    {
        // The index is captured by value because the parameter is gone once step() returns. The
        // rest is captured by reference and outlives the publisher's work.
        return [&, index]
        {
            if (index == 0)
                release.wait();

            const std::lock_guard<std::mutex> held (ranLock);
            ran.push_back (index);
        };
    };

    // The first step holds the publisher; two more fill it, and a fourth waits for room.
    publisher.add (step (0));
    publisher.add (step (1));
    publisher.add (step (2));
    std::atomic<bool> added { false };
    std::thread adding ([&] { publisher.add (step (3)); added = true; });
    // Gives the thread time to reach add(). If the publisher let it through, "added" would most
    // likely be set by now.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_FALSE (added.load());

    released.set_value();
    // Joining first makes sure the fourth step is in the queue before finish() is called. After
    // finish() the steps have run, so the list can be read without the lock.
    adding.join();
    publisher.finish();
    EXPECT_EQ (ran, (std::vector<int> { 0, 1, 2, 3 }));
}

TEST (LibraryRun, OptionsBecomeDeliverables)
{
    // A folder may hold colons; the rule and format come first.
    const auto options = rendertest::parse ({ "--only-failing", "--tolerance", "0.5", "--deliverable", "apple-music:aac:out/a:b",
                                              "--deliverable", "ebu-r128:wav:broadcast", "x.wav" });
    // Only the first two colons split a deliverable, so "apple-music:aac:out/a:b" leaves "out/a:b"
    // as the folder. The rule sets the target loudness, the format sets container and extension,
    // and --tolerance goes to the check.
    const auto library = SettingsFromOptions::librarySettings (options, {}, 3);
    ASSERT_EQ (library.deliverables.size(), 2u);
    EXPECT_EQ (library.threads, 3);

    const auto& apple = library.deliverables[0];
    EXPECT_EQ (apple.folder, "out/a:b");
    EXPECT_EQ (apple.extension, ".m4a");
    EXPECT_EQ (apple.render.format.container, AudioFileWriter::Container::m4a);
    EXPECT_EQ (apple.render.delivery.targetLufs, -16.0);
    EXPECT_EQ (apple.check.toleranceLu, 0.5);

    const auto& broadcast = library.deliverables[1];
    EXPECT_EQ (broadcast.render.delivery.targetLufs, -23.0);
    EXPECT_EQ (broadcast.check.maxTruePeakDb, -1.0);
    EXPECT_TRUE (broadcast.render.overwrite); // made again where its record does not show it made
}

TEST (LibraryRun, ProgressSaysHowFarAndHowLong)
{
    // The time left is the elapsed time per finished file times the files to go: 60 s for 250
    // files is 0.24 s each, and 750 more take 180 s, shown as 3:00.0. With nothing done there is
    // no rate to go by, and with everything done nothing is left, so both leave the estimate out.
    const std::tuple<size_t, size_t, size_t, double, const char*> cases[] {
        { 0, 1000, 0, 0.0, "0 of 1000 files, 0 failed" },
        { 250, 1000, 3, 60.0, "250 of 1000 files, 3 failed, 3:00.0 left" },
        { 1000, 1000, 3, 240.0, "1000 of 1000 files, 3 failed" },
    };

    for (const auto& [done, total, failed, elapsed, expected] : cases)
        EXPECT_EQ (ConsoleReporter::libraryProgressOf (done, total, failed, elapsed), expected);
}
} // namespace
