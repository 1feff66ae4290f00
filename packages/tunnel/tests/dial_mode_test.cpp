// Dial mode against a fake mesh client: stages, the ready event, commands
// and forwarding, in-process.
#include "dial_mode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base64url.h"
#include "token.h"

namespace corvane::tunnel {
namespace {

// Stands in for the mesh client that make_client hands to run_dial. ping returns ping_result.
// forward counts each dial and records its port, then fails while refuse_dials is set, or else
// starts an echo peer. probe_path counts each probe and fails while path is nullopt. The counters
// are atomics because ForwardsEachLocalConnection reads them on the test thread while run_dial
// runs on another.
struct FakeClient : DialClient {
  Status ping_result;
  std::optional<mesh::PathInfo> path;  // nullopt: the probe fails
  bool refuse_dials = false;
  std::atomic<int> dials{0};
  std::atomic<int> probes{0};
  std::atomic<std::uint16_t> last_port{0};

  Status ping(mesh::Deadline) override { return ping_result; }
  // The echo thread works on a duplicate of `local` made with F_DUPFD_CLOEXEC, so its descriptor
  // stays open on its own after forward returns, whatever the caller does with `local`.
  Status forward(std::uint16_t port, const UniqueFd& local, mesh::Deadline) override {
    ++dials;
    last_port = port;
    if (refuse_dials) return Error{"refused"};
    // An echo peer that carries the connection, as the mesh client does.
    std::jthread([fd = UniqueFd(::fcntl(local.get(), F_DUPFD_CLOEXEC, 0))] {
      char buf[4096];
      ssize_t n;
      // Echoes until end of input or a read error; a short or failed write also ends it, since
      // write must return exactly n.
      while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
        if (::write(fd.get(), buf, static_cast<std::size_t>(n)) != n) break;
      }
    }).detach();
    return {};
  }
  Result<mesh::PathInfo> probe_path(mesh::Deadline) override {
    ++probes;
    if (!path) return Error{"probe timed out"};
    return *path;
  }
};

// Holds both ends of a close-on-exec pipe. A closed end is set to -1, so an early close and the
// destructor never close one descriptor twice.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Returns only when read gives 0 or fails, that is once every write end is closed; close the
  // write end first or this blocks.
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string serve_like_token() {
  HomeRelayRegion home;
  HomeRelayNode node;
  node.node.host = "127.0.0.1";
  node.node.relay_port = 4443;
  home.nodes = {node};
  PublicKey key{};
  key.fill(7);
  return build_token(key, home);
}

struct DialRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs dial mode to its end with `input` on its standard input.
DialRun run(std::shared_ptr<FakeClient> client, const std::vector<std::string>& args,
            const std::string& input, std::optional<std::string> token = serve_like_token(),
            std::function<Result<Listener>()> listen = listen_loopback) {
  Pipe in, out, err;
  DialContext context;
  context.in_fd = in.read_fd();
  context.out_fd = out.write_fd();
  context.err_fd = err.write_fd();
  // Answers only CORVANE_TUNNEL_TOKEN; a nullopt token makes that variable look unset.
  context.getenv = [token](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "CORVANE_TUNNEL_TOKEN") return token;
    return std::nullopt;
  };
  context.make_client = [client](const Token&) { return client; };
  context.listen = std::move(listen);
  // Input is fed from a second thread because a pipe holds only so much: the 70000-byte input
  // would block if written before run_dial reads. Closing the write end afterwards is what gives
  // run_dial end of input.
  std::jthread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in.write_fd(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    in.close_write();
  });
  DialRun r;
  r.exit_code = run_dial(args, context);
  writer.join();
  // run_dial has returned and the writer is joined, so closing these write ends lets read_all stop
  // at end of file.
  out.close_write();
  err.close_write();
  r.out = out.read_all();
  r.err = err.read_all();
  return r;
}

