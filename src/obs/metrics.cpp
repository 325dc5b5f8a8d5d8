/*
 * Counts MCP operations, sessions, HTTP answers and platform calls, and renders them with figures
 * about the process as Prometheus text. Duration observations, HTTP answers and platform calls go
 * to per-thread shards, where a series is found by the addresses of its label texts; open
 * sessions, open streams, refusals and readiness go to gauges and counters of a Prometheus
 * registry. A scrape sums the shards by label text, then appends the registry's families and the
 * process figures. The recording functions do nothing until EnableMetrics has run, and tool names
 * have to be noted before serving starts, since they are later looked up without a lock.
 */
#include "obs/metrics.h"

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zrv::obs {

namespace detail {
std::atomic<bool> enabled{false};
}

namespace {

// The bounds advised for MCP operation and session durations, and ours for platform requests.
constexpr std::array<double, 14> kOperationBounds = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1,
                                                     2,    5,    10,   30,  60,  120, 300};
constexpr std::array<double, 12> kSessionBounds = {1,   5,    10,   30,   60,    300,
                                                   600, 1800, 3600, 7200, 14400, 28800};
constexpr std::array<double, 14> kPlatformBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,  0.5,    1,     2.5,  5,     10,   30};
// The length of the longest bounds list above. It sizes the bucket arrays, so a longer list must
// raise it, or Observe would write past the end of Series::counts.
constexpr size_t kMaxBounds = 14;

// The series counted on every call, kept per thread.
enum Family : char {
  // The values index Families(), kBounds and Shard::last, and serve as the first byte of a series
  // key. A new family must take the same position in both tables.
  kOperationDuration,
  kSessionDuration,
  kPlatformRequests,
  kPlatformDuration,
  kHTTPRequests,
  kFamilies
};

// The labels stand in the order in which callers pass values to Find; ShardFamilies pairs names
// and values by position alone, so a swapped pair would be exported under the wrong names.
struct FamilyDef {
  const char* name;
  const char* help;
  std::span<const double> bounds;  // empty: a counter
  std::vector<std::string> labels;
};

// The entries follow the order of the Family enumerators. The hot path reads only the bounds, from
// kBounds, so a change of bounds here has to be made there too.
const std::array<FamilyDef, kFamilies>& Families() {
  static const std::array<FamilyDef, kFamilies> defs = {{
      {"mcp_server_operation_duration_seconds",
       "Duration of MCP requests and notifications served",
       kOperationBounds,
       {"mcp_method_name", "gen_ai_tool_name", "error_type", "network_transport",
        "mcp_protocol_version"}},
      {"mcp_server_session_duration_seconds",
       "Duration of MCP sessions",
       kSessionBounds,
       {"network_transport"}},
      {"zrv_platform_requests_total",
       "Platform API requests by operation and answer status class",
       {},
       {"operation", "status_class"}},
      {"zrv_platform_request_duration_seconds",
       "Duration of platform API requests",
       kPlatformBounds,
       {"operation"}},
      {"zrv_http_requests_total",
       "HTTP requests answered by the MCP transports",
       {},
       {"network_transport", "http_response_status_code"}},
  }};
  return defs;
}

// One series in one thread's shard. Only the owning thread writes, so a plain load and store
// does; the scrape reads the same atomics.
struct Series {
  // Buckets are stored separately, not cumulatively, and the one after the last bound takes
  // everything larger. With the operation bounds, 0.03 lands in counts[2] (above 0.02, at most
  // 0.05) and 400 in counts[14].
  std::array<std::atomic<uint64_t>, kMaxBounds + 1> counts{};  // per bucket; [0] for a counter
  std::atomic<double> sum{0};

