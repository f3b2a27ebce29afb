// --check: the reasons read as the verdict does, ACX's figures against a straight calculation over
// the samples, files held to every rule, one channel layout for a set, and what a script reads.

#include "RenderTestFiles.h"
#include "render/CheckFinding.h"
#include "render/FileChecker.h"
#include "render/cli/ConsoleReporter.h"
#include "render/cli/JsonReport.h"
#include "render/cli/SettingsFromOptions.h"
#include "render/loudness/AcxMeter.h"

#include <cmath>
#include <functional>

namespace
{
// Writes synthetic signals whose levels can be worked out by hand, then compares what the checker,
// the renderer and the reports say about them with those levels. Signals are Fill functions that
// make() runs in order over a cleared buffer. Options pass through the command-line parser to give
// a FileChecker its rule. Its verdicts on single files come first; a whole set of them can then go
// to checkLayouts or checkAlbum, and the results to the console and JSON reporters. Rendered files
// are read back through the same checker, not judged by the render's own figures alone.
constexpr double pi = juce::MathConstants<double>::pi;
// Doubles as the reading of digital silence when negated, since the logarithm of zero is minus
// infinity.
constexpr double infinity = std::numeric_limits<double>::infinity();
// In the ACX table this marks a figure with no value known in advance; in the reasons table it is
// a loudness that could not be measured.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
using Rule = CheckFinding::Rule;

// Passing and wording are tested together because rounding can set them at odds. -0.96 against a
// ceiling of -1 would read -1.0 with one decimal, as if it were at the limit, so the text must
// take more decimals until it shows the excess: two here, four for -0.9996.
TEST (RenderCheck, ReasonsReadAsTheVerdictDoes)
{
    // Picks the CheckFinding factory for a row, and with it what the row's two bounds mean.
    enum class Kind { around, atMost, within };
    // `first` is the target, the ceiling or the lower bound. `second` is the tolerance for around
    // and the upper bound for within; atMost has no use for it, so those rows hold 0.0.
    struct Row { Kind kind; Rule rule; double value, first, second; bool passes; const char* reason; };
    const Row rows[] {
        { Kind::around, Rule::integratedLoudness, -17.3, -16.0, 1.0, false, "-17.3 LUFS, 1.3 LU under -16 ± 1" },
        { Kind::around, Rule::integratedLoudness, -14.5, -16.0, 1.0, false, "-14.5 LUFS, 1.5 LU over -16 ± 1" },
        // One decimal would read -17.0, 1.0 LU under: within the tolerance, which it is not.
        { Kind::around, Rule::integratedLoudness, -17.04, -16.0, 1.0, false, "-17.04 LUFS, 1.04 LU under -16 ± 1" },
        { Kind::around, Rule::integratedLoudness, -16.96, -16.0, 1.0, true, "-17.0 LUFS, 1.0 LU under -16 ± 1" },
        { Kind::around, Rule::integratedLoudness, -16.02, -16.0, 1.0, true, "-16.0 LUFS, at -16 ± 1" },
        { Kind::around, Rule::integratedLoudness, -16.0, -16.0, 1.0, true, "-16.0 LUFS, at -16 ± 1" },
        { Kind::around, Rule::integratedLoudness, -22.5, -23.0, 0.5, true, "-22.5 LUFS, 0.5 LU over -23 ± 0.5" },
        { Kind::around, Rule::integratedLoudness, -infinity, -16.0, 1.0, false, "-inf LUFS, under -16 ± 1" },
        { Kind::around, Rule::integratedLoudness, notANumber, -16.0, 1.0, false, "loudness not measured, for -16 ± 1" },
        { Kind::atMost, Rule::truePeak, -0.4, -1.0, 0.0, false, "true peak -0.4 dBTP, 0.6 dB over -1" },
        { Kind::atMost, Rule::truePeak, -0.96, -1.0, 0.0, false, "true peak -0.96 dBTP, 0.04 dB over -1" },
        { Kind::atMost, Rule::truePeak, -0.9996, -1.0, 0.0, false, "true peak -0.9996 dBTP, 0.0004 dB over -1" },
        { Kind::atMost, Rule::truePeak, -1.04, -1.0, 0.0, true, "true peak -1.0 dBTP, at -1" },
        { Kind::atMost, Rule::truePeak, -1.26, -1.25, 0.0, true, "true peak -1.26 dBTP, 0.01 dB under -1.25" },
        { Kind::atMost, Rule::truePeak, -infinity, -1.0, 0.0, true, "true peak -inf dBTP, under -1" },
        { Kind::atMost, Rule::truePeak, 1.23, -1.0, 0.0, false, "true peak +1.2 dBTP, 2.2 dB over -1" },
        { Kind::atMost, Rule::maxShortTerm, -9.5, -11.0, 0.0, false, "short-term max -9.5 LUFS, 1.5 LU over -11" },
        { Kind::atMost, Rule::maxMomentary, -12.0, -11.0, 0.0, true, "momentary max -12.0 LUFS, 1.0 LU under -11" },
        { Kind::atMost, Rule::samplePeak, -2.1, -3.0, 0.0, false, "peak -2.1 dBFS, 0.9 dB over -3" },
        { Kind::atMost, Rule::noiseFloor, -55.2, -60.0, 0.0, false, "noise floor -55.2 dB, 4.8 dB over -60" },
        { Kind::atMost, Rule::noiseFloor, -infinity, -60.0, 0.0, true, "noise floor -inf dB, under -60" },
        { Kind::within, Rule::rms, -24.1, -23.0, -18.0, false, "RMS -24.1 dB, 1.1 dB under -23 to -18" },
        { Kind::within, Rule::rms, -23.01, -23.0, -18.0, false, "RMS -23.01 dB, 0.01 dB under -23 to -18" },
        { Kind::within, Rule::rms, -17.96, -23.0, -18.0, false, "RMS -17.96 dB, 0.04 dB over -23 to -18" },
        { Kind::within, Rule::rms, -22.96, -23.0, -18.0, true, "RMS -23.0 dB, within -23 to -18" },
        { Kind::within, Rule::rms, -infinity, -23.0, -18.0, false, "RMS -inf dB, under -23 to -18" },
    };

    // The checks inside are EXPECTs, so one wrong row does not hide the rows after it.
    for (const auto& row : rows)
    {
        const auto finding = row.kind == Kind::around ? CheckFinding::around (row.rule, row.value, row.first, row.second)
                           : row.kind == Kind::atMost ? CheckFinding::atMost (row.rule, row.value, row.first)
                                                      : CheckFinding::within (row.rule, row.value, row.first, row.second);
        // The row's reason is printed on failure because it is the only text that tells the rows
        // apart.
        EXPECT_EQ (finding.passed, row.passes) << row.reason;
        // The plus-minus sign takes two bytes in UTF-8, and a juce::String built from a plain char
        // pointer expects ASCII, so the encoding is named here.
        EXPECT_EQ (finding.reason, juce::String (juce::CharPointer_UTF8 (row.reason)));
    }

    // `alike` counts the files of the set that share this file's layout, itself included. A layout
    // passes when it holds more than half of the set: 2 of 3 does, 1 of 3 and 1 of 2 do not. A
    // failing reason counts the others instead, so 1 alike of 3 reads "2 of 3 files".
    struct Layout { int numChannels, alike, setSize; bool passes; const char* reason; };
    const Layout layouts[] {
        { 1, 1, 1, true, "mono" },
        { 2, 2, 3, true, "stereo, as 2 of 3 files" },
        { 1, 1, 3, false, "mono, where 2 of 3 files are stereo" },
        { 2, 1, 2, false, "stereo, where 1 of 2 files is mono" }, // a tie has no layout of the set
    };

    for (const auto& layout : layouts)
    {
        const auto finding = CheckFinding::layout (layout.numChannels, layout.alike, layout.setSize);
        EXPECT_EQ (finding.passed, layout.passes) << layout.reason;
        // These reasons are plain ASCII, so they compare without the UTF-8 wrapper the rows above
        // need.
        EXPECT_EQ (finding.reason, layout.reason);
    }
}

// ACX's three figures by the plainest loop over the samples: every window of 400 ms that starts
// on a multiple of 100 ms and lies inside the file, each summed from its own samples.
AcxMeter::Figures straightAcx (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    // Needs at least one frame and one channel, as the mean below divides by their product.
    const auto numChannels = audio.getNumChannels(), numFrames = audio.getNumSamples();
    // NaN and infinity count as zero but stay in the frame count. Let through, a single one would
    // spoil the sum for the whole file.
    const auto value = [&] (int channel, int i) { const auto x = (double) audio.getSample (channel, i); return std::isfinite (x) ? x : 0.0; };
    // Takes a mean square, hence the factor 10. Zero gives minus infinity, which is what the
    // silence case expects.
    const auto db = [] (double meanSquare) { return 10.0 * std::log10 (meanSquare); };
    // Rounded to whole frames: 4800 at 48 kHz, 4410 at 44.1 kHz, 2205 at 22.05 kHz. Four hops make
    // one window.
    const auto hop = (int) std::llround (sampleRate * 0.1);
    AcxMeter::Figures figures;
    auto sum = 0.0, peak = 0.0;

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < numFrames; ++i)
        {
            // Channels are pooled into one sum and divided by their number later, so a stereo file
            // with equal channels reads the same as a mono one, unlike a loudness sum over
            // channels.
            sum += value (channel, i) * value (channel, i);
            peak = std::max (peak, std::abs (value (channel, i)));
        }

