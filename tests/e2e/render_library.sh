#!/usr/bin/env bash
# corvane-render over a library as a nightly job runs it: a manifest in, only what fails the rule
# delivered, the rest copied as it is, a report of every file; killed with SIGKILL at several points
# and run again, which finishes the rest and makes nothing twice; shards from a scheduler's
# environment whose reports join with cat; progress on a terminal. Every output is read by ffmpeg.
# Arguments: the corvane-render executable.
source "$(dirname "$0")/e2e-common.sh"
render=$(realpath "$1")
cd "$work"

# ebur128 FILE: "LUFS TRUE-PEAK" as ffmpeg's meter reads the decoded file.
ebur128() {
  ffmpeg -nostats -hide_banner -i "$1" -af ebur128=peak=true -f null - 2>&1 < /dev/null \
    | awk '/Summary:/ { s = 1 } s && /I:/ { i = $2 } s && /Peak:/ { p = $2 } END { print i, p }'
}
# at_rule FILE: within podcast's -16 LUFS ± 1 and at most -1 dBTP, as ffmpeg reads it.
at_rule() {
  read -r lufs peak < <(ebur128 "$1")
  awk -v i="$lufs" -v p="$peak" 'BEGIN { exit !(i != "" && i >= -17 && i <= -15 && p != "" && p <= -1) }' \
    || fail "$1 reads $lufs LUFS, $peak dBTP by ffmpeg, not podcast's rule"
}
# whole FILE SECONDS: decodes to its length without an error.
whole() {
  local seconds
  seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1")
  awk -v s="$seconds" -v l="$2" 'BEGIN { exit !(s > l - 0.01 && s < l + 0.01) }' || fail "$1 is $seconds s long, not whole"
  ffmpeg -v error -xerror -i "$1" -f null - < /dev/null 2>&1 | grep . && fail "$1 does not decode cleanly"
  return 0
}
# column REPORT NAME: a CSV column by its header.
column() { python3 -c 'import csv, sys; [print(r[sys.argv[2]]) for r in csv.DictReader(open(sys.argv[1], newline=""))]' "$1" "$2"; }