// Error::relay_region failures map to derp-connect; timed_out and failed ones map to establish,
// even with an empty message or one that mentions a region.
TEST(DialModeTest, EstablishStage) {
  struct Case {
    Error failure;
    const char* stage;
  };
  // The code decides, never the words.
  const Case cases[] = {
      {Error::relay_region("fetching relay map: connection refused"), "derp-connect"},
      {Error::relay_region("relay region 1 (lo): connecting: refused"), "derp-connect"},
      {Error::timed_out("timed out waiting for the serving node"), "establish"},
      {Error::failed("the region of the moon"), "establish"},
      {Error::failed(""), "establish"},
  };
  for (const Case& c : cases) EXPECT_EQ(establish_stage(c.failure), c.stage) << c.failure.message;
}

TEST(DialModeTest, RegistrationFailureIsOneErrorEvent) {
  auto client = std::make_shared<FakeClient>();
  client->ping_result = Error{"timed out waiting for the <serving> node & relay"};
  const DialRun r = run(client, {"--node-port", "7474"}, "{\"op\":\"ping\"}\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\"event\":\"error\",\"stage\":\"establish\",\"message\":\"timed out waiting for the "
            "\\u003cserving\\u003e "
            "node \\u0026 relay\"}\n");
  client->ping_result = Error::relay_region("fetching relay map: no such file");
  EXPECT_EQ(run(client, {"--node-port", "7474"}, "").out,
            "{\"event\":\"error\",\"stage\":\"derp-connect\",\"message\":\"fetching relay map: no "
            "such file\"}\n");
  EXPECT_EQ(client->probes, 0);
}

// The listen function comes from the context; its failure is reported at stage listen with the
// message unchanged, and exit code 1.
TEST(DialModeTest, ListenerFailure) {
  auto client = std::make_shared<FakeClient>();
  const DialRun r =
      run(client, {"--node-port", "7474"}, "", serve_like_token(), []() -> Result<Listener> {
        return Error{"listen tcp 127.0.0.1:0: bind: address already in use"};
      });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\"event\":\"error\",\"stage\":\"listen\",\"message\":\"listen tcp 127.0.0.1:0: bind: "
            "address already in "
            "use\"}\n");
}

// A tail without a line feed is dropped and flagged: for "a\nb" the loop stops with start 2, not
// 3.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  EXPECT_EQ(start, text.size()) << "output must end in a line feed";
  return lines;
}

