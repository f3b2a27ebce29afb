/*
 * Reads the command line into a RenderOptions, or throws a UsageError for the first thing wrong
 * with it. parse sorts the arguments into options, applied through OptionTable, and file names; it
 * then fills in what a delivery rule implies and runs tables of rules over the result. The order
 * matters: rules on files read the inputs and output that takeFiles stores, and rules on bits,
 * bitrate, codec and rate need the output format settled. The remaining functions translate
 * between formats, file extensions and writer containers.
 */
#include "render/cli/RenderOptions.h"

#include "processor/CorvaneAudioProcessor.h"
#include "render/cli/OptionTable.h"
#include "render/files/PathBytes.h"

#include <algorithm>

// what() joins both parts, as in "--jobs: needs a value"; subject and cause are also kept apart
// for a caller that lays them out itself.
RenderOptions::UsageError::UsageError (const juce::String& subjectIn, const juce::String& causeIn)
    : std::runtime_error ((subjectIn + ": " + causeIn).toStdString()), subject (subjectIn), cause (causeIn)
{
}

namespace
{
using Format = RenderOptions::Format;
using UsageError = RenderOptions::UsageError;

juce::String shown (const std::string& text)
{
    return PathBytes::toDisplay (text);
}

// Names that promise a format this program does not write; anything else without --format is WAV.
constexpr const char* otherAudioExtensions[] { ".aif", ".aiff", ".aifc", ".ogg", ".oga", ".aac", ".wma", ".caf", ".w64", ".avi", ".ts" };

// WAV is also the answer for an unknown or absent extension, so a WAV result does not prove that
// the name ends in .wav. checkOutputName and keptExtensionOf each deal with that difference.
Format formatOfName (const std::string& path)
{
    if (PathBytes::hasExtension (path, ".flac")) return Format::flac;
    if (PathBytes::hasExtension (path, ".mp3"))  return Format::mp3;
    if (PathBytes::hasExtension (path, ".opus")) return Format::opus;
    if (PathBytes::hasExtension (path, ".m4a") || PathBytes::hasExtension (path, ".m4b")) return Format::aac;
    if (PathBytes::hasExtension (path, ".mp4") || PathBytes::hasExtension (path, ".m4v")) return Format::mp4;
    if (PathBytes::hasExtension (path, ".mov"))  return Format::mov;
    if (PathBytes::hasExtension (path, ".mkv"))  return Format::mkv;
    if (PathBytes::hasExtension (path, ".webm")) return Format::webm;
    return Format::wav;
}

// Catches names that formatOfName would take for WAV: take.ogg would otherwise be filled with WAV
// data.
bool isOtherAudioName (const std::string& path)
{
    for (auto* extension : otherAudioExtensions)
        if (PathBytes::hasExtension (path, extension))
            return true;

    return false;
}

// As juce::ArgumentList tells them apart: "-x" and "--name" are options, "---x" an unknown one.
bool isOption (const std::string& text)      { return ! text.empty() && text[0] == '-'; }
// The third character is looked at so that "---x" is neither long nor short; split then leaves it
// whole.
bool isLongOption (const std::string& text)  { return text.size() >= 2 && text[0] == '-' && text[1] == '-' && (text.size() == 2 || text[2] != '-'); }
// A lone "-" passes this test, but parse has already taken it as a file name before any option is
// read.
bool isShortOption (const std::string& text) { return isOption (text) && (text.size() < 2 || text[1] != '-'); }

// An empty attached value differs from none: "--plot=" carries an empty string to the option's
// check, while "--plot" takes the next argument.
struct SplitOption
{
    std::string name;
    std::optional<std::string> attached;
};

// "--name=value", and "-jN" for a short option that takes a value; anything else is a name alone.
SplitOption split (const std::string& argument)
{
    // Cut at the first "=", so a value may hold more of them: "--plot=a=b.png" is "--plot" with
    // "a=b.png".
    if (isLongOption (argument) && argument.find ('=') != std::string::npos)
        return { argument.substr (0, argument.find ('=')), argument.substr (argument.find ('=') + 1) };

    // "-j4" becomes "-j" and "4". No "=" is dropped here, so "-j=4" would hand over "=4". Letters
    // after a switch are not split off; the whole argument is looked up and reported as unknown if
    // the table lacks it.
    if (isShortOption (argument) && argument.size() > 2)
        if (const auto* option = OptionTable::find (argument.substr (0, 2)); option != nullptr && option->takesValue())
            return { argument.substr (0, 2), argument.substr (2) };

    return { argument, std::nullopt };
}

// Reads the option at arguments[index]; returns how many arguments after it were its value.
size_t readOption (RenderOptions& options, const std::vector<std::string>& arguments, size_t index)
{
    // The spelling as typed is kept for error messages, while optionsGiven records the table's
    // name. An alias and its long form therefore look the same to given and to
    // checkOptionsGivenWithCheck.
    const auto [name, attached] = split (arguments[index]);
    const auto spelling = shown (name);
    const auto* option = OptionTable::find (name);

    if (option == nullptr)
        throw UsageError (spelling, "unknown option (see --help)");

    if (! option->takesValue())
    {
        // "--album=1" ends here: a switch is on by being present, and dropping the value silently
        // would make "--album=0" turn it on.
        if (attached)
            throw UsageError (spelling, "takes no value");

        option->apply (options, spelling, {});
        // Reached only when apply did not throw, so the list holds options whose values were
        // accepted.
        options.optionsGiven.push_back (option->name);
        return 0;
    }

    if (attached)
    {
        option->apply (options, spelling, *attached);
        options.optionsGiven.push_back (option->name);
        return 0;
    }

    // The next argument is the value, whatever it looks like.
    if (index + 1 >= arguments.size())
        throw UsageError (spelling, "needs a value");

    option->apply (options, spelling, arguments[index + 1]);
    options.optionsGiven.push_back (option->name);
    // Tells parse to step over the value, which would otherwise be read again as an option or a
    // file name.
    return 1;
}

// An empty argument does not start with "-", so parse files it among the names. A quoted shell
// variable that is unset arrives this way.
void checkFileNames (const std::vector<std::string>& names)
{
    for (const auto& name : names)
        if (name.empty())
            throw UsageError ("''", "an empty file name");
}

bool readsStandardInput (const RenderOptions& options)
{
    return std::find (options.inputs.begin(), options.inputs.end(), RenderOptions::standardStream) != options.inputs.end();
}

// Pictures and logs in a folder are named after the output, or, with no output, after the input.
bool namesAfterStandardStream (const RenderOptions& options)
{
    // Standard input with a named OUTPUT is fine, because the name then comes from the output.
    return options.writesStandardOutput() || (! options.output && readsStandardInput (options));
}

// A delivery rule sets the target and the ceiling that were not given themselves.
void applyDelivery (RenderOptions& options)
{
    // A value given by the user stays: --delivery with --target-lufs -16 keeps -16 and takes only
    // the ceiling from the rule. Afterwards a set target no longer shows who set it, which is why
    // the --deliverable rules ask given instead. The acx rows of optionRules refuse a target or a
    // ceiling and run later, so an acx entry in deliveries has to leave both unset.
    for (const auto& delivery : RenderOptions::deliveries)
    {
        if (options.deliveryName != delivery.name)
            continue;

        if (! options.targetLufs)
            options.targetLufs = delivery.targetLufs;

        if (! options.maxTruePeakDb)
            options.maxTruePeakDb = delivery.maxTruePeakDb;
    }
}

// The format the output rules are checked against. With --out-dir or --analyze there is no OUTPUT
// name to go by, and a format still unset then counts as WAV.
Format writtenFormat (const RenderOptions& options)
{
    if (options.output)
        return options.formatFor (*options.output);

    return options.format == Format::fromOutputName ? Format::wav : options.format;
}

bool isLossy (Format format) { return AudioFileWriter::isLossy (RenderOptions::containerOf (format)); }
bool isVideo (Format format) { return AudioFileWriter::isVideo (RenderOptions::containerOf (format)); }
// Parts AAC and video from MP3 and Opus, so that the rules on --bits and --quality can word their
// refusals for each group.
bool isNewLossy (Format format) { return format == Format::aac || isVideo (format); }

// Options that cannot go together, in the order they are reported when several are broken.
struct Rule
{
    // subject is the option to blame and cause the text after it; broken returns true when the
    // rule is violated. It is a plain function pointer, so a rule's lambda cannot capture anything
    // and must judge from the options alone.
    const char* subject;
    const char* cause;
    bool (*broken) (const RenderOptions&);
};

// check stops at the first broken row, so the order picks the message. applyDelivery has run by
// then: --delivery with --threshold may break both the --delivery row and the --target-lufs row.
// The --delivery rows stand first so that the message names the option typed, not a target the
// user never gave. Keep that order when adding rows.
const Rule optionRules[] {
    { "--delivery", "cannot be given with --threshold: it finds the threshold", [] (auto& o) { return o.deliveryName.isNotEmpty() && o.threshold.has_value(); } },
    { "--delivery", "cannot be given with --output-gain: it chooses the output gain", [] (auto& o) { return o.deliveryName.isNotEmpty() && o.outputGainGiven; } },
    { "--target-lufs", "cannot be given with --threshold: it finds the threshold", [] (auto& o) { return o.targetLufs && o.threshold; } },
    { "--max-true-peak", "cannot be given with --output-gain: it chooses the output gain", [] (auto& o) { return o.maxTruePeakDb && o.outputGainGiven; } },
    { "--no-loudness", "--delivery needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.deliveryName.isNotEmpty(); } },
    { "--no-loudness", "--target-lufs needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.targetLufs.has_value(); } },
    { "--no-loudness", "--max-true-peak needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.maxTruePeakDb.has_value(); } },
    { "--no-loudness", "--analyze needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.analyze; } },
    { "--no-loudness", "--album needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.album; } },
    { "--no-loudness", "--json needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.json; } },
    { "--no-loudness", "--replaygain needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.replayGain; } },
    { "--no-loudness", "--loudness-log needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && (o.loudnessLog || o.loudnessLogDir); } },
    { "--loudness-log", "give --loudness-log or --loudness-log-dir, not both", [] (auto& o) { return o.loudnessLog && o.loudnessLogDir; } },
    { "--replaygain", "cannot be given with --no-tags: it writes tags", [] (auto& o) { return o.replayGain && ! o.keepTags; } },
    { "--album", "needs --out-dir DIR, --analyze or --check", [] (auto& o) { return o.album && ! o.analyze && ! o.outputDir && ! o.checkOnly; } },
    { "--out-dir", "--analyze writes no files", [] (auto& o) { return o.analyze && o.outputDir.has_value(); } },
    { "--replaygain", "--analyze writes no files", [] (auto& o) { return o.analyze && o.replayGain; } },
    { "--tolerance", "applies to --check and --only-failing only (a render meets its target within 0.1 LU)", [] (auto& o) { return o.toleranceGiven && ! o.checkOnly && ! o.onlyFailing; } },
    { "--max-short-term", "cannot be given with --output-gain: it chooses the output gain", [] (auto& o) { return o.maxShortTermLufs && o.outputGainGiven; } },
    { "--max-momentary", "cannot be given with --output-gain: it chooses the output gain", [] (auto& o) { return o.maxMomentaryLufs && o.outputGainGiven; } },
    { "--no-loudness", "--max-short-term needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.maxShortTermLufs; } },
    { "--no-loudness", "--max-momentary needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.maxMomentaryLufs; } },
    { "--album", "holds no --max-short-term or --max-momentary: give them to each file's render", [] (auto& o) { return o.album && ! o.checkOnly && (o.maxShortTermLufs || o.maxMomentaryLufs); } },
    { "--delivery", "acx sets its own levels: --max-short-term and --max-momentary do not apply", [] (auto& o) { return o.deliveryName == RenderOptions::acxDelivery && ! o.checkOnly && (o.maxShortTermLufs || o.maxMomentaryLufs); } },
    { "--delivery", "acx sets its own levels: --target-lufs does not apply", [] (auto& o) { return o.deliveryName == RenderOptions::acxDelivery && ! o.checkOnly && o.targetLufs; } },
    { "--delivery", "acx sets its own levels: --max-true-peak does not apply", [] (auto& o) { return o.deliveryName == RenderOptions::acxDelivery && ! o.checkOnly && o.maxTruePeakDb; } },
    { "--delivery", "acx levels each file on its own: --album does not apply", [] (auto& o) { return o.deliveryName == RenderOptions::acxDelivery && o.album; } },
    { "--limiter", "delivery needs a rule to meet: --delivery, --target-lufs, --max-true-peak, --max-short-term or --max-momentary",
      [] (auto& o) { return o.limiter == RenderOptions::Limiter::delivery && ! o.hasRule(); } },
    { "--limiter", "delivery does not run the plug-in, which --threshold, --release, --makeup, --mix, --link, --state and --output-gain set; give --limiter plugin",
      [] (auto& o) { return o.limiter == RenderOptions::Limiter::delivery && o.pluginSettingsGiven(); } },
    { "--plot", "cannot be given with --plot-dir: one picture, or one per file", [] (auto& o) { return o.plotFile && o.plotDir; } },
    { "--no-loudness", "--plot needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.plotFile.has_value(); } },
    { "--no-loudness", "--plot-dir needs the loudness measured", [] (auto& o) { return ! o.measureLoudness && o.plotDir.has_value(); } },
    { "--plot-size", "needs --plot FILE or --plot-dir DIR", [] (auto& o) { return o.plotSizeGiven && ! o.plotFile && ! o.plotDir; } },
    { "--plot-dir", "--album draws one picture of the set; give --plot FILE", [] (auto& o) { return o.album && o.plotDir.has_value(); } },
};

// Whether the user gave the option, by its long name in the table. The fields cannot always tell,
// since applyDelivery fills some of them.
bool given (const RenderOptions& options, const char* name)
{
    return std::find (options.optionsGiven.begin(), options.optionsGiven.end(), name) != options.optionsGiven.end();
}

// A library run makes each file on its own and records it in its report.
const Rule libraryRules[] {
    { "--album", "does not apply to a library run, which makes each file on its own", [] (auto& o) { return o.isLibraryRun() && o.album; } },
    { "--analyze", "does not apply to a library run, which writes its outputs", [] (auto& o) { return o.isLibraryRun() && o.analyze; } },
    { "--json", "does not apply to a library run: give --report FILE.jsonl", [] (auto& o) { return o.isLibraryRun() && o.json; } },
    { "--plot", "does not apply to a library run", [] (auto& o) { return o.isLibraryRun() && (o.plotFile || o.plotDir); } },
    { "--loudness-log", "does not apply to a library run", [] (auto& o) { return o.isLibraryRun() && (o.loudnessLog || o.loudnessLogDir); } },
    { "--deliverable", "give --out-dir or --deliverable, not both", [] (auto& o) { return ! o.deliverables.empty() && o.outputDir; } },
    { "--deliverable", "sets each output's rule: --delivery, --target-lufs and --max-true-peak do not apply",
      [] (auto& o) { return ! o.deliverables.empty() && (given (o, "--delivery") || given (o, "--target-lufs") || given (o, "--max-true-peak")); } },
    { "--deliverable", "sets each output's format: --format does not apply", [] (auto& o) { return ! o.deliverables.empty() && given (o, "--format"); } },
    { "--only-failing", "needs a rule to check against: --delivery NAME, --target-lufs, --max-true-peak or --deliverable",
      [] (auto& o) { return o.onlyFailing && o.deliverables.empty() && o.deliveryName.isEmpty() && ! o.targetLufs && ! o.maxTruePeakDb && ! o.maxShortTermLufs && ! o.maxMomentaryLufs; } },
    { "--lower-only", "does not apply to --delivery acx, whose RMS window a quiet file is raised into",
      [] (auto& o) { return o.lowerOnly && o.deliverables.empty() && o.deliveryName == RenderOptions::acxDelivery; } },
    { "--lower-only", "needs a loudness target: --delivery NAME, --target-lufs or --deliverable",
      [] (auto& o) { return o.lowerOnly && o.deliverables.empty() && ! o.targetLufs; } },
    { "--out-dir", "a library run needs --out-dir DIR, --deliverable, or a --manifest that names each output",
      [] (auto& o) { return o.isLibraryRun() && ! o.manifest && ! o.outputDir && o.deliverables.empty(); } },
};

// Rules on the files given, once they are known.
const Rule fileRules[] {
    { "-", "a library run reads its inputs by name; --manifest - reads the names from standard input",
      [] (auto& o) { return o.isLibraryRun() && readsStandardInput (o); } },
    { "-", "standard input can be read once: give - as one INPUT only",
      [] (auto& o) { return std::count (o.inputs.begin(), o.inputs.end(), RenderOptions::standardStream) > 1; } },
    { "-", "--out-dir names each output after its INPUT; give an OUTPUT for standard input",
      [] (auto& o) { return o.outputDir && readsStandardInput (o); } },
    { "-", "writing to standard output needs --format", [] (auto& o) { return o.writesStandardOutput() && o.format == Format::fromOutputName; } },
    { "--json", "cannot be given with - as OUTPUT: standard output carries the audio", [] (auto& o) { return o.writesStandardOutput() && o.json; } },
    { "--plot-dir", "names each picture after its file, and - has no name: give --plot FILE", [] (auto& o) { return o.plotDir && namesAfterStandardStream (o); } },
    { "--loudness-log-dir", "names each log after its file, and - has no name: give --loudness-log FILE",
      [] (auto& o) { return o.loudnessLogDir && namesAfterStandardStream (o); } },
    { "--plot", "draws one render; with several INPUTs give --album, or --plot-dir DIR for one each",
      [] (auto& o) { return o.plotFile && o.inputs.size() > 1 && ! o.album; } },
};

// What --check holds the files to: it needs a rule, and a tolerance needs a target to be around.
const Rule checkRules[] {
    { "--check", "needs a rule: --delivery NAME, --target-lufs, --max-true-peak, --max-short-term or --max-momentary",
      [] (auto& o) { return o.checkOnly && o.deliveryName.isEmpty() && ! o.targetLufs && ! o.maxTruePeakDb && ! o.maxShortTermLufs && ! o.maxMomentaryLufs; } },
    { "--tolerance", "needs a loudness target (--target-lufs, or a --delivery with one)", [] (auto& o) { return o.checkOnly && o.toleranceGiven && ! o.targetLufs; } },
};

// Options that --check takes; every other one would render, write or set the limiter, which it does not.
constexpr const char* checkOptions[] { "--check", "--delivery", "--target-lufs", "--max-true-peak", "--max-short-term",
                                       "--max-momentary", "--tolerance", "--album", "--json", "--jobs", "--quiet", "--manifest" };

// Works from a list of what is allowed, so a newly added option is refused with --check until it
// is entered in checkOptions.
void checkOptionsGivenWithCheck (const RenderOptions& options)
{
    if (! options.checkOnly)
        return;

    // Goes through the options in the order typed: "--check --plot a.png --force" names --plot.
    for (const auto& given : options.optionsGiven)
        if (std::find_if (std::begin (checkOptions), std::end (checkOptions), [&] (auto* name) { return given == name; }) == std::end (checkOptions))
            throw UsageError (given, "does not apply to --check, which measures the files as they are and writes nothing");
}

// FLAC stores integers of up to 24 bits; the lossy encoders take the float samples themselves.
const Rule outputRules[] {
    { "--delivery", "acx takes MP3 (or WAV or FLAC for a master), not Opus", [] (auto& o) { return o.deliveryName == RenderOptions::acxDelivery && writtenFormat (o) == Format::opus; } },
    { "--bits", "32f cannot be written as FLAC (16 or 24)", [] (auto& o) { return writtenFormat (o) == Format::flac && o.bits == RenderOptions::Bits::float32; } },
    { "--bits", "does not apply to MP3 or Opus output", [] (auto& o) { return isLossy (writtenFormat (o)) && ! isNewLossy (writtenFormat (o)) && o.bits != RenderOptions::Bits::likeInput; } },
    { "--bits", "does not apply to AAC or a video's audio", [] (auto& o) { return isNewLossy (writtenFormat (o)) && o.bits != RenderOptions::Bits::likeInput; } },
    { "--quality", "give --bitrate or --quality, not both", [] (auto& o) { return o.bitrateKbps > 0 && o.mp3VbrQuality >= 0; } },
    { "--bitrate", "applies to lossy output only (MP3, Opus, AAC, a video's audio)", [] (auto& o) { return ! isLossy (writtenFormat (o)) && o.bitrateKbps > 0; } },
    { "--quality", "applies to MP3 only; give AAC or a video's audio a --bitrate", [] (auto& o) { return isNewLossy (writtenFormat (o)) && o.mp3VbrQuality >= 0; } },
    { "--audio-codec", "applies to video output only (MP4, MOV, MKV, WebM)", [] (auto& o) { return o.audioCodec != AudioFileWriter::AudioCodec::fromContainer && ! isVideo (writtenFormat (o)); } },
    { "--quality", "applies to MP3 and Opus output only", [] (auto& o) { return ! isLossy (writtenFormat (o)) && o.mp3VbrQuality >= 0; } },
    { "--quality", "applies to MP3 only; give Opus a --bitrate", [] (auto& o) { return writtenFormat (o) == Format::opus && o.mp3VbrQuality >= 0; } },
};

// The array's size is deduced, so a table can grow without a count to update.
template <size_t size>
void check (const Rule (&rules)[size], const RenderOptions& options)
{
    for (const auto& rule : rules)
        if (rule.broken (options))
            throw UsageError (rule.subject, rule.cause);
}

// Keeps the order and length of the names, so inputNames[i] belongs to inputs[i]. Only the shown
// text changes; the inputs themselves stay as given.
juce::StringArray shownNames (const std::vector<std::string>& names)
{
    juce::StringArray result;

    for (const auto& name : names)
        result.add (name == RenderOptions::standardStream ? juce::String (RenderOptions::standardInputName) : shown (name));

    return result;
}

// INPUT OUTPUT, --out-dir DIR INPUT... or --analyze INPUT...
void takeFiles (RenderOptions& options, const std::vector<std::string>& names)
{
    // A library run takes every name as an input, and its outputs are not named here. With
    // --manifest no names are accepted, so inputs stays empty and the file rules that count inputs
    // have nothing to object to.
    if (options.isLibraryRun() || options.manifest)
    {
        if (options.manifest && ! names.empty())
            throw UsageError (shown (names[0]), "give the INPUTs in --manifest or on the command line, not both");

        if (! options.manifest && names.empty())
            throw UsageError ("INPUT", "missing (see --help; --manifest FILE lists them)");

        options.inputs = names;
        options.inputNames = shownNames (names);
        return;
    }

    if (names.empty())
        throw options.outputDir && ! options.analyze ? UsageError ("--out-dir", "no INPUT files given")
                                                     : UsageError ("INPUT", "missing (see --help)");

    // Every name is an INPUT in these modes and output stays unset, which is what makes
    // writtenFormat rely on the format alone.
    if (options.analyze || options.checkOnly || options.outputDir)
    {
        options.inputs = names;
        options.inputNames = shownNames (names);
        return;
    }

    // From here on exactly two names are wanted. With one, OUTPUT is missing; with "a.wav b.wav
    // c.wav" the third, c.wav, is the one reported.
    if (names.size() == 1)
        throw UsageError ("OUTPUT", "missing (see --help; --out-dir DIR names a folder instead)");

    if (names.size() > 2)
        throw UsageError (shown (names[2]), "one OUTPUT only; to render several files, use --out-dir DIR");

    // The first name is read and the second written; inputNames is built from a list of one to
    // stay in step with inputs.
    options.inputs = { names[0] };
    options.output = names[1];
    options.inputNames = shownNames ({ names[0] });
    options.outputName = names[1] == RenderOptions::standardStream ? juce::String (RenderOptions::standardOutputName) : shown (names[1]);
}

// Applies only when the name has to decide the format. Given --format, a name such as take.ogg is
// accepted, and the option settles what is written.
void checkOutputName (const RenderOptions& options)
{
    if (options.format == Format::fromOutputName && options.output && isOtherAudioName (*options.output))
        throw UsageError (options.outputName, "cannot write " + shown (PathBytes::extensionOf (*options.output))
                                                  + " files; name it .wav, .flac, .mp3, .opus, .m4a or a video's .mp4, .mov, .mkv, .webm, or give --format");
}

// A codec the container does not take is known before anything is read.
void checkAudioCodec (const RenderOptions& options)
{
    // outputRules has already refused --audio-codec for output that is not video, so what remains
    // is whether the container takes that codec.
    const auto container = RenderOptions::containerOf (writtenFormat (options));

    if (const auto problem = AudioFileWriter::codecProblem (container, options.audioCodec); problem.isNotEmpty())
        throw UsageError ("--audio-codec", problem);
}

void checkRate (const RenderOptions& options)
{
    // Without --rate there is no requested rate to hold against the container.
    if (! options.sampleRate)
        return;

    const auto format = writtenFormat (options);
    const auto container = RenderOptions::containerOf (format);
    // Wording for the message only; holdsRate makes the decision. Lossy containers list their
    // rates, while WAV and FLAC share one upper limit in the text.
    const auto held = isLossy (format) ? AudioFileWriter::describeRates (container)
                                       : "up to " + AudioFileWriter::kiloHertz (AudioFileWriter::highestFlacRate);

    if (! AudioFileWriter::holdsRate (container, *options.sampleRate))
        throw UsageError ("--rate", juce::String (AudioFileWriter::nameOf (container)) + " holds " + held + ", not "
                                        + AudioFileWriter::kiloHertz (*options.sampleRate));
}
} // namespace

// Reads the range from the plug-in's own parameter, so the command line and the plug-in cannot
// disagree about it. parameterId must be one the processor declares; the jassert checks that in
// debug builds. The range is returned by value because the processor that owns the parameter is
// gone when the function ends. Each call builds a whole processor, so this does not belong in a
// loop.
juce::NormalisableRange<float> RenderOptions::rangeOf (const char* parameterId)
{
    CorvaneAudioProcessor processor;
    auto* parameter = processor.apvts.getParameter (parameterId);
    jassert (parameter != nullptr);
    return parameter->getNormalisableRange();
}

// Either returns options that passed every check for their action or throws UsageError; nothing
// half-read reaches the caller.
RenderOptions RenderOptions::parse (const std::vector<std::string>& arguments)
{
    RenderOptions options;
    std::vector<std::string> names;
    auto optionsEnded = false;

    // Each option is read and checked in turn, so the first one wrong is the one reported.
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        // After "--" everything is a file name, so "-- -take.wav" reads a file called "-take.wav".
        // A lone "-" is a name as well, standing for standard input or output.
        if (optionsEnded || ! isOption (argument) || argument == "-")
            names.push_back (argument);
        else if (argument == "--")
            optionsEnded = true;
        else
            i += readOption (options, arguments, i);
    }

    // Other actions need no files, so none of the checks below apply to them. A misspelt option
    // has thrown by now all the same, because the loop went through all the arguments first.
    if (options.action != Action::render)
        return options;

    checkFileNames (names);
    checkOptionsGivenWithCheck (options);
    // Has to come before the rule tables. "--check --tolerance 0.5 --delivery NAME" passes
    // checkRules only if the target has been filled in from the delivery here.
    applyDelivery (options);

    // ACX takes MP3: a folder of renders, or an analysis of what would be delivered, is MP3 unless --format says otherwise.
    if (options.deliveryName == acxDelivery && options.format == Format::fromOutputName && (options.analyze || options.outputDir))
        options.format = Format::mp3;
    // Contradictions between options are looked for before the files, so a bad combination is
    // reported even when INPUT is missing too.
    check (checkRules, options);
    check (libraryRules, options);
    check (optionRules, options);
    // Stores the inputs and the output that fileRules reads; run the other way round, those rules
    // would see empty lists and let everything through.
    takeFiles (options, names);
    check (fileRules, options);

    // One log holds one file's render, or an album's.
    if (options.loudnessLog && options.inputs.size() > 1 && ! options.album)
        throw UsageError ("--loudness-log", "one FILE for several INPUTs; use --loudness-log-dir DIR, or --album");

    // Analysing plans what a render would deliver, so it refuses what a render would.
    checkOutputName (options);
    // Follows checkOutputName on purpose. For "in.wav out.ogg --bitrate 128" the format falls back
    // to WAV, and these rules would complain about the bitrate when the name is the real trouble.
    // With out.flac and --bits 32f, the FLAC row is the one that refuses.
    check (outputRules, options);
    checkAudioCodec (options);
    checkRate (options);
    return options;
}

// --format wins over the name: out.mp3 with --format flac is FLAC. The result is always a concrete
// format, never fromOutputName, as formatOfName ends in WAV.
RenderOptions::Format RenderOptions::formatFor (const std::string& outputPath) const
{
    if (format != Format::fromOutputName)
        return format;

    return formatOfName (outputPath);
}

// Not the reverse of formatOfName: .m4b and .m4v are recognised there, but AAC and MP4 come back
// from here as .m4a and .mp4. An unsettled format gives .wav.
const char* RenderOptions::extensionOf (Format format)
{
    switch (format)
    {
        case Format::flac: return ".flac";
        case Format::mp3:  return ".mp3";
        case Format::opus: return ".opus";
        case Format::aac:  return ".m4a";
        case Format::mp4:  return ".mp4";
        case Format::mov:  return ".mov";
        case Format::mkv:  return ".mkv";
        case Format::webm: return ".webm";
        case Format::wav:
        case Format::fromOutputName:
        default:           return ".wav";
    }
}

// Keeps the input's extension when this program can write that format, otherwise gives .wav:
// talk.m4b keeps .m4b, talk.aiff becomes .wav. The extra test for .wav is needed because
// formatOfName answers WAV for both a true .wav and an unknown name.
std::string RenderOptions::keptExtensionOf (const std::string& inputPath)
{
    const auto extension = PathBytes::extensionOf (inputPath);
    const auto named = formatOfName (inputPath);
    return named != Format::wav || PathBytes::hasExtension (inputPath, ".wav") ? extension : std::string (".wav");
}

// An unsettled format maps to WAV here, as in extensionOf and writtenFormat. The three have to
// agree, or a file's name, its contents and the rules checked for it would drift apart.
AudioFileWriter::Container RenderOptions::containerOf (Format format)
{
    switch (format)
    {
        case Format::flac: return AudioFileWriter::Container::flac;
        case Format::mp3:  return AudioFileWriter::Container::mp3;
        case Format::opus: return AudioFileWriter::Container::opus;
        case Format::aac:  return AudioFileWriter::Container::m4a;
        case Format::mp4:  return AudioFileWriter::Container::mp4;
        case Format::mov:  return AudioFileWriter::Container::mov;
        case Format::mkv:  return AudioFileWriter::Container::matroska;
        case Format::webm: return AudioFileWriter::Container::webm;
        case Format::wav:
        case Format::fromOutputName:
        default:           return AudioFileWriter::Container::wav;
    }
}
