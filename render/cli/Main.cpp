// corvane-render: limits audio files through CorvaneAudioProcessor, offline and faster than real time.
// A console program: it creates no window and no Desktop, so it never talks to an X server.

#include "render/AlbumRenderer.h"
#include "render/cli/ConsoleReporter.h"
#include "render/FileChecker.h"
#include "render/FileRenderer.h"
#include "render/cli/JsonReport.h"
#include "render/cli/LoudnessLogFiles.h"
#include "render/cli/OptionTable.h"
#include "render/cli/PlotFiles.h"
#include "render/cli/ReportPlace.h"
#include "render/cli/SettingsFromOptions.h"
#include "render/files/PathBytes.h"
#include "render/files/StandardInputFile.h"
#include "render/library/LibraryManifest.h"
#include "render/library/LibraryRun.h"

#include <algorithm>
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
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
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

// Standard input as a file, a copy of it where it is a pipe; removed before the program ends, by a signal too.
std::unique_ptr<StandardInputFile> standardInput;

// Ends the way an interrupted program should, so that a calling shell script stops too.
[[noreturn]] void dieOfSignal (int signalNumber)
{
    standardInput.reset();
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

// The lines of --manifest; false, reported, when it cannot be read.
bool readManifest (const RenderOptions& options, ConsoleReporter& reporter, std::vector<LibraryManifest::Entry>& entries)
{
    const auto fromStandardInput = *options.manifest == RenderOptions::standardStream;
    const auto descriptor = fromStandardInput ? STDIN_FILENO : ::open (options.manifest->c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes;
    juce::String cause;

    if (descriptor < 0)
        cause = errno == ENOENT ? juce::String ("no such file") : juce::String (std::strerror (errno));

    const auto read = descriptor >= 0 && LibraryManifest::readAll (descriptor, bytes, cause) && LibraryManifest::parse (bytes, entries, cause);

    if (descriptor >= 0 && ! fromStandardInput)
        ::close (descriptor);

    if (! read)
        reporter.error (options.manifestName, cause);

    // Names are the bytes given, a carriage return too; a list written with Windows line ends
    // would otherwise fail every file as missing, the cause unseen.
    const auto endsInReturn = std::find_if (entries.begin(), entries.end(), [] (auto& entry)
                                            { return ! entry.input.empty() && (entry.input.back() == '\r' || (! entry.output.empty() && entry.output.back() == '\r')); });

    if (read && endsInReturn != entries.end())
        reporter.error (options.manifestName, "line " + juce::String (endsInReturn->line)
                                                  + ": ends in a carriage return, which is kept as part of the name (a list with Windows line ends?)");

    return read;
}

// The jobs the command line asks for; the exit status of a failure, reported, else 0.
int jobsFor (const RenderOptions& options, ConsoleReporter& reporter, std::vector<FileRenderer::Job>& jobs)
{
    auto status = 0;

    if (options.checkOnly && options.manifest)
    {
        // More files than a command line holds: a library's, checked as they are.
        std::vector<LibraryManifest::Entry> entries;

        if (! readManifest (options, reporter, entries))
            return 1;

        for (const auto& entry : entries)
            jobs.push_back ({ entry.input, {}, PathBytes::toDisplay (entry.input), {} });
    }
    else if (options.analyze || options.checkOnly)
    {
        for (size_t i = 0; i < options.inputs.size(); ++i)
            jobs.push_back ({ options.inputs[i], {}, options.inputNames[(int) i], {} });
    }
    else if (options.outputDir)
    {
        status = jobsInFolder (options, reporter, jobs);
    }
    else
    {
        jobs.push_back ({ options.inputs[0], *options.output, options.inputNames[0], options.outputName, options.writesStandardOutput() });
    }

    for (auto& job : jobs)
        job.audioStream = options.audioStream;

    return status;
}

// A job that reads standard input reads it through a file; the exit status of a failure, reported, else 0.
int takeStandardInput (std::vector<FileRenderer::Job>& jobs, ConsoleReporter& reporter)
{
    for (auto& job : jobs)
    {
        if (job.input != RenderOptions::standardStream)
            continue;

        juce::String error;
        standardInput = StandardInputFile::take (STDIN_FILENO, cancelRequested, error);

        if (standardInput == nullptr)
        {
            if (signalReceived != 0)
                dieOfSignal (signalReceived);

            reporter.error (job.inputName, error);
            return ::isatty (STDIN_FILENO) ? 2 : 1;
        }

        job.input = standardInput->getPath();
    }

    return 0;
}

// Audio is not for a terminal: standard output must be a file or a pipe.
int checkStandardOutput (const std::vector<FileRenderer::Job>& jobs, ConsoleReporter& reporter)
{
    for (const auto& job : jobs)
    {
        if (job.toStandardOutput && ::isatty (STDOUT_FILENO))
        {
            reporter.error (job.outputName, "is a terminal; redirect it to a file, or pipe it into a program");
            return 2;
        }
    }

    return 0;
}

// Runs `work` on this thread and numThreads - 1 more, and returns when all are done.
void onThreads (size_t numThreads, const std::function<void()>& work)
{
    std::vector<std::thread> threads;

    for (size_t i = 1; i < numThreads; ++i)
        threads.emplace_back (work);

    work();

    for (auto& thread : threads)
        thread.join();
}

// The jobs as one programme; the exit status.
int renderAlbum (const RenderOptions& options, const RenderSettings& settings, const LimiterSettings& limiter,
                 const std::vector<FileRenderer::Job>& jobs, int numThreads, const LoudnessLogFiles& logs, ConsoleReporter& reporter,
                 PlotFiles& plots)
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

    const auto logged = logs.writeSet (jobs, outcome, reporter);
    const auto drawn = plots.writeForAlbum (jobs, outcome, reporter);
    return outcome.usage ? 2 : outcome.ok && logged && drawn ? 0 : 1;
}

// Each job on its own, `numThreads` at once; the exit status.
int renderFiles (const RenderOptions& options, const FileRenderer& renderer, const LimiterSettings& limiter,
                 const std::vector<FileRenderer::Job>& jobs, size_t numThreads, const LoudnessLogFiles& logs, ConsoleReporter& reporter,
                 PlotFiles& plots)
{
    const JsonReport json (options, limiter);
    std::atomic<size_t> nextJob { 0 };
    std::atomic<bool> anyFailed { false }, anyUsage { false };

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

            if (outcome.usage)
                anyUsage = true;

            reporter.finished ((int) index, job, outcome);

            if (options.json)
                reporter.json (json.lineFor (job, outcome));

            if (! logs.writeFile (index, job, outcome, reporter))
                anyFailed = true;

            if (! plots.writeFor (index, job, outcome, reporter))
                anyFailed = true;
        }
    };

    onThreads (numThreads, work);

    return anyUsage ? 2 : anyFailed ? 1 : 0;
}

