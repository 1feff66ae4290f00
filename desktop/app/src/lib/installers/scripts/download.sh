# Shared by the installer scripts: the download base and a bounded, checked fetch.
# Positional parameters: connect timeout, stall time and total time in seconds.
connect_seconds=${1:-20}
stall_seconds=${2:-30}
total_seconds=${3:-600}

die() {
  printf '%s: error: %s\n' "$log_prefix" "$1" >&2
  exit 1
}

# The base address: CORVANE_DIST_URL without trailing slashes, else the site.
# Only https, or plain http to this machine. The address is never printed: it may
# hold credentials.
dist_base=https://corvane.dev
if [ -n "${CORVANE_DIST_URL:-}" ]; then
  dist_base=$CORVANE_DIST_URL
  while [ "${dist_base%/}" != "$dist_base" ]; do dist_base=${dist_base%/}; done
fi
case $dist_base in
  https://?*) dist_proto='=https' ;;
  http://127.0.0.1 | http://127.0.0.1[:/]* | http://localhost | http://localhost[:/]* | \
  http://\[::1\] | http://\[::1\][:/]*) dist_proto='=http' ;;
  *) die "the download address must use https (plain http only for this machine)" ;;
esac

# fetch NAME PATH FILE MAX_BYTES: downloads $dist_base/PATH into FILE.
fetch() {
  # A file size limit (512-byte blocks) stops a body that never ends: curl's
  # write then fails instead of the signal killing it.
  fetch_code=$(
    trap '' XFSZ
    ulimit -f $(($4 / 512 + 1)) 2>/dev/null
    exec curl -f -s -L --max-redirs 5 --proto "$dist_proto" --proto-redir "$dist_proto" \
      --connect-timeout "$connect_seconds" --max-time "$total_seconds" \
      --speed-limit 1 --speed-time "$stall_seconds" --max-filesize "$4" \
      -o "$3" -w '%{http_code}' -- "$dist_base/$2" 2>/dev/null
  )
  fetch_status=$?
  case $fetch_status in
    0) ;;
    22) die "download of $1 failed (HTTP $fetch_code)" ;;
    28) die "download of $1 timed out" ;;
    5 | 6 | 7) die "could not reach the download site for $1" ;;
    63) die "download of $1 is too large" ;;
    23)
      [ "$(wc -c <"$3")" -lt "$4" ] || die "download of $1 is too large"
      die "could not save the download of $1"
      ;;
    126 | 127) die "curl is not installed" ;;
    *) die "download of $1 failed (curl exit $fetch_status)" ;;
  esac
  [ "$(wc -c <"$3")" -le "$4" ] || die "download of $1 is too large"
}

# The first whitespace-separated word of a digest file, lower-cased.
digest_word() {
  awk 'NF { print $1; exit }' "$1" | tr 'A-F' 'a-f'
}

sha256_of() {
  sha256sum -- "$1" | awk '{ print $1 }'
}

# A private working folder, removed on every way out.
make_work_folder() {
  work="${TMPDIR:-/tmp}/$1"
  mkdir -m 700 -- "$work" 2>/dev/null || die "could not create a temporary folder"
  trap 'rm -rf -- "$work"' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
