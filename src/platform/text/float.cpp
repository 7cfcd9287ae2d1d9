/*
 * Writes floating-point numbers in Go's layouts, taking the digits from std::to_chars and placing
 * the point and exponent itself. appendFloat first settles NaN, infinities and unknown verbs, then
 * loads a Decimal from scientific or fixed text and hands it to fmtE or fmtF. Rounding happens in
 * to_chars and in the narrowing to float, so the layout functions only place digits and pad with
 * zeros. FormatFloatJSON picks a verb by magnitude and then trims the exponent.
 */
#include "platform/text/float.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace vorn::platform::text {

namespace {

// A decimal 0.d[0]d[1]...d[nd-1] × 10^dp without trailing zeros (nd is 0 for zero), as Go's
// strconv lays its digits out.
class Decimal {
 public:
  // buf_ and later d can point into small_, so a Decimal must stay where it was built: a moved one
  // would still refer to the old object.
  explicit Decimal(size_t capacity) {
    if (capacity > sizeof small_) {
      large_ = std::make_unique<char[]>(capacity);
      buf_ = large_.get();
    }
    cap_ = std::max(capacity, sizeof small_);
  }
  char* buf() { return buf_; }
  size_t cap() const { return cap_; }

  const char* d = nullptr;
  int nd = 0;
  int dp = 0;

  // Digits from to_chars' scientific text "d[.ddd]e±xx".
  void fromScientific(const char* end) {
    // The digits are packed in place; the writer never overtakes the reader. "1.25e+02" leaves
    // "125" with exponent 2, so dp becomes 3.
    char* w = buf_;
    const char* p = buf_;
    while (p < end && *p != 'e') {
      if (*p != '.') *w++ = *p;
      ++p;
    }
    int exp = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus sign is skipped by hand.
    if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    finish(w, exp + 1);
  }

  // Digits from to_chars' fixed text "iii[.fff]".
  void fromFixed(const char* end) {
    // "0.050" packs to "0050" with one integer digit; finish then leaves "5" with dp -1, which is
    // 0.5 × 10^-1.
    char* w = buf_;
    const char* p = buf_;
    int intDigits = 0;
    bool point = false;
    for (; p < end; ++p) {
      if (*p == '.') {
        point = true;
        continue;
      }
      *w++ = *p;
      if (!point) ++intDigits;
    }
    finish(w, intDigits);
  }

 private:
  // Each leading zero removed moves the point one place left, while trailing zeros leave it alone.
  // A zero loses all its digits and gets dp 0. The digits have no terminator, so readers must go
  // by nd.
  void finish(char* w, int point) {
    char* start = buf_;
    while (start < w && *start == '0') {
      ++start;
      --point;
    }
    while (w > start && w[-1] == '0') --w;
    d = start;
    nd = static_cast<int>(w - start);
    dp = nd == 0 ? 0 : point;
  }

  char small_[64];
  char* buf_ = small_;
  size_t cap_ = 0;
  std::unique_ptr<char[]> large_;
};

void fmtE(std::string& out, bool neg, const Decimal& d, int prec, char fmt) {
  if (neg) out += '-';
  out += d.nd == 0 ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out.append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  // The point moves from before the first digit to after it, so the exponent is one less than dp.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void fmtF(std::string& out, bool neg, const Decimal& d, int prec) {
  if (neg) out += '-';
  if (d.dp > 0) {
    // Zeros stripped from the integer part are put back here: digit "1" with dp 3 prints "100".
    int m = std::min(d.nd, d.dp);
    out.append(d.d, static_cast<size_t>(m));
    out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is negative for zeros between the point and the first digit. With "5" and dp -1, the
      // first place has j = -1 and prints '0', the second has j = 0 and prints '5'.
      int j = d.dp + i - 1;
      out += j >= 0 && j < d.nd ? d.d[j] : '0';
    }
  }
}

// float32(f) as Go converts it: round to nearest, overflowing to infinity.
float toFloat32(double f) {
  // Casting a finite double beyond float's range is undefined in C++, so such values are decided
  // by magnitude here and the sign is put back afterwards.
  double a = std::fabs(f);
  if (std::isfinite(a) && a > static_cast<double>(std::numeric_limits<float>::max())) {
    // Half an ulp above the largest float rounds (to even) up to infinity.
    float r = a >= 0x1.ffffffp127 ? std::numeric_limits<float>::infinity()
                                  : std::numeric_limits<float>::max();
    return std::signbit(f) ? -r : r;
  }
  return static_cast<float>(f);
}

