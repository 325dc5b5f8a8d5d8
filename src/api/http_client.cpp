#include "api/http_client.h"

#include <curl/curl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "util/block_cache.h"
#include "util/json_canonical.h"
#include "util/json_record_reader.h"
#include "util/strings.h"

namespace zrv::api {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace urls = boost::urls;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using util::EqualFold;
using util::ErrorKind;

constexpr size_t kMaxDiscardedBody = 64u << 10;  // a redirect body read before the next hop
// A success body kept whole for the canonical test, unparsed. Unlike the parser, which stops at
// the first byte that may not follow the value, such reading does not see where the value ends;
// past this much the parser catches up and reading goes on (or stops) as it would have.
constexpr size_t kMaxDeferredText = 4u << 20;

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsRedirectStatus(int64_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "GET" -> "Get", the form error texts name a request by.
std::string MethodLabel(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// The URL as error texts show it: a password in it is masked.
std::string RedactedURL(const std::string& url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_password()) return url;
  urls::url u(*parsed);
  u.set_password("***");
  return std::string(u.buffer());
}

// "scheme://host:port" of the URL, letter case folded and the scheme's default port filled in;
// empty when the URL does not parse.
std::string OriginOf(const std::string& url) {
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return {};
  std::string origin(parsed->scheme());
  origin.append("://").append(parsed->encoded_host());
  for (char& c : origin) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string port(parsed->port());
  if (port.empty()) {
    if (parsed->scheme_id() == urls::scheme::http) port = "80";
    if (parsed->scheme_id() == urls::scheme::https) port = "443";
  }
  while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
  return origin.append(":").append(port);
}

// Erases the headers for which drop(header, bound) holds, `bound` telling whether the header is
// one of the origin's; the origin's range then covers the same headers it did.
template <class Drop>
void EraseHeaders(HttpRequest& request, Drop drop) {
  HeaderFields kept;
  size_t at = 0, count = 0;
  const size_t first = request.originHeadersAt, end = first + request.originHeaders;
  for (size_t i = 0; i < request.headers.size(); ++i) {
    const bool bound = i >= first && i < end;
    if (drop(request.headers[i], bound)) continue;
    if (i < first) ++at;
    if (bound) ++count;
    kept.push_back(std::move(request.headers[i]));
  }
  request.headers = std::move(kept);
  request.originHeadersAt = at;
  request.originHeaders = count;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' ||
        c == ';' || c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' ||
        c == '\\' || c == ']' || c == '{' || c == '}' || c == '"')
      return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  const char* p = value.data();
  const char* const end = p + value.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time while none is below a space or DEL (a bearer token is some hundreds of
  // bytes); from a block that holds one, byte by byte, where a tab passes.
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i del = _mm_set1_epi8(0x7f);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i printable = _mm_cmpeq_epi8(_mm_max_epu8(v, space), v);  // v >= ' '
    if (_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(v, del), printable)) != 0xffff) break;
  }
#endif
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Headers the transfer layer writes itself from the request; a copy in the header list would
// contradict the framing.
bool IsFramingHeader(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Trailer");
}

// A request given up because its caller was cancelled: no answer will come.
util::Error Canceled() { return util::Error(ErrorKind::kPlatformUnreachable, "context canceled"); }

// ---- Success answers in memory ----

std::atomic<size_t> answerBudget{kAnswerMemoryBudget};
std::atomic<size_t> answerMemory{0};

// The memory of one answer's JSON value (and of the stack that builds it), counted against the
// process's budget for as long as the value lives: the value shares ownership of its resource.
class BudgetResource final : public json::memory_resource {
 public:
  // `over` is set once the process's answers take more than the budget.
  explicit BudgetResource(std::shared_ptr<std::atomic<bool>> over) : over_(std::move(over)) {}

 private:
  void* do_allocate(size_t n, size_t align) override {
    const size_t now = answerMemory.fetch_add(n, std::memory_order_relaxed) + n;
    if (now > answerBudget.load(std::memory_order_relaxed)) {
      over_->store(true, std::memory_order_relaxed);
    }
    // JSON values need no more than the default alignment, and may free with another.
    (void)align;
    return ::operator new(n);
  }
  void do_deallocate(void* p, size_t n, size_t) override {
    answerMemory.fetch_sub(n, std::memory_order_relaxed);
    ::operator delete(p);
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::shared_ptr<std::atomic<bool>> over_;
};

// The memory of one whole answer's JSON value, taken in blocks (the first one inline) and given
// back all at once when the value goes: one allocation per block instead of one per key, string
// and container, and no walk over the value to free it. Blocks count against the budget as they
// are taken. Not for lists whose elements go to a sink: those are freed one element at a time.
class BudgetArena final : public json::memory_resource {
 public:
  explicit BudgetArena(std::shared_ptr<std::atomic<bool>> over) : budget_(std::move(over)) {
    answerMemory.fetch_add(sizeof(first_), std::memory_order_relaxed);
  }
  ~BudgetArena() override { answerMemory.fetch_sub(sizeof(first_), std::memory_order_relaxed); }

 private:
  void* do_allocate(size_t n, size_t align) override { return arena_.allocate(n, align); }
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  BudgetResource budget_;
  alignas(std::max_align_t) unsigned char first_[4096];
  json::monotonic_resource arena_{first_, sizeof(first_), &budget_};
};

}  // namespace
}  // namespace zrv::api

template <>
struct boost::json::is_deallocate_trivial<zrv::api::BudgetArena> : std::true_type {};

namespace zrv::api {
namespace {

// The text of an answer kept while it is parsed, counted against the budget like a value.
class CountedText {
 public:
  CountedText() = default;
  CountedText(const CountedText&) = delete;
  CountedText& operator=(const CountedText&) = delete;
  ~CountedText() { Drop(); }

  void Append(std::string_view part, std::atomic<bool>& over) {
    text_.append(part);
    const size_t now = answerMemory.fetch_add(part.size(), std::memory_order_relaxed) + part.size();
    if (now > answerBudget.load(std::memory_order_relaxed))
      over.store(true, std::memory_order_relaxed);
  }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }

  void Drop() {
    answerMemory.fetch_sub(text_.size(), std::memory_order_relaxed);
    std::string().swap(text_);
  }

  // The text, no longer counted here.
  std::string Take() {
    answerMemory.fetch_sub(text_.size(), std::memory_order_relaxed);
    return std::exchange(text_, std::string());
  }

  // Drops the text's last `n` bytes.
  void DropLast(size_t n) {
    answerMemory.fetch_sub(n, std::memory_order_relaxed);
    text_.resize(text_.size() - n);
  }

 private:
  std::string text_;
};

// Builds an answer's JSON value as the parser reads it (as Boost.JSON's own parser does), and
// refuses a container wider than any real record's. With an element sink and a top-level array,
// each element goes to the sink as soon as it is complete and is not kept. With a record sink,
// every event goes there instead and no value is built.
class AnswerHandler {
 public:
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  AnswerHandler(json::storage_ptr sp, const ElementSink* sink, util::JsonEventSink* record)
      : st(sp), sp_(std::move(sp)), sink_(sink), record_(record) {}

  json::value_stack st;

  // Whether the elements went to the sink.
  bool streamed() const { return streaming_; }