    figures.rmsDb = db (sum / (numFrames * numChannels));
    // The peak is an amplitude and not a power, so the factor is 20.
    figures.samplePeakDb = 20.0 * std::log10 (peak);
    // Stands for files too short to hold one window. The 0.3 s case has 13230 frames where a
    // window needs 17640, so its floor is its RMS, -23.01 dB.
    figures.noiseFloorDb = figures.rmsDb;

    // Without this guard a short file would run no window at all and report the starting value,
    // plus infinity, as its floor.
    if (numFrames >= 4 * hop)
    {
        auto quietest = infinity;

        // A tail shorter than a window's remaining hop is left out. With 64232 frames at 22.05 kHz
        // the last window starts at 55125 and ends at 63945, so the final 287 frames belong to no
        // window.
        for (int start = 0; start + 4 * hop <= numFrames; start += hop)
        {
            // Starts from zero for each window instead of sliding a running sum, so no rounding
            // error carries from one window to the next.
            auto window = 0.0;

            for (int channel = 0; channel < numChannels; ++channel)
                for (int i = start; i < start + 4 * hop; ++i)
                    window += value (channel, i) * value (channel, i);

            // The minimum is taken over mean squares. The logarithm keeps their order, so
            // converting once after the loop gives the same quietest window.
            quietest = std::min (quietest, window / (4 * hop * numChannels));
        }

        figures.noiseFloorDb = db (quietest);
    }

    return figures;
}

using Fill = std::function<void (juce::AudioBuffer<float>&, double sampleRate, juce::Random&)>;

// A tone of `amplitude` on every channel (the right one `rightGain` of it) from `start` for `length` seconds.
Fill tone (double amplitude, double start, double length, double rightGain = 1.0)
{
    // Captures by value, because the returned Fill runs after this function's parameters are gone.
    return [=] (juce::AudioBuffer<float>& audio, double rate, juce::Random&)
    {
        // Adds to what is there, so other fills can lie under it. The phase is counted from the
        // first frame of the buffer, not from `start`, and the end is clamped to the buffer's
        // length.
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (auto i = (int) (start * rate); i < juce::jmin (audio.getNumSamples(), (int) ((start + length) * rate)); ++i)
                audio.addSample (channel, i, (float) (amplitude * (channel == 1 ? rightGain : 1.0) * std::sin (2.0 * pi * 330.0 * i / rate)));
    };
}

// Uniform noise of RMS `rmsDb` everywhere, a room's tone under the voice.
Fill roomTone (double rmsDb)
{
    return [=] (juce::AudioBuffer<float>& audio, double, juce::Random& random)
    {
        // Uniform noise between -A and A has an RMS of A divided by the square root of 3, so A is
        // the RMS times that root. For -70 dB the RMS is 0.000316 and A is 0.000548.
        const auto amplitude = std::sqrt (3.0) * std::pow (10.0, rmsDb / 20.0);

        // Each channel draws its own values, so the channels are not copies of each other. The
        // draws advance the generator that later fills share.
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.addSample (channel, i, (float) (amplitude * (2.0 * random.nextDouble() - 1.0)));
    };
}

// The order of `fills` matters: tone and roomTone add to the buffer, while sineAt and spike
// overwrite and digital silence clears. A fill that overwrites must come before what is to be
// heard over it, and after what it is to replace.
juce::AudioBuffer<float> make (int numChannels, double sampleRate, double seconds, const std::vector<Fill>& fills)
{
    // Rounded to the nearest frame, so 2.913 s at 22.05 kHz, 64231.65 frames, becomes 64232.
    juce::AudioBuffer<float> audio (numChannels, (int) std::lround (sampleRate * seconds));
    // AudioBuffer does not clear the memory it allocates, and the adding fills would build on
    // whatever was there.
    audio.clear();
    // One generator with a fixed seed serves every fill, so a signal is the same on each run and a
    // failure can be repeated.
    juce::Random random (7);

    for (const auto& fill : fills)
        fill (audio, sampleRate, random);

    return audio;
}

