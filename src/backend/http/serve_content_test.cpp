/*
 * Runs ServeContent behind a real server on a loopback port and checks the answers a client reads
 * back from the socket. A fixture writes a patterned file with a fixed modification time,
 * FileHandler opens it and passes it to ServeContent, and the tests compare status, fields and
 * bytes with the content they wrote. Switches in the query string let one handler cover the
 * choices a caller can make. Tests mostly send several requests over one connection, so an answer
 * with a wrong length also upsets the one after it. Multipart bodies are taken apart by
 * ParseMultipart, and the last fixture repeats the large transfers under TLS.
 */
#include "backend/http/serve_content.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/http/internal/test_server.h"
#include "backend/http/request.h"
#include "backend/http/server.h"
#include "backend/testutil/temp_tree.h"

namespace dirvane::http {
namespace {

using std::chrono::system_clock;
using testing::Client;
using testing::Field;
using testing::HasField;
using testing::Pattern;
using testing::Response;
using testing::TestServer;

// 2021-03-04 05:06:07 UTC; the files get a quarter second on top, which HTTP dates drop.
constexpr std::int64_t kModSeconds = 1614834367;
constexpr char kLastModified[] = "Thu, 04 Mar 2021 05:06:07 GMT";

// Must run after the last write to the file, since writing moves the modification time again. The
// first timespec is the access time and the second the modification time; both get the same value.
void SetModTime(const std::string& path) {
  timespec times[2] = {{kModSeconds, 250000000}, {kModSeconds, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Reads in binary mode until the stream ends. A path that cannot be opened gives an empty string,
// so callers should check the size before comparing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves the file at `path` to every request the way a download handler does: opened per
// request, its attributes from fstat. The query carries the caller's choices: "type" the
// content type passed in, "etag" an ETag set beforehand, "zero" a zero modification time.
// `done` receives what ServeContent returned.
HttpHandler FileHandler(std::string path, std::function<void(errors::Error)> done = {}) {
  // The handler owns its copies of the path and callback, because it runs after FileHandler has
  // returned. The ASSERT macros return from the enclosing function on failure, which works here
  // because the lambda returns void.
  return [path = std::move(path), done = std::move(done)](ResponseWriter& w, Request& r) {
    // Opening by path for each request lets a test rewrite the file between two requests on one
    // connection and have the second see the new bytes and size.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // Seconds and nanoseconds add up in nanoseconds and are then cast to the clock's own tick, so
    // the fraction of a second reaches ServeContent, which has to drop it itself.
    auto mod_time = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Only the presence of "zero" counts, not its value. The default time point is the epoch,
    // which ServeContent takes as having no modification time.
    if (r.HasQuery("zero")) mod_time = {};
    // This has to come before ServeContent, which reads the ETag from these headers when it weighs
    // If-Match, If-None-Match and If-Range.
    if (r.HasQuery("etag")) w.Header().Set("ETag", r.Query("etag"));
    // The descriptor's offset must play no part.
    ::lseek(fd, 0, SEEK_END);
    // A request without "type" passes an empty string here, which is what makes ServeContent sniff
    // the type.
    errors::Error err = ServeContent(w, r, path, mod_time, fd,
                                     static_cast<std::uint64_t>(st.st_size), r.Query("type"));
    // The seek above left the offset at the file's end, so any other value now means that
    // ServeContent moved it.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), st.st_size);
    ::close(fd);
    // The default callback is an empty std::function, and calling that would throw, hence the
    // test.
    if (done) done(err);
  };
}

// One part of a multipart/byteranges body. A field missing from the part's head stays empty here,
// so the caller's comparison is what catches it.
struct Part {
  std::string content_type;
  std::string content_range;
  std::string data;
};

// Splits a multipart body at `boundary`, checking the framing on the way.
std::vector<Part> ParseMultipart(const std::string& body, const std::string& boundary) {
  // On a framing error the parts collected so far are returned along with a recorded test failure,
  // so callers assert the number of parts before they index into them.
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  // The first delimiter opens the body with no line break in front; the later ones are looked up
  // together with the line break that precedes them.
  if (body.compare(0, delim.size(), delim) != 0) {
    ADD_FAILURE() << "body does not open with the boundary";
    return parts;
  }
  // At the top of the loop pos stands just behind a delimiter. What follows is either "--", which
  // closes the body, or a line break, which starts another part.
  std::size_t pos = delim.size();
  while (true) {
    if (body.compare(pos, 2, "--") == 0) {
      // Comparing the whole remainder also catches stray bytes after the closing delimiter.
      EXPECT_EQ(body.substr(pos), "--\r\n") << "closing delimiter";
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) {
      ADD_FAILURE() << "no line break after a delimiter at " << pos;
      return parts;
    }
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    // If the blank line was not found, head_end is npos and this search fails as well, so one
    // check afterwards covers both.
    std::size_t next = body.find("\r\n" + delim, head_end);
    if (head_end == std::string::npos || next == std::string::npos) {
      ADD_FAILURE() << "unterminated part at " << pos;
      return parts;
    }
    Part part;
    // The cut leaves out the line break that ends the last field. Putting it back means that each
    // field line ends in one, so the search for eol below succeeds and the loop stops exactly at
    // the end of head.
    std::string head = body.substr(pos, head_end - pos) + "\r\n";
    for (std::size_t line = 0; line < head.size();) {
      std::size_t eol = head.find("\r\n", line);
      std::string field = head.substr(line, eol - line);
      std::size_t colon = field.find(": ");
      std::string key = field.substr(0, colon);
      // A line without ": " becomes a key with an empty value, and so ends up reported as
      // unexpected unless it is one of the two known names.
      std::string value = colon == std::string::npos ? "" : field.substr(colon + 2);
      if (key == "Content-Type") {
        part.content_type = value;
      } else if (key == "Content-Range") {
        part.content_range = value;
      } else {
        ADD_FAILURE() << "unexpected part field " << field;
      }
      line = eol + 2;
    }
    // The 4 skips the blank line's "\r\n\r\n". With head_end at 60 and next at 74, the data is the
    // 10 bytes from 64 to 73; the line break at 74 belongs to the delimiter.
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Stepping over the line break and the delimiter puts pos behind a delimiter again, as the
    // loop expects.
    pos = next + 2 + delim.size();
  }
}

// Gives each test a fresh 10000-byte file whose content is also kept in memory, so that expected
// ranges can be cut from content_ with substr.
class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/data.bin";
    content_ = Pattern(10000);
    // The temporary stream is flushed and closed at the end of this statement, so the write is
    // finished before the modification time is set.
    std::ofstream(path_, std::ios::binary) << content_;
    SetModTime(path_);
  }

  // The paths below lie inside this tree, and the handlers open them during the test, so it has to
  // live as long as the fixture.
  testutil::TempTree tmp_;
  std::string dir_, path_, content_;
};

TEST_F(ServeContentTest, WholeFileAndHead) {
  TestServer server(FileHandler(path_));
  Client c(server.port());

  Response full = c.Get("/?type=text/csv");
  EXPECT_EQ(full.result_int(), 200);
  EXPECT_TRUE(full.body() == content_);
  EXPECT_EQ(Field(full, "Content-Length"), "10000");
  EXPECT_EQ(Field(full, "Content-Type"), "text/csv");
  EXPECT_EQ(Field(full, "Last-Modified"), kLastModified);
  EXPECT_EQ(Field(full, "Accept-Ranges"), "bytes");
  EXPECT_FALSE(HasField(full, "Content-Range"));
  // The length is known in advance, so the body must be sent with Content-Length and not chunked.
  EXPECT_FALSE(HasField(full, "Transfer-Encoding"));

  c.Send("HEAD /?type=text/csv HTTP/1.1\r\nHost: t\r\n\r\n");
  // The client has to be told that this answers a HEAD; otherwise it would wait for the 10000
  // bytes that Content-Length announces.
  Response head = c.Read(/*head=*/true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(Field(head, "Content-Length"), "10000");
  EXPECT_EQ(Field(head, "Content-Type"), "text/csv");
  EXPECT_EQ(Field(head, "Last-Modified"), kLastModified);
  EXPECT_EQ(Field(head, "Accept-Ranges"), "bytes");
  // Had the HEAD answer carried a body, this answer would be read from the middle of it.
  Response after = c.Get("/?type=text/csv", "Range: bytes=0-3\r\n");
  EXPECT_EQ(after.result_int(), 206);
  EXPECT_EQ(after.body(), content_.substr(0, 4));
}

TEST_F(ServeContentTest, SniffsTheTypeAndLeavesOutAZeroTime) {
  TestServer server(FileHandler(path_));
  Client c(server.port());
  Response binary = c.Get("/?zero=1");
  EXPECT_EQ(binary.result_int(), 200);
  EXPECT_EQ(Field(binary, "Content-Type"), "application/octet-stream");
  EXPECT_FALSE(HasField(binary, "Last-Modified"));
  EXPECT_TRUE(binary.body() == content_);

  // The same server now meets a 12-byte file. Offset 6 is the "w", so the open range below yields
  // the six bytes "words\n".
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << "plain words\n";
  Response text = c.Get("/", "Range: bytes=6-\r\n");
  EXPECT_EQ(text.result_int(), 206);
  EXPECT_EQ(Field(text, "Content-Type"), "text/plain; charset=utf-8")
      << "sniffed from the start of the file, not of the range";
  EXPECT_EQ(text.body(), "words\n");

  // Opening with trunc and writing nothing leaves an empty file, which must give an ordinary 200
  // with an explicit zero length.
  std::ofstream(path_, std::ios::binary | std::ios::trunc);
  Response empty = c.Get("/");
  EXPECT_EQ(empty.result_int(), 200);
  EXPECT_EQ(Field(empty, "Content-Length"), "0");
  EXPECT_EQ(empty.body(), "");
}

TEST_F(ServeContentTest, SingleRanges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // for 206 and 416
    // The defaults describe the whole file, so the rows expecting 200 can leave them out; rows
    // expecting 416 do not use them.
    std::size_t start = 0;
    std::size_t length = 10000;
  };
  // A suffix range counts from the end: -500 starts at 10000 - 500 = 9500, and one longer than the
  // file starts at 0. An end past the file is cut to 9999, even when its digits overflow 64 bits,
  // while a start at or past 10000 cannot be satisfied. In the triple row, -9990 covers 10-9999
  // and joins 0-99 to make the whole file. One malformed member, as in "0-1,x", discards the
  // entire header, unlike an unsatisfiable one.
  const std::vector<Case> cases = {
      {"bytes=0-99", 206, "bytes 0-99/10000", 0, 100},
      {"bytes=-500", 206, "bytes 9500-9999/10000", 9500, 500},
      {"bytes=9900-", 206, "bytes 9900-9999/10000", 9900, 100},
      {"bytes=9990-20000", 206, "bytes 9990-9999/10000", 9990, 10},
      {"bytes=0-99999999999999999999999", 206, "bytes 0-9999/10000", 0, 10000},
      {"bytes=-20000", 206, "bytes 0-9999/10000", 0, 10000},
      {"bytes=0-", 206, "bytes 0-9999/10000", 0, 10000},
      {"BYTES=5-5", 206, "bytes 5-5/10000", 5, 1},
      {"bytes= 1-2 ,, ", 206, "bytes 1-2/10000", 1, 2},
      // Overlapping or touching ranges come back as one.
      {"bytes=0-99,50-199", 206, "bytes 0-199/10000", 0, 200},
      {"bytes=100-199,0-99", 206, "bytes 0-199/10000", 0, 200},
      {"bytes=10-19,0-99,-9990", 206, "bytes 0-9999/10000", 0, 10000},
      // Unsatisfiable members are dropped when another one is satisfiable.
      {"bytes=0-9,20000-", 206, "bytes 0-9/10000", 0, 10},
      {"bytes=10000-", 416, "bytes */10000"},
      {"bytes=-0", 416, "bytes */10000"},
      {"bytes=20000-30000,40000-", 416, "bytes */10000"},
      {"bytes=99999999999999999999999-", 416, "bytes */10000"},
      // Malformed headers are ignored: the whole file.
      {"bytes=5-2", 200, ""},
      {"bytes=abc", 200, ""},
      {"bytes=", 200, ""},
      {"bytes=1-2;3", 200, ""},
      {"bytes=0-1,x", 200, ""},
      {"bytes 0-1", 200, ""},
      {"items=0-1", 200, ""},
  };
  TestServer server(FileHandler(path_));
  Client c(server.port());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.range);
    Response res = c.Get("/?type=text/csv", "Range: " + tc.range + "\r\n");
    EXPECT_EQ(res.result_int(), tc.status);
    // For the 200 rows the expected value is empty, which stands for an absent field.
    EXPECT_EQ(Field(res, "Content-Range"), tc.content_range);
    EXPECT_EQ(Field(res, "Accept-Ranges"), "bytes");
    EXPECT_EQ(Field(res, "Content-Length"), std::to_string(res.body().size()));
    // A 416 carries a plain-text error instead of file bytes, so the requested type and the
    // content checks do not apply.
    if (tc.status == 416) {
      EXPECT_EQ(Field(res, "Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(Field(res, "Content-Type"), "text/csv");
    EXPECT_TRUE(res.body() == content_.substr(tc.start, tc.length))
        << "got " << res.body().size() << " bytes";
  }
}

TEST_F(ServeContentTest, SeveralRangesAsMultipartByteranges) {
  TestServer server(FileHandler(path_));
  Client c(server.port());
  // The three ranges neither overlap nor touch, so none are merged; -5 resolves to 9995-9999.
  Response res = c.Get("/?type=text/csv", "Range: bytes=500-599,0-9,-5\r\n");
  ASSERT_EQ(res.result_int(), 206);
  // With several ranges the positions belong to the individual parts, not to the response as a
  // whole.
  EXPECT_FALSE(HasField(res, "Content-Range"));
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type = Field(res, "Content-Type");
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  EXPECT_EQ(Field(res, "Content-Length"), std::to_string(res.body().size()));

  struct Want {
    std::string content_range;
    std::size_t start, length;
  };
  // Disjoint ranges keep the order they were asked in.
  const std::vector<Want> want = {{"bytes 500-599/10000", 500, 100},
                                  {"bytes 0-9/10000", 0, 10},
                                  {"bytes 9995-9999/10000", 9995, 5}};
  std::vector<Part> parts = ParseMultipart(res.body(), boundary);
  ASSERT_EQ(parts.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(parts[i].content_type, "text/csv");
    EXPECT_EQ(parts[i].content_range, want[i].content_range);
    EXPECT_TRUE(parts[i].data == content_.substr(want[i].start, want[i].length)) << i;
  }

  Response again = c.Get("/?type=text/csv", "Range: bytes=500-599,0-9,-5\r\n");
  EXPECT_NE(Field(again, "Content-Type"), type) << "each answer draws its own boundary";

  c.Send("HEAD /?type=text/csv HTTP/1.1\r\nHost: t\r\nRange: bytes=500-599,0-9,-5\r\n\r\n");
  Response head = c.Read(/*head=*/true);
  EXPECT_EQ(head.result_int(), 206);
  EXPECT_TRUE(Field(head, "Content-Type").starts_with(prefix));
  // The HEAD answer draws a different boundary from the GET answer, yet the lengths must agree, so
  // boundaries need a constant length.
  EXPECT_EQ(Field(head, "Content-Length"), std::to_string(res.body().size()));
  Response after = c.Get("/", "Range: bytes=0-0\r\n");
  EXPECT_EQ(after.body(), content_.substr(0, 1)) << "the HEAD answer sent no body";
}

TEST_F(ServeContentTest, ManyRangesUpToALimit) {
  // Builds n two-byte ranges that start ten bytes apart: 0-1, 10-11, 20-21 and so on. The gaps
  // prevent merging, so n ranges should give n parts.
  auto ranges = [](int n) {
    std::string out = "bytes=";
    for (int i = 0; i < n; ++i) {
      if (i > 0) out.push_back(',');
      out += std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
    }
    return out;
  };
  TestServer server(FileHandler(path_));
  Client c(server.port());
  Response at_limit = c.Get("/", "Range: " + ranges(200) + "\r\n");
  EXPECT_EQ(at_limit.result_int(), 206);
  std::string type = Field(at_limit, "Content-Type");
  // The first '=' in the type is the one in "boundary=", so the rest of the string is the
  // boundary.
  std::string boundary = type.substr(type.find('=') + 1);
  std::vector<Part> parts = ParseMultipart(at_limit.body(), boundary);
  ASSERT_EQ(parts.size(), 200u);
  // The last range has i = 199, hence 199 * 10 = 1990 to 1991.
  EXPECT_EQ(parts[199].content_range, "bytes 1990-1991/10000");
  EXPECT_TRUE(parts[199].data == content_.substr(1990, 2));

  // One range more than the limit turns the answer into a plain 200 with the whole file, not an
  // error.
  Response over = c.Get("/", "Range: " + ranges(201) + "\r\n");
  EXPECT_EQ(over.result_int(), 200);
  EXPECT_TRUE(over.body() == content_);
}

TEST_F(ServeContentTest, ConditionalRequests) {
  struct Case {
    std::string name;
    std::string headers;
    int status;
    std::string query = "";  // "etag" sets the ETag "v1"
    std::string method = "GET";
  };
  // %22 is an encoded double quote: the quotes are part of an ETag, so the handler must set "v1"
  // with them included.
  const std::string etag = "etag=%22v1%22";
  // Dates compare in whole seconds: the file is a quarter second newer than the equal date and
  // still counts as unmodified. If-Range is stricter and wants the exact date, so even a later one
  // yields the whole file. If-None-Match accepts weak tags, while If-Match and If-Range do not.
  // Where an ETag condition and a date condition meet, the ETag decides: "If-None-Match other"
  // gives 200 although its date alone would give 304. An unparsable or repeated If-Modified-Since
  // is ignored.
  const std::vector<Case> cases = {
      {"If-Modified-Since equal", "If-Modified-Since: Thu, 04 Mar 2021 05:06:07 GMT", 304},
      {"If-Modified-Since later", "If-Modified-Since: Fri, 05 Mar 2021 00:00:00 GMT", 304},
      {"If-Modified-Since a second earlier", "If-Modified-Since: Thu, 04 Mar 2021 05:06:06 GMT",
       200},
      {"If-Modified-Since RFC 850 form", "If-Modified-Since: Thursday, 04-Mar-21 05:06:07 GMT",
       304},
      {"If-Modified-Since asctime form", "If-Modified-Since: Thu Mar  4 05:06:07 2021", 304},
      {"If-Modified-Since not a date", "If-Modified-Since: yesterday", 200},
      {"If-Modified-Since impossible date", "If-Modified-Since: Thu, 31 Feb 2021 05:06:07 GMT",
       200},
      {"If-Modified-Since twice",
       "If-Modified-Since: Thu, 04 Mar 2021 05:06:07 GMT\r\n"
       "If-Modified-Since: Thu, 04 Mar 2021 05:06:07 GMT",
       200},
      {"If-Modified-Since on HEAD", "If-Modified-Since: Thu, 04 Mar 2021 05:06:07 GMT", 304, "",
       "HEAD"},
      {"If-Modified-Since on POST", "If-Modified-Since: Thu, 04 Mar 2021 05:06:07 GMT", 200, "",
       "POST"},
      {"If-Modified-Since without a time", "If-Modified-Since: Thu, 04 Mar 2021 05:06:07 GMT", 200,
       "zero=1"},
      {"If-Unmodified-Since earlier", "If-Unmodified-Since: Wed, 03 Mar 2021 05:06:07 GMT", 412},
      {"If-Unmodified-Since equal", "If-Unmodified-Since: Thu, 04 Mar 2021 05:06:07 GMT", 200},
      {"If-Range with an old date", "Range: bytes=0-99\r\nIf-Range: Wed, 03 Mar 2021 05:06:07 GMT",
       200},
      {"If-Range with a later date", "Range: bytes=0-99\r\nIf-Range: Fri, 05 Mar 2021 05:06:07 GMT",
       200},
      {"If-Range with the date", "Range: bytes=0-99\r\nIf-Range: Thu, 04 Mar 2021 05:06:07 GMT",
       206},
      {"If-Range without Range", "If-Range: Wed, 03 Mar 2021 05:06:07 GMT", 200},
      {"If-None-Match", "If-None-Match: \"v1\"", 304, etag},
      {"If-None-Match weak", "If-None-Match: W/\"v1\"", 304, etag},
      {"If-None-Match in a list", "If-None-Match: \"v0\", \"v1\"", 304, etag},
      {"If-None-Match over two lines", "If-None-Match: \"v0\"\r\nIf-None-Match: \"v1\"", 304, etag},
      {"If-None-Match star", "If-None-Match: *", 304, etag},
      {"If-None-Match other",
       "If-None-Match: \"v0\"\r\nIf-Modified-Since: Thu, 04 Mar 2021 05:06:07 GMT", 200, etag},
      {"If-None-Match on POST", "If-None-Match: \"v1\"", 412, etag, "POST"},
      {"If-Match other", "If-Match: \"v0\"", 412, etag},
      {"If-Match weak", "If-Match: W/\"v1\"", 412, etag},
      {"If-Match without an ETag", "If-Match: \"v1\"", 412},
      {"If-Match star", "If-Match: *", 200},
      {"If-Match overrides If-Unmodified-Since",
       "If-Match: \"v1\"\r\nIf-Unmodified-Since: Wed, 03 Mar 2021 05:06:07 GMT", 200, etag},
      {"If-Match before If-None-Match", "If-Match: \"v0\"\r\nIf-None-Match: \"v1\"", 412, etag},
      {"If-Range with the ETag", "Range: bytes=0-99\r\nIf-Range: \"v1\"", 206, etag},
      {"If-Range with a weak ETag", "Range: bytes=0-99\r\nIf-Range: W/\"v1\"", 200, etag},
      {"If-Range with another ETag", "Range: bytes=0-99\r\nIf-Range: \"v0\"", 200, etag},
  };
  TestServer server(FileHandler(path_));
  Client c(server.port());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string target = "/?type=text/csv&" + tc.query;
    // Content-Length: 0 tells the server that the POST rows have no body, so the next request on
    // the connection is read from the right place. The closing "\r\n\r\n" ends both the last
    // header line and the head.
    c.Send(tc.method + " " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n" + tc.headers +
           "\r\n\r\n");
    Response res = c.Read(/*head=*/tc.method == "HEAD");
    EXPECT_EQ(res.result_int(), tc.status);
    bool with_etag = tc.query == etag;
    // The ETag set by the handler must survive on all statuses, including 304 and 412.
    if (with_etag) {
      EXPECT_EQ(Field(res, "Etag"), "\"v1\"");
    }
    switch (tc.status) {
      case 304:
        EXPECT_EQ(res.body(), "");
        EXPECT_FALSE(HasField(res, "Content-Type"));
        EXPECT_FALSE(HasField(res, "Content-Length"));
        // With an ETag to revalidate by, the date is not repeated.
        EXPECT_EQ(HasField(res, "Last-Modified"), !with_etag);
        break;
      case 412:
        EXPECT_EQ(res.body(), "412 Precondition Failed\n");
        break;
      case 206:
        // The rows expecting 206 all ask for 0-99, so one fixed range is enough here.
        EXPECT_EQ(Field(res, "Content-Range"), "bytes 0-99/10000");
        EXPECT_TRUE(res.body() == content_.substr(0, 100));
        break;
      default:
        EXPECT_FALSE(HasField(res, "Content-Range"));
        // The remaining rows expect a 200 with the full content, on POST as well as GET; a HEAD
        // answer has no body to compare.
        if (tc.method != "HEAD") {
          EXPECT_TRUE(res.body() == content_);
        }
    }
  }
}

TEST_F(ServeContentTest, LargeSparseFileArrivesIntact) {
  const std::string big = dir_ + "/big.bin";
  // 6 MiB plus an odd 123 bytes, 6291579 in all, so the size is not a multiple of any block size.
  constexpr off_t kSize = 6 * 1024 * 1024 + 123;
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extending the empty file creates one large hole that reads as zeros; the writes below fill
    // in only parts of it.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    // Data islands between holes: at the start, across the middle, at the very end.
    for (off_t at : {off_t{0}, off_t{3 * 1024 * 1024 - 50000}, kSize - 70000}) {
      // The second argument depends on the offset, so the islands differ and data sent from the
      // wrong place does not compare equal. The middle island runs from 3095728 to 3165727, across
      // the 3 MiB mark.
      std::string data = Pattern(70000, static_cast<std::uint32_t>(at + 1));
      ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    }
    ::close(fd);
  }
  // Reading the file back gives the holes as zero bytes, so the expected content need not be
  // assembled by hand.
  const std::string want = ReadFile(big);
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kSize));
  TestServer server(FileHandler(big));
  Client c(server.port());
  Response full = c.Get("/");
  EXPECT_EQ(full.result_int(), 200);
  EXPECT_EQ(Field(full, "Content-Length"), std::to_string(kSize));
  EXPECT_TRUE(full.body() == want) << "got " << full.body().size() << " bytes";

