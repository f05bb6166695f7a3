/*
 * Lays out fixed-width text rows. Each value column is as wide as its header or kMinWidth,
 * whichever is more; text columns are left-aligned and all others right-aligned. A cell holds a
 * number, which FormatCell formats by the column's kind and precision, or text printed as is, or
 * nothing. Trailing blanks are cut before the note and FAILED are appended.
 */
#include "bench_table.h"

#include <stdio.h>

#include <algorithm>

namespace vantor {
namespace bench {

namespace {

// Narrow headers still leave room for a figure such as "1234.56".
const int kMinWidth = 8;
// Between columns: two blanks keep adjacent headers of several words apart.
const char kGap[] = "  ";

// A long header widens its column: "CPU s/GiB" has 9 characters, so that column is 9 wide, not 8.
int WidthOf(const BenchTable::Column& c) { return std::max(kMinWidth, static_cast<int>(c.header.size())); }

std::string Pad(const std::string& text, int width, bool left) {
  const int fill = width - static_cast<int>(text.size());
  // Text wider than its column is not cut; the rest of the row just moves right.
  if (fill <= 0) return text;
  return left ? text + std::string(static_cast<size_t>(fill), ' ') : std::string(static_cast<size_t>(fill), ' ') + text;
}

}  // namespace

BenchTable::Cell BenchTable::Value(double v) {
  Cell c;
  // A negative value becomes the text "-", so it prints without the column's suffix such as "x" or
  // " MiB".
  c.what = v < 0 ? Cell::What::kText : Cell::What::kValue;
  c.value = v;
  if (v < 0) c.text = "-";
  return c;
}

BenchTable::Cell BenchTable::Ratio(double ours, double baseline) {
  // A baseline of 0 or less gives "-" rather than a division by zero; ours at 0 with a positive
  // baseline gives 0.
  if (ours < 0 || baseline <= 0) return Text("-");
  return Value(ours / baseline);
}

BenchTable::Cell BenchTable::Text(const std::string& text) {
  Cell c;
  c.what = Cell::What::kText;
  c.text = text;
  return c;
}

BenchTable::Cell BenchTable::Blank() { return Cell(); }

// The label width is raised to fit the header: width 6 with header "nodes" stays 6, and width 3
// becomes 5.
BenchTable::BenchTable(const std::string& label_header, int label_width, const std::vector<Column>& columns)
    : label_header_(label_header),
      label_width_(std::max(label_width, static_cast<int>(label_header.size()))),
      columns_(columns) {}

std::string BenchTable::FormatCell(const Column& column, const Cell& cell) const {
  if (cell.what == Cell::What::kBlank) return "";
  if (cell.what == Cell::What::kText) return cell.text;
  char buf[64];
  switch (column.kind) {
    // Ratio 0.5 at precision 3 prints "0.500x"; percent 0.61 at precision 0 prints "61%"; MiB 7.84
    // at precision 1 prints "7.8 MiB".
    case Kind::kRatio: snprintf(buf, sizeof(buf), "%.*fx", column.precision, cell.value); break;
    case Kind::kPercent: snprintf(buf, sizeof(buf), "%.*f%%", column.precision, 100.0 * cell.value); break;
    case Kind::kMiB: snprintf(buf, sizeof(buf), "%.*f MiB", column.precision, cell.value); break;
    case Kind::kFigure:
    // A number placed in a text column prints plain, at that column's precision of 0.
    case Kind::kText: snprintf(buf, sizeof(buf), "%.*f", column.precision, cell.value); break;
  }
  return buf;
}

void BenchTable::PrintHeader() const {
  std::string line = Pad(label_header_, label_width_, true);
  for (const auto& c : columns_) line += kGap + Pad(c.header, WidthOf(c), c.kind == Kind::kText);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::string BenchTable::FormatRow(const std::string& label, const std::vector<Cell>& cells, const std::string& note,
                                  bool failed) const {
  std::string line = Pad(label, label_width_, true);
  for (size_t i = 0; i < columns_.size(); ++i) {
    // Missing cells are blank, so a row given {} prints only its label, then its note and FAILED.
    const Cell cell = i < cells.size() ? cells[i] : Blank();
    line += kGap + Pad(FormatCell(columns_[i], cell), WidthOf(columns_[i]), columns_[i].kind == Kind::kText);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (!note.empty()) line += "  " + note;
  if (failed) line += "  FAILED";
  return line;
}

void BenchTable::PrintRow(const std::string& label, const std::vector<Cell>& cells, const std::string& note,
                          bool failed) const {
  printf("%s\n", FormatRow(label, cells, note, failed).c_str());
  // Each line is flushed so rows appear as they are measured, even when stdout goes to a pipe or a
  // file.
  fflush(stdout);
}

}  // namespace bench
}  // namespace vantor
