# Installs the Corvane skill pack into $CORVANE_SKILLS_TARGET. The pack is checked
# and unpacked into a staging folder first; the target changes only once every
# check has passed, and its version marker is written last.
log_prefix=corvane-skills
target=${CORVANE_SKILLS_TARGET:-}
[ -n "$target" ] || die "target is empty"
make_work_folder "corvane-skills-$(cat /proc/sys/kernel/random/uuid 2>/dev/null || echo $$)"

# A version text: bounded, trimmed, one leading v (either case) removed.
version_of() {
  v=$(head -c 4096 -- "$1")
  v=${v#"${v%%[![:space:]]*}"}
  v=${v%"${v##*[![:space:]]}"}
  case $v in [vV]*) v=${v#?} ;; esac
  printf '%s' "$v"
}
lower() { printf '%s' "$1" | tr 'A-Z' 'a-z'; }

fetch VERSION dl/latest/VERSION "$work/VERSION" 4096
latest=$(version_of "$work/VERSION")
[ -n "$latest" ] || die "empty latest version"

marker="$target/corvane/.corvane-version"
if [ "${CORVANE_SKILLS_FORCE:-}" != 1 ] && [ -f "$marker" ]; then
  current=$(version_of "$marker")
  if [ "$(lower "$current")" = "$(lower "$latest")" ]; then
    printf 'corvane-skills: current: %s (%s)\n' "$target" "$current" >&2
    exit 0
  fi
fi

archive="$work/corvane-skills.tar.gz"
fetch corvane-skills.tar.gz dl/latest/corvane-skills.tar.gz "$archive" 268435456
fetch corvane-skills.tar.gz.sha256 dl/latest/corvane-skills.tar.gz.sha256 "$work/digest" 4096
expected=$(digest_word "$work/digest")
[ -n "$expected" ] && [ "$expected" = "$(sha256_of "$archive")" ] || die "checksum mismatch"

# Names as stored (-P keeps leading slashes); GNU tar escapes unprintable bytes
# with a backslash, which also counts as a separator here.
tar -tzPf "$archive" >"$work/names" 2>/dev/null || die "could not inspect archive"
awk '/\\/ || /^\// { bad = 1 }
     { n = split($0, part, "/"); for (i = 1; i <= n; i++) if (part[i] == "..") bad = 1 }
     END { exit bad }' "$work/names" || die "archive contains an unsafe path"
awk '!/^corvane(-[A-Za-z0-9-]+)?(\/|$)/ { bad = 1 } END { exit bad }' "$work/names" ||
  die "archive contains a non-Corvane directory"
tar -tvzPf "$archive" >"$work/listing" 2>/dev/null || die "could not inspect archive metadata"
awk '{ sub(/^[ \t]+/, "") } /^[lLhH]/ { bad = 1 } END { exit bad }' "$work/listing" ||
  die "archive contains a link"
awk '{ sub(/^[ \t]+/, "") } !/^[-d]/ { bad = 1 } END { exit bad }' "$work/listing" ||
  die "archive contains a special file"
awk '{ total += $3 } END { exit total > 1073741824 }' "$work/listing" ||
  die "archive is too large"

stage="$work/stage"
mkdir -- "$stage" || die "extract failed"
tar -xzf "$archive" -C "$stage" --no-same-owner --no-same-permissions 2>/dev/null ||
  die "extract failed"
[ -z "$(find "$stage" ! -type f ! -type d -print | head -n 1)" ] || die "archive contains a link"
[ -f "$stage/corvane/SKILL.md" ] || die "corvane/SKILL.md missing after extract"
[ -f "$stage/corvane/.corvane-version" ] || die "version marker missing after extract"

# Nothing of the pack may land on a link or change a file into a folder.
(cd "$stage" && find . -mindepth 1 -print) >"$work/paths" || die "extract failed"
while IFS= read -r rel; do
  rel=${rel#./}
  dest="$target/$rel"
  if [ -L "$dest" ]; then die "the target holds a link at $rel"; fi
  if [ -d "$stage/$rel" ]; then
    if [ -e "$dest" ] && [ ! -d "$dest" ]; then die "the target holds a file at $rel"; fi
  elif [ -e "$dest" ] && [ ! -f "$dest" ]; then
    die "the target holds a folder or special file at $rel"
  fi
done <"$work/paths"

mkdir -p -- "$target" || die "could not create the target folder"
# Until the new marker is written the install must not look current.
rm -f -- "$marker" || die "could not replace the version marker"
place() {
  cp -- "$stage/$1" "$target/$1.corvane-new" && mv -f -- "$target/$1.corvane-new" "$target/$1" || {
    rm -f -- "$target/$1.corvane-new"
    die "could not write $1"
  }
}
while IFS= read -r rel; do
  rel=${rel#./}
  if [ -d "$stage/$rel" ]; then
    mkdir -p -- "$target/$rel" || die "could not create $rel"
  elif [ "$rel" != corvane/.corvane-version ]; then
    place "$rel"
  fi
done <"$work/paths"
place corvane/.corvane-version
printf 'corvane-skills: installed: %s\n' "$target" >&2