// Only three of the nine lines give a path event, the last among them though it lacks a line feed.
// Blank, malformed and unknown lines are skipped without ending the mode, which exits 0 at end of
// input.
TEST(DialModeTest, ReadyThenOnePathEventPerPing) {
  auto client = std::make_shared<FakeClient>();
  // Latency is in seconds: 0.0125 comes out as latencyMs 12.5, and the empty endpoint as null with
  // direct false.
  client->path = mesh::PathInfo{"", 1, "1", 0.0125};
  const std::string input =
      "{\"op\":\"ping\"}\n"
      "\n"
      "   \r\n"
      "{\"OP\":\"ping\"}\r\n"
      "{\"op\":\"PING\"}\n"
      "{\"op\":1}\n"
      "ping\n"
      "{\"op\":\"other\"}\n"
      "{\"op\":\"ping\"}";  // last line without a line feed
  const DialRun r = run(client, {"--node-port", "7474"}, input);
  EXPECT_EQ(r.exit_code, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(lines[0].starts_with("{\"event\":\"ready\",\"listenAddr\":\"127.0.0.1:")) << lines[0];
  // The ready address carries the port actually bound, not 0.
  EXPECT_EQ(lines[0].find("127.0.0.1:0\""), std::string::npos);
  const std::string relayed =
      R"({"event":"path","direct":false,"endpoint":null,"derpRegion":1,"derpCode":"1","latencyMs":12.5})";
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(lines[i], relayed);
  EXPECT_EQ(client->probes, 3);
}

// A non-empty endpoint means direct with null relay fields. Region 0 nulls both region and code,
// while a non-zero region keeps even an empty code. A failed probe gives false, nulls and 0.
// Seconds scale to milliseconds: 0.002 to 2, 0.5 to 500.
TEST(DialModeTest, PathEventForms) {
  auto client = std::make_shared<FakeClient>();
  client->path = mesh::PathInfo{"192.0.2.7:41641", 1, "1", 0.002};
  EXPECT_EQ(
      *encode_event(path_event(*client)),
      R"({"event":"path","direct":true,"endpoint":"192.0.2.7:41641","derpRegion":null,"derpCode":null,"latencyMs":2})");
  client->path = mesh::PathInfo{"", 0, "", 0.5};
  EXPECT_EQ(
      *encode_event(path_event(*client)),
      R"({"event":"path","direct":false,"endpoint":null,"derpRegion":null,"derpCode":null,"latencyMs":500})");
  client->path = mesh::PathInfo{"", 3, "", 0.5};
  EXPECT_EQ(
      *encode_event(path_event(*client)),
      R"({"event":"path","direct":false,"endpoint":null,"derpRegion":3,"derpCode":"","latencyMs":500})");
  client->path.reset();
  EXPECT_EQ(
      *encode_event(path_event(*client)),
      R"({"event":"path","direct":false,"endpoint":null,"derpRegion":null,"derpCode":null,"latencyMs":0})");
}

// A 70000-byte line ends the mode with exit 0, so the ping after it is never answered.
TEST(DialModeTest, OverLongLineEndsTheMode) {
  auto client = std::make_shared<FakeClient>();
  client->path = mesh::PathInfo{"", 1, "1", 0.001};
  const DialRun r = run(client, {"--node-port", "7474"},
                        "{\"op\":\"ping\"}\n" + std::string(70000, 'x') + "\n{\"op\":\"ping\"}\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines_of(r.out).size(), 2u);  // ready and the first ping only
}

// run_dial runs on its own thread because it keeps serving until its input ends, while this thread
// connects to its listener.
TEST(DialModeTest, ForwardsEachLocalConnection) {
  auto client = std::make_shared<FakeClient>();
  Pipe in, out, err;
  DialContext context;
  context.in_fd = in.read_fd();
  context.out_fd = out.write_fd();
  context.err_fd = err.write_fd();
  const std::string token = serve_like_token();
  context.getenv = [&](const char*) -> std::optional<std::string> { return token; };
  context.make_client = [&](const Token&) { return client; };
  auto done = std::async(std::launch::async, [&] {
    return run_dial({"--node-port", "8080"}, context);
  });

  // The ready line names the listener.
  std::string line;
  char c;
  while (::read(out.read_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  // The ready line was read a byte at a time so nothing past its line feed is taken; the port
  // follows the last colon.
  const auto colon = line.rfind(':');
  const int port = std::stoi(line.substr(colon + 1));
  ASSERT_GT(port, 0);

  for (int i = 0; i < 3; ++i) {
    auto conn = connect_loopback(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(conn) << conn.message();
    const std::string msg = "hello " + std::to_string(i);
    ASSERT_EQ(::write(conn->get(), msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    ::shutdown(conn->get(), SHUT_WR);
    std::string echoed;
    char buf[64];
    ssize_t n;
    while ((n = ::read(conn->get(), buf, sizeof buf)) > 0)
      echoed.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(echoed, msg);
  }
  EXPECT_EQ(client->last_port, 8080);

  // A dial that fails closes the local connection at once, with no event.
  client->refuse_dials = true;
  auto refused = connect_loopback(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(refused);
  char b;
  // read gives 0 or -1 only because the connection was closed; on an open one with no data it
  // would block.
  EXPECT_LE(::read(refused->get(), &b, 1), 0);

  in.close_write();
  EXPECT_EQ(done.get(), 0);
  out.close_write();
  // Nothing is written after ready, not even for the refused dial; 320 counts three echoed dials
  // plus the refused one.
  EXPECT_EQ(out.read_all(), "");
  EXPECT_EQ(client->dials, 4);
}

}  // namespace
}  // namespace corvane::tunnel
