#pragma once

// One platform answer as it arrives on a connection: Beast's HTTP/1.1 parser hands each head and
// each piece of the body to an AnswerReader, which reads a success body into a JSON value (or a
// record's or list's sink) within the process's budget for answers in memory, keeps an error
// body's text, and passes over what a redirect carries. Used by the HTTP client alone
// (api/http_client.cpp); it holds nothing of connections.

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value_stack.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http_client.h"
#include "api/transport.h"
#include "util/error.h"
#include "util/json_canonical.h"
#include "util/json_record_reader.h"
#include "util/strings.h"

namespace zrv::api::detail {

namespace json = boost::json;
namespace beast = boost::beast;
using util::EqualFold;
using util::ErrorKind;

inline constexpr size_t kMaxDiscardedBody = 64u << 10;  // a redirect body read before the next hop
// A success body kept whole for the canonical test, unparsed. Unlike the parser, which stops at
// the first byte that may not follow the value, such reading does not see where the value ends;
// past this much the parser catches up and reading goes on (or stops) as it would have.
inline constexpr size_t kMaxDeferredText = 4u << 20;

// A header value without the white space around it.
std::string_view TrimHeaderSpace(std::string_view s);

bool IsRedirectStatus(int64_t status);

// The process's budget for success answers held in memory (SetAnswerMemoryBudget), and what they
// hold now.
extern std::atomic<size_t> answerBudget;
extern std::atomic<size_t> answerMemory;

// ---- Success answers in memory ----

// What one answer holds in memory: whether the process's answers went past the budget while it
// was read, and what its JSON values take.
struct AnswerCount {
  std::atomic<bool> over{false};
  std::atomic<size_t> values{0};
};

// The most the JSON value of an answer that its record did not take may take when it is built
// again to tell why; past it the answer fails as too large.
inline constexpr size_t kMaxExplainedValue = 64u << 20;

// The memory of one answer's JSON value (and of the stack that builds it), counted against the
// process's budget for as long as the value lives: the value shares ownership of its resource.
class BudgetResource final : public json::memory_resource {
 public:
  // `count.over` is set once the process's answers take more than the budget.
  explicit BudgetResource(std::shared_ptr<AnswerCount> count) : count_(std::move(count)) {}

 private:
  void* do_allocate(size_t n, size_t align) override {
    const size_t now = answerMemory.fetch_add(n, std::memory_order_relaxed) + n;
    count_->values.fetch_add(n, std::memory_order_relaxed);
    if (now > answerBudget.load(std::memory_order_relaxed)) {
      count_->over.store(true, std::memory_order_relaxed);
    }
    // JSON values need no more than the default alignment, and may free with another.
    (void)align;
    return ::operator new(n);
  }
  void do_deallocate(void* p, size_t n, size_t) override {
    answerMemory.fetch_sub(n, std::memory_order_relaxed);
    count_->values.fetch_sub(n, std::memory_order_relaxed);
    ::operator delete(p);
  }
  bool do_is_equal(const json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::shared_ptr<AnswerCount> count_;
};

// The memory of one whole answer's JSON value, taken in blocks (the first one inline) and given
// back all at once when the value goes: one allocation per block instead of one per key, string
// and container, and no walk over the value to free it. Blocks count against the budget as they
// are taken. Not for lists whose elements go to a sink: those are freed one element at a time.
class BudgetArena final : public json::memory_resource {
 public:
  explicit BudgetArena(std::shared_ptr<AnswerCount> count) : budget_(std::move(count)) {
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

}  // namespace zrv::api::detail

template <>
struct boost::json::is_deallocate_trivial<zrv::api::detail::BudgetArena> : std::true_type {};

namespace zrv::api::detail {

// The text of an answer kept while it is parsed, counted against the budget like a value.
class CountedText {
 public:
  CountedText() = default;
  CountedText(const CountedText&) = delete;
  CountedText& operator=(const CountedText&) = delete;
  ~CountedText() { Drop(); }

