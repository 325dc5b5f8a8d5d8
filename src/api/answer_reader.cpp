/*
 * Holds the budget and running count of answer memory shared across the process, with small
 * helpers for reading answer heads.
 */
#include "api/answer_reader.h"

namespace zrv::api {
namespace detail {

std::atomic<size_t> answerBudget{kAnswerMemoryBudget};
std::atomic<size_t> answerMemory{0};

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsRedirectStatus(int64_t status) {
  // Any other 3xx, such as 300, has its body kept as error text.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace detail

// Returns the previous budget; answers already being read meet the new one at their next counted
// allocation.
size_t SetAnswerMemoryBudget(size_t bytes) { return detail::answerBudget.exchange(bytes); }

}  // namespace zrv::api
