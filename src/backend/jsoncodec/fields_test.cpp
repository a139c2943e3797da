/*
 * Checks the table-driven record codec: one constexpr table per type drives writing, reading,
 * copying chosen fields and copying between two record types. Each entry pairs a JSON key with a
 * member name, and the expected strings show where each is used: "on" in the text and in type
 * errors, "On" when a copy lists its fields. Inner has no table and brings its own ToJson and
 * Decode instead.
 */
#include "backend/jsoncodec/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dirvane::jsoncodec {
namespace {

struct Inner {
  int N = 0;
};
json::value ToJson(const Inner& i) { return json::object{{"n", i.N}}; }
errors::Error Decode(const json::value& v, Inner* out) {
  return DecodeObject(v, "Inner", {{"n", Into(&out->N)}});
}

struct Record {
  std::string Name;
  bool On = false;
  std::vector<std::string> Tags;
  Inner In;
  std::vector<Inner> List;
  std::string Note;  // left out when empty
};

constexpr Field<Record> kFields[] = {
    MakeField<&Record::Name>("name", "Name"),
    MakeField<&Record::On>("on", "On"),
    MakeField<&Record::Tags>("tags", "Tags"),
    MakeField<&Record::In>("in", "In"),
    MakeField<&Record::List>("list", "List"),
    MakeField<&Record::Note, Write::kOmitEmpty>("note", "Note"),
};

// A record of another shape sharing some names, as the defaults share them with a user.
struct Other {
  std::string Name;
  Inner In;
  int Extra = 7;
};
constexpr Field<Other> kOtherFields[] = {
    MakeField<&Other::Name>("name", "Name"),
    MakeField<&Other::In>("in", "In"),
    MakeField<&Other::Extra>("extra", "Extra"),
};

TEST(FieldsTest, WritesInTableOrderAndReadsBack) {
  Record r{"a", true, {"x"}, {3}, {{1}, {2}}, ""};
  EXPECT_EQ(Serialize(EncodeFields<Record>(r, kFields)),
            R"({"name":"a","on":true,"tags":["x"],"in":{"n":3},"list":[{"n":1},{"n":2}]})");
  // With Note empty its key was missing from the text above; giving it a value makes the key
  // appear.
  r.Note = "n";
  const std::string text = Serialize(EncodeFields<Record>(r, kFields));
  EXPECT_NE(text.find(R"("note":"n")"), std::string::npos);

  Record back;
  auto v = Parse(text);
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(DecodeFields<Record>(*v, "Record", kFields, &back).ok());
  // Comparing texts covers all the written fields at once, so Record needs no equality operator.
  EXPECT_EQ(Serialize(EncodeFields<Record>(back, kFields)), text);

  auto bad = Parse(R"({"on":"yes"})");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(DecodeFields<Record>(*bad, "Record", kFields, &back).message(),
            "json: cannot unmarshal string into value of type bool (field Record.on)");
}

TEST(FieldsTest, CopiesNamedFieldsOrNoneOnAnUnknownName) {
  const Record from{"new", true, {"t"}, {5}, {}, "note"};
  Record to{"old", false, {}, {1}, {}, ""};
  EXPECT_EQ(CopyFields<Record>(from, &to, kFields, {"On", "Nope"}).message(),
            "invalid field: Nope");
  // On stands before the unknown name in the list, so copying while still checking names would
  // already have turned it true.
  EXPECT_FALSE(to.On);
  ASSERT_TRUE(CopyFields<Record>(from, &to, kFields, {"On", "In"}).ok());
  EXPECT_TRUE(to.On);
  EXPECT_EQ(to.In.N, 5);
  EXPECT_EQ(to.Name, "old");
}

TEST(FieldsTest, CopyByNameFillsNamesakesOnly) {
  const Record from{"r", true, {"t"}, {9}, {}, ""};
  Other to;
  // The outer parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  ASSERT_TRUE((CopyByName<Record, Other>(from, kFields, &to, kOtherFields).ok()));
  EXPECT_EQ(to.Name, "r");
  EXPECT_EQ(to.In.N, 9);
  // Record has no "Extra", so the default of 7 survives.
  EXPECT_EQ(to.Extra, 7);
}

}  // namespace
}  // namespace dirvane::jsoncodec
