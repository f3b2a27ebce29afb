#include "render/cli/RenderOptions.h"

#include "processor/CorvaneAudioProcessor.h"
#include "render/files/PathBytes.h"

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
std::optional<double> parseNumber (const std::string& text)
{
    if (text.empty() || std::isspace ((unsigned char) text.front()))
        return std::nullopt;

    char* end = nullptr;
    errno = 0;
    const auto value = std::strtod (text.c_str(), &end);

    if (end != text.c_str() + text.size() || errno == ERANGE || ! std::isfinite (value))
        return std::nullopt;

    return value;
}

juce::String shown (const std::string& text)
{
    return PathBytes::toDisplay (text);
}

int parseInteger (const juce::String& option, const std::string& text, int lowest, int highest)
{
    const auto value = parseNumber (text);

    if (! value || ! juce::exactlyEqual (*value, std::floor (*value)) || text.find_first_of (".eE") != std::string::npos)
        throw RenderOptions::UsageError (option, "'" + shown (text) + "' is not a whole number");

    if (*value < lowest || *value > highest)
        throw RenderOptions::UsageError (option, shown (text) + " is out of range (" + juce::String (lowest) + " to " + juce::String (highest) + ")");

    return (int) *value;
}

double parseNumberIn (const juce::String& option, const std::string& text, double lowest, double highest)
{
    const auto value = parseNumber (text);

    if (! value)
        throw RenderOptions::UsageError (option, "'" + shown (text) + "' is not a number");

    if (*value < lowest || *value > highest)
        throw RenderOptions::UsageError (option, shown (text) + " is out of range (" + numberText (lowest) + " to " + numberText (highest) + ")");

    return *value;
}

float parseParameter (const juce::String& option, const std::string& text, const char* parameterId)
{
    const auto range = RenderOptions::rangeOf (parameterId);
    return (float) parseNumberIn (option, text, range.start, range.end);
}

// Names that promise a format this program does not write; anything else without --format is WAV.
constexpr const char* otherAudioExtensions[] { ".aif", ".aiff", ".aifc", ".ogg", ".oga", ".m4a", ".aac", ".wma", ".caf", ".w64" };

RenderOptions::Format formatOfName (const std::string& path)
{
    using Format = RenderOptions::Format;

    if (PathBytes::hasExtension (path, ".flac")) return Format::flac;
    if (PathBytes::hasExtension (path, ".mp3"))  return Format::mp3;
    if (PathBytes::hasExtension (path, ".opus")) return Format::opus;
    return Format::wav;
}

bool isOtherAudioName (const std::string& path)
{
    for (auto* extension : otherAudioExtensions)
        if (PathBytes::hasExtension (path, extension))
            return true;

    return false;
}

// As juce::ArgumentList tells them apart: "-x" and "--name" are options, "---x" an unknown one.
bool isOption (const std::string& text)      { return ! text.empty() && text[0] == '-'; }
bool isLongOption (const std::string& text)  { return text.size() >= 2 && text[0] == '-' && text[1] == '-' && (text.size() == 2 || text[2] != '-'); }
bool isShortOption (const std::string& text) { return isOption (text) && (text.size() < 2 || text[1] != '-'); }
} // namespace

juce::NormalisableRange<float> RenderOptions::rangeOf (const char* parameterId)
{
    CorvaneAudioProcessor processor;
    auto* parameter = processor.apvts.getParameter (parameterId);
    jassert (parameter != nullptr);
    return parameter->getNormalisableRange();
}

