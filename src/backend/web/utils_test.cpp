/*
 * Checks how the web layer turns errors and refusals into HTTP statuses, which address it takes as
 * the client's behind proxies, and when it sends JSON compressed. Many of the tests are tables of
 * cases run through one loop, with the case's data in the failure message. The address tests share
 * the process-wide list set by SetTrustedProxies, so the list must be set before a request is
 * judged and emptied again afterwards. The rendering tests run a handler inside a local server and
 * judge the answer as a client receives it.
 */
#include "backend/web/utils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "backend/auth/auther.h"
#include "backend/http/internal/test_server.h"

namespace dirvane::web {
namespace {

using errors::Error;

// Wrapping matters for some errors and not for others. Added context turns a 404 or 409 for
// not-exist and exist into 500, while permission, bad parameters, root deletion and locked keep
// their status through a wrap.
TEST(HttpErrToStatusTest, MapsKindsAndHostErrors) {
  struct Case {
    std::string name;
    Error err;
    int status;
  };
  // Used bare and wrapped below, so the added context is the only difference between the 404 and
  // the 500.
  const Error not_found = Error::Host(ENOENT, "open", "/x");
  const std::vector<Case> cases = {
      {"none", Error(), 200},
      {"host EACCES", Error::Host(EACCES, "open", "/x"), 403},
      {"host EPERM", Error::Host(EPERM, "unlink", "/x"), 403},
      {"host ENOENT", not_found, 404},
      {"host EEXIST", Error::Host(EEXIST, "mkdir", "/x"), 409},
      {"host ENOTEMPTY", Error::Host(ENOTEMPTY, "rmdir", "/x"), 409},
      {"host EIO", Error::Host(EIO, "read", "/x"), 500},
      {"wrapped host ENOENT", not_found.WithContext("while reading"), 500},
      {"ErrNotExist", errors::ErrNotExist, 404},
      {"wrapped ErrNotExist", errors::ErrNotExist.WithContext("user"), 500},
      {"ErrExist", errors::ErrExist, 409},
      {"wrapped ErrExist", errors::ErrExist.WithContext("user"), 500},
      {"ErrPermissionDenied", errors::ErrPermissionDenied, 403},
      {"wrapped ErrPermissionDenied", errors::ErrPermissionDenied.WithContext("copy"), 403},
      {"wrapped ErrInvalidRequestParams",
       Error::Wrap("unsupported action move: invalid request params",
                   errors::ErrInvalidRequestParams),
       400},
      {"ErrRootUserDeletion", errors::ErrRootUserDeletion.WithContext("delete"), 403},
      {"ErrSourceIsParent", errors::ErrSourceIsParent, 500},
      {"wrapped ErrLocked", errors::ErrLocked.WithContext("lock"), 423},
      {"ErrEmptyKey", errors::ErrEmptyKey, 500},
      {"message", Error::Message("format not implemented"), 500},
  };
  for (const Case& tc : cases) EXPECT_EQ(errToStatus(tc.err), tc.status) << tc.name;
}

// The same error can get a different status depending on where it arose. ErrNotExist is 404 at
// kTarget, 401 at kTokenUser and 500 at kServer.
TEST(ErrToStatusTest, SitesWithAnswersOfTheirOwn) {
  struct Case {
    ErrorSite site;
    Error err;
    int status;
  };
  // Goes through five sites: kAsset passes the refusal on as 403, while kChecksum, kTarget,
  // kSignup and kServer answer 500.
  const Error denied = Error::Host(EACCES, "open", "/x");
  const std::vector<Case> cases = {
      {ErrorSite::kChecksum, errors::Error::Of(errors::Kind::kInvalidOption), 400},
      {ErrorSite::kChecksum, denied, 500},
      {ErrorSite::kTarget, Error::Host(ENOENT, "stat", "/x"), 404},
      {ErrorSite::kTarget, errors::ErrNotExist, 404},
      {ErrorSite::kTarget, denied, 500},
      {ErrorSite::kDestination, errors::ErrSourceIsParent, 400},
      {ErrorSite::kTokenUser, errors::ErrNotExist, 401},
      {ErrorSite::kTokenUser, Error::Message("database is locked"), 500},
      {ErrorSite::kLogin, auth::ErrPermission, 403},
      {ErrorSite::kLogin, Error::Message("hook failed"), 500},
      {ErrorSite::kSignup, errors::ErrExist, 409},
      {ErrorSite::kSignup, denied, 500},
      {ErrorSite::kRequestBody, Error::Message("unexpected end of JSON input"), 400},
      {ErrorSite::kUserRecord, Error::Wrap("invalid rule", errors::ErrInvalidRequestParams), 400},
      {ErrorSite::kUserRecord, Error::Message("invalid field: Nosuchfield"), 500},
      {ErrorSite::kServer, errors::ErrNotExist, 500},
      {ErrorSite::kServer, denied, 500},
      {ErrorSite::kServer, Error::Wrap("bad", errors::ErrInvalidRequestParams), 500},
      {ErrorSite::kAsset, Error::Host(ENOENT, "open", "/x"), 404},
      {ErrorSite::kAsset, Error::Host(ENOTDIR, "open", "/x/y"), 404},
      {ErrorSite::kAsset, denied, 403},
      {ErrorSite::kAsset, Error::Host(EIO, "read", "/x"), 500},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(errToStatus(tc.err, tc.site), tc.status)
        << static_cast<int>(tc.site) << " " << tc.err.message();
    // No error has to be 200 at each site in the table, even at kServer, where the failures listed
    // here all become 500.
    EXPECT_EQ(errToStatus(Error(), tc.site), 200);
    // A handler's answer carries the same status and keeps the error for the log.
    const HandlerResult mapped = Mapped(tc.err, tc.site);
    EXPECT_EQ(mapped.status, tc.status) << static_cast<int>(tc.site) << " " << tc.err.message();
    EXPECT_EQ(mapped.err.message(), tc.err.message());
  }
}

// ErrLinkOutside overrides the site's own mapping: it stays 403 at kServer, which gives 500 for an
// ordinary denial, and at kRequestBody, which gives 400 for a parse failure. It is wrapped here,
// so the check has to look through the context.
TEST(ErrToStatusTest, LinksOutOfTheViewAreRefusedAtEverySite) {
  const Error out = Error::Wrap("open /a: link leads outside", errors::ErrLinkOutside);
  // The sites are written out by hand, so a new ErrorSite value is covered only once it is added
  // to this list.
  for (ErrorSite site :
       {ErrorSite::kGeneral, ErrorSite::kChecksum, ErrorSite::kTarget, ErrorSite::kDestination,
        ErrorSite::kTokenUser, ErrorSite::kLogin, ErrorSite::kSignup, ErrorSite::kRequestBody,
        ErrorSite::kUserRecord, ErrorSite::kServer, ErrorSite::kAsset}) {
    EXPECT_EQ(errToStatus(out, site), 403) << static_cast<int>(site);
  }
}

// The mapping cannot be reversed: kExists and kOffsetMismatch share 409, kWait and kTooMany share
// 429. kNoDownloadRight is a refusal that answers with a success status, 202, so callers cannot
// tell a refusal by the status class alone.
TEST(RefusalStatusTest, EachRefusalHasItsStatus) {
  struct Case {
    Refusal why;
    int status;
  };
  const std::vector<Case> cases = {
      {Refusal::kMalformed, 400},
      {Refusal::kNoLogin, 401},
      {Refusal::kForbidden, 403},
      {Refusal::kNotFound, 404},
      {Refusal::kNotOffered, 405},
      {Refusal::kExists, 409},
      {Refusal::kWait, 429},
      {Refusal::kNoPreview, 501},
      {Refusal::kNoDownloadRight, 202},
      {Refusal::kOffsetMismatch, 409},
      {Refusal::kGone, 410},
      {Refusal::kPrecondition, 412},
      {Refusal::kTooLarge, 413},
      {Refusal::kUnsupportedType, 415},
      {Refusal::kLocked, 423},
      {Refusal::kTooMany, 429},
      {Refusal::kChecksumMismatch, 460},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(refusalStatus(tc.why), tc.status) << static_cast<int>(tc.why);
    // Both functions get the same reason and error, so only the choice between them decides
    // whether the client may read the message.
    HandlerResult plain = Refuse(tc.why, Error::Message("why"));
    EXPECT_EQ(plain.status, tc.status);
    EXPECT_FALSE(plain.show_error);
    EXPECT_TRUE(RefuseWithReason(tc.why, Error::Message("why")).show_error);
  }
  // A mapped failure shows its message only where the mapping finds the client at fault.
  EXPECT_TRUE(MappedWithReason(Error::Wrap("bad", errors::ErrInvalidRequestParams)).show_error);
  // A plain message maps to 500, so its text is withheld, whereas the wrapped parameter error
  // above maps to 400.
  EXPECT_FALSE(MappedWithReason(Error::Message("disk full")).show_error);
  EXPECT_EQ(Mapped(Error()).status, 200);
}

// Restores the default trusted proxies, none, when a test ends.
class TrustedProxiesTest : public ::testing::Test {
 protected:
  // The list outlives the test that set it. NoPeerSpeaksForOthersUntilConfigured sets none itself
  // and would fail after a test that left loopback trusted.
  void TearDown() override { ASSERT_TRUE(SetTrustedProxies({}).ok()); }

