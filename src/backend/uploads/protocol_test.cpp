// The protocol's headers and verdicts, one table each.
#include "backend/uploads/protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dirvane::uploads {
namespace {

// The largest accepted row is 2^64 - 1, the last value a std::uint64_t holds; one more must give
// none rather than wrap round to 0.
TEST(ParseSize, DigitsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"+5", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseSize(text), want) << text;
}

// A key with no value is kept with an empty string, as is_confidential shows, and blanks around a
// pair or between its key and value are skipped. A third word in a pair is refused, and so is a
// second `a`, although its value differs from the first.
TEST(ParseMetadata, PairsDecodedAndBadOnesRefused) {
  struct Case {
    std::string header;
    bool ok;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"", true, {}},
      {"filename d29ybGRfZG9taW5hdGlvbi5wbGFu,is_confidential",
       true,
       {{"filename", "world_domination.plan"}, {"is_confidential", ""}}},
      {" filename  YS50eHQ= , override dHJ1ZQ==",
       true,
       {{"filename", "a.txt"}, {"override", "true"}}},
      {"filename !!!", false, {}},
      {"a YQ==,a Yg==", false, {}},
      {",a YQ==", false, {}},
      {"a YQ== Yg==", false, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseMetadata(c.header);
    // Fatal on purpose: if a header expected to pass were refused, the dereference below would
    // read a result that holds no value.
    ASSERT_EQ(got.ok(), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.header;
    } else {
      EXPECT_TRUE(got.error().Is(errors::Kind::kInvalidRequestParams)) << c.header;
    }
  }
}

TEST(ParseConcat, PartialAndFinalWithTheirPieces) {
  struct Case {
    std::string header;
    bool ok;
    Concat kind;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", true, Concat::kNone, {}},
      {"partial", true, Concat::kPartial, {}},
      {"final;/api/tus/ab /api/tus/cd", true, Concat::kFinal, {"ab", "cd"}},
      {"final;http://h:1/base/api/tus/ab  https://h/api/tus/cd/",
       true,
       Concat::kFinal,
       {"ab", "cd"}},
      {"final;", false, Concat::kNone, {}},
      {"final", false, Concat::kNone, {}},
      {"whole", false, Concat::kNone, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseConcat(c.header);
    ASSERT_EQ(got.ok(), c.ok) << c.header;
    // A refused row has no value to compare; its kind and ids only fill the struct.
    if (!c.ok) continue;
    EXPECT_EQ(got->kind, c.kind) << c.header;
    EXPECT_EQ(got->ids, c.ids) << c.header;
  }
}

TEST(ParseChecksum, KnownAlgorithmsWithBase64Digests) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"sha1 Kq5sNclPz7QV2+lfQIuc6R7oRu0=", true},
      {"sha256 n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=", true},
      {"md5 XrY7u+Ae7tCTyyK7j1rNww==", true},
      {"crc32 AAAA", false},
      {"sha1", false},
      {"sha1 !!", false},
  };
  for (const auto& [header, ok] : cases) EXPECT_EQ(ParseChecksum(header).ok(), ok) << header;
}

// The text goes in as two updates and must give the digest of the whole. ParseChecksum turns the
// expected Base64 into raw bytes, the form Final returns.
TEST(DigestTest, MatchesKnownValues) {
  // sha1("hello world"), md5("hello world")
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sha1", "Kq5sNclPz7QV2+lfQIuc6R7oRu0="},
      {"md5", "XrY7u+Ae7tCTyyK7j1rNww=="},
  };
  for (const auto& [algo, b64] : cases) {
    auto d = Digest::Of(algo);
    ASSERT_TRUE(d.ok());
    d->Update("hello ", 6);
    d->Update("world", 5);
    auto want = ParseChecksum(algo + " " + b64);
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(d->Final(), want->digest) << algo;
  }
}

Upload Unfinished(std::uint64_t length, bool finished = false) {
  Upload u;
  u.length = length;
  u.finished = finished;
  return u;
}

