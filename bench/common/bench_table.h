// BenchTable: one table of a benchmark's figures, each beside the baseline
// measured in the same run. The benchmark declares the columns once (a label
// column, then value columns: a figure, a ratio of ours to a baseline, a
// share of a bound, MiB, or text) and prints the header, then each row as
// soon as it is measured, so that a long benchmark shows its rows as they
// come. Every column of a kind is printed the same way: ratios as "1.23x",
// shares as "61%", memory as "7.8 MiB"; a figure the run could not measure
// (negative) and a ratio without its baseline print "-". A row that failed
// ends in "FAILED".
//
// Used on the benchmark's main thread; prints to stdout and flushes each line.
#pragma once

#include <string>
#include <vector>

namespace vantor {
namespace bench {

class BenchTable {
 public:
  enum class Kind {
    kFigure,   // a measured value, e.g. MiB/s, CPU s/GiB, seconds
    kRatio,    // ours / baseline, "1.23x"
    kPercent,  // ours / bound as a share, "61%"
    kMiB,      // memory, "7.8 MiB"
    kText,
  };
  struct Column {
    std::string header;
    Kind kind;
    int precision;  // digits after the point
  };
  // What one cell of a row holds.
  struct Cell {
    enum class What { kValue, kText, kBlank } what = What::kBlank;
    double value = 0;
    std::string text;
  };

  // A measured value; negative: not measured ("-").
  static Cell Value(double v);
  // ours / baseline for a ratio or percent column; "-" when either is not
  // measured or the baseline is 0.
  static Cell Ratio(double ours, double baseline);
  static Cell Text(const std::string& text);
  static Cell Blank();

  // label_width: the label column's width (at least its header's).
  BenchTable(const std::string& label_header, int label_width, const std::vector<Column>& columns);

  // The columns by kind; precision is the digits after the point.
  static Column FigureColumn(const std::string& header, int precision) { return {header, Kind::kFigure, precision}; }
  static Column RatioColumn(const std::string& header, int precision) { return {header, Kind::kRatio, precision}; }
  static Column PercentColumn(const std::string& header) { return {header, Kind::kPercent, 0}; }
  static Column MiBColumn(const std::string& header) { return {header, Kind::kMiB, 1}; }
  static Column TextColumn(const std::string& header) { return {header, Kind::kText, 0}; }

  void PrintHeader() const;
  // One row: the label, then the cells in column order (missing ones blank),
  // then the note, if any, after two blanks. failed adds "FAILED".
  void PrintRow(const std::string& label, const std::vector<Cell>& cells, const std::string& note = "",
                bool failed = false) const;

 private:
  std::string FormatRow(const std::string& label, const std::vector<Cell>& cells, const std::string& note,
                        bool failed) const;
  std::string FormatCell(const Column& column, const Cell& cell) const;

  std::string label_header_;
  int label_width_;
  std::vector<Column> columns_;
};

}  // namespace bench
}  // namespace vantor
