// Decoding and writing of platform answers: a node with ten instances and a list of
// organizations. Run: build-bench/json_bench

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/nodes.h"
#include "api/organizations.h"
#include "fixtures/sample_answers.h"
#include "util/json_canonical.h"
#include "util/json_record.h"
#include "util/json_record_reader.h"
#include "util/json_writer.h"

namespace {

using zrv::api::GetNodeByIdResponse;
using OrganizationList = std::optional<std::vector<zrv::api::OrganizationDetail>>;

std::string Answer(const benchmark::State& state, bool node) {
  return node ? zrv::testing::SampleNodeAnswer(10)
              : zrv::testing::SampleOrganizationsAnswer(static_cast<int>(state.range(0)));
}

// The sample decoded and written again: the text ToJson gives for it.
template <class T, bool kNode>
std::string WrittenAnswer(benchmark::State& state) {
  T record{};
  if (!zrv::util::FromJson(boost::json::parse(Answer(state, kNode)), record)) {
    state.SkipWithError("bad sample");
  }
  return *zrv::util::ToJson(record);
}

template <class T, bool kNode>
void BM_ParseAndDecode(benchmark::State& state) {
  std::string text = Answer(state, kNode);
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    T out{};
    if (!zrv::util::FromJson(v, out)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// The same text read straight from the parser's events, as the platform client reads a record.
template <class T, bool kNode>
void BM_ReadEvents(benchmark::State& state) {
  std::string text = Answer(state, kNode);
  for (auto _ : state) {
    T out{};
    zrv::util::RecordReader<T> reader(out);
    if (zrv::util::ReadJson(text, reader) || !reader.Taken()) {
      state.SkipWithError("reading failed");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <class T, bool kNode>
void BM_DecodeOnly(benchmark::State& state) {
  std::string text = Answer(state, kNode);
  boost::json::value v = boost::json::parse(text);
  for (auto _ : state) {
    T out{};
    if (!zrv::util::FromJson(v, out)) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <class T, bool kNode>
void BM_Encode(benchmark::State& state) {
  std::string text = Answer(state, kNode);
  T record{};
  if (!zrv::util::FromJson(boost::json::parse(text), record)) state.SkipWithError("bad sample");
  for (auto _ : state) {
    auto json = zrv::util::ToJson(record);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The test that lets an answer already written as ToJson writes it pass through a tool unread:
// against reading it (ReadEvents) and writing it again (Encode).
template <class T, bool kNode>
void BM_CanonicalCheck(benchmark::State& state) {
  const std::string text = WrittenAnswer<T, kNode>(state);
  for (auto _ : state) {
    if (!zrv::util::IsCanonicalJson<T>(text)) state.SkipWithError("not canonical");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A record's text escaped into a string, as a tool result's text carries it; the output has the
// room a tool result's writer reserves when the same text follows as structured content.
template <class T, bool kNode>
void BM_EscapeAsText(benchmark::State& state) {
  const std::string text = WrittenAnswer<T, kNode>(state);
  std::string out;
  out.reserve(2 * text.size() + text.size() / 8 + 256);
  for (auto _ : state) {
    out.clear();
    zrv::util::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ParseAndDecode<GetNodeByIdResponse, true>)->Name("Node/ParseAndDecode");
BENCHMARK(BM_CanonicalCheck<GetNodeByIdResponse, true>)->Name("Node/CanonicalCheck");
BENCHMARK(BM_ReadEvents<GetNodeByIdResponse, true>)->Name("Node/ReadEvents");
BENCHMARK(BM_DecodeOnly<GetNodeByIdResponse, true>)->Name("Node/DecodeOnly");
BENCHMARK(BM_Encode<GetNodeByIdResponse, true>)->Name("Node/Encode");
BENCHMARK(BM_EscapeAsText<GetNodeByIdResponse, true>)->Name("Node/EscapeAsText");
BENCHMARK(BM_ParseAndDecode<OrganizationList, false>)
    ->Name("Organizations/ParseAndDecode")
    ->Arg(1)
    ->Arg(20);
BENCHMARK(BM_DecodeOnly<OrganizationList, false>)
    ->Name("Organizations/DecodeOnly")
    ->Arg(1)
    ->Arg(20);
BENCHMARK(BM_Encode<OrganizationList, false>)->Name("Organizations/Encode")->Arg(1)->Arg(20);
BENCHMARK(BM_EscapeAsText<OrganizationList, false>)->Name("Organizations/EscapeAsText")->Arg(20);
BENCHMARK(BM_CanonicalCheck<OrganizationList, false>)
    ->Name("Organizations/CanonicalCheck")
    ->Arg(1)
    ->Arg(20);

}  // namespace

BENCHMARK_MAIN();
