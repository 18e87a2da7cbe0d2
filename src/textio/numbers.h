#pragma once
// Numbers as text: one field's text read into a number and a number written
// into a field, as records do; the shortest text of a number; free-format
// lines for messages.

#include <cstdint>
#include <string>
#include <string_view>

namespace textio {

// Formatting of single fields, exposed for tests and free-format output.
// Ew.d: [-]0.ddddE+xx, or [-]0.dddd+xxx beyond an exponent of 99; right-aligned in w.
void format_e(std::string& out, double v, int w, int d);
void format_f(std::string& out, double v, int w, int d);
void format_i(std::string& out, int64_t v, int w);
// Parses one numeric field's text the way a record read does (blanks ignored,
// empty is 0, implied point from d). Returns false when it is not a number.
bool parse_real(std::string_view field, int d, double& out);
bool parse_real(std::string_view field, int d, float& out);
bool parse_int(std::string_view field, int32_t& out);
// An I field as parse_int reads it, telling a number beyond 32 bits from
// text that is not a number.
enum class IntStatus { ok, malformed, overflow };
IntStatus scan_int(std::string_view field, int32_t& out);

// The shortest text that reads back as v, for messages.
std::string number_text(double v);
std::string number_text(float v);
std::string number_text(int32_t v);

// Free-format line: a leading blank, then the items in order; numbers in
// their shortest round-trip form, separated from a preceding number by a blank.
class FreeLine {
 public:
  FreeLine() : s_(" ") {}
  FreeLine& operator<<(std::string_view text);
  FreeLine& operator<<(const char* text) { return *this << std::string_view(text); }
  FreeLine& operator<<(double v);
  FreeLine& operator<<(float v);
  FreeLine& operator<<(int v);
  const std::string& str() const { return s_; }

 private:
  void sep();
  std::string s_;
  bool last_number_ = false;
};

// Writes a free-format line to standard output and flushes it.
void print_line(const FreeLine& line);

}  // namespace textio
