#pragma once

#include "render/FileChecker.h"
#include "render/RenderSettings.h"
#include "render/library/LibraryRun.h"
#include "render/cli/RenderOptions.h"

/** The one place where the command line's options become the renderer's own settings: the
    layers below the command line never see RenderOptions, nor how an option is spelled. */
class SettingsFromOptions
{
public:
    /** How every file is rendered; its format as an output named `outputPath` gets it (--format,
        else the name's extension, else WAV). */
    static RenderSettings renderSettings (const RenderOptions& options, const std::string& outputPath);

    /** The options' own output: OUTPUT, or under --out-dir any of the outputs, which share a format. */
    static RenderSettings renderSettings (const RenderOptions& options);

    /** The processor's values as given; a state file, if any, is read by the caller (LimiterSettings::loadState). */
    static LimiterSettings limiterSettings (const RenderOptions& options);

    /** What --target-lufs, --max-true-peak and --output-gain ask of a render. */
    static DeliverySearch::Rule deliveryRule (const RenderOptions& options);

    /** What --check holds the inputs to. */
    static FileChecker::Rule checkRule (const RenderOptions& options);

    static OutputFormat outputFormat (const RenderOptions& options, const std::string& outputPath);

    /** A library run's deliverables (each --deliverable, else the options' own rule, format and
        folder), its checks and its limiter; `threads` inputs at once. Outputs are replaced, since
        a library run makes again whatever its records do not show as made. */
    static LibraryRun::Settings librarySettings (const RenderOptions& options, const LimiterSettings& limiter, int threads);

    /** The rate --delivery acx renders at unless --rate says otherwise. */
    static constexpr int acxSampleRate = 44100;
};
