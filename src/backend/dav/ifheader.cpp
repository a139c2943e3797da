/*
 * Parses the If header into lists of conditions and judges them against the state of resources.
 * ParseIf runs a Reader once over the text, stopping at the first breach of the grammar; Evaluate
 * then asks the resolver for each list's resource and tests the conditions with Holds. Tagged URLs
 * are reduced during the parse to the path form that the resolver receives.
 */
#include "backend/dav/ifheader.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <utility>

#include "backend/fileutils/slashpath.h"

namespace dirvane::dav {

namespace {

namespace slashpath = fileutils::slashpath;

errors::Error Malformed(std::string_view why) {
  return errors::Error::Wrap("malformed If header: " + std::string(why),
                             errors::ErrInvalidRequestParams);
}

bool IsLws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the If grammar from left to right; `pos_` is always at the next unread byte.
class Reader {
 public:
  // Both views are borrowed, so the header and base must outlive the Reader; ParseIf uses it
  // within a single expression.
  Reader(std::string_view text, std::string_view base) : text_(text), base_(base) {}

  errors::Result<IfHeader> Read() {
    IfHeader header;
    bool saw_untagged = false;
    bool saw_tagged = false;
    // A tag governs all lists up to the next tag: "</x> (<t:1>) (<t:2>) </y> (<t:3>)" gives two
    // lists for "/x" and one for "/y".
    std::string tag;
    bool have_tag = false;
    bool tag_has_list = false;
    for (SkipLws(); pos_ < text_.size(); SkipLws()) {
      const char c = text_[pos_];
      if (c == '<') {
        if (saw_untagged) return Malformed("tagged and untagged lists mixed");
        if (have_tag && !tag_has_list) return Malformed("a resource tag without a list");
        DV_ASSIGN_OR_RETURN(std::string url, Bracketed('<', '>'));
        DV_ASSIGN_OR_RETURN(tag, ResourcePath(url));
        have_tag = true;
        tag_has_list = false;
        saw_tagged = true;
        continue;
      }
      if (c != '(') return Malformed("expected a list");
      if (saw_tagged && !have_tag) return Malformed("tagged and untagged lists mixed");
      DV_ASSIGN_OR_RETURN(IfList list, List());
      if (have_tag) {
        list.tagged = true;
        // Copied, not moved, because further lists may follow under the same tag.
        list.resource = tag;
        tag_has_list = true;
      } else {
        saw_untagged = true;
      }
      header.lists.push_back(std::move(list));
    }
    // The check inside the loop fires only when another tag follows; this one catches a tag that
    // ends the header.
    if (have_tag && !tag_has_list) return Malformed("a resource tag without a list");
    if (header.lists.empty()) return Malformed("no list");
    return header;
  }

 private:
  void SkipLws() {
    while (pos_ < text_.size() && IsLws(text_[pos_])) ++pos_;
  }