  // Not an atomic increment: a second writing thread could overwrite the first one's count.
  // Relaxed order is enough because no other data is published through these values.
  static void Add(std::atomic<uint64_t>& a) {
    a.store(a.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
};

// A series as its thread finds it: the family and where each label value's text lies. Every
// label value is a view of text kept for the process's life (see metrics.h), so the same place
// means the same text, and finding a series hashes a few pointers instead of its text. Two places
// may hold the same text: their series are summed by text when scraped.
constexpr size_t kMaxLabels = 5;
// Slots beyond the labels in use stay null and zero, which lets the defaulted comparison cover the
// whole arrays.
struct Place {
  Family family{};
  uint8_t labels = 0;
  std::array<const char*, kMaxLabels> data{};
  std::array<uint32_t, kMaxLabels> size{};
  bool operator==(const Place&) const = default;
};
struct PlaceHash {
  // Mixes whole words, address and length of each label in turn. Multiplication carries changes
  // only towards the high bits, so the last shift folds these back into the low ones.
  size_t operator()(const Place& p) const {
    uint64_t h = 1469598103934665603u ^ static_cast<uint64_t>(p.family);
    for (size_t i = 0; i < p.labels; ++i) {
      h = (h ^ reinterpret_cast<uintptr_t>(p.data[i])) * 1099511628211u;
      h = (h ^ p.size[i]) * 1099511628211u;
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// A series with its key for the scrape: the family's byte, then each label value followed by
// '\x1f' (no value holds it: every value is ours or from a bounded list).
struct Keyed {
  std::string key;
  Series series;
};

// Both found and last point into the Keyed objects that series owns. These are allocated one by
// one, so their addresses hold while the vector grows; removing one would leave dangling pointers
// in the two caches.
struct Shard {
  // The owning thread's alone: every series it has, and the one each family found last.
  std::unordered_map<Place, Series*, PlaceHash> found;
  // A null series pointer marks a family this thread has not used yet, so the default Place beside
  // it is not taken for a match.
  std::array<std::pair<Place, Series*>, kFamilies> last{};
  std::mutex mu;  // the owner holds it to add a series, the scrape to read them
  std::vector<std::unique_ptr<Keyed>> series;
};

// Where both locks are needed, State::mu is taken before Shard::mu, as SumShards does. Find takes
// the shard's lock only after MyShard has let go of this one.
struct State {
  std::mutex mu;  // the shards
  std::vector<std::unique_ptr<Shard>> shards;

  // Written while the server is built, before anything is served; only read afterwards.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The set's strings are the text that ToolLabel hands out as views. Growing the set does not
  // move its elements, but erasing one would invalidate views held as series labels.
  std::unordered_set<std::string, NameHash, std::equal_to<>> tools;

  // Declared before the families below, whose initializers register with it and run in declaration
  // order.
  prometheus::Registry registry;
  prometheus::Family<prometheus::Gauge>& sessions = prometheus::BuildGauge()
                                                        .Name("zrv_sessions_open")
                                                        .Help("MCP sessions open, by transport")
                                                        .Register(registry);
  prometheus::Family<prometheus::Gauge>& streams =
      prometheus::BuildGauge()
          .Name("zrv_streams_open")
          .Help("Open SSE event streams and streamable HTTP GET streams")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& refused = prometheus::BuildCounter()
                                                         .Name("zrv_requests_refused_total")
                                                         .Help("Requests refused by a limit")
                                                         .Register(registry);
  prometheus::Gauge& ready = prometheus::BuildGauge()
                                 .Name("zrv_platform_ready")
                                 .Help("Whether the last platform health check passed")
                                 .Register(registry)
                                 .Add({});

  static constexpr std::array<std::string_view, 3> kTransports = {"stdio", "sse",
                                                                  "streamable_http"};
  static constexpr std::array<std::string_view, 8> kLimits = {
      "max_calls",   "max_calls_per_session", "max_calls_per_credential", "body_size",
      "header_size", "dns_rebinding",         "sse_message_bytes",        "request_bytes"};
  // Runs parallel to kTransports, as refusedCounters does to kLimits. In streamGauges, slot 0 is
  // "sse" and slot 1 is "get", the indices StreamOpened and StreamClosed pick.
  std::array<prometheus::Gauge*, 3> sessionGauges{};
  std::array<prometheus::Gauge*, 2> streamGauges{};
  std::array<prometheus::Counter*, kLimits.size()> refusedCounters{};

  // Adds the series up front, so they are exported as zero before the first event and later
  // updates go through a stored pointer without a label lookup.
  State() {
    for (size_t i = 0; i < kTransports.size(); ++i) {
      sessionGauges[i] = &sessions.Add({{"network_transport", std::string(kTransports[i])}});
    }
    streamGauges[0] = &streams.Add({{"kind", "sse"}});
    streamGauges[1] = &streams.Add({{"kind", "get"}});
    for (size_t i = 0; i < kLimits.size(); ++i) {
      refusedCounters[i] = &refused.Add({{"limit", std::string(kLimits[i])}});
    }
  }

  // Expects a name as TransportLabel returns it. Its "_OTHER" matches nothing here and yields
  // null, which callers must check.
  prometheus::Gauge* SessionGauge(std::string_view transport) {
    for (size_t i = 0; i < kTransports.size(); ++i) {
      if (kTransports[i] == transport) return sessionGauges[i];
    }
    return nullptr;
  }
};

State& Get() {
  static State* state = new State();  // never destroyed: threads may count while the process ends
  return *state;
}

// A thread takes the global lock only on its first count. The shard belongs to State, not to the
// thread, so what a finished thread counted stays in the totals and counters do not fall.
Shard& MyShard() {
  thread_local Shard* shard = nullptr;
  if (!shard) {
    auto made = std::make_unique<Shard>();
    shard = made.get();
    State& state = Get();
    std::lock_guard lock(state.mu);
    state.shards.push_back(std::move(made));
  }
  return *shard;
}

// The calling thread's series of the family and label values.
Series& Find(Family family, std::initializer_list<std::string_view> values) {
  // At most kMaxLabels values fit; the operation family uses all five. The values' text must
  // outlive the series, since later lookups compare addresses and never look at the text again.
  Place place{family, static_cast<uint8_t>(values.size()), {}, {}};
  size_t i = 0;
  for (auto v : values) {
    place.data[i] = v.data();
    place.size[i++] = static_cast<uint32_t>(v.size());
  }
  Shard& shard = MyShard();
  auto& [last_place, last_series] = shard.last[family];
  // Repeated calls with the same labels end here, without hashing and without a lock.
  if (last_series && last_place == place) return *last_series;
  if (auto it = shard.found.find(place); it != shard.found.end()) {
    last_place = place;
    last_series = it->second;
    return *it->second;
  }
  auto made = std::make_unique<Keyed>();
  made->key.push_back(family);
  for (auto v : values) made->key.append(v).push_back('\x1f');
  // Taken before made is moved away. The move hands over the pointer while the Keyed object stays
  // where it is, so the reference remains good.
  Series& series = made->series;
  {
    // The key is complete before the scrape can see the series. Only the growth of the vector
    // needs the lock; the counts inside are atomics.
    std::lock_guard lock(shard.mu);
    shard.series.push_back(std::move(made));
  }
  shard.found.emplace(place, &series);
  last_place = place;
  last_series = &series;
  return series;
}

void Observe(Series& s, std::span<const double> bounds, double value) {
  // Bounds are inclusive, as Prometheus defines its buckets: a session of exactly 5 seconds goes
  // to the bucket of bound 5, index 1, and not to the one for 10.
  size_t i = 0;
  while (i < bounds.size() && value > bounds[i]) ++i;
  Series::Add(s.counts[i]);
  s.sum.store(s.sum.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
}

// The family must be a histogram. For a counter the bounds are empty, and the observation would
// fall into counts[0], the slot that Count increments.
void Observe(Family family, std::initializer_list<std::string_view> values, double value) {
  // The bounds of each histogram family, without the guard of Families()'s first use.
  static constexpr std::array<std::span<const double>, kFamilies> kBounds = {
      kOperationBounds, kSessionBounds, {}, kPlatformBounds, {}};
  Observe(Find(family, values), kBounds[family], value);
}

void Count(Family family, std::initializer_list<std::string_view> values) {
  Series::Add(Find(family, values).counts[0]);
}

// Literals, so MethodLabel can return a view of the entry itself, which stays valid as a series
// label.
constexpr std::array<std::string_view, 20> kMethods = {
    "tools/call",  // the most frequent first
    "initialize",
    "ping",
    "tools/list",
    "logging/setLevel",
    "resources/list",
    "resources/templates/list",
    "resources/read",
    "resources/subscribe",
    "resources/unsubscribe",
    "prompts/list",
    "prompts/get",
    "completion/complete",
    "notifications/initialized",
    "notifications/cancelled",
    "notifications/progress",
    "notifications/roots/list_changed",
    "sampling/createMessage",
    "elicitation/create",
    "roots/list",
};

// Keeps the label to six values: 404 gives "4xx", 0 gives "transport", and 101 or a negative
// number gives "other".
std::string_view StatusClass(int64_t status) {
  if (status >= 200 && status < 300) return "2xx";
  if (status >= 300 && status < 400) return "3xx";
  if (status >= 400 && status < 500) return "4xx";
  if (status >= 500 && status < 600) return "5xx";
  if (status == 0) return "transport";
  return "other";
}

// The sum over every shard of each series, by key.
struct Summed {
  std::array<uint64_t, kMaxBounds + 1> counts{};
  double sum = 0;
};

// Holds the shard list's lock throughout, so a thread making its first count waits, while threads
// counting in known series go on. A scrape may therefore catch an observation's bucket but not yet
// its sum.
std::map<std::string, Summed> SumShards() {
  std::map<std::string, Summed> out;
  State& state = Get();
  std::lock_guard lock(state.mu);
  for (const auto& shard : state.shards) {
    std::lock_guard shardLock(shard->mu);
    for (const auto& keyed : shard->series) {
      // A new entry starts at zero. Series from different threads, or from one thread with equal
      // text at two addresses, meet here under the same key.
      Summed& s = out[keyed->key];
      for (size_t i = 0; i < s.counts.size(); ++i) {
        s.counts[i] += keyed->series.counts[i].load(std::memory_order_relaxed);
      }
      s.sum += keyed->series.sum.load(std::memory_order_relaxed);
    }
  }
  return out;
}

std::vector<prometheus::MetricFamily> ShardFamilies() {
  const auto& defs = Families();
  std::vector<prometheus::MetricFamily> families(defs.size());
  for (size_t f = 0; f < defs.size(); ++f) {
    families[f].name = defs[f].name;
    families[f].help = defs[f].help;
    // Empty bounds are what marks a counter, here and again when the values are filled in below.
    families[f].type = defs[f].bounds.empty() ? prometheus::MetricType::Counter
                                              : prometheus::MetricType::Histogram;
  }
  for (const auto& [key, summed] : SumShards()) {
    // Goes through unsigned char because plain char may be signed, and a negative value would turn
    // into a huge index.
    const auto f = static_cast<size_t>(static_cast<unsigned char>(key[0]));
    const FamilyDef& def = defs[f];
    prometheus::ClientMetric metric;
    std::string_view rest = std::string_view(key).substr(1);
    for (const auto& name : def.labels) {
      // Find ends each value with the separator, the last one included, so the search succeeds for
      // every label and an empty value comes out as an empty string. After the family byte, "sse",
      // separator, "200", separator gives "sse" and "200".
      const size_t end = rest.find('\x1f');
      metric.label.push_back({name, std::string(rest.substr(0, end))});
      rest.remove_prefix(end + 1);
    }
    if (def.bounds.empty()) {
      metric.counter.value = static_cast<double>(summed.counts[0]);
    } else {
      // Prometheus wants each bucket to include the smaller ones: stored counts 2, 0, 1 are
      // exported as 2, 2, 3.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < def.bounds.size(); ++i) {
        cumulative += summed.counts[i];
        metric.histogram.bucket.push_back({cumulative, def.bounds[i]});
      }
      cumulative += summed.counts[def.bounds.size()];
      metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
      // Taken from the same running total as the infinite bucket, so the two agree even when
      // threads count during the scrape.
      metric.histogram.sample_count = cumulative;
      metric.histogram.sample_sum = summed.sum;
    }
    families[f].metric.push_back(std::move(metric));
  }
  return families;
}

// Builds a family with one unlabelled value. Any type other than Counter is written as a gauge.
prometheus::MetricFamily Single(const char* name, const char* help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily family{name, help, type, {}};
  prometheus::ClientMetric metric;
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

// The fields of /proc/self/stat after the command name, from the state (field 3) on.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // last one in the text ends it. From "7 (a) b) S 1" the fields are "S" and "1". Without one, as
  // when the file cannot be read, the list stays empty.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// The boot time in seconds since the Unix epoch, or 0 when the line is not found.
double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return 0;
}

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      // Leaves out "." and ".."; the remaining entries are named by descriptor number.
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    if (n > 0) --n;  // the directory's own descriptor
  }
  return n;
}

std::vector<prometheus::MetricFamily> ProcessFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  const auto fields = StatFields();
  // CPU times and the start time in the stat file are counted in these ticks per second; the
  // resident size is counted in pages.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The list starts at field 3, so field 14 is fields[11]. A field that is not there reads as 0,
  // which keeps a failed read from stopping the scrape.
  auto field = [&](size_t number) {  // as proc(5) numbers them
    return number >= 3 && number - 3 < fields.size() ? std::stod(fields[number - 3]) : 0.0;
  };
  // Fields 14 and 15 are user and system time: 250 and 50 ticks at 100 per second make 3 seconds.
  out.push_back(Single("process_cpu_seconds_total", "User and system CPU time spent, in seconds",
                       MetricType::Counter, (field(14) + field(15)) / ticks));
  out.push_back(Single("process_resident_memory_bytes", "Resident memory size, in bytes",
                       MetricType::Gauge, field(24) * page));
  // Field 23 is already in bytes, unlike the resident size, so it is not multiplied by the page
  // size.
  out.push_back(Single("process_virtual_memory_bytes", "Virtual memory size, in bytes",
                       MetricType::Gauge, field(23)));
  out.push_back(Single("process_open_fds", "Open file descriptors", MetricType::Gauge,
                       static_cast<double>(OpenDescriptors())));
  rlimit lim{};
  // If the limit cannot be read, the family is left out rather than exported as zero.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(Single("process_max_fds", "Most file descriptors the process may open",
                         MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
  }
  // Field 22 counts ticks from boot: booted at 1000 and started 500 ticks later at 100 per second
  // gives 1005.
  out.push_back(Single("process_start_time_seconds",
                       "Start time of the process since the Unix epoch, in seconds",
                       MetricType::Gauge, BootTime() + field(22) / ticks));
  out.push_back(Single("process_threads", "Threads of the process", MetricType::Gauge, field(20)));
  return out;
}

}  // namespace

