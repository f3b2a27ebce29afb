// Helper for the end-to-end tests: plays a signal through running JACK clients and checks what comes
// back against CorvaneAudioProcessor's own output, reads and writes the standalone's settings file,
// and asks a window to close.
#include "processor/CorvaneAudioProcessor.h"
#include "TestSignals.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

// CloseWindow.cpp
int internWindowManagerAtoms();
int sendCloseRequest (unsigned long windowId);

namespace
{
int fail (const juce::String& message)
{
    std::fprintf (stderr, "%s\n", message.toRawUTF8());
    return 1;
}

juce::String option (const juce::StringArray& args, const juce::String& name, const juce::String& fallback = {})
{
    const auto index = args.indexOf (name);
    return index >= 0 && index + 1 < args.size() ? args[index + 1] : fallback;
}

juce::StringArray allOptions (const juce::StringArray& args, const juce::String& name)
{
    juce::StringArray values;

    for (int i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            values.add (args[i + 1]);

    return values;
}

// "id=value" pairs, in the parameters' own units, applied as a host would through normalised values.
bool applySettings (CorvaneAudioProcessor& processor, const juce::StringArray& settings)
{
    for (const auto& setting : settings)
    {
        auto* parameter = processor.apvts.getParameter (setting.upToFirstOccurrenceOf ("=", false, false));

        if (parameter == nullptr)
            return false;

        parameter->setValueNotifyingHost (parameter->convertTo0to1 (setting.fromFirstOccurrenceOf ("=", false, false).getFloatValue()));
    }

    // The processor saves its live tree, which takes parameter changes only when the message
    // thread's timer flushes them; no message loop runs here, so flush them now.
    processor.apvts.copyState();
    return true;
}

// Stereo test material with silence in front, so any start-up glide in either processor has settled.
juce::AudioBuffer<float> makeSignal (const juce::String& kind, double sampleRate)
{
    const auto lead = (int) (0.25 * sampleRate);
    const auto body = (int) (2.0 * sampleRate);
    juce::AudioBuffer<float> signal (2, lead + body);
    signal.clear();

    if (kind == "tone")
    {
        // 1 kHz, one second at -6 dBFS and one at +6 dBFS: both above the threshold, 12 dB apart.
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < body; ++i)
                signal.setSample (channel, lead + i, (i < body / 2 ? 0.5f : 2.0f)
                                                        * (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / sampleRate));
    }
    else
    {
        const auto bursts = testsignals::make (testsignals::Kind::burstsAcrossThreshold, 2, body, sampleRate);

        for (int channel = 0; channel < 2; ++channel)
            signal.copyFrom (channel, lead, bursts, channel, 0, body);
    }

    return signal;
}

int firstNonZero (const juce::AudioBuffer<float>& buffer)
{
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            if (! juce::exactlyEqual (buffer.getSample (channel, i), 0.0f))
                return i;

    return -1;
}

struct Level
{
    float peakDb, rmsDb;
};

Level levelOf (const juce::AudioBuffer<float>& buffer, int start, int length)
{
    float peak = 0.0f;
    double sumOfSquares = 0.0;

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
    {
        peak = juce::jmax (peak, buffer.getMagnitude (channel, start, length));

        for (int i = start; i < start + length; ++i)
            sumOfSquares += (double) buffer.getSample (channel, i) * buffer.getSample (channel, i);
    }

    const auto rms = (float) std::sqrt (sumOfSquares / (length * buffer.getNumChannels()));
    return { juce::Decibels::gainToDecibels (peak, -200.0f), juce::Decibels::gainToDecibels (rms, -200.0f) };
}

// Two clients, so that the graph runs player -> plug-in -> recorder in one cycle, with no loop.
struct JackRoundTrip
{
    const juce::AudioBuffer<float>& signal;
    juce::AudioBuffer<float> captured;
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    jack_port_t* outs[2] {};
    jack_port_t* ins[2] {};
    std::atomic<int> played { 0 }, recordedCount { 0 };
    std::atomic<bool> playing { false }, freewheeling { false };
    // A late cycle while the signal plays can misalign what the recorder hears, so the tests retry a
    // run that had one.
    std::atomic<int> xruns { 0 };
    // The recorder keeps only what comes once the signal has started, however long the set-up took.
    // To measure the graph's delay it counts every frame it is given, and both sides note that count
    // where they start: with the player before the recorder in each cycle, the two agree.
    std::atomic<int> recorderFrames { 0 }, recorderFramesAtPlayStart { -1 }, recorderFramesAtRecordStart { -1 };

    JackRoundTrip (const juce::AudioBuffer<float>& signalToPlay, int extraSamples)
        : signal (signalToPlay), captured (2, signalToPlay.getNumSamples() + extraSamples)
    {
        captured.clear();
    }