// The limits are inclusive: with 900 bytes pending, 600 more make exactly 1500 and pass, while 601
// make 1501 and are refused. The count is of uploads already there, so two unfinished ones at a
// limit of 2 refuse a third.
TEST(MayCreate, LimitsOfSizeCountAndBytes) {
  settings::TusSettings limits;
  limits.MaxSize = 1000;
  limits.MaxUnfinishedPerUser = 2;
  limits.MaxUnfinishedBytesPerUser = 1500;
  struct Case {
    std::optional<std::uint64_t> length;
    std::vector<Upload> mine;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {100, {}, Verdict::kOk},
      {std::nullopt, {}, Verdict::kOk},
      {1000, {}, Verdict::kOk},
      {1001, {}, Verdict::kTooLarge},
      {10, {Unfinished(1), Unfinished(1)}, Verdict::kTooMany},
      {10, {Unfinished(1), Unfinished(1, true), Unfinished(1, true)}, Verdict::kOk},
      {601, {Unfinished(900)}, Verdict::kTooLarge},
      {600, {Unfinished(900)}, Verdict::kOk},
      {600, {Unfinished(900, true)}, Verdict::kOk},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(MayCreate(cases[i].length, cases[i].mine, limits), cases[i].want) << i;
  }
  EXPECT_EQ(MayCreate(1u << 30, {}, settings::TusSettings{}), Verdict::kOk) << "0 is no limit";
}

// Two hours are 2 * 3600 = 7200 seconds on top of now. Zero hours must give 0, which Expired takes
// as never, and not `now`, which would count as expired at once.
TEST(ExpiresAt, HoursFromNowOrNever) {
  settings::TusSettings limits;
  limits.ExpiryHours = 2;
  EXPECT_EQ(ExpiresAt(1000, limits), 1000 + 7200);
  limits.ExpiryHours = 0;
  EXPECT_EQ(ExpiresAt(1000, limits), 0);
}

// The base upload holds 40 of 100 bytes, so a chunk of 60 fits and 61 does not. It is gone from
// second 1000 on; 999 still passes.
TEST(MayAppend, EachRefusalOfAChunk) {
  settings::TusSettings limits;
  limits.MaxSize = 500;
  Upload u;
  u.length = 100;
  u.offset = 40;
  u.expires = 1000;
  // Without a length, the size limit of 500 is the bound: 40 + 460 just fits, 461 does not. A
  // length declared now must cover the 40 bytes held, so 30 is malformed.
  Upload deferred = u;
  deferred.length.reset();
  Upload forever = u;
  forever.expires = 0;
  Upload final_upload = u;
  final_upload.concat = Concat::kFinal;
  const std::string_view type = kChunkType;
  struct Case {
    const Upload* u;
    Chunk c;
    std::int64_t now;
    Verdict want;
  };
  // A length already known may be repeated (100) but not changed (99), and a body of unknown size
  // (-1) is let through.
  const std::vector<Case> cases = {
      {&u, {type, 40, 60, std::nullopt}, 999, Verdict::kOk},
      {&u, {type, 40, -1, std::nullopt}, 999, Verdict::kOk},
      {&u, {type, 40, 60, std::nullopt}, 1000, Verdict::kGone},
      {&forever, {type, 40, 60, std::nullopt}, INT64_MAX, Verdict::kOk},
      {&final_upload, {type, 40, 1, std::nullopt}, 0, Verdict::kForbidden},
      {&u, {"application/octet-stream", 40, 1, std::nullopt}, 0, Verdict::kWrongType},
      {&u, {type, std::nullopt, 1, std::nullopt}, 0, Verdict::kMalformed},
      {&u, {type, 39, 1, std::nullopt}, 0, Verdict::kOffsetMismatch},
      {&u, {type, 41, 1, std::nullopt}, 0, Verdict::kOffsetMismatch},
      {&u, {type, 40, 61, std::nullopt}, 0, Verdict::kTooLarge},
      {&u, {type, 40, 1, 100}, 0, Verdict::kOk},
      {&u, {type, 40, 1, 99}, 0, Verdict::kMalformed},
      {&deferred, {type, 40, 1, 200}, 0, Verdict::kOk},
      {&deferred, {type, 40, 1, 30}, 0, Verdict::kMalformed},
      {&deferred, {type, 40, 1, 501}, 0, Verdict::kTooLarge},
      {&deferred, {type, 40, 461, std::nullopt}, 0, Verdict::kTooLarge},
      {&deferred, {type, 40, 460, std::nullopt}, 0, Verdict::kOk},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(MayAppend(*cases[i].u, cases[i].c, cases[i].now, limits), cases[i].want) << i;
  }
}

}  // namespace
}  // namespace dirvane::uploads
