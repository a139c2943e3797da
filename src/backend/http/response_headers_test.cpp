// Header values and names that come from outside (file names, user input) must not be able to
// end the header line and forge fields or a body of their own.
#include <gtest/gtest.h>

#include <string>

#include "backend/http/internal/test_server.h"

namespace dirvane::http {
namespace {

using testing::Client;
using testing::TestServer;

TEST(ResponseHeadersTest, LineBreaksCannotForgeFields) {
  TestServer server([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Name", "a\r\nX-Forged: 1\r\n\r\n<script>");
    w.Header().Set("X-Lf", "b\nX-Forged-Lf: 1");
    w.Header().Set("Bad\r\nX-Forged-Name", "c");
    w.WriteHeader(200);
    (void)w.Write("ok");
  });
  Client client(server.port());
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = client.ReadHead();
  // Exactly one blank line, at the end, and no line of the forged fields' own.
  EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;
  for (const char* forged :
       {"\r\nX-Forged:", "\nX-Forged-Lf:", "\r\nX-Forged-Name", "\n<script>"}) {
    EXPECT_EQ(head.find(forged), std::string::npos) << forged << " in\n" << head;
  }
  EXPECT_NE(head.find("X-Name: a  X-Forged: 1    <script>\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace dirvane::http
