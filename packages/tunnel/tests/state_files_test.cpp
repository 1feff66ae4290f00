/*
 * Tests the persisted-state helpers against a fresh temporary folder per test. Keys and access
 * secrets are created once with owner-only mode and then read back unchanged. Malformed or unusual
 * key files are refused without being touched. Secret files are written to a temporary name and
 * renamed over the target. State folders are made with their missing parents at 0700. SetUp makes
 * the folder with mkdtemp and TearDown removes it recursively, so each test starts empty; mode_of
 * ignores stat's result, so a missing path reads as mode 0.
 */
#include "state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace corvane::tunnel {
namespace {

namespace fs = std::filesystem;

class StateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tunnel-state-XXXXXX";
    // mkdtemp fills in the XXXXXX in place and returns null on failure; the assertion stops SetUp
    // so no test runs with an empty dir_.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Only the permission bits are kept, so the sticky bit and the file type are dropped; the test
    // that checks a sticky bit calls stat itself.
    return st.st_mode & 0777;
  }

  std::string dir_;
};

TEST_F(StateFilesTest, CreatesClampedKeyOnceThenLoadsIt) {
  const std::string key_path = dir_ + "/key";
  auto first = load_or_create_key(key_path);
  ASSERT_TRUE(first.is_ok()) << first.message();
  EXPECT_TRUE(first.value().created);
  const std::string text = read(key_path);
  // 72 is the 8-character "privkey:" prefix plus 64 hex digits for 32 bytes, with no trailing
  // newline.
  EXPECT_EQ(text.size(), 72u);
  EXPECT_EQ(text.substr(0, 8), "privkey:");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 8), std::string::npos);
  EXPECT_EQ(mode_of(key_path), 0600u);
  const PrivateKey& k = first.value().key;
  // Clamped as X25519 scalars are: the low three bits of the first byte are cleared and the top
  // two bits of the last byte are 01.
  EXPECT_EQ(k[0] & 7, 0);
  EXPECT_EQ(k[31] & 0xC0, 0x40);

  auto second = load_or_create_key(key_path);
  ASSERT_TRUE(second.is_ok());
  EXPECT_FALSE(second.value().created);
  EXPECT_EQ(second.value().key, k);
  // Loading an existing key rewrites nothing, and no file with ".tmp-" in its name is left in the
  // folder.
  EXPECT_EQ(read(key_path), text);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

TEST_F(StateFilesTest, AccessSecretIsMadeOnceOwnerOnly) {
  const std::string path = dir_ + "/secret";
  auto first = load_or_create_secret(path);
  ASSERT_TRUE(first.is_ok()) << first.message();
  EXPECT_TRUE(first.value().created);
  // The secret is stored in the same hex text form as the key, only under kSecretPrefix.
  EXPECT_EQ(read(path), key_text(first.value().key, kSecretPrefix));
  EXPECT_EQ(mode_of(path), 0600u);
  auto second = load_or_create_secret(path);
  ASSERT_TRUE(second.is_ok());
  EXPECT_FALSE(second.value().created);
  EXPECT_EQ(second.value().key, first.value().key);
  // A key-prefixed text where the secret belongs is an error and is not replaced with a new
  // secret.
  write(path, "privkey:" + std::string(64, '0'));
  auto wrong = load_or_create_secret(path);
  ASSERT_FALSE(wrong.is_ok());
  EXPECT_EQ(wrong.message(), "parsing persisted key at " + path +
                                 ": key hex string doesn't have expected type prefix secret:");
}

TEST_F(StateFilesTest, TolerantKeyTextIsLoadedAndLeftAlone) {
  const std::string key_path = dir_ + "/key";
  // Upper-case hex and a trailing newline are both accepted.
  const std::string text = "privkey:" + std::string(64, 'A') + "\n";
  write(key_path, text);
  auto loaded = load_or_create_key(key_path);
  ASSERT_TRUE(loaded.is_ok()) << loaded.message();
  EXPECT_FALSE(loaded.value().created);
  // 0xAA & 7 is 2, so a loaded key is used as written rather than clamped, and the file keeps its
  // exact text.
  EXPECT_EQ(loaded.value().key[0], 0xAA);
  EXPECT_EQ(read(key_path), text);
}

