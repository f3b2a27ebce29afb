#include "render/library/LibraryRun.h"

#include "render/files/AtomicOutputFile.h"
#include "render/files/PathBytes.h"
#include "render/library/OutputPublisher.h"
#include "render/library/ResumeRecord.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace
{
using Row = LibraryReport::Row;
using Action = LibraryReport::Action;

// A relative path that stays under the folder it is joined to.
bool staysUnder (const std::string& path)
{
    if (path.empty() || path.front() == '/')
        return false;

    for (size_t start = 0; start <= path.size();)
    {
        auto end = path.find ('/', start);

        if (end == std::string::npos)
            end = path.size();

        if (path.compare (start, end - start, "..") == 0 && end - start == 2)
            return false;

        start = end + 1;
    }

    return true;
}

juce::String optionalText (std::optional<double> value)
{
    return value ? juce::String (*value, 4) : juce::String ("none");
}

juce::String optionalText (std::optional<float> value)
{
    return value ? juce::String (*value, 4) : juce::String ("none");
}

// An output that a copy of the input would be: the same extension, rate and samples.
bool keepsFormat (const std::string& input, const std::string& output, const RenderSettings& used, double inputSampleRate)
{
    return PathBytes::toDisplay (PathBytes::extensionOf (input)).equalsIgnoreCase (PathBytes::toDisplay (PathBytes::extensionOf (output)))
        && (! used.format.sampleRate || juce::exactlyEqual ((double) *used.format.sampleRate, inputSampleRate))
        && used.format.bits == OutputFormat::Bits::likeInput;
}

// The input is the row's own subject; another file at fault is named.
void failedRender (Row& row, const FileRenderer::Outcome& outcome, const juce::String& why)
{
    row.subject = outcome.subject == PathBytes::toDisplay (row.input) ? juce::String() : outcome.subject;
    row.action = Action::failed;
    row.reason = why + outcome.cause;
}

// Aimed at its own loudness: the ceiling held, nothing raised. Silence has none to keep.
void aimAtOwnLoudness (RenderSettings& used, double inputLufs)
{
    used.delivery.targetLufs = std::isfinite (inputLufs) ? std::optional<double> (inputLufs) : std::nullopt;

    if (! used.delivery.targetLufs && ! used.delivery.ceilingDb && ! used.delivery.windows.any())
        used.delivery.fixedGainDb = 0.0f;
}
} // namespace

LibraryRun::LibraryRun (Settings settingsIn)
    : settings (std::move (settingsIn)), decodedBudget (std::make_shared<DecodedAudioBudget> (settings.decodedInMemoryBytes))
{
}

RenderSettings LibraryRun::settingsFor (const Deliverable& deliverable, const std::string& output)
{
    auto render = deliverable.render;

    if (deliverable.formatFor)
        render.format = deliverable.formatFor (output);

    return render;
}

juce::String LibraryRun::fingerprintOf (const RenderSettings& render, const FileChecker::Rule& check) const
{
    const auto& rule = render.delivery;
    const auto& format = render.format;
    const auto& limiter = settings.limiter;
    juce::StringArray parts;
    parts.add ("corvane-render " + settings.version);
    parts.add ("target " + optionalText (rule.targetLufs) + " ceiling " + optionalText (rule.ceilingDb) + " gain " + optionalText (rule.fixedGainDb)
               + " short-term " + optionalText (rule.windows.maxShortTermLufs) + " momentary " + optionalText (rule.windows.maxMomentaryLufs)
               + " fixed ceiling " + optionalText (rule.fixedCeilingDb) + " acx " + juce::String ((int) render.acxLevels)
               + " engine " + juce::String ((int) render.engine));
    parts.add ("format " + juce::String ((int) format.container) + " bits " + juce::String ((int) format.bits) + " dither " + juce::String ((int) format.dither)
               + " rate " + (format.sampleRate ? juce::String (*format.sampleRate) : juce::String ("input")) + " bitrate " + juce::String (format.bitrateKbps)
               + " quality " + juce::String (format.mp3VbrQuality) + " codec " + juce::String ((int) format.audioCodec));
    parts.add ("block " + juce::String (render.blockSize) + " tags " + juce::String ((int) render.keepTags)
               + " replaygain " + juce::String ((int) render.replayGain));
    parts.add ("threshold " + optionalText (limiter.threshold) + " release " + optionalText (limiter.release) + " makeup " + optionalText (limiter.makeup)
               + " mix " + optionalText (limiter.mix) + " link " + (limiter.link ? juce::String ((int) *limiter.link) : juce::String ("none"))
               + " state " + (limiter.state ? juce::String::toHexString (juce::String::toHexString (limiter.state->getData(), (int) limiter.state->getSize(), 0)
                                                                          .hashCode64())
                                                  + "/" + juce::String ((juce::int64) limiter.state->getSize())
                                            : juce::String ("none")));

    // What passes as it is depends on the check too.
    if (settings.onlyFailing || settings.lowerOnly)
        parts.add ("only failing " + juce::String ((int) settings.onlyFailing) + " lower only " + juce::String ((int) settings.lowerOnly)
                   + " tolerance " + juce::String (check.toleranceLu, 4));

    return parts.joinIntoString ("; ");
}

