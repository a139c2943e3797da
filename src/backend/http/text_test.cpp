/*
 * Pins the reason phrases StatusText gives for seven common codes, and the empty string it returns
 * for 299, a code its table does not hold.
 */
#include "backend/http/text.h"

#include <gtest/gtest.h>

namespace dirvane::http {
namespace {

TEST(HttpStatusTextTest, StandardPhrases) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(202), "Accepted");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(405), "Method Not Allowed");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(500), "Internal Server Error");
  EXPECT_EQ(StatusText(501), "Not Implemented");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace dirvane::http