  // Builds a request from plain values and asks one of the two address functions. An empty header
  // value leaves that header out, and the answer depends on the proxy list in force at the time of
  // the call.
  static std::string Client(const std::string& remote, const std::string& forwarded_for,
                            const std::string& real_ip, bool unforgeable) {
    auto r = http::Request::Make("GET", "/");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_TRUE(r.ok());
    if (!forwarded_for.empty()) r->Headers().Add("X-Forwarded-For", forwarded_for);
    if (!real_ip.empty()) r->Headers().Add("X-Real-Ip", real_ip);
    r->SetRemoteAddr(remote);
    return unforgeable ? UnforgeableClientIP(*r) : ClientIP(*r);
  }
};

TEST_F(TrustedProxiesTest, ForwardedHeadersThenPeer) {
  ASSERT_TRUE(SetTrustedProxies({"127.0.0.0/8", "::1"}).ok());
  struct Case {
    std::string forwarded_for;  // "" leaves the header out
    std::string real_ip;
    std::string remote;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "", "192.0.2.7:5555", "192.0.2.7"},
      {"", "", "[2001:db8::1]:443", "2001:db8::1"},
      {"", "", "@", "@"},
      {"", "", "2001:db8::1", ""},
      {"10.0.0.1, 203.0.113.9", "", "127.0.0.1:1", "203.0.113.9"},
      {"10.0.0.1", "10.0.0.2", "127.0.0.1:1", "10.0.0.2"},
      {" 192.168.1.1 ,172.20.0.1, 169.254.3.3, 127.9.9.9", "", "127.0.0.1:1", ""},
      {"172.32.0.1", "", "127.0.0.1:1", "172.32.0.1"},
      {"fe80::1, fc00::2, ::1, 2001:db8::5", "", "127.0.0.1:1", "2001:db8::5"},
      {"::ffff:10.1.2.3, ::ffff:198.51.100.4", "", "127.0.0.1:1", "::ffff:198.51.100.4"},
      {"garbage, 010.1.1.1", "x", "127.0.0.1:1", "x"},
      {"", "198.51.100.1", "127.0.0.1:1", "198.51.100.1"},
      // Only a trusted proxy (loopback here) or a local socket peer speaks for others.
      {"203.0.113.9", "198.51.100.1", "192.0.2.7:5555", "192.0.2.7"},
      {"203.0.113.9", "", "[2001:db8::1]:443", "2001:db8::1"},
      {"203.0.113.9", "", "127.8.0.1:9", "203.0.113.9"},
      {"203.0.113.9", "", "[::1]:9", "203.0.113.9"},
      {"203.0.113.9", "", "[::ffff:127.0.0.1]:9", "203.0.113.9"},
      {"203.0.113.9", "", "@", "203.0.113.9"},
  };
  for (const Case& tc : cases) {
    auto r = http::Request::Make("GET", "/");
    ASSERT_TRUE(r.ok());
    if (!tc.forwarded_for.empty()) r->Headers().Add("X-Forwarded-For", tc.forwarded_for);
    if (!tc.real_ip.empty()) r->Headers().Add("X-Real-Ip", tc.real_ip);
    r->SetRemoteAddr(tc.remote);
    EXPECT_EQ(ClientIP(*r), tc.want)
        << tc.forwarded_for << " | " << tc.real_ip << " | " << tc.remote;
  }
}

// With an empty list even loopback and private peers are not believed, and both address functions
// must return the peer itself although both headers are present.
TEST_F(TrustedProxiesTest, NoPeerSpeaksForOthersUntilConfigured) {
  for (const bool unforgeable : {false, true}) {
    for (const std::string remote : {"127.0.0.1:1", "[::1]:1", "10.0.0.1:1", "192.0.2.7:1"}) {
      const std::string peer = remote.starts_with("[") ? "::1" : remote.substr(0, remote.find(':'));
      EXPECT_EQ(Client(remote, "203.0.113.9", "198.51.100.1", unforgeable), peer) << remote;
    }
  }
  // Single addresses are accepted as well as networks, for IPv4 and IPv6 alike.
  EXPECT_TRUE(CheckTrustedProxies({"127.0.0.1", "10.0.0.0/8", "::1", "2001:db8::/32"}).ok());
  // A prefix may not exceed the address length, 32 bits for IPv4 and 128 for IPv6, and a slash
  // needs a number after it.
  for (const std::string bad : {"bogus", "10.0.0.0/33", "::/129", "10.0.0.0/"}) {
    // The valid entry comes first to show that it does not hide the bad one, which the message
    // must name.
    errors::Error err = CheckTrustedProxies({"127.0.0.1", bad});
    EXPECT_TRUE(err.Is(errors::Kind::kInvalidRequestParams)) << bad;
    EXPECT_EQ(err.message(), "invalid trusted proxy network: " + bad);
  }
}

// A new list replaces the earlier one instead of adding to it, and a bad entry does not discard
// the good ones listed before it.
TEST_F(TrustedProxiesTest, NarrowedListDecidesWhoseHeadersCount) {
  // Two entries are malformed but only the first is reported. The error does not mean that nothing
  // was set: the cases below rely on the two valid networks.
  errors::Error err = SetTrustedProxies({"192.0.2.0/24", "2001:db8::/32", "bogus", "10.0.0.0/33"});
  EXPECT_EQ(err.message(), "invalid trusted proxy network: bogus");
  struct Case {
    std::string remote;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:1", "127.0.0.1"},  // loopback is no longer trusted
      {"192.0.2.200:1", "203.0.113.9"},
      {"[2001:db8:5::1]:1", "203.0.113.9"},
      {"192.0.3.1:1", "192.0.3.1"},
      {"10.0.0.1:1", "10.0.0.1"},  // the entry with a bad prefix trusts nobody
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Client(tc.remote, "203.0.113.9", "", false), tc.want) << tc.remote;
  }
}

