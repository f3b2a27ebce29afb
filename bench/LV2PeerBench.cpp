// Runs the engine benchmark's two signals through Corvane's LV2 build and its peer limiters, in one
// process and with one host, and reports CPU time per second of audio as ratios to Corvane.
//
// lilv's own lv2bench and lv2apply cannot load JUCE plug-ins: JUCE's LV2 wrapper requires the options
// feature with the block lengths and has an atom control port. This host provides what any of the
// three needs: urid map/unmap, options, bounded block lengths, every port connected.
//
// Usage: CorvaneLV2PeerBench <Corvane.lv2 bundle folder> [--rounds N] [--seconds S] [--blocks 128,512]

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/resize-port/resize-port.h>
#include <lv2/urid/urid.h>

#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int numFrames = 48000;

enum class Level { below, above };

const char* nameOf (Level level) { return level == Level::below ? "below" : "above"; }

// juce::Random's generator, so that the signals equal the engine benchmark's sample for sample.
class JuceRandom
{
public:
    explicit JuceRandom (int64_t seedValue) : seed (seedValue) {}

    float nextFloat()
    {
        seed = (int64_t) ((((uint64_t) seed) * 0x5deece66dULL + 11) & 0xffffffffffffULL);
        const auto result = (float) (uint32_t) (int) (seed >> 16) / ((float) UINT32_MAX + 1.0f);
        return std::min (result, 1.0f - std::numeric_limits<float>::epsilon());
    }

private:
    int64_t seed;
};

using Stereo = std::array<std::vector<float>, 2>;

// Two tones and a little noise, peaking at -12 dBFS (under a -6 dB threshold) or at +3 dBFS.
Stereo makeSignal (Level level)
{
    Stereo buffer { std::vector<float> (numFrames), std::vector<float> (numFrames) };
    JuceRandom random (42);
    const auto peak = level == Level::below ? 0.25f : 1.4f;
    constexpr auto twoPi = 2.0 * 3.141592653589793238;

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < numFrames; ++i)
        {
            const auto t = twoPi * i / sampleRate;
            const auto tones = 0.6 * std::sin ((channel == 0 ? 220.0 : 331.0) * t) + 0.3 * std::sin (1250.0 * t);
            buffer[(size_t) channel][(size_t) i] = peak * (float) (tones + 0.1 * (random.nextFloat() * 2.0f - 1.0f));
        }

    return buffer;
}

class UridMap
{
public:
    UridMap()
    {
        mapFeatureData = { this, [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<UridMap*> (h)->map (uri); } };
        unmapFeatureData = { this, [] (LV2_URID_Unmap_Handle h, LV2_URID urid) { return static_cast<UridMap*> (h)->unmap (urid); } };
    }

    LV2_URID map (const char* uri)
    {
        const auto [it, added] = ids.try_emplace (uri, (LV2_URID) (uris.size() + 1));
        if (added)
            uris.push_back (std::make_unique<std::string> (uri));
        return it->second;
    }

    const char* unmap (LV2_URID urid) const { return urid >= 1 && urid <= uris.size() ? uris[urid - 1]->c_str() : nullptr; }

    LV2_URID_Map mapFeatureData;
    LV2_URID_Unmap unmapFeatureData;

private:
    std::unordered_map<std::string, LV2_URID> ids;
    std::vector<std::unique_ptr<std::string>> uris; // stable c_str() for unmap
};

struct PeerSpec
{
    std::string label, uri;
    std::vector<std::pair<std::string, float>> settings; // control port symbol, value
};

// Owns a lilv node and frees it when it goes.
struct Node
{
    explicit Node (LilvNode* n) : node (n) {}
    ~Node() { lilv_node_free (node); }
    Node (const Node&) = delete;
    Node& operator= (const Node&) = delete;
    LilvNode* node;
};

struct World
{
    LilvWorld* world = lilv_world_new();
    ~World()
    {
        nodes.clear(); // nodes belong to the world's node table: free them while it is still there
        lilv_world_free (world);
    }
    LilvNode* uri (const char* text) { return nodes.emplace_back (std::make_unique<Node> (lilv_new_uri (world, text)))->node; }
    std::vector<std::unique_ptr<Node>> nodes;
};