std::string LibraryRun::outputFor (const Item& item, const Deliverable& deliverable)
{
    if (! item.output.empty())
        return item.output;

    if (deliverable.folder.empty())
        return {};

    const auto kept = staysUnder (item.input) ? item.input : PathBytes::fileNameOf (item.input);
    const auto folder = PathBytes::folderOf (kept);
    const auto extension = deliverable.extensionFor ? deliverable.extensionFor (item.input) : deliverable.extension;
    const auto name = PathBytes::withoutExtension (PathBytes::fileNameOf (kept)) + extension;
    return PathBytes::join (folder == "." ? deliverable.folder : PathBytes::join (deliverable.folder, folder), name);
}

void LibraryRun::run (const std::vector<Item>& items, const LibraryShard& shard, const std::atomic<bool>& cancel, const ItemDone& done) const
{
    // Named over the whole manifest, so that a clash reads the same in every shard.
    const auto numDeliverables = settings.deliverables.size();
    std::vector<std::vector<std::string>> outputs (items.size(), std::vector<std::string> (numDeliverables));
    std::map<std::string, size_t> itemByOutput;
    std::vector<std::map<size_t, juce::String>> clashes (items.size());

    for (size_t i = 0; i < items.size(); ++i)
    {
        for (size_t d = 0; d < numDeliverables; ++d)
        {
            outputs[i][d] = outputFor (items[i], settings.deliverables[d]);

            if (outputs[i][d].empty())
                clashes[i][d] = "no output: give --out-dir, or an output on its line";
            else if (const auto [other, added] = itemByOutput.emplace (outputs[i][d], i); ! added)
                clashes[i][d] = "would be written to " + PathBytes::toDisplay (outputs[i][d]) + ", as "
                              + PathBytes::toDisplay (items[other->second].input) + " is";
        }
    }

    std::vector<size_t> mine;

    for (size_t i = 0; i < items.size(); ++i)
        if (shard.contains (i))
            mine.push_back (i);

    std::atomic<size_t> next { 0 };
    std::mutex doneLock;
    const auto report = [&] (const std::vector<Made>& made)
    {
        std::vector<Row> rows;

        for (const auto& deliverable : made)
            rows.push_back (deliverable.row);

        const std::lock_guard<std::mutex> held (doneLock);
        done (rows);
    };

    // Copies and renders are put in place by the publisher's thread, whose waits for the disk
    // then hold up no check; a few inputs' outputs wait for it at most.
    OutputPublisher publisher ((size_t) juce::jmax (1, settings.threads) * 4);

    const auto work = [&]
    {
        for (auto n = next++; n < mine.size() && ! cancel.load(); n = next++)
        {
            const auto i = mine[n];
            auto made = outputs[i];

            // A clash is not made at all: the output is the other input's.
            for (const auto& clash : clashes[i])
                made[clash.first].clear();

            auto item = std::make_shared<std::vector<Made>> (runItem (items[i], made, cancel));

            for (const auto& [d, cause] : clashes[i])
            {
                auto& row = (*item)[d].row;
                row.output = outputs[i][d];
                row.action = Action::failed;
                row.reason = cause;
            }

            // A render stopped part-way is not an outcome: its rerun makes it.
            if (cancel.load())
                return;

            if (std::none_of (item->begin(), item->end(), [] (const Made& deliverable) { return deliverable.publish != nullptr; }))
            {
                report (*item);
                continue;
            }

            // Stopped before it was put in place, an output is dropped with its temporary.
            publisher.add ([item, &report, &cancel]
            {
                if (cancel.load())
                    return;

                for (auto& deliverable : *item)
                    if (deliverable.publish != nullptr)
                        deliverable.publish (deliverable.row);

                report (*item);
            });
        }
    };

    std::vector<std::thread> threads;

    for (int t = 1; t < juce::jmin (settings.threads, (int) mine.size()); ++t)
        threads.emplace_back (work);

    work();

    for (auto& thread : threads)
        thread.join();

    publisher.finish();
    syncFolders();
}