// Each figure is held to two references: the plain loop over the same samples, very tightly, and,
// where the signal gives one, a level known without any calculation over samples. The second would
// catch a mistake that the meter and the loop had in common.
TEST (RenderCheck, AcxFiguresAreTheStraightCalculation)
{
    // The last three fields are the known figures, in dB, for RMS, sample peak and noise floor.
    struct Case { const char* name; int numChannels; double sampleRate, seconds; std::vector<Fill> fills; double rmsDb, peakDb, floorDb; };
    // At 48 kHz a 1 kHz sine has 48 samples a period, so the crest falls on a sample and the peak
    // is 0 dB. One second and a 400 ms window both hold whole periods, so RMS and floor are both
    // -3.01 dB.
    const auto fullScale = [] (juce::AudioBuffer<float>& audio, double rate, juce::Random&)
    {
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample (channel, i, (float) std::sin (2.0 * pi * 1000.0 * i / rate));
    };
    // Clears every channel, so it has to follow the fills it cuts into. The 0.7 s gap is longer
    // than a window: the one starting at 1.0 s lies wholly inside it, which puts the floor at
    // minus infinity.
    const auto digitalSilence = [] (double start, double length)
    {
        return [=] (juce::AudioBuffer<float>& audio, double rate, juce::Random&)
        { audio.clear ((int) (start * rate), (int) (length * rate)); };
    };
    // Proves that the meter treats such samples as the plain loop does, as zeros. Had NaN reached
    // a figure, no comparison with it would hold and the case would fail.
    const auto notFinite = [] (juce::AudioBuffer<float>& audio, double, juce::Random&)
    {
        audio.setSample (0, 1000, std::numeric_limits<float>::quiet_NaN());
        audio.setSample (0, 2000, std::numeric_limits<float>::infinity());
    };

    // Known figures where the signal gives them (NaN: the straight calculation alone); a
    // full-scale sine reads -3.01 dB, the convention ACX's tools keep.
    const Case cases[] {
        { "full-scale sine", 1, 48000.0, 1.0, { fullScale }, -3.0103, 0.0, -3.0103 },
        { "voice over room tone", 1, 44100.0, 4.0, { tone (0.141, 0.5, 3.0), roomTone (-70.0) }, notANumber, -16.99, -70.0 },
        { "stereo, right quieter, a silent gap", 2, 48000.0, 3.37, { tone (0.5, 0.0, 3.37, 0.25), digitalSilence (1.0, 0.7) }, notANumber, -6.02, -infinity },
        { "22.05 kHz, a length off the hop", 2, 22050.0, 2.913, { tone (0.2, 0.3, 2.0), roomTone (-62.0) }, notANumber, notANumber, notANumber },
        { "shorter than a window", 2, 44100.0, 0.3, { tone (0.1, 0.0, 0.3) }, -23.0103, notANumber, -23.0103 },
        { "non-finite samples", 1, 44100.0, 1.0, { tone (0.1, 0.0, 1.0), notFinite }, notANumber, notANumber, notANumber },
        { "silence", 2, 48000.0, 1.0, {}, -infinity, -infinity, -infinity },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto audio = make (c.numChannels, c.sampleRate, c.seconds, c.fills);
        // Worked out once over the whole buffer, as the figures must not depend on how the audio
        // is later cut up.
        const auto expected = straightAcx (audio, c.sampleRate);
        const auto expectFigure = [] (double actual, double straight, double known, const char* what)
        {
            const auto near = [&] (double reference, double tolerance)
            {
                // An infinite reference needs exact equality: minus infinity less minus infinity
                // is NaN, which is within no tolerance, so correct silence would fail.
                return std::isinf (reference) ? juce::exactlyEqual (actual, reference) : std::abs (actual - reference) <= tolerance;
            };

            // The tolerance only leaves room for the two sides adding the same squares in a
            // different order.
            EXPECT_TRUE (near (straight, 1.0e-9)) << what << " reads " << actual << ", the samples " << straight;
            // Wider than the other tolerance, as noise and a tone under noise only come close to
            // their nominal levels.
            EXPECT_TRUE (std::isnan (known) || near (known, 0.1)) << what << " reads " << actual << ", the signal " << known;
        };

        // Pieces that cut the 100 ms hops anywhere: the figures are the same.
        for (const auto piece : { 997, 4410, audio.getNumSamples() })
        {
            // A new meter for each piece size, since it accumulates what it is given. Pieces of
            // 997 frames end inside hops, 4410 is exactly one hop at 44.1 kHz but not at 48, and
            // the last size hands over everything in one call.
            AcxMeter meter (c.numChannels, c.sampleRate);

            for (int start = 0; start < audio.getNumSamples(); start += piece)
            {
                // The array has two entries whatever the layout. For mono, the channel count less
                // one is 0, so the second entry repeats the first instead of asking for a channel
                // that does not exist.
                const float* channels[] { audio.getReadPointer (0, start), audio.getReadPointer (c.numChannels - 1, start) };
                // The last piece is what remains: 44100 frames in pieces of 997 leave 232 after 44
                // full ones.
                meter.add (channels, juce::jmin (piece, audio.getNumSamples() - start));
            }

            const auto figures = meter.getFigures();
            expectFigure (figures.rmsDb, expected.rmsDb, c.rmsDb, "RMS");
            expectFigure (figures.samplePeakDb, expected.samplePeakDb, c.peakDb, "sample peak");
            expectFigure (figures.noiseFloorDb, expected.noiseFloorDb, c.floorDb, "noise floor");
        }
    }
}

// Takes the same path as the command line, from arguments through parser to rule, so presets and
// defaults are tested along with the checker.
FileChecker::Verdict checkFile (const juce::File& file, std::initializer_list<const char*> arguments)
{
    juce::StringArray list ("--check");
    for (auto* argument : arguments)
        list.add (argument);
    // The path given here only completes the command line; the file measured is the one named in
    // the job below.
    list.add (file.getFullPathName());

    std::atomic<bool> cancel { false };
    const FileChecker checker (SettingsFromOptions::checkRule (rendertest::parse (list)));
    return checker.check ({ rendertest::pathOf (file), {}, file.getFileName(), {} }, cancel, {});
}

