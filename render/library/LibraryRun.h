#pragma once

#include "render/FileChecker.h"
#include "render/FileRenderer.h"
#include "render/library/LibraryReport.h"
#include "render/library/LibraryShard.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>

/** A run over a library: every input of a manifest made into each deliverable, with nothing done
    twice. An output already made from the same input with the same settings (its ResumeRecord says
    so) is skipped; with onlyFailing an input is measured first, once for all deliverables, and
    one that keeps a deliverable's rule is copied into it bit for bit, tags and all, not rendered;
    with lowerOnly an input quieter than a target keeps its loudness and only has its ceiling held.
    Each output appears whole (AtomicOutputFile), its record after it, so a run stopped at any
    point, by SIGKILL too, leaves complete outputs, and its rerun makes the rest. Copies and renders
    are put in place by an OutputPublisher, its data synced before the rename there, while the next
    inputs are checked and rendered; an input is reported once its outputs are in place. */
class LibraryRun
{
public:
    struct Deliverable
    {
        juce::String name;      // for the report, with several ("streaming.flac"); else empty
        RenderSettings render;  // its rule and format
        FileChecker::Rule check; // what a passing input keeps
        std::string folder;     // where outputs are named; empty: the manifest names each output
        std::string extension;  // the format's, ".flac"
        std::function<std::string (const std::string& input)> extensionFor; // if set, each output's, from its input's name
        std::function<OutputFormat (const std::string& output)> formatFor; // if set, the format follows each output's name
    };

    struct Settings
    {
        std::vector<Deliverable> deliverables;
        LimiterSettings limiter;
        bool onlyFailing = false; // check first; render only what fails the rule
        bool lowerOnly = false;   // never raise a quieter input to the target
        int threads = 1;          // inputs at once
        size_t decodedInMemoryBytes = DecodedAudio::defaultMaxBytes; // kept for several deliverables, by all threads together; more is spooled
        juce::String version;     // the program's: a new one makes every output again
    };

    struct Item
    {
        std::string input;
        std::string output; // from the manifest; empty: named under each deliverable's folder
    };

    /** Called once an input is done with, with a row per deliverable; from the run's threads, one at a time. */
    using ItemDone = std::function<void (const std::vector<LibraryReport::Row>& rows)>;

    explicit LibraryRun (Settings settings);

    /** Every item of the shard, `threads` at once, until cancelled. The outputs are named over the
        whole manifest, so that every shard sees the same names and the same clashes. */
    void run (const std::vector<Item>& items, const LibraryShard& shard, const std::atomic<bool>& cancel, const ItemDone& done) const;

    /** The output of an item for a deliverable: the manifest's, or a relative input's path kept
        under the folder (an absolute one, or one through "..", its file name only), with the
        deliverable's extension. */
    static std::string outputFor (const Item& item, const Deliverable& deliverable);

    /** How a deliverable's output is rendered: its settings, the format from the output's name where it follows it. */
    static RenderSettings settingsFor (const Deliverable& deliverable, const std::string& output);

    /** Everything an output depends on besides its input, as text: two outputs made with the same
        are the same. */
    juce::String fingerprintOf (const RenderSettings& render, const FileChecker::Rule& check) const;

private:
    /** A deliverable's row, and what puts its output in place where that is left to the publisher
        (OutputPublisher), which then completes the row; none where the row is final. */
    struct Made
    {
        LibraryReport::Row row;
        std::function<void (LibraryReport::Row&)> publish;
    };

    std::vector<Made> runItem (const Item& item, const std::vector<std::string>& outputs, const std::atomic<bool>& cancel) const;
    Made deliver (const Item& item, const std::string& output, const Deliverable& deliverable, const FileChecker::Verdict* analysis,
                  const std::shared_ptr<const DecodedAudio>& decoded, const std::atomic<bool>& cancel) const;
    /** An input measured first, judged by the deliverable's rule: its copy where it keeps the rule
        as it is; otherwise none, with `used` aimed as lower-only asks and `why` saying what was decided. */
    std::optional<Made> judgeMeasured (const Item& item, const std::string& output, const Deliverable& deliverable,
                                       const FileChecker::Verdict& analysis, RenderSettings& used, LibraryReport::Row& row,
                                       juce::String& why) const;
    Made copyAsItIs (const Item& item, const std::string& output, const Deliverable& deliverable,
                     const FileChecker::Verdict& analysis) const;
    Made render (const Item& item, const std::string& output, const Deliverable& deliverable, const FileChecker::Verdict* analysis,
                 const std::shared_ptr<const DecodedAudio>& decoded, const RenderSettings& used, LibraryReport::Row row,
                 const juce::String& why, const std::atomic<bool>& cancel) const;
    void record (const Item& item, const std::string& output, const Deliverable& deliverable, LibraryReport::Row& row) const;
    void removeStaleTemporaries (const std::string& output) const;
    void syncFolders() const;
    bool makeFolderFor (const std::string& output, juce::String& subject, juce::String& cause) const;
    FileChecker::Rule analysisRule() const;

    const Settings settings;
    const std::shared_ptr<DecodedAudioBudget> decodedBudget;

    // The temporaries a killed run left, by folder: read once per folder, removed as their outputs
    // are made. Every folder written into is here, synced at the end.
    mutable std::mutex foldersLock;
    mutable std::map<std::string, std::set<std::string>> staleByFolder;
};
