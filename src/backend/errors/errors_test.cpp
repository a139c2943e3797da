/*
 * Pins down the message texts of error values, which kind checks see through wrapping, and how a
 * result that holds an error behaves when read.
 */
#include "backend/errors/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::errors {
namespace {

TEST(ErrorTest, FixedKindsCarryTheirMessages) {
  EXPECT_EQ(ErrNotExist.message(), "the resource does not exist");
  EXPECT_EQ(ErrRootUserDeletion.message(), "user with id 1 can't be deleted");
  EXPECT_EQ(ErrSourceIsParent.message(), "source is parent");
  // A default-constructed error means success, yet still has a printable text.
  EXPECT_EQ(Error().message(), "<nil>");
  EXPECT_TRUE(Error().ok());
}

TEST(ErrorTest, NotExistAndExistAreRecognisedOnlyAsThemselves) {
  // Both the text and the wrapped error are those of ErrNotExist, yet the check below must still
  // refuse it.
  Error wrapped = Error::Wrap("context: " + ErrNotExist.message(), ErrNotExist);
  EXPECT_TRUE(IsNotExist(ErrNotExist));
  EXPECT_FALSE(IsNotExist(wrapped));
  EXPECT_FALSE(IsExist(ErrExist.WithContext("ctx")));
  // The other kinds are found through wrapping.
  Error denied = ErrPermissionDenied.WithContext("outer").WithContext("outermost");
  EXPECT_TRUE(IsPermissionDenied(denied));
  // Each added context goes in front, so the last one added reads first.
  EXPECT_EQ(denied.message(), "outermost: outer: permission denied");
}

TEST(ErrorTest, HostErrorsKeepErrnoAndReadLikeSystemErrors) {
  Error e = Error::Host(ENOENT, "open", "/x/y");
  EXPECT_EQ(e.kind(), Kind::kHost);
  EXPECT_EQ(e.errnum(), ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  // Without an operation and path, only the errno text remains, with no leading separator.
  EXPECT_EQ(Error::Host(EACCES).message(), "permission denied");
  // Context on top hides the errno from the error itself.
  EXPECT_EQ(e.WithContext("ctx").errnum(), 0);
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 3;
  Result<int> bad = ErrEmptyKey;
  // ASSERT stops the test here on failure, before the value is dereferenced.
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "empty key");
}

TEST(ResultDeathTest, ReadingTheValueOfAnErrorEndsTheProcess) {
  Result<std::string> bad = ErrEmptyKey;
  // The statement runs in a child process, whose stderr must match the pattern, so the test itself
  // survives.
  EXPECT_DEATH((void)bad.value(), "value of a failed result read: empty key");
  EXPECT_DEATH((void)bad->size(), "empty key");
}

}  // namespace
}  // namespace dirvane::errors
