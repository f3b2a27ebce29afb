// corvane-render: limits audio files through CorvaneAudioProcessor, offline and faster than real time.
// A console program: it creates no window and no Desktop, so it never talks to an X server.

#include "render/AlbumRenderer.h"
#include "render/cli/ConsoleReporter.h"
#include "render/FileRenderer.h"
#include "render/cli/JsonReport.h"
#include "render/cli/SettingsFromOptions.h"
#include "render/files/PathBytes.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
constexpr const char* helpText = R"(Usage: corvane-render [options] INPUT OUTPUT
       corvane-render [options] --out-dir DIR INPUT...
       corvane-render --analyze [options] INPUT...
Limits audio files through Corvane's processor, with the plug-in's sound.

  --threshold DB     -30 to 0 (default -6)
  --release MS       5 to 1000, rounded to steps of 0.5 (default 100)
  --makeup DB        0 to 24 (default 0)
  --mix PCT          0 to 100 (default 100)
  --link on|off      on: a detector per channel; off: one detector shared by
                     both channels in turn (default on)
  --state FILE       start from a state saved by Corvane's "Save current
                     state..."; options given as well override it
  --target-lufs L    -40 to -5: find the threshold (to 0.01 dB) that makes
                     the output's integrated loudness L (it replaces the
                     threshold of --state and keeps the rest)
  --output-gain DB   -24 to 0, after the limiter (default 0, the plug-in's);
                     without it, --target-lufs meets a target quieter than
                     threshold 0 gives at threshold 0 with a chosen gain
  --max-true-peak DB -9 to 0: the output's true peak (BS.1770-4) stays at or
                     under DB; the output gain is chosen, not given. With
                     --target-lufs: the highest threshold that meets both
  --delivery NAME    a rule's target and ceiling (either option given as well
                     overrides its half): streaming -14 LUFS -1 dBTP,
                     podcast -16 LUFS -1 dBTP, ebu-r128 -23 LUFS -1 dBTP,
                     atsc-a85 -24 LKFS -2 dBTP. MP3 and Opus are measured as
                     decoded and encoded again (3 times at most) on a miss
  --album            with --out-dir or --analyze: the INPUTs are one programme,
                     one threshold and output gain for all, the target and
                     ceiling met by the set
  --analyze          render and measure in memory; write nothing
  --json             one JSON object per file on standard output
  --no-loudness      measure peaks only (faster)
  --no-tags          write no tags (default: the input's tags and pictures are
                     carried over, its ReplayGain/R128/iTunNORM tags dropped)
  --replaygain       tag the output with its ReplayGain 2.0 track gain (-18
                     LUFS) and true peak; Opus: R128_TRACK_GAIN (-23 LUFS)
  --block N          processing block, 1 to 8192 samples (default 512); with
                     --link off the result depends on it, as in a host
  --bits 16|24|32f   WAV and FLAC samples (default: the input's; float and
                     lossy input give 32f, or 24 in FLAC)
  --format F         wav, flac, mp3 or opus (default: from OUTPUT's
                     extension, else wav); WAV becomes RF64 past 4 GiB
  --rate HZ          resample the output, 1000 to 768000, after the limiter
                     (libsoxr); Opus from rates it lacks goes to 48000, MP3
                     to its next rate up, or 48000
  --bitrate KBPS     MP3: constant, 32 to 320 (default 192); Opus: the
                     stream's target (default 64 per channel)
  --quality Q        MP3 at a variable bit rate instead, 0 (best) to 9
  --no-dither        round 16- and 24-bit output instead of adding TPDF
                     dither (its noise has a fixed seed: renders repeat)
  --out-dir DIR      render each INPUT to DIR under its own name and the
                     extension of --format
  -j, --jobs N       files rendered at once with --out-dir (default: cores)
  --force            overwrite existing output files (regular files only)
  -q, --quiet        no progress and no summary; errors and warnings show
  -h, --help         this text; --version: the version

Reads WAV, RF64, W64, AIFF, CAF, FLAC, Ogg Vorbis, Opus and MP3, mono or
stereo; writes the input's channels and length (MP3 and Opus within a codec
frame; resampled, scaled by the ratio). Each file's summary (standard error)
gives peaks, loudness in and out (EBU R128: integrated LUFS, true peak, LRA;
mono counts as one channel, as in BS.1770), the largest gain reduction and
the speed. Exit status: 0 done, 1 a file failed (or its target is out of
reach), 2 usage error, 130/143 interrupted; outputs appear only when complete.