RenderOptions RenderOptions::parse (const std::vector<std::string>& arguments)
{
    RenderOptions options;
    std::vector<std::string> positional;
    auto optionsEnded = false;

    for (size_t i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        if (optionsEnded || ! isOption (argument) || argument == "-")
        {
            positional.push_back (argument);
            continue;
        }

        if (argument == "--")
        {
            optionsEnded = true;
            continue;
        }

        // "--name=value" and "--name value"; "-jN" and "-j N".
        auto name = argument;
        std::optional<std::string> attached;

        if (isLongOption (argument) && argument.find ('=') != std::string::npos)
        {
            name = argument.substr (0, argument.find ('='));
            attached = argument.substr (argument.find ('=') + 1);
        }
        else if (isShortOption (argument) && name.rfind ("-j", 0) == 0 && name.size() > 2)
        {
            name = "-j";
            attached = argument.substr (2);
        }

        const auto optionName = shown (name);

        const auto value = [&]() -> std::string
        {
            if (attached)
                return *attached;

            if (i + 1 >= arguments.size())
                throw UsageError (optionName, "needs a value");

            return arguments[++i];
        };

        const auto noValue = [&]
        {
            if (attached)
                throw UsageError (optionName, "takes no value");
        };

        if (name == "--threshold")      options.threshold = parseParameter (optionName, value(), "threshold");
        else if (name == "--release")   options.release = parseParameter (optionName, value(), "release");
        else if (name == "--makeup")    options.makeup = parseParameter (optionName, value(), "makeup");
        else if (name == "--mix")       options.mix = parseParameter (optionName, value(), "mix");
        else if (name == "--link")
        {
            const auto text = value();

            if (text == "on")        options.link = true;
            else if (text == "off")  options.link = false;
            else throw UsageError (optionName, "'" + shown (text) + "' is not on or off");
        }
        else if (name == "--state")
        {
            const auto text = value();

            if (text.empty())
                throw UsageError (optionName, "the file name is empty");

            options.stateFile = text;
            options.stateFileName = shown (text);
        }
        else if (name == "--target-lufs")
            options.targetLufs = parseNumberIn (optionName, value(), lowestTargetLufs, highestTargetLufs);
        else if (name == "--output-gain")
        {
            options.outputGainDb = (float) parseNumberIn (optionName, value(), lowestOutputGainDb, 0.0);
            options.outputGainGiven = true;
        }
        else if (name == "--max-true-peak")
            options.maxTruePeakDb = parseNumberIn (optionName, value(), lowestMaxTruePeakDb, highestMaxTruePeakDb);
        else if (name == "--delivery")
        {
            const auto text = value();
            juce::StringArray names;

            for (const auto& delivery : deliveries)
                names.add (delivery.name);

            if (! names.contains (shown (text)))
                throw UsageError (optionName, "'" + shown (text) + "' is not " + names.joinIntoString (", ", 0, names.size() - 1) + " or " + names[names.size() - 1]);

            options.deliveryName = shown (text);
        }
        else if (name == "--album")     { noValue(); options.album = true; }
        else if (name == "--analyze")   { noValue(); options.analyze = true; }
        else if (name == "--json")      { noValue(); options.json = true; }
        else if (name == "--no-loudness") { noValue(); options.measureLoudness = false; }
        else if (name == "--no-tags")   { noValue(); options.keepTags = false; }
        else if (name == "--replaygain") { noValue(); options.replayGain = true; }
        else if (name == "--block")     options.blockSize = parseInteger (optionName, value(), 1, maxBlockSize);
        else if (name == "--bits")
        {
            const auto text = value();

            if (text == "16")        options.bits = Bits::int16;
            else if (text == "24")   options.bits = Bits::int24;
            else if (text == "32f")  options.bits = Bits::float32;
            else throw UsageError (optionName, "'" + shown (text) + "' is not 16, 24 or 32f");
        }
        else if (name == "--format")
        {
            const auto text = value();

            if (text == "wav")       options.format = Format::wav;
            else if (text == "flac") options.format = Format::flac;
            else if (text == "mp3")  options.format = Format::mp3;
            else if (text == "opus") options.format = Format::opus;
            else throw UsageError (optionName, "'" + shown (text) + "' is not wav, flac, mp3 or opus");
        }
        else if (name == "--rate")      options.sampleRate = parseInteger (optionName, value(), lowestSampleRate, highestSampleRate);
        else if (name == "--bitrate")   options.bitrateKbps = parseInteger (optionName, value(), 6, 512);
        else if (name == "--quality")   options.mp3VbrQuality = parseInteger (optionName, value(), 0, 9);
        else if (name == "--out-dir")
        {
            const auto text = value();

            if (text.empty())
                throw UsageError (optionName, "the folder name is empty (. is this folder)");

            options.outputDir = text;
            options.outputDirName = shown (text);
        }
        else if (name == "-j" || name == "--jobs") options.jobs = parseInteger (optionName, value(), 1, 256);
        else if (name == "--no-dither") { noValue(); options.dither = false; }
        else if (name == "--force")     { noValue(); options.force = true; }
        else if (name == "--quiet" || name == "-q") { noValue(); options.quiet = true; }
        else if (name == "--help" || name == "-h")  { noValue(); options.action = Action::help; }
        else if (name == "--version")   { noValue(); options.action = Action::version; }
        else throw UsageError (optionName, "unknown option (see --help)");
    }

    if (options.action != Action::render)
        return options;

    for (const auto& name : positional)
    {
        if (name == "-")
            throw UsageError ("-", "standard input and output are not supported; name a file");

        if (name.empty())
            throw UsageError ("''", "an empty file name");
    }

    // A delivery rule sets the target and the ceiling that were not given themselves.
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

    if (options.targetLufs && options.threshold)
        throw UsageError ("--target-lufs", "cannot be given with --threshold: it finds the threshold");

    if (options.maxTruePeakDb && options.outputGainGiven)
        throw UsageError ("--max-true-peak", "cannot be given with --output-gain: it chooses the output gain");

    if (! options.measureLoudness && (options.targetLufs || options.maxTruePeakDb || options.analyze || options.json || options.album
                                      || options.replayGain))
        throw UsageError ("--no-loudness", juce::String (options.deliveryName.isNotEmpty() ? "--delivery"
                                                         : options.targetLufs ? "--target-lufs"
                                                         : options.maxTruePeakDb ? "--max-true-peak"
                                                         : options.analyze ? "--analyze"
                                                         : options.album ? "--album"
                                                         : options.json ? "--json" : "--replaygain")
                                               + " needs the loudness measured");

    if (options.replayGain && ! options.keepTags)
        throw UsageError ("--replaygain", "cannot be given with --no-tags: it writes tags");

    if (options.album && ! options.analyze && ! options.outputDir)
        throw UsageError ("--album", "needs --out-dir DIR or --analyze");

    const auto names = [&]
    {
        juce::StringArray result;

        for (const auto& name : positional)
            result.add (shown (name));

        return result;
    };

    if (options.analyze)
    {
        if (options.outputDir)
            throw UsageError ("--out-dir", "--analyze writes no files");

        if (options.replayGain)
            throw UsageError ("--replaygain", "--analyze writes no files");

        if (positional.empty())
            throw UsageError ("INPUT", "missing (see --help)");

        options.inputs = positional;
        options.inputNames = names();
        return options;
    }

    if (options.outputDir)
    {
        if (positional.empty())
            throw UsageError ("--out-dir", "no INPUT files given");

        options.inputs = positional;
        options.inputNames = names();
    }
    else
    {
        if (positional.empty())
            throw UsageError ("INPUT", "missing (see --help)");

        if (positional.size() == 1)
            throw UsageError ("OUTPUT", "missing (see --help; --out-dir DIR names a folder instead)");

        if (positional.size() > 2)
            throw UsageError (shown (positional[2]), "one OUTPUT only; to render several files, use --out-dir DIR");

        options.inputs = { positional[0] };
        options.output = positional[1];
        options.inputNames = juce::StringArray (shown (positional[0]));
        options.outputName = shown (positional[1]);
    }

    if (options.format == Format::fromOutputName && options.output && isOtherAudioName (*options.output))
        throw UsageError (options.outputName, "cannot write " + shown (PathBytes::extensionOf (*options.output))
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

RenderOptions::Format RenderOptions::formatFor (const std::string& outputPath) const
{
    if (format != Format::fromOutputName)
        return format;

    return formatOfName (outputPath);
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