TEST_F(TrustedProxiesTest, UnforgeableAddressIsWhatTheLastProxySaw) {
  // The first network admits the connecting peer, the second a further proxy that shows up inside
  // the header.
  ASSERT_TRUE(SetTrustedProxies({"127.0.0.0/8", "192.0.2.0/24"}).ok());
  struct Case {
    std::string remote;
    std::string forwarded_for;
    std::string real_ip;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"198.51.100.7:1", "203.0.113.9", "203.0.113.10", "198.51.100.7"},
      // The client wrote the first entry itself; the proxy appended the address it saw.
      {"127.0.0.1:1", "203.0.113.66, 198.51.100.7", "", "198.51.100.7"},
      {"127.0.0.1:1", "203.0.113.66, 10.1.2.3", "", "10.1.2.3"},
      {"127.0.0.1:1", "198.51.100.7, 192.0.2.5", "", "198.51.100.7"},
      {"127.0.0.1:1", "198.51.100.7, garbage", "203.0.113.1", "203.0.113.1"},
      {"127.0.0.1:1", "", " 203.0.113.1 ", "203.0.113.1"},
      {"127.0.0.1:1", "", "not an address", "127.0.0.1"},
      {"127.0.0.1:1", "192.0.2.9", "", "127.0.0.1"},
      {"@", "198.51.100.7", "", "198.51.100.7"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Client(tc.remote, tc.forwarded_for, tc.real_ip, true), tc.want)
        << tc.remote << " | " << tc.forwarded_for << " | " << tc.real_ip;
  }
}