// What the file was found to fail, one reason after another, as the FAIL line gives them.
juce::String failuresOf (const FileChecker::Verdict& verdict)
{
    // Keeps the order of the findings. A file that could not be measured has no findings and gives
    // an empty text as well, so callers look at `measured` too.
    juce::StringArray failed;
    for (const auto& finding : verdict.findings)
        if (! finding.passed)
            failed.add (finding.reason);
    return failed.joinIntoString ("; ");
}

// A 1 kHz tone in both channels reads its level in LUFS (BS.1770's -0.691 makes it so), its true
// peak and loudest windows the same: figures known without a meter.
Fill sineAt (double dbfs, double start = 0.0, double length = 1.0e9)
{
    // Sets samples instead of adding, so a second sineAt replaces part of the first and its level
    // is exact there. The default length reaches past the end of any buffer used here.
    return [=] (juce::AudioBuffer<float>& audio, double rate, juce::Random&)
    {
        const auto amplitude = std::pow (10.0, dbfs / 20.0);

        // The end is compared as a double: 1.0e9 s at 48 kHz is 4.8e13 frames, far more than an
        // int holds.
        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (auto i = (int) (start * rate); i < juce::jmin ((double) audio.getNumSamples(), (start + length) * rate); ++i)
                audio.setSample (channel, i, (float) (amplitude * std::sin (2.0 * pi * 1000.0 * i / rate)));
    };
}

Fill spike (double dbfs, double at)
{
    // Replaces one sample in the first channel only, so the level is exact whatever lay under it.
    // `at` must fall inside the buffer.
    return [=] (juce::AudioBuffer<float>& audio, double rate, juce::Random&)
    { audio.setSample (0, (int) (at * rate), (float) std::pow (10.0, dbfs / 20.0)); };
}

// One set of files serves all rows, and each row picks a file and a rule. Most failing rows break
// a single limit, so the reason shows which rule caught it.
TEST (RenderCheck, FilesPassAndFailEachRule)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "at-16.wav", make (2, 48000.0, 10.0, { sineAt (-16.0) }), 48000.0, 24, false);
    rendertest::writeAudio (folder / "hot.wav", make (2, 48000.0, 10.0, { sineAt (-0.5) }), 48000.0, 24, false);
    // 6 s at -16 and 4 s at -8: integrated -11.1 LUFS, the loudest windows -8.
    rendertest::writeAudio (folder / "burst.wav", make (2, 48000.0, 10.0, { sineAt (-16.0), sineAt (-8.0, 3.0, 4.0) }), 48000.0, 24, false);
    // A voice at -20 dB RMS over room tone at -70 dB, as ACX wants it; then too quiet, too noisy, a peak too high.
    const auto voice = [] (double gainDb, double roomDb) { return std::vector<Fill> { tone (0.141 * std::pow (10.0, gainDb / 20.0), 0.5, 3.0), roomTone (roomDb) }; };
    // The 1.25 dB makes up for the pauses. A sine of amplitude 0.141 has an RMS of -20.0 dB, but
    // it sounds for 3 of the 4 seconds, which takes off 1.25 dB over the whole file.
    rendertest::writeAudio (folder / "voice.wav", make (1, 44100.0, 4.0, voice (1.25, -70.0)), 44100.0, 24, false);
    // Without the make-up gain the voice is at -21.3 dB; 8 dB less gives the -29.3 dB its row
    // expects, 6.3 under the window.
    rendertest::writeAudio (folder / "quiet-voice.wav", make (1, 44100.0, 4.0, voice (-8.0, -80.0)), 44100.0, 24, false);
    rendertest::writeAudio (folder / "noisy-voice.wav", make (1, 44100.0, 4.0, voice (1.25, -50.0)), 44100.0, 24, false);
    auto clickFills = voice (1.25, -70.0);
    // Comes last because it overwrites. A single sample adds about 0.000004 to a mean square near
    // 0.01, so the RMS stays in its window and only the peak rule fails.
    clickFills.push_back (spike (-2.0, 2.2));
    rendertest::writeAudio (folder / "click-voice.wav", make (1, 44100.0, 4.0, clickFills), 44100.0, 24, false);
    rendertest::writeAudio (folder / "at-16.mp3", make (2, 44100.0, 10.0, { sineAt (-16.0) }), 44100.0);
    // An amplitude of 0.1 gives -23.01 dB, just below the window, so the ACX row shows a measured
    // failure at this rate.
    rendertest::writeAudio (folder / "2khz.wav", make (1, 2000.0, 2.0, { tone (0.1, 0.0, 2.0) }), 2000.0, 16, false);
    rendertest::writeBytes (folder / "bad.wav", juce::MemoryBlock ("not audio", 9));

    // `reasons` is only the start of the expected text, which lets a row stop where noise makes
    // the digits uncertain, as "noise floor -50" does.
    struct Row { const char* file; std::vector<const char*> arguments; bool passes; const char* reasons; };
    const Row rows[] {
        { "at-16.wav", { "--delivery", "podcast" }, true, "" },
        { "at-16.wav", { "--delivery", "apple-music" }, true, "" },
        { "at-16.wav", { "--delivery", "streaming" }, false, "-16.0 LUFS, 2.0 LU under -14 ± 1" },
        { "at-16.wav", { "--delivery", "streaming", "--tolerance", "2.5" }, true, "" },
        { "at-16.wav", { "--target-lufs", "-16.5", "--tolerance", "0.2" }, false, "-16.0 LUFS, 0.5 LU over -16.5 ± 0.2" },
        { "hot.wav", { "--delivery", "streaming" }, false, "-0.5 LUFS, 13.5 LU over -14 ± 1; true peak -0.5 dBTP, 0.5 dB over -1" },
        { "hot.wav", { "--max-true-peak", "-0.4" }, true, "" },
        { "burst.wav", { "--max-short-term", "-12" }, false, "short-term max -8.0 LUFS, 4.0 LU over -12" },
        { "burst.wav", { "--max-momentary", "-9", "--max-short-term", "-7" }, false, "momentary max -8.0 LUFS, 1.0 LU over -9" },
        { "burst.wav", { "--target-lufs", "-11", "--max-short-term", "-6", "--max-momentary", "-7.5" }, true, "" },
        { "voice.wav", { "--delivery", "acx" }, true, "" },
        { "quiet-voice.wav", { "--delivery", "acx" }, false, "RMS -29.3 dB, 6.3 dB under -23 to -18" },
        { "noisy-voice.wav", { "--delivery", "acx" }, false, "noise floor -50" },
        { "click-voice.wav", { "--delivery", "acx" }, false, "peak -2.0 dBFS, 1.0 dB over -3" },
        // Lossy input is measured as its decoder gives it.
        { "at-16.mp3", { "--delivery", "podcast" }, true, "" },
        // ACX needs no K-weighting, so a rate too low for loudness is still measured for it.
        { "2khz.wav", { "--delivery", "acx" }, false, "RMS -23.0" },
    };

    for (const auto& row : rows)
    {
        juce::StringArray arguments (row.arguments.data(), (int) row.arguments.size());
        SCOPED_TRACE (juce::String (row.file) + " " + arguments.joinIntoString (" "));
        std::atomic<bool> cancel { false };
        juce::StringArray command ("--check");
        command.addArray (arguments);
        command.add ((folder / row.file).getFullPathName());
        const FileChecker checker (SettingsFromOptions::checkRule (rendertest::parse (command)));
        const auto verdict = checker.check ({ rendertest::pathOf (folder / row.file), {}, row.file, {} }, cancel, {});

        // Stops the whole test, because the verdict on a file that was not measured says nothing
        // about the rules.
        ASSERT_TRUE (verdict.measured) << verdict.cause;
        EXPECT_EQ (verdict.passed(), row.passes) << failuresOf (verdict);
        EXPECT_TRUE (failuresOf (verdict).startsWith (juce::CharPointer_UTF8 (row.reasons))) << failuresOf (verdict);
    }

    // What cannot be read or measured fails with its cause.
    const auto bad = checkFile (folder / "bad.wav", { "--delivery", "podcast" });
    // Not measured must also mean not passed, or an unreadable file would slip through a script
    // that looks only at the verdict.
    EXPECT_FALSE (bad.measured || bad.passed());
    EXPECT_EQ (bad.cause, "not an audio file that can be read");
    const auto missing = checkFile (folder / "none.wav", { "--delivery", "podcast" });
    EXPECT_EQ (missing.cause, "no such file");
    const auto tooLow = checkFile (folder / "2khz.wav", { "--delivery", "podcast" });
    EXPECT_FALSE (tooLow.passed());
    // The same file was measured for ACX above. Only a rule that needs loudness turns it away.
    EXPECT_EQ (tooLow.cause, "its loudness cannot be measured at 2000 Hz");

    // Only what the rule holds is measured: no true peak without a ceiling, no ACX figures without ACX.
    const auto targetOnly = checkFile (folder / "at-16.wav", { "--target-lufs", "-16" });
    // A figure that was not asked for is NaN, not zero, so it cannot be taken for a reading.
    EXPECT_TRUE (std::isnan (targetOnly.loudness.truePeakDb) && ! targetOnly.acx.has_value());
    EXPECT_EQ (targetOnly.length, 480000);
}