  bool on_document_begin(json::error_code&) {
    if (record_) {
      record_->Begin();
    } else {
      st.reset(sp_);
    }
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (record_) record_->ObjectBegin();
    open_.push_back({0, true});
    return true;
  }
  bool on_object_end(size_t n, json::error_code& ec) {
    if (record_) {
      record_->ObjectEnd();
    } else {
      st.push_object(n);
    }
    open_.pop_back();
    return Done(ec);
  }
  bool on_array_begin(json::error_code&) {
    if (record_) {
      record_->ArrayBegin();
    } else if (open_.empty() && sink_ && *sink_) {
      streaming_ = true;
    }
    open_.push_back({0, false});
    return true;
  }
  bool on_array_end(size_t n, json::error_code& ec) {
    open_.pop_back();
    if (record_) {
      record_->ArrayEnd();
    } else if (streaming_ && open_.empty()) {
      st.push_array(0);  // the elements are gone already
      return true;
    } else {
      st.push_array(n);
    }
    return Done(ec);
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (record_) {
      parts_.Add(s);
    } else {
      st.push_chars(s);
    }
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    if (record_) {
      record_->Key(parts_.Whole(s));
    } else {
      st.push_key(s);
    }
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    if (record_) {
      parts_.Add(s);
    } else {
      st.push_chars(s);
    }
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code& ec) {
    if (record_) {
      record_->String(parts_.Whole(s));
    } else {
      st.push_string(s);
    }
    return Done(ec);
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, json::error_code& ec) {
    if (record_) {
      record_->Int64(i);
    } else {
      st.push_int64(i);
    }
    return Done(ec);
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code& ec) {
    if (record_) {
      record_->Uint64(u);
    } else {
      st.push_uint64(u);
    }
    return Done(ec);
  }
  bool on_double(double d, json::string_view, json::error_code& ec) {
    if (record_) {
      record_->Double(d);
    } else {
      st.push_double(d);
    }
    return Done(ec);
  }
  bool on_bool(bool b, json::error_code& ec) {
    if (record_) {
      record_->Bool(b);
    } else {
      st.push_bool(b);
    }
    return Done(ec);
  }
  bool on_null(json::error_code& ec) {
    if (record_) {
      record_->Null();
    } else {
      st.push_null();
    }
    return Done(ec);
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Open {
    size_t members;
    bool object;
  };

  // A value is complete: it counts in its container, and an element of a streamed list goes.
  bool Done(json::error_code& ec) {
    if (open_.empty()) return true;
    if (streaming_ && open_.size() == 1) {
      json::value element = st.release();
      st.reset(sp_);
      (*sink_)(std::move(element));
      return true;
    }
    Open& parent = open_.back();
    if (++parent.members > kMaxAnswerWidth) {
      ec = parent.object ? json::error::object_too_large : json::error::array_too_large;
      return false;
    }
    return true;
  }

  json::storage_ptr sp_;
  const ElementSink* sink_;
  util::JsonEventSink* record_;
  util::JsonParts parts_;
  std::vector<Open> open_;  // the containers being read, outermost first
  bool streaming_ = false;
};

using AnswerParser = json::basic_parser<AnswerHandler>;

// A text the canonical test takes is one this reader would take too.
static_assert(util::kMaxCanonicalWidth <= kMaxAnswerWidth);

json::parse_options AnswerParseOptions() {
  json::parse_options options;
  options.max_depth = kMaxAnswerDepth;
  return options;
}

// ---- One exchange (one request and its answer), on the caller's loop ----

// One request's answer, and where a redirect points.
struct Hop {
  HttpResponse response;
  std::optional<std::string> location;
};

struct CurlSlist {
  curl_slist* list = nullptr;
  CurlSlist() = default;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Sets curl and its TLS library up, once, before anything of curl is used: with the first
// request, not at start, so that a process that never reaches the platform keeps none of that
// memory. curl makes and frees some hundred small blocks a transfer: they go through the
// program's block caches, when it keeps them, as its own do. (curl takes its allocation
// functions here, so no thread may be inside curl meanwhile.)
void SetUpCurl() {
  static std::once_flag ready;
  std::call_once(ready, [] {
    if (const util::CAllocator* a = util::gCAllocator) {
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, a->malloc, a->free, a->realloc, a->strdup,
                           a->calloc);
    } else {
      curl_global_init(CURL_GLOBAL_DEFAULT);
    }
  });
}

struct CurlUrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;

}  // namespace

// Per HttpClient: the settings its transfers use. Each event loop keeps the connection pool for
// them (see TransferLoop); this holds no connection.
struct HttpClient::Shared {
  CurlSlist resolve;
  // The same entries ("host:port:address[,address]..."), for plain connections.
  struct Override {
    std::string host;
    unsigned short port = 0;
    std::vector<asio::ip::address> addresses;
  };
  std::vector<Override> overrides;
  bool insecureSkipVerify = false;
  std::shared_ptr<x509_store_st> roots;
};

namespace {

class Multi;

// The head of a plain connection's request may hold this much; an answer's head too.
constexpr uint32_t kMaxPlainHead = 256u << 10;

// Reads an answer from a plain connection into its transfer: each head (interim ones too), then
// the final answer's body as it arrives. Reading stops where the transfer takes less than it is
// given.
template <class Receiver>
class PlainAnswerParser final : public beast::http::basic_parser<false> {
 public:
  PlainAnswerParser(Receiver& to, bool noBody) : to_(to) {
    header_limit(kMaxPlainHead);
    body_limit(boost::none);  // the transfer bounds what it keeps
    eager(true);
    skip(noBody);
  }

  int code() const { return code_; }
  // An interim answer (1xx, but for 101, which ends the exchange): another head follows.
  bool Interim() const { return code_ >= 100 && code_ < 200 && code_ != 101; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}

  void on_response_impl(int code, beast::string_view reason, int, beast::error_code&) override {
    code_ = code;
    // The status line after the protocol, as sent: three digits, a space, the reason.
    const char text[3] = {static_cast<char>('0' + code / 100 % 10),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10)};
    to_.BeginHead(std::string_view(text, 3), std::string_view(reason.data(), reason.size()));
  }

  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    to_.HeadField(std::string_view(name.data(), name.size()),
                  std::string_view(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code&) override { to_.EndHead(code_); }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Take(body, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  // The receiver stops reading by taking less (and says so: Transfer::stoppedEarly).
  size_t Take(beast::string_view body, beast::error_code& ec) {
    const size_t taken = to_.OnBody(body.data(), body.size());
    if (taken < body.size()) ec = asio::error::operation_aborted;
    return taken;
  }

  Receiver& to_;
  int code_ = 0;
};

// Where the plain exchanges of an http:// URL start go, and how curl would name it. Made once per
// start, and shared by the transfers made from it.
struct PlainRoute {
  std::string origin;    // "host:port"
  std::string hostName;  // without brackets
  unsigned short port = 0;
  std::string hostLine;                      // "Host: ...\r\n", as curl writes it
  std::optional<asio::ip::address> address;  // when the host is an address
};

// A TCP port number in decimal, 1 to 65535.
std::optional<unsigned short> ParsePort(std::string_view text) {
  unsigned long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number == 0 || number > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(number);
}

std::atomic<size_t> plainNameLookups{0};  // PlainNameLookups()

// One plain connection to the platform. Used by one exchange at a time, under the loop's lock.
struct PlainConnection {
  explicit PlainConnection(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  std::string origin;         // "host:port": where it goes
  beast::flat_buffer buffer;  // what was read and not parsed yet
  bool reused = false;        // an exchange before this one ended well on it
  bool wideReads = false;     // a read has filled what it was given
  asio::steady_timer::clock_type::time_point idleSince;
};

// The loop's lock, taken by a handler of the loop (a socket ready, a timer), and the outcomes of
// the transfers that ended meanwhile, handed out once the lock is released. A caller waiting on
// this loop then resumes there and then: a post would cost a trip through the loop's queue, and
// the reactor a poll of its own as it finds that queue not empty.
// Outcomes reached outside such a handler (a transfer that fails as it starts, a cancellation)
// are posted, as they may come while the caller is still starting the transfer.
class HeldOutcomes {
 public:
  using Result = std::expected<Hop, util::Error>;
  using Handler = std::move_only_function<void(Result, bool here)>;

  explicit HeldOutcomes(std::mutex& mu) : lock_(mu), outer_(current_) { current_ = this; }
  // Outcomes still held (a handler that returned early, or threw) are posted.
  ~HeldOutcomes() {
    if (!lock_.owns_lock()) return;
    try {
      Deliver(false);
    } catch (...) {
      // Out of memory while posting: the callers' handlers are dropped with the list.
    }
  }
  HeldOutcomes(const HeldOutcomes&) = delete;
  HeldOutcomes& operator=(const HeldOutcomes&) = delete;

  // Takes the outcome when a handler of this thread holds the lock this way.
  static bool Hold(Handler& complete, Result& result) {
    if (current_ == nullptr) return false;
    current_->held_.emplace_back(std::move(complete), std::move(result));
    return true;
  }

  // Releases the lock, then hands out what was held.
  void Deliver(bool here = true) {
    current_ = outer_;
    lock_.unlock();
    for (auto& [complete, result] : held_) complete(std::move(result), here);
    held_.clear();
  }

 private:
  std::unique_lock<std::mutex> lock_;
  HeldOutcomes* outer_;
  std::vector<std::pair<Handler, Result>> held_;
  static inline thread_local HeldOutcomes* current_ = nullptr;
};

struct Transfer {
  std::shared_ptr<const HttpClient::Shared> owner;
  std::string method;
  std::string url;
  CurlUrl parsedUrl;  // when set: the URL's parse, which curl then takes instead of parsing it
  std::optional<std::string> requestBody;
  CurlSlist headers;
  long timeoutMs = 0;  // 0: none

  CURL* easy = nullptr;
  std::weak_ptr<Multi> multi;  // where it runs, once started
  bool finished = false;
  char errorText[CURL_ERROR_SIZE] = {};
  // Hands the outcome to the caller, at most once. Under the loop's lock it only posts; with
  // `here`, called outside the lock on the loop's thread, it resumes a caller of this thread at
  // once.
  std::move_only_function<void(std::expected<Hop, util::Error>, bool here)> complete;

  // The answer as it arrives.
  enum class Mode { kUnknown, kDecode, kCollect, kDiscard };
  Mode mode = Mode::kUnknown;
  bool headersDone = false;
  bool stoppedEarly = false;  // the body callback ended the transfer on purpose
  int64_t status = 0;
  std::string statusText;
  std::optional<std::string> location;
  size_t maxJsonBytes = kMaxSuccessBody;
  ElementSink elements;  // called under the loop's lock, while `complete` is set
  // Where a record's answer goes as it is parsed, with its text kept in case the record does not
  // take it (the value is then built from the text).
  util::JsonEventSink* record = nullptr;
  // When set, the text is only kept as it arrives, and parsed (or handed back whole, when this
  // says it is canonical) at the end, or as soon as reading it is to stop early.
  bool (*canonical)(std::string_view) = nullptr;
  bool deferred = false;
  CountedText text;
  std::shared_ptr<std::atomic<bool>> overBudget = std::make_shared<std::atomic<bool>>(false);
  std::optional<AnswerParser> parser;
  bool parsed = false;
  std::string parseError;
  ErrorKind parseErrorKind = ErrorKind::kBadAnswer;
  size_t bodyBytes = 0;
  std::string body;

  // A plain HTTP/1.1 exchange, on a connection of the loop's own rather than curl's, when set.
  std::shared_ptr<const PlainRoute> route;
  std::string head;  // the request's line and fields, through the blank line
  std::vector<tcp::endpoint> endpoints;
  enum class Phase { kResolving, kConnecting, kSending, kReceiving };
  Phase phase = Phase::kConnecting;
  std::shared_ptr<PlainConnection> conn;
  std::shared_ptr<tcp::resolver> resolver;  // while its host name is looked up
  std::optional<PlainAnswerParser<Transfer>> answer;
  size_t nextEndpoint = 0;
  size_t written = 0;   // of head and body, on this connection
  size_t received = 0;  // of the answer, heads included
  int retries = 0;      // fresh starts after a reused connection died
  asio::steady_timer::clock_type::time_point started;
  std::optional<std::multimap<asio::steady_timer::clock_type::time_point, Transfer*>::iterator>
      deadline;

  bool IsPlain() const { return route != nullptr; }

  void ChooseMode() {
    if (status >= 200 && status <= 299) {
      mode = Mode::kDecode;
      deferred = canonical != nullptr;
      if (record) {
        parser.emplace(AnswerParseOptions(), json::storage_ptr(), &elements, record);
        return;
      }
      // A list read element by element frees each one as it goes; anything else at once.
      parser.emplace(AnswerParseOptions(),
                     elements ? json::make_shared_resource<BudgetResource>(overBudget)
                              : json::make_shared_resource<BudgetArena>(overBudget),
                     &elements, nullptr);
    } else if (IsRedirectStatus(status) && location) {
      mode = Mode::kDiscard;
    } else {
      mode = Mode::kCollect;
    }
  }

  // curl's header lines: the status line, each field, and the blank line that ends a head.
  size_t OnHeader(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      std::string_view rest = line;
      auto space = rest.find(' ');
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      BeginHead(rest);
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      EndHead(code);
    } else if (!headersDone) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) HeadField(line.substr(0, colon), line.substr(colon + 1));
    }
    return line.size();
  }