TEST_F(StateFilesTest, MalformedKeyFiles) {
  const std::string key_path = dir_ + "/key";
  const std::string at = "parsing persisted key at " + key_path + ": ";
  struct Case {
    std::string content;
    std::string error;
  };
  // The size check counts only the hex after the prefix, and a non-hex character is reported once
  // the size of 64 is right.
  const Case cases[] = {
      {"", at + "key hex string doesn't have expected type prefix privkey:"},
      {"nodekey:" + std::string(64, '0'),
       at + "key hex string doesn't have expected type prefix privkey:"},
      {"privkey:" + std::string(63, '0'), at + "key hex has the wrong size, got 63 want 64"},
      {"privkey:" + std::string(65, '0'), at + "key hex has the wrong size, got 65 want 64"},
      {"privkey:" + std::string(63, '0') + "g", at + "invalid hex character in key"},
  };
  for (const Case& c : cases) {
    write(key_path, c.content);
    auto loaded = load_or_create_key(key_path);
    ASSERT_FALSE(loaded.is_ok());
    EXPECT_EQ(loaded.message(), c.error);
    // A refused file is left byte for byte; no fresh key is written over it.
    EXPECT_EQ(read(key_path), c.content);
  }
}

TEST_F(StateFilesTest, SecretFileReplacesTargetThroughRename) {
  const std::string path = dir_ + "/token";
  write(path, "old");
  ASSERT_TRUE(write_secret_file(path, "new").is_ok());
  EXPECT_EQ(read(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  // A target that cannot be replaced leaves the complete temporary file behind.
  fs::create_directory(dir_ + "/busy");
  write(dir_ + "/busy/x", "");
  // A non-empty folder at the target makes the rename fail, and the folder is still there
  // afterwards.
  EXPECT_FALSE(write_secret_file(dir_ + "/busy", "data").is_ok());
  EXPECT_TRUE(fs::is_directory(dir_ + "/busy"));
}

TEST_F(StateFilesTest, PlantedTemporaryFileNeverLeaksTheSecret) {
  const std::string path = dir_ + "/key";
  // The temporary name is the target plus ".tmp-" and the process id, so the test can plant
  // something there before writing.
  const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  const std::string elsewhere = dir_ + "/elsewhere";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"world-readable file",
       [&] {
         write(tmp, "stale");
         ::chmod(tmp.c_str(), 0666);
       }},
      {"link to another file",
       [&] {
         write(elsewhere, "untouched");
         fs::create_symlink(elsewhere, tmp);
       }},
  };
  // Even a umask that takes every bit away leaves the new file owner-only.
  const mode_t old_umask = ::umask(0777);
  for (const Case& c : cases) {
    fs::remove(path);
    c.plant();
    const Status written = write_secret_file(path, "privkey:secret");
    ASSERT_TRUE(written.is_ok()) << c.what << ": " << written.message();
    EXPECT_EQ(read(path), "privkey:secret") << c.what;
    EXPECT_EQ(mode_of(path), 0600u) << c.what;
    // symlink_status looks at the name itself, so a link still sitting at the temporary name would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << c.what;
  }
  ::umask(old_umask);
  // The write went to the target and not through the planted link.
  EXPECT_EQ(read(elsewhere), "untouched");
}

TEST_F(StateFilesTest, ExistingFoldersAndKeysKeepTheirModes) {
  for (const unsigned mode : {01777u, 0755u, 0700u}) {
    // to_string prints the mode in decimal, so the folders are named state-1023, state-493 and
    // state-448.
    const std::string state = dir_ + "/state-" + std::to_string(mode);
    fs::create_directory(state);
    ::chmod(state.c_str(), mode);
    ASSERT_TRUE(make_state_dir(state).is_ok());
    struct stat st {};
    ::stat(state.c_str(), &st);
    // 07777 keeps the sticky bit that mode_of would drop.
    EXPECT_EQ(st.st_mode & 07777, mode);
    const std::string key_path = state + "/key";
    write(key_path, "privkey:" + std::string(64, '1'));
    ::chmod(key_path.c_str(), 0644);
    ASSERT_TRUE(load_or_create_key(key_path).is_ok());
    // Only files it creates get 0600; an existing key keeps 0644.
    EXPECT_EQ(mode_of(key_path), 0644u);
  }
  // Only the folders it makes are 0700; the parent that was there stays.
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(make_state_dir(dir_ + "/new/state").is_ok());
  EXPECT_EQ(mode_of(dir_), 0755u);
  EXPECT_EQ(mode_of(dir_ + "/new"), 0700u);
  EXPECT_EQ(mode_of(dir_ + "/new/state"), 0700u);
}

