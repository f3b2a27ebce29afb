/*
 * Builds the table of command-line options for an audio renderer, finds an option by its spelling
 * and lays out the help text. Small factory functions make the entries, each pairing a name and
 * help text with a function that parses a value, checks it and stores it in RenderOptions, and for
 * numeric options one that describes the range. Group functions list the entries, and options()
 * joins the groups once into the static table that find() and helpText() both read. A bad value
 * throws UsageError with the spelling and the cause. Whether the options given go together is not
 * judged here.
 */
#include "render/cli/OptionTable.h"

#include "render/files/PathBytes.h"
#include "render/library/LibraryReport.h"
#include "render/report/LoudnessLog.h"
#include "render/report/LoudnessPlot.h"
#include "render/report/PlotLayout.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace
{
using Option = OptionTable::Option;
using UsageError = RenderOptions::UsageError;

// Prints a limit for messages and help with at most three decimals: 0.5 becomes 0.500 and then
// 0.5, while 100 becomes 100.000, then "100.", then 100.
juce::String numberText (double value)
{
    // The two trims have to stay separate and in this order. The first stops at the point, so the
    // zeros of 100 itself survive; trimming both characters in one go would turn 100.000 into 1.
    return juce::String (value, 3).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
}

// Values are shown as the bytes given, escaped where they are not UTF-8.
juce::String shown (const std::string& text)
{
    return PathBytes::toDisplay (text);
}

// Whole text only: "6dB", "1e", "" and "nan" are all malformed.
std::optional<double> parseNumber (const std::string& text)
{
    // strtod skips leading white space by itself, so " 6" has to be refused before it is called.
    // The cast matters because isspace is undefined for a negative char, which bytes above 127 can
    // be.
    if (text.empty() || std::isspace ((unsigned char) text.front()))
        return std::nullopt;

    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE from
    // an earlier call would make a good number look bad.
    errno = 0;
    const auto value = std::strtod (text.c_str(), &end);

    // Three separate failures: end short of the last byte means trailing text ("6dB" stops at the
    // d), ERANGE means the number does not fit a double, and isfinite catches "nan" and "inf",
    // which strtod reads as complete numbers.
    if (end != text.c_str() + text.size() || errno == ERANGE || ! std::isfinite (value))
        return std::nullopt;

    return value;
}

// Parses a number and holds it to a range with both ends allowed. Malformed text and a number out
// of range give different messages, and both name the option through the spelling passed in. No
// NaN reaches the comparisons, where it would pass both, because parseNumber refuses it.
double numberIn (const juce::String& option, const std::string& text, double lowest, double highest)
{
    const auto value = parseNumber (text);

    if (! value)
        throw UsageError (option, "'" + shown (text) + "' is not a number");

    if (*value < lowest || *value > highest)
        throw UsageError (option, shown (text) + " is out of range (" + numberText (lowest) + " to " + numberText (highest) + ")");

    return *value;
}

// The integer counterpart of numberIn: it parses as a double first, then insists on a whole value
// written plainly.
int wholeNumberIn (const juce::String& option, const std::string& text, int lowest, int highest)
{
    const auto value = parseNumber (text);

    // The text is searched as well as the value because "5.0" and "1e3" have whole values and
    // would pass the floor test. The null test comes first, so the value is read only when there
    // is one.
    if (! value || ! juce::exactlyEqual (*value, std::floor (*value)) || text.find_first_of (".eE") != std::string::npos)
        throw UsageError (option, "'" + shown (text) + "' is not a whole number");

    if (*value < lowest || *value > highest)
        throw UsageError (option, shown (text) + " is out of range (" + juce::String (lowest) + " to " + juce::String (highest) + ")");

    // The range check above has to come before this cast: converting a double that does not fit an
    // int is undefined.
    return (int) *value;
}

// "a, b or c", as the messages and --help list words.
juce::String listOf (const juce::StringArray& words)
{
    // Joins all words but the last with commas, then adds the last after "or": 16, 24, 32f gives
    // "16, 24 or 32f". It needs at least two words to read properly, since a single one would
    // still get the "or".
    return words.joinIntoString (", ", 0, words.size() - 1) + " or " + words[words.size() - 1];
}

// Makes an option for a setting whose limits belong to the processor's parameter and not to this
// table. The pointer to member lets one function serve several fields, and as the field is an
// optional, one that was not given stays distinct from one given at its default. The lambdas keep
// the pointers and not copies of the text, so the arguments must outlive the table, as literals
// do.
Option parameter (const char* name, const char* valueName, const char* parameterId,
                  std::optional<float> RenderOptions::*field, const char* help)
{
    return { name, nullptr, valueName, help,
             [=] (RenderOptions& options, const juce::String& spelling, const std::string& text)
             {
                 // The range is looked up when a value is parsed, and again when help is printed,
                 // not while the table is built. Both take it from rangeOf, so the help cannot
                 // promise a range that the check refuses.
                 const auto range = RenderOptions::rangeOf (parameterId);
                 // The value is checked as a double and only then narrowed to float.
                 options.*field = (float) numberIn (spelling, text, range.start, range.end);
             },
             [=]
             {
                 const auto range = RenderOptions::rangeOf (parameterId);
                 return numberText (range.start) + " to " + numberText (range.end);
             } };
}

// Makes an option with fixed limits. The setter receives a number already within them, and the
// same two limits fill the help's {range}, so a change to them reaches both.
Option number (const char* name, const char* valueName, double lowest, double highest,
               std::function<void (RenderOptions&, double)> set, const char* help)
{
    return { name, nullptr, valueName, help,
             [=] (RenderOptions& options, const juce::String& spelling, const std::string& text)
             { set (options, numberIn (spelling, text, lowest, highest)); },
             [=] { return numberText (lowest) + " to " + numberText (highest); } };
}

// Works as number() does for whole values, and takes an alias too, since --jobs has a short form.
// A null alias means that there is none.
Option wholeNumber (const char* name, const char* alias, const char* valueName, int lowest, int highest,
                    std::function<void (RenderOptions&, int)> set, const char* help)
{
    return { name, alias, valueName, help,
             [=] (RenderOptions& options, const juce::String& spelling, const std::string& text)
             { set (options, wholeNumberIn (spelling, text, lowest, highest)); },
             [=] { return juce::String (lowest) + " to " + juce::String (highest); } };
}

// One word an option accepts and what it does to the options. Two words may do the same thing, as
// aac and m4a do for --format.
struct Choice
{
    // Not owned: the text must live as long as the table.
    const char* word;
    std::function<void (RenderOptions&)> set;
};

// Makes an option that takes one of a fixed list of words. The match is exact and minds case, so
// "ON" is refused where "on" is accepted.
Option choice (const char* name, const char* valueName, std::vector<Choice> choices, const char* help)
{
    return { name, nullptr, valueName, help,
             [=] (RenderOptions& options, const juce::String& spelling, const std::string& text)
             {
                 // Filled while searching and used only by the error below. The loop returns on a
                 // match, so when the error is reached every word has been added.
                 juce::StringArray words;

                 for (const auto& c : choices)
                 {
                     if (text == c.word)
                         return c.set (options);

                     words.add (c.word);
                 }

                 throw UsageError (spelling, "'" + shown (text) + "' is not " + listOf (words));
             },
             {} };
}

// A file or folder name: the bytes as given, anything but empty.
Option name (const char* name, const char* valueName, const char* emptyCause,
             std::function<void (RenderOptions&, const std::string&)> set, const char* help)
{
    return { name, nullptr, valueName, help,
             [=] (RenderOptions& options, const juce::String& spelling, const std::string& text)
             {
                 // Each caller supplies its own cause, so that a folder option can add that "." is
                 // this folder. The setter can therefore count on text that is not empty.
                 if (text.empty())
                     throw UsageError (spelling, emptyCause);

                 set (options, text);
             },
             {} };
}

Option flag (const char* name, const char* alias, std::function<void (RenderOptions&)> set, const char* help)
{
    // A null valueName marks an option without a value; the spelling and text passed to its
    // function are ignored.
    return { name, alias, nullptr, help,
             [=] (RenderOptions& options, const juce::String&, const std::string&) { set (options); },
             {} };
}

// "1600x900", each side within the picture's limits.
void setPlotSize (RenderOptions& options, const juce::String& spelling, const std::string& text)
{
    const auto limits = juce::String (PlotLayout::smallestWidth) + "x" + juce::String (PlotLayout::smallestHeight) + " to "
                      + juce::String (PlotLayout::largestWidth) + "x" + juce::String (PlotLayout::largestHeight);
    // Splits at the first x: in "1600x900" it is at 4, leaving "1600" and "900". With no x both
    // sides stay empty optionals. "1600x" leaves an empty height, and "1600x900x2" leaves "900x2",
    // and parseNumber refuses both.
    const auto at = text.find ('x');
    const auto width = at == std::string::npos ? std::nullopt : parseNumber (text.substr (0, at));
    const auto height = at == std::string::npos ? std::nullopt : parseNumber (text.substr (at + 1));

    // The characters are searched for in the whole text because parseNumber alone would take
    // "1.6e3x900" or "+1600x900".
    if (! width || ! height || text.find_first_of (".eE+-") != std::string::npos)
        throw UsageError (spelling, "'" + shown (text) + "' is not WIDTHxHEIGHT in pixels (such as 1600x900)");

    if (*width < PlotLayout::smallestWidth || *width > PlotLayout::largestWidth
        || *height < PlotLayout::smallestHeight || *height > PlotLayout::largestHeight)
        throw UsageError (spelling, shown (text) + " is out of range (" + limits + ")");

    // Reached only when both sides are in range, so the casts fit and a refused size leaves the
    // options as they were.
    options.plotWidth = (int) *width;
    options.plotHeight = (int) *height;
    // Lets a given 1600x900 be told from the default, which the help says is the same size.
    options.plotSizeGiven = true;
}

// Builds the words of --delivery from RenderOptions::deliveries, the list addDeliverable also
// searches, so a rule added there is accepted by both options. The help text of --delivery is
// written by hand and has to be extended separately.
std::vector<Choice> deliveryChoices()
{
    std::vector<Choice> choices;

    for (const auto& delivery : RenderOptions::deliveries)
        choices.push_back ({ delivery.name, [name = delivery.name] (RenderOptions& o) { o.deliveryName = name; } });

    // The acx rule is not one of the deliveries and is added by itself, last, as addDeliverable
    // does too.
    choices.push_back ({ RenderOptions::acxDelivery, [] (RenderOptions& o) { o.deliveryName = RenderOptions::acxDelivery; } });
    return choices;
}

using Bits = RenderOptions::Bits;
using Format = RenderOptions::Format;
using R = RenderOptions;

// The limiter's settings and the loudness rules.
std::vector<Option> soundOptions()
{
    // The {range} in a help text is a mark that helpOf replaces with the option's limits.
    // --output-gain ends at 0, so it can only lower the level, and it sets outputGainGiven because
    // an explicit 0 has to differ from the default 0: the help says that giving it chooses the
    // engine. --state keeps the bytes as given beside a form for display, whose escapes make it
    // unfit to name the file.
    return {
        parameter ("--threshold", "DB", "threshold", &R::threshold, "{range} (default -6)"),
        parameter ("--release", "MS", "release", &R::release, "{range}, rounded to steps of 0.5 (default 100)"),
        parameter ("--makeup", "DB", "makeup", &R::makeup, "{range} (default 0)"),
        parameter ("--mix", "PCT", "mix", &R::mix, "{range} (default 100)"),
        choice ("--link", "on|off", { { "on", [] (R& o) { o.link = true; } }, { "off", [] (R& o) { o.link = false; } } },
                "on: a detector per channel; off: one detector shared by\n"
                "both channels in turn, mono and stereo only (default on)"),
        name ("--state", "FILE", "the file name is empty",
              [] (R& o, const std::string& text) { o.stateFile = text; o.stateFileName = shown (text); },
              "start from a state saved by Corvane's \"Save current\n"
              "state...\"; options given as well override it"),
        number ("--target-lufs", "L", R::lowestTargetLufs, R::highestTargetLufs, [] (R& o, double v) { o.targetLufs = v; },
                "{range}: the output's integrated loudness is L (the\n"
                "delivery engine's gain, or the plug-in's threshold)"),
        number ("--output-gain", "DB", R::lowestOutputGainDb, 0.0,
                [] (R& o, double v) { o.outputGainDb = (float) v; o.outputGainGiven = true; },
                "{range}, after the plug-in's limiter (default 0); with\n"
                "--target-lufs it chooses the plug-in engine"),
        number ("--max-true-peak", "DB", R::lowestMaxTruePeakDb, R::highestMaxTruePeakDb, [] (R& o, double v) { o.maxTruePeakDb = v; },
                "{range}: the output's true peak (BS.1770-4) stays at or\n"
                "under DB, held by the limiter"),
        choice ("--delivery", "NAME", deliveryChoices(),
                "a rule's target and ceiling (either option given as well\n"
                "overrides its half): streaming -14 LUFS -1 dBTP,\n"
                "podcast -16 LUFS -1 dBTP, ebu-r128 -23 LUFS -1 dBTP,\n"
                "atsc-a85 -24 LKFS -2 dBTP, apple-music -16 LUFS -1 dBTP;\n"
                "acx: RMS -23 to -18 dB (aims -20.5), peak -3 dBFS, noise\n"
                "floor -60 dB (checked), 44.1 kHz MP3 by default. MP3 and\n"
                "Opus are measured decoded and encoded again on a miss"),
        choice ("--limiter", "delivery|plugin",
                { { "delivery", [] (R& o) { o.limiter = R::Limiter::delivery; } }, { "plugin", [] (R& o) { o.limiter = R::Limiter::plugin; } } },
                "what meets a rule: delivery, a gain then a true-peak\n"
                "limiter at the ceiling (default); plugin, the plug-in\n"
                "with its threshold searched (chosen by its settings)"),
        number ("--max-short-term", "L", R::lowestWindowLufs, R::highestWindowLufs, [] (R& o, double v) { o.maxShortTermLufs = v; },
                "{range}: the loudest short-term (3 s) loudness is at\n"
                "most L, held as the ceiling is (EBU R 128 s1: target\n"
                "+ 5 LU)"),
        number ("--max-momentary", "L", R::lowestWindowLufs, R::highestWindowLufs, [] (R& o, double v) { o.maxMomentaryLufs = v; },
                "{range}: the loudest momentary (400 ms) loudness is at\n"
                "most L, held as the ceiling is"),
    };
}

// What is measured and written, and how the program runs.
// What a run measures and reports, and what it holds a file to.
std::vector<Option> measuringOptions()
{
    // These setters only record what was asked. toleranceGiven tells "--tolerance 1" from no
    // --tolerance at all, as 1 is also the default.
    return {
        flag ("--album", nullptr, [] (R& o) { o.album = true; },
              "with --out-dir or --analyze: the INPUTs are one programme,\n"
              "one gain and ceiling (or threshold) for all, the target and\n"
              "ceiling met by the set; with --check: the set's loudness\n"
              "held to the target, each file to the ceiling"),
        flag ("--analyze", nullptr, [] (R& o) { o.analyze = true; }, "render and measure as a render would deliver (MP3 and\n"
              "Opus decoded again); write nothing"),
        flag ("--check", nullptr, [] (R& o) { o.checkOnly = true; },
              "measure each INPUT as it is against --delivery or the\n"
              "rules given; PASS or FAIL and why, per file; exit 1 if\n"
              "any fails; renders and writes nothing"),
        number ("--tolerance", "LU", R::lowestToleranceLu, R::highestToleranceLu,
                [] (R& o, double v) { o.toleranceLu = v; o.toleranceGiven = true; },
                "{range}: with --check or --only-failing, how far from\n"
                "the target the integrated loudness may read (default 1)"),
        flag ("--json", nullptr, [] (R& o) { o.json = true; }, "one JSON object per file on standard output"),
        flag ("--no-loudness", nullptr, [] (R& o) { o.measureLoudness = false; }, "measure peaks only (faster)"),
    };
}

// How each output is written, and where.
std::vector<Option> outputOptions()
{
    // Each option is checked alone, because the format may be given later on the command line or
    // come from the output's extension. So --bitrate accepts 6 to 512 for any format, although the
    // help gives MP3 a narrower span. In --format, aac and m4a are two words for one format.
    return {
        flag ("--no-tags", nullptr, [] (R& o) { o.keepTags = false; },
              "write no tags (default: the input's tags and pictures are\n"
              "carried over, its ReplayGain/R128/iTunNORM tags dropped)"),
        flag ("--replaygain", nullptr, [] (R& o) { o.replayGain = true; },
              "tag the output with its ReplayGain 2.0 track gain (-18\n"
              "LUFS) and true peak; Opus: R128_TRACK_GAIN (-23 LUFS)"),
        wholeNumber ("--block", nullptr, "N", 1, R::maxBlockSize, [] (R& o, int v) { o.blockSize = v; },
                     "processing block, {range} samples (default 512); with\n"
                     "--link off the result depends on it, as in a host"),
        choice ("--bits", "16|24|32f",
                { { "16", [] (R& o) { o.bits = Bits::int16; } }, { "24", [] (R& o) { o.bits = Bits::int24; } },
                  { "32f", [] (R& o) { o.bits = Bits::float32; } } },
                "WAV and FLAC samples (default: the input's; float and\n"
                "lossy input give 32f, or 24 in FLAC)"),
        choice ("--format", "F",
                { { "wav", [] (R& o) { o.format = Format::wav; } }, { "flac", [] (R& o) { o.format = Format::flac; } },
                  { "mp3", [] (R& o) { o.format = Format::mp3; } }, { "opus", [] (R& o) { o.format = Format::opus; } },
                  { "aac", [] (R& o) { o.format = Format::aac; } }, { "m4a", [] (R& o) { o.format = Format::aac; } },
                  { "mp4", [] (R& o) { o.format = Format::mp4; } },
                  { "mov", [] (R& o) { o.format = Format::mov; } }, { "mkv", [] (R& o) { o.format = Format::mkv; } },
                  { "webm", [] (R& o) { o.format = Format::webm; } } },
                "wav, flac, mp3, opus, m4a (or aac) or a video's mp4,\n"
                "mov, mkv, webm (default: from OUTPUT's extension,\n"
                "else wav; needed for - as OUTPUT); WAV becomes RF64\n"
                "past 4 GiB; a video keeps its other streams, copied"),
        choice ("--audio-codec", "aac|opus",
                { { "aac", [] (R& o) { o.audioCodec = AudioFileWriter::AudioCodec::aac; } },
                  { "opus", [] (R& o) { o.audioCodec = AudioFileWriter::AudioCodec::opus; } } },
                "a video's new audio (default: AAC in MP4 and MOV,\n"
                "Opus in MKV and WebM)"),
        wholeNumber ("--stream", nullptr, "N", 0, R::highestStreamIndex, [] (R& o, int v) { o.audioStream = v; },
                     "render the input's stream N, numbered as ffprobe numbers\n"
                     "them; it must be audio (default: the first audio stream)"),
        wholeNumber ("--rate", nullptr, "HZ", R::lowestSampleRate, R::highestSampleRate, [] (R& o, int v) { o.sampleRate = v; },
                     "resample the output, {range}, after the limiter\n"
                     "(libsoxr); Opus from rates it lacks goes to 48000, MP3\n"
                     "to its next rate up, or 48000"),
        wholeNumber ("--bitrate", nullptr, "KBPS", 6, 512, [] (R& o, int v) { o.bitrateKbps = v; },
                     "MP3: constant, 32 to 320 (default 192); Opus: the\n"
                     "stream's target (default 64 per channel); AAC: 96\n"
                     "per channel (192 for stereo)"),
        wholeNumber ("--quality", nullptr, "Q", 0, 9, [] (R& o, int v) { o.mp3VbrQuality = v; },
                     "MP3 at a variable bit rate instead, 0 (best) to 9"),
        flag ("--no-dither", nullptr, [] (R& o) { o.dither = false; },
              "round 16- and 24-bit output instead of adding TPDF\n"
              "dither (its noise has a fixed seed: renders repeat)"),
        name ("--out-dir", "DIR", "the folder name is empty (. is this folder)",
              [] (R& o, const std::string& text) { o.outputDir = text; o.outputDirName = shown (text); },
              "render each INPUT to DIR under its own name and the\n"
              "extension of --format"),
        name ("--loudness-log", "FILE", "the file name is empty",
              [] (R& o, const std::string& text)
              {
                  // The name's format is tested before anything is stored. The option is written
                  // out here because a setter passed to name() gets only the options and the text,
                  // not the spelling; with no alias, there is just one spelling to report.
                  if (! LoudnessLog::formatOf (text))
                      throw UsageError ("--loudness-log", "'" + shown (text) + "' is not named .csv or .json");

                  o.loudnessLog = text;
                  // For messages only; the field above keeps the real bytes.
                  o.loudnessLogName = shown (text);
              },
              "the loudness in and out, gain reduction and peaks every\n"
              "100 ms into FILE.csv or FILE.json (an album: the set's)"),
        name ("--loudness-log-dir", "DIR", "the folder name is empty (. is this folder)",
              [] (R& o, const std::string& text) { o.loudnessLogDir = text; o.loudnessLogDirName = shown (text); },
              "several INPUTs: a CSV log each into DIR, named after\n"
              "its output"),
    };
}

// How the program runs.
std::vector<Option> programOptions()
{
    // The short spellings are all in this group. --version has a null help text, which keeps it
    // out of the listing, so the row of --help mentions it. --help and --version write the same
    // field, so the one applied last decides.
    return {
        wholeNumber ("--jobs", "-j", "N", 1, 256, [] (R& o, int v) { o.jobs = v; },
                     "files rendered (--out-dir) or checked at once (default:\n"
                     "cores)"),
        flag ("--force", nullptr, [] (R& o) { o.force = true; }, "overwrite existing output files (regular files only)"),
        flag ("--quiet", "-q", [] (R& o) { o.quiet = true; }, "no progress and no summary; errors and warnings show"),
        flag ("--help", "-h", [] (R& o) { o.action = R::Action::help; }, "this text; --version: the version"),
        flag ("--version", nullptr, [] (R& o) { o.action = R::Action::version; }, nullptr),
    };
}

// "--deliverable RULE:FORMAT:DIR": the folder is the rest, colons and all.
void addDeliverable (RenderOptions& options, const juce::String& spelling, const std::string& text)
{
    // The same words as --format accepts. A new format has to be added to both lists, and to the
    // message below that names them.
    static constexpr std::pair<const char*, Format> formats[] { { "wav", Format::wav }, { "flac", Format::flac }, { "mp3", Format::mp3 },
                                                                { "opus", Format::opus }, { "aac", Format::aac }, { "m4a", Format::aac },
                                                                { "mp4", Format::mp4 }, { "mov", Format::mov }, { "mkv", Format::mkv },
                                                                { "webm", Format::webm } };
    // Only the first two colons divide the text. In "podcast:mp3:out/podcast" they are at 7 and
    // 11, which gives "podcast", "mp3" and "out/podcast"; a third colon would belong to the
    // folder.
    const auto first = text.find (':');
    const auto second = first == std::string::npos ? std::string::npos : text.find (':', first + 1);

    // The second test refuses an empty folder: "podcast:mp3:" has its second colon at 11 and a
    // size of 12. An empty rule or format gets past this point but matches nothing in the searches
    // below.
    if (second == std::string::npos || second + 1 == text.size())
        throw UsageError (spelling, "'" + shown (text) + "' is not RULE:FORMAT:DIR (such as podcast:mp3:out/podcast)");

    RenderOptions::Deliverable deliverable;
    const auto rule = text.substr (0, first), format = text.substr (first + 1, second - first - 1);
    juce::StringArray rules;

    // Does not stop at a match, so that the list of rules is complete for the error message.
    for (const auto& delivery : RenderOptions::deliveries)
    {
        rules.add (delivery.name);

        if (rule == delivery.name)
            deliverable.deliveryName = delivery.name;
    }

    rules.add (RenderOptions::acxDelivery);

    if (rule == RenderOptions::acxDelivery)
        deliverable.deliveryName = RenderOptions::acxDelivery;

    // The name is still empty only if neither the deliveries nor acx matched.
    if (deliverable.deliveryName.isEmpty())
        throw UsageError (spelling, "'" + shown (rule) + "' is not " + listOf (rules));

    const auto known = std::find_if (std::begin (formats), std::end (formats), [&] (auto& f) { return format == f.first; });

    if (known == std::end (formats))
        throw UsageError (spelling, "'" + shown (format) + "' is not wav, flac, mp3, opus, aac, mp4, mov, mkv or webm");

    // The format is stored as its value and not as the word given, so aac and m4a count as equal
    // in the clash test below: podcast:aac:out and streaming:m4a:out are refused together, even
    // though their rules differ.
    deliverable.format = known->second;
    deliverable.folder = text.substr (second + 1);
    deliverable.folderName = shown (deliverable.folder);

    // Each would name every output as the other does, and every input would fail on the clash.
    for (const auto& earlier : options.deliverables)
        if (earlier.folder == deliverable.folder && std::string (RenderOptions::extensionOf (earlier.format)) == RenderOptions::extensionOf (deliverable.format))
            throw UsageError (spelling, "'" + shown (text) + "' writes the same files as '" + earlier.spelling + "'");

    // Kept so that a later --deliverable that clashes can name this one. The entry joins the list
    // only after every check, so a refused one leaves the list unchanged.
    deliverable.spelling = shown (text);
    options.deliverables.push_back (deliverable);
}

// Takes "auto", "auto/N" or an explicit part such as "2/8". The automatic forms only note that the
// part comes from the environment; the explicit one is parsed here.
void setShard (RenderOptions& options, const juce::String& spelling, const std::string& text)
{
    juce::String cause;

    // rfind with position 0 can match only at the start, so this is a test for the prefix "auto/".
    // Text such as "automatic" falls through to the K/N parser.
    if (text == "auto" || text.rfind ("auto/", 0) == 0)
    {
        options.shardFromEnvironment = true;

        // Skips the five characters of "auto/": "auto/8" gives 8. A bare "auto/" leaves empty
        // text, which wholeNumberIn refuses. With "auto" alone the count is left as it was.
        if (text != "auto")
            options.shardCount = wholeNumberIn (spelling, text.substr (5), 1, 1000000);

        return;
    }

    options.shard = LibraryShard::parse (text, cause);

    // The parser explains the failure through cause, so the message is the quoted text followed by
    // its words.
    if (! options.shard)
        throw UsageError (spelling, "'" + shown (text) + "' " + cause);
}

// A run over a library: the files from a manifest, what passes left alone, the work shared out.
std::vector<Option> libraryOptions()
{
    // --manifest keeps "-" as the stored value and changes only the displayed name to the one for
    // standard input. --shard and --deliverable are written out as entries because their parsers
    // need the spelling for their errors. --deliverable adds to a list each time it is given,
    // where the other setters here overwrite or set a single value.
    return {
        name ("--manifest", "FILE", "the file name is empty (- is standard input)",
              [] (R& o, const std::string& text) { o.manifest = text; o.manifestName = text == "-" ? juce::String (R::standardInputName) : shown (text); },
              "the INPUTs, one a line: an input, or an input, a tab\n"
              "and its output; - reads them from standard input;\n"
              "with --check, the files it checks"),
        name ("--report", "FILE", "the file name is empty",
              [] (R& o, const std::string& text)
              {
                  // Refused while parsing, so an unusable extension is reported as a usage error
                  // before the name is stored.
                  if (! LibraryReport::formatOf (text))
                      throw UsageError ("--report", "'" + shown (text) + "' is not named .csv or .jsonl");

                  o.report = text;
                  o.reportName = shown (text);
              },
              "a row per file and deliverable into FILE.csv or\n"
              "FILE.jsonl, as each finishes: input, output, action\n"
              "(delivered, passed, skipped, failed), reason, figures"),
        flag ("--only-failing", nullptr, [] (R& o) { o.onlyFailing = true; },
              "check each input first; render only those that fail\n"
              "the rule, copy those that pass bit for bit (without\n"
              "--format, each output in its input's format)"),
        flag ("--lower-only", nullptr, [] (R& o) { o.lowerOnly = true; },
              "never raise an input quieter than the target: its\n"
              "loudness stays, only its ceiling is held"),
        { "--shard", nullptr, "K/N", "this run's part of the inputs, K of N; auto or\n"
                                     "auto/N: from Slurm's, Kubernetes' or AWS Batch's\n"
                                     "array index (N given where it is not)",
          [] (R& o, const juce::String& spelling, const std::string& text) { setShard (o, spelling, text); }, {} },
        { "--deliverable", nullptr, "R:F:DIR", "an output per input: rule R (a --delivery), format\n"
                                               "F (a --format), into DIR; give it once per output",
          [] (R& o, const juce::String& spelling, const std::string& text) { addDeliverable (o, spelling, text); }, {} },
    };
}

// The picture of each render, listed after --no-loudness, which it needs.
std::vector<Option> pictureOptions()
{
    // The limits and default of --plot-size are plain text in its help, while setPlotSize takes
    // the limits from PlotLayout. A change to those constants needs the help changed by hand.
    return {
        name ("--plot", "FILE", "the file name is empty",
              [] (R& o, const std::string& text)
              {
                  // The extension decides the picture's format, so a name without a known one is
                  // refused here.
                  if (! LoudnessPlot::formatOfName (text))
                      throw UsageError ("--plot", "'" + shown (text) + "' is not a .png or .svg file name");

                  o.plotFile = text;
                  o.plotFileName = shown (text);
              },
              "draw the render into FILE.png or FILE.svg: short-term\n"
              "loudness in and out, gain reduction and true peak over\n"
              "time, the rule and the verdict (one INPUT, or --album)"),
        name ("--plot-dir", "DIR", "the folder name is empty (. is this folder)",
              [] (R& o, const std::string& text) { o.plotDir = text; o.plotDirName = shown (text); },
              "one picture per file in DIR, named after its output\n"
              "(with --analyze, its input) with the extension .png"),
        { "--plot-size", nullptr, "WxH", "the picture's size, 640x360 to 3840x2160 (default 1600x900)",
          [] (R& o, const juce::String& spelling, const std::string& text) { setPlotSize (o, spelling, text); }, {} },
    };
}

constexpr const char* helpHead = R"(Usage: corvane-render [options] INPUT OUTPUT
       corvane-render [options] --out-dir DIR INPUT...
       corvane-render --analyze [options] INPUT...
       corvane-render --check --delivery NAME [-j N] [--json] INPUT...
       corvane-render --manifest FILE --report FILE [--only-failing] ...
Limits audio files through Corvane's processor, with the plug-in's sound; a
rule is met by a gain and a true-peak limiter (see --limiter).

)";

