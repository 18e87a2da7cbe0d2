// Numbers as text: the text of one field read into a number the way a record
// read takes it, a number written into an I, F or E field, and free-format
// lines with their numbers in the shortest form that reads back.

#include "textio/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "textio/format.h"

namespace textio {

namespace {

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

// Appends v as std::to_chars writes it (a real in the shortest form that
// reads back as v).
template <class T>
void append_number(std::string& s, T v) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, v);
  s.append(b, static_cast<std::size_t>(r.ptr - b));
}

}  // namespace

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

bool parse_real(std::string_view field, int d, double& out) {
  return scan_real(field, d, out) == RealStatus::ok;
}

bool parse_real(std::string_view field, int d, float& out) {
  return scan_real(field, d, out) == RealStatus::ok;
}

bool parse_int(std::string_view field, int32_t& out) { return scan_int(field, out) == IntStatus::ok; }

void format_e(std::string& out, double v, int w, int d) {
  if (d < 1 || d > Format::kMaxWidth) bad_digits("format_e", d);
  if (format_special(out, v, w)) return;
  char text[Format::kMaxWidth + 32];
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
  char sci[Format::kMaxWidth + 32];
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
  if (d < 0 || d > Format::kMaxWidth) bad_digits("format_f", d);
  if (format_special(out, v, w)) return;
  // 309 integer digits at most, a sign, a point and d decimals.
  char text[Format::kMaxWidth + 320];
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
