/*
 * Splits a multipart body into parts while it streams in, holding only a window of it in buf_,
 * with pos_ as the read position. NextPart finds the boundary and reads the part's headers; the
 * part's Read then goes through readPart, which hands out body bytes until it meets the next
 * delimiter. Both refill the window through more, which enforces the total size limit. The reader
 * owns the one current part, so calling NextPart destroys the part returned before.
 */
#include "platform/http/multipart.h"

#include <cstring>

#include "platform/http/mime.h"

namespace vorn::platform::http {

const Error ErrMultipartTooLarge = Error::Sentinel("multipart: message too large");

namespace {
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return trimRight(s);
}
}  // namespace

Result<std::string> MultipartBoundary(std::string_view contentType) {
  auto mt = ParseMediaType(contentType);
  if (!mt) return Fail(mt.error());
  // A prefix test: any multipart subtype passes, not just form-data.
  if (mt->Type.rfind("multipart/", 0) != 0) return Fail(Error("request Content-Type isn't multipart/form-data"));
  auto it = mt->Params.find("boundary");
  if (it == mt->Params.end() || it->second.empty()) return Fail(Error("no multipart boundary param in Content-Type"));
  return it->second;
}

std::string MultipartPart::FormName() const {
  auto mt = ParseMediaType(Header.Get("Content-Disposition"));
  if (!mt || mt->Type != "form-data") return {};
  auto it = mt->Params.find("name");
  return it == mt->Params.end() ? std::string() : it->second;
}

// Keeps only the last path component, with both slash kinds as separators: "C:\dir\a.txt" gives
// "a.txt". Trailing separators go first, so "dir/" gives "dir" and not an empty name.
std::string MultipartPart::FileName() const {
  auto mt = ParseMediaType(Header.Get("Content-Disposition"));
  if (!mt) return {};
  auto it = mt->Params.find("filename");
  if (it == mt->Params.end()) return {};
  std::string_view name = it->second;
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  return std::string(name);
}

Result<std::size_t> MultipartPart::Read(std::span<char> into) { return r_.readPart(into); }

MultipartReader::MultipartReader(Reader& body, std::string boundary, MultipartLimits limits)
    : body_(body), boundary_(std::move(boundary)), limits_(limits) {
  dashBoundary_ = "--" + boundary_;
  delimiter_ = nl_ + dashBoundary_;
}

MultipartReader::~MultipartReader() = default;

// Adds up to 32 KiB to the window and returns false at the end of the body. It may move or
// reallocate buf_, so views taken from the buffer before the call are no longer valid.
Result<bool> MultipartReader::more() {
  if (eof_) return false;
  // Consumed bytes are dropped when none are left unread or once they exceed 64 KiB, which saves
  // shifting the buffer on every refill.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (64 << 10)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[32 << 10];
  auto n = body_.Read(tmp);
  if (!n) return Fail(n.error());
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  total_ += *n;
  if (total_ > limits_.MaxTotalBytes) return Fail(ErrMultipartTooLarge);
  buf_.append(tmp, *n);
  return true;
}

// Returns the next line without its line end, as a view into buf_ that holds only until the next
// refill.
Result<std::string_view> MultipartReader::line() {
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string_view l(buf_.data() + pos_, nl - pos_);
      pos_ = nl + 1;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      return l;
    }
    // Bounds a line that never ends; without this the window would grow up to the total limit.
    if (buf_.size() - pos_ > limits_.MaxHeaderBytes + dashBoundary_.size() + 2) return Fail(ErrMultipartTooLarge);
    auto m = more();
    if (!m) return Fail(m.error());
    if (!*m) return Fail(ErrUnexpectedEOF);
  }
}

// What follows "\r\n--boundary" decides whether it is a delimiter: 1 yes, -1 no, 0 not known yet.
int MultipartReader::matchAfter(std::string_view after) const {
  // With the input at its end, nothing after the boundary counts as a delimiter, and a single "-"
  // does not; before that, both have to wait for more bytes.
  if (after.empty()) return eof_ ? 1 : 0;
  char c = after[0];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c == '-') {
    if (after.size() == 1) return eof_ ? -1 : 0;
    if (after[1] == '-') return 1;
  }
  return -1;
}