  void Append(std::string_view part, AnswerCount& count) {
    text_.append(part);
    const size_t now = answerMemory.fetch_add(part.size(), std::memory_order_relaxed) + part.size();
    if (now > answerBudget.load(std::memory_order_relaxed))
      count.over.store(true, std::memory_order_relaxed);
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

inline json::parse_options AnswerParseOptions() {
  json::parse_options options;
  options.max_depth = kMaxAnswerDepth;
  return options;
}

// ---- One answer, as it arrives ----

// One request's answer, and where a redirect points.
struct Hop {
  HttpResponse response;
  std::optional<std::string> location;
};

// Reads one request's answer: each head (interim ones too), then the final answer's body, into a
// JSON value (success), an error text (other statuses) or nothing (a redirect to follow).
class AnswerReader {
 public:
  explicit AnswerReader(const AnswerReading& reading) {
    if (reading.maxBytes > 0) maxJsonBytes_ = reading.maxBytes;
    elements_ = reading.elements;
    if (!elements_) record_ = reading.record;
    if (elements_ || record_) canonical_ = reading.canonical;
  }
  AnswerReader(const AnswerReader&) = delete;  // the parser points into it
  AnswerReader& operator=(const AnswerReader&) = delete;
  // What the record built while this answer was read leaves the count with the reader.
  ~AnswerReader() { answerMemory.fetch_sub(recordBytes_, std::memory_order_relaxed); }

  bool headersDone() const { return headersDone_; }
  bool stoppedEarly() const { return stoppedEarly_; }

  // A new answer begins (after an interim 1xx answer, for example), with its status line's text
  // after the protocol: three digits, a space, the reason as sent.
  void BeginHead(std::string_view code, std::string_view reason) {
    headersDone_ = false;
    location_.reset();
    statusText_.assign(code).append(" ").append(reason);
  }

  void HeadField(std::string_view name, std::string_view value) {
    if (!location_ && EqualFold(name, "Location")) location_.emplace(TrimHeaderSpace(value));
  }

  void EndHead(int64_t code) {
    headersDone_ = true;
    status_ = code;
  }

  // Returns how many bytes were taken; anything less stops reading (stoppedEarly).
  size_t OnBody(const char* data, size_t size) {
    if (mode_ == Mode::kUnknown) ChooseMode();
    switch (mode_) {
      case Mode::kDecode: {
        if (deferred_) {
          if (bodyBytes_ + size <= std::min(maxJsonBytes_, kMaxDeferredText)) {
            text_.Append(std::string_view(data, size), *count_);
            if (!count_->over.load(std::memory_order_relaxed)) {
              bodyBytes_ += size;
              return size;
            }
            // Over budget: taken back, to go the parser's way below.
            text_.DropLast(size);
            count_->over.store(false, std::memory_order_relaxed);
          }
          // Reading stops here one way or another: the parser first reads what came before, as
          // it would have along the way, and this part then goes where it would have gone.
          CatchUp();
        }
        if (parsed_) {
          // Only white space may follow without being read; anything else is not read at all.
          for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return Stop();
          }
          return size;
        }
        if (!parseError_.empty()) return Stop();
        bodyBytes_ += size;
        if (bodyBytes_ > maxJsonBytes_) {
          parseError_ = "response body larger than " + std::to_string(maxJsonBytes_ >> 20) + " MiB";
          return Stop();
        }
        if (record_) text_.Append(std::string_view(data, size), *count_);
        json::error_code ec;
        parser_->write_some(true, data, size, ec);
        if (ec) {
          parseError_ = ec.message();
          return Stop();
        }
        CountRecord();
        if (count_->over.load(std::memory_order_relaxed)) {
          parseError_ = kOverBudget;
          parseErrorKind_ = ErrorKind::kLimit;
          return Stop();
        }
        if (parser_->done()) parsed_ = true;
        return size;
      }
      case Mode::kCollect: {
        const size_t room = kMaxErrorBody - body_.size();
        body_.append(data, std::min(room, size));
        return size <= room ? size : Stop();
      }
      case Mode::kDiscard:
        bodyBytes_ += size;
        return bodyBytes_ <= kMaxDiscardedBody ? size : Stop();
      case Mode::kUnknown:
        break;
    }
    return Stop();
  }

  // The outcome once the final answer's head has arrived; `brokeOff`, when set, is why its body
  // did not arrive whole.
  std::expected<Hop, util::Error> Outcome(std::optional<util::Error> brokeOff) {
    if (mode_ == Mode::kUnknown) ChooseMode();
    Hop hop;
    hop.location = std::move(location_);
    hop.response.status = status_;
    hop.response.statusText = std::move(statusText_);
    switch (mode_) {
      case Mode::kDecode:
        if (deferred_) {
          if (canonical_(std::string_view(text_.data(), text_.size()))) {
            // Already what writing its record gives: handed back as it came, unparsed.
            hop.response.canonicalJson = text_.Take();
            hop.response.json = json::value();
            parser_.reset();
            return hop;
          }
          CatchUp();
        }
        hop.response.streamed = parser_->handler().streamed();
        if (parsed_) {
          hop.response.json = Release(hop.response.decoded);
        } else if (!parseError_.empty()) {
          hop.response.json = std::unexpected(util::Error(parseErrorKind_, std::move(parseError_)));
        } else if (brokeOff) {
          // The answer arrived but its body broke off: the connection's fault, not the text's.
          hop.response.json = std::unexpected(std::move(*brokeOff));
        } else {
          json::error_code ec;
          parser_->write_some(false, nullptr, 0, ec);
          if (ec) {
            hop.response.json = std::unexpected(util::Error(ErrorKind::kBadAnswer, ec.message()));
          } else {
            hop.response.json = Release(hop.response.decoded);
          }
        }
        break;
      case Mode::kCollect:
        // A read fault on an error answer is ignored; what arrived is the body.
        hop.response.body = std::move(body_);
        break;
      default:
        break;
    }
    return hop;
  }

 private:
  enum class Mode { kUnknown, kDecode, kCollect, kDiscard };

  static constexpr const char* kOverBudget = "platform answers in memory exceed their budget";

  // What the record built since the last count joins the process's answers.
  void CountRecord() {
    if (!record_) return;
    const size_t built = record_->BuiltBytes();
    if (built <= recordBytes_) return;
    const size_t more = built - recordBytes_;
    recordBytes_ = built;
    const size_t now = answerMemory.fetch_add(more, std::memory_order_relaxed) + more;
    if (now > answerBudget.load(std::memory_order_relaxed)) {
      count_->over.store(true, std::memory_order_relaxed);
    }
  }

  void ChooseMode() {
    if (status_ >= 200 && status_ <= 299) {
      mode_ = Mode::kDecode;
      deferred_ = canonical_ != nullptr;
      if (record_) {
        parser_.emplace(AnswerParseOptions(), json::storage_ptr(), &elements_, record_);
        return;
      }
      // A list read element by element frees each one as it goes; anything else at once.
      parser_.emplace(AnswerParseOptions(),
                      elements_ ? json::make_shared_resource<BudgetResource>(count_)
                                : json::make_shared_resource<BudgetArena>(count_),
                      &elements_, nullptr);
    } else if (IsRedirectStatus(status_) && location_) {
      mode_ = Mode::kDiscard;
    } else {
      mode_ = Mode::kCollect;
    }
  }

  size_t Stop() {
    stoppedEarly_ = true;
    return 0;
  }

  // Ends deferred reading: the parser reads the text kept so far, in one part, as it would have
  // read its parts as they came.
  void CatchUp() {
    deferred_ = false;
    if (text_.size() == 0) return;
    json::error_code ec;
    if (record_) {
      parser_->write_some(true, text_.data(), text_.size(), ec);
      CountRecord();
      if (!ec && count_->over.load(std::memory_order_relaxed)) {
        parseError_ = kOverBudget;
        parseErrorKind_ = ErrorKind::kLimit;
        return;
      }
    } else {
      // Parsing along keeps no text but the values being built: the text leaves the count
      // before they enter it, and goes once they are built.
      const std::string whole = text_.Take();
      parser_->write_some(true, whole.data(), whole.size(), ec);
    }
    if (ec) {
      parseError_ = ec.message();
    } else if (parser_->done()) {
      parsed_ = true;
    }
  }

  // The value parsed, or null when the record sink took it whole (decoded).
  std::expected<json::value, util::Error> Release(bool& decoded) {
    if (!record_) {
      json::value v = parser_->handler().st.release();
      parser_.reset();
      return v;
    }
    parser_.reset();
    if (record_->Taken()) {
      text_.Drop();
      decoded = true;
      return json::value();
    }
    // The record does not take this answer: its value, from the text, tells the caller why. It
    // is built a piece at a time, and given up past the process's budget or kMaxExplainedValue.
    auto count = std::make_shared<AnswerCount>();
    AnswerParser dom(AnswerParseOptions(), json::make_shared_resource<BudgetArena>(count),
                     &elements_, nullptr);
    json::error_code ec;
    constexpr size_t kPiece = 1u << 20;
    for (size_t at = 0; !ec && at < text_.size() && !dom.done(); at += kPiece) {
      dom.write_some(true, text_.data() + at, std::min(kPiece, text_.size() - at), ec);
      if (count->over.load(std::memory_order_relaxed)) {
        text_.Drop();
        return std::unexpected(util::Error(ErrorKind::kLimit, kOverBudget));
      }
      if (count->values.load(std::memory_order_relaxed) > kMaxExplainedValue) {
        text_.Drop();
        return std::unexpected(util::Error(
            ErrorKind::kLimit, "platform answer too large to decode as a value: more than " +
                                   std::to_string(kMaxExplainedValue >> 20) + " MiB"));
      }
    }
    if (!ec && !dom.done()) dom.write_some(false, nullptr, 0, ec);
    text_.Drop();
    if (ec) return std::unexpected(util::Error(ErrorKind::kBadAnswer, ec.message()));
    return dom.handler().st.release();
  }

  Mode mode_ = Mode::kUnknown;
  bool headersDone_ = false;
  bool stoppedEarly_ = false;
  int64_t status_ = 0;
  std::string statusText_;
  std::optional<std::string> location_;
  size_t maxJsonBytes_ = kMaxSuccessBody;
  ElementSink elements_;
  // Where a record's answer goes as it is parsed, with its text kept in case the record does not
  // take it (the value is then built from the text).
  util::JsonEventSink* record_ = nullptr;
  // When set, the text is only kept as it arrives, and parsed (or handed back whole, when this
  // says it is canonical) at the end, or as soon as reading it is to stop early.
  bool (*canonical_)(std::string_view) = nullptr;
  bool deferred_ = false;
  CountedText text_;
  std::shared_ptr<AnswerCount> count_ = std::make_shared<AnswerCount>();
  size_t recordBytes_ = 0;  // what the record built, counted in answerMemory
  std::optional<AnswerParser> parser_;
  bool parsed_ = false;
  std::string parseError_;
  ErrorKind parseErrorKind_ = ErrorKind::kBadAnswer;
  size_t bodyBytes_ = 0;
  std::string body_;
};

// The head of an answer may hold this much.
constexpr uint32_t kMaxAnswerHead = 256u << 10;

// Beast's HTTP/1.1 answer parser, handing each head and the body as it arrives to the reader.
class HeadParser final : public beast::http::basic_parser<false> {
 public:
  HeadParser(AnswerReader& to, bool noBody) : to_(to) {
    header_limit(kMaxAnswerHead);
    body_limit(boost::none);  // the reader bounds what it keeps
    eager(true);
    skip(noBody);
  }

  // An interim answer (1xx, but for 101, which ends the exchange): another head follows.
  bool Interim() const { return code_ >= 100 && code_ < 200 && code_ != 101; }

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}

  void on_response_impl(int code, beast::string_view reason, int, beast::error_code&) override {
    code_ = code;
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

  // The reader stops reading by taking less (and says so: stoppedEarly).
  size_t Take(beast::string_view body, beast::error_code& ec) {
    const size_t taken = to_.OnBody(body.data(), body.size());
    if (taken < body.size()) ec = boost::asio::error::operation_aborted;
    return taken;
  }

  AnswerReader& to_;
  int code_ = 0;
};

}  // namespace zrv::api::detail