// Covers what a client sees of renderJSON: members in the order they were added, "<" left
// unescaped, and the invalid byte 0xff replaced by U+FFFD, which is EF BF BD in UTF-8, so that the
// body stays valid JSON.
TEST(HttpRenderJSONTest, WritesJsonWithContentType) {
  http::testing::TestServer server([](http::ResponseWriter& w, http::Request& r) {
    boost::json::object o;
    o["name"] = "a<b";
    o["n"] = 3;
    o["file"] = "x\xff.txt";  // a name that is only bytes
    HandlerResult res = renderJSON(w, r, o);
    // The status is 0 because renderJSON has already written the answer. The client still receives
    // 200.
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(res.err.ok());
  });
  http::testing::Client c(server.port());
  http::testing::Response res = c.Get("/");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.body(), "{\"name\":\"a<b\",\"n\":3,\"file\":\"x\xef\xbf\xbd.txt\"}");
}

// The coding name must match as a whole and without regard to case, and "*" counts as gzip.
// Weights are not ranked: gzip at 0.1 is accepted even beside br at 1, and only a weight of zero
// refuses it.
TEST(AcceptsGzipTest, ReadsCodingsAndWeights) {
  const struct {
    const char* header;
    bool want;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate,GZip", true},
      {"br;q=1, gzip;q=0.1", true},
      {"*", true},
      {"", false},
      {"br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"x-gzip2", false},
      {"gzipped", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(AcceptsGzip(tc.header), tc.want) << tc.header;
}

// Unpacks one complete gzip stream in a single call, for results of at most 1 MiB. A larger one
// would not reach Z_STREAM_END and would fail the test.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own format.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  // zlib declares its input pointer non-const by default, hence the cast; inflate only reads from
  // it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END also means that the checksum in the gzip trailer matched, so a damaged stream
  // fails here.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// RenderJSONAhead prepares the plain and the gzip form once, so that later requests only pick one.
// An empty gzip field means that there is no compressed form.
TEST(RenderJSONAheadTest, LargeAnswersGoCompressedToThoseWhoAcceptIt) {
  boost::json::array big;
  // Gives 9,391 bytes of repetitive JSON, which the gzip form must more than halve.
  for (int i = 0; i < 500; ++i)
    big.push_back(boost::json::object{{"name", "user" + std::to_string(i)}});
  errors::Result<RenderedJSON> ahead = RenderJSONAhead(big);
  ASSERT_TRUE(ahead.ok());
  ASSERT_FALSE(ahead->gzip.empty());
  EXPECT_LT(ahead->gzip.size(), ahead->json.size() / 2);
  EXPECT_EQ(Gunzip(ahead->gzip), ahead->json);
  errors::Result<RenderedJSON> small = RenderJSONAhead(boost::json::array{1, 2});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->json, "[1,2]");
  EXPECT_TRUE(small->gzip.empty());

  // The handler uses `ahead` by reference, which is sound because `ahead` is declared before the
  // server and so outlives it.
  http::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) {
    EXPECT_EQ(renderJSON(w, r, *ahead).status, 0);
  });
  http::testing::Client c(server.port());
  http::testing::Response plain = c.Get("/");
  EXPECT_EQ(plain.body(), ahead->json);
  EXPECT_EQ(plain["Content-Encoding"], "");
  // The plain answer carries Vary too, since a cache must not hand one client's form to a client
  // that accepts another.
  EXPECT_EQ(plain["Vary"], "Accept-Encoding");
}