// One instantiated, activated plug-in with every port connected to a buffer of its own.
class HostedPlugin
{
public:
    HostedPlugin (World& w, const LilvPlugin* plugin, const PeerSpec& spec, UridMap& urids, int maxBlock)
        : blockLimit (maxBlock)
    {
        auto* audioClass = w.uri (LV2_CORE__AudioPort);
        auto* controlClass = w.uri (LV2_CORE__ControlPort);
        auto* atomClass = w.uri (LV2_ATOM__AtomPort);
        auto* inputClass = w.uri (LV2_CORE__InputPort);
        auto* optionalProperty = w.uri (LV2_CORE__connectionOptional);
        auto* minimumSize = w.uri (LV2_RESIZE_PORT__minimumSize);

        const auto atomInt = urids.map (LV2_ATOM__Int), atomFloat = urids.map (LV2_ATOM__Float);
        sequenceType = urids.map (LV2_ATOM__Sequence);
        chunkType = urids.map (LV2_ATOM__Chunk);

        // JUCE's wrapper takes its maximum block from the options; all three read the sample rate there too.
        blockLengths = { 1, maxBlock, maxBlock, 8192 };
        rate = (float) sampleRate;
        auto option = [&] (const char* key, LV2_URID type, const void* value, uint32_t size)
        { options.push_back ({ LV2_OPTIONS_INSTANCE, 0, urids.map (key), size, type, value }); };
        option (LV2_BUF_SIZE__minBlockLength, atomInt, &blockLengths[0], sizeof (int32_t));
        option (LV2_BUF_SIZE__maxBlockLength, atomInt, &blockLengths[1], sizeof (int32_t));
        option (LV2_BUF_SIZE__nominalBlockLength, atomInt, &blockLengths[2], sizeof (int32_t));
        option (LV2_BUF_SIZE__sequenceSize, atomInt, &blockLengths[3], sizeof (int32_t));
        option (LV2_PARAMETERS__sampleRate, atomFloat, &rate, sizeof (float));
        options.push_back ({ LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr });

        featureData = { { LV2_URID__map, &urids.mapFeatureData },
                        { LV2_URID__unmap, &urids.unmapFeatureData },
                        { LV2_OPTIONS__options, options.data() },
                        { LV2_BUF_SIZE__boundedBlockLength, nullptr } };
        for (auto& f : featureData)
            features.push_back (&f);
        features.push_back (nullptr);

        instance = lilv_plugin_instantiate (plugin, sampleRate, features.data());
        if (instance == nullptr)
            throw std::runtime_error (spec.label + " refused to instantiate");

        const auto numPorts = lilv_plugin_get_num_ports (plugin);
        controls.assign (numPorts, 0.0f);
        std::map<std::string, float> wanted (spec.settings.begin(), spec.settings.end());

        for (uint32_t index = 0; index < numPorts; ++index)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, index);
            const std::string symbol = lilv_node_as_string (lilv_port_get_symbol (plugin, port));
            const bool isInput = lilv_port_is_a (plugin, port, inputClass);

