// The record format: a parenthesised list of edit descriptors (Iw, Fw.d,
// Ew.d, nX, k(...)) parsed once into one flat pass, where a continuation line
// starts in it, and what a reader or a writer asks of it.

#include "textio/format.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace textio {

namespace {

// Limits that keep a format sane: the flattened list stays small enough to
// hold in memory.
constexpr int kMaxRepeat = 1000000;
constexpr std::size_t kMaxEdits = 10000000;

class FormatParser {
 public:
  FormatParser(std::string_view original, std::vector<Edit>& edits, std::size_t& reversion)
      : original_(original), edits_(edits), reversion_(reversion) {
    // Blanks carry no meaning anywhere in a format.
    for (char c : original)
      if (c != ' ' && c != '\t') s_ += c;
  }

  void parse() {
    expect('(');
    bool saw_group = false;
    list(true, edits_, saw_group);
    expect(')');
    if (at_ != s_.size()) fail("unexpected text after the closing parenthesis");
    if (!saw_group) reversion_ = 0;
    auto is_data = [](const Edit& e) { return e.kind != Kind::X; };
    if (std::none_of(edits_.begin(), edits_.end(), is_data)) fail("no data edit descriptor (I, F or E)");
    if (std::none_of(edits_.begin() + static_cast<std::ptrdiff_t>(reversion_), edits_.end(), is_data))
      fail("the last top-level group has no data edit descriptor");
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("format " + std::string(original_) + ": " + what);
  }

  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "' at position " + std::to_string(at_ + 1));
    ++at_;
  }

  bool digit() const { return peek() >= '0' && peek() <= '9'; }

  // A positive decimal number no larger than `max`.
  int number(int max, const char* what) {
    if (!digit()) fail(std::string("expected ") + what + " at position " + std::to_string(at_ + 1));
    long long v = 0;
    while (digit()) {
      v = v * 10 + (s_[at_++] - '0');
      if (v > max) fail(std::string(what) + " too large");
    }
    return static_cast<int>(v);
  }

  void append(std::vector<Edit>& out, const std::vector<Edit>& body, int times) {
    if (out.size() + body.size() * static_cast<std::size_t>(times) > kMaxEdits) fail("too many edit descriptors");
    for (int k = 0; k < times; ++k) out.insert(out.end(), body.begin(), body.end());
  }

  void list(bool top, std::vector<Edit>& out, bool& saw_group) {
    for (;;) {
      item(top, out, saw_group);
      if (peek() != ',') return;
      ++at_;
    }
  }

  void item(bool top, std::vector<Edit>& out, bool& saw_group) {
    int count = 1;
    bool has_count = digit();
    if (has_count) {
      count = number(kMaxRepeat, "repeat count");
      if (count == 0) fail("repeat count of 0");
    }
    char c = peek();
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '(') {
      ++at_;
      std::vector<Edit> body;
      bool inner = false;
      list(false, body, inner);
      expect(')');
      if (top) {
        reversion_ = out.size();
        saw_group = true;
      }
      append(out, body, count);
      return;
    }
    ++at_;
    Edit e{};
    switch (c) {
      case 'X':
        out.push_back(Edit{Kind::X, count, 0});
        return;
      case 'I':
        e = Edit{Kind::I, number(Format::kMaxWidth, "field width"), 0};
        break;
      case 'F':
      case 'E':
        e.kind = c == 'F' ? Kind::F : Kind::E;
        e.w = number(Format::kMaxWidth, "field width");
        expect('.');
        e.d = number(Format::kMaxWidth, "digit count");
        if (e.kind == Kind::E && e.d == 0) fail("E edit descriptor needs at least one digit");
        break;
      default:
        fail(std::string("unknown edit descriptor at position ") + std::to_string(at_));
    }
    if (e.w == 0) fail("field width of 0");
    append(out, std::vector<Edit>{e}, count);
  }

  std::string_view original_;
  std::vector<Edit>& edits_;
  std::size_t& reversion_;
  std::string s_;
  std::size_t at_ = 0;
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::I:
      return "I";
    case Kind::F:
      return "F";
    case Kind::E:
      return "E";
    default:
      return "X";
  }
}

}  // namespace

Format::Format(std::string_view text) : text_(text) {
  FormatParser(text, edits_, reversion_).parse();
}

int Format::lines_for(int values) const {
  // A record takes a new line when it asks for a value after the last data
  // edit of the list; the parser made sure both passes hold one.
  auto data_edits = [](auto begin, auto end) {
    return int(std::count_if(begin, end, [](const Edit& e) { return e.kind != Kind::X; }));
  };
  const int first = data_edits(edits_.begin(), edits_.end());
  const int again = data_edits(edits_.begin() + std::ptrdiff_t(reversion_), edits_.end());
  return values <= first ? 1 : 1 + (values - first + again - 1) / again;
}

FieldAt Format::field(int n, int line) const {
  int col = 0, seen = 0;
  for (const Edit& e : edits_) {
    col += e.w;
    if (e.kind != Kind::X && ++seen == n) return FieldAt{line, col - e.w + 1, col};
  }
  throw std::logic_error("format " + text_ + ": no field " + std::to_string(n) + " on a record's first line");
}

std::string edit_name(const Edit& e) {
  std::string s = kind_name(e.kind) + std::to_string(e.w);
  if (e.kind == Kind::F || e.kind == Kind::E) s += "." + std::to_string(e.d);
  return s;
}

}  // namespace textio
