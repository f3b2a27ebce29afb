# Sourced by the renderer's benchmarks. least_cpu COMMAND...: "cpu wall" of the round, of $rounds,
# with the least CPU (user plus system); $warm, a file read before each round so that every round
# finds it in the page cache.
least_cpu() {
  local best= wall=
  for ((i = 0; i < rounds; i++)); do
    cat "$warm" > /dev/null
    /usr/bin/time -f '%e %U %S' -o timing "$@" > /dev/null 2>&1
    read -r seconds user system < timing
    local used
    used=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    if [ -z "$best" ] || awk -v a="$used" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$used; wall=$seconds; fi
  done
  echo "$best $wall"
}