Examples:
  corvane-render --threshold -9 --makeup 2 song.wav song-limited.flac
  corvane-render --target-lufs -14 --out-dir limited takes/*.wav
  corvane-render --delivery podcast episode.wav episode.mp3
  corvane-render --album --delivery streaming --out-dir master mixes/*.wav
)";

std::atomic<bool> cancelRequested { false };
volatile std::sig_atomic_t signalReceived = 0;

extern "C" void onSignal (int signalNumber)
{
    signalReceived = signalNumber;
    cancelRequested.store (true);
}

void installSignalHandlers()
{
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction (SIGINT, &action, nullptr);
    sigaction (SIGTERM, &action, nullptr);
    sigaction (SIGHUP, &action, nullptr);

    // A closed pipe on standard error must not end the program with a temporary file left behind.
    std::signal (SIGPIPE, SIG_IGN);
}

// Ends the way an interrupted program should, so that a calling shell script stops too.
[[noreturn]] void dieOfSignal (int signalNumber)
{
    std::signal (signalNumber, SIG_DFL);
    std::raise (signalNumber);
    std::_Exit (128 + signalNumber);
}

// Libraries print notes of their own on standard error (libmpg123, while libsndfile probes a damaged
// MP3), which would break the one line per problem: the program speaks on a copy of standard error,
// and what the libraries print goes to /dev/null.
std::FILE* takeOverStandardError()
{
    const auto copy = ::fcntl (STDERR_FILENO, F_DUPFD_CLOEXEC, 3);

    if (copy < 0)
        return stderr;

    auto* stream = ::fdopen (copy, "w");

    if (stream == nullptr)
    {
        ::close (copy);
        return stderr;
    }

    if (const auto devNull = ::open ("/dev/null", O_WRONLY | O_CLOEXEC); devNull >= 0)
    {
        ::dup2 (devNull, STDERR_FILENO);
        ::close (devNull);
    }

    return stream;
}

// A descriptor of 0, 1 or 2 left closed by the caller would go to the first file opened, and an
// audio file would then receive what is printed: each is opened on /dev/null first.
void openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
    {
        if (::fcntl (fd, F_GETFD) != -1 || errno != EBADF)
            continue;

        // open() takes the lowest free descriptor, which is this one.
        if (::open ("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            std::_Exit (127); // nowhere to say so, and nothing safe to write to
    }
}

// The options as parsed from the arguments (the bytes given: no decoding, trimming or dropping,
// which juce::ArgumentList does all three); none after a usage error, which is reported.
std::optional<RenderOptions> parseArguments (int argc, char* argv[])
{
    const std::vector<std::string> arguments (argv + juce::jmin (argc, 1), argv + argc);

    try
    {
        return RenderOptions::parse (arguments);
    }
    catch (const RenderOptions::UsageError& error)
    {
        std::fprintf (stderr, "corvane-render: %s: %s\n", PathBytes::toBytes (error.subject).c_str(), PathBytes::toBytes (error.cause).c_str());
        return std::nullopt;
    }
}

// The values given, over the state file if one is named; false, reported, when it cannot be used.
bool loadLimiterSettings (const RenderOptions& options, ConsoleReporter& reporter, LimiterSettings& limiter)
{
    limiter = SettingsFromOptions::limiterSettings (options);

    if (! options.stateFile)
        return true;

    juce::MemoryBlock blob;

    if (const auto loaded = LimiterSettings::loadState (*options.stateFile, blob); loaded.failed())
    {
        reporter.error (options.stateFileName, loaded.getErrorMessage());
        return false;
    }

    limiter.state = std::move (blob);
    return true;
}

// One job per input, each written into the folder under its own name; the exit status of a
// folder that cannot take them or of two inputs that would share an output, reported, else 0.
int jobsInFolder (const RenderOptions& options, ConsoleReporter& reporter, std::vector<FileRenderer::Job>& jobs)
{
    const auto& folder = *options.outputDir;
    const auto& folderName = options.outputDirName;
    struct stat folderInfo {};

    if (::stat (folder.c_str(), &folderInfo) != 0)
    {
        reporter.error (folderName, errno == ENOENT ? juce::String ("no such folder") : juce::String (std::strerror (errno)));
        return 1;
    }

    if (! S_ISDIR (folderInfo.st_mode))
    {
        reporter.error (folderName, "not a folder");
        return 1;
    }

    if (::access (folder.c_str(), W_OK) != 0)
    {
        reporter.error (folderName, "cannot write in this folder");
        return 1;
    }

    const auto extension = RenderOptions::extensionOf (options.format);
    std::map<std::string, juce::String> inputByOutput;

    for (size_t i = 0; i < options.inputs.size(); ++i)
    {
        const auto& input = options.inputs[i];
        const auto name = PathBytes::withoutExtension (PathBytes::fileNameOf (input)) + extension;
        const auto& inputName = options.inputNames[(int) i];

        if (const auto other = inputByOutput.find (name); other != inputByOutput.end())
        {
            reporter.error (inputName, "would be written to " + PathBytes::toDisplay (name) + ", as " + other->second + " is");
            return 2;
        }

        inputByOutput[name] = inputName;
        const auto output = PathBytes::join (folder, name);
        jobs.push_back ({ input, output, inputName, PathBytes::toDisplay (output) });
    }

    return 0;
}

// The jobs the command line asks for; the exit status of a failure, reported, else 0.
int jobsFor (const RenderOptions& options, ConsoleReporter& reporter, std::vector<FileRenderer::Job>& jobs)
{
    if (options.analyze)
    {
        for (size_t i = 0; i < options.inputs.size(); ++i)
            jobs.push_back ({ options.inputs[i], {}, options.inputNames[(int) i], {} });

        return 0;
    }

    if (options.outputDir)
        return jobsInFolder (options, reporter, jobs);

    jobs.push_back ({ options.inputs[0], *options.output, options.inputNames[0], options.outputName });
    return 0;
}

// The jobs as one programme; the exit status.
int renderAlbum (const RenderOptions& options, const RenderSettings& settings, const LimiterSettings& limiter,
                 const std::vector<FileRenderer::Job>& jobs, int numThreads, ConsoleReporter& reporter)
{
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const AlbumRenderer album (settings, limiter);
    const auto outcome = album.render (jobs, numThreads, cancelRequested, [&] (int index, juce::int64 done, juce::int64 length, double sampleRate)
    {
        reporter.progress (index, jobs[(size_t) index].inputName, done, length, sampleRate, started);
    });

    if (signalReceived != 0)
        dieOfSignal (signalReceived);

    const JsonReport json (options, limiter);

    for (size_t index = 0; index < outcome.files.size(); ++index)
    {
        reporter.finished ((int) index, jobs[index], outcome.files[index]);

        if (options.json)
            reporter.json (json.lineFor (jobs[index], outcome.files[index]));
    }

    if (outcome.files.empty())
        reporter.error (outcome.subject, outcome.cause);
    else
        reporter.albumFinished (outcome);

    if (options.json)
        reporter.json (json.albumLineFor (outcome));

    return outcome.ok ? 0 : 1;
}

// Each job on its own, `numThreads` at once; the exit status.
int renderFiles (const RenderOptions& options, const FileRenderer& renderer, const LimiterSettings& limiter,
                 const std::vector<FileRenderer::Job>& jobs, size_t numThreads, ConsoleReporter& reporter)
{
    const JsonReport json (options, limiter);
    std::atomic<size_t> nextJob { 0 };
    std::atomic<bool> anyFailed { false };

    const auto work = [&]
    {
        for (auto index = nextJob++; index < jobs.size() && ! cancelRequested.load(); index = nextJob++)
        {
            const auto& job = jobs[index];
            const auto started = juce::Time::getMillisecondCounterHiRes();
            const auto outcome = renderer.render (job, cancelRequested, [&] (juce::int64 done, juce::int64 length, double sampleRate)
            {
                reporter.progress ((int) index, job.inputName, done, length, sampleRate, started);
            });

            if (! outcome.ok)
                anyFailed = true;

            reporter.finished ((int) index, job, outcome);

            if (options.json)
                reporter.json (json.lineFor (job, outcome));
        }
    };

    std::vector<std::thread> threads;

    for (size_t i = 1; i < numThreads; ++i)
        threads.emplace_back (work);

    work();

    for (auto& thread : threads)
        thread.join();

    return anyFailed ? 1 : 0;
}
} // namespace

int main (int argc, char* argv[])
{
    static_assert (std::atomic<bool>::is_always_lock_free, "the signal handler stores to it");

    openStandardDescriptors();
    const auto parsed = parseArguments (argc, argv);

    if (! parsed)
        return 2;

    const auto& options = *parsed;

    if (options.action == RenderOptions::Action::help)
    {
        std::fputs (helpText, stdout);
        return 0;
    }

    if (options.action == RenderOptions::Action::version)
    {
        std::printf ("corvane-render %s\n", CORVANE_VERSION);
        return 0;
    }

    auto* messages = takeOverStandardError();
    ConsoleReporter reporter (messages, ! options.quiet && ::isatty (::fileno (messages)), ! options.quiet);
    LimiterSettings limiter;

    if (! loadLimiterSettings (options, reporter, limiter))
        return 1;

    std::vector<FileRenderer::Job> jobs;

    if (const auto status = jobsFor (options, reporter, jobs); status != 0)
        return status;

    installSignalHandlers();

    const auto settings = SettingsFromOptions::renderSettings (options);
    const auto numCores = juce::SystemStats::getNumCpus();
    const auto numThreads = (size_t) juce::jlimit (1, (int) jobs.size(), options.jobs > 0 ? options.jobs : numCores);

    // One file at a time leaves a core idle, so the meters take it; a batch already fills them,
    // and copying for a thread of meters would only slow it.
    const FileRenderer renderer (settings, limiter, {}, numThreads == 1 && numCores > 1);
    const auto status = options.album ? renderAlbum (options, settings, limiter, jobs, (int) numThreads, reporter)
                                      : renderFiles (options, renderer, limiter, jobs, numThreads, reporter);

    if (signalReceived != 0)
        dieOfSignal (signalReceived);

    return status;
}
