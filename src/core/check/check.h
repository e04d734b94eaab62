#pragma once
// The configuration check behind `gateway --check`: both configuration files,
// the server section, the stores they name (each reached within a deadline)
// and the route table, read without touching any slot list.
//
//   std::vector<std::string> problems = check::CheckConfiguration();
//   for (const auto& p : problems) std::puts(p.c_str());
//   return problems.empty() ? 0 : 1;
//
// Paths are those of a normal start: "./etc/config.yaml" searched as the
// process searches it, "zxlog/config.yaml" relative to the working directory.
// Store connections opened here are never closed: a store that does not answer
// within the deadline leaves its call behind, so the caller ends the process
// right after printing (zxlog::Exit).

#include <chrono>
#include <string>
#include <vector>

namespace check {

// How long each store may take to answer.
inline constexpr std::chrono::seconds kStoreDeadline{5};

// Every problem found, one line each; empty when there is none.
[[nodiscard]] std::vector<std::string> CheckConfiguration();

}  // namespace check
