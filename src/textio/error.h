#pragma once
// What a fault in an input file is reported as.

#include <stdexcept>
#include <string>
#include <string_view>

namespace textio {

// Bad input data: names the file, the line (0 when no line applies) and what
// was wrong. The programs print "error: " + what() and exit with status 2.
class InputError : public std::runtime_error {
 public:
  InputError(std::string file, int line, const std::string& message);
  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_;
};

// Where one field of an input file lies: its line and its first and last
// column, counted from 1.
struct FieldAt {
  int line = 0;
  int first = 0, last = 0;
};

// The input error for a value that breaks a rule of the model:
// "FILE:LINE: columns A-B: MESSAGE", the message naming the value and the
// rule, e.g. "price -2.5 is not positive".
InputError field_error(const std::string& file, const FieldAt& at, const std::string& message);

// A field's text in quotes, for a message: printable ASCII as it stands, a
// backslash doubled, a tab as \t and any other byte as \xNN, so that a
// byte-order mark ('\xEF\xBB\xBF   19') or a control byte shows.
std::string quoted(std::string_view text);

}  // namespace textio