// Each job measured against the rule, `numThreads` at once, and its verdict reported; the exit
// status: 1 when any file fails or cannot be checked.
int checkFiles (const RenderOptions& options, const LimiterSettings& limiter, const std::vector<FileRenderer::Job>& jobs,
                size_t numThreads, ConsoleReporter& reporter)
{
    const auto rule = SettingsFromOptions::checkRule (options);
    const FileChecker checker (rule);
    const JsonReport json (options, limiter);
    std::vector<FileChecker::Verdict> verdicts (jobs.size());
    std::atomic<size_t> nextJob { 0 };

    const auto report = [&] (size_t index)
    {
        if (options.json)
            reporter.json (json.checkLineFor (jobs[index], verdicts[index]));

        reporter.checked ((int) index, jobs[index], verdicts[index], options.json);
    };

    // Verdicts go out in the order of the command line, each as soon as those before it are in, so
    // the same command prints the same lines however the threads finish. ACX's channel layout is
    // the set's, so its verdicts wait for the last file.
    std::mutex reporting;
    std::vector<bool> finished (jobs.size(), false);
    size_t nextToReport = 0;

    const auto work = [&]
    {
        for (auto index = nextJob++; index < jobs.size() && ! cancelRequested.load(); index = nextJob++)
        {
            const auto started = juce::Time::getMillisecondCounterHiRes();
            verdicts[index] = checker.check (jobs[index], cancelRequested, [&] (juce::int64 done, juce::int64 length, double sampleRate)
            {
                reporter.progress ((int) index, jobs[index].inputName, done, length, sampleRate, started);
            });

            if (rule.acx)
                continue;

            const std::scoped_lock lock (reporting);
            finished[index] = true;

            while (nextToReport < jobs.size() && finished[nextToReport])
                report (nextToReport++);
        }
    };

    onThreads (numThreads, work);

    if (signalReceived != 0)
        dieOfSignal (signalReceived);

    checker.checkLayouts (verdicts);

    for (size_t index = 0; rule.acx && index < jobs.size(); ++index)
        report (index);

    const auto failed = std::find_if (verdicts.begin(), verdicts.end(), [] (auto& verdict) { return ! verdict.passed(); });

    // An album: the set as one programme, after its files.
    if (rule.album)
    {
        const auto album = checker.checkAlbum (verdicts);

        if (options.json)
            reporter.json (json.albumCheckLineFor (album));

        reporter.albumChecked (album, options.json);

        if (! album.passed())
            return 1;
    }

    return failed == verdicts.end() ? 0 : 1;
}
// A library run's files: the manifest's, or the INPUTs given; false, reported, when the manifest cannot be read.
bool libraryItems (const RenderOptions& options, ConsoleReporter& reporter, std::vector<LibraryRun::Item>& items)
{
    if (! options.manifest)
    {
        for (const auto& input : options.inputs)
            items.push_back ({ input, {} });

        return true;
    }

    std::vector<LibraryManifest::Entry> entries;

    if (! readManifest (options, reporter, entries))
        return false;

    // Several outputs of one input are named by their folders; a line names only one.
    const auto named = std::find_if (entries.begin(), entries.end(), [] (auto& entry) { return ! entry.output.empty(); });

    if (options.deliverables.size() > 1 && named != entries.end())
    {
        reporter.error (options.manifestName, "line " + juce::String (named->line) + ": an output on a line needs a single deliverable");
        return false;
    }

    for (auto& entry : entries)
        items.push_back ({ std::move (entry.input), std::move (entry.output) });

    return true;
}