// Returns 0 once the delimiter is reached and leaves pos_ in front of it, because NextPart expects
// to find it there. A call may return fewer bytes than fit.
Result<std::size_t> MultipartReader::readPart(std::span<char> into) {
  if (partDone_ || into.empty()) return 0;
  for (;;) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    // The number of leading bytes known to be body. With a 5-byte delimiter, 20 bytes and no
    // match, 16 can go out and 4 stay back, as they may be the start of a delimiter.
    std::size_t safe = std::string_view::npos;
    for (std::size_t from = 0; safe == std::string_view::npos;) {
      std::size_t hit = avail.find(delimiter_, from);
      if (hit == std::string_view::npos) {
        // The tail could be the start of a delimiter still arriving.
        safe = avail.size() >= delimiter_.size() ? avail.size() - (delimiter_.size() - 1) : 0;
        break;
      }
      int m = matchAfter(avail.substr(hit + delimiter_.size()));
      if (m > 0 && hit == 0) {
        partDone_ = true;
        return 0;
      }
      if (m >= 0) safe = hit;  // a delimiter, or perhaps one: the bytes before it are body
      else from = hit + 1;     // "--boundaryX" inside the body
    }
    if (safe > 0) {
      std::size_t n = std::min(safe, into.size());
      std::memcpy(into.data(), avail.data(), n);
      pos_ += n;
      return n;
    }
    // Nothing can be handed out yet, so the window has to grow; a body that ends here was cut off
    // before its delimiter.
    auto m = more();
    if (!m) return Fail(m.error());
    if (!*m) return Fail(ErrUnexpectedEOF);
  }
}

Result<MultipartPart*> MultipartReader::NextPart() {
  if (finished_) return nullptr;
  // Skip what the caller left of the previous part.
  if (!partDone_) {
    // Reading through readPart discards the rest and stops at the delimiter, just as if the caller
    // had read it all.
    char scratch[16 << 10];
    for (;;) {
      auto n = readPart(scratch);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
  }
  part_.reset();
  if (!started_) {
    // The preamble runs up to the first delimiter line; its line end sets the one used after.
    for (;;) {
      auto l = line();
      if (!l) return Fail(l.error());
      if (trimRight(*l) == dashBoundary_) break;
      // A closing boundary before any part means an empty message, not an error.
      if (trimRight(*l) == dashBoundary_ + "--") {
        finished_ = true;
        return nullptr;
      }
    }
    // pos_ is just behind the "\n", so the byte two back tells whether a "\r" preceded it. If not,
    // the delimiter is rebuilt with a bare "\n", or it would never match this body.
    if (pos_ >= 2 && buf_[pos_ - 2] != '\r') {
      nl_.assign(1, '\n');
      delimiter_ = nl_ + dashBoundary_;
    }
    started_ = true;
  } else {
    // We stand at line end + "--boundary".
    while (buf_.size() - pos_ < delimiter_.size() + 2) {
      // Fetches the delimiter and two more bytes, enough to hold a closing "--". If the body ends
      // early, the comparison below decides.
      auto m = more();
      if (!m) return Fail(m.error());
      if (!*m) break;
    }
    if (buf_.compare(pos_, delimiter_.size(), delimiter_) != 0)
      return Fail(Error("multipart: expecting a new Part"));
    pos_ += delimiter_.size();
    auto l = line();
    if (!l) return Fail(l.error());
    std::string_view rest = trimRight(*l);
    if (rest == "--") {
      finished_ = true;
      return nullptr;
    }
    if (!rest.empty()) return Fail(Error("multipart: expecting a new Part"));
  }
  if (++parts_ > limits_.MaxParts) return Fail(ErrMultipartTooLarge);
  part_.reset(new MultipartPart(*this));
  std::size_t headerBytes = 0;
  for (;;) {
    auto l = line();
    if (!l) return Fail(l.error());
    // The 2 stands for the line end that line removed, so empty-looking lines count towards the
    // limit too.
    headerBytes += l->size() + 2;
    if (headerBytes > limits_.MaxHeaderBytes) return Fail(ErrMultipartTooLarge);
    if (l->empty()) break;
    std::size_t colon = l->find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(Error("malformed MIME header line"));
    // The views point into buf_, and Add copies them before the next call of line can move it.
    part_->Header.Add(trim(l->substr(0, colon)), trim(l->substr(colon + 1)));
  }
  // Set only after all headers are in, so an error above leaves no body open to read.
  partDone_ = false;
  return part_.get();
}

}  // namespace vorn::platform::http