// Maps what a client sent onto a fixed set, so that clients cannot create series at will. The
// result is the table's own text, never a view of the argument; an empty method stays empty.
std::string_view MethodLabel(std::string_view method) {
  if (method.empty()) return {};
  for (auto known : kMethods) {
    if (known == method) return known;
  }
  return "_OTHER";
}

std::string_view ToolLabel(std::string_view tool) {
  if (tool.empty()) return {};
  const auto& tools = Get().tools;
  auto it = tools.find(tool);
  // Returns the set's copy of the name, which outlives the request that the argument may point
  // into.
  return it == tools.end() ? std::string_view("_OTHER") : std::string_view(*it);
}

// State is built before the flag goes up, so its construction is not left to the first recording
// call.
void EnableMetrics() {
  Get();
  detail::enabled.store(true);
}

// Takes no lock, so it must not run alongside ToolLabel. Noting a name twice changes nothing.
void NoteTool(std::string_view name) { Get().tools.emplace(name); }

// The four names differ in length, so the size alone picks the single candidate. "http" becomes
// "streamable_http", and a label passed in again comes back unchanged.
std::string_view TransportLabel(std::string_view transport) {
  constexpr std::string_view kStreamable = "streamable_http", kSSE = "sse", kStdio = "stdio";
  switch (transport.size()) {  // one comparison per call, on the hot path
    case 4:
      if (transport == "http") return kStreamable;
      break;
    case kStreamable.size():
      if (transport == kStreamable) return kStreamable;
      break;
    case kSSE.size():
      if (transport == kSSE) return kSSE;
      break;
    case kStdio.size():
      if (transport == kStdio) return kStdio;
      break;
    default:
      break;
  }
  return "_OTHER";
}