  // A new answer begins (after an interim 1xx answer, for example), with the status line's text
  // after the protocol.
  void BeginHead(std::string_view text) {
    headersDone = false;
    location.reset();
    statusText.assign(text);
  }
  void BeginHead(std::string_view code, std::string_view reason) {
    BeginHead(code);
    statusText.push_back(' ');
    statusText.append(reason);
  }

  void HeadField(std::string_view name, std::string_view value) {
    if (!location && EqualFold(name, "Location")) location.emplace(TrimHeaderSpace(value));
  }

  void EndHead(int64_t code) {
    headersDone = true;
    status = code;
  }

  // Returns how many bytes were taken; anything else ends the transfer (stoppedEarly).
  size_t OnBody(const char* data, size_t size) {
    if (mode == Mode::kUnknown) {
      if (!headersDone && easy) {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        status = code;
      }
      ChooseMode();
    }
    switch (mode) {
      case Mode::kDecode: {
        if (deferred) {
          if (bodyBytes + size <= std::min(maxJsonBytes, kMaxDeferredText)) {
            text.Append(std::string_view(data, size), *overBudget);
            if (!overBudget->load(std::memory_order_relaxed)) {
              bodyBytes += size;
              return size;
            }
            // Over budget: taken back, to go the parser's way below.
            text.DropLast(size);
            overBudget->store(false, std::memory_order_relaxed);
          }
          // Reading stops here one way or another: the parser first reads what came before, as
          // it would have along the way, and this part then goes where it would have gone.
          CatchUp();
        }
        if (parsed) {
          // Only white space may follow without being read; anything else is not read at all.
          for (size_t i = 0; i < size; ++i) {
            char c = data[i];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return Stop();
          }
          return size;
        }
        if (!parseError.empty()) return Stop();
        bodyBytes += size;
        if (bodyBytes > maxJsonBytes) {
          parseError = "response body larger than " + std::to_string(maxJsonBytes >> 20) + " MiB";
          return Stop();
        }
        if (record) text.Append(std::string_view(data, size), *overBudget);
        json::error_code ec;
        Parse(data, size, true, ec);
        if (ec) {
          parseError = ec.message();
          return Stop();
        }
        if (overBudget->load(std::memory_order_relaxed)) {
          parseError = "platform answers in memory exceed their budget";
          parseErrorKind = ErrorKind::kLimit;
          return Stop();
        }
        if (parser->done()) parsed = true;
        return size;
      }
      case Mode::kCollect: {
        size_t room = kMaxErrorBody - body.size();
        body.append(data, std::min(room, size));
        return size <= room ? size : Stop();
      }
      case Mode::kDiscard:
        bodyBytes += size;
        return bodyBytes <= kMaxDiscardedBody ? size : Stop();
      case Mode::kUnknown:
        break;
    }
    return Stop();
  }

  size_t Stop() {
    stoppedEarly = true;
    return 0;
  }

  // Ends deferred reading: the parser reads the text kept so far, in one part, as it would have
  // read its parts as they came.
  void CatchUp() {
    deferred = false;
    if (text.size() == 0) return;
    json::error_code ec;
    if (record) {
      Parse(text.data(), text.size(), true, ec);
    } else {
      // Parsing along keeps no text but the values being built: the text leaves the count
      // before they enter it, and goes once they are built.
      const std::string whole = text.Take();
      Parse(whole.data(), whole.size(), true, ec);
    }
    if (ec) {
      parseError = ec.message();
    } else if (parser->done()) {
      parsed = true;
    }
  }

  // Feeds the parser; the element sink is called only while the caller still waits.
  void Parse(const char* data, size_t size, bool more, json::error_code& ec) {
    if (elements && !complete) {
      ec = json::error::exception;  // nobody waits: any error ends the transfer
      return;
    }
    parser->write_some(more, data, size, ec);
  }

  // The value parsed, or null when the record sink took it whole (decoded).
  std::expected<json::value, util::Error> Release(bool& decoded) {
    if (!record) {
      json::value v = parser->handler().st.release();
      parser.reset();
      return v;
    }
    parser.reset();
    if (record->Taken()) {
      text.Drop();
      decoded = true;
      return json::value();
    }
    // The record does not take this answer: its value, from the text, tells the caller why.
    AnswerParser dom(AnswerParseOptions(), json::make_shared_resource<BudgetArena>(overBudget),
                     &elements, nullptr);
    json::error_code ec;
    dom.write_some(true, text.data(), text.size(), ec);
    if (!ec && !dom.done()) dom.write_some(false, nullptr, 0, ec);
    text.Drop();
    if (ec) return std::unexpected(util::Error(ErrorKind::kBadAnswer, ec.message()));
    return dom.handler().st.release();
  }

  // Whether curl's end of the transfer is a good one, and its text when not.
  bool CurlOk(CURLcode code) const {
    return code == CURLE_OK || (code == CURLE_WRITE_ERROR && stoppedEarly);
  }
  std::string_view CurlFault(CURLcode code) const {
    return errorText[0] ? std::string_view(errorText) : curl_easy_strerror(code);
  }

  // The outcome once the transfer is done: `ok`, or the transport's `fault`.
  std::expected<Hop, util::Error> Outcome(bool ok, std::string_view fault) {
    auto transportError = [&] {
      return util::Error(ErrorKind::kPlatformUnreachable, std::string(fault));
    };
    if (!ok && !headersDone) return std::unexpected(transportError());
    if (mode == Mode::kUnknown) {
      if (!headersDone && easy) {
        long c = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &c);
        status = c;
      }
      ChooseMode();
    }
    Hop hop;
    hop.location = std::move(location);
    hop.response.status = status;
    hop.response.statusText = std::move(statusText);
    auto undecodable = [](std::string why) {
      return std::unexpected(util::Error(ErrorKind::kBadAnswer, std::move(why)));
    };
    switch (mode) {
      case Mode::kDecode:
        if (deferred) {
          if (canonical(std::string_view(text.data(), text.size()))) {
            // Already what writing its record gives: handed back as it came, unparsed.
            hop.response.canonicalJson = text.Take();
            hop.response.json = json::value();
            parser.reset();
            return hop;
          }
          CatchUp();
        }
        hop.response.streamed = parser->handler().streamed();
        if (parsed) {
          hop.response.json = Release(hop.response.decoded);
        } else if (!parseError.empty()) {
          hop.response.json = std::unexpected(util::Error(parseErrorKind, std::move(parseError)));
        } else if (!ok) {
          // The answer arrived but its body broke off: the transfer's fault, not the text's.
          hop.response.json = std::unexpected(transportError());
        } else {
          json::error_code ec;
          Parse(nullptr, 0, false, ec);
          if (ec) {
            hop.response.json = undecodable(ec.message());
          } else {
            hop.response.json = Release(hop.response.decoded);
          }
        }
        break;
      case Mode::kCollect:
        // A read fault on an error answer is ignored; what arrived is the body.
        hop.response.body = std::move(body);
        break;
      default:
        break;
    }
    return hop;
  }
};

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->OnHeader(std::string_view(data, size * n));
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->OnBody(data, size * n);
}

CURLcode InstallRoots(CURL*, void* sslContext, void* roots) {
  auto* store = static_cast<X509_STORE*>(roots);
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);
  return CURLE_OK;
}

