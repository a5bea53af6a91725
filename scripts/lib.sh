# Shared by the scripts: each stage says itself in one line as it starts, the detail goes to a log
# file under build/logs, and a failure prints that log's tail.
# shellcheck shell=bash
logdir="$root/build/logs"
mkdir -p "$logdir"

stage() { printf '==> %s\n' "$*"; }

# run_logged LOG CMD...: runs CMD with its output in LOG; on failure prints LOG's tail.
run_logged() {
  local log="$1"; shift
  if ! "$@" >"$log" 2>&1; then
    echo "failed: $* (full log: $log)" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
}

# Reads a build's output on standard input and shows Ninja's [n/N] lines as one progress line:
# updated in place on a terminal, a line every 10 percent otherwise. Everything else is dropped
# (the caller keeps the whole output in its log).
build_progress() {
  local tty=0
  [ -t 1 ] && tty=1
  awk -v tty="$tty" '
    match($0, /\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, RSTART + 1, RLENGTH - 2), p, "/")
      n = p[1] + 0; total = p[2] + 0
      if (total < 3) next            # the glob re-check before the real build
      pct = int(100 * n / total)
      if (tty) { printf "\r    [%d/%d] %3d%%", n, total, pct; fflush(); shown = 1 }
      else if (pct >= next_pct) { printf "    [%d/%d] %d%%\n", n, total, pct; fflush(); next_pct = pct - pct % 10 + 10; last = n }
    }
    END {
      if (tty && shown) printf "\n"
      else if (!tty && n && last != n) printf "    [%d/%d] %d%%\n", n, total, pct
    }'
}
