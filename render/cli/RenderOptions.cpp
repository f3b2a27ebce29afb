#include "render/cli/RenderOptions.h"

#include "processor/CorvaneAudioProcessor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

RenderOptions::UsageError::UsageError (const juce::String& subjectIn, const juce::String& causeIn)
    : std::runtime_error ((subjectIn + ": " + causeIn).toStdString()), subject (subjectIn), cause (causeIn)
{
}

namespace
{
juce::String numberText (double value)
{
    return juce::String (value, 3).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
}

// Whole text only: "6dB", "1e", "" and "nan" are all malformed.
std::optional<double> parseNumber (const juce::String& text)
{
    const auto utf8 = text.toStdString();

    if (utf8.empty() || std::isspace ((unsigned char) utf8.front()))
        return std::nullopt;

    char* end = nullptr;
    errno = 0;
    const auto value = std::strtod (utf8.c_str(), &end);

    if (end != utf8.c_str() + utf8.size() || errno == ERANGE || ! std::isfinite (value))
        return std::nullopt;

    return value;
}

int parseInteger (const juce::String& option, const juce::String& text, int lowest, int highest)
{
    const auto value = parseNumber (text);

    if (! value || ! juce::exactlyEqual (*value, std::floor (*value)) || text.containsAnyOf (".eE"))
        throw RenderOptions::UsageError (option, "'" + text + "' is not a whole number");

    if (*value < lowest || *value > highest)
        throw RenderOptions::UsageError (option, text + " is out of range (" + juce::String (lowest) + " to " + juce::String (highest) + ")");

    return (int) *value;
}

double parseNumberIn (const juce::String& option, const juce::String& text, double lowest, double highest)
{
    const auto value = parseNumber (text);

    if (! value)
        throw RenderOptions::UsageError (option, "'" + text + "' is not a number");

    if (*value < lowest || *value > highest)
        throw RenderOptions::UsageError (option, text + " is out of range (" + numberText (lowest) + " to " + numberText (highest) + ")");

    return *value;
}

float parseParameter (const juce::String& option, const juce::String& text, const char* parameterId)
{
    const auto range = RenderOptions::rangeOf (parameterId);
    return (float) parseNumberIn (option, text, range.start, range.end);
}

// Names that promise a format this program does not write; anything else without --format is WAV.
constexpr const char* otherAudioExtensions = ".aif;.aiff;.aifc;.ogg;.oga;.m4a;.aac;.wma;.caf;.w64";

RenderOptions::Format formatOfName (const juce::File& file)
{
    using Format = RenderOptions::Format;

    if (file.hasFileExtension (".flac")) return Format::flac;
    if (file.hasFileExtension (".mp3"))  return Format::mp3;
    if (file.hasFileExtension (".opus")) return Format::opus;
    return Format::wav;
}
} // namespace

juce::NormalisableRange<float> RenderOptions::rangeOf (const char* parameterId)
{
    CorvaneAudioProcessor processor;
    auto* parameter = processor.apvts.getParameter (parameterId);
    jassert (parameter != nullptr);
    return parameter->getNormalisableRange();
}