  // 3000000 lies in the first hole, so this range starts with zeros and then crosses into the
  // middle island.
  Response tail = c.Get("/", "Range: bytes=3000000-\r\n");
  EXPECT_EQ(tail.result_int(), 206);
  EXPECT_TRUE(tail.body() == want.substr(3000000));

  // The 3000000 bytes left out between the ranges keep them apart. The second one starts in a hole
  // and runs to the last byte.
  Response parts = c.Get("/", "Range: bytes=0-2999999,6000000-\r\n");
  EXPECT_EQ(parts.result_int(), 206);
  std::string type = Field(parts, "Content-Type");
  std::vector<Part> got = ParseMultipart(parts.body(), type.substr(type.find('=') + 1));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].data == want.substr(0, 3000000));
  EXPECT_TRUE(got[1].data == want.substr(6000000));
}

TEST_F(ServeContentTest, ReportsAClientThatWentAway) {
  const std::string big = dir_ + "/big.bin";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Far more than the socket buffers hold, so the server is still sending at the close.
    ASSERT_EQ(::ftruncate(fd, off_t{256} * 1024 * 1024), 0);
    ::close(fd);
  }
  // std::function needs a copyable callable and a promise can only be moved, so the lambda holds
  // it through a shared pointer. The value can be set only once, so this test must send a single
  // request.
  auto result = std::make_shared<std::promise<errors::Error>>();
  TestServer server(FileHandler(big, [result](errors::Error err) { result->set_value(err); }));
  {
    Client c(server.port());
    c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    // Reading the head proves that the answer has begun; the body is left unread, and the client
    // is destroyed at the end of this scope.
    std::string head = c.ReadHead();
    EXPECT_NE(head.find("Content-Length: 268435456"), std::string::npos) << head;
  }
  // Blocks until the handler has finished, so the error is checked only after ServeContent has
  // returned.
  errors::Error err = result->get_future().get();
  EXPECT_FALSE(err.ok());
  // Which of the two appears depends on whether the write meets the peer's reset first or comes
  // after the connection is already known to be broken.
  EXPECT_TRUE(err.errnum() == EPIPE || err.errnum() == ECONNRESET) << err.message();
}