// A raw literal, printed with the line breaks, indents and backslash as they stand. The newline
// right after the opening bracket makes the blank line that parts the last option from this text,
// as the blank line ending helpHead does before the first.
constexpr const char* helpTail = R"(
Reads WAV, RF64, W64, AIFF, CAF, FLAC, Ogg Vorbis, Opus and MP3, and the
audio of MP4, MOV, M4A, M4B, Matroska, WebM and AAC (FFmpeg), of 1 to 8
channels (5.1, 7.1; MP3 output mono or stereo); writes the input's channels,
layout and length (MP3 and Opus within a codec frame; resampled, scaled by the
ratio), M4A gapless, and a video's audio back into it, its other streams
copied. Each file's summary (standard error) gives peaks, loudness in and out
(EBU R128: integrated LUFS, true peak, LRA; mono counts as one channel,
surrounds +1.5 dB, an LFE not at all, as in BS.1770), the largest gain
reduction and the speed. Exit status: 0 done, 1 a file failed (its target out
of reach, or its --check), 2 usage error, 130/143 interrupted; outputs appear
only when complete. INPUT - reads standard input (a pipe is copied to TMPDIR
first); OUTPUT - writes standard output, the whole file once it is checked
(MP4 and M4A with their index first, for a reader that cannot seek).

