// The HTTP client on libcurl's multi interface, so that the body is pulled by the reader: the
// write callback keeps at most one buffer of bytes and pauses the transfer until they are read.
#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/text/format.h"

namespace vorn::platform::http {

const Error ErrInvalidURL = Error::Sentinel("invalid URL", ErrorKind::Invalid);

namespace {

using Clock = std::chrono::steady_clock;

// Bytes held before the transfer is paused; the reader drains them before curl goes on.
constexpr std::size_t kBufferCap = 256 * 1024;
// Passed to curl as CURLOPT_BUFFERSIZE, the size of its receive buffer; it is separate from
// kBufferCap, which limits what waits for the reader.
constexpr std::size_t kReceiveBuffer = 128 * 1024;

// curl_global_init has to come before other curl use, and both ParseURL and Get can be the first
// to need it. call_once makes threads that arrive together wait until the one initialisation is
// over.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string quoted(std::string_view s) { return text::Sprintf("%q", s); }

// The codes that a policy may follow. 300 and 304 are left out, so they come back to the caller as
// ordinary responses even if they carry a Location.
bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Owns one curl URL handle for the length of a parse, so that each early return in ParseURL still
// frees it.
struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  // curl allocates the string it hands out, so it is copied and then released with curl_free. A
  // part that can't be had gives nullopt, which lets the caller tell "absent" from a value and
  // choose its own default.
  std::optional<std::string> get(CURLUPart part) const {
    char* p = nullptr;
    if (curl_url_get(h, part, &p, 0) != CURLUE_OK) return std::nullopt;
    std::string out(p);
    curl_free(p);
    return out;
  }
};

}  // namespace

std::string URL::HostPort() const { return Port.empty() ? Host : Host + ":" + Port; }

// User information is left out because nothing here reads HasUserInfo. Query and Fragment are
// tested for presence, not for being empty, so an empty but present query still writes its "?".
std::string URL::String() const {
  std::string out = Scheme + "://" + HostPort() + Path;
  if (Query) out += "?" + *Query;
  if (Fragment) out += "#" + *Fragment;
  return out;
}

// Checks by hand what curl would let through, then lets curl split the text. Each failure wraps
// ErrInvalidURL and quotes the input, so callers can test the kind and still read the reason.
Result<URL> ParseURL(std::string_view text) {
  auto invalid = [&](std::string_view why) {
    return Fail(Error::Wrap("parse " + quoted(text) + ": " + std::string(why), ErrInvalidURL));
  };
  // curl reads "http:///x" as the host "x"; an authority must follow the "//" at once.
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid("missing scheme or authority");
  std::string_view rest = text.substr(sep + 3);
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return invalid("missing host");
  // curl takes a C string and would stop at the first NUL, accepting only the part before it as
  // the whole URL.
  if (text.find('\0') != std::string_view::npos) return invalid("invalid character");
  globalInit();
  CurlURL u;
  std::string s(text);
  // CURLU_NON_SUPPORT_SCHEME lets a scheme unknown to curl parse, so that Get can refuse it by
  // name. CURLU_PATH_AS_IS keeps dot segments: "/a/../b" stays so and does not become "/b".
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return invalid(curl_url_strerror(rc));
  URL out;
  out.Scheme = u.get(CURLUPART_SCHEME).value_or("");
  out.HasUserInfo = u.get(CURLUPART_USER).has_value() || u.get(CURLUPART_PASSWORD).has_value() ||
                    u.get(CURLUPART_OPTIONS).has_value();
  out.Host = u.get(CURLUPART_HOST).value_or("");
  out.Port = u.get(CURLUPART_PORT).value_or("");
  out.Path = u.get(CURLUPART_PATH).value_or("/");
  out.Query = u.get(CURLUPART_QUERY);
  out.Fragment = u.get(CURLUPART_FRAGMENT);
  if (out.Host.empty()) return invalid("missing host");
  return out;
}

