// MetricsText: builds one page of the Prometheus text exposition format
// (version 0.0.4, the format the node exporter's textfile collector reads):
// for each metric family a "# HELP" line, a "# TYPE" line and its samples.
// It refuses what would make the page invalid or ambiguous: a name outside
// the Prometheus name rules, a counter whose name does not end in "_total",
// a family named twice, a label name that is invalid or reserved ("__"
// prefix), and a sample whose label set the family already holds. Label
// values and help texts are escaped.
//
// A plain value, used by one thread at a time (the metrics writer's).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vantor {

class MetricsText {
 public:
  enum Type { kGauge, kCounter };
  typedef std::vector<std::pair<std::string, std::string>> Labels;  // name, value; kept in this order

  // Opens a family; its samples follow. False, nothing written and no family
  // open (so samples are refused until the next one) when the name is invalid
  // or already used, a counter's name lacks "_total", or help is empty.
  bool Family(const std::string& name, Type type, const std::string& help);
  // One sample of the open family. False, and nothing written, when no
  // family is open, a label name is invalid or repeated, or the family
  // already has a sample with the same labels.
  bool Sample(const Labels& labels, uint64_t value);
  bool Sample(uint64_t value) { return Sample(Labels(), value); }

  const std::string& Text() const { return text_; }

  // [a-zA-Z_:][a-zA-Z0-9_:]*
  static bool IsValidMetricName(const std::string& name);
  // [a-zA-Z_][a-zA-Z0-9_]* and not starting with "__".
  static bool IsValidLabelName(const std::string& name);
  // Backslash, double quote and line feed as \\, \" and \n.
  static std::string EscapeLabelValue(const std::string& value);
  // Backslash and line feed as \\ and \n.
  static std::string EscapeHelp(const std::string& help);

 private:
  std::string text_;
  std::set<std::string> families_;
  std::string family_;              // "" before the first Family
  std::set<std::string> series_;    // rendered label sets of the open family
};

}  // namespace vantor