            if (lilv_port_is_a (plugin, port, audioClass))
            {
                (isInput ? audioInputs : audioOutputs).push_back (index);
            }
            else if (lilv_port_is_a (plugin, port, controlClass))
            {
                LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
                lilv_port_get_range (plugin, port, &def, &min, &max);
                controls[index] = def != nullptr ? lilv_node_as_float (def) : min != nullptr ? lilv_node_as_float (min) : 0.0f;
                lilv_node_free (def);
                lilv_node_free (min);
                lilv_node_free (max);

                if (const auto it = wanted.find (symbol); isInput && it != wanted.end())
                {
                    controls[index] = it->second;
                    wanted.erase (it);
                }

                lilv_instance_connect_port (instance, index, &controls[index]);
            }
            else if (lilv_port_is_a (plugin, port, atomClass))
            {
                size_t capacity = 8192;
                if (auto* sizes = lilv_port_get_value (plugin, port, minimumSize))
                {
                    LILV_FOREACH (nodes, i, sizes)
                        capacity = std::max (capacity, (size_t) lilv_node_as_int (lilv_nodes_get (sizes, i)));
                    lilv_nodes_free (sizes);
                }

                auto& atomPort = atomPorts.emplace_back();
                atomPort.isInput = isInput;
                atomPort.storage.assign ((capacity + 7) / 8, 0); // 64-bit aligned, as atoms must be
                atomPort.capacity = atomPort.storage.size() * 8;
                lilv_instance_connect_port (instance, index, atomPort.storage.data());
            }
            else if (! lilv_port_has_property (plugin, port, optionalProperty))
            {
                throw std::runtime_error (spec.label + ": port " + symbol + " is of a kind this host does not offer");
            }
        }

        if (! wanted.empty())
            throw std::runtime_error (spec.label + " has no input control port " + wanted.begin()->first);
        if (audioInputs.size() != 2 || audioOutputs.size() != 2)
            throw std::runtime_error (spec.label + " is not a stereo plug-in");

        if (lilv_plugin_has_latency (plugin))
            latencyPort = lilv_plugin_get_latency_port_index (plugin);

        lilv_instance_activate (instance);
    }

    ~HostedPlugin()
    {
        lilv_instance_deactivate (instance);
        lilv_instance_free (instance);
    }

    HostedPlugin (const HostedPlugin&) = delete;
    HostedPlugin& operator= (const HostedPlugin&) = delete;

    // One block: an empty event sequence in, a whole buffer's room for events out, as a host does each cycle.
    void run (const Stereo& input, Stereo& output, int start, int length)
    {
        for (auto& atomPort : atomPorts)
        {
            auto* sequence = reinterpret_cast<LV2_Atom_Sequence*> (atomPort.storage.data());
            if (atomPort.isInput)
            {
                sequence->atom = { (uint32_t) sizeof (LV2_Atom_Sequence_Body), sequenceType };
                sequence->body = { 0, 0 };
            }
            else
            {
                sequence->atom = { (uint32_t) (atomPort.capacity - sizeof (LV2_Atom)), chunkType };
            }
        }

        for (size_t channel = 0; channel < 2; ++channel)
        {
            lilv_instance_connect_port (instance, audioInputs[channel], const_cast<float*> (input[channel].data() + start));
            lilv_instance_connect_port (instance, audioOutputs[channel], output[channel].data() + start);
        }

        lilv_instance_run (instance, (uint32_t) length);
    }

    void runSignal (const Stereo& input, Stereo& output)
    {
        for (int start = 0; start < numFrames; start += blockLimit)
            run (input, output, start, std::min (blockLimit, numFrames - start));
    }

    std::optional<float> latency() const
    {
        return latencyPort ? std::optional<float> (controls[*latencyPort]) : std::nullopt;
    }

private:
    struct AtomPort
    {
        bool isInput = false;
        std::vector<uint64_t> storage;
        size_t capacity = 0;
    };

    int blockLimit;
    LV2_URID sequenceType = 0, chunkType = 0;
    std::array<int32_t, 4> blockLengths {};
    float rate = 0.0f;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureData;
    std::vector<const LV2_Feature*> features;
    LilvInstance* instance = nullptr;
    std::vector<float> controls;
    std::vector<AtomPort> atomPorts;
    std::vector<uint32_t> audioInputs, audioOutputs;
    std::optional<uint32_t> latencyPort;
};

double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + (double) ts.tv_nsec * 1.0e-9;
}

// The value a fraction q of the way through the sorted values, interpolating between neighbours.
double quantile (std::vector<double> values, double q)
{
    std::sort (values.begin(), values.end());
    const auto position = q * (double) (values.size() - 1);
    const auto below = (size_t) position;
    const auto above = std::min (below + 1, values.size() - 1);
    return values[below] + (position - (double) below) * (values[above] - values[below]);
}

double median (const std::vector<double>& values) { return quantile (values, 0.5); }

