/*
 * Turns tab-separated lines into padded text in two passes: SplitCells measures the cells, then
 * Formatter works recursively, one column per level. Each level finds runs of lines that share a
 * padded column, fixes its width and lets the next level print them. Output is appended strictly
 * in line order.
 */
#include "cmd/tabwriter.h"

#include <algorithm>
#include <cstddef>

#include "util/text.h"

namespace korvanth::cmd {
namespace {

constexpr size_t kPadding = 2;

struct Cell {
  std::string text;
  size_t width = 0;
};
using Line = std::vector<Cell>;

// A line with n tabs gives n + 1 cells, so even an empty line has one.
Line SplitCells(const std::string& line) {
  Line cells;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    std::string text =
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    size_t width = util::RuneCount(text);
    cells.push_back({std::move(text), width});
    if (tab == std::string::npos) return cells;
    start = tab + 1;
  }
}

class Formatter {
 public:
  explicit Formatter(std::vector<Line> lines) : lines_(std::move(lines)) {}

  std::string Run() {
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Lays out lines [first, end) whose first widths_.size() columns are
  // fixed: each run of lines with a padded cell in the next column gets that
  // column's width and is laid out deeper.
  void Format(size_t first, size_t end) {
    const size_t column = widths_.size();
    size_t pending = first;
    for (size_t i = first; i < end; ++i) {
      // The last cell of a line is never padded and so starts no run.
      if (column + 1 >= lines_[i].size()) continue;
      // Lines before the run have no further column and must go out first to keep the order.
      Write(pending, i);
      size_t width = 0;
      size_t run_end = i;
      for (; run_end < end && column + 1 < lines_[run_end].size(); ++run_end) {
        width = std::max(width, lines_[run_end][column].width + kPadding);
      }
      widths_.push_back(width);
      Format(i, run_end);
      widths_.pop_back();
      pending = run_end;
      // The loop's increment then lands on run_end.
      i = run_end - 1;
    }
    Write(pending, end);
  }

  void Write(size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        // Cannot wrap: these lines took part in each width on the stack.
        if (j < widths_.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      out_ += '\n';
    }
  }

  std::vector<Line> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string AlignTable(const std::vector<std::string>& lines) {
  std::vector<Line> cells;
  cells.reserve(lines.size());
  for (const std::string& line : lines) cells.push_back(SplitCells(line));
  return Formatter(std::move(cells)).Run();
}

}  // namespace korvanth::cmd
