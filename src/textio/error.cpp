// What a fault in an input file is reported as: the file, the line and,
// for a field, its columns.

#include "textio/error.h"

#include <string>
#include <utility>

namespace textio {

namespace {

// Gives "FILE:LINE: MESSAGE", or "FILE: MESSAGE" when line is 0 or less; ("a.txt", 7, "bad")
// yields "a.txt:7: bad".
std::string located(const std::string& file, int line, const std::string& message) {
  std::string s = file;
  if (line > 0) {
    s += ':';
    s += std::to_string(line);
  }
  s += ": ";
  s += message;
  return s;
}

}  // namespace

InputError::InputError(std::string file, int line, const std::string& message)
    : std::runtime_error(located(file, line, message)), file_(std::move(file)), line_(line) {}

InputError field_error(const std::string& file, const FieldAt& at, const std::string& message) {
  return InputError(file, at.line,
                    "columns " + std::to_string(at.first) + "-" + std::to_string(at.last) + ": " + message);
}

std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "'";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // A literal backslash is doubled so that it cannot be read as the start of an escape written
    // below.
    if (c == '\\') {
      s += "\\\\";
    } else if (c == '\t') {
      s += "\\t";
    } else if (b >= 0x20 && b < 0x7F) {
      s += c;
    } else {
      // Two hex digits, high nibble first: byte 0x07 becomes \x07.
      s += "\\x";
      s += kHex[b >> 4];
      s += kHex[b & 0xF];
    }
  }
  s += '\'';
  return s;
}

}  // namespace textio