// Renders with the ACX preset and then checks the written file with the same preset, so the two
// sides have to agree on what ACX asks.
TEST (RenderCheck, AcxRendersAimTheMiddleOfTheRmsWindowUnderThePeakLimit)
{
    rendertest::Folder folder;
    // The tone fills 6 of the 7 seconds, so the RMS is about -20.7 dB plus `gainDb`. At -8 dB it
    // takes some 8 dB of gain to reach -20.5, which lifts a room at -65 dB to about -57, over the
    // -60 limit, and one at -95 dB only to about -87.
    const auto voiceOver = [] (double gainDb, double roomDb) { return std::vector<Fill> { tone (0.141 * std::pow (10.0, gainDb / 20.0), 0.5, 6.0), roomTone (roomDb) }; };
    // Gain alone brings a quiet voice there; one with clicks 30 dB over its RMS needs the limiter
    // to take them down; the room's noise comes up with the voice, and the render says so.
    auto clicks = voiceOver (-15.0, -100.0);
    // The voice lies near -36 dB, so it needs about 15 dB of gain. That would carry clicks at -1
    // dBFS far past the -3 dB limit if gain were all there was.
    for (const auto at : { 1.0, 2.5, 4.0 })
        clicks.push_back (spike (-1.0, at));
    rendertest::writeAudio (folder / "quiet.wav", make (1, 44100.0, 7.0, voiceOver (-8.0, -95.0)), 44100.0, 24, false);
    rendertest::writeAudio (folder / "clicks.wav", make (2, 48000.0, 7.0, clicks), 48000.0, 24, false);
    rendertest::writeAudio (folder / "room.wav", make (1, 44100.0, 7.0, voiceOver (-8.0, -65.0)), 44100.0, 24, false);

    struct Row { const char* input; const char* output; bool noiseWarning; };
    const Row rows[] { { "quiet.wav", "quiet.mp3", false }, { "clicks.wav", "clicks.mp3", false }, { "clicks.wav", "clicks-master.wav", false },
                       { "room.wav", "room.mp3", true } };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::String (row.input) + " -> " + row.output);
        // The parser needs an input name, but the file rendered is the one passed directly; the
        // output name there is the row's own.
        const auto outcome = rendertest::render (folder / row.input, folder / row.output,
                                                 rendertest::parse ({ "--delivery", "acx", "in", row.output }));
        ASSERT_TRUE (outcome.ok) << outcome.cause;
        EXPECT_TRUE (outcome.acxLevels);
        // Includes the 48 kHz input, so this also shows that the render converts the rate for the
        // preset.
        EXPECT_EQ (outcome.stats.outputSampleRate, 44100.0);
        EXPECT_EQ (outcome.warnings.joinIntoString (" ").contains ("noise floor"), row.noiseWarning) << outcome.warnings.joinIntoString (" ");

        // The file as ACX's check reads it: RMS in the middle of the window, the peak under its limit.
        const auto verdict = checkFile (folder / row.output, { "--delivery", "acx" });
        // Both parts are needed: the lines below read through the optional ACX figures.
        ASSERT_TRUE (verdict.measured && verdict.acx) << verdict.cause;
        // Halfway between -23 and -18.
        EXPECT_NEAR (verdict.acx->rmsDb, -20.5, 0.1);
        EXPECT_LE (verdict.acx->samplePeakDb, -3.0);
        // The warning and the check must agree: a render that warns about the noise floor is the
        // one whose file fails, and no other row may fail.
        EXPECT_EQ (verdict.passed(), ! row.noiseWarning) << failuresOf (verdict);
    }

    // The clicks were limited, not merely turned down with the voice under them; JSON gives the
    // levels the rule held, of the file as decoded.
    const auto options = rendertest::parse ({ "--delivery", "acx", "in", "again.mp3" });
    const auto limited = rendertest::render (folder / "clicks.wav", folder / "again.mp3", options);
    ASSERT_TRUE (limited.ok) << limited.cause;
    ASSERT_TRUE (limited.limiterCeilingDb.has_value()) << "the delivery limiter, holding the sample peak";
    // Gain alone would leave this at zero, so it tells limiting from turning down.
    EXPECT_GT (limited.stats.largestGainReductionDb, 3.0f);
    const auto json = JsonReport (options, {}).describe ({ {}, {}, "clicks.wav", "again.mp3" }, limited);
    // Compared with a fresh check of the written MP3, so the report cannot be giving levels from
    // before encoding.
    EXPECT_NEAR ((double) json["out"]["rms_db"], checkFile (folder / "again.mp3", { "--delivery", "acx" }).acx->rmsDb, 0.01);
    EXPECT_TRUE (json["in"]["noise_floor_db"].isDouble());
}

