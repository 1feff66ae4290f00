// The relay map's JSON form and where it is fetched from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mesh/relay_map.h"

namespace mesh {
namespace {

// Region 2's second node has a hostName but no name, and region 3 has neither code nor name; the
// expectations below show what the parser fills in for them.
TEST(RelayMap, ParsesRegionsAndNodes) {
  auto m = parse_relay_map(R"({"regions":[
    {"id":2,"code":"fra","name":"Frankfurt","nodes":[
      {"name":"f1","hostName":"relay.example","certName":"relay.example","ipv4":"192.0.2.1",
       "ipv6":"2001:db8::1","stunPort":3478,"relayPort":8443,"insecureForTests":false},
      {"hostName":"stun.example","stunOnly":true}]},
    {"id":3,"nodes":[{"ipv4":"192.0.2.9"}]}]})");
  ASSERT_TRUE(m.is_ok()) << m.message();
  ASSERT_EQ(m->regions.size(), 2u);
  const auto& r = m->regions[0];
  EXPECT_EQ(r.id, 2);
  EXPECT_EQ(r.code, "fra");
  EXPECT_EQ(r.name, "Frankfurt");
  ASSERT_EQ(r.nodes.size(), 2u);
  // Each node carries its region's id, taken from the enclosing region because the node's JSON has
  // none.
  EXPECT_EQ(r.nodes[0].region_id, 2);
  EXPECT_EQ(r.nodes[0].relay_port, 8443);
  EXPECT_EQ(r.nodes[0].stun_port, 3478);
  EXPECT_EQ(r.nodes[0].ipv6, "2001:db8::1");
  EXPECT_TRUE(r.nodes[1].stun_only);
  // A node without a name takes its hostName as its name.
  EXPECT_EQ(r.nodes[1].name, "stun.example");
  // A region without a code gets its id as the code, "3" here.
  EXPECT_EQ(m->regions[1].code, "3");
  // find looks a region up by id and returns a pointer into regions, or nullptr for an id not in
  // the map.
  EXPECT_EQ(m->find(3), &m->regions[1]);
  EXPECT_EQ(m->find(4), nullptr);
}

TEST(RelayMap, UnusableMapsNameTheRegionOrTheMap) {
  // Each case fails for one reason: not JSON, not an object, no regions, regions not an array, id
  // zero, id a string, a region with no nodes, a node with only a name, ipv4 not a string, a port
  // above 65535, and two regions with the same id.
  const char* cases[] = {
      "not json",
      "[]",
      R"({"regions":[]})",
      R"({"regions":{}})",
      R"({"regions":[{"id":0,"nodes":[{"ipv4":"192.0.2.1"}]}]})",
      R"({"regions":[{"id":"1","nodes":[{"ipv4":"192.0.2.1"}]}]})",
      R"({"regions":[{"id":1,"nodes":[]}]})",
      R"({"regions":[{"id":1,"nodes":[{"name":"x"}]}]})",
      R"({"regions":[{"id":1,"nodes":[{"ipv4":1}]}]})",
      R"({"regions":[{"id":1,"nodes":[{"ipv4":"192.0.2.1","relayPort":70000}]}]})",
      R"({"regions":[{"id":1,"nodes":[{"ipv4":"a"}]},{"id":1,"nodes":[{"ipv4":"b"}]}]})",
  };
  for (const char* c : cases) {
    auto m = parse_relay_map(c);
    ASSERT_FALSE(m.is_ok()) << c;
    // The message need only mention a region or the relay map, so that the error says which part
    // was unusable.
    EXPECT_TRUE(m.message().find("region") != std::string::npos ||
                m.message().find("relay map") != std::string::npos)
        << m.message();
  }
}

TEST(RelayMap, FetchesFromAFileAndFailsWithFetching) {
  // The pid in the directory name keeps test processes running at the same time from sharing one
  // file.
  auto dir = std::filesystem::temp_directory_path() / ("mesh-map-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "map.json").string();
  // The temporary ofstream is flushed and closed at the end of this statement, before
  // fetch_relay_map reads the file.
  std::ofstream(path) << R"({"regions":[{"id":1,"nodes":[{"ipv4":"127.0.0.1","relayPort":1}]}]})";
  auto m = fetch_relay_map(path);
  ASSERT_TRUE(m.is_ok()) << m.message();
  EXPECT_EQ(m->regions[0].nodes[0].relay_port, 1);

  auto missing = fetch_relay_map((dir / "absent.json").string());
  ASSERT_FALSE(missing.is_ok());
  EXPECT_NE(missing.message().find("fetching"), std::string::npos);

  // The test expects nothing to listen on loopback port 1, so the HTTP fetch fails and, like a
  // missing file, is reported as a fetching error.
  auto http = fetch_relay_map("http://127.0.0.1:1/map.json");
  ASSERT_FALSE(http.is_ok());
  EXPECT_NE(http.message().find("fetching"), std::string::npos);

  ::setenv(kRelayMapEnv, path.c_str(), 1);
  EXPECT_TRUE(fetch_relay_map_from_env().is_ok());
  ::unsetenv(kRelayMapEnv);
  // With the variable unset, the fetch fails with a fetching error rather than returning an empty
  // map.
  auto unset = fetch_relay_map_from_env();
  ASSERT_FALSE(unset.is_ok());
  EXPECT_NE(unset.message().find("fetching"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mesh
