/*
 * Checks in two tables how a Host header is reduced to a bare name and whether that name is
 * served. The reduction is tested by itself first, because HostAllowed applies it to the header,
 * to the list entries and to the listening address before comparing them. The second table then
 * varies the list, the local-only flag and the listening address together.
 */
#include "backend/web/hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirvane::web {
namespace {

TEST(HostNameOfTest, PortsBracketsCaseAndTheRootDot) {
  // The port goes before the root dot, so "files.example.com.:443" loses ":443" and then the dot.
  // The bare "::1" has a second colon and is therefore kept whole.
  const std::pair<std::string, std::string> kCases[] = {
      {"files.example.com", "files.example.com"},
      {"Files.Example.COM:8080", "files.example.com"},
      {"files.example.com.", "files.example.com"},
      {"files.example.com.:443", "files.example.com"},
      {"[::1]:8080", "::1"},
      {"[2001:DB8::1]", "2001:db8::1"},
      {"::1", "::1"},
      {"127.0.0.1:80", "127.0.0.1"},
      {" localhost ", "localhost"},
      {"", ""},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(HostNameOf(in), want) << in;
}

TEST(HostAllowedTest, Table) {
  const std::vector<std::string> kNone;
  // The second entry is written with capitals and a port on purpose: it reduces to "nas.local" and
  // must match that name.
  const std::vector<std::string> kList = {"files.example.com", "NAS.local:8080"};
  const struct {
    std::string host;
    // Points at one of the two lists above, which have to outlive the table.
    const std::vector<std::string>* allowed;
    bool only_local;
    std::string listen;
    bool want;
  } kCases[] = {
      // An empty list without noauth: any name, as before.
      {"attacker.example", &kNone, false, "", true},
      {"", &kNone, false, "", true},
      // A list: its names only, whatever the port or letter case.
      {"files.example.com", &kList, false, "", true},
      {"FILES.example.com:9000", &kList, false, "", true},
      {"nas.local", &kList, false, "", true},
      {"attacker.example", &kList, false, "", false},
      {"files.example.com.attacker.example", &kList, false, "", false},
      {"127.0.0.1", &kList, false, "", false},
      {"", &kList, false, "", false},
      // A list decides under noauth too.
      {"files.example.com", &kList, true, "", true},
      {"localhost", &kList, true, "", false},
      // noauth without a list: addresses, localhost and the listening address.
      {"127.0.0.1:8080", &kNone, true, "", true},
      {"192.168.1.20:8080", &kNone, true, "0.0.0.0", true},
      {"[::1]:8080", &kNone, true, "", true},
      {"localhost:8080", &kNone, true, "", true},
      {"app.localhost", &kNone, true, "", true},
      {"rebound.attacker.example", &kNone, true, "", false},
      {"localhost.attacker.example", &kNone, true, "", false},
      {"nas.lan:8080", &kNone, true, "nas.lan", true},
      {"other.lan", &kNone, true, "nas.lan", false},
      {"", &kNone, true, "", true},  // no browser sends no Host
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(HostAllowed(c.host, *c.allowed, c.only_local, c.listen), c.want)
        << "[" << c.host << "] list " << c.allowed->size() << " noauth " << c.only_local;
  }
}

}  // namespace
}  // namespace dirvane::web
