/*
 * Builds numbered error lines in one reused buffer, expanding integer placeholders, counts every
 * report, and passes each line to the installed sink or, when none is set, writes it with a
 * newline to stderr and flushes. set_message_sink returns the previous sink, so a caller can
 * restore it.
 */
#include "numlib/errors.h"

#include <cstdio>
#include <string>

namespace numlib {
namespace {

MessageSink g_sink = nullptr;
long g_posted = 0;
std::string g_line;  // reused: posting a message after the first allocates nothing new

const char* severity_word(Severity s) {
  switch (s) {
    case Severity::note: return "NOTE";
    case Severity::alert: return "ALERT";
    case Severity::warning: return "WARNING";
    case Severity::fatal: return "FATAL";
  }
  // Reached only for a value outside the four named severities.
  return "FATAL";
}

// Appends text with %(Ik) replaced by the k-th integer; an unknown or
// out-of-range placeholder is kept as it stands.
void expand(std::string& out, std::string_view text, std::initializer_list<int> ints) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 3, "%(I") == 0) {
      std::size_t j = i + 3;
      int k = 0;
      // Digits stop being read once k reaches 1000, so a longer number such as %(I12345) stops at
      // '5', finds no ')' there and is copied as text.
      while (j < text.size() && text[j] >= '0' && text[j] <= '9' && k < 1000) {
        k = 10 * k + (text[j] - '0');
        ++j;
      }
      // With ints {7, 9}, "%(I2)" becomes "9", while "%(I0)", "%(I3)" and "%(I)" are copied
      // unchanged.
      if (j > i + 3 && j < text.size() && text[j] == ')' && k >= 1 &&
          std::size_t(k) <= ints.size()) {
        out += std::to_string(ints.begin()[k - 1]);
        i = j + 1;
        continue;
      }
    }
    out += text[i];
    ++i;
  }
}

}  // namespace

// The returned view points into g_line, so the next format_report or report call overwrites it.
std::string_view format_report(Severity severity, int code, std::string_view routine,
                               std::string_view text, std::initializer_list<int> ints) {
  g_line.clear();
  g_line += "*** ";
  g_line += severity_word(severity);
  g_line += " ERROR ";
  g_line += std::to_string(code);
  g_line += " from ";
  g_line += routine;
  g_line += ".  ";
  expand(g_line, text, ints);
  return g_line;
}

void report(Severity severity, int code, std::string_view routine, std::string_view text,
            std::initializer_list<int> ints) {
  std::string_view line = format_report(severity, code, routine, text, ints);
  // The count includes lines handed to a sink.
  ++g_posted;
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

MessageSink set_message_sink(MessageSink sink) {
  MessageSink previous = g_sink;
  g_sink = sink;
  return previous;
}

long messages_posted() { return g_posted; }

}  // namespace numlib