// One socket curl asked the loop to watch. curl owns the descriptor: it is released, never
// closed, here.
struct Socket {
  explicit Socket(const asio::any_io_executor& ex) : descriptor(ex) {}
  ~Socket() { Forget(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void Forget() {
    gone = true;
    if (descriptor.is_open()) descriptor.release();  // cancels the waits
  }

  asio::posix::stream_descriptor descriptor;
  int want = 0;                           // CURL_POLL_IN / CURL_POLL_OUT
  bool reading = false, writing = false;  // a wait is pending
  bool gone = false;
};

// The transfers of one client's settings on one event loop, and their connection pools: curl's
// multi handle with its own, and the plain exchanges with theirs. Everything but the constructor
// runs under the loop's lock.
class Multi final : public std::enable_shared_from_this<Multi> {
 public:
  using Handler = HeldOutcomes::Handler;
  using Clock = asio::steady_timer::clock_type;

  Multi(std::mutex& mu, asio::any_io_executor ex, std::weak_ptr<const HttpClient::Shared> owner)
      : mu_(mu), ex_(std::move(ex)), owner_(std::move(owner)), timer_(ex_), plainTimer_(ex_) {}
  ~Multi() {
    std::vector<Handler> dropped;
    Close(dropped);
  }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  bool Init() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    return true;
  }

  // The client these transfers are for is gone (and so no transfer is left).
  bool Orphaned() const { return owner_.expired(); }

  void Add(std::shared_ptr<Transfer> t) {
    t->multi = weak_from_this();
    if (t->IsPlain()) {
      StartPlain(std::move(t));
      return;
    }
    bool fresh = false;
    t->easy = TakeEasy(fresh);
    if (!t->easy) {
      Complete(*t, std::unexpected(util::Error(ErrorKind::kInternal, "out of memory")));
      return;
    }
    if (auto set = Setup(*t, fresh); !set) {
      // Not kept for reuse: its options may be half set.
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
      Complete(*t, std::unexpected(std::move(set.error())));
      return;
    }
    CURL* easy = t->easy;
    active_.emplace(easy, std::move(t));
    // A transfer alone on its loop starts at once: curl asks to run right after it is added, and
    // that run happens here instead of after a trip through the loop's queue. With others under
    // way, the run stays queued, and one run then starts every transfer added meanwhile.
    startAtOnce_ = active_.size() == 1;
    const CURLMcode mc = curl_multi_add_handle(multi_, easy);
    startAtOnce_ = false;
    if (mc != CURLM_OK) {
      auto it = active_.find(easy);
      auto failed = std::move(it->second);
      active_.erase(it);
      Complete(*failed,
               std::unexpected(util::Error(ErrorKind::kInternal, curl_multi_strerror(mc))));
    }
    if (runNow_) {
      runNow_ = false;
      Act(CURL_SOCKET_TIMEOUT, 0);
    }
  }

  // Ends the transfer with `result`: its easy handle goes back to the loop's spares, its caller
  // gets the outcome (posted to the caller's executor).
  void Complete(Transfer& t, std::expected<Hop, util::Error> result) {
    t.finished = true;
    std::shared_ptr<Transfer> keep;
    if (t.IsPlain()) {
      if (auto it = plainActive_.find(&t); it != plainActive_.end()) {
        keep = std::move(it->second);
        plainActive_.erase(it);
      }
      if (t.deadline) {
        deadlines_.erase(*t.deadline);
        // With no time limit left to watch, the wait stays (see ArmPlainTimer), unless it would
        // hold up a loop that has nothing else to do.
        if (deadlines_.empty() && !ex_.target<asio::io_context::executor_type>()) {
          StopPlainTimer();
        }
      }
      ReleasePlain(t);
    }
    if (t.easy) {
      auto it = active_.find(t.easy);
      if (it != active_.end()) {
        keep = std::move(it->second);
        active_.erase(it);
        curl_multi_remove_handle(multi_, t.easy);
      }
      GiveBack(t.easy);
      t.easy = nullptr;
    }
    if (t.complete) {
      Handler complete = std::move(t.complete);
      t.complete = nullptr;
      if (!HeldOutcomes::Hold(complete, result)) complete(std::move(result), false);
    }
  }

  // Ends everything without an outcome: the callers' handlers go to `dropped`, to be destroyed
  // once the lock is released. The multi handle is unusable afterwards.
  void Close(std::vector<Handler>& dropped) {
    if (closed_) return;
    closed_ = true;
    for (auto& [easy, t] : active_) {
      t->finished = true;
      if (t->complete) dropped.push_back(std::move(t->complete));
      t->complete = nullptr;
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      t->easy = nullptr;
    }
    active_.clear();
    for (auto& [raw, t] : plainActive_) {
      t->finished = true;
      if (t->complete) dropped.push_back(std::move(t->complete));
      t->complete = nullptr;
      ReleasePlain(*t);
    }
    plainActive_.clear();
    lookedUp_.clear();
    deadlines_.clear();
    StopPlainTimer();
    for (auto& conn : idle_) CloseConnection(*conn);
    idle_.clear();
    // Released before curl closes the descriptors, so that no later number is unwatched.
    for (auto& [fd, socket] : sockets_) socket->Forget();
    sockets_.clear();
    ++timerGeneration_;
    ++waitGeneration_;
    deadline_.reset();
    timer_.cancel();
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    spare_.clear();
  }

 private:
  // Easy handles kept for reuse: as many as the pool keeps connections.
  static constexpr size_t kMaxSpareHandles = kMaxIdleConnections;

  // A spare handle, or a new one (`fresh`). A spare keeps the options its last transfer set:
  // those that are the same for every transfer of this multi handle are set once, and Setup sets
  // every other one for each transfer, which costs less than clearing them all and setting all
  // again.
  CURL* TakeEasy(bool& fresh) {
    fresh = spare_.empty();
    if (fresh) return curl_easy_init();
    CURL* easy = spare_.back();
    spare_.pop_back();
    return easy;
  }

  void GiveBack(CURL* easy) {
    if (spare_.size() < kMaxSpareHandles && !closed_) {
      spare_.push_back(easy);
    } else {
      curl_easy_cleanup(easy);
    }
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    return static_cast<Multi*>(self)->Watch(fd, what);
  }

  static int OnTimer(CURLM*, long ms, void* self) {
    static_cast<Multi*>(self)->SetTimer(ms);
    return 0;
  }

  // curl opens and closes its connections' sockets through these, so that a connection's socket
  // can stay watched by the loop between its transfers: curl lets go of the socket after each
  // transfer and takes it up again for the next, and a new registration each time costs three
  // system calls. A socket is let go of for good before curl closes it, so that the number it had
  // is never taken for the new socket that gets it next.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD && purpose == CURLSOCKTYPE_IPCXN) {
      static_cast<Multi*>(self)->connections_.insert(fd);
    }
    return fd;
  }

  static int OnCloseSocket(void* self, curl_socket_t fd) {
    static_cast<Multi*>(self)->Closing(fd);
    return ::close(fd);
  }

  void Closing(curl_socket_t fd) {
    connections_.erase(fd);
    if (auto it = sockets_.find(fd); it != sockets_.end()) {
      it->second->Forget();
      sockets_.erase(it);
    }
  }

  int Watch(curl_socket_t fd, int what) {
    auto it = sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == sockets_.end()) return 0;
      if (connections_.contains(fd)) {
        // Idle: no wait stays pending (a loop with one would never run out of work).
        Socket& socket = *it->second;
        socket.want = 0;
        boost::system::error_code ignored;
        if (socket.reading || socket.writing) socket.descriptor.cancel(ignored);
        return 0;
      }
      it->second->Forget();
      sockets_.erase(it);
      return 0;
    }
    if (closed_) return -1;
    if (it == sockets_.end()) {
      auto socket = std::make_shared<Socket>(ex_);
      boost::system::error_code ec;
      socket->descriptor.assign(fd, ec);
      if (ec) return -1;
      it = sockets_.emplace(fd, std::move(socket)).first;
    }
    it->second->want = what;
    Arm(it->second);
    return 0;
  }

  // Waits for what curl wants of the socket and has no wait for yet.
  void Arm(const std::shared_ptr<Socket>& socket) {
    using asio::posix::descriptor_base;
    if ((socket->want & CURL_POLL_IN) && !socket->reading) {
      socket->reading = true;
      socket->descriptor.async_wait(
          descriptor_base::wait_read,
          [self = weak_from_this(), socket](const boost::system::error_code& ec) {
            if (auto m = self.lock()) m->OnReady(socket, CURL_CSELECT_IN, ec);
          });
    }
    if ((socket->want & CURL_POLL_OUT) && !socket->writing) {
      socket->writing = true;
      socket->descriptor.async_wait(
          descriptor_base::wait_write,
          [self = weak_from_this(), socket](const boost::system::error_code& ec) {
            if (auto m = self.lock()) m->OnReady(socket, CURL_CSELECT_OUT, ec);
          });
    }
  }

  void OnReady(const std::shared_ptr<Socket>& socket, int event,
               const boost::system::error_code& ec) {
    HeldOutcomes held(mu_);
    (event == CURL_CSELECT_IN ? socket->reading : socket->writing) = false;
    if (closed_ || socket->gone) return;
    if (ec == asio::error::operation_aborted) {
      // Cancelled as the socket went idle; curl may have taken it up again since.
      Arm(socket);
      return;
    }
    if (ec) event |= CURL_CSELECT_ERR;
    const int fd = socket->descriptor.native_handle();
    // An event curl no longer waits for is not passed on; the next wait is set by curl's wish.
    if ((event & CURL_CSELECT_IN) && !(socket->want & CURL_POLL_IN)) event &= ~CURL_CSELECT_IN;
    if ((event & CURL_CSELECT_OUT) && !(socket->want & CURL_POLL_OUT)) event &= ~CURL_CSELECT_OUT;
    if (event != 0) Act(fd, event);
    if (!socket->gone && !closed_) Arm(socket);
    held.Deliver();
  }

  // curl's wish for when it next acts on its own: -1 never, 0 at once, else in `ms`. The loop
  // timer is not moved for every wish: a wait set for an earlier time stays, and when it fires
  // it waits on for the wish of that moment. curl moves its wish later as transfers end, and
  // re-arming the timer each time costs a system call.
  void SetTimer(long ms) {
    const uint64_t generation = ++timerGeneration_;  // a run-now posted before is void
    deadline_.reset();
    if (ms < 0) return;
    if (ms == 0) {
      // curl wants to run at once, but not from inside its own call.
      if (startAtOnce_) {
        runNow_ = true;  // Add runs it once curl_multi_add_handle returns
        return;
      }
      asio::post(ex_, [self = weak_from_this(), generation] {
        auto m = self.lock();
        if (!m) return;
        HeldOutcomes held(m->mu_);
        if (m->closed_ || generation != m->timerGeneration_) return;
        m->Act(CURL_SOCKET_TIMEOUT, 0);
        held.Deliver();
      });
      return;
    }
    deadline_ = Clock::now() + std::chrono::milliseconds(ms);
    if (!waiting_ || armedFor_ > *deadline_) WaitUntil(*deadline_);
  }

  void WaitUntil(Clock::time_point at) {
    const uint64_t wait = ++waitGeneration_;  // a wait cancelled by this one ends as stale
    waiting_ = true;
    armedFor_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = weak_from_this(), wait](const boost::system::error_code& ec) {
      auto m = self.lock();
      if (!m) return;
      HeldOutcomes held(m->mu_);
      if (m->closed_ || wait != m->waitGeneration_) return;
      m->waiting_ = false;
      if (ec || !m->deadline_) return;
      if (Clock::now() < *m->deadline_) {
        m->WaitUntil(*m->deadline_);  // the wish moved later meanwhile
        return;
      }
      m->deadline_.reset();
      m->Act(CURL_SOCKET_TIMEOUT, 0);
      held.Deliver();
    });
  }

  // Lets curl act on the socket (or on its timer) and hands out the transfers that ended.
  void Act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      const CURLcode code = msg->data.result;  // `msg` is gone once the handle is removed
      std::shared_ptr<Transfer> t = it->second;
      const bool ok = t->CurlOk(code);
      Complete(*t, t->Outcome(ok, ok ? std::string_view() : t->CurlFault(code)));
    }
  }

  // ---- Plain exchanges: HTTP/1.1 on connections of the loop's own ----
  // Each step runs under the loop's lock: started by Add, or by a handler of the loop's that
  // takes the lock (Plain). A connection carries one exchange at a time; the pool keeps idle
  // ones, newest last, up to kMaxIdleConnections, each for up to kMaxIdleConnectionAge.

  using ErrorCode = boost::system::error_code;

  // A handler for an operation of a plain exchange: `step` runs under the loop's lock, unless
  // the exchange ended, or moved to another connection, meanwhile.
  template <class... Args>
  auto Plain(const std::shared_ptr<Transfer>& t,
             void (Multi::*step)(const std::shared_ptr<Transfer>&, const ErrorCode&, Args...)) {
    return [self = weak_from_this(), t, conn = t->conn, step](const ErrorCode& ec, Args... args) {
      auto m = self.lock();
      if (!m) return;
      HeldOutcomes held(m->mu_);
      if (m->closed_ || t->finished || t->conn != conn) return;
      (m.get()->*step)(t, ec, args...);
      held.Deliver();
    };
  }

  void StartPlain(std::shared_ptr<Transfer> t) {
    t->started = Clock::now();
    plainActive_.emplace(t.get(), t);
    if (t->timeoutMs > 0) {
      const Clock::time_point at = t->started + std::chrono::milliseconds(t->timeoutMs);
      t->deadline = deadlines_.emplace(at, t.get());
      if (!plainTimerSet_ || at < plainTimerAt_) ArmPlainTimer(at);
    }
    NextConnection(t);
  }

  // An idle connection to the exchange's origin, or a new one.
  void NextConnection(const std::shared_ptr<Transfer>& t) {
    t->answer.reset();
    if (auto conn = TakeIdle(t->route->origin)) {
      t->conn = std::move(conn);
      Send(t);
      return;
    }
    t->conn = std::make_shared<PlainConnection>(ex_);
    t->conn->origin = t->route->origin;
    t->nextEndpoint = 0;
    if (t->endpoints.empty()) {
      LookUp(t);
      return;
    }
    Connect(t);
  }

  // The addresses of the exchange's host name: from the loop's cache while it is fresh, as long
  // as curl keeps its own, else looked up (on the resolver's thread of the loop's context).
  void LookUp(const std::shared_ptr<Transfer>& t) {
    const Clock::time_point now = Clock::now();
    if (auto it = lookedUp_.find(t->route->origin); it != lookedUp_.end()) {
      if (now < it->second.until) {
        t->endpoints = it->second.endpoints;
        Connect(t);
        return;
      }
      lookedUp_.erase(it);
    }
    t->phase = Transfer::Phase::kResolving;
    plainNameLookups.fetch_add(1, std::memory_order_relaxed);
    t->resolver = std::make_shared<tcp::resolver>(ex_);
    // The first lookup of a context starts its resolver's thread, which takes this thread's
    // signal mask: it is to take no signal.
    sigset_t all, mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask);
    t->resolver->async_resolve(t->route->hostName, std::to_string(t->route->port),
                               tcp::resolver::numeric_service, Plain(t, &Multi::LookedUp));
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  }

  void LookedUp(const std::shared_ptr<Transfer>& t, const ErrorCode& ec,
                tcp::resolver::results_type results) {
    t->resolver.reset();
    for (const auto& entry : results) t->endpoints.push_back(entry.endpoint());
    if (ec || t->endpoints.empty()) {
      FailPlain(t, "Could not resolve host: " + t->route->hostName);
      return;
    }
    // Bounded as curl's cache is: entries past their time go as others are added.
    constexpr auto kLookupLife = std::chrono::seconds(60);
    constexpr size_t kMaxLookups = 64;
    const Clock::time_point now = Clock::now();
    if (lookedUp_.size() >= kMaxLookups) {
      std::erase_if(lookedUp_, [&](const auto& entry) { return entry.second.until <= now; });
      if (lookedUp_.size() >= kMaxLookups) lookedUp_.erase(lookedUp_.begin());
    }
    lookedUp_[t->route->origin] = {t->endpoints, now + kLookupLife};
    Connect(t);
  }

  std::shared_ptr<PlainConnection> TakeIdle(const std::string& origin) {
    // Those idle too long go first; they are the oldest.
    const Clock::time_point now = Clock::now();
    size_t stale = 0;
    while (stale < idle_.size() &&
           now - idle_[stale]->idleSince >= std::chrono::seconds(kMaxIdleConnectionAge)) {
      CloseConnection(*idle_[stale++]);
    }
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(stale));
    for (size_t i = idle_.size(); i-- > 0;) {
      if (idle_[i]->origin != origin) continue;
      std::shared_ptr<PlainConnection> conn = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      return conn;
    }
    return nullptr;
  }

  void KeepIdle(std::shared_ptr<PlainConnection> conn) {
    if (closed_) {
      CloseConnection(*conn);
      return;
    }
    if (idle_.size() >= static_cast<size_t>(kMaxIdleConnections)) {
      CloseConnection(*idle_.front());
      idle_.erase(idle_.begin());
    }
    conn->idleSince = Clock::now();
    idle_.push_back(std::move(conn));
  }

  // What an ended plain exchange still holds: a connection it did not hand back (a pending
  // operation on it ends, doing nothing), a lookup, its place among the deadlines (already gone
  // from them).
  static void ReleasePlain(Transfer& t) {
    if (t.conn) CloseConnection(*t.conn);
    t.conn.reset();
    if (t.resolver) t.resolver->cancel();
    t.resolver.reset();
    t.deadline.reset();
  }

  void StopPlainTimer() {
    if (!plainTimerSet_) return;
    ++plainTimerGeneration_;  // a wait that completes anyway is void
    plainTimerSet_ = false;
    plainTimer_.cancel();
  }

  static void CloseConnection(PlainConnection& conn) {
    ErrorCode ignored;
    conn.socket.close(ignored);  // a pending operation ends as aborted
  }

  void Connect(const std::shared_ptr<Transfer>& t) {
    t->phase = Transfer::Phase::kConnecting;
    PlainConnection& conn = *t->conn;
    const tcp::endpoint& to = t->endpoints[t->nextEndpoint];
    ErrorCode ec;
    conn.socket.close(ec);  // an address tried before
    conn.socket.open(to.protocol(), ec);
    if (!ec) conn.socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
      Connected(t, ec);
      return;
    }
    conn.socket.async_connect(to, Plain(t, &Multi::Connected));
  }

  void Connected(const std::shared_ptr<Transfer>& t, const ErrorCode& ec) {
    if (!ec) {
      Send(t);
      return;
    }
    if (++t->nextEndpoint < t->endpoints.size()) {
      Connect(t);
      return;
    }
    FailPlain(t, "Failed to connect to " + t->route->hostName + " port " +
                     std::to_string(t->route->port) + " after " + std::to_string(ElapsedMs(*t)) +
                     " ms: Couldn't connect to server");
  }

  void Send(const std::shared_ptr<Transfer>& t) {
    t->phase = Transfer::Phase::kSending;
    t->written = 0;
    t->received = 0;
    WriteMore(t);
  }

  void WriteMore(const std::shared_ptr<Transfer>& t) {
    const std::string_view head = t->head;
    const std::string_view body = t->requestBody ? std::string_view(*t->requestBody) : "";
    std::array<asio::const_buffer, 2> parts;
    if (t->written < head.size()) {
      parts = {asio::buffer(head.substr(t->written)), asio::buffer(body)};
    } else {
      parts = {asio::buffer(body.substr(t->written - head.size())), asio::const_buffer()};
    }
    t->conn->socket.async_write_some(parts, Plain(t, &Multi::Wrote));
  }

  void Wrote(const std::shared_ptr<Transfer>& t, const ErrorCode& ec, size_t n) {
    if (ec) {
      Died(t, "Send failure: " + ec.message());
      return;
    }
    t->written += n;
    if (t->written < t->head.size() + (t->requestBody ? t->requestBody->size() : 0)) {
      WriteMore(t);
      return;
    }
    t->phase = Transfer::Phase::kReceiving;
    NewAnswer(*t);
    Receive(t);
  }

  // A parser for the next head of the answer (an answer to HEAD has no body).
  static void NewAnswer(Transfer& t) { t.answer.emplace(t, t.method == "HEAD"); }

  void Receive(const std::shared_ptr<Transfer>& t) {
    PlainConnection& conn = *t->conn;
    // Most answers are small: a connection reads wider once a read has filled what it was given.
    const size_t want = conn.wideReads ? 16u << 10 : 4u << 10;
    conn.socket.async_read_some(conn.buffer.prepare(want), Plain(t, &Multi::Received));
  }

  void Received(const std::shared_ptr<Transfer>& t, const ErrorCode& ec, size_t n) {
    PlainConnection& conn = *t->conn;
    if (n > 0) {
      if (n >= (4u << 10)) conn.wideReads = true;
      conn.buffer.commit(n);
      t->received += n;
    }
    if (ec == asio::error::eof) {
      Ended(t);
      return;
    }
    if (ec) {
      Died(t, "Recv failure: " + ec.message());
      return;
    }
    Parse(t);
  }

  // Parses what the connection's buffer holds, and reads on while the answer needs more.
  void Parse(const std::shared_ptr<Transfer>& t) {
    PlainConnection& conn = *t->conn;
    for (;;) {
      auto& answer = *t->answer;
      if (conn.buffer.size() == 0) {
        Receive(t);
        return;
      }
      beast::error_code ec;
      const size_t used = answer.put(conn.buffer.data(), ec);
      conn.buffer.consume(used);
      if (ec == beast::http::error::need_more || (!ec && used == 0 && !answer.is_done())) {
        Receive(t);
        return;
      }
      if (ec) {
        if (t->stoppedEarly) {
          FinishPlain(t, false);
        } else {
          FailPlain(t, PlainParseFault(ec));
        }
        return;
      }
      if (!answer.is_done()) continue;
      if (answer.Interim()) {
        NewAnswer(*t);
        continue;
      }
      FinishPlain(t, answer.keep_alive() && conn.buffer.size() == 0 && answer.code() != 101);
      return;
    }
  }

  // The platform closed the connection.
  void Ended(const std::shared_ptr<Transfer>& t) {
    if (t->received == 0) {
      Died(t, "Empty reply from server");
      return;
    }
    auto& answer = *t->answer;
    if (!answer.got_some()) {
      // After interim answers, the final one never came.
      FailPlain(t, "Empty reply from server");
      return;
    }
    beast::error_code ec;
    answer.put_eof(ec);
    if (!ec) {
      FinishPlain(t, false);  // a body that ends with the connection
      return;
    }
    if (!answer.is_header_done()) {
      FailPlain(t, "Weird server reply");
    } else if (auto left = answer.content_length_remaining(); left && !answer.chunked()) {
      FailPlain(t, "transfer closed with " + std::to_string(*left) + " bytes remaining to read");
    } else {
      FailPlain(t, "transfer closed with outstanding read data remaining");
    }
  }

  static std::string PlainParseFault(const beast::error_code& ec) {
    using beast::http::error;
    if (ec == error::bad_chunk || ec == error::bad_chunk_extension) {
      return "Illegal or missing hexadecimal sequence in chunked-encoding";
    }
    if (ec == error::bad_version) return "Unsupported HTTP version in response";
    if (ec == error::bad_status) return "Unsupported response code in HTTP response";
    if (ec == error::header_limit) return "Too large response headers";
    return "Weird server reply";
  }

  // The connection failed before the answer was whole. A connection that served an exchange
  // before may have been closed by the platform while it was idle: with nothing of the answer
  // read, the request goes again on another one.
  void Died(const std::shared_ptr<Transfer>& t, std::string fault) {
    constexpr int kMaxRetries = 5;
    if (!t->conn->reused || t->received != 0) {
      FailPlain(t, std::move(fault));
      return;
    }
    if (t->retries >= kMaxRetries) {
      FailPlain(
          t, "Connection died, tried " + std::to_string(kMaxRetries) + " times before giving up");
      return;
    }
    ++t->retries;
    CloseConnection(*t->conn);
    NextConnection(t);
  }

  void FailPlain(const std::shared_ptr<Transfer>& t, std::string fault) {
    Complete(*t, t->Outcome(false, fault));
  }

  // The exchange is over with an answer: its connection goes back to the pool when `reusable`.
  void FinishPlain(const std::shared_ptr<Transfer>& t, bool reusable) {
    std::shared_ptr<PlainConnection> conn = std::move(t->conn);
    if (reusable) {
      conn->reused = true;
      KeepIdle(std::move(conn));
    } else {
      CloseConnection(*conn);
    }
    Complete(*t, t->Outcome(true, {}));
  }

  static long ElapsedMs(const Transfer& t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.started).count());
  }

  // The time limit of each exchange that has one: one loop timer, set for the earliest. It is
  // not moved when that exchange ends, whether others are under way or not; it fires, ends those
  // past their time, and is set again for the next.
  // On an io_context the wait does not count as the loop's work (as an unreferenced handle in
  // other event loops): an exchange under way holds its loop already, through its caller's work
  // guard, and a loop with nothing else to do still ends. So the timer can stay set after the
  // last exchange, and the next one usually finds it set for an earlier time: at one client,
  // setting and cancelling it cost two timerfd_settime calls and a handler per call.
  void ArmPlainTimer(Clock::time_point at) {
    const uint64_t generation = ++plainTimerGeneration_;
    plainTimerSet_ = true;
    plainTimerAt_ = at;
    auto* io = ex_.target<asio::io_context::executor_type>();
    plainTimer_.expires_at(at);
    plainTimer_.async_wait([self = weak_from_this(), generation,
                            io = io ? std::optional(*io) : std::nullopt](const ErrorCode&) {
      // Counted again, as the loop counts this handler's end as work done.
      if (io) io->on_work_started();
      auto m = self.lock();
      if (!m) return;
      HeldOutcomes held(m->mu_);
      if (m->closed_ || generation != m->plainTimerGeneration_) return;
      m->plainTimerSet_ = false;
      m->Expire();
      held.Deliver();
    });
    if (io) io->on_work_finished();
  }

  void Expire() {
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      Transfer& t = *deadlines_.begin()->second;
      std::shared_ptr<Transfer> keep = plainActive_.at(&t);
      const long ms = ElapsedMs(t);
      std::string fault;
      if (t.phase == Transfer::Phase::kResolving) {
        fault = "Resolving timed out after " + std::to_string(ms) + " milliseconds";
      } else if (t.phase == Transfer::Phase::kConnecting) {
        fault = "Connection timed out after " + std::to_string(ms) + " milliseconds";
      } else {
        fault = "Operation timed out after " + std::to_string(ms) + " milliseconds with " +
                std::to_string(t.bodyBytes);
        if (t.answer && t.answer->is_header_done() && !t.answer->chunked()) {
          if (auto length = t.answer->content_length()) {
            fault += " out of " + std::to_string(*length);
          }
        }
        fault += " bytes received";
      }
      FailPlain(keep, std::move(fault));
    }
    if (!deadlines_.empty() && (!plainTimerSet_ || deadlines_.begin()->first < plainTimerAt_)) {
      ArmPlainTimer(deadlines_.begin()->first);
    }
  }

  // Sets the transfer's options on its easy handle; on a `fresh` one, first those that every
  // transfer of this multi handle shares.
  std::expected<void, util::Error> Setup(Transfer& t, bool fresh) {
    CURL* e = t.easy;
    const HttpClient::Shared& s = *t.owner;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) {
      ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK;
    };
    if (fresh) {
      set(CURLOPT_PROTOCOLS_STR, "http,https");
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      set(CURLOPT_PROXY, "");
      // No host is exempt from a proxy that is never used; set, it spares libcurl reading the
      // environment's no_proxy on every transfer.
      set(CURLOPT_NOPROXY, "");
      set(CURLOPT_NOSIGNAL, 1L);
      set(CURLOPT_PATH_AS_IS, 1L);
      set(CURLOPT_MAXAGE_CONN, kMaxIdleConnectionAge);
      set(CURLOPT_HEADERFUNCTION, &HeaderCallback);
      set(CURLOPT_WRITEFUNCTION, &WriteCallback);
      set(CURLOPT_OPENSOCKETFUNCTION, &Multi::OnOpenSocket);
      set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
      set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::OnCloseSocket);
      set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
      if (s.insecureSkipVerify) {
        set(CURLOPT_SSL_VERIFYPEER, 0L);
        set(CURLOPT_SSL_VERIFYHOST, 0L);
      } else if (s.roots) {
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_SSL_CTX_FUNCTION, &InstallRoots);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(s.roots.get()));
      }
    }
    // The URL as text is set either way: given a parse too, curl does not write the parse out
    // as text again.
    set(CURLOPT_URL, t.url.c_str());
    set(CURLOPT_CURLU, t.parsedUrl.get());
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.errorText);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HTTPHEADER, t.headers.list);
    // Taken into the multi handle's name cache as each transfer starts.
    if (s.resolve.list) set(CURLOPT_RESOLVE, s.resolve.list);
    set(CURLOPT_TIMEOUT_MS, t.timeoutMs > 0 ? t.timeoutMs : 0L);
    // The method, from a plain GET with no body: what the handle's last transfer set goes. (A
    // null body first, as setting one makes the request a POST until HTTPGET undoes it.)
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (t.method == "GET" && !t.requestBody) {
      // As set.
    } else if (t.method == "HEAD" && !t.requestBody) {
      set(CURLOPT_NOBODY, 1L);
    } else {
      if (t.method != "POST") set(CURLOPT_CUSTOMREQUEST, t.method.c_str());
      if (t.requestBody || t.method == "POST") {
        set(CURLOPT_POSTFIELDSIZE_LARGE,
            static_cast<curl_off_t>(t.requestBody ? t.requestBody->size() : 0));
        set(CURLOPT_POSTFIELDS, t.requestBody ? t.requestBody->data() : "");
      }
    }
    if (!ok) {
      return std::unexpected(util::Error(ErrorKind::kInternal, "configuring the transfer failed"));
    }
    return {};
  }

  std::mutex& mu_;
  asio::any_io_executor ex_;
  std::weak_ptr<const HttpClient::Shared> owner_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  uint64_t timerGeneration_ = 0;               // of curl's wishes
  std::optional<Clock::time_point> deadline_;  // curl's wish, when it has one
  bool startAtOnce_ = false;     // inside curl_multi_add_handle, for a transfer alone on the loop
  bool runNow_ = false;          // curl asked to run at once meanwhile
  uint64_t waitGeneration_ = 0;  // of the loop timer's waits
  bool waiting_ = false;         // the loop timer is set, for armedFor_
  Clock::time_point armedFor_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_set<curl_socket_t> connections_;  // sockets curl opened for connections
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  // Plain exchanges.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> plainActive_;
  std::vector<std::shared_ptr<PlainConnection>> idle_;  // oldest first
  struct Lookup {
    std::vector<tcp::endpoint> endpoints;
    Clock::time_point until;
  };
  std::unordered_map<std::string, Lookup> lookedUp_;  // by "host:port"
  std::multimap<Clock::time_point, Transfer*> deadlines_;
  asio::steady_timer plainTimer_;
  uint64_t plainTimerGeneration_ = 0;
  bool plainTimerSet_ = false;
  Clock::time_point plainTimerAt_;
  std::vector<CURL*> spare_;
  bool closed_ = false;
};