std::string_view ErrorCodeLabel(int64_t code) {
  // The JSON-RPC codes: those it reserves, from -32768 to -32000.
  static const auto* texts = [] {
    // One text for each of the 769 codes, both ends included. The array is never freed, since the
    // views returned are kept as series labels.
    auto* t = new std::array<std::string, 769>();
    for (size_t i = 0; i < t->size(); ++i) (*t)[i] = std::to_string(-32768 + static_cast<int>(i));
    return t;
  }();
  // Checked before the subtraction below becomes an index. Code -32601 gives index 167, whose text
  // was built as -32768 + 167.
  if (code < -32768 || code > -32000) return "_OTHER";
  return (*texts)[static_cast<size_t>(code + 32768)];
}

// Only the transport is mapped here. The other texts are stored as given, so they must live as
// long as the process: were one freed and its address reused, a later call could be counted in the
// wrong series.
void OperationEnded(std::string_view method, std::string_view tool, std::string_view errorType,
                    std::string_view transport, std::string_view protocolVersion, double seconds) {
  if (!MetricsOn()) return;
  Observe(kOperationDuration, {method, tool, errorType, TransportLabel(transport), protocolVersion},
          seconds);
}

void SessionOpened(std::string_view transport) {
  if (!MetricsOn()) return;
  if (auto* gauge = Get().SessionGauge(TransportLabel(transport))) gauge->Increment();
}