class ServeContentTlsTest : public ServeContentTest {
 protected:
  void SetUp() override {
    // The base class sets dir_, which the certificate paths below are built from, so it has to run
    // first.
    ServeContentTest::SetUp();
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    // Makes a self-signed certificate valid for one day and, through -nodes, a key without a
    // passphrase. This needs the openssl command on the PATH; its output is discarded, so a
    // failure shows only in the exit status.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -days 1 -subj /CN=localhost -keyout " +
        key_ + " -out " + cert_ + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string cert_, key_;
};

TEST_F(ServeContentTlsTest, LargeBodyAndRangesUnderTls) {
  const std::string big = dir_ + "/big.bin";
  const std::string want = Pattern(5 * 1024 * 1024 + 7);
  std::ofstream(big, std::ios::binary) << want;
  // Port "0" lets the system choose a free port, which the client later learns from server.port().
  auto l = Listener::ListenTLS("127.0.0.1", "0", cert_, key_);
  ASSERT_TRUE(l.ok()) << l.error().message();
  TestServer server(std::move(l).value(), FileHandler(big));

  namespace net = boost::asio;
  namespace ssl = boost::asio::ssl;
  namespace bhttp = boost::beast::http;
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The certificate was just made and signed by itself, so no authority known to the client could
  // confirm it.
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<net::ip::tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect(
      net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  stream.handshake(ssl::stream_base::client);
  // Both requests go out in one write, so the second is already waiting while the 5 MiB answer is
  // sent, and the answers must come back in the same order.
  std::string req =
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=1000000-1000099,-3\r\n\r\n";
  net::write(stream, net::buffer(req));
  // Shared by both reads: the first may take in bytes that already belong to the second answer,
  // and a fresh buffer would lose them.
  boost::beast::flat_buffer buf;

  bhttp::response_parser<bhttp::string_body> full;
  // Lifts the parser's cap on body size, so that the size of the test file is not tied to the
  // library's default.
  full.body_limit(boost::none);
  bhttp::read(stream, buf, full);
  EXPECT_EQ(full.get().result_int(), 200);
  EXPECT_EQ(Field(full.get(), "Content-Length"), std::to_string(want.size()));
  EXPECT_TRUE(full.get().body() == want) << "got " << full.get().body().size() << " bytes";

  // A parser handles a single message, so the second answer needs its own.
  bhttp::response_parser<bhttp::string_body> ranged;
  bhttp::read(stream, buf, ranged);
  EXPECT_EQ(ranged.get().result_int(), 206);
  std::string type = Field(ranged.get(), "Content-Type");
  std::vector<Part> parts = ParseMultipart(ranged.get().body(), type.substr(type.find('=') + 1));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].data == want.substr(1000000, 100));
  // The file has 5 * 1048576 + 7 = 5242887 bytes, so the suffix -3 starts at 5242884 and ends at
  // 5242886.
  EXPECT_EQ(parts[1].content_range, "bytes 5242884-5242886/5242887");
  EXPECT_TRUE(parts[1].data == want.substr(want.size() - 3));
}

}  // namespace
}  // namespace dirvane::http