// Holds all that one exchange needs: curl handles, limits and the body bytes not yet read. curl
// keeps raw pointers to this object and to errbuf, so it lives on the heap and keeps its address
// when ownership moves from Get to the Response.
struct Response::Transfer {
  explicit Transfer(Context c) : ctx(std::move(c)) {}
  // Response's member Status hides the type's name here.
  using Status = platform::Status;

  Context ctx;
  std::optional<Clock::time_point> deadline;
  bool deadlineIsClients = false;  // the client's Timeout, not the context, sets the deadline
  const RedirectPolicy* policy = nullptr;

  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool attached = false;
  Context::Registration wake;

  // The current response.
  std::string url;
  http::Header header;
  bool headersDone = false;
  bool skipBody = false;  // a redirect that will be followed: its body is dropped
  bool paused = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Body bytes received but not yet read are those from pendingPos to the end. Read moves
  // pendingPos forward instead of erasing the front, and onBody empties the string once both meet.
  std::string pending;
  std::size_t pendingPos = 0;

  ~Transfer() {
    wake.reset();
    // A context that has ended may still be running the wake-up on another thread; the multi
    // handle must outlive it.
    if (ctx.done()) ctx.wait();
    // The easy handle leaves the multi handle before either is cleaned up. The lists are freed
    // last because curl uses them in place and does not copy them. Null checks cover a Get that
    // failed halfway through its setup.
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
  }

  // curl calls this once per header line. It must return the full byte count, since a different
  // one makes curl abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    // A status line starts a new header block, so what an earlier block left is dropped. With "100
    // Continue" followed by "200 OK", only the fields of the 200 remain.
    if (line.starts_with("HTTP/")) {
      t->header.Clear();
      t->headersDone = false;
      return size * n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {  // an informational answer is followed by the real one
        t->headersDone = true;
        // Decided here, before the body comes, so that onBody can drop a redirect's body. With an
        // empty policy, or without a Location, the redirect is an ordinary response and its body
        // is kept.
        t->skipBody = t->policy != nullptr && *t->policy && isRedirect(code) && t->header.Has("Location");
      }
      return size * n;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t->header.Add(line.substr(0, colon), value);
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->skipBody) return size * n;
    // The test comes before the append, so unread bytes may pass the cap by one callback's worth:
    // with 262143 unread, the next block is still taken. On a pause curl keeps the refused block
    // and delivers it again after the transfer resumes, so nothing is lost.
    if (t->pending.size() - t->pendingPos >= kBufferCap) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pendingPos == t->pending.size()) {
      t->pending.clear();
      t->pendingPos = 0;
    }
    t->pending.append(data, size * n);
    return size * n;
  }

  // A nonzero return makes curl abort, which lets a deadline or an ended context stop the transfer
  // even while curl_multi_perform is at work. transportError then puts the real reason in place of
  // curl's abort code.
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    return t->expired() ? 1 : 0;
  }

  bool expired() const { return ctx.done() || (deadline && Clock::now() >= *deadline); }

  // The context's end or the passed deadline, when one of them stopped the transfer.
  std::optional<Error> stopReason() const {
    // The context is asked first, so its own error wins when the deadline has passed as well.
    if (auto e = ctx.err()) return *e;
    if (deadline && Clock::now() >= *deadline) {
      if (deadlineIsClients) return Error("client timeout exceeded", ErrorKind::Timeout);
      return ErrDeadlineExceeded;
    }
    return std::nullopt;
  }

  // A stop by context or deadline takes precedence, since curl would report it merely as an
  // aborted callback. Otherwise the text is errbuf, or curl's general wording when errbuf is
  // empty, and the code picks the kind; a body cut short wraps ErrUnexpectedEOF.
  Error transportError(CURLcode code) const {
    if (auto e = stopReason()) return *e;
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    switch (code) {
      case CURLE_PARTIAL_FILE:
        return Error::Wrap(reason, ErrUnexpectedEOF);
      case CURLE_OPERATION_TIMEDOUT:
        return Error(reason, ErrorKind::Timeout);
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_SSL_CONNECT_ERROR:
        return Error(reason, ErrorKind::Network);
      default:
        return Error(reason);
    }
  }

  // Begins one hop on the same easy handle. All per-response state is reset first, so that neither
  // headers, body bytes nor error text of the previous hop show up in this one. The handle must be
  // detached by then, as curl refuses to add it twice.
  Status start(const std::string& target) {
    url = target;
    header.Clear();
    headersDone = skipBody = paused = finished = false;
    result = CURLE_OK;
    pending.clear();
    pendingPos = 0;
    errbuf[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    CURLMcode mc = curl_multi_add_handle(multi, easy);
    if (mc != CURLM_OK) return Fail(Error(curl_multi_strerror(mc)));
    attached = true;
    return {};
  }

  void detach() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
  }

  // Drives the transfer until `ready` holds or it finishes; fails only when the context ends,
  // the deadline passes or curl's multi handle breaks.
  template <class Pred>
  Status pump(Pred ready) {
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Fail(Error(curl_multi_strerror(mc)));
      int left = 0;
      // Completion is reported through the message queue, not by curl_multi_perform's return
      // value; a failed transfer also sets finished, with its code in result. Callers must
      // therefore look at result when pump succeeds.
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (ready() || finished) return {};
      if (auto e = stopReason()) return Fail(*e);
      auto wait = std::chrono::milliseconds(1000);
      if (deadline) {
        // Rounding up and the lower bound of 1 ms avoid a busy loop of zero waits near the
        // deadline. With 0.4 ms left it waits 1 ms, with 250.2 ms left 251 ms, and with 5 s left
        // the full 1000 ms.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(1), wait);
      }
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) return Fail(Error(curl_multi_strerror(mc)));
    }
  }
};

