/*
 * Checks the template engine from parsing to output, and the field list it reads from. Two tables
 * pair template texts with the expected output or the expected parse error; those templates are
 * named "index", which is why the messages begin with "template: index:". The remaining tests
 * cover a failure during execution, other delimiters with one template executed twice, and the
 * order of fields.
 */
#include "backend/tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <string>

namespace dirvane::tmpl {
namespace {

// Holds both truth values and both an empty and a non-empty text, so conditions can be tried on
// each. Cases that need an absent key use "Missing", which must stay out of this set.
Fields Sample() {
  Fields f;
  // The std::string wrapper settles which alternative is stored: a bare literal is a pointer,
  // which older rules of std::variant convert to bool.
  f.Set("Name", std::string("O'Hara <&>"));
  f.Set("Empty", std::string());
  f.Set("Yes", true);
  f.Set("No", false);
  f.Set("Word", std::string("x"));
  return f;
}

// The default `data` is a temporary that lives until the caller's full expression ends; the result
// owns its text and does not refer to it.
errors::Result<std::string> Render(std::string_view text, const Fields& data = Sample()) {
  DV_ASSIGN_OR_RETURN(Template t, Template::Parse("index", text));
  std::string out;
  DV_RETURN_IF_ERROR(t.Execute(data, &out));
  return out;
}

struct RenderCase {
  const char* text;
  const char* want;
};

TEST(TemplateTest, Renders) {
  // In the "<p>" case the first marker drops the newline and indent after "<p>", the two inner
  // ones reduce the middle piece to "on", and the last drops the newline before "</p>".
  const RenderCase kCases[] = {
      {"plain text, { [ ] } and {{ .Name }} stay", "plain text, { [ ] } and {{ .Name }} stay"},
      {"", ""},
      {"[{[.Name]}]", "O'Hara <&>"},  // not escaped for HTML
      {"a [{[ .Name ]}] b", "a O'Hara <&> b"},
      {"[{[ .Yes ]}]/[{[ .No ]}]", "true/false"},
      {"[{[ if .Yes ]}]y[{[ end ]}]", "y"},
      {"[{[ if .No ]}]y[{[ else ]}]n[{[ end ]}]", "n"},
      {"[{[ if .Empty ]}]y[{[ else ]}]n[{[ end ]}]", "n"},
      {"[{[ if .Word ]}]y[{[ else ]}]n[{[ end ]}]", "y"},
      {"[{[ if .Missing ]}]y[{[ else ]}]n[{[ end ]}]", "n"},
      {"[{[ if .No ]}]1[{[ else if .Empty ]}]2[{[ else if .Yes ]}]3[{[ else ]}]4[{[ end ]}]", "3"},
      {"[{[ if .No ]}]1[{[ else if .No ]}]2[{[ end ]}]", ""},
      {"[{[ if .Yes ]}][{[ if .No ]}]a[{[ else ]}]b[{[ end ]}]c[{[ end ]}]d", "bcd"},
      {"[{[ if .No ]}][{[ .Missing ]}][{[ end ]}]ok", "ok"},  // an untaken branch prints nothing
      // Trim markers drop all white space, newlines included, on their side only.
      {"a \n\t [{[- .Word ]}] \n b", "ax \n b"},
      {"a \n [{[ .Word -]}] \n\t b", "a \n xb"},
      {"<p>\n  [{[- if .Yes -]}]\n  on\n  [{[- end -]}]\n</p>", "<p>on</p>"},
      // A "-" not set off by white space is no trim marker.
      {"a [{[ .Word ]}]- b", "a x- b"},
      {"]}] [{[ .Word ]}] ]}]", "]}] x ]}]"},
      {"[{[\n.Word\n]}]", "x"},
  };
  for (const RenderCase& c : kCases) {
    errors::Result<std::string> got = Render(c.text);
    // ASSERT ends the test here on a failure, so *got is read only when there is a value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

struct FailCase {
  const char* text;
  const char* message;
};

TEST(TemplateTest, ParseErrorsNameTheLine) {
  const FailCase kCases[] = {
      {"a\nb [{[ range .Name ]}]", "template: index:2: unknown action \"range .Name\""},
      {"[{[ .Name | printf ]}]", "template: index:1: unknown action \".Name | printf\""},
      {"[{[ Name ]}]", "template: index:1: unknown action \"Name\""},
      {"[{[ . ]}]", "template: index:1: unknown action \".\""},
      {"[{[ .a.b ]}]", "template: index:1: unknown action \".a.b\""},
      {"[{[ ]}]", "template: index:1: empty action"},
      {"\n\n[{[ .Name", "template: index:3: unclosed action"},
      {"x\n[{[ if .Yes ]}]\n\nno end", "template: index:2: unclosed \"if\": it has no \"end\""},
      {"[{[ if .Yes ]}]\n[{[ if .No ]}]\n[{[ end ]}]",
       "template: index:1: unclosed \"if\": it has no \"end\""},
      {"\n[{[ end ]}]", "template: index:2: unexpected \"end\""},
      {"[{[ else ]}]", "template: index:1: unexpected \"else\" outside \"if\""},
      {"[{[ if .Yes ]}][{[ else ]}]\n[{[ else ]}][{[ end ]}]",
       "template: index:2: unexpected \"else\" after \"else\""},
      {"[{[ if .Yes .No ]}][{[ end ]}]",
       "template: index:1: \"if\" needs one field: \"if .Yes .No\""},
      {"[{[ if ]}][{[ end ]}]", "template: index:1: \"if\" needs one field: \"if\""},
      {"[{[ if .Yes ]}][{[ else unless .No ]}][{[ end ]}]",
       "template: index:1: unknown action \"else unless .No\""},
      {"[{[ end extra ]}]", "template: index:1: unknown action \"end extra\""},
  };
  for (const FailCase& c : kCases) {
    errors::Result<Template> t = Template::Parse("index", c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().message(), c.message) << c.text;
  }
}

TEST(TemplateTest, PrintingAMissingKeyFailsAtExecution) {
  errors::Result<Template> t = Template::Parse("index", "a\n[{[ .Name ]}]\n[{[ .ReCaptchaKey ]}]");
  ASSERT_TRUE(t.ok());
  std::string out;
  errors::Error err = t->Execute(Sample(), &out);
  EXPECT_EQ(err.message(), "template: index:3: no value for key \"ReCaptchaKey\"");
}

TEST(TemplateTest, OtherDelimitersAndRepeatedExecution) {
  errors::Result<Template> t =
      Template::Parse("page", "{{- .Word -}} {{ if .Yes }}!{{ end }}", "{{", "}}");
  ASSERT_TRUE(t.ok()) << t.error().message();
  // Both rounds use the same parsed template, so output left over from "one" or a changed tree
  // would show in the second. The marker after .Word drops the space before the `if`, giving
  // "one!" and "two!".
  for (const char* word : {"one", "two"}) {
    Fields f = Sample();
    f.Set("Word", std::string(word));  // replaces, keeps its place
    std::string out;
    ASSERT_TRUE(t->Execute(f, &out).ok());
    EXPECT_EQ(out, std::string(word) + "!");
  }
  EXPECT_FALSE(Template::Parse("page", "x", "", "}}").ok());
}

TEST(FieldsTest, KeepsInsertionOrderAndReplacesInPlace) {
  Fields f;
  f.Set("B", true);
  f.Set("A", std::string("a"));
  // The second "B" must overwrite the first: two entries remain, with "B" still ahead of "A" and
  // now false.
  f.Set("B", false);
  ASSERT_EQ(f.entries().size(), 2u);
  EXPECT_EQ(f.entries()[0].first, "B");
  EXPECT_EQ(std::get<bool>(f.entries()[0].second), false);
  EXPECT_EQ(f.Find("C"), nullptr);
}

}  // namespace
}  // namespace dirvane::tmpl