// The shard given, or the scheduler's; false, reported, when the environment holds none.
bool libraryShard (const RenderOptions& options, ConsoleReporter& reporter, LibraryShard& shard)
{
    if (options.shard)
        shard = *options.shard;

    if (! options.shardFromEnvironment)
        return true;

    juce::String cause;
    const auto found = LibraryShard::fromEnvironment ([] (const char* name) { return std::getenv (name); }, options.shardCount, cause);

    if (! found)
    {
        reporter.error ("--shard", cause);
        return false;
    }

    shard = *found;
    return true;
}

// The report file opened, where one is asked for; false, reported, when it cannot be.
bool openLibraryReport (const RenderOptions& options, ConsoleReporter& reporter, std::unique_ptr<LibraryReport>& report)
{
    if (! options.report)
        return true;

    // The report is put in place at the end, over whatever has its name: never the list it reports on.
    if (options.manifest && *options.manifest != RenderOptions::standardStream && ReportPlace::samePlace (*options.report, *options.manifest))
    {
        reporter.error (options.reportName, "is the manifest; name the report another way");
        return false;
    }

    report = std::make_unique<LibraryReport> (*options.report, *LibraryReport::formatOf (*options.report));

    if (const auto opened = report->open(); opened.failed())
    {
        reporter.error (options.reportName, opened.getErrorMessage());
        return false;
    }

    return true;
}

// One input's rows, counted, into the report and onto the console; true when one of them failed.
bool reportLibraryRows (const std::vector<LibraryReport::Row>& rows, LibraryReport* report, ConsoleReporter& reporter,
                        std::map<LibraryReport::Action, size_t>& counts)
{
    auto itemFailed = false;

    for (const auto& row : rows)
    {
        ++counts[row.action];

        if (report != nullptr)
            report->add (row);

        const auto deliverable = row.deliverable.isEmpty() ? juce::String() : " (" + row.deliverable + ")";

        if (row.action == LibraryReport::Action::failed)
        {
            itemFailed = true;
            const auto subject = row.subject.isEmpty() ? PathBytes::toDisplay (row.input) : row.subject;
            reporter.error (subject, row.reason + deliverable);
        }
        else
        {
            reporter.summary (PathBytes::toDisplay (row.input) + " -> " + PathBytes::toDisplay (row.output) + deliverable + ": "
                              + (row.action == LibraryReport::Action::delivered ? "delivered"
                                 : row.action == LibraryReport::Action::passed  ? "passed as it was"
                                                                                : "skipped, made before"));
        }
    }

    return itemFailed;
}