Response::Response(std::unique_ptr<Transfer> t) : transfer_(std::move(t)) {}
Response::~Response() = default;

// Serves buffered bytes first and runs the transfer only when there are none. Thus bytes that came
// before a failure are still delivered, and the error follows on a later call. For a non-empty
// `into`, 0 means the body ended properly.
Result<std::size_t> Response::Read(std::span<char> into) {
  Transfer& t = *transfer_;
  if (into.empty()) return 0;
  while (t.pendingPos == t.pending.size()) {
    if (t.finished) {
      if (t.result != CURLE_OK) return Fail(t.transportError(t.result));
      return 0;
    }
    if (t.paused) {
      // Cleared before the call because curl_easy_pause can run onBody at once, and that may set
      // paused again; clearing it afterwards would lose the new pause.
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may deliver the held bytes at once
      continue;
    }
    platform::Status st = t.pump([&] { return t.pendingPos < t.pending.size() || t.paused; });
    if (!st) return Fail(st.error());
  }
  std::size_t n = std::min(into.size(), t.pending.size() - t.pendingPos);
  std::memcpy(into.data(), t.pending.data() + t.pendingPos, n);
  t.pendingPos += n;
  return n;
}

// Sets up one Transfer, then runs it hop by hop until the headers of a response that is not to be
// followed are in. Body bytes that arrive with them wait in pending for Read. Each early return
// destroys the Transfer and with it the curl handles.
Result<std::unique_ptr<Response>> Client::Get(const Context& ctx, const ClientRequest& request) const {
  auto fail = [](const std::string& url, const Error& e) {
    return Fail(Error::Wrap("Get " + quoted(url) + ": " + e.message(), e));
  };
  auto first = ParseURL(request.URL);
  if (!first) return fail(request.URL, first.error());
  if (first->Scheme != "http" && first->Scheme != "https")
    return fail(request.URL, Error("unsupported protocol scheme " + quoted(first->Scheme)));
  globalInit();

  auto t = std::make_unique<Response::Transfer>(ctx);
  t->policy = &CheckRedirect;
  t->deadline = ctx.deadline();
  if (Settings.Timeout.count() > 0) {
    auto own = Clock::now() + Settings.Timeout;
    // The earlier limit wins, and the flag remembers whose it was. With 10 s left in the context
    // and a Timeout of 3 s, the client's limit holds; with 2 s left the context's stays and is
    // reported as ErrDeadlineExceeded. It is set once, so all redirects share it.
    if (!t->deadline || own < *t->deadline) {
      t->deadline = own;
      t->deadlineIsClients = true;
    }
  }
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (t->easy == nullptr || t->multi == nullptr) return fail(request.URL, Error("curl: out of memory"));
  for (const auto& [key, value] : request.Header) {
    std::string line = key + ": " + value;
    // On failure curl_slist_append returns null and leaves the old list intact, so the result is
    // checked before it replaces the pointer that the destructor frees.
    curl_slist* next = curl_slist_append(t->headers, line.c_str());
    if (next == nullptr) return fail(request.URL, Error("curl: out of memory"));
    t->headers = next;
  }
  for (const auto& entry : Settings.ConnectTo) {
    curl_slist* next = curl_slist_append(t->connectTo, entry.c_str());
    if (next == nullptr) return fail(request.URL, Error("curl: out of memory"));
    t->connectTo = next;
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // With curl's own following off, a redirect comes back as a response, and the loop below can put
  // it to CheckRedirect before anything is sent to the new address.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // The bytes as sent: no Accept-Encoding of curl's own and no decoding of a Content-Encoding.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // curl calls the progress function only when NOPROGRESS is off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Larger reads than curl's 16 KiB cut the callbacks and pauses of a large body.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
  if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (t->connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
  if (!Settings.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, Settings.CAFile.c_str());
  if (Settings.ConnectTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(Settings.ConnectTimeout.count()));
  CURLM* multi = t->multi;
  // Ends a wait in curl_multi_poll as soon as the context is done, instead of after up to a
  // second. curl_multi_wakeup may be called from another thread.
  t->wake = ctx.onDone([multi] { curl_multi_wakeup(multi); });

  std::vector<URL> via;
  URL current = *first;
  std::string target = request.URL;
  for (;;) {
    Status st = t->start(target);
    if (!st) return fail(target, st.error());
    st = t->pump([&] { return t->headersDone; });
    if (!st) return fail(target, st.error());
    if (!t->headersDone) {
      // pump succeeded without headers, so the transfer has finished. Even if curl calls that a
      // success, there is no response to return, and it is reported as CURLE_GOT_NOTHING.
      CURLcode rc = t->finished ? t->result : CURLE_GOT_NOTHING;
      return fail(target, t->transportError(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc));
    }
    if (!t->skipBody) break;
    char* next = nullptr;
    // curl gives the Location already resolved against the current URL. The string belongs to the
    // easy handle, so it is copied before the handle is used for the next hop.
    curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return fail(target, Error("failed to resolve the redirect location"));
    std::string nextURL(next);
    t->detach();
    auto location = ParseURL(nextURL);
    if (!location) return fail(nextURL, location.error());
    // The URL just answered joins the list before the policy is asked, so on the first redirect
    // `via` already holds the original request.
    via.push_back(current);
    Status allowed = CheckRedirect(*location, via);
    if (!allowed) return fail(nextURL, allowed.error());
    current = *location;
    target = nextURL;
  }

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // curl reports -1 for an unknown length, which leaves ContentLength unset; an announced length
  // of 0 is kept.
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // Header and URL are copied out before the move, after which `t` is null.
  auto header = t->header;
  std::string answered = t->url;
  auto resp = std::make_unique<Response>(std::move(t));
  resp->Status = static_cast<int>(code);
  if (length >= 0) resp->ContentLength = static_cast<std::int64_t>(length);
  resp->Header = std::move(header);
  resp->URL = std::move(answered);
  return resp;
}

}  // namespace vorn::platform::http
