# Sourced by the set-up and demo scripts: long steps run with their output
# in a log file, and a line of progress at least every ten seconds.

# run_logged LABEL LOG COMMAND...: runs COMMAND with its output in LOG. While
# it runs, prints "LABEL: " and the log's newest line every ten seconds (or
# how long it has been running, while the log says nothing new); at the end
# "LABEL: done in N s", or the log's last lines and COMMAND's exit status.
run_logged() {
  local label=$1 log=$2
  shift 2
  local start=$SECONDS next=$((SECONDS + 10)) shown= line status=0
  "$@" >"$log" 2>&1 &
  local pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$next" ]; then
      # The build's newest "[n/N]" line when there is one: the lines after
      # it may be the middle of a compiler's message.
      line=$(tail -n 40 "$log" 2>/dev/null | tr -d '\r' | grep -E '^\[[0-9]+/[0-9]+\] ' | tail -n 1 | cut -c 1-100 || true)
      [ -n "$line" ] || line=$(tail -n 1 "$log" 2>/dev/null | tr -d '\r' | cut -c 1-100)
      if [ -n "$line" ] && [ "$line" != "$shown" ]; then
        printf '%s: %s\n' "$label" "$line"
        shown=$line
      else
        printf '%s: still working (%d s)\n' "$label" "$((SECONDS - start))"
      fi
      next=$((SECONDS + 10))
    fi
    sleep 0.5
  done
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$log"
    printf '%s: failed (exit status %d; the whole output is in %s)\n' "$label" "$status" "$log"
    return "$status"
  fi
  printf '%s: done in %d s\n' "$label" "$((SECONDS - start))"
}
