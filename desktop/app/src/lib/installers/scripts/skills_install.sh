# Installs the Corvane skill pack into $CORVANE_SKILLS_TARGET. The pack is checked
# and unpacked in the private work folder; complete new top folders (the installed
# ones merged with the pack) are then built in a hidden folder inside the target
# and renamed into place, the one holding the version marker last. A failure at
# any step leaves the installed pack as it was.
log_prefix=corvane-skills
target=${CORVANE_SKILLS_TARGET:-}
[ -n "$target" ] || die "target is empty"
run_id=$(cat /proc/sys/kernel/random/uuid 2>/dev/null || echo $$)
make_work_folder "corvane-skills-$run_id"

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

# The unpacked size comes from the archive itself, counted as it streams and
# cut off at the cap: first the tar stream, then every member's content (a
# sparse member counts in full).
size_cap=1073741824
over_cap() { [ "$(head -c $((size_cap + 1)) | wc -c)" -gt "$size_cap" ]; }
if gzip -dc -- "$archive" 2>/dev/null | over_cap; then die "archive is too large"; fi

# Names as stored (-P keeps leading slashes); GNU tar escapes unprintable bytes
# with a backslash, which also counts as a separator here.
tar -tzPf "$archive" >"$work/names" 2>/dev/null || die "could not inspect archive"
awk '/\\/ || /^\// { bad = 1 }
     { n = split($0, part, "/"); for (i = 1; i <= n; i++) if (part[i] == "..") bad = 1 }
     END { exit bad }' "$work/names" || die "archive contains an unsafe path"
awk '!/^corvane(-[A-Za-z0-9-]+)?(\/|$)/ { bad = 1 } END { exit bad }' "$work/names" ||
  die "archive contains a non-Corvane directory"
# Only the type letter of the verbose listing is read: the other columns shift
# with owner names that hold spaces.
tar -tvzPf "$archive" >"$work/listing" 2>/dev/null || die "could not inspect archive metadata"
awk '{ sub(/^[ \t]+/, "") } /^[lLhH]/ { bad = 1 } END { exit bad }' "$work/listing" ||
  die "archive contains a link"
awk '{ sub(/^[ \t]+/, "") } !/^[-d]/ { bad = 1 } END { exit bad }' "$work/listing" ||
  die "archive contains a special file"
if tar -xOzf "$archive" 2>/dev/null | over_cap; then die "archive is too large"; fi

stage="$work/stage"
mkdir -- "$stage" || die "extract failed"
tar -xzf "$archive" -C "$stage" --no-same-owner --no-same-permissions 2>/dev/null ||
  die "extract failed"
[ -z "$(find "$stage" ! -type f ! -type d -print | head -n 1)" ] || die "archive contains a link"
[ -f "$stage/corvane/SKILL.md" ] || die "corvane/SKILL.md missing after extract"
[ -f "$stage/corvane/.corvane-version" ] || die "version marker missing after extract"

mkdir -p -- "$target" || die "could not create the target folder"
incoming="$target/.corvane-incoming-$run_id"
mkdir -m 700 -- "$incoming" "$incoming/new" "$incoming/old" ||
  die "could not create a staging folder in the target"
swapped=
cleanup() {
  roll_back
  remove_tree "$incoming"
}
# Puts every folder swapped so far back as it was.
roll_back() {
  for top in $swapped; do
    mv -T -- "$target/$top" "$incoming/new/$top" 2>/dev/null
    if [ -e "$incoming/old/$top" ]; then mv -T -- "$incoming/old/$top" "$target/$top"; fi
  done
  swapped=
}

# The pack's top folders, the one holding the version marker last.
tops=$(cd "$stage" && for top in *; do [ "$top" = corvane ] || printf '%s\n' "$top"; done)
tops="$tops corvane"

# Each new top folder: a copy of the installed one with the pack laid over it.
# Nothing of the pack may land on a link or change a file into a folder.
for top in $tops; do
  new="$incoming/new/$top"
  if [ -L "$target/$top" ]; then die "the target holds a link at $top"; fi
  if [ -d "$stage/$top" ]; then
    if [ -e "$target/$top" ]; then
      [ -d "$target/$top" ] || die "the target holds a file at $top"
      cp -RP --preserve=mode,timestamps -- "$target/$top" "$new" 2>/dev/null ||
        die "could not copy the installed $top"
      chmod -R u+rwX -- "$new" || die "could not copy the installed $top"
    else
      mkdir -- "$new" || die "could not write $top"
    fi
    (cd "$stage" && find "$top" -mindepth 1 -print) >"$work/paths" || die "extract failed"
    while IFS= read -r rel; do
      dest="$incoming/new/$rel"
      if [ -L "$dest" ]; then die "the target holds a link at $rel"; fi
      if [ -d "$stage/$rel" ]; then
        if [ -e "$dest" ] && [ ! -d "$dest" ]; then die "the target holds a file at $rel"; fi
      elif [ -e "$dest" ] && [ ! -f "$dest" ]; then
        die "the target holds a folder or special file at $rel"
      fi
    done <"$work/paths"
    cp -R --remove-destination -- "$stage/$top/." "$new/" 2>/dev/null || die "could not write $top"
    chmod -R u+rwX -- "$new" || die "could not write $top"
  else
    if [ -e "$target/$top" ] && [ ! -f "$target/$top" ]; then
      die "the target holds a folder or special file at $top"
    fi
    cp -- "$stage/$top" "$new" 2>/dev/null || die "could not write $top"
  fi
done

for top in $tops; do
  if [ -e "$target/$top" ]; then
    chmod u+w -- "$target/$top" 2>/dev/null
    mv -T -- "$target/$top" "$incoming/old/$top" || die "could not replace $top"
  fi
  if ! mv -T -- "$incoming/new/$top" "$target/$top"; then
    if [ -e "$incoming/old/$top" ]; then mv -T -- "$incoming/old/$top" "$target/$top"; fi
    die "could not replace $top"
  fi
  swapped="$top $swapped"
done
swapped=
printf 'corvane-skills: installed: %s\n' "$target" >&2