// The transfers of one event loop. Plain exchanges and libcurl's multi interface both run on the
// loop itself: their sockets are watched by the loop's reactor and their timers are loop timers,
// so a request crosses no thread. Each client's settings have their own Multi (so their own
// connection pools) in each loop. One lock covers every transfer step and every curl call of the
// loop, for loops run by several threads.
// When the loop's context shuts down, transfers still in flight end with it: their callers'
// handlers are destroyed as the context destroys its own, and no outcome is posted later.
class TransferLoop final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TransferLoop(asio::execution_context& context) : service(context) {}

  // The loop of the executor's context. The first call makes it, after the reactor and the
  // timer service, so that those shut down after it: closing the transfers still releases
  // descriptors and cancels timers.
  static TransferLoop& Of(const asio::any_io_executor& ex) {
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    if (!asio::has_service<TransferLoop>(context)) {
      asio::posix::stream_descriptor descriptor(ex);
      asio::steady_timer timer(ex);
    }
    return asio::use_service<TransferLoop>(context);
  }

  void Start(std::shared_ptr<Transfer> t, const asio::any_io_executor& caller) {
    std::vector<Multi::Handler> dropped;
    std::unique_lock lock(mu_);
    if (down_) {
      if (t->complete) dropped.push_back(std::move(t->complete));
      lock.unlock();
      return;
    }
    if (!ex_) {
      // The loop itself rather than a strand of it, when it is an io_context.
      if (auto* io = caller.target<asio::io_context::executor_type>()) {
        ex_ = *io;
      } else {
        ex_ = caller;
      }
    }
    // Pools of clients that are gone go with them.
    for (auto it = multis_.begin(); it != multis_.end();) {
      if (it->second->Orphaned()) {
        it->second->Close(dropped);
        it = multis_.erase(it);
      } else {
        ++it;
      }
    }
    std::shared_ptr<Multi>& m = multis_[t->owner.get()];
    if (!m) {
      SetUpCurl();
      auto made = std::make_shared<Multi>(mu_, *ex_, t->owner);
      if (!made->Init()) {
        multis_.erase(t->owner.get());
        Fail(*t, util::Error(ErrorKind::kInternal, "out of memory"));
        return;
      }
      m = std::move(made);
    }
    m->Add(std::move(t));
  }

  void Cancel(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(mu_);
    if (t->finished) return;
    if (auto m = t->multi.lock()) m->Complete(*t, std::unexpected(Canceled()));
  }

 private:
  static void Fail(Transfer& t, util::Error error) {
    t.finished = true;
    if (t.complete) {
      Multi::Handler complete = std::move(t.complete);
      t.complete = nullptr;
      complete(std::unexpected(std::move(error)), false);
    }
  }

  void shutdown() override {
    std::vector<Multi::Handler> dropped;
    std::unordered_map<const HttpClient::Shared*, std::shared_ptr<Multi>> multis;
    {
      std::lock_guard lock(mu_);
      down_ = true;
      for (auto& [owner, m] : multis_) m->Close(dropped);
      multis.swap(multis_);
    }
    // The callers' handlers, then the handles' owners, outside the lock.
  }

  std::mutex mu_;
  std::optional<asio::any_io_executor> ex_;
  std::unordered_map<const HttpClient::Shared*, std::shared_ptr<Multi>> multis_;
  bool down_ = false;
};