# A library of 40 four-second files in folders: one in four too loud, one in four too quiet, the rest
# at podcast's rule already (pink noise set to -16 LUFS by ffmpeg's own reading).
sox -n -r 48000 -c 2 -b 16 probe.wav synth 4 pinknoise 2> /dev/null
read -r probe_lufs _ < <(ebur128 probe.wav)
to_rule=$(awk -v i="$probe_lufs" 'BEGIN { print -16 - i }')
for i in $(seq -w 1 40); do
  folder=library/album$(( 10#$i % 3 ))
  mkdir -p "$folder"
  case $(( 10#$i % 4 )) in
    0) gain=$(awk -v g="$to_rule" 'BEGIN { print g + 10 }') ;;
    1) gain=$(awk -v g="$to_rule" 'BEGIN { print g - 15 }') ;;
    *) gain=$to_rule ;;
  esac
  sox -n -r 48000 -c 2 -b 16 "$folder/take $i.wav" synth 4 pinknoise gain "$gain" 2> /dev/null
done
find library -name '*.wav' | sort > manifest.txt
[ "$(wc -l < manifest.txt)" -eq 40 ] || fail "the library has $(wc -l < manifest.txt) files"

library_run() { "$render" --manifest manifest.txt --only-failing --delivery podcast --out-dir out --report night.csv -j 2 "$@"; }
outputs() { [ -d out ] && find out -name '*.wav' -not -path '*/.corvane/*' | sort; return 0; }
records() { [ -d out ] && find out -path '*/.corvane/*.json' | wc -l || echo 0; }
writing() { [ -d out ] && find out -name '*.wav.tmp-*' | grep -q .; }
recorded() { [ "$(records)" -ge "$1" ]; }

# Killed with SIGKILL: at the start, while an output is half-written, after a few files and near the
# end, over twelve longer files (30 s, one at a time, most of them rendered) so that each point
# falls inside the run.
mkdir long
for i in $(seq -w 1 12); do
  sox -n -r 48000 -c 2 -b 16 "long/take $i.wav" synth 30 pinknoise gain "$(awk -v g="$to_rule" -v i="$i" 'BEGIN { print g + (i % 6 ? 8 : 0) }')" 2> /dev/null
done
find long -name '*.wav' | sort > long.txt
long_run=("$render" --manifest long.txt --only-failing --delivery podcast --out-dir out --report night.csv -j 1)
for kill_at in start writing 3 9; do
  rm -rf out night.csv night.csv.tmp-*
  "${long_run[@]}" > run.log 2>&1 & # the renderer itself, so that the kill reaches it
  pid=$!
  case $kill_at in
    start) ;;
    writing) wait_for 60 "an output being written" writing ;;
    *) wait_for 60 "$kill_at files done" recorded "$kill_at" ;;
  esac
  kill -9 "$pid"
  wait "$pid" 2> /dev/null || true

  [ ! -e night.csv ] || fail "killed at $kill_at, the run had finished already: choose a later point"
  made_before=$(records)
  while IFS= read -r output; do whole "$output" 30; done < <(outputs)

  "${long_run[@]}" > rerun.log 2>&1 || fail "the rerun after a kill at $kill_at failed: $(cat rerun.log)"
  [ "$(column night.csv input | sort -u | wc -l)" -eq 12 ] && [ "$(tail -n +2 night.csv | wc -l)" -eq 12 ] \
    || fail "the rerun's report does not hold each of the 12 files once: $(cat night.csv)"
  skipped=$(column night.csv action | grep -c '^skipped$' || true)
  # Every output recorded before the kill is skipped, and only those.
  [ "$skipped" -eq "$made_before" ] || fail "killed at $kill_at: $made_before made, $skipped skipped by the rerun"
  [ -z "$(find . -name '*.tmp-*')" ] || fail "the rerun left temporary files: $(find . -name '*.tmp-*')"
  [ "$(outputs | wc -l)" -eq 12 ] || fail "the rerun left $(outputs | wc -l) outputs of 12"
  while IFS= read -r output; do whole "$output" 30; done < <(outputs)
done
rm -rf long

# What the report says, and what ffmpeg reads: passing files copied bit for bit, the rest at the rule.
rm -rf out night.csv
library_run 2> run.log || fail "the library run failed: $(cat run.log)"
grep -q '^40 files: 20 delivered, 20 passed as they were, 0 skipped (made before), 0 failed$' run.log || fail "summary: $(cat run.log)"
[ "$(grep -c ': passed as it was$' run.log)" -eq 20 ] && [ "$(grep -c ': delivered$' run.log)" -eq 20 ] \
  || fail "the summary does not say which file was delivered and which passed: $(cat run.log)"
while IFS=, read -r input output action; do
  case $action in
    passed) cmp -s "$input" "$output" || fail "$input passed, but $output is not a copy of it" ;;
    delivered) at_rule "$output" ;;
    *) fail "$input: $action" ;;
  esac
done < <(python3 -c 'import csv; [print(r["input"], r["output"], r["action"], sep=",") for r in csv.DictReader(open("night.csv", newline=""))]')
while IFS= read -r output; do at_rule "$output"; done < <(outputs)
library_run 2> again.log
grep -q '^40 files: 0 delivered, 0 passed as they were, 40 skipped' again.log || fail "a second run did work again: $(cat again.log)"

# The same library checked from its manifest: the files that pass are those copied.
"$render" --check --delivery podcast --manifest manifest.txt -j 2 > check.log 2>&1 && fail "--check passed a library with failing files"
[ "$(grep -c '^PASS ' check.log)" -eq 20 ] && [ "$(grep -c '^FAIL ' check.log)" -eq 20 ] || fail "--check --manifest: $(cat check.log)"

# Lower only: the quiet files keep their loudness (not raised to -16), as ffmpeg reads them.
rm -rf lower
"$render" --manifest manifest.txt --only-failing --lower-only --delivery podcast --out-dir lower --report lower.jsonl 2> lower.log \
  || fail "the lower-only run failed: $(cat lower.log)"
