// The command line: values reach the parameters exactly as a host would set them, and every
// malformed or out-of-range option is a usage error that names the option.

#include "RenderTestFiles.h"
#include "render/files/PathBytes.h"

namespace
{
// Reads one parameter back as the audio code would see it. Each call builds its own processor, so
// nothing one case sets can leak into the next, and a parameter that the settings leave alone
// shows the processor's own default. That is why the tests can use a default-constructed
// LimiterSettings as their reference.
float rawAfter (const LimiterSettings& settings, const char* id)
{
    CorvaneAudioProcessor processor;
    settings.applyTo (processor);
    // The tree hands out a pointer to an atomic float, hence the load. The value is in the
    // parameter's own units (-30 for the threshold, not a 0 to 1 position). An ID the processor
    // does not declare gives a null pointer here, so an ID renamed there must be renamed in these
    // tests too.
    return processor.apvts.getRawParameterValue (id)->load();
}

// Compares floats with EXPECT_EQ on purpose: a value from the command line has to land on exactly
// the float the parameter's own rounding gives, so a tolerance would hide the difference this test
// looks for.
TEST (RenderOptions, ValuesReachTheParametersAsTheParameterRoundsThem)
{
    // Left untouched, this gives the expected side of the comparisons below, so the parameter
    // defaults are read from the processor and not written out a second time.
    const LimiterSettings defaults;
    LimiterSettings given;
    // Three of the five parameters compared below are given at their default values. Makeup and
    // link stay unset, which also shows that applying some settings leaves the other parameters
    // where they were.
    given.release = 100.0f;
    given.threshold = -6.0f;
    given.mix = 100.0f;

    // Giving the default is the same as giving nothing, down to the bit.
    for (auto* id : { "release", "threshold", "mix", "makeup", "link" })
        EXPECT_EQ (rawAfter (given, id), rawAfter (defaults, id)) << id;

    // Release moves in steps of 0.5 ms: values between steps go to the nearest one, and one
    // that rounds to the default is the default.
    struct { float given, expected; } steps[] { { 100.3f, 100.5f }, { 100.2f, rawAfter (defaults, "release") },
                                                { 5.0f, 5.0f }, { 5.2f, 5.0f }, { 1000.0f, 1000.0f }, { 333.5f, 333.5f } };

    // Traced: 100.3 is 0.2 from 100.5 and 0.3 from 100.0, so it goes up to 100.5. 100.2 is nearer
    // to 100.0 and must equal the untouched default. 5.2 goes down to 5.0, the bottom of the
    // range. 5, 1000 and 333.5 already lie on a step and must come back unchanged.
    for (const auto& step : steps)
    {
        LimiterSettings release;
        release.release = step.given;
        EXPECT_EQ (rawAfter (release, "release"), step.expected) << step.given;
    }

    // One end of each range: the lowest threshold and mix, the highest makeup. They are the limits
    // the usage errors quote further down (-30 to 0, 0 to 24, 0 to 100), so an end the parser
    // accepts must also reach the parameter without being clipped or rounded away.
    LimiterSettings ends;
    ends.threshold = -30.0f;
    ends.makeup = 24.0f;
    ends.mix = 0.0f;
    ends.link = false;
    EXPECT_EQ (rawAfter (ends, "threshold"), -30.0f);
    EXPECT_EQ (rawAfter (ends, "makeup"), 24.0f);
    EXPECT_EQ (rawAfter (ends, "mix"), 0.0f);
    // A switch is stored as a float like the other parameters, so off reads back as 0.
    EXPECT_EQ (rawAfter (ends, "link"), 0.0f);
}

// The accepting half of the parser's tests: each line is a command line that must parse, followed
// by the fields it should fill. The combinations that must be refused are in the table of the next
// test, and a new option usually needs an entry in both.
TEST (RenderOptions, ParsesBothFormsAndEveryOption)
{
    // Mixes the three ways to give a value: as the next argument (--threshold -12.5), after an
    // equals sign (--release=250) and attached to a short option (-j3). The -12.5 also shows that
    // a value may start with a dash without being taken for an option.
    const auto options = rendertest::parse ({ "--threshold", "-12.5", "--release=250", "--makeup", "3", "--mix", "75",
                                              "--link", "off", "--block", "441", "--bits", "24", "--format", "flac",
                                              "--no-dither", "-j3", "--force", "--quiet", "a.wav", "b.flac" });
    // The numbers chosen here have exact binary forms, so they compare equal without a tolerance.
    // The limiter values are dereferenced because they may be absent; block size, bits, format and
    // jobs are plain fields.
    EXPECT_EQ (*options.threshold, -12.5f);
    EXPECT_EQ (*options.release, 250.0f);
    EXPECT_EQ (*options.makeup, 3.0f);
    EXPECT_EQ (*options.mix, 75.0f);
    EXPECT_FALSE (*options.link);
    EXPECT_EQ (options.blockSize, 441);
    EXPECT_EQ (options.bits, RenderOptions::Bits::int24);
    EXPECT_EQ (options.format, RenderOptions::Format::flac);
    // The --no- options clear a field with a positive name, so giving one is checked as false. The
    // same holds for measureLoudness and keepTags further down.
    EXPECT_FALSE (options.dither);
    EXPECT_EQ (options.jobs, 3);
    EXPECT_TRUE (options.force && options.quiet);
    // Without an output folder, the last of the two names is the output and the one before it the
    // input.
    EXPECT_EQ (options.inputNames, juce::StringArray ("a.wav"));
    EXPECT_EQ (options.outputName, "b.flac");

    // The bare -- ends the options; without it -odd.wav would be read as an option. Since
    // --out-dir says where results go, both names are inputs and no output is set.
    const auto batch = rendertest::parse ({ "--out-dir", "out", "-j", "2", "--", "-odd.wav", "b.wav" });
    EXPECT_EQ (batch.outputDirName, "out");
    EXPECT_EQ (batch.inputNames, juce::StringArray ("-odd.wav", "b.wav"));
    EXPECT_FALSE (batch.output.has_value());

    // Each rate is one that the format of its output name can hold. 48000 suits Opus and 22050
    // suits MP3, while the next test has 44100 refused for Opus and 96000 for MP3. The 1000 is the
    // lowest rate the option takes.
    EXPECT_EQ (*rendertest::parse ({ "--rate", "96000", "a.wav", "b.wav" }).sampleRate, 96000);
    EXPECT_EQ (*rendertest::parse ({ "--rate=48000", "a.wav", "b.opus" }).sampleRate, 48000);
    EXPECT_EQ (*rendertest::parse ({ "--rate", "22050", "a.wav", "b.mp3" }).sampleRate, 22050);
    EXPECT_EQ (*rendertest::parse ({ "--rate", "1000", "--analyze", "a.wav" }).sampleRate, 1000); // measured as it would be written
    // A rate that was not given stays absent and is not filled in with a number, so later code can
    // tell the two apart.
    EXPECT_FALSE (rendertest::parse ({ "a.wav", "b.wav" }).sampleRate.has_value());

    // With no --format the output's extension decides, whatever its case. A name without an
    // extension falls back to WAV, whereas an extension that cannot be written, such as .ogg, is a
    // usage error.
    EXPECT_EQ (rendertest::parse ({ "a.wav", "b.FLAC" }).formatFor ("/x/b.FLAC"), RenderOptions::Format::flac);
    EXPECT_EQ (rendertest::parse ({ "a.wav", "b" }).formatFor ("/x/b"), RenderOptions::Format::wav);
    // M4A by the name its files carry, as by the codec's.
    for (const auto* name : { "m4a", "aac" })
        EXPECT_EQ (rendertest::parse ({ "--format", name, "a.wav", "-" }).format, RenderOptions::Format::aac) << name;
    // A fixed output gain is accepted beside --target-lufs, though the next test has it refused
    // beside --max-true-peak and beside --delivery. Keep this line when changing those rules,
    // since it marks where the conflict ends.
    const auto loudness = rendertest::parse ({ "--target-lufs=-16", "--output-gain", "-1.5", "--json", "--state", "s", "a.wav", "b.wav" });
    EXPECT_EQ (*loudness.targetLufs, -16.0);
    EXPECT_EQ (loudness.outputGainDb, -1.5f);
    // The loudness is measured here without an option asking for it: measuring is on unless
    // --no-loudness is given. Asking for JSON does not turn the run into an analysis.
    EXPECT_TRUE (loudness.json && loudness.measureLoudness && ! loudness.analyze);

    // --analyze takes only inputs, as many as given.
    const auto analyze = rendertest::parse ({ "--analyze", "a.wav", "b.wav", "c.flac" });
    EXPECT_TRUE (analyze.analyze);
    EXPECT_EQ (analyze.inputNames, juce::StringArray ("a.wav", "b.wav", "c.flac"));
    // The last name, c.flac, must not be taken for an output, as it would be in an ordinary render
    // of one file.
    EXPECT_FALSE (analyze.output.has_value() || analyze.outputDir.has_value());
    EXPECT_FALSE (rendertest::parse ({ "--no-loudness", "a.wav", "b.wav" }).measureLoudness);
    EXPECT_FALSE (rendertest::parse ({ "--no-tags", "a.wav", "b.wav" }).keepTags);
    // Tags are kept when nothing is said about them, so the line above shows the option at work
    // and not a default.
    EXPECT_TRUE (rendertest::parse ({ "a.wav", "b.wav" }).keepTags);
    EXPECT_TRUE (rendertest::parse ({ "--replaygain", "a.wav", "b.wav" }).replayGain);

    // A delivery rule sets the target and the ceiling; either given as well wins, in any order.
    struct Rule { std::vector<const char*> arguments; double target, ceiling; };
    // In the fifth row the target comes before the rule, so a parser that simply let the last
    // option win would put podcast's -16 over the -18. The sixth row gives the ceiling after the
    // rule: -2.5 replaces -1 while the target stays -16. Each override changes its own half and
    // leaves the other half to the rule.
    const Rule rules[] {
        { { "--delivery", "streaming" }, -14.0, -1.0 },
        { { "--delivery", "podcast" }, -16.0, -1.0 },
        { { "--delivery", "ebu-r128" }, -23.0, -1.0 },
        { { "--delivery=atsc-a85" }, -24.0, -2.0 },
        { { "--target-lufs", "-18", "--delivery", "podcast" }, -18.0, -1.0 },
        { { "--delivery", "podcast", "--max-true-peak", "-2.5" }, -16.0, -2.5 },
        { { "--delivery", "apple-music" }, -16.0, -1.0 },
    };

    // The file names are added here so that the rows hold just the options under test.
    for (const auto& rule : rules)
    {
        juce::StringArray list;
        for (auto* argument : rule.arguments)
            list.add (argument);
        list.add ("a.wav");
        list.add ("b.mp3");
        const auto parsed = rendertest::parse (list);
        EXPECT_EQ (*parsed.targetLufs, rule.target) << list.joinIntoString (" ");
        EXPECT_EQ (*parsed.maxTruePeakDb, rule.ceiling) << list.joinIntoString (" ");
        // A delivery rule must not count as a fixed output gain given by the user, because those
        // two are refused together.
        EXPECT_FALSE (parsed.outputGainGiven);
    }

    // A ceiling may stand beside a limiter threshold, unlike a loudness target, which the next
    // test has refused with --threshold. Giving the ceiling alone must not bring in a target
    // either.
    const auto ceiling = rendertest::parse ({ "--max-true-peak", "-1.5", "--threshold", "-9", "a.wav", "b.wav" });
    EXPECT_EQ (*ceiling.maxTruePeakDb, -1.5);
    EXPECT_FALSE (ceiling.targetLufs.has_value());
    EXPECT_TRUE (rendertest::parse ({ "--album", "--analyze", "a.wav", "b.wav" }).album);
    // A gain of 0 dB changes nothing in the sound, so its number cannot show whether it was given.
    // The separate flag does, and the rules on conflicting options need to know.
    EXPECT_TRUE (rendertest::parse ({ "--output-gain", "0", "a.wav", "b.wav" }).outputGainGiven);

    // --check takes only inputs and the rules; ACX is a rule of its own, with no loudness target.
    const auto check = rendertest::parse ({ "--check", "--delivery", "podcast", "--tolerance", "0.5", "--max-short-term", "-11",
                                            "--max-momentary=-8", "-j", "4", "--json", "--quiet", "a.wav", "b.wav", "c.mp3" });
    // Besides the rules, a check accepts -j, --json and --quiet, which change how it runs and
    // reports. Options that render, write or set the limiter are refused with it in the next test.
    EXPECT_TRUE (check.checkOnly);
    EXPECT_EQ (check.inputNames, juce::StringArray ("a.wav", "b.wav", "c.mp3"));
    EXPECT_FALSE (check.output.has_value());
    // The rule is put together from two sources: podcast brings the target of -16 and the ceiling
    // of -1, while the tolerance and the two window limits come from their own options.
    const auto checkRule = SettingsFromOptions::checkRule (check);
    EXPECT_EQ (*checkRule.targetLufs, -16.0);
    EXPECT_EQ (*checkRule.maxTruePeakDb, -1.0);
    EXPECT_EQ (checkRule.toleranceLu, 0.5);
    EXPECT_EQ (*checkRule.maxShortTermLufs, -11.0);
    EXPECT_EQ (*checkRule.maxMomentaryLufs, -8.0);
    EXPECT_FALSE (checkRule.acx);
    const auto acx = SettingsFromOptions::checkRule (rendertest::parse ({ "--check", "--delivery", "acx", "a.wav" }));
    // For a check, both optional limits must be empty and the flag alone carries the rule.
    // Rendering for the same delivery is different: there the two fields are filled with the
    // levels to aim at, as the next block shows.
    EXPECT_TRUE (acx.acx && ! acx.targetLufs && ! acx.maxTruePeakDb);
    // With no --tolerance, the check allows 1 LU. The target of -20 is given directly, so this
    // default does not depend on a delivery rule.
    EXPECT_EQ (SettingsFromOptions::checkRule (rendertest::parse ({ "--check", "--target-lufs", "-20", "a.wav" })).toleranceLu, 1.0);

    // Rendering for ACX: its RMS aimed at the middle of its window under its peak limit, as MP3 at
    // 44.1 kHz unless the output's name or --format and --rate say otherwise.
    const auto acxRender = SettingsFromOptions::renderSettings (rendertest::parse ({ "--delivery", "acx", "--out-dir", "o", "a.wav", "b.wav" }));
    // This flag tells the later code to read the target below as an RMS aim instead of a loudness
    // in LUFS; the number alone would not show the difference.
    EXPECT_TRUE (acxRender.acxLevels);
    EXPECT_EQ (*acxRender.delivery.targetLufs, -20.5);
    EXPECT_EQ (*acxRender.delivery.ceilingDb, -3.0);
    // An absent fixed gain means that the gain is worked out from the measured levels. A value
    // here would stand against the target.
    EXPECT_FALSE (acxRender.delivery.fixedGainDb.has_value());
    // Neither a format nor an output name with an extension was given, just a folder, so the
    // container and the 44100 below come from the delivery rule itself.
    EXPECT_EQ (acxRender.format.container, AudioFileWriter::Container::mp3);
    EXPECT_EQ (*acxRender.format.sampleRate, 44100);
    const auto acxMaster = SettingsFromOptions::renderSettings (rendertest::parse ({ "--delivery", "acx", "--rate", "48000", "a.wav", "b.flac" }));
    // The output name b.flac outranks the rule's MP3, and --rate 48000 outranks its 44100. The two
    // are settled separately, so overriding one must not reset the other.
    EXPECT_EQ (acxMaster.format.container, AudioFileWriter::Container::flac);
    // An analysis writes nothing but still plans for the format a render would have used, so the
    // rule's MP3 applies here too. On the next line an explicit --format wins over it.
    EXPECT_EQ (rendertest::parse ({ "--delivery", "acx", "--analyze", "a.wav" }).format, RenderOptions::Format::mp3);
    EXPECT_EQ (rendertest::parse ({ "--delivery", "acx", "--format", "wav", "--out-dir", "o", "a.wav" }).format, RenderOptions::Format::wav);
    EXPECT_EQ (*acxMaster.format.sampleRate, 48000);
    // The other rules work in LUFS. Even with the same MP3 output, podcast must not switch on the
    // RMS handling.
    EXPECT_FALSE (SettingsFromOptions::renderSettings (rendertest::parse ({ "--delivery", "podcast", "a.wav", "b.mp3" })).acxLevels);

    // A loudness log records the render's timeline: one INPUT's, an album's, or one per INPUT in a folder.
    const struct { std::vector<const char*> arguments; bool recorded; } logs[] {
        { { "--loudness-log", "log.CSV", "a.wav", "b.wav" }, true },
        { { "--loudness-log=log.json", "--album", "--analyze", "a.wav", "b.wav" }, true },
        { { "--loudness-log-dir", "logs", "--out-dir", "o", "a.wav", "b.wav" }, true },
        { { "a.wav", "b.wav" }, false },
    };

    // The upper-case log.CSV in the first row shows that the extension is matched without regard
    // to case. The last row asks for no log and must leave the timeline off, otherwise a setting
    // that is always on would pass the other rows.
    for (const auto& log : logs)
    {
        const auto parsed = rendertest::parse (juce::StringArray (log.arguments.data(), (int) log.arguments.size()));
        EXPECT_EQ (SettingsFromOptions::renderSettings (parsed).recordTimeline, log.recorded) << log.arguments.front();
    }

    // A picture: of one render, of an album, or one per file; each records the renders' timelines.
    const auto plot = rendertest::parse ({ "--plot", "a.SVG", "--plot-size", "800x450", "a.wav", "b.wav" });
    // The name is kept as typed, capitals included, although its extension was recognised as a
    // picture format.
    EXPECT_EQ (plot.plotFileName, "a.SVG");
    EXPECT_EQ (plot.plotWidth, 800);
    EXPECT_EQ (plot.plotHeight, 450);
    EXPECT_TRUE (rendertest::settingsFor (plot).recordTimeline);
    // The counterpart with no picture and no log: nothing needs the timeline, so it is not
    // recorded.
    EXPECT_FALSE (rendertest::settingsFor (rendertest::parse ({ "a.wav", "b.wav" })).recordTimeline);
    // Two inputs with a single picture are accepted because --album makes one result of them.
    // Without it the next test expects a usage error that points to --plot-dir.
    EXPECT_EQ (rendertest::parse ({ "--plot", "a.png", "--album", "--analyze", "a.wav", "b.wav" }).plotFileName, "a.png");
    const auto perFile = rendertest::parse ({ "--plot-dir", "p", "--analyze", "a.wav", "b.wav" });
    EXPECT_EQ (perFile.plotDirName, "p");
    // No --plot-size was given here, so these are the default dimensions.
    EXPECT_EQ (perFile.plotWidth, 1600);
    EXPECT_EQ (perFile.plotHeight, 900);
    EXPECT_TRUE (rendertest::settingsFor (perFile).recordTimeline);

    // The loudest windows go into the rule; with them the gain is chosen, also without a target.
    const auto windows = SettingsFromOptions::renderSettings (rendertest::parse ({ "--max-short-term", "-11", "--max-momentary=-9", "a.wav", "b.wav" }));
    // The window limits sit in their own part of the delivery, apart from the target and the
    // ceiling. The last check of this block shows that they fill in neither a target nor a fixed
    // gain.
    EXPECT_EQ (*windows.delivery.windows.maxShortTermLufs, -11.0);
    EXPECT_EQ (*windows.delivery.windows.maxMomentaryLufs, -9.0);
    EXPECT_FALSE (windows.delivery.fixedGainDb.has_value() || windows.delivery.targetLufs.has_value());

    // "-" is standard input or output, by that name in messages; a log or a picture may go beside it.
    const auto streams = rendertest::parse ({ "--format", "flac", "--plot", "p.png", "-", "-" });
    // The inputs hold the argument as given, since that is what gets opened, while inputNames and
    // outputName hold the text for messages. The --format is required here, as a dash has no
    // extension to tell the format from.
    EXPECT_EQ (streams.inputs, std::vector<std::string> { "-" });
    EXPECT_TRUE (streams.writesStandardOutput());
    EXPECT_EQ (streams.inputNames, juce::StringArray ("standard input"));
    EXPECT_EQ (streams.outputName, "standard output");
    EXPECT_EQ (rendertest::settingsFor (streams).format.container, AudioFileWriter::Container::flac);
    // A dash in the input's place must not count as writing to standard output; just the output's
    // dash does.
    EXPECT_FALSE (rendertest::parse ({ "-", "b.wav" }).writesStandardOutput());
    EXPECT_EQ (rendertest::parse ({ "--analyze", "a.wav", "-" }).inputNames, juce::StringArray ("a.wav", "standard input"));
    // The folder after --loudness-log-dir belongs to that option, so one input is left and not
    // two.
    EXPECT_EQ (rendertest::parse ({ "--loudness-log-dir", "l", "--out-dir", "o", "a.wav" }).inputs.size(), 1u);

    // Asking for help or the version needs no file names, although an empty command line is
    // refused for its missing INPUT.
    EXPECT_EQ (rendertest::parse ({ "--help" }).action, RenderOptions::Action::help);
    EXPECT_EQ (rendertest::parse ({ "--version" }).action, RenderOptions::Action::version);
}

// Each row must fail with one particular usage error. Many rows pair with an accepted line in the
// test above, so a rule that is loosened or tightened tends to show up in one of the two.
TEST (RenderOptions, UsageErrorsNameTheOptionAndTheCause)
{
    struct Case
    {
        std::vector<const char*> arguments;
        // Compared in full. It is the option without its value (-jx is reported as -j, --force=yes
        // as --force), a placeholder such as INPUT or OUTPUT when a name is missing, or the file
        // name at fault. An empty name is shown as two quote marks so that the message still has
        // something to point at.
        const char* subject;
        // A part of the message that must appear in it, so a row can pin down just the words that
        // matter.
        const char* cause;
    };

    // Rows break one rule at a time and stay valid otherwise, since parsing stops at the first
    // error. Limits are tried just outside: 8193 for a block of at most 8192, 639x450 for a width
    // of at least 640, shard 5/4 where K may reach 4. In the row with streaming:m4a:o and
    // apple-music:aac:o, m4a and aac name the same format, so both deliverables would write the
    // same file names into o, whatever their loudness rules.
    const Case cases[] {
        { { "--threshold", "1", "a.wav", "b.wav" }, "--threshold", "out of range (-30 to 0)" },
        { { "--threshold", "-30.5", "a.wav", "b.wav" }, "--threshold", "out of range" },
        { { "--release", "4.9", "a.wav", "b.wav" }, "--release", "out of range (5 to 1000)" },
        { { "--makeup", "25", "a.wav", "b.wav" }, "--makeup", "out of range (0 to 24)" },
        { { "--mix", "-1", "a.wav", "b.wav" }, "--mix", "out of range (0 to 100)" },
        { { "--threshold", "-6dB", "a.wav", "b.wav" }, "--threshold", "not a number" },
        { { "--threshold", "nan", "a.wav", "b.wav" }, "--threshold", "not a number" },
        { { "--threshold", "", "a.wav", "b.wav" }, "--threshold", "not a number" },
        { { "--threshold" }, "--threshold", "needs a value" },
        { { "--link", "yes", "a.wav", "b.wav" }, "--link", "not on or off" },
        { { "--block", "0", "a.wav", "b.wav" }, "--block", "out of range (1 to 8192)" },
        { { "--block", "8193", "a.wav", "b.wav" }, "--block", "out of range" },
        { { "--block", "512.5", "a.wav", "b.wav" }, "--block", "not a whole number" },
        { { "-j", "0", "--out-dir", "o", "a.wav" }, "-j", "out of range" },
        { { "-jx", "--out-dir", "o", "a.wav" }, "-j", "not a whole number" },
        { { "--bits", "32", "a.wav", "b.wav" }, "--bits", "not 16, 24 or 32f" },
        { { "--format", "ogg", "a.wav", "b.wav" }, "--format", "not wav, flac, mp3, opus, aac, m4a, mp4, mov, mkv or webm" },
        { { "--bits", "32f", "a.wav", "b.flac" }, "--bits", "32f cannot be written as FLAC" },
        { { "--bits", "32f", "--format", "flac", "--out-dir", "o", "a.wav" }, "--bits", "FLAC" },
        { { "--force=yes", "a.wav", "b.wav" }, "--force", "takes no value" },
        { { "--frobnicate", "a.wav", "b.wav" }, "--frobnicate", "unknown option" },
        { { "-x", "a.wav", "b.wav" }, "-x", "unknown option" },
        { {}, "INPUT", "missing" },
        { { "a.wav" }, "OUTPUT", "missing" },
        { { "a.wav", "b.wav", "c.wav" }, "c.wav", "use --out-dir" },
        { { "--out-dir", "o" }, "--out-dir", "no INPUT" },
        { { "a.wav", "-" }, "-", "writing to standard output needs --format" },
        { { "--format", "wav", "--json", "-", "-" }, "--json", "standard output carries the audio" },
        { { "--analyze", "-", "a.wav", "-" }, "-", "standard input can be read once" },
        { { "--out-dir", "o", "-" }, "-", "--out-dir names each output after its INPUT" },
        { { "--plot-dir", "p", "--format", "flac", "a.wav", "-" }, "--plot-dir", "give --plot FILE" },
        { { "--loudness-log-dir", "l", "--analyze", "a.wav", "-" }, "--loudness-log-dir", "give --loudness-log FILE" },
        { { "a.wav", "b.ogg" }, "b.ogg", "cannot write .ogg files; name it .wav, .flac, .mp3, .opus, .m4a or a video's" },
        { { "a.wav", "b.aac" }, "b.aac", "cannot write .aac files" },
        { { "--bits", "16", "a.wav", "b.mp3" }, "--bits", "does not apply to MP3 or Opus" },
        { { "--bits", "24", "--format", "opus", "--out-dir", "o", "a.wav" }, "--bits", "does not apply to MP3 or Opus" },
        { { "--bitrate", "128", "a.wav", "b.flac" }, "--bitrate", "applies to lossy output only" },
        { { "--bits", "16", "a.wav", "b.m4a" }, "--bits", "does not apply to AAC or a video's audio" },
        { { "--quality", "2", "a.mp4", "b.mkv" }, "--quality", "applies to MP3 only; give AAC or a video's audio a --bitrate" },
        { { "--audio-codec", "opus", "a.wav", "b.m4a" }, "--audio-codec", "applies to video output only" },
        { { "--audio-codec", "aac", "a.webm", "b.webm" }, "--audio-codec", "AAC cannot go into WebM (Opus only)" },
        { { "--audio-codec", "mp3", "a.mp4", "b.mp4" }, "--audio-codec", "not aac or opus" },
        { { "--quality", "2", "--out-dir", "o", "a.wav" }, "--quality", "applies to MP3 and Opus output only" },
        { { "--quality", "2", "a.wav", "b.opus" }, "--quality", "applies to MP3 only" },
        { { "--quality", "2", "--bitrate", "128", "a.wav", "b.mp3" }, "--quality", "not both" },
        { { "--quality", "10", "a.wav", "b.mp3" }, "--quality", "out of range (0 to 9)" },
        { { "--bitrate", "1000", "a.wav", "b.mp3" }, "--bitrate", "out of range (6 to 512)" },
        { { "--target-lufs", "-14", "--threshold", "-3", "a.wav", "b.wav" }, "--target-lufs", "cannot be given with --threshold" },
        { { "--target-lufs", "-4.9", "a.wav", "b.wav" }, "--target-lufs", "out of range (-40 to -5)" },
        { { "--target-lufs", "-40.1", "a.wav", "b.wav" }, "--target-lufs", "out of range" },
        { { "--target-lufs", "loud", "a.wav", "b.wav" }, "--target-lufs", "not a number" },
        { { "--output-gain", "0.5", "a.wav", "b.wav" }, "--output-gain", "out of range (-24 to 0)" },
        { { "--output-gain", "-24.5", "a.wav", "b.wav" }, "--output-gain", "out of range" },
        { { "--analyze" }, "INPUT", "missing" },
        { { "--analyze", "--out-dir", "o", "a.wav" }, "--out-dir", "--analyze writes no files" },
        { { "--analyze", "--no-loudness", "a.wav" }, "--no-loudness", "--analyze needs the loudness" },
        { { "--target-lufs", "-14", "--no-loudness", "a.wav", "b.wav" }, "--no-loudness", "--target-lufs needs" },
        { { "--json=yes", "a.wav", "b.wav" }, "--json", "takes no value" },
        { { "--max-true-peak", "0.1", "a.wav", "b.wav" }, "--max-true-peak", "out of range (-9 to 0)" },
        { { "--max-true-peak", "-9.5", "a.wav", "b.wav" }, "--max-true-peak", "out of range" },
        { { "--max-true-peak", "-1", "--output-gain", "-2", "a.wav", "b.wav" }, "--max-true-peak", "cannot be given with --output-gain" },
        { { "--max-true-peak", "-1", "--no-loudness", "a.wav", "b.wav" }, "--no-loudness", "--max-true-peak needs" },
        { { "--delivery", "radio", "a.wav", "b.wav" }, "--delivery", "'radio' is not streaming, podcast, ebu-r128, atsc-a85, apple-music or acx" },
        { { "--delivery" }, "--delivery", "needs a value" },
        { { "--delivery", "podcast", "--threshold", "-3", "a.wav", "b.wav" }, "--delivery", "cannot be given with --threshold" },
        { { "--delivery", "podcast", "--output-gain", "-1", "a.wav", "b.wav" }, "--delivery", "cannot be given with --output-gain" },
        { { "--delivery", "podcast", "--no-loudness", "a.wav", "b.wav" }, "--no-loudness", "--delivery needs" },
        { { "--album", "a.wav", "b.wav" }, "--album", "needs --out-dir DIR, --analyze or --check" },
        { { "--album=yes", "--analyze", "a.wav" }, "--album", "takes no value" },
        { { "--album", "--no-loudness", "--out-dir", "o", "a.wav" }, "--no-loudness", "--album needs" },
        { { "--loudness-log", "log.txt", "a.wav", "b.wav" }, "--loudness-log", "'log.txt' is not named .csv or .json" },
        { { "--loudness-log", "", "a.wav", "b.wav" }, "--loudness-log", "the file name is empty" },
        { { "--loudness-log-dir", "", "--out-dir", "o", "a.wav" }, "--loudness-log-dir", "the folder name is empty" },
        { { "--loudness-log", "log.csv", "--out-dir", "o", "a.wav", "b.wav" }, "--loudness-log", "use --loudness-log-dir DIR, or --album" },
        { { "--loudness-log", "log.csv", "--analyze", "a.wav", "b.wav" }, "--loudness-log", "one FILE for several INPUTs" },
        { { "--loudness-log", "log.csv", "--loudness-log-dir", "logs", "a.wav", "b.wav" }, "--loudness-log", "not both" },
        { { "--loudness-log", "log.json", "--no-loudness", "a.wav", "b.wav" }, "--no-loudness", "--loudness-log needs" },
        { { "--out-dir", "", "a.wav" }, "--out-dir", "the folder name is empty" },
        { { "--state", "", "a.wav", "b.wav" }, "--state", "the file name is empty" },
        { { "", "b.wav" }, "''", "an empty file name" },
        { { "a.wav", "" }, "''", "an empty file name" },
        { { "--rate", "999", "a.wav", "b.wav" }, "--rate", "999 is out of range (1000 to 768000)" },
        { { "--rate", "768001", "a.wav", "b.wav" }, "--rate", "out of range" },
        { { "--rate", "44.1k", "a.wav", "b.wav" }, "--rate", "'44.1k' is not a whole number" },
        { { "--rate", "44100.5", "a.wav", "b.wav" }, "--rate", "not a whole number" },
        { { "--rate", "a.wav", "b.wav" }, "--rate", "'a.wav' is not a whole number" },
        { { "--rate", "44100", "a.wav", "b.opus" }, "--rate", "Opus holds 8, 12, 16, 24 or 48 kHz, not 44.1 kHz" },
        { { "--rate", "96000", "--format", "mp3", "--out-dir", "o", "a.wav" }, "--rate", "MP3 holds 8, 11.025, 12, 16, 22.05, 24, 32, 44.1 or 48 kHz, not 96 kHz" },
        { { "--rate", "705600", "a.wav", "b.flac" }, "--rate", "FLAC holds up to 655.35 kHz, not 705.6 kHz" },
        { { "--replaygain", "--no-loudness", "a.wav", "b.wav" }, "--no-loudness", "--replaygain needs the loudness measured" },
        { { "--replaygain", "--no-tags", "a.wav", "b.wav" }, "--replaygain", "cannot be given with --no-tags" },
        { { "--analyze", "--replaygain", "a.wav" }, "--replaygain", "--analyze writes no files" },
        // --analyze plans what a render would deliver, so it refuses what a render would.
        { { "--analyze", "--quality", "3", "--bitrate", "64", "--format", "mp3", "a.wav" }, "--quality", "not both" },
        { { "--analyze", "--format", "opus", "--rate", "44100", "a.wav" }, "--rate", "Opus holds 8, 12, 16, 24 or 48 kHz, not 44.1 kHz" },
        { { "--analyze", "--format", "mp3", "--rate", "96000", "a.wav" }, "--rate", "MP3 holds" },
        { { "--analyze", "--bitrate", "128", "a.wav" }, "--bitrate", "applies to lossy output only" },
        { { "--analyze", "--format", "opus", "--quality", "2", "a.wav" }, "--quality", "applies to MP3 only" },
        { { "--analyze", "--format", "flac", "--bits", "32f", "a.wav" }, "--bits", "32f cannot be written as FLAC" },
        { { "--no-tags=1", "a.wav", "b.wav" }, "--no-tags", "takes no value" },
        // --check measures the inputs as they are: whatever renders, writes or sets the limiter is refused, first one first.
        { { "--check", "a.wav" }, "--check", "needs a rule" },
        { { "--check", "--json", "-j", "2", "a.wav" }, "--check", "needs a rule" },
        { { "--check", "--delivery", "podcast", "--threshold", "-3", "a.wav" }, "--threshold", "does not apply to --check" },
        { { "--check", "--delivery", "podcast", "--out-dir", "o", "a.wav" }, "--out-dir", "does not apply to --check" },
        { { "--check", "--delivery", "podcast", "--format", "mp3", "a.wav" }, "--format", "does not apply to --check" },
        { { "--force", "--check", "--delivery", "podcast", "--bits", "16", "a.wav" }, "--force", "does not apply to --check" },
        { { "--check", "--delivery", "podcast", "--state", "s", "a.wav" }, "--state", "does not apply to --check" },
        { { "--check", "--target-lufs", "-16", "--output-gain", "-1", "a.wav" }, "--output-gain", "does not apply to --check" },
        { { "--check", "--delivery", "podcast", "--analyze", "a.wav" }, "--analyze", "does not apply to --check" },
        { { "--check", "--delivery", "acx", "--album", "a.wav" }, "--delivery", "acx levels each file on its own: --album does not apply" },
        { { "--check", "--delivery", "podcast", "--replaygain", "a.wav" }, "--replaygain", "does not apply to --check" },
        { { "--check", "--delivery", "podcast", "--no-loudness", "a.wav" }, "--no-loudness", "does not apply to --check" },
        { { "--check", "--delivery", "podcast", "--rate=48000", "a.wav" }, "--rate", "does not apply to --check" },
        { { "--check", "--delivery", "podcast", "-", "-" }, "-", "standard input can be read once" },
        { { "--check", "--delivery", "podcast" }, "INPUT", "missing" },
        { { "--check", "--max-true-peak", "-1", "--tolerance", "0.5", "a.wav" }, "--tolerance", "needs a loudness target" },
        { { "--check", "--delivery", "acx", "--tolerance", "2", "a.wav" }, "--tolerance", "needs a loudness target" },
        { { "--check", "--delivery", "podcast", "--tolerance", "0", "a.wav" }, "--tolerance", "out of range (0.1 to 6)" },
        { { "--check", "--delivery", "podcast", "--tolerance", "6.5", "a.wav" }, "--tolerance", "out of range" },
        { { "--check", "--max-short-term", "1", "a.wav" }, "--max-short-term", "out of range (-40 to 0)" },
        { { "--check", "--max-momentary", "loud", "a.wav" }, "--max-momentary", "not a number" },
        { { "--check=yes", "--delivery", "podcast", "a.wav" }, "--check", "takes no value" },
        // Without --check, the options that only a check uses.
        { { "--tolerance", "2", "--delivery", "podcast", "a.wav", "b.wav" }, "--tolerance", "applies to --check and --only-failing only" },
        // The loudest windows, held by rendering, take the output gain as the ceiling does.
        { { "--max-short-term", "-11", "--output-gain", "-2", "a.wav", "b.wav" }, "--max-short-term", "cannot be given with --output-gain" },
        { { "--max-momentary", "-8", "--no-loudness", "a.wav", "b.wav" }, "--no-loudness", "--max-momentary needs the loudness measured" },
        { { "--album", "--max-short-term", "-11", "--out-dir", "o", "a.wav" }, "--album", "holds no --max-short-term" },
        { { "--delivery", "acx", "--max-momentary", "-8", "a.wav", "b.mp3" }, "--delivery", "acx sets its own levels: --max-short-term and --max-momentary" },
        // ACX's levels are its own and per file, and it takes MP3 (a master may be WAV or FLAC).
        { { "--delivery", "acx", "--target-lufs", "-20", "a.wav", "b.mp3" }, "--delivery", "acx sets its own levels: --target-lufs" },
        { { "--max-true-peak", "-2", "--delivery", "acx", "a.wav", "b.mp3" }, "--delivery", "acx sets its own levels: --max-true-peak" },
        { { "--delivery", "acx", "--album", "--out-dir", "o", "a.wav" }, "--delivery", "acx levels each file on its own" },
        { { "--delivery", "acx", "a.wav", "b.opus" }, "--delivery", "acx takes MP3" },
        { { "--plot", "a.jpg", "a.wav", "b.wav" }, "--plot", "'a.jpg' is not a .png or .svg file name" },
        { { "--plot", "png", "a.wav", "b.wav" }, "--plot", "not a .png or .svg" },
        { { "--plot", "", "a.wav", "b.wav" }, "--plot", "the file name is empty" },
        { { "--plot", "a.png", "--analyze", "a.wav", "b.wav" }, "--plot", "with several INPUTs give --album, or --plot-dir DIR" },
        { { "--plot", "a.png", "--out-dir", "o", "a.wav", "b.wav" }, "--plot", "with several INPUTs" },
        { { "--plot", "a.png", "--plot-dir", "p", "a.wav", "b.wav" }, "--plot", "cannot be given with --plot-dir" },
        { { "--plot-dir", "p", "--album", "--analyze", "a.wav", "b.wav" }, "--plot-dir", "--album draws one picture" },
        { { "--plot", "a.png", "--no-loudness", "a.wav", "b.wav" }, "--no-loudness", "--plot needs the loudness measured" },
        { { "--plot-dir", "p", "--no-loudness", "a.wav", "b.wav" }, "--no-loudness", "--plot-dir needs the loudness measured" },
        { { "--plot-size", "800x450", "a.wav", "b.wav" }, "--plot-size", "needs --plot FILE or --plot-dir DIR" },
        { { "--plot-size", "639x450", "--plot", "a.png", "a.wav", "b.wav" }, "--plot-size", "639x450 is out of range (640x360 to 3840x2160)" },
        { { "--plot-size", "800x2161", "--plot", "a.png", "a.wav", "b.wav" }, "--plot-size", "out of range" },
        { { "--plot-size", "800", "--plot", "a.png", "a.wav", "b.wav" }, "--plot-size", "'800' is not WIDTHxHEIGHT" },
        { { "--plot-size", "800x450.5", "--plot", "a.png", "a.wav", "b.wav" }, "--plot-size", "not WIDTHxHEIGHT" },
        { { "--plot-size", "800x-450", "--plot", "a.png", "a.wav", "b.wav" }, "--plot-size", "not WIDTHxHEIGHT" },
        { { "--plot-size", "x450", "--plot", "a.png", "a.wav", "b.wav" }, "--plot-size", "not WIDTHxHEIGHT" },
        // A library run: its files from a manifest or the command line, its outputs somewhere, its record in a report.
        { { "--manifest", "list.txt", "--out-dir", "o", "a.wav" }, "a.wav", "in --manifest or on the command line, not both" },
        { { "--only-failing", "--delivery", "podcast", "--out-dir", "o" }, "INPUT", "--manifest FILE lists them" },
        { { "--only-failing", "--delivery", "podcast", "a.wav" }, "--out-dir", "needs --out-dir DIR, --deliverable, or a --manifest" },
        { { "--only-failing", "--out-dir", "o", "a.wav" }, "--only-failing", "needs a rule to check against" },
        { { "--lower-only", "--max-true-peak", "-1", "--out-dir", "o", "a.wav" }, "--lower-only", "needs a loudness target" },
        { { "--lower-only", "--delivery", "acx", "--out-dir", "o", "a.wav" }, "--lower-only", "does not apply to --delivery acx" },
        { { "--manifest", "-", "--delivery", "podcast", "--out-dir", "o", "--album" }, "--album", "does not apply to a library run" },
        { { "--manifest", "-", "--delivery", "podcast", "--out-dir", "o", "--json" }, "--json", "give --report FILE.jsonl" },
        { { "--report", "r.txt", "--out-dir", "o", "a.wav" }, "--report", "'r.txt' is not named .csv or .jsonl" },
        { { "--shard", "0/4", "--out-dir", "o", "a.wav" }, "--shard", "K must be from 1 to N" },
        { { "--shard", "5/4", "--out-dir", "o", "a.wav" }, "--shard", "K must be from 1 to N" },
        { { "--shard", "2", "--out-dir", "o", "a.wav" }, "--shard", "is not K/N" },
        { { "--shard", "auto/0", "--out-dir", "o", "a.wav" }, "--shard", "out of range" },
        { { "--deliverable", "podcast:mp3", "a.wav" }, "--deliverable", "is not RULE:FORMAT:DIR" },
        { { "--deliverable", "radio:mp3:o", "a.wav" }, "--deliverable", "'radio' is not streaming, podcast" },
        { { "--deliverable", "podcast:ogg:o", "a.wav" }, "--deliverable", "'ogg' is not wav, flac" },
        { { "--deliverable", "podcast:mp3:o", "--out-dir", "p", "a.wav" }, "--deliverable", "give --out-dir or --deliverable, not both" },
        { { "--deliverable", "podcast:mp3:o", "--delivery", "streaming", "a.wav" }, "--deliverable", "--delivery, --target-lufs and --max-true-peak do not apply" },
        { { "--deliverable", "podcast:mp3:o", "--format", "flac", "a.wav" }, "--deliverable", "--format does not apply" },
        { { "--deliverable", "podcast:mp3:o", "--deliverable", "podcast:mp3:o", "a.wav" }, "--deliverable", "'podcast:mp3:o' writes the same files as 'podcast:mp3:o'" },
        { { "--deliverable", "streaming:m4a:o", "--deliverable", "apple-music:aac:o", "a.wav" }, "--deliverable", "writes the same files as 'streaming:m4a:o'" },
        { { "--manifest", "-", "--delivery", "podcast", "--out-dir", "o", "--check" }, "--out-dir", "does not apply to --check" },
        { { "--check", "--delivery", "podcast", "--manifest", "list.txt", "a.wav" }, "a.wav", "in --manifest or on the command line, not both" },
        { { "--only-failing", "--delivery", "podcast", "--out-dir", "o", "-" }, "-", "--manifest - reads the names from standard input" },
    };

    // The checks in this loop do not stop the test, so one run reports every row that fails. Each
    // message carries the joined command line, because the rows have no names.
    for (const auto& testCase : cases)
    {
        juce::StringArray list;
        for (auto* argument : testCase.arguments)
            list.add (argument);

        try
        {
            // The result is dropped, since just the exception matters. Returning normally leads to
            // the failure on the next line, and an exception of another type is not caught here,
            // which GoogleTest reports as a failure as well.
            RenderOptions::parse (std::vector<std::string> (testCase.arguments.begin(), testCase.arguments.end()));
            ADD_FAILURE() << "accepted: " << list.joinIntoString (" ");
        }
        catch (const RenderOptions::UsageError& error)
        {
            EXPECT_EQ (error.subject, testCase.subject) << list.joinIntoString (" ");
            EXPECT_TRUE (error.cause.contains (testCase.cause)) << list.joinIntoString (" ") << ": " << error.cause;
        }
    }
}

// File names on this platform are bytes with no promised encoding, so the parser keeps them as
// they came and makes a separate text for display. When adding strings here, note that a C++ hex
// escape swallows every hex digit after it: the character that follows must not be 0 to 9 or a to
// f.
TEST (RenderOptions, ArgumentsAreTheBytesGiven)
{
    // Untrimmed, undecoded, and never tidied: "b.wav " is not "b.wav", and lnk/.. is the kernel's to resolve.
    const auto pair = rendertest::parse ({ " b.wav ", "lnk/../caf\xc3\xa9 \xe9.wav" });
    // The spaces on both sides belong to the name; trimming them would open a different file.
    EXPECT_EQ (pair.inputs, std::vector<std::string> { " b.wav " });
    EXPECT_EQ (*pair.output, "lnk/../caf\xc3\xa9 \xe9.wav");
    // The display text holds characters, not the raw bytes, but it must lead back to exactly the
    // bytes that will be opened, even though this name mixes valid UTF-8 with a byte that is not.
    EXPECT_EQ (PathBytes::toBytes (pair.outputName), *pair.output);

    const auto batch = rendertest::parse ({ "--out-dir", " o/", "--state", "s\xff", "\xe9.wav" });
    // Both the leading space and the trailing slash survive. The folder is not normalised here;
    // avoiding a doubled slash is left to the joining of paths, tested below.
    EXPECT_EQ (*batch.outputDir, " o/");
    EXPECT_EQ (*batch.stateFile, "s\xff");
    EXPECT_EQ (batch.inputs, std::vector<std::string> { "\xe9.wav" });

    // A value is a value, whatever it looks like.
    EXPECT_EQ (*rendertest::parse ({ "--out-dir", "--force", "a.wav" }).outputDir, "--force");

    const auto display = PathBytes::toDisplay ("caf\xc3\xa9.wav");
    // Valid UTF-8 must show as the ordinary text, so the special treatment of odd bytes may not
    // touch names that need none.
    EXPECT_EQ (display, juce::String::fromUTF8 ("caf\xc3\xa9.wav"));

    // Whatever the bytes, the text shown for them turns back into them.
    for (const std::string bytes : { "\xe9t\xe9", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe2\x82", "\xf0\x9f\x8e\xb5 \xff\xfe", "\x80" })
    {
        // Each sample contains bytes that are not valid UTF-8. A decoder that put one replacement
        // character for every bad byte would fail here, because different names would then show
        // the same text and could not be turned back.
        EXPECT_EQ (PathBytes::toBytes (PathBytes::toDisplay (bytes)), bytes);
        // Something must be visible in a message even when the whole name is undecodable.
        EXPECT_GE (PathBytes::toDisplay (bytes).length(), 1);
    }
}

// Splits paths as plain bytes at the last slash and the last dot, without asking the file system
// or resolving anything, so the parts can be put together again to the same path.
TEST (RenderOptions, PathPartsAreTakenFromTheBytes)
{
    // In every row the stem followed by the extension gives the file name again. A new row should
    // keep to that, because an output name is only right if nothing is lost between the two.
    struct Case { const char* path; const char* fileName; const char* folder; const char* stem; const char* extension; };
    const Case cases[] {
        { "song.wav", "song.wav", ".", "song", ".wav" },
        { "a/b/take.1.FLAC", "take.1.FLAC", "a/b", "take.1", ".FLAC" },
        { "/song", "song", "/", "song", "" },
        { "lnk/../keep.wav", "keep.wav", "lnk/..", "keep", ".wav" },
        { "dir/.hidden", ".hidden", "dir", ".hidden", "" },
        { "dir/ spaced .wav ", " spaced .wav ", "dir", " spaced ", ".wav " },
    };

    for (const auto& c : cases)
    {
        // For a/b/take.1.FLAC the last slash gives the name take.1.FLAC and the folder a/b, then
        // the last dot gives the stem take.1 and the extension .FLAC, dot and capitals kept.
        EXPECT_EQ (PathBytes::fileNameOf (c.path), c.fileName) << c.path;
        // A path without a slash lies in the current folder, given as a dot and not as an empty
        // string, and /song keeps its root slash. In lnk/../keep.wav the folder stays lnk/..
        // because lnk may be a link, and shortening it could then name another place.
        EXPECT_EQ (PathBytes::folderOf (c.path), c.folder) << c.path;
        // A dot at the start of the name does not begin an extension: .hidden is all stem, with an
        // empty extension.
        EXPECT_EQ (PathBytes::withoutExtension (PathBytes::fileNameOf (c.path)), c.stem) << c.path;
        EXPECT_EQ (PathBytes::extensionOf (c.path), c.extension) << c.path;
    }

    // One slash is put between the parts, or none when the folder already ends in one, so both
    // spellings of the folder give the same path.
    EXPECT_EQ (PathBytes::join ("out", "a.wav"), "out/a.wav");
    EXPECT_EQ (PathBytes::join ("out/", "a.wav"), "out/a.wav");
    EXPECT_EQ (PathBytes::join ("lnk/..", "a.wav"), "lnk/../a.wav");
    // Case is ignored but the bytes must otherwise match to the end of the name, so the trailing
    // space in the next line makes it a different extension.
    EXPECT_TRUE (PathBytes::hasExtension ("x/B.Mp3", ".mp3"));
    EXPECT_FALSE (PathBytes::hasExtension ("x/b.mp3 ", ".mp3"));
}
} // namespace