  // The text between `open` (at pos_) and the next `close`, both consumed.
  errors::Result<std::string> Bracketed(char open, char close) {
    if (pos_ >= text_.size() || text_[pos_] != open) return Malformed("expected a bracket");
    const std::size_t end = text_.find(close, pos_ + 1);
    if (end == std::string_view::npos) return Malformed("an unclosed bracket");
    // For "<t:1>" at position 0 the close is at 4, so three bytes from position 1 give "t:1", and
    // reading goes on at 5.
    std::string inner(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    if (inner.empty()) return Malformed("an empty bracket");
    return inner;
  }

  // A tagged resource's URL as a path comparable with the request's: the path alone of an
  // absolute URL, percent-decoded, the mount point stripped.
  errors::Result<std::string> ResourcePath(std::string_view url) const {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return Malformed("a resource tag that is no URL");
    std::string path = slashpath::CleanAbs(parsed->path());
    // Matches by whole segments, so "/davx/y" is left as it is under base "/dav".
    if (!base_.empty() && base_ != "/" && slashpath::Within(base_, path)) {
      // The length comes from the cleaned base: "/dav/" must take four bytes off "/dav/x", not
      // five, to leave "/x".
      path = path.substr(std::min(path.size(), slashpath::CleanAbs(base_).size()));
    }
    // Cleaning again turns the empty remainder of the mount itself into "/".
    return slashpath::CleanAbs(path);
  }

  errors::Result<IfList> List() {
    ++pos_;  // "("
    IfList list;
    for (;;) {
      SkipLws();
      if (pos_ >= text_.size()) return Malformed("an unclosed list");
      if (text_[pos_] == ')') {
        ++pos_;
        break;
      }
      IfCondition cond;
      // Two spellings are accepted and the space after them is optional; "NOT" ends in the error
      // for an unexpected condition.
      if (text_.substr(pos_, 3) == "Not" || text_.substr(pos_, 3) == "not") {
        cond.negated = true;
        pos_ += 3;
        SkipLws();
        // Keeps the reads of text_[pos_] below within the text when the header ends after "Not".
        if (pos_ >= text_.size()) return Malformed("Not without a condition");
      }
      if (text_[pos_] == '<') {
        DV_ASSIGN_OR_RETURN(cond.value, Bracketed('<', '>'));
      } else if (text_[pos_] == '[') {
        cond.etag = true;
        DV_ASSIGN_OR_RETURN(cond.value, Bracketed('[', ']'));
        std::string_view tag = cond.value;
        // Removed only from this local view for the quote check; cond.value keeps its "W/".
        if (tag.starts_with("W/")) tag.remove_prefix(2);
        // The size test matters for a lone quote, which would otherwise pass as both the opening
        // and the closing one.
        if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') {
          return Malformed("an entity tag without quotes");
        }
      } else {
        return Malformed("expected a state token or an entity tag");
      }
      list.conditions.push_back(std::move(cond));
    }
    if (list.conditions.empty()) return Malformed("an empty list");
    return list;
  }

  std::string_view text_;
  std::string_view base_;
  std::size_t pos_ = 0;
};

std::string_view Opaque(std::string_view etag) {
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  return etag;
}

bool Holds(const IfCondition& cond, const ResourceState& state) {
  bool matched = false;
  if (cond.etag) {
    // A missing resource or an empty entity tag matches nothing, so a negated entity tag holds
    // there.
    matched = state.exists && !state.etag.empty() && Opaque(cond.value) == Opaque(state.etag);
  } else {
    matched = std::find(state.tokens.begin(), state.tokens.end(), cond.value) != state.tokens.end();
  }
  // Negation flips the outcome: a matched condition under "Not" gives false, an unmatched one
  // true.
  return matched != cond.negated;
}

}  // namespace

std::vector<std::string> IfHeader::Tokens() const {
  std::vector<std::string> tokens;
  for (const IfList& list : lists) {
    for (const IfCondition& cond : list.conditions) {
      if (cond.etag || cond.negated) continue;
      // A linear search keeps the order of first appearance, which a sorted set would lose.
      if (std::find(tokens.begin(), tokens.end(), cond.value) == tokens.end()) {
        tokens.push_back(cond.value);
      }
    }
  }
  return tokens;
}

errors::Result<IfHeader> ParseIf(std::string_view header, std::string_view base) {
  return Reader(header, base).Read();
}

bool Evaluate(const IfHeader& header, std::string_view request_path, const Resolver& resolve,
              std::vector<std::string>* submitted) {
  bool any = false;
  for (const IfList& list : header.lists) {
    const ResourceState state =
        resolve(list.tagged ? std::string_view(list.resource) : request_path);
    // all_of is true for no conditions at all, so a hand-built empty list would hold; ParseIf
    // refuses such lists.
    const bool holds = std::all_of(list.conditions.begin(), list.conditions.end(),
                                   [&](const IfCondition& c) { return Holds(c, state); });
    if (!holds) continue;
    any = true;
    // Without a collector the first list that holds settles the answer. With one, the later lists
    // are judged too, since they may add tokens.
    if (submitted == nullptr) return true;
    for (const IfCondition& cond : list.conditions) {
      // Appends without clearing or removing duplicates, so the caller supplies an empty vector if
      // it wants this header's tokens alone.
      if (!cond.etag && !cond.negated) submitted->push_back(cond.value);
    }
  }
  return any;
}

}  // namespace dirvane::dav