    ~JackRoundTrip()
    {
        for (auto* client : { player, recorder })
            if (client != nullptr)
            {
                jack_deactivate (client);
                jack_client_close (client);
            }
    }

    static int playCallback (jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<JackRoundTrip*> (arg);
        const auto start = self.played.load();
        const auto playing = self.playing.load(); // once, so a cycle is all signal or all silence

        for (int channel = 0; channel < 2; ++channel)
        {
            auto* out = static_cast<float*> (jack_port_get_buffer (self.outs[channel], frames));

            for (jack_nframes_t i = 0; i < frames; ++i)
            {
                const auto index = start + (int) i;
                out[i] = playing && index < self.signal.getNumSamples() ? self.signal.getSample (channel, index) : 0.0f;
            }
        }

        if (playing)
        {
            if (start == 0)
                self.recorderFramesAtPlayStart = self.recorderFrames.load();

            self.played = start + (int) frames;
        }

        return 0;
    }

    static int recordCallback (jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<JackRoundTrip*> (arg);

        const auto framesSoFar = self.recorderFrames.load();
        self.recorderFrames = framesSoFar + (int) frames;

        if (self.recorderFramesAtPlayStart.load() < 0)
            return 0;

        if (self.recorderFramesAtRecordStart.load() < 0)
            self.recorderFramesAtRecordStart = framesSoFar;

        const auto start = self.recordedCount.load();
        const auto count = juce::jmin ((int) frames, self.captured.getNumSamples() - start);

        for (int channel = 0; channel < 2 && count > 0; ++channel)
            self.captured.copyFrom (channel, start, static_cast<const float*> (jack_port_get_buffer (self.ins[channel], frames)), count);

        self.recordedCount = start + juce::jmax (0, count);
        return 0;
    }

