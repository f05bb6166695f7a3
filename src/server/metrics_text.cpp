#include "server/metrics_text.h"

#include <algorithm>

namespace vantor {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ASCII letters, '_' and (where colon_ok) ':', and digits after the first
// character.
bool IsValidName(const std::string& name, bool colon_ok) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = IsAsciiLetter(c) || c == '_' || (colon_ok && c == ':') || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

// Backslash and line feed as \\ and \n, and a double quote as \" where
// quote_too.
std::string Escape(const std::string& text, bool quote_too) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote_too && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool MetricsText::IsValidMetricName(const std::string& name) { return IsValidName(name, true); }

bool MetricsText::IsValidLabelName(const std::string& name) {
  return name.compare(0, 2, "__") != 0 && IsValidName(name, false);
}

std::string MetricsText::EscapeLabelValue(const std::string& value) { return Escape(value, true); }

std::string MetricsText::EscapeHelp(const std::string& help) { return Escape(help, false); }

bool MetricsText::Family(const std::string& name, Type type, const std::string& help) {
  // A refused family also closes the open one, so that its samples cannot
  // land in the family before it.
  const bool ok = IsValidMetricName(name) && !help.empty() && families_.count(name) == 0 &&
                  (type != kCounter || EndsWith(name, "_total"));
  if (!ok) {
    family_.clear();
    return false;
  }
  families_.insert(name);
  family_ = name;
  series_.clear();
  text_ += "# HELP " + name + " " + EscapeHelp(help) + "\n";
  text_ += "# TYPE " + name + (type == kCounter ? " counter\n" : " gauge\n");
  return true;
}

bool MetricsText::Sample(const Labels& labels, uint64_t value) {
  if (family_.empty()) return false;
  std::set<std::string> names;
  std::string rendered;
  for (const auto& label : labels) {
    if (!IsValidLabelName(label.first) || !names.insert(label.first).second) return false;
    rendered += rendered.empty() ? "{" : ",";
    rendered += label.first + "=\"" + EscapeLabelValue(label.second) + "\"";
  }
  if (!rendered.empty()) rendered += "}";
  // Label order does not make another series: the key is the sorted set.
  std::string key;
  std::vector<std::pair<std::string, std::string>> sorted(labels.begin(), labels.end());
  std::sort(sorted.begin(), sorted.end());
  for (const auto& label : sorted) key += label.first + '\0' + label.second + '\0';
  if (!series_.insert(key).second) return false;
  text_ += family_ + rendered + " " + std::to_string(value) + "\n";
  return true;
}

}  // namespace vantor
