#include "textio/textio.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include <omp.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace textio {

namespace {

// Limits that keep a format sane: a field never needs more than this many
// columns, and the flattened list stays small enough to hold in memory.
constexpr int kMaxWidth = 255;
constexpr int kMaxRepeat = 1000000;
constexpr std::size_t kMaxEdits = 10000000;

// OutFile hands its buffer to the OS once it holds this much.
constexpr std::size_t kFlushAt = std::size_t{1} << 20;

// A text shorter than this is searched for its lines by one thread: waking
// the others would cost more than they save.
constexpr std::size_t kSidePiece = std::size_t{16} << 20;

// Blocks that run_blocks cuts [0, n) into: one per thread, none empty.
int block_count(int64_t n) { return int(std::max<int64_t>(0, std::min<int64_t>(n, omp_get_max_threads()))); }

// Runs fn(b, first, last) on blocks b = 0 .. blocks-1, consecutive and
// covering [0, n), side by side, each in the caller's floating-point
// environment (flush-to-zero decides how a tiny value is written). An
// exception cannot leave a parallel region: each block keeps its own, and
// the first block's in order is rethrown once all have ended.
template <class Fn>
void run_blocks(int64_t n, int blocks, Fn&& fn) {
  std::vector<std::exception_ptr> failed(static_cast<std::size_t>(blocks));
  std::fenv_t caller;
  std::fegetenv(&caller);
#pragma omp parallel for schedule(static, 1) if (blocks > 1)
  for (int b = 0; b < blocks; ++b) {
    std::fenv_t own;
    std::fegetenv(&own);
    std::fesetenv(&caller);
    try {
      fn(b, n * b / blocks, n * (b + 1) / blocks);
    } catch (...) {
      failed[std::size_t(b)] = std::current_exception();
    }
    std::fesetenv(&own);
  }
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
}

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

// ---------------------------------------------------------------- formats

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
        e = Edit{Kind::I, number(kMaxWidth, "field width"), 0};
        break;
      case 'F':
      case 'E':
        e.kind = c == 'F' ? Kind::F : Kind::E;
        e.w = number(kMaxWidth, "field width");
        expect('.');
        e.d = number(kMaxWidth, "digit count");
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

// ---------------------------------------------------------------- numbers in

enum class IntStatus { ok, malformed, overflow };

IntStatus scan_int(std::string_view field, int32_t& out) {
  std::size_t i = 0, n = field.size();
  while (i < n && field[i] == ' ') ++i;
  bool neg = false, sign = false;
  if (i < n && (field[i] == '+' || field[i] == '-')) {
    neg = field[i] == '-';
    sign = true;
    ++i;
  }
  int64_t v = 0;
  bool any = false, overflow = false;
  for (; i < n; ++i) {
    char c = field[i];
    if (c == ' ') continue;
    if (c < '0' || c > '9') return IntStatus::malformed;
    any = true;
    v = v * 10 + (c - '0');
    if (v > (int64_t{1} << 31)) {
      overflow = true;
      v = int64_t{1} << 31;  // keep scanning for a malformed character
    }
  }
  if (!any) {
    // An all-blank field is zero; a lone sign is not a number.
    if (sign) return IntStatus::malformed;
    out = 0;
    return IntStatus::ok;
  }
  if (neg) v = -v;
  if (overflow || v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
    return IntStatus::overflow;
  out = static_cast<int32_t>(v);
  return IntStatus::ok;
}

bool iequal(const char* a, std::size_t n, const char* lower) {
  if (std::strlen(lower) != n) return false;
  for (std::size_t k = 0; k < n; ++k) {
    char c = a[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

enum class RealStatus { ok, malformed };

// Rewrites a real field into the form std::from_chars takes (blanks gone,
// '+' dropped, any exponent letter or a bare exponent sign turned into 'e',
// the implied point of a field without one moved into the exponent) and
// converts it once to T. Out of range it rounds as IEEE arithmetic does: to a
// zero or an infinity with the sign of the text.
template <class T>
RealStatus scan_real(std::string_view field, int d, T& out) {
  char small[320];
  std::string big;
  char* buf = small;
  // Sign, mantissa, 'e', sign and up to 11 exponent digits.
  if (field.size() + 16 > sizeof small) {
    big.resize(field.size() + 16);
    buf = big.data();
  }
  std::size_t n = 0;
  std::size_t i = 0, len = field.size();
  auto skip_blanks = [&] {
    while (i < len && field[i] == ' ') ++i;
  };
  skip_blanks();
  if (i == len) {
    out = T(0);
    return RealStatus::ok;
  }
  bool neg = false;
  if (field[i] == '+' || field[i] == '-') {
    neg = field[i] == '-';
    ++i;
  }
  if (neg) buf[n++] = '-';
  skip_blanks();

  // Infinity and NaN, as this library writes them.
  if (i < len && ((field[i] | 0x20) == 'i' || (field[i] | 0x20) == 'n')) {
    std::size_t k = 0;
    char word[16];
    for (; i < len && k < sizeof word; ++i)
      if (field[i] != ' ') word[k++] = field[i];
    if (i != len) return RealStatus::malformed;
    if (iequal(word, k, "inf") || iequal(word, k, "infinity")) {
      out = neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
      return RealStatus::ok;
    }
    if (iequal(word, k, "nan")) {
      out = std::numeric_limits<T>::quiet_NaN();
      return RealStatus::ok;
    }
    return RealStatus::malformed;
  }

  // Mantissa.
  bool point = false;
  int digits = 0;
  int int_digits = 0;     // significant digits before the point
  int lead_zeros = 0;     // zeros after the point before the first nonzero digit
  bool nonzero = false;
  for (; i < len; ++i) {
    char c = field[i];
    if (c == ' ') continue;
    if (c >= '0' && c <= '9') {
      ++digits;
      if (c != '0') nonzero = true;
      if (!point) {
        if (nonzero) ++int_digits;
      } else if (!nonzero) {
        ++lead_zeros;
      }
      buf[n++] = c;
    } else if (c == '.' && !point) {
      point = true;
      buf[n++] = c;
    } else {
      break;
    }
  }
  if (digits == 0) return RealStatus::malformed;

  // Exponent: a letter E, D or Q with an optional sign, or a bare sign.
  long exp = 0;
  if (i < len) {
    char c = field[i];
    char lc = static_cast<char>(c | 0x20);
    bool letter = lc == 'e' || lc == 'd' || lc == 'q';
    if (!letter && c != '+' && c != '-') return RealStatus::malformed;
    ++i;
    skip_blanks();
    bool eneg = false;
    if (letter) {
      if (i < len && (field[i] == '+' || field[i] == '-')) {
        eneg = field[i] == '-';
        ++i;
      }
    } else {
      eneg = c == '-';
    }
    bool edig = false;
    for (; i < len; ++i) {
      char e = field[i];
      if (e == ' ') continue;
      if (e < '0' || e > '9') return RealStatus::malformed;
      edig = true;
      if (exp < 100000000) exp = exp * 10 + (e - '0');
    }
    if (!edig) return RealStatus::malformed;
    if (eneg) exp = -exp;
  }
  if (!point) exp -= d;
  if (exp != 0) {
    buf[n++] = 'e';
    auto r = std::to_chars(buf + n, buf + n + 12, exp);
    n = static_cast<std::size_t>(r.ptr - buf);
  }

  T v{};
  auto r = std::from_chars(buf, buf + n, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // The decimal magnitude of the first significant digit tells a value
    // too small to represent from one too large.
    long magnitude = exp + (int_digits > 0 ? int_digits : -lead_zeros);
    if (!nonzero || magnitude <= 0)
      out = neg ? -T(0) : T(0);
    else
      out = neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    return RealStatus::ok;
  }
  if (r.ec != std::errc() || r.ptr != buf + n) return RealStatus::malformed;
  out = v;
  return RealStatus::ok;
}

// ---------------------------------------------------------------- numbers out

void pad_or_stars(std::string& out, const char* text, std::size_t len, int w) {
  if (w <= 0) return;
  auto width = static_cast<std::size_t>(w);
  if (len > width) {
    out.append(width, '*');
    return;
  }
  out.append(width - len, ' ');
  out.append(text, len);
}

// NaN and infinities under F and E. Returns false for a finite value.
bool format_special(std::string& out, double v, int w) {
  if (std::isnan(v)) {
    pad_or_stars(out, "NaN", 3, w);
    return true;
  }
  if (std::isinf(v)) {
    if (v < 0)
      pad_or_stars(out, "-Infinity", 9, w);
    else
      pad_or_stars(out, "Infinity", 8, w);
    return true;
  }
  return false;
}

// Writes text of the form [-]0.xxx, dropping the zero before the point when
// that is the only way to fit the field.
void place_with_optional_zero(std::string& out, char* text, std::size_t len, int w, bool may_drop_zero) {
  if (len > static_cast<std::size_t>(w) && may_drop_zero) {
    std::size_t z = text[0] == '-' ? 1 : 0;
    if (text[z] == '0' && z + 1 < len && text[z + 1] == '.') {
      std::memmove(text + z, text + z + 1, len - z - 1);
      --len;
    }
  }
  pad_or_stars(out, text, len, w);
}

[[noreturn]] void bad_digits(const char* who, int d) {
  throw std::invalid_argument(std::string(who) + ": digit count " + std::to_string(d) + " out of range");
}

}  // namespace

// ---------------------------------------------------------------- InputError

InputError::InputError(std::string file, int line, const std::string& message)
    : std::runtime_error(located(file, line, message)), file_(std::move(file)), line_(line) {}

InputError field_error(const std::string& file, const FieldAt& at, const std::string& message) {
  return InputError(file, at.line,
                    "columns " + std::to_string(at.first) + "-" + std::to_string(at.last) + ": " + message);
}

// ---------------------------------------------------------------- Format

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

// ---------------------------------------------------------------- helpers

bool parse_real(std::string_view field, int d, double& out) {
  return scan_real(field, d, out) == RealStatus::ok;
}

bool parse_real(std::string_view field, int d, float& out) {
  return scan_real(field, d, out) == RealStatus::ok;
}

bool parse_int(std::string_view field, int32_t& out) { return scan_int(field, out) == IntStatus::ok; }

void format_e(std::string& out, double v, int w, int d) {
  if (d < 1 || d > kMaxWidth) bad_digits("format_e", d);
  if (format_special(out, v, w)) return;
  char text[kMaxWidth + 32];
  std::size_t n = 0;
  if (std::signbit(v)) text[n++] = '-';
  text[n++] = '0';
  text[n++] = '.';
  if (v == 0) {
    std::memset(text + n, '0', static_cast<std::size_t>(d));
    n += static_cast<std::size_t>(d);
    std::memcpy(text + n, "E+00", 4);
    n += 4;
    place_with_optional_zero(out, text, n, w, true);
    return;
  }
  // d significant digits as d.ddde±x, then shift the point one place left.
  char sci[kMaxWidth + 32];
  auto r = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific, d - 1);
  const char* p = sci;
  const char* end = r.ptr;
  text[n++] = *p++;  // leading digit
  if (p < end && *p == '.') ++p;
  while (p < end && *p != 'e') text[n++] = *p++;
  ++p;  // 'e'
  bool eneg = *p == '-';
  ++p;
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  if (eneg) e = -e;
  e += 1;
  int ae = e < 0 ? -e : e;
  if (ae <= 99) {
    text[n++] = 'E';
    text[n++] = e < 0 ? '-' : '+';
  } else {
    text[n++] = e < 0 ? '-' : '+';
    text[n++] = static_cast<char>('0' + ae / 100);
  }
  text[n++] = static_cast<char>('0' + ae / 10 % 10);
  text[n++] = static_cast<char>('0' + ae % 10);
  place_with_optional_zero(out, text, n, w, true);
}

void format_f(std::string& out, double v, int w, int d) {
  if (d < 0 || d > kMaxWidth) bad_digits("format_f", d);
  if (format_special(out, v, w)) return;
  // 309 integer digits at most, a sign, a point and d decimals.
  char text[kMaxWidth + 320];
  auto r = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, d);
  auto n = static_cast<std::size_t>(r.ptr - text);
  if (d == 0) text[n++] = '.';
  place_with_optional_zero(out, text, n, w, d > 0);
}

void format_i(std::string& out, int64_t v, int w) {
  char text[24];
  auto r = std::to_chars(text, text + sizeof text, v);
  pad_or_stars(out, text, static_cast<std::size_t>(r.ptr - text), w);
}

// ---------------------------------------------------------------- InFile

namespace {

// A large text is held in whole huge pages, advised as such: the kernel
// fills them without a fault per 4 KB page, several times faster for the
// largest inputs.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

char* text_memory(std::size_t bytes) {
  if (bytes < kHugePage) return static_cast<char*>(std::malloc(bytes));
  bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, bytes);
#ifdef MADV_HUGEPAGE
  if (p) ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(p);
}

// Where the line after the one that starts at `at` starts (the text's end
// after the last line).
std::size_t next_line_start(std::string_view text, std::size_t at) {
  const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
  return nl ? std::size_t(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
}

}  // namespace

void InFile::FreeText::operator()(char* p) const { std::free(p); }

InFile::InFile(const std::string& path) : name_(path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> fp(std::fopen(path.c_str(), "rb"));
  if (!fp) {
    const int err = errno;
    throw InputError(path, 0, err == ENOENT ? std::string("cannot open file")
                                            : "cannot open file (" + std::string(std::strerror(err)) + ")");
  }
  // A directory opens for reading but holds no text to read.
  struct stat st {};
  const bool known = fstat(fileno(fp.get()), &st) == 0;
  if (known && S_ISDIR(st.st_mode)) throw InputError(path, 0, "is a directory, not a file");
  // Room for one more chunk than the size says, so that finding the end
  // does not move the text.
  std::size_t room = std::size_t{1} << 16;
  if (known && S_ISREG(st.st_mode) && st.st_size > 0) room += static_cast<std::size_t>(st.st_size);
  // Read to the end whatever the size said, in case the file is not a
  // regular one.
  memory_.reset(text_memory(room));
  std::size_t have = 0;
  bool ok = true;
  for (;;) {
    if (!memory_) throw InputError(path, 0, "too large to hold in memory");
    std::size_t got = std::fread(memory_.get() + have, 1, room - have, fp.get());
    have += got;
    if (have < room) {
      ok = std::ferror(fp.get()) == 0;
      break;
    }
    std::unique_ptr<char, FreeText> more(text_memory(2 * room));
    if (more) std::memcpy(more.get(), memory_.get(), have);
    memory_ = std::move(more);
    room *= 2;
  }
  if (!ok) throw InputError(path, 0, "cannot read file (" + std::string(std::strerror(errno)) + ")");
  text_ = std::string_view(memory_.get(), have);
  mark_lines();
}

void InFile::mark_lines() {
  // Marks serve blocks read side by side; with one thread there is one
  // block, and a position is found from the file's start.
  const int threads = omp_get_max_threads();
  if (threads == 1 || text_.empty()) return;
  const int n = text_.size() < kSidePiece ? 1 : threads;
  pieces_.resize(std::size_t(n));
  // Piece p starts at the first line start at or after byte p * size / n.
  auto start_from = [&](int p) {
    const std::size_t b = text_.size() / std::size_t(n) * std::size_t(p);
    return p == n ? text_.size() : b == 0 ? 0 : next_line_start(text_, b - 1);
  };
#pragma omp parallel for schedule(static, 1) if (n > 1)
  for (int p = 0; p < n; ++p) {
    Piece& piece = pieces_[std::size_t(p)];
    piece.at = start_from(p);
    const std::size_t end = start_from(p + 1);
    for (std::size_t at = piece.at; at < end; at = next_line_start(text_, at)) {
      if (piece.lines % kMarkEvery == 0) piece.marks.push_back(at);
      ++piece.lines;
    }
  }
  for (std::size_t p = 1; p < pieces_.size(); ++p)
    pieces_[p].first_line = pieces_[p - 1].first_line + pieces_[p - 1].lines;
}

Position InFile::at_record(const Format& fmt, int values, int64_t k) const {
  const int64_t line = k * fmt.lines_for(values) + 1;
  if (k < 0 || line > std::numeric_limits<int>::max())
    throw std::logic_error(name_ + ": no record " + std::to_string(k) + " (lines are counted in an int)");
  // From the nearest line start known before it: a mark of the last piece
  // that starts at or before the line, or the file's start.
  std::size_t at = 0;
  int64_t n = 1;
  auto after = std::upper_bound(pieces_.begin(), pieces_.end(), line,
                                [](int64_t l, const Piece& p) { return l < p.first_line; });
  if (after != pieces_.begin()) {
    const Piece& p = *(after - 1);
    const int64_t m = std::min((line - p.first_line) / kMarkEvery, int64_t(p.marks.size()) - 1);
    at = m < 0 ? p.at : p.marks[std::size_t(m)];
    n = p.first_line + std::max<int64_t>(m, 0) * kMarkEvery;
  }
  for (; n < line && at < text_.size(); ++n) at = next_line_start(text_, at);
  return Position{at, int(line - 1)};
}

std::string_view InFile::next_line(Position& at) const {
  if (at.at >= text_.size()) throw InputError(name_, at.line_no + 1, "end of file: expected another line");
  const char* begin = text_.data() + at.at;
  std::size_t left = text_.size() - at.at;
  const void* nl = std::memchr(begin, '\n', left);
  ++at.line_no;
  // A copy or a write that was interrupted leaves the file ending inside a
  // line; the missing columns must not read as blanks.
  if (!nl) throw InputError(name_, at.line_no, "the line has no line end: the file ends in the middle of a line");
  std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
  at.at += len + 1;
  if (len > 0 && begin[len - 1] == '\r') --len;
  // A blank line would read as a record of zeros and shift every later
  // record. (From the end: a record's line seldom ends in a blank.)
  std::size_t k = len;
  while (k > 0 && (begin[k - 1] == ' ' || begin[k - 1] == '\t')) --k;
  if (k == 0) throw InputError(name_, at.line_no, "blank line where a record is expected");
  return std::string_view(begin, len);
}

RecordIn InFile::record(const Format& fmt) { return RecordIn(*this, own_, fmt); }

RecordIn InFile::record(const Format& fmt, Position& at) const { return RecordIn(*this, at, fmt); }

void in_blocks(int64_t n, const std::function<void(int64_t first, int64_t last)>& body) {
  run_blocks(n, block_count(n), [&](int, int64_t first, int64_t last) { body(first, last); });
}

// ---------------------------------------------------------------- RecordIn

namespace {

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

std::string edit_name(const Edit& e) {
  std::string s = kind_name(e.kind) + std::to_string(e.w);
  if (e.kind == Kind::F || e.kind == Kind::E) s += "." + std::to_string(e.d);
  return s;
}

// Index of the data edit (not X) that the next value written from edit p on
// takes, reverting at the end of the list; nothing is consumed.
std::size_t data_edit_from(const Format& fmt, std::size_t p) {
  const auto& edits = fmt.edits();
  for (;;) {
    if (p == edits.size()) p = fmt.reversion();
    if (edits[p].kind != Kind::X) return p;
    ++p;
  }
}

}  // namespace

RecordIn::RecordIn(const InFile& file, Position& at, const Format& fmt) : file_(file), at_(at), fmt_(fmt) {
  if (at_.at >= file_.text_.size())
    throw InputError(file_.name_, at_.line_no + 1, "end of file: expected a record in format " + fmt_.text());
  line_ = file_.next_line(at_);
}

// `want` is I for i(), F for d() and f(), X for skip() (any data field).
std::string_view RecordIn::next_field(Kind want) {
  const auto& edits = fmt_.edits();
  for (;;) {
    if (pos_ == edits.size()) {
      if (at_.at >= file_.text_.size())
        throw InputError(file_.name_, at_.line_no + 1,
                         "end of file: the record in format " + fmt_.text() + " needs another line");
      line_ = file_.next_line(at_);
      pos_ = fmt_.reversion();
      col_ = 0;
    }
    const Edit& e = edits[pos_];
    if (e.kind == Kind::X) {
      col_ += e.w;
      ++pos_;
      continue;
    }
    bool want_int = want == Kind::I;
    bool want_real = want == Kind::F || want == Kind::E;
    if ((want_int && e.kind != Kind::I) || (want_real && e.kind == Kind::I))
      throw std::logic_error("format " + fmt_.text() + ": field " + std::to_string(pos_ + 1) + " is " + edit_name(e) +
                             ", read as " + (want_int ? "an integer" : "a real"));
    ++pos_;
    auto start = std::min(static_cast<std::size_t>(col_), line_.size());
    col_ += e.w;
    return line_.substr(start, static_cast<std::size_t>(e.w));
  }
}

namespace {

[[noreturn]] void bad_field(const InFile& file, int line, int col_end, const Edit& e, std::string_view field,
                            const char* expected) {
  int first = col_end - e.w + 1;
  throw InputError(file.name(), line,
                   "columns " + std::to_string(first) + "-" + std::to_string(col_end) + ": expected " + expected +
                       " (" + edit_name(e) + "), found '" + std::string(field) + "'");
}

// A real that converts to NaN or an infinity: written so, or beyond the
// range of the type it is read into.
[[noreturn]] void not_finite(const InFile& file, int line, int col_end, const Edit& e, std::string_view field,
                             const char* type) {
  const auto b = field.find_first_not_of(' ');
  const auto l = field.find_last_not_of(' ');
  const std::string text(field.substr(b, l - b + 1));
  const bool written = text.find_first_of("0123456789") == std::string::npos;
  throw field_error(file.name(), FieldAt{line, col_end - e.w + 1, col_end},
                    "'" + text + "' is not a finite number" +
                        (written ? std::string() : std::string(" (beyond the range of ") + type + ")"));
}

template <class T>
T read_real(const InFile& file, int line, int col_end, const Edit& e, std::string_view field) {
  T v{};
  if (scan_real(field, e.d, v) != RealStatus::ok) bad_field(file, line, col_end, e, field, "a real number");
  if (!std::isfinite(v))
    not_finite(file, line, col_end, e, field, sizeof(T) == sizeof(float) ? "single precision" : "double precision");
  return v;
}

}  // namespace

int32_t RecordIn::i() {
  std::string_view field = next_field(Kind::I);
  const Edit& e = fmt_.edits()[pos_ - 1];
  int32_t v = 0;
  switch (scan_int(field, v)) {
    case IntStatus::ok:
      return v;
    case IntStatus::overflow:
      bad_field(file_, at_.line_no, col_, e, field, "an integer within 32 bits");
    default:
      bad_field(file_, at_.line_no, col_, e, field, "an integer");
  }
}

double RecordIn::d() {
  std::string_view field = next_field(Kind::F);
  return read_real<double>(file_, at_.line_no, col_, fmt_.edits()[pos_ - 1], field);
}

float RecordIn::f() {
  std::string_view field = next_field(Kind::F);
  return read_real<float>(file_, at_.line_no, col_, fmt_.edits()[pos_ - 1], field);
}

FieldAt RecordIn::last_field() const {
  // The data edit read last is the one before pos_ and ends at col_: the X
  // edits after it are taken only with the next field.
  if (pos_ == 0 || fmt_.edits()[pos_ - 1].kind == Kind::X)
    throw std::logic_error("format " + fmt_.text() + ": no field read on this line");
  return FieldAt{at_.line_no, col_ - fmt_.edits()[pos_ - 1].w + 1, col_};
}

void RecordIn::reject(const std::string& message) const {
  throw field_error(file_.name(), last_field(), message);
}

void RecordIn::skip(int n) {
  for (int k = 0; k < n; ++k) {
    std::string_view field = next_field(Kind::X);
    const Edit& e = fmt_.edits()[pos_ - 1];
    if (e.kind == Kind::I) {
      int32_t v;
      if (scan_int(field, v) != IntStatus::ok) bad_field(file_, at_.line_no, col_, e, field, "an integer");
    } else {
      read_real<double>(file_, at_.line_no, col_, e, field);
    }
  }
}

// ---------------------------------------------------------------- OutFile

namespace {

bool write_all(std::FILE* fp, std::string_view text) {
  return text.empty() || std::fwrite(text.data(), 1, text.size(), fp) == text.size();
}

}  // namespace

void OutFile::hand_over_if_full() {
  if (buf_.size() < kFlushAt || !fp_) return;
  bool ok = write_all(fp_, buf_);
  buf_.clear();
  if (!ok) throw InputError(name_, 0, "write failed");
}

void OutFile::put(std::string_view text) {
  // A large text goes straight after the buffer, not through it.
  if (buf_.size() + text.size() < kFlushAt) {
    buf_.append(text);
    return;
  }
  bool ok = write_all(fp_, buf_);
  buf_.clear();
  ok = write_all(fp_, text) && ok;
  if (!ok) throw InputError(name_, 0, "write failed");
}

TextBuffer::TextBuffer(OutFile& file) : file_(&file) {}

RecordOut TextBuffer::record(const Format& fmt) {
  if (file_) return file_->record(fmt);
  // A new part once the last holds a megabyte: a record never spans two.
  if (parts_.empty() || parts_.back().size() >= kFlushAt) {
    parts_.emplace_back();
    parts_.back().reserve(kFlushAt + 4096);
  }
  return RecordOut(parts_.back(), nullptr, fmt);
}

void OutFile::in_blocks(int64_t n, const std::function<void(int64_t first, int64_t last, TextBuffer& text)>& body) {
  if (!fp_) throw std::logic_error("records written to closed file " + name_);
  const int blocks = block_count(n);
  if (blocks == 1) {
    TextBuffer file(*this);
    body(0, n, file);
    return;
  }
  std::vector<TextBuffer> texts(static_cast<std::size_t>(blocks));
  run_blocks(n, blocks, [&](int b, int64_t first, int64_t last) { body(first, last, texts[std::size_t(b)]); });
  for (const auto& t : texts)
    for (const auto& part : t.parts_) put(part);
}

OutFile::OutFile(const std::string& path, Replace how)
    : name_(path), exceptions_at_open_(std::uncaught_exceptions()) {
  // A folder in the target's place would stop the rename only at the end.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw InputError(path, 0, "cannot open file for writing: it is a folder");
  if (how == Replace::when_closed) tmp_ = path + ".tmp";
  const std::string& open_path = tmp_.empty() ? name_ : tmp_;
  fp_ = std::fopen(open_path.c_str(), "wb");
  if (!fp_) throw InputError(path, 0, "cannot open file for writing");
  buf_.reserve(kFlushAt + 4096);
}

OutFile::~OutFile() {
  if (!fp_) return;
  if (!tmp_.empty() && std::uncaught_exceptions() > exceptions_at_open_) {
    drop();
    return;
  }
  try {
    close();
  } catch (...) {
    // A destructor cannot report; close() explicitly to see write errors.
  }
}

RecordOut OutFile::record(const Format& fmt) {
  if (!fp_) throw std::logic_error("record written to closed file " + name_);
  return RecordOut(buf_, this, fmt);
}

void OutFile::line(std::string_view text) {
  if (!fp_) throw std::logic_error("line written to closed file " + name_);
  buf_.append(text);
  buf_ += '\n';
  hand_over_if_full();
}

void OutFile::flush() {
  if (!fp_) return;
  bool ok = buf_.empty() || std::fwrite(buf_.data(), 1, buf_.size(), fp_) == buf_.size();
  buf_.clear();
  ok = std::fflush(fp_) == 0 && ok;
  if (!ok) throw InputError(name_, 0, "write failed");
}

void OutFile::close() {
  if (!fp_) return;
  std::FILE* fp = fp_;
  bool ok = buf_.empty() || std::fwrite(buf_.data(), 1, buf_.size(), fp) == buf_.size();
  buf_.clear();
  fp_ = nullptr;
  ok = std::fclose(fp) == 0 && ok;
  if (!ok) {
    if (!tmp_.empty()) std::remove(tmp_.c_str());
    throw InputError(name_, 0, "write failed");
  }
  if (!tmp_.empty() && std::rename(tmp_.c_str(), name_.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(tmp_.c_str());
    throw InputError(name_, 0, "cannot replace the file with " + tmp_ + ": " + why);
  }
}

// The file is abandoned: what was written goes, the previous file stays.
void OutFile::drop() {
  std::fclose(fp_);
  fp_ = nullptr;
  buf_.clear();
  std::remove(tmp_.c_str());
}

// ---------------------------------------------------------------- RecordOut

RecordOut::RecordOut(std::string& buf, OutFile* file, const Format& fmt) : buf_(buf), file_(file), fmt_(fmt) {}

RecordOut::~RecordOut() { buf_ += '\n'; }

const Edit& RecordOut::next_data_edit() {
  const auto& edits = fmt_.edits();
  for (;;) {
    if (pos_ == edits.size()) {
      buf_ += '\n';
      pos_ = fmt_.reversion();
      pending_blanks_ = 0;
    }
    const Edit& e = edits[pos_++];
    if (e.kind == Kind::X) {
      pending_blanks_ += e.w;
      continue;
    }
    if (pending_blanks_ > 0) {
      buf_.append(static_cast<std::size_t>(pending_blanks_), ' ');
      pending_blanks_ = 0;
    }
    return e;
  }
}

RecordOut& RecordOut::operator<<(double v) {
  const auto& edits = fmt_.edits();
  // Check the kind before anything is emitted for this value.
  const std::size_t p = data_edit_from(fmt_, pos_);
  if (edits[p].kind == Kind::I)
    throw std::logic_error("format " + fmt_.text() + ": a real written to field " + std::to_string(p + 1) + " (" +
                           edit_name(edits[p]) + ")");
  const Edit& e = next_data_edit();
  if (e.kind == Kind::E)
    format_e(buf_, v, e.w, e.d);
  else
    format_f(buf_, v, e.w, e.d);
  if (file_) file_->hand_over_if_full();
  return *this;
}

RecordOut& RecordOut::operator<<(int32_t v) {
  const auto& edits = fmt_.edits();
  const std::size_t p = data_edit_from(fmt_, pos_);
  if (edits[p].kind != Kind::I)
    throw std::logic_error("format " + fmt_.text() + ": an integer written to field " + std::to_string(p + 1) +
                           " (" + edit_name(edits[p]) + ")");
  const Edit& e = next_data_edit();
  format_i(buf_, v, e.w);
  if (file_) file_->hand_over_if_full();
  return *this;
}

// ---------------------------------------------------------------- FreeLine

namespace {

// Appends v as std::to_chars writes it (a real in the shortest form that
// reads back as v).
template <class T>
void append_number(std::string& s, T v) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v);
  s.append(b, static_cast<std::size_t>(r.ptr - b));
}

}  // namespace

std::string number_text(double v) {
  std::string s;
  append_number(s, v);
  return s;
}

std::string number_text(float v) {
  std::string s;
  append_number(s, v);
  return s;
}

std::string number_text(int32_t v) {
  std::string s;
  append_number(s, v);
  return s;
}

void FreeLine::sep() {
  if (last_number_) s_ += ' ';
  last_number_ = true;
}

FreeLine& FreeLine::operator<<(std::string_view text) {
  s_.append(text);
  last_number_ = false;
  return *this;
}

FreeLine& FreeLine::operator<<(double v) {
  sep();
  append_number(s_, v);
  return *this;
}

FreeLine& FreeLine::operator<<(float v) {
  sep();
  append_number(s_, v);
  return *this;
}

FreeLine& FreeLine::operator<<(int v) {
  sep();
  append_number(s_, v);
  return *this;
}

void print_line(const FreeLine& line) {
  std::fwrite(line.str().data(), 1, line.str().size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace textio
