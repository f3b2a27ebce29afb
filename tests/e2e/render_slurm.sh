#!/usr/bin/env bash
# corvane-render on a real cluster: a one-machine Slurm of this test's own (munged, slurmctld and
# slurmd on this host, its configuration and munge key made here), an array job of four tasks over
# a manifest of 200 short files, one task killed with SIGKILL part-way and requeued, and the merged
# report checked: every file once, each output delivered at the rule as ffmpeg reads it or passed as
# a copy of its input, nothing half-written. Needs root; its daemons stop with it.
# Arguments: the corvane-render executable.
source "$(dirname "$0")/e2e-common.sh"
render=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "render_slurm: skipped: needs root to run slurmd"; exit 77; }
command -v slurmctld > /dev/null && command -v slurmd > /dev/null && command -v munged > /dev/null \
  || bash "$here/../../scripts/install-packages.sh"
cd "$work"

# ebur128 FILE: "LUFS TRUE-PEAK" as ffmpeg's meter reads it.
ebur128() {
  ffmpeg -nostats -hide_banner -i "$1" -af ebur128=peak=true -f null - 2>&1 < /dev/null \
    | awk '/Summary:/ { s = 1 } s && /I:/ { i = $2 } s && /Peak:/ { p = $2 } END { print i, p }'
}

