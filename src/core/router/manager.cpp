#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include "common/gatecode/gatecode.h"
#include "core/router/router.h"
#include "zxlog/plainlog.h"

namespace router {
namespace {

constexpr std::string_view kRegexSpecials = "\\.+*?()|[]{}^$";

re2::RE2::Options patternOptions() {
  re2::RE2::Options options;  // RE2 syntax, UTF-8, case-sensitive, "." stops at "\n"
  options.set_log_errors(false);
  return options;
}

}  // namespace

// The pattern routes in row order, and one RE2::Set over all their expressions
// that finds the matching ones in a single pass over the path.
struct Manager::Patterns {
  struct Entry {
    std::unique_ptr<const re2::RE2> expression;
    std::shared_ptr<const Router> route;
  };

  std::vector<Entry> entries;
  // Null when the set could not be compiled within RE2's memory budget; lookups
  // then try the expressions one after another.
  std::unique_ptr<re2::RE2::Set> index;

  const std::shared_ptr<const Router>* find(std::string_view path) const {
    if (entries.empty()) return nullptr;
    if (index) {
      std::vector<int> hits;
      re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
      if (index->Match(path, &hits, &info)) {
        std::sort(hits.begin(), hits.end());
        for (int i : hits) {
          const Entry& e = entries[static_cast<std::size_t>(i)];
          if (re2::RE2::PartialMatch(path, *e.expression)) return &e.route;
        }
        return nullptr;
      }
      // No hit is final unless the set's automaton gave up on this path.
      if (info.kind != re2::RE2::Set::kOutOfMemory) return nullptr;
    }
    for (const Entry& e : entries) {
      if (re2::RE2::PartialMatch(path, *e.expression)) return &e.route;
    }
    return nullptr;
  }
};

Manager::Manager(const std::vector<std::shared_ptr<const Router>>& routes) : rows(routes) {
  auto patterns = std::make_unique<Patterns>();
  const re2::RE2::Options options = patternOptions();
  for (const auto& route : routes) {
    if (route->ReqLimit) limiters.push_back(route->ReqLimit);
    const std::string& url = route->ReqUrl;
    if (url.find_first_of(kRegexSpecials) == std::string::npos) {
      eqRouters.insert_or_assign(url, route);
      continue;
    }
    auto expression = std::make_unique<const re2::RE2>(url, options);
    if (!expression->ok()) {
      zxlog::PlainLine("路由 " + url + " 装载异常 " + expression->error());
      continue;
    }
    patterns->entries.push_back({std::move(expression), route});
  }
  auto index = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
  for (const auto& e : patterns->entries) {
    if (index->Add(e.expression->pattern(), nullptr) < 0) {
      index.reset();
      break;
    }
  }
  if (index && index->Compile()) patterns->index = std::move(index);
  regexRouter = std::move(patterns);
}

Manager::~Manager() = default;

std::string PatternError(std::string_view url) {
  if (url.find_first_of(kRegexSpecials) == std::string_view::npos) return {};
  const re2::RE2 expression(url, patternOptions());
  return expression.ok() ? std::string() : expression.error();
}

const std::shared_ptr<const Router>* Manager::findCandidate(std::string_view path) const {
  if (auto it = eqRouters.find(path); it != eqRouters.end()) return &it->second;
  return regexRouter->find(path);
}

OrError<Router> Manager::GetRouterRule(std::string_view path) const {
  const std::shared_ptr<const Router>* candidate = findCandidate(path);
  if (candidate && (*candidate)->Status == 1) return {*candidate, nullptr};
  return {nullptr, gatecode::NewErrorWithCode(1004, {"未找到请求地址" + std::string(path)})};
}

}  // namespace router
