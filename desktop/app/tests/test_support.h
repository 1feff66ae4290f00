/*
 * Collects small helpers shared by the desktop tests: a one-shot loopback HTTP GET, an RAII
 * capture that points descriptor 2 at a temporary file, an RAII environment variable override,
 * whole-file read and write, and a substring counter. StderrCapture and EnvOverride both save the
 * prior state in their constructor and put it back in their destructor. Each must therefore stay
 * alive for as long as the code whose output or environment it covers.
 */
#pragma once
// Helpers for the desktop's tests: captured stderr, temporary folders,
// environment overrides and the fake runtime fixture.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/test/eventually.h"
#include "corvane/test/temp_dir.h"

namespace corvane::test {

// Sends one GET to 127.0.0.1:port and returns the whole response (empty when nothing answers).
inline std::string loopback_http_get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buffer[4096];
    ssize_t n;
    // The request is HTTP/1.0, so the server closes after one response; reading until read returns
    // 0 or fails collects the whole reply.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response;
}

// Redirects file descriptor 2 into a file for the helper's lifetime.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = std::filesystem::temp_directory_path() /
            ("corvane-stderr-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    // saved_ keeps the original stderr for restore(). After dup2, the new descriptor can be closed
    // because 2 now refers to the file on its own.
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    // restore() sets saved_ to -1, so an explicit restore() followed by destruction puts the
    // descriptor back only once.
    restore();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  // Reads the whole file afresh on each call, so it also works while capture is still active.
  std::string text() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

// Sets (or unsets, with nullopt) a variable and restores it afterwards.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The previous value is recorded before it is changed, so the destructor can tell "was unset"
    // apart from "was set".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Copying is deleted so that two destructors never restore the same variable.
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // Missing parent folders are created first, so a nested path such as a settings file under a
  // fresh home can be written directly.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace corvane::test