// Without a precision to_chars writes the shortest text that reads back as the same T, so T
// decides the digits. Callers use only the end pointer, so the buffer must hold the whole text.
template <class T>
std::to_chars_result toChars(Decimal& d, T v, std::chars_format f) {
  return std::to_chars(d.buf(), d.buf() + d.cap(), v, f);
}

template <class T>
std::to_chars_result toChars(Decimal& d, T v, std::chars_format f, int prec) {
  return std::to_chars(d.buf(), d.buf() + d.cap(), v, f, prec);
}

template <class T>
void appendFloat(std::string& out, T v, char fmt, int prec) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  // signbit also sees negative zero, which therefore keeps its '-'.
  bool neg = std::signbit(v);
  if (std::isinf(v)) {
    out += neg ? "-Inf" : "+Inf";
    return;
  }
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') {
    out += '%';
    out += fmt;
    return;
  }
  T a = std::fabs(v);
  bool shortest = prec < 0;
  size_t need = 64;
  // Fixed text needs the extra room because the largest double has 309 integer digits.
  if (!shortest) need += static_cast<size_t>(prec) + (fmt == 'f' ? 330 : 0);
  Decimal d(need);
  if (shortest) {
    d.fromScientific(toChars(d, a, std::chars_format::scientific).ptr);
    // The precision follows from the digits found: 12.5 has nd 3 and dp 2, so 'e' takes 2 places
    // (1.25e+01) and 'f' takes 1.
    switch (fmt) {
      case 'e':
      case 'E': prec = std::max(d.nd - 1, 0); break;
      case 'f': prec = std::max(d.nd - d.dp, 0); break;
      default: prec = d.nd; break;
    }
  } else if (fmt == 'f') {
    d.fromFixed(toChars(d, a, std::chars_format::fixed, prec).ptr);
  } else {
    // 'e' counts the digits after the point, but 'g' counts all significant digits and treats 0 as
    // 1.
    int digits = prec + 1;
    if (fmt == 'g' || fmt == 'G') {
      if (prec == 0) prec = 1;
      digits = prec;
    }
    d.fromScientific(toChars(d, a, std::chars_format::scientific, digits - 1).ptr);
  }

  switch (fmt) {
    case 'e':
    case 'E': fmtE(out, neg, d, prec, fmt); return;
    case 'f': fmtF(out, neg, d, prec); return;
    default: break;
  }
  // %e is used when the exponent is below -4 or at least the precision; the shortest form
  // decides with precision 6.
  int eprec = prec;
  if (eprec > d.nd && d.nd >= d.dp) eprec = d.nd;
  // So 100000 (exponent 5) stays in plain form, while 1000000 (exponent 6) becomes "1e+06".
  if (shortest) eprec = 6;
  int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > d.nd) prec = d.nd;
    fmtE(out, neg, d, prec - 1, fmt == 'g' ? 'e' : 'E');
    return;
  }
  if (prec > d.dp) prec = d.nd;
  // `prec` counts significant digits here, so the integer digits are taken off; 100000 gives 1 -
  // 6, which is raised to 0.
  fmtF(out, neg, d, std::max(prec - d.dp, 0));
}

}  // namespace

std::string FormatFloat(double f, char fmt, int prec, int bitSize) {
  std::string out;
  AppendFloat(out, f, fmt, prec, bitSize);
  return out;
}

void AppendFloat(std::string& out, double f, char fmt, int prec, int bitSize) {
  // Narrowing first matters for the digits: 0.1 prints as "0.1" at 32 bits, not with the tail its
  // float value has as a double. Any bitSize other than 32 means 64.
  if (bitSize == 32)
    appendFloat(out, toFloat32(f), fmt, prec);
  else
    appendFloat(out, f, fmt, prec);
}

std::string FormatFloatJSON(double f, int bitSize) {
  double a = std::fabs(f);
  char fmt = 'f';
  // Zero is below the lower limit but must stay in plain form, so it is left out of the test.
  if (a != 0) {
    if (bitSize == 32) {
      float a32 = toFloat32(a);
      if (a32 < 1e-6f || a32 >= 1e21f) fmt = 'e';
    } else if (a < 1e-6 || a >= 1e21) {
      fmt = 'e';
    }
  }
  std::string out = FormatFloat(f, fmt, -1, bitSize);
  if (fmt == 'e') {
    // "1e-07" becomes "1e-7"; a positive exponent keeps its two digits.
    size_t n = out.size();
    // Only a padded one-digit exponent matches; "1e-10" has '1' in that place and stays as it is.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
  return out;
}

}  // namespace vorn::platform::text