// Each limit is proved on the written file. Then renders with and without the window are compared,
// for both limiters, to show that limiting is what pays for it.
TEST (RenderCheck, RendersHoldTheLoudestWindowsAsTheCeilingIs)
{
    rendertest::Folder folder;
    // 20 s at -26 with 4 s at -10 in the middle: a promo whose loud part is what a listener hears.
    rendertest::writeAudio (folder / "promo.wav", make (2, 48000.0, 20.0, { sineAt (-26.0), sineAt (-10.0, 8.0, 4.0), roomTone (-40.0) }), 48000.0, 24, false);

    // `target` is empty where the arguments ask for no integrated loudness.
    struct Row { std::vector<const char*> arguments; const char* output; double shortTerm, momentary; std::optional<double> target; };
    // Marks a limit that a row does not set: any reading is at or below it.
    const auto none = std::numeric_limits<double>::infinity();
    const Row rows[] {
        { { "--delivery", "podcast", "--max-short-term", "-11" }, "a.wav", -11.0, none, -16.0 },
        { { "--target-lufs", "-16", "--max-momentary", "-12" }, "b.wav", none, -12.0, -16.0 },
        { { "--delivery", "podcast", "--max-short-term", "-11" }, "c.mp3", -11.0, none, -16.0 },
        { { "--max-short-term", "-14" }, "d.wav", -14.0, none, std::nullopt }, // no target: the gain alone
    };

    for (const auto& row : rows)
    {
        juce::StringArray arguments (row.arguments.data(), (int) row.arguments.size());
        SCOPED_TRACE (arguments.joinIntoString (" ") + " " + row.output);
        // Added after the trace is written, so the trace shows only the row's own arguments and
        // its output.
        arguments.addArray (juce::StringArray ("in", row.output));
        const auto outcome = rendertest::render (folder / "promo.wav", folder / row.output, rendertest::parse (arguments));
        ASSERT_TRUE (outcome.ok) << outcome.cause;

        // The written file (an MP3 as decoded) keeps every limit, and the target where there is one.
        const auto written = checkFile (folder / row.output, { "--max-true-peak", "0" }).loudness;
        EXPECT_LE (written.maxShortTermLufs, row.shortTerm);
        EXPECT_LE (written.maxMomentaryLufs, row.momentary);

        // Without a target the render could meet the limit by turning down too far, so the window
        // has to land on it. The 4 s loud part holds a whole 3 s window near -10 LUFS, so about 4
        // dB of gain reduction reaches -14.
        if (row.target)
            EXPECT_NEAR (written.integratedLufs, *row.target, 0.1);
        else
            EXPECT_NEAR (written.maxShortTermLufs, row.shortTerm, 0.1) << "turned down further than the limit asks";
    }

    // The window costs limiting: the same target without it is met with less. The delivery engine
    // brings its limiter's ceiling down under the loud passage; the plug-in's threshold goes down.
    const auto plain = rendertest::render (folder / "promo.wav", folder / "plain.wav", rendertest::parse ({ "--delivery", "podcast", "in", "plain.wav" }));
    const auto held = rendertest::render (folder / "promo.wav", folder / "held.wav", rendertest::parse ({ "--delivery", "podcast", "--max-short-term", "-11", "in", "held.wav" }));
    // Both ceilings are read through their optionals next, so a render that used no delivery
    // limiter has to stop here.
    ASSERT_TRUE (plain.limiterCeilingDb && held.limiterCeilingDb);
    // The margin of 1 dB keeps small differences in the search for a level from passing as an
    // effect of the window.
    EXPECT_LT (*held.limiterCeilingDb, *plain.limiterCeilingDb - 1.0f);
    EXPECT_GT (held.stats.largestGainReductionDb, plain.stats.largestGainReductionDb + 1.0f);

    const auto plainPlugin = rendertest::render (folder / "promo.wav", folder / "plain-plugin.wav",
                                                 rendertest::parse ({ "--limiter", "plugin", "--delivery", "podcast", "in", "plain-plugin.wav" }));
    const auto heldPlugin = rendertest::render (folder / "promo.wav", folder / "held-plugin.wav",
                                                rendertest::parse ({ "--limiter", "plugin", "--delivery", "podcast", "--max-short-term", "-11", "in", "held-plugin.wav" }));
    ASSERT_TRUE (plainPlugin.foundThreshold && heldPlugin.foundThreshold);
    // The same comparison for the plug-in, by the threshold that the render settled on.
    EXPECT_LT (*heldPlugin.foundThreshold, *plainPlugin.foundThreshold - 1.0f);
    EXPECT_LE (checkFile (folder / "held-plugin.wav", { "--max-true-peak", "0" }).loudness.maxShortTermLufs, -11.0);

    // Out of reach: the loudest 3 s cannot lie under the integrated loudness asked for.
    const auto unreachable = rendertest::render (folder / "promo.wav", folder / "never.wav",
                                                 rendertest::parse ({ "--target-lufs", "-10", "--max-short-term", "-12", "in", "never.wav" }));
    EXPECT_FALSE (unreachable.ok);
    EXPECT_TRUE (unreachable.cause.startsWith ("-10.0 LUFS is out of reach under short-term max -12.0 LUFS: ")) << unreachable.cause;
    // A render that fails must leave no file that could be mistaken for a result.
    EXPECT_FALSE ((folder / "never.wav").exists());
}