// Starts the transfer on the caller's loop and completes with its outcome on the caller's
// executor. Terminal or partial cancellation removes the transfer.
struct StartTransfer {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<Transfer> t) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::any_io_executor ex = work.get_executor();
    TransferLoop& loop = TransferLoop::Of(ex);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(t), &loop](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial)) ==
            asio::cancellation_type::none)
          return;
        if (auto t = weak.lock()) loop.Cancel(t);
      });
    }
    t->complete = [handler = std::move(handler), work = std::move(work), slot](
                      std::expected<Hop, util::Error> result, bool here) mutable {
      auto ex = work.get_executor();
      auto deliver = [handler = std::move(handler), work = std::move(work), slot,
                      result = std::move(result)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(result));
      };
      // dispatch runs it at once when this thread runs the caller's loop, or else posts it.
      if (here) {
        asio::dispatch(ex, std::move(deliver));
      } else {
        asio::post(ex, std::move(deliver));
      }
    };
    loop.Start(std::move(t), ex);
  }
};

asio::awaitable<std::expected<Hop, util::Error>> Exchange(std::shared_ptr<Transfer> t) {
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(std::expected<Hop, util::Error>)>(
      StartTransfer{}, asio::use_awaitable, std::move(t));
}

}  // namespace

size_t SetAnswerMemoryBudget(size_t bytes) { return answerBudget.exchange(bytes); }

