# Downloads the install script and its published SHA-256 into a private folder
# and runs that same file only when the digests match.
log_prefix=corvane-install
make_work_folder "corvane-install-$(cat /proc/sys/kernel/random/uuid 2>/dev/null || echo $$)"
fetch install.sh install.sh "$work/install.sh" 1048576
fetch install.sh.sha256 install.sh.sha256 "$work/install.sh.sha256" 4096
expected=$(digest_word "$work/install.sh.sha256")
[ -n "$expected" ] || die "the published checksum is empty"
[ "$expected" = "$(sha256_of "$work/install.sh")" ] || die "checksum mismatch"
sh "$work/install.sh"
