#include "backend/cmd/tabwriter.h"

#include <sstream>

namespace dirvane::cmd {
namespace {

// Columns are measured in code points: continuation bytes of UTF-8 take no room.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

TabWriter& TabWriter::operator<<(std::string_view text) {
  for (char c : text) {
    Cell& cell = lines_.back().back();
    if (c == '\t') {
      cell.width = CodePoints(cell.text);
      lines_.back().push_back(Cell{});
    } else if (c == '\n') {
      cell.width = CodePoints(cell.text);
      lines_.push_back(Line{Cell{}});
    } else {
      cell.text.push_back(c);
    }
  }
  return *this;
}

void TabWriter::Flush() {
  Cell& last = lines_.back().back();
  last.width = CodePoints(last.text);
  std::string out;
  widths_.clear();
  Layout(0, lines_.size(), out);
  out_ << out;
  out_.flush();
  lines_ = {Line{Cell{}}};
}

void TabWriter::Layout(std::size_t line0, std::size_t line1, std::string& out) {
  const std::size_t column = widths_.size();
  for (std::size_t at = line0; at < line1; ++at) {
    if (column + 1 >= lines_[at].size()) continue;
    // This line has a cell in the column: the lines before it are done.
    WriteLines(line0, at, out);
    line0 = at;
    std::size_t width = 0;
    std::size_t end = at;
    for (; end < line1 && column + 1 < lines_[end].size(); ++end) {
      width = std::max(width, lines_[end][column].width + padding_);
    }
    widths_.push_back(width);
    Layout(line0, end, out);
    widths_.pop_back();
    line0 = end;
    at = end - 1;
  }
  WriteLines(line0, line1, out);
}

void TabWriter::WriteLines(std::size_t line0, std::size_t line1, std::string& out) {
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      out += line[j].text;
      if (j < widths_.size() && j + 1 < line.size()) {
        out.append(widths_[j] - line[j].width, ' ');
      }
    }
    // The last line holds what follows the last newline, so it ends without one.
    if (i + 1 < lines_.size()) out.push_back('\n');
  }
}

std::string TabWriter::Format(std::string_view text, std::size_t padding) {
  std::ostringstream out;
  TabWriter w(out, padding);
  w << text;
  w.Flush();
  return out.str();
}

}  // namespace dirvane::cmd