// "12 files (shard 2/4): 3 delivered, 8 passed as they were, 1 skipped (made before), 0 failed".
juce::String librarySummary (size_t done, const LibraryShard& shard, std::map<LibraryReport::Action, size_t>& counts)
{
    using Action = LibraryReport::Action;
    return juce::String ((juce::int64) done) + (done == 1 ? " file" : " files") + (shard.count > 1 ? " (shard " + shard.describe() + ")" : juce::String()) + ": "
         + juce::String ((juce::int64) counts[Action::delivered]) + " delivered, " + juce::String ((juce::int64) counts[Action::passed])
         + " passed as they were, " + juce::String ((juce::int64) counts[Action::skipped]) + " skipped (made before), "
         + juce::String ((juce::int64) counts[Action::failed]) + " failed";
}

// Every file of the library, or of this shard, into each deliverable, recorded in the report; the exit status.
int runLibrary (const RenderOptions& options, const LimiterSettings& limiter, ConsoleReporter& reporter)
{
    std::vector<LibraryRun::Item> items;
    LibraryShard shard;
    std::unique_ptr<LibraryReport> report;

    if (! libraryItems (options, reporter, items) || ! libraryShard (options, reporter, shard) || ! openLibraryReport (options, reporter, report))
        return 1;

    installSignalHandlers();

    const auto threads = options.jobs > 0 ? options.jobs : juce::SystemStats::getNumCpus();
    auto settings = SettingsFromOptions::librarySettings (options, limiter, threads);
    settings.version = CORVANE_VERSION;
    const LibraryRun run (std::move (settings));

    size_t total = 0;

    for (size_t i = 0; i < items.size(); ++i)
        total += shard.contains (i) ? 1u : 0u;

    const auto started = juce::Time::getMillisecondCounterHiRes();
    size_t done = 0, failed = 0;
    std::map<LibraryReport::Action, size_t> counts;

    run.run (items, shard, cancelRequested, [&] (const std::vector<LibraryReport::Row>& rows)
    {
        failed += reportLibraryRows (rows, report.get(), reporter, counts) ? 1u : 0u;
        reporter.libraryProgress (++done, total, failed, started);
    });

    // A report stopped part-way is not put in place: its rerun writes it whole.
    if (signalReceived != 0)
    {
        report.reset();
        dieOfSignal (signalReceived);
    }

    if (report != nullptr)
    {
        if (const auto finished = report->finish(); finished.failed())
        {
            reporter.error (options.reportName, finished.getErrorMessage());
            return 1;
        }
    }

    reporter.summary (librarySummary (done, shard, counts));
    return counts[LibraryReport::Action::failed] > 0 ? 1 : 0;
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
        std::fputs (OptionTable::helpText().c_str(), stdout);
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

    if (options.isLibraryRun())
        return runLibrary (options, limiter, reporter);

    std::vector<FileRenderer::Job> jobs;

    if (const auto status = jobsFor (options, reporter, jobs); status != 0)
        return status;

    // An empty manifest holds nothing to check.
    if (jobs.empty())
        return 0;

    LoudnessLogFiles logs;

    if (const auto status = logs.plan (options, jobs, reporter); status != 0)
        return status;

    PlotFiles plots (options, limiter);

    if (const auto status = plots.prepare (jobs, reporter); status != 0)
        return status;

    if (const auto status = checkStandardOutput (jobs, reporter); status != 0)
        return status;

    installSignalHandlers();

    if (const auto status = takeStandardInput (jobs, reporter); status != 0)
        return status;

    auto settings = SettingsFromOptions::renderSettings (options);
    const auto numCores = juce::SystemStats::getNumCpus();
    const auto numThreads = (size_t) juce::jlimit (1, (int) jobs.size(), options.jobs > 0 ? options.jobs : numCores);

    // One file at a time leaves a core idle, so the meters of its passes and of its render take it;
    // a batch already fills them, and copying for a thread of meters would only slow it.
    settings.threads = numThreads == 1 ? numCores : 1;
    const FileRenderer renderer (settings, limiter, {}, settings.threads > 1);
    const auto status = options.checkOnly ? checkFiles (options, limiter, jobs, numThreads, reporter)
                      : options.album     ? renderAlbum (options, settings, limiter, jobs, (int) numThreads, logs, reporter, plots)
                                          : renderFiles (options, renderer, limiter, jobs, numThreads, logs, reporter, plots);

    if (signalReceived != 0)
        dieOfSignal (signalReceived);

    standardInput.reset();
    return status;
}