Examples:
  corvane-render --threshold -9 --makeup 2 song.wav song-limited.flac
  corvane-render --target-lufs -14 --out-dir limited takes/*.wav
  corvane-render --delivery podcast episode.wav episode.mp3
  corvane-render --delivery streaming --plot song.png song.wav song.flac
  corvane-render --album --delivery streaming --out-dir master mixes/*.wav
  corvane-render --check --delivery podcast -j 4 episodes/*.mp3
  ffmpeg -i talk.mov -f wav - | corvane-render --delivery podcast - talk.mp3
  corvane-render --delivery podcast --stream 2 talk.mkv talk.flac
  corvane-render --delivery podcast talk.mp4 talk-podcast.mp4
  corvane-render --manifest list.txt --only-failing --delivery podcast \
      --out-dir delivered --report night.csv --shard auto
)";

// "  -j, --jobs N" padded so that every description starts in one column.
constexpr int descriptionColumn = 21;

// Lays out one option as its spelling and its description, which starts at descriptionColumn. The
// option's help must not be null; helpText leaves out those where it is.
juce::String helpOf (const Option& option)
{
    juce::String spelling = option.alias != nullptr ? juce::String (option.alias) + ", " + option.name : option.name;

    if (option.takesValue())
        spelling << " " << option.valueName;

    auto description = juce::String (option.help);

    // Flags, choices and names have no range function, and calling an empty std::function throws.
    // The replacement comes before the split into lines, so the rows are made from the finished
    // text.
    if (option.range)
        description = description.replace ("{range}", option.range());

    const auto indent = juce::String::repeatedString (" ", descriptionColumn);
    const auto lines = juce::StringArray::fromLines (description);

    // A spelling too long for the column has a line of its own, its description under it in the column.
    const auto fits = spelling.length() <= descriptionColumn - 3;
    // Two spaces, the spelling padded to 18 and one more space make 21, the description's column.
    // "-j, --jobs N" has 12 characters and gets padding, "--max-true-peak DB" has exactly 18 and
    // still fits, and "--loudness-log FILE" has 19 and goes on a line of its own.
    auto text = "  " + (fits ? spelling.paddedRight (' ', descriptionColumn - 3) + " " + lines[0] : spelling) + "\n";

    // Starts at the second line when the first already stands beside the spelling, and at the
    // first line otherwise.
    for (int i = fits ? 1 : 0; i < lines.size(); ++i)
        text << indent << lines[i] << "\n";

    return text;
}
} // namespace

// Returns the one table, built on the first call and constant from then on. find() hands out
// pointers into it, so it must not be rebuilt or resized.
const std::vector<OptionTable::Option>& OptionTable::options()
{
    static const auto table = []
    {
        // The groups share one signature, so the loop below can hold them as function pointers and
        // call each in turn. Each call returns a temporary vector that lives through the inner
        // loop, so its entries can be moved out and not copied.
        std::vector<Option> all;

        // The order of --help: the sound, what is measured, the pictures, the outputs, the library's
        // options, then --jobs (which spreads their work) and the program's own.
        for (auto group : { soundOptions, measuringOptions, pictureOptions, outputOptions, libraryOptions, programOptions })
            for (auto& option : group())
                all.push_back (std::move (option));

        return all;
    }();

    return table;
}

// Matches the whole spelling against the name or alias, so "--loudness" does not find
// "--loudness-log", and "--threshold=-9" finds nothing: a value has to be split off first. The
// pointer stays valid while the static table exists, and the caller must not free it.
const OptionTable::Option* OptionTable::find (const std::string& spelling)
{
    for (const auto& option : options())
        if (spelling == option.name || (option.alias != nullptr && spelling == option.alias))
            return &option;

    // Null means an unknown option, which the caller has to test for before using the result.
    return nullptr;
}

// Puts the option rows between the fixed head and tail, in table order. An option with no help
// text, as --version, is still found by find() but gets no row.
std::string OptionTable::helpText()
{
    juce::String text (helpHead);

    for (const auto& option : options())
        if (option.help != nullptr)
            text << helpOf (option);

    return (text + helpTail).toStdString();
}
