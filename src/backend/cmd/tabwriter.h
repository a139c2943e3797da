// A tab-aligned text writer for the commands' reports. Text is buffered in lines; a tab ends a
// cell. Each column is padded with blanks to its widest cell plus a fixed padding, over each
// block of consecutive lines that have a cell in that column; the text after a line's last tab
// is no cell and is never padded. A line without any tab therefore ends every column block.
#ifndef DIRVANE_BACKEND_CMD_TABWRITER_H_
#define DIRVANE_BACKEND_CMD_TABWRITER_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dirvane::cmd {

class TabWriter {
 public:
  explicit TabWriter(std::ostream& out, std::size_t padding = 2) : out_(out), padding_(padding) {}
  TabWriter(const TabWriter&) = delete;
  TabWriter& operator=(const TabWriter&) = delete;

  // Adds text; newlines end lines, tabs end cells.
  TabWriter& operator<<(std::string_view text);
  // Writes everything buffered, aligned, and starts afresh.
  void Flush();

  // The aligned form of `text`, as a writer with `padding` would write it.
  static std::string Format(std::string_view text, std::size_t padding = 2);

 private:
  struct Cell {
    std::string text;
    std::size_t width = 0;  // in code points
  };
  using Line = std::vector<Cell>;

  // Lays out lines [line0, line1) from the column `widths_.size()` on, as text/tabwriter does:
  // a column block begins at the first line that has a cell in that column and runs while the
  // following lines have one too; the columns to its right are laid out within the block.
  void Layout(std::size_t line0, std::size_t line1, std::string& out);
  void WriteLines(std::size_t line0, std::size_t line1, std::string& out);

  std::ostream& out_;
  std::size_t padding_;
  std::vector<Line> lines_ = {Line{Cell{}}};
  std::vector<std::size_t> widths_;
};

}  // namespace dirvane::cmd

#endif  // DIRVANE_BACKEND_CMD_TABWRITER_H_