# 200 files of three seconds in ten folders: a quarter too loud, a quarter too quiet, half at
# podcast's rule already by ffmpeg's reading.
sox -n -r 48000 -c 2 -b 16 probe.wav synth 3 pinknoise 2> /dev/null
read -r probe_lufs _ < <(ebur128 probe.wav)
for i in $(seq -w 1 200); do
  mkdir -p "library/disc$(( 10#$i % 10 ))"
  case $(( 10#$i % 4 )) in 0) offset=9 ;; 1) offset=-14 ;; *) offset=0 ;; esac
  sox -n -r 48000 -c 2 -b 16 "library/disc$(( 10#$i % 10 ))/track $i.wav" synth 3 pinknoise \
    gain "$(awk -v i="$probe_lufs" -v o="$offset" 'BEGIN { print -16 - i + o }')" 2> /dev/null
done
find library -name '*.wav' | sort > manifest.txt

# The cluster: munge with a key of its own, ports that nothing else here uses.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    ss -ltnH "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}
mkdir -p munge state spool log reports pids
chmod 700 munge
mungekey --create --keyfile munge/munge.key
chmod 400 munge/munge.key
munged -F --force --socket="$work/munge/sock" --key-file="$work/munge/munge.key" --pid-file="$work/munge/pid" \
  --log-file="$work/munged.log" --seed-file="$work/munge/seed" &
background_pids+=($!)
wait_for 20 "munged start-up" test -S munge/sock

node=$(hostname -s)
cat > slurm.conf << EOF
ClusterName=corvane-e2e
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$work/munge/sock
CredType=cred/munge
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
MinJobAge=3600
NodeName=$node NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=e2e Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$work/slurm.conf
slurmctld -D -i > slurmctld.out 2>&1 &
background_pids+=($!)
slurmd -D > slurmd.out 2>&1 &
background_pids+=($!)
wait_for 60 "the node to come up idle" bash -c 'sinfo -h -o %T | grep -qx idle'

# The array job as the README shows it: each task its part of the manifest, by Slurm's own index.
cat > deliver.sh << EOF
#!/bin/bash
echo \$\$ > "$work/pids/\$SLURM_ARRAY_TASK_ID"
exec "$render" --manifest "$work/manifest.txt" --shard auto --only-failing --delivery podcast \\
  --out-dir "$work/delivered" --report "$work/reports/part-\$SLURM_ARRAY_TASK_ID.csv" -j 1
EOF
started=$SECONDS
job=$(sbatch --parsable --array=0-3 --chdir="$work" --output="$work/log/task-%a.log" --open-mode=append deliver.sh)

# Task 2 killed with SIGKILL once it has done a few files, its report still under its temporary name.
rows_of_task2() { [ "$(cat reports/part-2.csv.tmp-* 2> /dev/null | tail -n +2 | wc -l)" -ge 8 ]; }
wait_for 120 "task 2 doing its files" rows_of_task2
kill -9 "$(cat pids/2)"
state_of() { scontrol show job "${job}_$1" | sed -nE 's/.*JobState=([A-Z]+).*/\1/p'; }
finished() { for task in 0 1 2 3; do case $(state_of "$task") in PENDING|RUNNING|COMPLETING|CONFIGURING) return 1 ;; esac; done; }
wait_for 180 "the array job to finish" finished
for task in 0 1 3; do [ "$(state_of "$task")" = COMPLETED ] || fail "task $task: $(state_of "$task")"; done
[ "$(state_of 2)" = FAILED ] || fail "the killed task is $(state_of 2), not FAILED"
[ ! -e reports/part-2.csv ] || fail "the killed task's report was put in place"
# What task 2 finished before it died: the outputs with their records (the other tasks' too).
find "$work/delivered" -path '*/.corvane/*.json' | sort > recorded-at-kill.txt
half_made=$(find delivered -name '*.tmp-*' | wc -l)
echo "render_slurm: task 2 killed after $(tail -n +2 reports/part-2.csv.tmp-* | wc -l) of its 50 files, $half_made temporary files left"

# Requeued, it runs again with the same index and count, and does only what is left.
scontrol requeue "${job}_2"
scontrol update JobId="${job}_2" StartTime=now
wait_for 180 "the requeued task to finish" bash -c "scontrol show job ${job}_2 | grep -q 'JobState=COMPLETED'"
echo "render_slurm: the array job and the requeued task done in $((SECONDS - started)) s"

# The merged report: a documented cat of the parts, a header once.
{ head -n 1 reports/part-0.csv; tail -q -n +2 reports/part-*.csv; } > merged.csv
python3 - merged.csv manifest.txt recorded-at-kill.txt << 'EOF' || fail "the merged report does not hold every file once, made once"
import collections, csv, os, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
names = [line.rstrip("\n") for line in open(sys.argv[2])]
recorded = {line.rstrip("\n") for line in open(sys.argv[3])}
assert sorted(r["input"] for r in rows) == sorted(names), "not every file once"
actions = collections.Counter(r["action"] for r in rows)
assert set(actions) <= {"delivered", "passed", "skipped"}, actions
# The requeued task skips exactly the files its killed run had finished, and makes the rest.
part2 = [names[i] for i in range(len(names)) if i % 4 == 2]
record = lambda output: os.path.join(os.path.dirname(output), ".corvane", os.path.basename(output) + ".json")
for r in rows:
    if r["input"] in part2:
        assert (r["action"] == "skipped") == (record(r["output"]) in recorded), r
    else:
        assert r["action"] != "skipped", r
assert all(r["reason"].split(" before")[0] in ("delivered", "passed") for r in rows if r["action"] == "skipped")
print("render_slurm: the merged report:", dict(actions))
EOF

# Each output as its recipient reads it: delivered at the rule by ffmpeg, passed as a bit-for-bit copy.
[ -z "$(find delivered -name '*.tmp-*')" ] || fail "temporary files left: $(find delivered -name '*.tmp-*' | head -3)"
[ "$(find delivered -name '*.wav' -not -path '*/.corvane/*' | wc -l)" -eq 200 ] || fail "not 200 outputs"
while IFS=$'\t' read -r input output action reason; do
  verdict=$action
  [ "$action" = skipped ] && verdict=${reason%% before*}
  if [ "$verdict" = passed ]; then
    cmp -s "$input" "$output" || fail "$output is not a copy of $input"
  else
    read -r lufs peak < <(ebur128 "$output")
    awk -v i="$lufs" -v p="$peak" 'BEGIN { exit !(i >= -17 && i <= -15 && p <= -1) }' || fail "$output reads $lufs LUFS, $peak dBTP"
  fi
  seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$output")
  awk -v s="$seconds" 'BEGIN { exit !(s > 2.99 && s < 3.01) }' || fail "$output is $seconds s, not whole"
done < <(python3 -c 'import csv, sys; [print(r["input"], r["output"], r["action"], r["reason"], sep="\t") for r in csv.DictReader(open(sys.argv[1], newline=""))]' merged.csv)

echo "render_slurm: OK"
