// What a fault in an input file is reported as: the file, the line and,
// for a field, its columns.

#include "textio/error.h"

#include <string>
#include <utility>

namespace textio {

namespace {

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

}  // namespace textio