size_t PlainNameLookups() { return plainNameLookups.load(std::memory_order_relaxed); }

std::expected<void, util::Error> HttpClient::CheckURL(const std::string& url) {
  SetUpCurl();
  CURLU* u = curl_url();
  if (!u) return std::unexpected(util::Error(ErrorKind::kInternal, "out of memory"));
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) {
    return std::unexpected(
        util::Error(ErrorKind::kInvalidArgument,
                    "parse \"" + RedactedURL(url) + "\": " + curl_url_strerror(rc)));
  }
  return {};
}

namespace {

// Bytes that a URL's parse takes as they are anywhere after its authority has ended, which the
// path encoder, the query encoder and the path templates write: the unreserved ones, the
// sub-delimiters they leave as they are, "/", "?", ":", "@", and a "%" with two hex digits.
// A "#", a space, a control byte or a byte beyond ASCII sends the URL through the whole parse.
constexpr std::array<bool, 256> kPlainURLByte = util::AlnumAnd("-._~/?&=+$:@");

bool IsPlainURLTail(std::string_view tail) {
  // Longer tails are parsed whole: the parser refuses URLs past a length of its own.
  if (tail.size() > 64 * 1024) return false;
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = tail[i];
    if (kPlainURLByte[static_cast<unsigned char>(c)]) continue;
    if (c != '%' || i + 2 >= tail.size() || !hex(tail[i + 1]) || !hex(tail[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The flags curl parses a transfer's URL with, given the options Setup sets.
constexpr unsigned kTransferURLFlags =
    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

std::optional<std::string> URLPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// A URL start (ending in "/") that requests share, parsed once. Parsing a URL made of it and a
// tail of plain bytes with no "%" gives this parse with the tail added to its path, up to the
// tail's first "?", and the rest as its query: the start ends the authority and holds no "?" or
// "#", and the tail holds nothing the parse would refuse, decode or split further. (A "%" is
// left out because setting a path on its own writes "%2F" as "%2f".) A plain exchange sends the
// start's path and the tail as they are, "%" escapes included, as curl's whole parse keeps them.
struct ParsedStart {
  std::string text;
  CurlUrl parsed;                           // null when tails cannot be added this way
  std::string path;                         // the parse's path
  std::shared_ptr<const PlainRoute> route;  // an http:// start with no credentials

  void Parse(std::string_view start) {
    text.assign(start);
    parsed.reset();
    path.clear();
    if (start.size() > 64 * 1024 || start.find_first_of("?#%") != std::string_view::npos) return;
    CurlUrl u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kTransferURLFlags) != CURLUE_OK) {
      return;
    }
    auto p = URLPart(u.get(), CURLUPART_PATH);
    if (!p || !p->ends_with('/')) return;
    // Checked once: a tail lands where the whole parse puts it.
    CurlUrl whole(curl_url());
    CurlUrl built(curl_url_dup(u.get()));
    const std::string probe = text + "v?q";
    if (!whole || !built ||
        curl_url_set(whole.get(), CURLUPART_URL, probe.c_str(), kTransferURLFlags) != CURLUE_OK ||
        curl_url_set(built.get(), CURLUPART_PATH, (*p + "v").c_str(), 0) != CURLUE_OK ||
        curl_url_set(built.get(), CURLUPART_QUERY, "q", 0) != CURLUE_OK) {
      return;
    }
    auto wholeURL = URLPart(whole.get(), CURLUPART_URL);
    if (!wholeURL || wholeURL != URLPart(built.get(), CURLUPART_URL) ||
        URLPart(whole.get(), CURLUPART_PATH) != *p + "v") {
      return;
    }
    path = std::move(*p);
    route = RouteOf(u.get());
    parsed = std::move(u);
  }

  static std::shared_ptr<const PlainRoute> RouteOf(CURLU* u) {
    if (URLPart(u, CURLUPART_SCHEME) != "http" || URLPart(u, CURLUPART_USER) ||
        URLPart(u, CURLUPART_PASSWORD) || URLPart(u, CURLUPART_OPTIONS) ||
        URLPart(u, CURLUPART_ZONEID)) {
      return nullptr;
    }
    auto host = URLPart(u, CURLUPART_HOST);
    auto portText = URLPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto port = portText ? ParsePort(*portText) : std::nullopt;
    if (!host || host->empty() || !port) return nullptr;
    auto r = std::make_shared<PlainRoute>();
    r->hostName = *host;
    if (r->hostName.front() == '[' && r->hostName.back() == ']') {
      r->hostName = r->hostName.substr(1, r->hostName.size() - 2);
    }
    r->port = *port;
    r->origin = r->hostName + ":" + *portText;
    r->hostLine = "Host: " + *host + (r->port == 80 ? "" : ":" + *portText) + "\r\n";
    boost::system::error_code bad;
    auto address = asio::ip::make_address(r->hostName, bad);
    if (!bad) r->address = address;
    return r;
  }
};

// The parse of the URL's start, when the URL is that start and a tail the parse takes as it is
// (see ParsedStart), or null.
const ParsedStart* SharedStart(const std::string& url, size_t start) {
  if (start == 0 || start > url.size() || url[start - 1] != '/') return nullptr;
  const std::string_view tail = std::string_view(url).substr(start);
  if (!IsPlainURLTail(tail) || tail.find('?') + 1 == tail.size()) {
    return nullptr;  // a byte the parse may refuse, or an empty query
  }
  thread_local ParsedStart last;
  if (const std::string_view shared(url.data(), start); last.text != shared) last.Parse(shared);
  return last.parsed ? &last : nullptr;
}

// The parse curl would make of a URL that SharedStart gave `last` for, or null when curl is to
// parse it whole (a "%" in its tail: setting a path on its own writes "%2F" as "%2f").
CurlUrl ParseFromStart(const std::string& url, size_t start, const ParsedStart& last) {
  const std::string_view tail = std::string_view(url).substr(start);
  if (tail.find('%') != std::string_view::npos) return nullptr;
  const size_t query = tail.find('?');
  CurlUrl u(curl_url_dup(last.parsed.get()));
  if (!u) return nullptr;
  std::string path = last.path;
  path.append(tail.substr(0, query));
  if (curl_url_set(u.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return nullptr;
  if (query != std::string_view::npos &&
      curl_url_set(u.get(), CURLUPART_QUERY, url.c_str() + start + query + 1, 0) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

// Where a plain exchange to the route connects: its address, or the client's override for its
// host and port. None when the host is a name to look up.
std::vector<tcp::endpoint> PlainEndpoints(const HttpClient::Shared& s, const PlainRoute& route) {
  std::vector<tcp::endpoint> out;
  if (route.address) {
    out.emplace_back(*route.address, route.port);
    return out;
  }
  for (const auto& o : s.overrides) {
    if (o.port != route.port || !EqualFold(o.host, route.hostName)) continue;
    for (const auto& address : o.addresses) out.emplace_back(address, route.port);
    break;
  }
  return out;
}

// A "host:port:address[,address]..." entry, as curl reads it; none when it is not that plain.
std::optional<HttpClient::Shared::Override> ParseOverride(std::string_view entry) {
  const size_t first = entry.find(':');
  const size_t second = first == std::string_view::npos ? first : entry.find(':', first + 1);
  if (first == 0 || second == std::string_view::npos || entry.starts_with('+') ||
      entry.starts_with('-')) {
    return std::nullopt;
  }
  HttpClient::Shared::Override o;
  o.host = entry.substr(0, first);
  const auto port = ParsePort(entry.substr(first + 1, second - first - 1));
  if (!port) return std::nullopt;
  o.port = *port;
  std::string_view rest = entry.substr(second + 1);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (one.size() >= 2 && one.front() == '[' && one.back() == ']') {
      one = one.substr(1, one.size() - 2);
    }
    boost::system::error_code bad;
    auto address = asio::ip::make_address(one, bad);
    if (bad) return std::nullopt;
    o.addresses.push_back(address);
  }
  if (o.addresses.empty()) return std::nullopt;
  return o;
}

}  // namespace

HttpClient::HttpClient(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {
  for (const auto& entry : options_.resolve) {
    shared_->resolve.Append(entry);
    if (auto o = ParseOverride(entry)) shared_->overrides.push_back(std::move(*o));
  }
  shared_->insecureSkipVerify = options_.insecureSkipVerify;
  shared_->roots = options_.roots;
}

HttpClient::~HttpClient() = default;

std::expected<void, util::Error> HttpClient::CheckURL(const std::string& url, size_t fixed) {
  // The last URL start that passed on this thread. It ends in "/", which ends the authority if
  // the start holds no path yet, so a plain tail only ever adds to the path, query or fragment,
  // where it cannot make the parse fail.
  thread_local std::string passed;
  if (fixed == 0 || fixed > url.size() || url[fixed - 1] != '/') return CheckURL(url);
  const std::string_view start(url.data(), fixed);
  const bool plain = IsPlainURLTail(std::string_view(url).substr(fixed));
  if (plain && !passed.empty() && start == passed) return {};
  auto checked = CheckURL(url);
  if (checked && plain) passed.assign(start);
  return checked;
}

asio::awaitable<std::expected<HttpResponse, util::Error>> HttpClient::Do(
    HttpRequest request) const {
  SetUpCurl();
  using Clock = std::chrono::steady_clock;
  // Limits beyond a century are as good as none, and keep the deadline from overflowing.
  constexpr std::chrono::nanoseconds kCentury = std::chrono::hours(24 * 365 * 100);
  const bool limited = options_.timeout.count() > 0 && options_.timeout < kCentury;
  const auto deadline =
      limited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.timeout)
              : Clock::time_point::max();
  // The first request's origin, worked out when a redirect first needs it.
  std::optional<std::string> firstOrigin;
  bool dropCredentials = false;
  auto fail = [&](util::Error cause) {
    return std::unexpected(util::Error::Wrap(
        MethodLabel(request.method) + " \"" + RedactedURL(request.url) + "\"", std::move(cause)));
  };

  for (int requests = 1;; ++requests) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail(Canceled());

    auto t = std::make_shared<Transfer>();
    t->owner = shared_;
    t->method = request.method;
    t->url = request.url;
    // The first request of a URL made of a known start and a plain tail, to an http:// origin,
    // is a plain exchange; anything else goes through curl.
    const ParsedStart* start = requests == 1 ? SharedStart(request.url, request.urlStart) : nullptr;
    if (start && start->route && options_.plainExchanges) {
      const PlainRoute& route = *start->route;
      t->route = start->route;
      t->endpoints = PlainEndpoints(*shared_, route);
      std::string& head = t->head;
      head.reserve(128 + request.url.size());
      head.append(request.method)
          .append(" ")
          .append(start->path)
          .append(std::string_view(request.url).substr(request.urlStart))
          .append(" HTTP/1.1\r\n")
          .append(route.hostLine);
    } else if (start) {
      t->parsedUrl = ParseFromStart(request.url, request.urlStart, *start);
    }
    t->requestBody = request.body;
    if (request.reading.maxBytes > 0) t->maxJsonBytes = request.reading.maxBytes;
    t->elements = request.reading.elements;
    if (!t->elements) t->record = request.reading.record;
    if (t->elements || t->record) t->canonical = request.reading.canonical;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        co_return fail(util::Error(ErrorKind::kPlatformUnreachable,
                                   "timeout exceeded while following redirects"));
      }
      t->timeoutMs = static_cast<long>(left.count());
    }
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
      if (!ValidHeaderName(name)) {
        co_return fail(
            util::Error(ErrorKind::kInvalidArgument, "invalid header field name \"" + name + "\""));
      }
      if (!ValidHeaderValue(value)) {
        co_return fail(util::Error(ErrorKind::kInvalidArgument,
                                   "invalid header field value for \"" + name + "\""));
      }
      if (IsFramingHeader(name)) continue;
      if (EqualFold(name, "Content-Type")) hasContentType = true;
      std::string_view v = TrimHeaderSpace(value);
      if (t->IsPlain()) {
        // As curl sends them: a field with no value as "Name:".
        t->head.append(name).append(v.empty() ? ":" : ": ").append(v).append("\r\n");
        continue;
      }
      // curl drops "Name:" with no value; "Name;" sends it empty.
      bool added = v.empty() ? t->headers.Append(name + ";")
                             : t->headers.Append(name + ": " + std::string(v));
      if (!added) co_return fail(util::Error(ErrorKind::kInternal, "out of memory"));
    }
    if (t->IsPlain()) {
      if (request.body || request.method == "POST") {
        t->head.append("Content-Length: ")
            .append(std::to_string(request.body ? request.body->size() : 0))
            .append("\r\n");
      }
      t->head.append("\r\n");
    } else if (request.body || request.method == "POST") {
      // No "Expect: 100-continue" round trip, and no form type curl would pick by itself (for a
      // POST with no body too).
      t->headers.Append("Expect:");
      if (!hasContentType) t->headers.Append("Content-Type:");
    }

    auto hop = co_await Exchange(std::move(t));
    if (!hop) co_return fail(std::move(hop.error()));
    const int64_t status = hop->response.status;
    if (!IsRedirectStatus(status) || !hop->location) co_return std::move(hop->response);

    // Follow the redirect.
    auto base = urls::parse_uri_reference(request.url);
    auto ref = urls::parse_uri_reference(*hop->location);
    urls::url next;
    if (!base || !ref || !urls::resolve(*base, *ref, next)) {
      co_return fail(util::Error(ErrorKind::kPlatformUnreachable,
                                 "failed to parse Location header \"" + *hop->location + "\""));
    }
    if (requests >= kMaxRedirectChain) {
      request.url = std::string(next.buffer());
      co_return fail(
          util::Error(ErrorKind::kPlatformUnreachable,
                      "stopped after " + std::to_string(kMaxRedirectChain) + " redirects"));
    }
    if (!firstOrigin) firstOrigin = OriginOf(request.url);
    request.url = std::string(next.buffer());
    if (status == 301 || status == 302 || status == 303) {
      if (request.method != "GET" && request.method != "HEAD") request.method = "GET";
      if (request.body) {
        request.body.reset();
        EraseHeaders(request,
                     [](const auto& h, bool) { return EqualFold(h.first, "Content-Type"); });
      }
    }
    // Credentials and configured headers (an API key, often) stay with the first origin; once
    // dropped, they stay dropped, even back there.
    if (!dropCredentials && OriginOf(request.url) != *firstOrigin) {
      dropCredentials = true;
      EraseHeaders(request, [](const auto& h, bool bound) {
        return bound || EqualFold(h.first, "Authorization");
      });
    }
  }
}

}  // namespace zrv::api
