# Shared by the installer scripts: the download base and a bounded, checked fetch.
# Positional parameters: connect timeout, stall time and total time in seconds.
connect_seconds=${1:-20}
stall_seconds=${2:-30}
total_seconds=${3:-600}

die() {
  printf '%s: error: %s\n' "$log_prefix" "$1" >&2
  exit 1
}

# parse_address URL: splits an absolute address into addr_scheme, addr_origin
# (scheme://authority), addr_host and addr_userinfo (1 when the authority holds
# an "@"). Fails for anything but http or https with a host and a numeric port.
parse_address() {
  case $1 in
    *[[:space:][:cntrl:]\\]*) return 1 ;;
    https://*) addr_scheme=https ;;
    http://*) addr_scheme=http ;;
    *) return 1 ;;
  esac
  addr_rest=${1#*://}
  addr_authority=${addr_rest%%[/?#]*}
  addr_origin=$addr_scheme://$addr_authority
  addr_userinfo=
  addr_hostport=$addr_authority
  case $addr_authority in *@*)
    addr_userinfo=1
    addr_hostport=${addr_authority##*@}
    ;;
  esac
  case $addr_hostport in
    \[*\]:*) addr_host=${addr_hostport%%]*}] addr_port=${addr_hostport#*]:} ;;
    \[*\]) addr_host=$addr_hostport addr_port= ;;
    \[* | *\]*) return 1 ;;
    *:*) addr_host=${addr_hostport%%:*} addr_port=${addr_hostport#*:} ;;
    *) addr_host=$addr_hostport addr_port= ;;
  esac
  case $addr_port in *[!0-9]*) return 1 ;; esac
  [ -n "$addr_host" ]
}

# address_allowed URL: https anywhere; plain http only to exactly 127.0.0.1,
# localhost or [::1], without userinfo.
address_allowed() {
  parse_address "$1" || return 1
  [ "$addr_scheme" = https ] && return 0
  [ -z "$addr_userinfo" ] || return 1
  case $addr_host in 127.0.0.1 | localhost | \[::1\]) return 0 ;; esac
  return 1
}

# The base address: CORVANE_DIST_URL without trailing slashes, else the site.
# The address is never printed: it may hold credentials.
dist_base=https://corvane.dev
if [ -n "${CORVANE_DIST_URL:-}" ]; then
  dist_base=$CORVANE_DIST_URL
  while [ "${dist_base%/}" != "$dist_base" ]; do dist_base=${dist_base%/}; done
fi
case $dist_base in *[?#]*) die "the download address must not hold a query or fragment" ;; esac
address_allowed "$dist_base" ||
  die "the download address must use https (plain http only for this machine)"
dist_origin=$addr_origin

# fetch NAME PATH FILE MAX_BYTES: downloads $dist_base/PATH into FILE. Redirects
# are followed here, one hop at a time: only to https, or within the base's own
# loopback origin.
fetch() {
  fetch_url=$dist_base/$2
  fetch_hops=0
  while :; do
    parse_address "$fetch_url" || die "download of $1 has an invalid address"
    # A file size limit (512-byte blocks) stops a body that never ends: curl's
    # write then fails instead of the signal killing it.
    fetch_answer=$(
      trap '' XFSZ
      ulimit -f $(($4 / 512 + 1)) 2>/dev/null
      exec curl -f -s --proto "=$addr_scheme" \
        --connect-timeout "$connect_seconds" --max-time "$total_seconds" \
        --speed-limit 1 --speed-time "$stall_seconds" --max-filesize "$4" \
        -o "$3" -w '%{http_code} %{redirect_url}' -- "$fetch_url" 2>/dev/null
    )
    fetch_status=$?
    fetch_code=${fetch_answer%% *}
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
    case $fetch_code in 3??) ;; *) break ;; esac
    fetch_next=${fetch_answer#* }
    [ -n "$fetch_next" ] && [ "$fetch_next" != "$fetch_answer" ] ||
      die "download of $1 failed (HTTP $fetch_code)"
    fetch_hops=$((fetch_hops + 1))
    [ "$fetch_hops" -le 5 ] || die "download of $1 was redirected too often"
    address_allowed "$fetch_next" &&
      { [ "$addr_scheme" = https ] || [ "$addr_origin" = "$dist_origin" ]; } ||
      die "download of $1 was redirected to a refused address"
    fetch_url=$fetch_next
  done
  case $fetch_code in 2??) ;; *) die "download of $1 failed (HTTP $fetch_code)" ;; esac
  [ "$(wc -c <"$3")" -le "$4" ] || die "download of $1 is too large"
}

# The first whitespace-separated word of a digest file (a carriage return is
# white space too), lower-cased.
digest_word() {
  tr '\r\v\f' '   ' <"$1" | awk 'NF { print $1; exit }' | tr 'A-F' 'a-f'
}

sha256_of() {
  sha256sum -- "$1" | awk '{ print $1 }'
}

# Removes a folder whatever the modes inside it (links are not followed).
remove_tree() {
  [ -e "$1" ] || [ -L "$1" ] || return 0
  chmod -R u+rwX -- "$1" 2>/dev/null
  rm -rf -- "$1"
}

# A private working folder, removed on every way out; `cleanup` may be
# redefined by a script to undo more.
cleanup() { :; }
make_work_folder() {
  work="${TMPDIR:-/tmp}/$1"
  mkdir -m 700 -- "$work" 2>/dev/null || die "could not create a temporary folder"
  trap 'cleanup; remove_tree "$work"' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