RenderOptions RenderOptions::parse (const juce::ArgumentList& arguments)
{
    RenderOptions options;
    juce::StringArray positional;
    auto optionsEnded = false;

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto argument = arguments[i];

        if (optionsEnded || ! argument.isOption() || argument.text == "-")
        {
            positional.add (argument.text);
            continue;
        }

        if (argument.text == "--")
        {
            optionsEnded = true;
            continue;
        }

        // "--name=value" and "--name value"; "-jN" and "-j N".
        auto name = argument.text;
        std::optional<juce::String> attached;

        if (argument.isLongOption() && argument.text.containsChar ('='))
        {
            name = argument.text.upToFirstOccurrenceOf ("=", false, false);
            attached = argument.getLongOptionValue();
        }
        else if (argument.isShortOption() && name.startsWith ("-j") && name.length() > 2)
        {
            name = "-j";
            attached = argument.text.substring (2);
        }

        const auto value = [&]() -> juce::String
        {
            if (attached)
                return *attached;

            if (i + 1 >= arguments.size())
                throw UsageError (name, "needs a value");

            return arguments[++i].text;
        };

        const auto noValue = [&]
        {
            if (attached)
                throw UsageError (name, "takes no value");
        };

        if (name == "--threshold")      options.threshold = parseParameter (name, value(), "threshold");
        else if (name == "--release")   options.release = parseParameter (name, value(), "release");
        else if (name == "--makeup")    options.makeup = parseParameter (name, value(), "makeup");
        else if (name == "--mix")       options.mix = parseParameter (name, value(), "mix");
        else if (name == "--link")
        {
            const auto text = value();

            if (text == "on")        options.link = true;
            else if (text == "off")  options.link = false;
            else throw UsageError (name, "'" + text + "' is not on or off");
        }
        else if (name == "--state")
        {
            const auto text = value();

            if (text.isEmpty())
                throw UsageError (name, "needs a file name");

            options.stateFile = juce::File::getCurrentWorkingDirectory().getChildFile (text);
            options.stateFileName = text;
        }
        else if (name == "--target-lufs")
            options.targetLufs = parseNumberIn (name, value(), lowestTargetLufs, highestTargetLufs);
        else if (name == "--output-gain")
        {
            options.outputGainDb = (float) parseNumberIn (name, value(), lowestOutputGainDb, 0.0);
            options.outputGainGiven = true;
        }
        else if (name == "--max-true-peak")
            options.maxTruePeakDb = parseNumberIn (name, value(), lowestMaxTruePeakDb, highestMaxTruePeakDb);
        else if (name == "--delivery")
        {
            const auto text = value();
            juce::StringArray names;

            for (const auto& delivery : deliveries)
                names.add (delivery.name);

            if (! names.contains (text))
                throw UsageError (name, "'" + text + "' is not " + names.joinIntoString (", ", 0, names.size() - 1) + " or " + names[names.size() - 1]);

            options.deliveryName = text;
        }
        else if (name == "--album")     { noValue(); options.album = true; }
        else if (name == "--analyze")   { noValue(); options.analyze = true; }
        else if (name == "--json")      { noValue(); options.json = true; }
        else if (name == "--no-loudness") { noValue(); options.measureLoudness = false; }
        else if (name == "--block")     options.blockSize = parseInteger (name, value(), 1, maxBlockSize);
        else if (name == "--bits")
        {
            const auto text = value();

            if (text == "16")        options.bits = Bits::int16;
            else if (text == "24")   options.bits = Bits::int24;
            else if (text == "32f")  options.bits = Bits::float32;
            else throw UsageError (name, "'" + text + "' is not 16, 24 or 32f");
        }
        else if (name == "--format")
        {
            const auto text = value();

            if (text == "wav")       options.format = Format::wav;
            else if (text == "flac") options.format = Format::flac;
            else if (text == "mp3")  options.format = Format::mp3;
            else if (text == "opus") options.format = Format::opus;
            else throw UsageError (name, "'" + text + "' is not wav, flac, mp3 or opus");
        }
        else if (name == "--rate")      options.sampleRate = parseInteger (name, value(), lowestSampleRate, highestSampleRate);
        else if (name == "--bitrate")   options.bitrateKbps = parseInteger (name, value(), 6, 512);
        else if (name == "--quality")   options.mp3VbrQuality = parseInteger (name, value(), 0, 9);
        else if (name == "--out-dir")
        {
            const auto text = value();

            if (text.isEmpty())
                throw UsageError (name, "needs a folder name");

            options.outputDir = juce::File::getCurrentWorkingDirectory().getChildFile (text);
            options.outputDirName = text;
        }
        else if (name == "-j" || name == "--jobs") options.jobs = parseInteger (name, value(), 1, 256);
        else if (name == "--no-dither") { noValue(); options.dither = false; }
        else if (name == "--force")     { noValue(); options.force = true; }
        else if (name == "--quiet" || name == "-q") { noValue(); options.quiet = true; }
        else if (name == "--help" || name == "-h")  { noValue(); options.action = Action::help; }
        else if (name == "--version")   { noValue(); options.action = Action::version; }
        else throw UsageError (name, "unknown option (see --help)");
    }

    if (options.action != Action::render)
        return options;

    for (const auto& name : positional)
        if (name == "-")
            throw UsageError ("-", "standard input and output are not supported; name a file");

    // A delivery rule sets the target and the ceiling that were not given themselves.
    if (options.deliveryName.isNotEmpty())
    {
        for (const auto& delivery : deliveries)
        {
            if (options.deliveryName != delivery.name)
                continue;

            if (options.threshold)
                throw UsageError ("--delivery", "cannot be given with --threshold: it finds the threshold");

            if (options.outputGainGiven)
                throw UsageError ("--delivery", "cannot be given with --output-gain: it chooses the output gain");

            if (! options.targetLufs)
                options.targetLufs = delivery.targetLufs;

            if (! options.maxTruePeakDb)
                options.maxTruePeakDb = delivery.maxTruePeakDb;
        }
    }

    if (options.targetLufs && options.threshold)
        throw UsageError ("--target-lufs", "cannot be given with --threshold: it finds the threshold");

    if (options.maxTruePeakDb && options.outputGainGiven)
        throw UsageError ("--max-true-peak", "cannot be given with --output-gain: it chooses the output gain");

    if (! options.measureLoudness && (options.targetLufs || options.maxTruePeakDb || options.analyze || options.json || options.album))
        throw UsageError ("--no-loudness", juce::String (options.deliveryName.isNotEmpty() ? "--delivery"
                                                         : options.targetLufs ? "--target-lufs"
                                                         : options.maxTruePeakDb ? "--max-true-peak"
                                                         : options.analyze ? "--analyze"
                                                         : options.album ? "--album" : "--json")
                                               + " needs the loudness measured");

    if (options.album && ! options.analyze && ! options.outputDir)
        throw UsageError ("--album", "needs --out-dir DIR or --analyze");

    const auto cwd = juce::File::getCurrentWorkingDirectory();

    if (options.analyze)
    {
        if (options.outputDir)
            throw UsageError ("--out-dir", "--analyze writes no files");

        if (positional.isEmpty())
            throw UsageError ("INPUT", "missing (see --help)");

        for (const auto& name : positional)
            options.inputs.add (cwd.getChildFile (name));

        options.inputNames = positional;
        return options;
    }

    if (options.outputDir)
    {
        if (positional.isEmpty())
            throw UsageError ("--out-dir", "no INPUT files given");

        for (const auto& name : positional)
            options.inputs.add (cwd.getChildFile (name));

        options.inputNames = positional;
    }
    else
    {
        if (positional.isEmpty())
            throw UsageError ("INPUT", "missing (see --help)");

        if (positional.size() == 1)
            throw UsageError ("OUTPUT", "missing (see --help; --out-dir DIR names a folder instead)");

        if (positional.size() > 2)
            throw UsageError (positional[2], "one OUTPUT only; to render several files, use --out-dir DIR");

        options.inputs.add (cwd.getChildFile (positional[0]));
        options.output = cwd.getChildFile (positional[1]);
        options.inputNames.add (positional[0]);
        options.outputName = positional[1];
    }

    if (options.format == Format::fromOutputName && options.output && options.output->hasFileExtension (otherAudioExtensions))
        throw UsageError (positional[1], "cannot write " + options.output->getFileExtension()
                                             + " files; name it .wav, .flac, .mp3 or .opus, or give --format");

    const auto format = options.output ? options.formatFor (*options.output)
                                       : (options.format == Format::fromOutputName ? Format::wav : options.format);
    const auto lossy = format == Format::mp3 || format == Format::opus;

    // FLAC stores integers of up to 24 bits; the lossy encoders take the float samples themselves.
    if (format == Format::flac && options.bits == Bits::float32)
        throw UsageError ("--bits", "32f cannot be written as FLAC (16 or 24)");

    if (lossy && options.bits != Bits::likeInput)
        throw UsageError ("--bits", "does not apply to MP3 or Opus output");

    if (options.bitrateKbps > 0 && options.mp3VbrQuality >= 0)
        throw UsageError ("--quality", "give --bitrate or --quality, not both");

    if (! lossy && (options.bitrateKbps > 0 || options.mp3VbrQuality >= 0))
        throw UsageError (options.bitrateKbps > 0 ? "--bitrate" : "--quality", "applies to MP3 and Opus output only");

    if (format == Format::opus && options.mp3VbrQuality >= 0)
        throw UsageError ("--quality", "applies to MP3 only; give Opus a --bitrate");

    if (options.sampleRate)
    {
        const auto container = containerOf (format);

        const auto held = lossy ? AudioFileWriter::describeRates (container)
                                : "up to " + AudioFileWriter::kiloHertz (AudioFileWriter::highestFlacRate);

        if (! AudioFileWriter::holdsRate (container, *options.sampleRate))
            throw UsageError ("--rate", juce::String (AudioFileWriter::nameOf (container)) + " holds " + held + ", not "
                                            + AudioFileWriter::kiloHertz (*options.sampleRate));
    }

    return options;
}

RenderOptions::Format RenderOptions::formatFor (const juce::File& outputFile) const
{
    if (format != Format::fromOutputName)
        return format;

    return formatOfName (outputFile);
}

const char* RenderOptions::extensionOf (Format format)
{
    switch (format)
    {
        case Format::flac: return ".flac";
        case Format::mp3:  return ".mp3";
        case Format::opus: return ".opus";
        case Format::wav:
        case Format::fromOutputName:
        default:           return ".wav";
    }
}

AudioFileWriter::Container RenderOptions::containerOf (Format format)
{
    switch (format)
    {
        case Format::flac: return AudioFileWriter::Container::flac;
        case Format::mp3:  return AudioFileWriter::Container::mp3;
        case Format::opus: return AudioFileWriter::Container::opus;
        case Format::wav:
        case Format::fromOutputName:
        default:           return AudioFileWriter::Container::wav;
    }
}