// An unknown transport moves no gauge, yet its duration is still recorded, under "_OTHER".
void SessionClosed(std::string_view transport, double seconds) {
  if (!MetricsOn()) return;
  if (auto* gauge = Get().SessionGauge(TransportLabel(transport))) gauge->Decrement();
  Observe(kSessionDuration, {TransportLabel(transport)}, seconds);
}

void StreamOpened(Stream kind) {
  if (MetricsOn()) Get().streamGauges[kind == Stream::kSSE ? 0 : 1]->Increment();
}

void StreamClosed(Stream kind) {
  if (MetricsOn()) Get().streamGauges[kind == Stream::kSSE ? 0 : 1]->Decrement();
}

void HTTPRequest(std::string_view transport, unsigned status) {
  if (!MetricsOn()) return;
  static const auto* texts = [] {
    // The status is the index itself, so the slots below 100 stay empty and the range check keeps
    // them from being used.
    auto* t = new std::array<std::string, 600>();
    for (size_t i = 100; i < t->size(); ++i) (*t)[i] = std::to_string(i);
    return t;
  }();
  const std::string_view code =
      status >= 100 && status < 600 ? std::string_view((*texts)[status]) : "_OTHER";
  Count(kHTTPRequests, {TransportLabel(transport), code});
}

// The name must be one of kLimits; a refusal under any other name is counted nowhere.
void Refused(std::string_view limit) {
  if (!MetricsOn()) return;
  State& state = Get();
  for (size_t i = 0; i < State::kLimits.size(); ++i) {
    if (State::kLimits[i] == limit) state.refusedCounters[i]->Increment();
  }
}

// The status splits only the counter. Durations are kept by operation alone, so failed and
// successful calls share one histogram.
void PlatformRequest(std::string_view operation, int64_t status, double seconds) {
  if (!MetricsOn()) return;
  Count(kPlatformRequests, {operation, StatusClass(status)});
  Observe(kPlatformDuration, {operation}, seconds);
}

void SetReady(bool ready) {
  if (MetricsOn()) Get().ready.Set(ready ? 1 : 0);
}

// Does not look at the enabled flag: called before EnableMetrics, it still returns the registry's
// zero values and the process figures. The shard locks are released before any text is written, so
// serialization does not hold up counting threads.
std::string Exposition() {
  State& state = Get();
  std::vector<prometheus::MetricFamily> families = ShardFamilies();
  for (auto& family : state.registry.Collect()) families.push_back(std::move(family));
  for (auto& family : ProcessFamilies()) families.push_back(std::move(family));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

}  // namespace zrv::obs
