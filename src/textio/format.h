#pragma once
// The record format: a parenthesised list of edit descriptors (Iw, Fw.d,
// Ew.d, nX, k(...)), parsed once. A record that asks for more values than the
// format has data descriptors continues on a new line with the format's last
// top-level group, or with the whole format when it has no group.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textio/error.h"

namespace textio {

enum class Kind : uint8_t { I, F, E, X };

struct Edit {
  Kind kind;
  int w;  // field width, or the count of nX
  int d;  // digits after the point (F, E)
};

// A parsed record format, flattened into one pass of edit descriptors.
// Parse once and keep it (static const); parsing throws std::invalid_argument.
class Format {
 public:
  // The widest field a descriptor may ask for, and the most digits.
  static constexpr int kMaxWidth = 255;

  explicit Format(std::string_view text);
  const std::vector<Edit>& edits() const { return edits_; }
  // Index into edits() where a continuation line starts.
  std::size_t reversion() const { return reversion_; }
  const std::string& text() const { return text_; }
  // Lines that a record of `values` values takes (1 for none).
  int lines_for(int values) const;
  // Data field n (from 1) of a record that starts on `line`, for a message
  // about a value read earlier; the field must lie on the record's first
  // line (std::logic_error otherwise).
  FieldAt field(int n, int line) const;

 private:
  std::string text_;
  std::vector<Edit> edits_;
  std::size_t reversion_ = 0;
};

// The descriptor as a format writes it (I8, F11.8, E16.7), for messages.
std::string edit_name(const Edit& e);

}  // namespace textio