TEST (RenderCheck, AcxWantsOneChannelLayoutForTheSet)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "mono.wav", make (1, 44100.0, 1.0, { tone (0.14, 0.0, 1.0) }), 44100.0, 16, false);
    rendertest::writeAudio (folder / "stereo.wav", make (2, 44100.0, 1.0, { tone (0.14, 0.0, 1.0) }), 44100.0, 16, false);
    rendertest::writeBytes (folder / "bad.wav", juce::MemoryBlock ("not audio", 9));

    // checkLayouts adds its finding after those of the file itself, so the layout is the last one.
    // The list must not be empty, which is why the unreadable file is tested another way.
    const auto layoutOf = [] (const FileChecker::Verdict& verdict) { return verdict.findings.back(); };
    // The "x" only satisfies the parser. No such file is opened, as each job names its own.
    const FileChecker checker (SettingsFromOptions::checkRule (rendertest::parse ({ "--check", "--delivery", "acx", "x" })));
    std::atomic<bool> cancel { false };
    const auto check = [&] (const char* name) { return checker.check ({ rendertest::pathOf (folder / name), {}, name, {} }, cancel, {}); };

    // The unreadable file has no layout and does not count.
    std::vector<FileChecker::Verdict> set { check ("mono.wav"), check ("stereo.wav"), check ("mono.wav"), check ("bad.wav") };
    // Runs on the complete set after the single checks, because a layout can be judged only
    // against the other files.
    checker.checkLayouts (set);
    EXPECT_EQ (layoutOf (set[0]).reason, "mono, as 2 of 3 files");
    // Looks at the finding, not the whole verdict: a steady tone has no quiet window, so these
    // files miss the noise floor limit whatever their layout.
    EXPECT_TRUE (layoutOf (set[0]).passed && layoutOf (set[2]).passed);
    EXPECT_EQ (layoutOf (set[1]).reason, "stereo, where 2 of 3 files are mono");
    EXPECT_FALSE (set[1].passed());
    EXPECT_TRUE (set[3].findings.empty());

    // Without ACX there is no layout to keep.
    const FileChecker podcast (SettingsFromOptions::checkRule (rendertest::parse ({ "--check", "--delivery", "podcast", "x" })));
    std::vector<FileChecker::Verdict> mixed { check ("mono.wav"), check ("stereo.wav") };
    const auto before = mixed[1].findings.size();
    podcast.checkLayouts (mixed);
    // Mono and stereo are mixed here on purpose, and still no finding is added.
    EXPECT_EQ (mixed[1].findings.size(), before);
}

// --check --album: the set is one programme. Its loudness is gated over every file's blocks, as
// a rendered album's is, and held to the target; each file keeps the ceiling; a quiet track does
// not fail the set it belongs to.
TEST (RenderCheck, AnAlbumIsCheckedAsOneProgramme)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "loud.wav", make (2, 48000.0, 10.0, { sineAt (-13.0) }), 48000.0, 24, false);
    rendertest::writeAudio (folder / "quiet.wav", make (2, 48000.0, 10.0, { sineAt (-20.0) }), 48000.0, 24, false);
    rendertest::writeAudio (folder / "hot.wav", make (2, 48000.0, 10.0, { sineAt (-0.5) }), 48000.0, 24, false);
    rendertest::writeBytes (folder / "bad.wav", juce::MemoryBlock ("not audio", 9));
    std::atomic<bool> cancel { false };

    // Takes both lists by value, since it adds to the arguments. Returns the verdicts of the files
    // along with that of the set made from them.
    const auto checkSet = [&] (std::vector<const char*> arguments, std::vector<const char*> names)
    {
        arguments.insert (arguments.begin(), "--check");
        arguments.push_back ("x");
        const FileChecker checker (SettingsFromOptions::checkRule (rendertest::parse (juce::StringArray (arguments.data(), (int) arguments.size()))));
        std::vector<FileChecker::Verdict> set;

        for (auto* name : names)
            set.push_back (checker.check ({ rendertest::pathOf (folder / name), {}, name, {} }, cancel, {}));

        // The album's verdict is built from the verdicts already gathered, so every file has to be
        // checked first.
        return std::pair { set, checker.checkAlbum (set) };
    };

    // Alone, neither track is at -16; together (energy mean of -13 and -20) they are.
    const auto [tracks, album] = checkSet ({ "--album", "--delivery", "podcast" }, { "loud.wav", "quiet.wav" });
    // With --album the target belongs to the set, so tracks at -13 and -20 both pass on their own.
    EXPECT_TRUE (tracks[0].passed() && tracks[1].passed()) << ConsoleReporter::verdictOf ({ "", {}, "quiet.wav", {} }, tracks[1]);
    ASSERT_TRUE (album.measured);
    // The powers are 0.0501 and 0.0100, their mean 0.0301, which is -15.2 LUFS: 0.8 LU over -16
    // and inside the tolerance of 1. The quiet track lies above the relative gate, 10 LU under the
    // programme's loudness, so all its blocks count.
    const auto expected = 10.0 * std::log10 ((std::pow (10.0, -13.0 / 10.0) + std::pow (10.0, -20.0 / 10.0)) / 2.0);
    EXPECT_NEAR (album.integratedLufs, expected, 0.05);
    EXPECT_TRUE (album.passed()) << ConsoleReporter::albumVerdictOf (album);
    EXPECT_TRUE (ConsoleReporter::albumVerdictOf (album).startsWith ("PASS album of 2 files: -15.")) << ConsoleReporter::albumVerdictOf (album);

    const auto [alone, unused] = checkSet ({ "--delivery", "podcast" }, { "loud.wav", "quiet.wav" });
    // On its own the loud track is 3 LU over the target and the quiet one 4 LU under.
    EXPECT_FALSE (alone[0].passed() || alone[1].passed()) << "without --album each file is held to the target";

    // A file over the ceiling fails itself and the set; an unreadable one leaves the set unmeasured.
    const auto [withHot, hotAlbum] = checkSet ({ "--album", "--target-lufs", "-10", "--max-true-peak", "-1" }, { "loud.wav", "hot.wav" });
    EXPECT_FALSE (withHot[1].passed());
    // The loud track keeps the ceiling, and its neighbour's peak is not held against it.
    EXPECT_TRUE (withHot[0].passed());
    EXPECT_FALSE (hotAlbum.passed());
    // The hot track also pushes the set over its loudness target, so a failed verdict alone would
    // not show that the ceiling was applied; the text does.
    EXPECT_TRUE (ConsoleReporter::albumVerdictOf (hotAlbum).contains ("true peak -0.5 dBTP, 0.5 dB over -1")) << ConsoleReporter::albumVerdictOf (hotAlbum);

    const auto [broken, brokenAlbum] = checkSet ({ "--album", "--delivery", "podcast" }, { "loud.wav", "bad.wav" });
    // An album figure that left out a file would describe a different programme, so there is none.
    EXPECT_FALSE (brokenAlbum.measured || brokenAlbum.passed());

    const auto line = juce::JSON::parse (JsonReport (rendertest::parse ({ "--check", "--album", "--delivery", "podcast", "x" }), {}).albumCheckLineFor (album));
    EXPECT_EQ (line["album"]["verdict"].toString(), "pass");
    EXPECT_NEAR ((double) line["album"]["integrated_lufs"], expected, 0.05);
}