// What is not a key file is refused at once, and left as it was.
TEST_F(StateFilesTest, KeyThatIsNoSmallRegularFileIsRefused) {
  const std::string key_path = dir_ + "/key";
  const std::string outside = dir_ + "/outside";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string error;
  };
  const Case cases[] = {
      {"link to a key",
       [&] {
         write(outside, "privkey:" + std::string(64, '2'));
         ::chmod(outside.c_str(), 0644);
         fs::create_symlink(outside, key_path);
       },
       key_path + " is a symbolic link"},
      {"dangling link", [&] { fs::create_symlink(dir_ + "/nowhere", key_path); },
       key_path + " is a symbolic link"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(key_path.c_str(), 0600), 0); },
       key_path + " is not a regular file"},
      {"folder", [&] { fs::create_directory(key_path); }, key_path + " is not a regular file"},
      {"2 GiB file",
       [&] {
         write(key_path, "privkey:" + std::string(64, '3'));
         // resize_file extends the file to 2 GiB without writing data, so the refusal has to come
         // from the size check.
         fs::resize_file(key_path, std::uintmax_t{2} << 30);
       },
       key_path + " is larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    fs::remove_all(key_path);
    c.plant();
    auto loaded = load_or_create_key(key_path);
    ASSERT_FALSE(loaded.is_ok()) << c.what;
    EXPECT_EQ(loaded.message(), c.error) << c.what;
    // Whatever was planted is still there after the refusal.
    EXPECT_TRUE(fs::exists(fs::symlink_status(key_path))) << c.what;
  }
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(read(outside), "privkey:" + std::string(64, '2'));
  // The dangling link is not followed to create its target.
  EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));
  // At the limit it is still read (and then parsed).
  fs::remove_all(key_path);
  // 72 key bytes plus 4024 newlines is exactly 4096 bytes; the trailing newlines are tolerated by
  // the parser.
  write(key_path, "privkey:" + std::string(64, '4') + std::string(4096 - 72, '\n'));
  EXPECT_TRUE(load_or_create_key(key_path).is_ok());
}

TEST_F(StateFilesTest, StateDirCreatedWithParentsOwnerOnly) {
  const std::string nested = dir_ + "/a/b/c";
  ASSERT_TRUE(make_state_dir(nested).is_ok());
  EXPECT_EQ(mode_of(nested), 0700u);
  // A second call on a folder that already exists succeeds.
  EXPECT_TRUE(make_state_dir(nested).is_ok());
  write(dir_ + "/file", "x");
  auto s = make_state_dir(dir_ + "/file");
  ASSERT_FALSE(s.is_ok());
  EXPECT_EQ(s.message(), "mkdir " + dir_ + "/file: not a directory");
  EXPECT_FALSE(make_state_dir(dir_ + "/file/sub").is_ok());
}

TEST_F(StateFilesTest, DefaultStateDir) {
  const char* old = std::getenv("HOME");
  // getenv's pointer can be invalidated by setenv, so the value is copied first.
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/home/someone/", 1);
  // The trailing slash on HOME does not produce a double slash.
  EXPECT_EQ(default_state_dir(), "/home/someone/.corvane/tunnel");
  ::unsetenv("HOME");
  EXPECT_EQ(default_state_dir(), ".corvane/tunnel");
  // HOME is put back only if it was set; otherwise it stays unset.
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(JoinPathTest, CleansTheJoinedPath) {
  // Joining cleans the path lexically: trailing and repeated slashes and "." go, ".." removes the
  // component before it, and a leading ".." of a relative path is kept.
  EXPECT_EQ(join_path("/tmp/x/", "key"), "/tmp/x/key");
  EXPECT_EQ(join_path("a/./b//", "key"), "a/b/key");
  EXPECT_EQ(join_path("/a/../b", "token"), "/b/token");
  EXPECT_EQ(join_path("../s", "key"), "../s/key");
}

}  // namespace
}  // namespace corvane::tunnel