    juce::String open (const juce::StringArray& playTo, const juce::StringArray& captureFrom)
    {
        player = jack_client_open ("corvane-player", JackNoStartServer, nullptr);
        recorder = jack_client_open ("corvane-recorder", JackNoStartServer, nullptr);

        if (player == nullptr || recorder == nullptr)
            return "No JACK server to connect to.";

        for (int channel = 0; channel < 2; ++channel)
        {
            outs[channel] = jack_port_register (player, ("out_" + juce::String (channel + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            ins[channel] = jack_port_register (recorder, ("in_" + juce::String (channel + 1)).toRawUTF8(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        }

        jack_set_process_callback (player, playCallback, this);
        jack_set_process_callback (recorder, recordCallback, this);
        jack_set_xrun_callback (player, [] (void* arg)
        {
            auto& self = *static_cast<JackRoundTrip*> (arg);

            if (self.playing)
                ++self.xruns;

            return 0;
        }, this);
        jack_set_freewheel_callback (player, [] (int starting, void* arg) { static_cast<JackRoundTrip*> (arg)->freewheeling = starting != 0; }, this);

        if (jack_activate (player) != 0 || jack_activate (recorder) != 0)
            return "Could not activate the JACK clients.";

        for (int channel = 0; channel < 2; ++channel)
        {
            if (jack_connect (player, jack_port_name (outs[channel]), playTo[channel].toRawUTF8()) != 0)
                return "Could not connect to " + playTo[channel];

            if (jack_connect (recorder, captureFrom[channel].toRawUTF8(), jack_port_name (ins[channel])) != 0)
                return "Could not connect from " + captureFrom[channel];
        }

        return {};
    }

    // The signal plays in JACK's freewheel mode, as for a bounce: each cycle waits for every client,
    // so a busy machine slows the run down instead of dropping cycles.
    bool run (double timeoutSeconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double> (timeoutSeconds);
        const auto waitFor = [&] (auto&& done)
        {
            while (! done())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;

                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }

            return true;
        };

        if (jack_set_freewheel (player, 1) != 0 || ! waitFor ([this] { return freewheeling.load(); }))
            return false;

        playing = true;
        const auto finished = waitFor ([this] { return played.load() >= signal.getNumSamples() && recordedCount.load() >= captured.getNumSamples(); });
        jack_set_freewheel (player, 0);
        return finished;
    }
};

// roundtrip --play A,B --capture C,D [--signal bursts|tone] [--set id=value]... [--exact]
int roundTrip (const juce::StringArray& args)
{
    const auto playTo = juce::StringArray::fromTokens (option (args, "--play"), ",", {});
    const auto captureFrom = juce::StringArray::fromTokens (option (args, "--capture"), ",", {});

    if (playTo.size() != 2 || captureFrom.size() != 2)
        return fail ("roundtrip needs two ports after --play and two after --capture.");

    auto* probe = jack_client_open ("corvane-probe", JackNoStartServer, nullptr);

    if (probe == nullptr)
        return fail ("No JACK server to connect to.");

    const auto sampleRate = (double) jack_get_sample_rate (probe);
    const auto blockSize = (int) jack_get_buffer_size (probe);
    jack_client_close (probe);

    const auto kind = option (args, "--signal", "bursts");
    const auto signal = makeSignal (kind, sampleRate);

    // The same processor, driven directly in the host's block size.
    CorvaneAudioProcessor reference;
    reference.prepareToPlay (sampleRate, blockSize);

    if (! applySettings (reference, allOptions (args, "--set")))
        return fail ("Unknown parameter in --set.");

    // The host runs whole blocks and plays silence after the signal, so the reference does too: a
    // short last block is not what the host ran.
    juce::AudioBuffer<float> expected (2, (signal.getNumSamples() + blockSize - 1) / blockSize * blockSize);
    expected.clear();

    for (int channel = 0; channel < 2; ++channel)
        expected.copyFrom (channel, 0, signal, channel, 0, signal.getNumSamples());

    juce::MidiBuffer midi;

    for (int start = 0; start < expected.getNumSamples(); start += blockSize)
    {
        juce::AudioBuffer<float> block (expected.getArrayOfWritePointers(), 2, start, juce::jmin (blockSize, expected.getNumSamples() - start));
        reference.processBlock (block, midi);
    }

    // There is room for a delay of up to two seconds.
    JackRoundTrip trip (signal, 2 * (int) sampleRate);

    if (const auto error = trip.open (playTo, captureFrom); error.isNotEmpty())
        return fail (error);

    if (! trip.run (30.0))
        return fail ("The JACK graph did not run: " + juce::String (trip.recordedCount.load()) + " samples came back in 30 s.");

    const auto capturedStart = firstNonZero (trip.captured);
    const auto expectedStart = firstNonZero (expected);

    if (capturedStart < 0)
        return fail ("Only silence came back.");

    const auto offset = capturedStart - expectedStart;
    const auto latency = trip.recorderFramesAtRecordStart.load() + capturedStart - expectedStart - trip.recorderFramesAtPlayStart.load();
    const auto length = expected.getNumSamples() - expectedStart;
    float maxDifference = 0.0f;
    int differing = 0, firstDifference = -1;

    for (int i = 0; i < length; ++i)
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto difference = std::abs (trip.captured.getSample (channel, capturedStart + i) - expected.getSample (channel, expectedStart + i));

            if (! juce::exactlyEqual (difference, 0.0f) && differing++ == 0)
                firstDifference = i;

            maxDifference = juce::jmax (maxDifference, difference);
        }

    // Both sides as WAV files, for listening to or comparing a failure.
    if (const auto dumpFolder = option (args, "--dump"); dumpFolder.isNotEmpty())
    {
        juce::WavAudioFormat wav;

        for (auto [name, buffer] : { std::pair { "host.wav", &trip.captured }, std::pair { "processor.wav", &expected } })
        {
            const auto file = juce::File (dumpFolder).getChildFile (name);
            file.deleteFile();
            std::unique_ptr<juce::OutputStream> out (file.createOutputStream().release());

            if (auto writer = wav.createWriterFor (out, juce::AudioFormatWriterOptions{}.withSampleRate (sampleRate)
                                                                                         .withNumChannels (2)
                                                                                         .withBitsPerSample (32)
                                                                                         .withSampleFormat (juce::AudioFormatWriterOptions::SampleFormat::floatingPoint)))
                writer->writeFromAudioSampleBuffer (*buffer, 0, buffer->getNumSamples());
        }
    }

    std::printf ("sample rate %.0f Hz, block %d, delay through the graph %d samples, %d samples compared, %d differ, largest difference %g, xruns %d\n",
                 sampleRate, blockSize, latency, length, differing, (double) maxDifference, trip.xruns.load());

    if (kind == "tone")
    {
        // The last half of each second, once the limiter has settled on the level.
        const auto segment = (signal.getNumSamples() - (int) (0.25 * sampleRate)) / 2;
        const auto toneStart = (int) (0.25 * sampleRate);
        int failures = 0;
        Level levels[2];

        for (int part = 0; part < 2; ++part)
        {
            const auto start = toneStart + part * segment + segment / 2;
            const auto got = levelOf (trip.captured, start + offset, segment / 2);
            const auto want = levelOf (expected, start, segment / 2);
            levels[part] = got;
            std::printf ("%s input: output peak %.3f dBFS, RMS %.3f dBFS (processor alone: %.3f, %.3f)\n",
                         part == 0 ? "-6 dBFS" : "+6 dBFS", (double) got.peakDb, (double) got.rmsDb, (double) want.peakDb, (double) want.rmsDb);

            if (std::abs (got.peakDb - want.peakDb) > 0.01f || std::abs (got.rmsDb - want.rmsDb) > 0.01f)
                ++failures;

            // Brickwall: even 6 dB over full scale goes out under it.
            if (got.peakDb > 0.0f)
                ++failures;
        }

        const auto rise = levels[1].peakDb - levels[0].peakDb;
        std::printf ("12 dB more input raised the output peak by %.2f dB\n", (double) rise);

        // A limiter holds the level: most of the 12 dB must be gone.
        if (rise > 1.0f)
            ++failures;

        if (failures > 0)
            return fail ("The limited tone is not what the processor gives.");
    }

    if (args.contains ("--exact") && differing > 0)
        return fail ("The host's output differs from the processor's from sample " + juce::String (firstDifference) + " on.");

    return 0;
}

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Corvane";
    options.filenameSuffix = ".settings";
    return options;
}

// state-base64 [--set id=value]...: the state blob of a processor with those values, Base64 as JUCE writes it.
int printStateBase64 (const juce::StringArray& args)
{
    CorvaneAudioProcessor processor;

    if (! applySettings (processor, allOptions (args, "--set")))
        return fail ("Unknown parameter in --set.");

    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    std::printf ("%s\n", blob.toBase64Encoding().toRawUTF8());
    return 0;
}

// settings-read FILE: prints each stored parameter as id=value, and the audio device type.
int readSettings (const juce::StringArray& args)
{
    const juce::File file (args[1]);

    if (! file.existsAsFile())
        return fail ("No settings file at " + file.getFullPathName());

    juce::PropertiesFile settings (file, settingsOptions());
    juce::MemoryBlock blob;

    if (! settings.containsKey ("filterState") || ! blob.fromBase64Encoding (settings.getValue ("filterState")) || blob.isEmpty())
        return fail ("The settings file holds no usable filterState.");

    const auto xml = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());

    if (xml == nullptr || ! xml->hasTagName ("PARAMETERS"))
        return fail ("filterState does not decode to the PARAMETERS XML.");

    for (auto* param : xml->getChildWithTagNameIterator ("PARAM"))
        std::printf ("%s=%s\n", param->getStringAttribute ("id").toRawUTF8(), param->getStringAttribute ("value").toRawUTF8());

    if (auto setup = settings.getXmlValue ("audioSetup"))
        std::printf ("deviceType=%s\n", setup->getStringAttribute ("deviceType").toRawUTF8());

    return 0;
}

// settings-write FILE [--jack] [--set id=value]...: the state blob of a processor with those values,
// and with --jack an audio set-up on the JACK server's system ports with the input guard off.
int writeSettings (const juce::StringArray& args)
{
    const juce::File file (args[1]);
    file.getParentDirectory().createDirectory();

    CorvaneAudioProcessor processor;

    if (! applySettings (processor, allOptions (args, "--set")))
        return fail ("Unknown parameter in --set.");

    juce::MemoryBlock blob;
    processor.getStateInformation (blob);

    juce::PropertiesFile settings (file, settingsOptions());
    settings.setValue ("filterState", blob.toBase64Encoding());

    if (args.contains ("--jack"))
    {
        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("deviceType", "JACK");
        setup.setAttribute ("audioOutputDeviceName", "system");
        setup.setAttribute ("audioInputDeviceName", "system");
        settings.setValue ("audioSetup", &setup);
        settings.setValue ("shouldMuteInput", false);
    }

    return settings.saveIfNeeded() ? 0 : fail ("Could not write " + file.getFullPathName());
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::setvbuf (stdout, nullptr, _IOLBF, 0); // each figure reaches the log even if the tool is killed later
    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::CharPointer_UTF8 (argv[i]));

    if (args[0] == "roundtrip")
        return roundTrip (args);

    if (args[0] == "state-base64")
        return printStateBase64 (args);

    if (args[0] == "settings-read" && args.size() >= 2)
        return readSettings (args);

    if (args[0] == "settings-write" && args.size() >= 2)
        return writeSettings (args);

    if (args[0] == "wm-atoms")
        return internWindowManagerAtoms();

    if (args[0] == "close-window" && args.size() >= 2)
        return sendCloseRequest ((unsigned long) args[1].getLargeIntValue());

    return fail ("usage: CorvaneE2ETool roundtrip --play A,B --capture C,D [--signal bursts|tone] [--set id=value]... [--exact]\n"
                 "       CorvaneE2ETool state-base64 [--set id=value]...\n"
                 "       CorvaneE2ETool settings-read FILE\n"
                 "       CorvaneE2ETool settings-write FILE [--jack] [--set id=value]...\n"
                 "       CorvaneE2ETool wm-atoms\n"
                 "       CorvaneE2ETool close-window WINDOW-ID");
}