TEST (RenderCheck, JsonAndTheLineGiveTheVerdictAndItsReasons)
{
    rendertest::Folder folder;
    rendertest::writeAudio (folder / "hot.wav", make (2, 48000.0, 5.0, { sineAt (-0.5) }), 48000.0, 24, false);
    rendertest::writeAudio (folder / "fine.wav", make (2, 48000.0, 5.0, { sineAt (-14.0) }), 48000.0, 24, false);
    rendertest::writeBytes (folder / "bad.wav", juce::MemoryBlock ("not audio", 9));

    // The preset brings a loudness target and a true peak ceiling, and the extra argument adds a
    // third rule, hence the three checks expected below.
    const auto options = rendertest::parse ({ "--check", "--json", "--delivery", "streaming", "--max-short-term", "-9", "x" });
    const FileChecker checker (SettingsFromOptions::checkRule (options));
    const JsonReport report (options, {});
    std::atomic<bool> cancel { false };
    const auto jobFor = [&] (const char* name) { return FileRenderer::Job { rendertest::pathOf (folder / name), {}, name, {} }; };
    const auto hot = checker.check (jobFor ("hot.wav"), cancel, {});
    const auto fine = checker.check (jobFor ("fine.wav"), cancel, {});
    const auto bad = checker.check (jobFor ("bad.wav"), cancel, {});

    const auto line = report.checkLineFor (jobFor ("hot.wav"), hot);
    // A script reads one object per line, so a line break inside would split a report in two.
    EXPECT_FALSE (line.containsAnyOf ("\r\n"));
    const auto parsed = juce::JSON::parse (line);
    ASSERT_TRUE (parsed.isObject()) << line;
    EXPECT_EQ (parsed["input"].toString(), "hot.wav");
    EXPECT_TRUE (parsed["output"].isVoid());
    // Status tells whether the file could be measured, verdict whether it keeps the rule. A file
    // that breaks the rule is "ok" and "fail"; one that cannot be read is "failed" and "fail".
    EXPECT_EQ (parsed["status"].toString(), "ok");
    EXPECT_EQ (parsed["verdict"].toString(), "fail");
    EXPECT_EQ (parsed["settings"]["delivery"].toString(), "streaming");
    // Not given on the command line: the tolerance comes from the preset, and the report shows the
    // settings in force.
    EXPECT_NEAR ((double) parsed["settings"]["tolerance_lu"], 1.0, 1e-9);
    EXPECT_NEAR ((double) parsed["settings"]["max_short_term_lufs"], -9.0, 1e-9);
    // A limit that was not set reads as null, not as a number.
    EXPECT_TRUE (parsed["settings"]["max_momentary_lufs"].isVoid());

    // Each rule with its figure and verdict; the reasons are the failing ones.
    const auto* checks = parsed["checks"].getArray();
    // Guards the reads through the pointer below, and prints the whole line if the shape is wrong.
    ASSERT_TRUE (checks != nullptr && checks->size() == 3) << line;
    EXPECT_EQ ((*checks)[0]["rule"].toString(), "integrated_loudness");
    EXPECT_EQ ((*checks)[1]["rule"].toString(), "true_peak");
    EXPECT_EQ ((*checks)[2]["rule"].toString(), "max_short_term");
    EXPECT_NEAR ((double) (*checks)[1]["value"], -0.5, 0.05);
    EXPECT_FALSE ((bool) (*checks)[1]["pass"]);
    const auto* reasons = parsed["reasons"].getArray();
    ASSERT_TRUE (reasons != nullptr && reasons->size() == 3) << line;
    // The hot file breaks all three rules, at -0.5 against -14, -1 and -9, so the two lists run in
    // step here. With a passing rule among them the indices would differ.
    EXPECT_EQ ((*reasons)[1].toString(), (*checks)[1]["reason"].toString());
    EXPECT_NEAR ((double) parsed["in"]["integrated_lufs"], -0.5, 0.05);
    EXPECT_NEAR ((double) parsed["in"]["max_momentary_lufs"], -0.5, 0.05);
    EXPECT_TRUE (parsed["in"]["rms_db"].isVoid());
    // 5 s at 48 kHz.
    EXPECT_EQ ((juce::int64) parsed["length_samples"], 240000);

    const auto passing = juce::JSON::parse (report.checkLineFor (jobFor ("fine.wav"), fine));
    EXPECT_EQ (passing["verdict"].toString(), "pass");
    // The list is present but empty, so a script can loop over it without asking whether it
    // exists.
    EXPECT_EQ (passing["reasons"].getArray()->size(), 0);

    const auto failed = juce::JSON::parse (report.checkLineFor (jobFor ("bad.wav"), bad));
    EXPECT_EQ (failed["status"].toString(), "failed");
    EXPECT_EQ (failed["verdict"].toString(), "fail");
    EXPECT_EQ (failed["error"].toString(), "bad.wav: not an audio file that can be read");
    // Without a measurement the whole group is left out instead of being filled with empty
    // figures.
    EXPECT_FALSE (failed.hasProperty ("in"));

    // The line: a failing file names what it fails, a passing one gives every figure.
    EXPECT_EQ (ConsoleReporter::verdictOf (jobFor ("hot.wav"), hot),
               juce::String (juce::CharPointer_UTF8 ("FAIL hot.wav: -0.5 LUFS, 13.5 LU over -14 ± 1; true peak -0.5 dBTP, 0.5 dB over -1; short-term max -0.5 LUFS, 8.5 LU over -9")));
    EXPECT_EQ (ConsoleReporter::verdictOf (jobFor ("fine.wav"), fine),
               juce::String (juce::CharPointer_UTF8 ("PASS fine.wav: -14.0 LUFS, at -14 ± 1; true peak -14.0 dBTP, 13.0 dB under -1; short-term max -14.0 LUFS, 5.0 LU under -9")));
    // Says that the check could not be made, which keeps a broken file apart from one that was
    // measured and found wanting.
    EXPECT_EQ (ConsoleReporter::verdictOf (jobFor ("bad.wav"), bad), "FAIL bad.wav: cannot be checked: not an audio file that can be read");
}
} // namespace