// Once for the run, not once a copy: every rename in place before the report says it is.
void LibraryRun::syncFolders() const
{
    const std::lock_guard<std::mutex> held (foldersLock);

    for (const auto& entry : staleByFolder)
    {
        if (const auto folder = ::open (entry.first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0)
        {
            ::fsync (folder);
            ::close (folder);
        }
    }
}

std::vector<LibraryRun::Made> LibraryRun::runItem (const Item& item, const std::vector<std::string>& outputs,
                                                   const std::atomic<bool>& cancel) const
{
    const auto numDeliverables = settings.deliverables.size();
    std::vector<Made> made (numDeliverables);
    std::vector<size_t> pending;
    struct stat inputInfo {};
    const auto inputKnown = ::stat (item.input.c_str(), &inputInfo) == 0;

    for (size_t d = 0; d < numDeliverables; ++d)
    {
        made[d].row.input = item.input;
        made[d].row.output = outputs[d];
        made[d].row.deliverable = settings.deliverables[d].name;

        if (outputs[d].empty())
            continue; // a clash, set by the caller

        struct stat outputInfo {};
        const auto record = inputKnown && ::stat (outputs[d].c_str(), &outputInfo) == 0 ? ResumeRecord::read (outputs[d]) : std::nullopt;

        const auto& deliverable = settings.deliverables[d];

        if (record && record->describes (inputInfo, outputInfo, fingerprintOf (settingsFor (deliverable, outputs[d]), deliverable.check)))
        {
            made[d].row.action = Action::skipped;
            made[d].row.reason = juce::String (LibraryReport::nameOf (record->action)) + " before, from this input with these settings";
            made[d].row.in = record->in;
            made[d].row.out = record->out;
            continue;
        }

        pending.push_back (d);
    }

    if (pending.empty())
        return made;

    // Measured once for every deliverable: the check costs a read, a render several. For several
    // renders the samples read are kept (in memory while the run's budget lasts, else spooled to
    // disk), so that none decodes the input again.
    std::optional<FileChecker::Verdict> analysis;
    std::shared_ptr<const DecodedAudio> decoded;
    const auto measuring = settings.onlyFailing || settings.lowerOnly;

    if (measuring || pending.size() > 1)
    {
        FileChecker checker (measuring ? analysisRule() : FileChecker::Rule {});

        if (pending.size() > 1)
            checker.keepDecoded (decodedBudget);

        auto verdict = checker.check ({ item.input, {}, PathBytes::toDisplay (item.input), {} }, cancel, {});

        if (! verdict.measured)
        {
            for (const auto d : pending)
                made[d].row.reason = verdict.cause;

            return made;
        }

        decoded = std::move (verdict.decoded);

        if (measuring)
            analysis = std::move (verdict);
    }

    for (const auto d : pending)
    {
        if (cancel.load())
            break;

        made[d] = deliver (item, outputs[d], settings.deliverables[d], analysis ? &*analysis : nullptr, decoded, cancel);
    }

    return made;
}

FileChecker::Rule LibraryRun::analysisRule() const
{
    FileChecker::Rule rule;

    for (const auto& deliverable : settings.deliverables)
    {
        const auto& check = deliverable.check;
        rule.targetLufs = rule.targetLufs ? rule.targetLufs : check.targetLufs;
        rule.maxTruePeakDb = rule.maxTruePeakDb ? rule.maxTruePeakDb : check.maxTruePeakDb;
        rule.maxShortTermLufs = rule.maxShortTermLufs ? rule.maxShortTermLufs : check.maxShortTermLufs;
        rule.maxMomentaryLufs = rule.maxMomentaryLufs ? rule.maxMomentaryLufs : check.maxMomentaryLufs;
        rule.acx = rule.acx || check.acx;
    }

    // The integrated loudness is what lower-only needs, with or without a target.
    if (! rule.needsLoudness())
        rule.targetLufs = -23.0;

    return rule;
}

LibraryRun::Made LibraryRun::deliver (const Item& item, const std::string& output, const Deliverable& deliverable,
                                      const FileChecker::Verdict* analysis, const std::shared_ptr<const DecodedAudio>& decoded,
                                      const std::atomic<bool>& cancel) const
{
    const auto started = juce::Time::getMillisecondCounterHiRes();
    Row row;
    row.input = item.input;
    row.output = output;
    row.deliverable = deliverable.name;
    juce::String why;

    removeStaleTemporaries (output);
    removeStaleTemporaries (ResumeRecord::pathFor (output));

    auto made = [&]
    {
        if (! makeFolderFor (output, row.subject, why))
        {
            row.action = Action::failed;
            row.reason = why;
            return Made { row, {} };
        }

        auto used = settingsFor (deliverable, output);

        if (analysis != nullptr)
            if (auto copied = judgeMeasured (item, output, deliverable, *analysis, used, row, why))
                return std::move (*copied);

        return render (item, output, deliverable, analysis, decoded, used, row, why, cancel);
    }();

    made.row.seconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return made;
}

// Rendered and tagged here; put in place, and the row completed, by the publisher.
LibraryRun::Made LibraryRun::render (const Item& item, const std::string& output, const Deliverable& deliverable,
                                     const FileChecker::Verdict* analysis, const std::shared_ptr<const DecodedAudio>& decoded,
                                     const RenderSettings& used, Row row, const juce::String& why, const std::atomic<bool>& cancel) const
{
    // The check's figures of the input stand for the render's own measuring of it.
    FileRenderer::Job job { item.input, output, PathBytes::toDisplay (item.input), PathBytes::toDisplay (output) };
    job.inputFigures = analysis != nullptr ? std::optional<LoudnessMeter::Figures> (analysis->loudness) : std::nullopt;
    job.decoded = decoded;
    auto held = std::make_shared<FileRenderer::Held> (FileRenderer (used, settings.limiter).renderHeld (job, cancel, {}));

    if (! held->writeTags())
    {
        failedRender (row, held->outcome(), why);
        return { row, {} };
    }

    held->commitLater();
    row.action = Action::delivered;

    return { row, [this, held, item, output, &deliverable, why, measured = analysis != nullptr] (Row& published)
    {
        const auto outcome = held->commit();

        if (! outcome.ok)
            return failedRender (published, outcome, why);

        if (! measured)
            published.in = outcome.stats.inputLoudness;

        published.out = outcome.stats.outputLoudness;
        published.reason = why + juce::String ("made ") + (outcome.measuredDecoded ? "and read back decoded" : "and measured as written");

        for (const auto& warning : outcome.warnings)
            published.reason << "; " << warning;

        record (item, output, deliverable, published);
    } };
}

std::optional<LibraryRun::Made> LibraryRun::judgeMeasured (const Item& item, const std::string& output, const Deliverable& deliverable,
                                                           const FileChecker::Verdict& analysis, RenderSettings& used, Row& row,
                                                           juce::String& why) const
{
    auto verdict = analysis;
    verdict.findings.clear();
    auto rule = deliverable.check;
    const auto inputLufs = verdict.loudness.integratedLufs;
    const auto quieter = settings.lowerOnly && rule.targetLufs && ! (inputLufs >= *rule.targetLufs);

    // Quieter than the target, lower-only holds the ceiling and the windows, not the loudness.
    if (quieter)
        rule.targetLufs.reset();

    // ACX's figures, measured for another deliverable, are not this one's rule.
    if (! rule.acx)
        verdict.acx.reset();

    FileChecker (rule).judge (verdict);
    row.in = verdict.loudness;

    if (settings.onlyFailing && verdict.passed())
    {
        if (keepsFormat (item.input, output, used, verdict.sampleRate))
            return copyAsItIs (item, output, deliverable, verdict);

        why = "passes as it is, but not in its format; ";
    }
    else if (settings.onlyFailing)
    {
        why = "fails: " + CheckFinding::reasonsOf (verdict.findings, false) + "; ";
    }

    if (quieter)
    {
        aimAtOwnLoudness (used, inputLufs);
        why << "quieter than the target, not raised; ";
    }

    return std::nullopt;
}

// Copied here, its write-back started; synced, put in place and recorded by the publisher.
LibraryRun::Made LibraryRun::copyAsItIs (const Item& item, const std::string& output, const Deliverable& deliverable,
                                         const FileChecker::Verdict& verdict) const
{
    Row row { item.input, output, deliverable.name, Action::failed, {}, {}, verdict.loudness, verdict.loudness };
    const auto fail = [&] (const juce::String& subject, const juce::String& cause)
    {
        row.subject = subject == PathBytes::toDisplay (item.input) ? juce::String() : subject;
        row.reason = cause;
        return Made { row, {} };
    };

    struct stat inputInfo {}, outputInfo {};

    if (::stat (item.input.c_str(), &inputInfo) != 0)
        return fail (PathBytes::toDisplay (item.input), std::strerror (errno));

    // The output is the input itself (its own line, or a folder of the same format): left alone.
    if (::stat (output.c_str(), &outputInfo) == 0 && outputInfo.st_dev == inputInfo.st_dev && outputInfo.st_ino == inputInfo.st_ino)
    {
        row.action = Action::passed;
        row.reason = "passes as it is, left alone: " + CheckFinding::reasonsOf (verdict.findings, true);
        record (item, output, deliverable, row);
        return { row, {} };
    }

    const auto descriptor = ::open (item.input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);

    if (descriptor < 0)
        return fail (PathBytes::toDisplay (item.input), "cannot be opened: " + juce::String (std::strerror (errno)));

    auto file = std::make_shared<AtomicOutputFile> (output, true);
    // The folder is synced once at the end of the run; until then a lost rename is only a copy made again.
    file->leaveFolderUnsynced();
    auto result = file->open();
    juce::String readError;

    if (result.wasOk() && ! file->copyFrom (descriptor, readError))
        result = juce::Result::fail (readError.isNotEmpty() ? "cannot be read: " + readError : "cannot be written: " + file->getWriteError());

    ::close (descriptor);

    if (result.failed())
    {
        file->discard();
        return fail (readError.isNotEmpty() ? PathBytes::toDisplay (item.input) : PathBytes::toDisplay (output), result.getErrorMessage());
    }

    file->startWriteBack();
    row.action = Action::passed;
    row.reason = "passes as it is, copied bit for bit: " + CheckFinding::reasonsOf (verdict.findings, true);

    return { row, [this, file, item, output, &deliverable] (Row& published)
    {
        if (const auto committed = file->commit(); committed.failed())
        {
            published.action = Action::failed;
            published.subject = PathBytes::toDisplay (output);
            published.reason = committed.getErrorMessage();
            return;
        }

        record (item, output, deliverable, published);
    } };
}

void LibraryRun::record (const Item& item, const std::string& output, const Deliverable& deliverable, Row& row) const
{
    struct stat inputInfo {}, outputInfo {};
    ResumeRecord record;
    record.settings = fingerprintOf (settingsFor (deliverable, output), deliverable.check);
    record.action = row.action;
    record.in = row.in;
    record.out = row.out;

    if (::stat (item.input.c_str(), &inputInfo) != 0 || ::stat (output.c_str(), &outputInfo) != 0)
        return;

    record.stamp (inputInfo, outputInfo);

    // Without its record an output is only made again by a rerun; this one is complete.
    if (const auto written = record.write (output); written.failed())
        row.reason << "; no record for a rerun: " << written.getErrorMessage();
}

void LibraryRun::removeStaleTemporaries (const std::string& output) const
{
    const auto folder = PathBytes::folderOf (output);
    const auto name = PathBytes::fileNameOf (output);
    const std::lock_guard<std::mutex> held (foldersLock);
    auto found = staleByFolder.find (folder);

    // Read once: what a killed run left is there before this run starts writing.
    if (found == staleByFolder.end())
    {
        std::set<std::string> names;

        if (auto* directory = ::opendir (folder.c_str()))
        {
            while (const auto* entry = ::readdir (directory))
                if (std::strstr (entry->d_name, ".tmp-") != nullptr)
                    names.insert (entry->d_name);

            ::closedir (directory);
        }

        found = staleByFolder.emplace (folder, std::move (names)).first;
    }

    auto& names = found->second;

    for (auto stale = names.lower_bound (name); stale != names.end() && stale->compare (0, name.size(), name) == 0;)
    {
        if (AtomicOutputFile::isTemporaryOf (*stale, name))
        {
            ::unlink (PathBytes::join (folder, *stale).c_str());
            stale = names.erase (stale);
        }
        else
        {
            ++stale;
        }
    }
}

bool LibraryRun::makeFolderFor (const std::string& output, juce::String& subject, juce::String& cause) const
{
    const auto folder = PathBytes::folderOf (output);

    for (size_t at = folder.find ('/', 1);; at = folder.find ('/', at + 1))
    {
        const auto part = folder.substr (0, at);

        if (::mkdir (part.c_str(), 0777) != 0 && errno != EEXIST)
        {
            subject = PathBytes::toDisplay (part);
            cause = "cannot be made: " + juce::String (std::strerror (errno));
            return false;
        }

        if (at == std::string::npos)
            return true;
    }
}