std::string loadAverage()
{
    std::ifstream file ("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

float peakDb (const Stereo& buffer, int from)
{
    float peak = 0.0f;
    for (const auto& channel : buffer)
        for (size_t i = (size_t) from; i < channel.size(); ++i)
            peak = std::max (peak, std::abs (channel[i]));
    return 20.0f * std::log10 (std::max (peak, 1.0e-9f));
}

std::vector<int> parseBlocks (const std::string& text)
{
    std::vector<int> blocks;
    size_t pos = 0;
    while (pos < text.size())
    {
        const auto comma = text.find (',', pos);
        blocks.push_back (std::stoi (text.substr (pos, comma - pos)));
        pos = comma == std::string::npos ? text.size() : comma + 1;
    }
    return blocks;
}

struct Case
{
    size_t peer;
    int blockSize;
    Level level;
    std::unique_ptr<HostedPlugin> plugin;
    std::vector<double> cpuPerSecond; // CPU seconds per second of audio, one per round
    float outputPeakDb = 0.0f;
};
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf (stderr, "usage: %s <Corvane.lv2 bundle folder> [--rounds N] [--seconds S] [--blocks 32,128,512,2048]\n", argv[0]);
        return 2;
    }

    std::string bundlePath = argv[1];
    int rounds = 101, seconds = 1;
    std::vector<int> blockSizes { 32, 128, 512, 2048 };

    for (int i = 2; i + 1 < argc; i += 2)
    {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--rounds") rounds = std::stoi (value);
        else if (flag == "--seconds") seconds = std::stoi (value);
        else if (flag == "--blocks") blockSizes = parseBlocks (value);
        else { std::fprintf (stderr, "unknown option %s\n", flag.c_str()); return 2; }
    }

    // Comparable settings: a -6 dB ceiling, release as near 100 ms as each allows, no extra gain,
    // no oversampling or true-peak detection (Corvane has neither). Corvane's own defaults are these.
    const auto minus6dB = (float) std::pow (10.0, -6.0 / 20.0);
    const std::vector<PeerSpec> peers {
        { "Corvane", "urn:corvane:limiter", {} },
        { "x42-dpl", "http://gareus.org/oss/lv2/dpl#stereo",
          { { "threshold", -6.0f }, { "release", 0.1f }, { "gain", 0.0f }, { "truepeak", 0.0f } } },
        { "LSP Limiter", "http://lsp-plug.in/plugins/lv2/limiter_stereo",
          { { "th", minus6dB }, { "rt", 20.0f }, { "boost", 0.0f }, { "alr", 0.0f }, { "ovs", 0.0f }, { "dith", 0.0f } } },
    };

    // JUCE plug-ins open an X display when loaded (":0.0" when none is set), and exit the whole process
    // if that server goes away; this host shows no UI, so it gives them a display name that never opens.
    setenv ("DISPLAY", ":-1", 1);

    World world;
    lilv_world_load_all (world.world);
    if (bundlePath.back() != '/')
        bundlePath += '/';
    auto* bundleUri = lilv_new_file_uri (world.world, nullptr, bundlePath.c_str());
    lilv_world_load_bundle (world.world, bundleUri);

    const auto* allPlugins = lilv_world_get_all_plugins (world.world);
    std::vector<const LilvPlugin*> plugins;
    for (const auto& peer : peers)
    {
        const auto* plugin = lilv_plugins_get_by_uri (allPlugins, world.uri (peer.uri.c_str()));
        if (plugin == nullptr)
        {
            std::fprintf (stderr, "%s (%s) is not installed: run scripts/install-packages.sh\n", peer.label.c_str(), peer.uri.c_str());
            return 1;
        }
        plugins.push_back (plugin);
    }

    // A Corvane installed elsewhere on the LV2 path would otherwise be measured in place of this build.
    if (! lilv_node_equals (lilv_plugin_get_bundle_uri (plugins[0]), bundleUri))
    {
        std::fprintf (stderr, "lilv took Corvane from %s, not from %s: set LV2_PATH to leave other copies out\n",
                      lilv_node_as_uri (lilv_plugin_get_bundle_uri (plugins[0])), lilv_node_as_uri (bundleUri));
        return 1;
    }
    lilv_node_free (bundleUri);

    // Hosts run audio with denormals flushed; all three plug-ins then run on equal terms.
    _mm_setcsr (_mm_getcsr() | 0x8040);

    UridMap urids;
    const std::map<Level, Stereo> signals { { Level::below, makeSignal (Level::below) }, { Level::above, makeSignal (Level::above) } };
    Stereo output { std::vector<float> (numFrames), std::vector<float> (numFrames) };

    std::vector<Case> cases;
    for (const auto blockSize : blockSizes)
        for (const auto level : { Level::below, Level::above })
            for (size_t peer = 0; peer < peers.size(); ++peer)
            {
                auto plugin = std::make_unique<HostedPlugin> (world, plugins[peer], peers[peer], urids, blockSize);
                plugin->runSignal (signals.at (level), output); // warm-up, untimed
                cases.push_back ({ peer, blockSize, level, std::move (plugin), {}, 0.0f });
            }

    std::printf ("load average before: %s\n", loadAverage().c_str());

    // Every round runs every case once, in a fresh random order, so the machine's noise is shared out.
    std::mt19937 shuffler (1234);
    std::vector<size_t> order (cases.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;

    for (int round = 0; round < rounds; ++round)
    {
        std::shuffle (order.begin(), order.end(), shuffler);

        for (const auto index : order)
        {
            auto& c = cases[index];
            const auto& input = signals.at (c.level);
            const auto before = threadCpuSeconds();
            for (int s = 0; s < seconds; ++s)
                c.plugin->runSignal (input, output);
            c.cpuPerSecond.push_back ((threadCpuSeconds() - before) / seconds);

            // Past the first tenth of a second, lookahead delay and attack have settled.
            c.outputPeakDb = peakDb (output, numFrames / 10);
        }
    }

    std::printf ("load average after:  %s\n", loadAverage().c_str());
    std::printf ("\nCPU time per second of 48 kHz stereo audio (median of %d interleaved rounds of %d s each), ratio to Corvane\n",
                 rounds, seconds);
    std::printf ("%6s %6s", "block", "signal");
    for (const auto& peer : peers)
        std::printf (" | %12s %8s %7s", (peer.label + " ms").c_str(), "ratio", "peak dB");
    std::printf ("\n");

    for (size_t row = 0; row < cases.size(); row += peers.size())
    {
        const auto corvaneMedian = median (cases[row].cpuPerSecond);
        std::printf ("%6d %6s", cases[row].blockSize, nameOf (cases[row].level));
        for (size_t peer = 0; peer < peers.size(); ++peer)
        {
            const auto& c = cases[row + peer];
            const auto m = median (c.cpuPerSecond);
            std::printf (" | %12.3f %8.3f %7.2f", m * 1.0e3, m / corvaneMedian, c.outputPeakDb);
        }
        std::printf ("\n");
    }

    // How noisy the machine was: the widest interquartile range, relative to its median.
    double widestSpread = 0.0;
    for (const auto& c : cases)
        widestSpread = std::max (widestSpread, (quantile (c.cpuPerSecond, 0.75) - quantile (c.cpuPerSecond, 0.25)) / median (c.cpuPerSecond));
    std::printf ("widest interquartile range of any case: %.1f %% of its median\n", widestSpread * 100.0);

    std::printf ("\nReported latency (latency output port after the runs), in samples at 48 kHz:\n");
    for (size_t peer = 0; peer < peers.size(); ++peer)
    {
        std::printf ("%12s:", peers[peer].label.c_str());
        for (const auto& c : cases)
            if (c.peer == peer && c.level == Level::above)
            {
                const auto latency = c.plugin->latency();
                if (latency)
                    std::printf ("  block %d: %.0f", c.blockSize, *latency);
                else
                    std::printf ("  block %d: no latency port", c.blockSize);
            }
        std::printf ("\n");
    }

    return 0;
}