// Whether Vary is sent depends on the size of the text and not on the request: large text has it
// even when gzip is refused, small text never does.
TEST(RenderJSONTextTest, LargeTextGoesCompressedToThoseWhoAcceptIt) {
  std::string large = "[";
  for (int i = 0; i < 2000; ++i) large += "{\"name\":\"file-" + std::to_string(i) + ".txt\"},";
  // Each element ends in a comma, so overwriting the last one closes the array.
  large.back() = ']';
  const struct {
    const char* label;
    std::string text;
    const char* accept;
    bool compressed;
    bool varies;
  } cases[] = {
      {"large, gzip accepted", large, "Accept-Encoding: gzip, br\r\n", true, true},
      {"large, gzip refused", large, "Accept-Encoding: gzip;q=0\r\n", false, true},
      {"large, nothing said", large, "", false, true},
      {"small, gzip accepted", "[1,2]", "Accept-Encoding: gzip\r\n", false, false},
  };
  for (const auto& tc : cases) {
    http::testing::TestServer server([&](http::ResponseWriter& w, http::Request& r) {
      EXPECT_EQ(renderJSONText(w, r, tc.text).status, 0);
    });
    http::testing::Client c(server.port());
    http::testing::Response res = c.Get("/", tc.accept);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json; charset=utf-8")
        << tc.label;
    // An absent header reads as the empty string, so this also checks that small answers have no
    // Vary.
    EXPECT_EQ(res["Vary"], tc.varies ? "Accept-Encoding" : "") << tc.label;
    if (tc.compressed) {
      EXPECT_EQ(res["Content-Encoding"], "gzip") << tc.label;
      EXPECT_LT(res.body().size(), tc.text.size() / 4) << tc.label;
      EXPECT_EQ(Gunzip(res.body()), tc.text) << tc.label;
    } else {
      EXPECT_EQ(res["Content-Encoding"], "") << tc.label;
      EXPECT_EQ(res.body(), tc.text) << tc.label;
    }
  }
}

}  // namespace
}  // namespace dirvane::web