python3 - lower.jsonl << 'EOF' || fail "lower-only raised a quiet file: $(cat lower.jsonl)"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert len(rows) == 40
quiet = [r for r in rows if r["in"]["integrated_lufs"] < -25]
assert len(quiet) == 10 and all(r["action"] == "passed" and r["out"] == r["in"] for r in quiet), quiet
EOF

# Shards from Slurm's environment: four parts that hold every file once, their JSON reports joined by cat.
rm -rf out
for task in 0 1 2 3; do
  SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_TASK_COUNT=4 "$render" --manifest - --only-failing --delivery podcast --out-dir out \
    --report "shard-$task.jsonl" --shard auto < manifest.txt 2> "shard-$task.log" || fail "shard $task failed: $(cat "shard-$task.log")"
  grep -q "^10 files (shard $((task + 1))/4): " "shard-$task.log" || fail "shard $task: $(cat "shard-$task.log")"
done
cat shard-*.jsonl > all.jsonl
python3 - all.jsonl manifest.txt << 'EOF' || fail "the shards' reports do not hold each file once"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
names = [line.rstrip("\n") for line in open(sys.argv[2])]
assert sorted(r["input"] for r in rows) == sorted(names)
assert all(r["action"] in ("delivered", "passed") for r in rows)
EOF
expect_status() { local want=$1; shift; local got=0; "$@" > /dev/null 2> status.log || got=$?; [ "$got" -eq "$want" ] || fail "$*: status $got, not $want: $(cat status.log)"; }
expect_status 1 env -u SLURM_ARRAY_TASK_ID "$render" --manifest manifest.txt --delivery podcast --out-dir out --shard auto
grep -q '^corvane-render: --shard: auto needs SLURM_ARRAY_TASK_ID' status.log || fail "$(cat status.log)"

# A file that cannot be read fails its row, the rest go on, and the status says so.
printf 'library/missing.wav\n%s\n' "$(head -n 1 manifest.txt)" > broken.txt
expect_status 1 "$render" --manifest broken.txt --delivery podcast --out-dir broken --report broken.csv
grep -q '^corvane-render: library/missing.wav: no such file$' status.log || fail "$(cat status.log)"
[ "$(column broken.csv action | tr '\n' ' ')" = "failed delivered " ] || fail "broken.csv: $(cat broken.csv)"
# A list with Windows line ends: the carriage return stays in the name, and the run says so.
printf '%s\r\n' "$(head -n 1 manifest.txt)" > windows.txt
expect_status 1 "$render" --manifest windows.txt --delivery podcast --out-dir windows
grep -q "^corvane-render: windows.txt: line 1: ends in a carriage return" status.log || fail "$(cat status.log)"

# A report named as the manifest would take its place at the end of the run: refused, the list kept.
cp manifest.txt listed.csv
expect_status 1 "$render" --manifest listed.csv --delivery podcast --out-dir listed --report ./listed.csv
grep -q '^corvane-render: ./listed.csv: is the manifest; name the report another way$' status.log || fail "$(cat status.log)"
cmp -s manifest.txt listed.csv || fail "the report went over its manifest"
[ ! -e listed ] || fail "a run whose report would go over its manifest made outputs"
head -n 1 manifest.txt | "$render" --manifest - --delivery podcast --out-dir single 2> single.log || fail "one file: $(cat single.log)"
grep -q '^1 file: 1 delivered, 0 passed as they were, 0 skipped (made before), 0 failed$' single.log || fail "one file: $(cat single.log)"

# Progress on a terminal: files done of all, failures, time left; none in a log.
rm -rf out
script -qec "$render --manifest manifest.txt --delivery podcast --out-dir out -j 1" /dev/null > terminal.log < /dev/null
grep -aq 'of 40 files, 0 failed, [0-9:.]* left' terminal.log || fail "no progress on a terminal: $(tr '\r' '\n' < terminal.log | head)"
rm -rf out
"$render" --manifest manifest.txt --delivery podcast --out-dir out 2> log.log
! grep -q 'of 40 files' log.log || fail "progress in a log: $(cat log.log)"

echo "render_library: OK"
