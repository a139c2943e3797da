// The share links back end through the store facade over a real database file: expiry, order,
// queries, replacement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/storage/kvstore/kvstore.h"
#include "backend/storage/kvstore/store_testing.h"

namespace dirvane::storage::kvstore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NewLink;
using testing::Now;
using testing::StoreTest;

// Keeps the order of the links, so the callers' ElementsAre checks cover order as well as content.
std::vector<std::string> HashesOf(const std::vector<share::Link>& links) {
  std::vector<std::string> hashes;
  for (const auto& l : links) hashes.push_back(l.Hash);
  return hashes;
}

// Four kinds of lookup each meet an expired link, and each must both leave it out of its answer
// and remove it from the store, which StoredHashes shows afterwards.
TEST_F(StoreTest, ExpiredLinksAreSweptOnRead) {
  const std::int64_t now = Now();
  // A ran out 100 seconds ago, B runs out this very second, C has an hour left, and D belongs to
  // another user and is given no expiry.
  for (const auto& l : {NewLink("A", "/a", 7, now - 100), NewLink("B", "/b", 7, now),
                        NewLink("C", "/c", 7, now + 3600), NewLink("D", "/d", 8)}) {
    ASSERT_TRUE(store_.Share->Save(l).ok());
  }

  auto mine = store_.Share->FindByUserID(7);
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_THAT(HashesOf(*mine), ElementsAre("C"));
  // An expiry equal to the current second counts as expired too.
  EXPECT_THAT(StoredHashes(), ElementsAre("C", "D"));

  // E shares path and owner with C, so one query meets a live and an expired link together.
  ASSERT_TRUE(store_.Share->Save(NewLink("E", "/c", 7, now - 1)).ok());
  auto gets = store_.Share->Gets("/c", 7);
  ASSERT_TRUE(gets.ok()) << gets.error().message();
  EXPECT_THAT(HashesOf(*gets), ElementsAre("C"));
  EXPECT_THAT(StoredHashes(), ElementsAre("C", "D"));

  ASSERT_TRUE(store_.Share->Save(NewLink("F", "/f", 7, now - 1)).ok());
  // An expired link answers just as a missing one does.
  EXPECT_TRUE(errors::IsNotExist(store_.Share->GetByHash("F").error()));
  EXPECT_THAT(StoredHashes(), ElementsAre("C", "D"));

  // G has an owner not used before; All has no owner to filter by and must sweep it too.
  ASSERT_TRUE(store_.Share->Save(NewLink("G", "/g", 9, now - 1)).ok());
  auto all = store_.Share->All();
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(HashesOf(*all), ElementsAre("C", "D"));
  EXPECT_THAT(StoredHashes(), ElementsAre("C", "D"));
}

TEST_F(StoreTest, LinksComeInByteOrderOfTheirHash) {
  auto empty = store_.Share->All();
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());

  // Bytes decide, not letters: "C" (0x43) sorts before "a" (0x61), "a" before the longer "a1", and
  // the two-byte UTF-8 letter last, as its first byte 0xC3 is above all ASCII.
  for (const char* hash : {"b", "\xc3\xa9", "a", "C", "a1"}) {
    ASSERT_TRUE(store_.Share->Save(NewLink(hash, "/x", 1)).ok());
  }
  auto all = store_.Share->All();
  ASSERT_TRUE(all.ok());
  EXPECT_THAT(HashesOf(*all), ElementsAre("C", "a", "a1", "b", "\xc3\xa9"));
}

TEST_F(StoreTest, LinkQueries) {
  // This owner ID does not fit a signed 64-bit integer, the only integer SQLite stores, so it
  // shows that such an ID can still be queried and comes back unchanged.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 3;
  const std::int64_t later = Now() + 3600;
  for (const auto& l : {NewLink("m", "/x", 7), NewLink("k", "/x", 7), NewLink("a", "/x", 7, later),
                        NewLink("z", "/y", 7), NewLink("q", "/x", 8), NewLink("w", "/x", big)}) {
    ASSERT_TRUE(store_.Share->Save(l).ok()) << l.Hash;
  }

  auto permanent = store_.Share->GetPermanent("/x", 7);
  ASSERT_TRUE(permanent.ok()) << permanent.error().message();
  // Of the links of user 7 on "/x", "a" has an expiry and drops out; "k" wins over "m" by hash
  // order, although "m" was saved first.
  EXPECT_EQ(permanent->Hash, "k");
  EXPECT_TRUE(errors::IsNotExist(store_.Share->GetPermanent("/x", 9).error()));
  EXPECT_TRUE(errors::IsNotExist(store_.Share->GetPermanent("/nothing", 7).error()));

  auto gets = store_.Share->Gets("/x", 7);
  ASSERT_TRUE(gets.ok());
  EXPECT_THAT(HashesOf(*gets), ElementsAre("a", "k", "m"));
  // No match is a not-exist error here, whereas All on an empty store gives an empty list.
  EXPECT_TRUE(errors::IsNotExist(store_.Share->Gets("/z", 7).error()));

  auto owned = store_.Share->FindByUserID(7);
  ASSERT_TRUE(owned.ok());
  EXPECT_THAT(HashesOf(*owned), ElementsAre("a", "k", "m", "z"));
  auto by_big = store_.Share->FindByUserID(big);
  ASSERT_TRUE(by_big.ok());
  EXPECT_THAT(HashesOf(*by_big), ElementsAre("w"));
  EXPECT_EQ((*by_big)[0].UserID, big);
  EXPECT_TRUE(errors::IsNotExist(store_.Share->FindByUserID(42).error()));
}

TEST_F(StoreTest, LinkSaveReplacesAndDeleteForgets) {
  share::Link l = NewLink("h1", "/old", 7);
  l.PasswordHash = "$2a$10$pw";
  l.Token = "tok";
  ASSERT_TRUE(store_.Share->Save(l).ok());
  auto got = store_.Share->GetByHash("h1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->PasswordHash, "$2a$10$pw");
  EXPECT_EQ(got->Token, "tok");

  // The replacement moves the link in every query, not only in its JSON.
  ASSERT_TRUE(store_.Share->Save(NewLink("h1", "/new", 8)).ok());
  got = store_.Share->GetByHash("h1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Path, "/new");
  // The second save carried no password, and the old hash must not survive it: the record is
  // replaced whole, not merged.
  EXPECT_EQ(got->PasswordHash, "");
  EXPECT_TRUE(errors::IsNotExist(store_.Share->Gets("/old", 7).error()));
  EXPECT_TRUE(store_.Share->Gets("/new", 8).ok());

  // The hash is the key of a link, so an empty one is refused.
  EXPECT_EQ(store_.Share->Save(NewLink("", "/x", 1)).message(),
            "id field must not be a zero value");

  ASSERT_TRUE(store_.Share->Delete("h1").ok());
  EXPECT_TRUE(errors::IsNotExist(store_.Share->GetByHash("h1").error()));
  // Deleting an unknown hash succeeds, so a repeated delete is no error.
  EXPECT_TRUE(store_.Share->Delete("never-there").ok());
}

}  // namespace
}  // namespace dirvane::storage::kvstore
