#pragma once
// The stage project check: quick rows and issues from project.json,
// stage.json and the files they name; on request also the project's own
// TypeScript compiler and lint script.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::stage_project {

struct CheckItem {
  std::string id;
  std::string title;
  std::string status;  // "ok", "warn", "fail", "skip"
  std::string detail;
};

struct ValidateIssue {
  std::string severity;  // "error", "warning"
  std::string source;    // "stage-lint", "tsc", "eslint"
  std::string file;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::string message;
};

struct ValidateResult {
  bool ok = true;
  std::vector<CheckItem> checks;
  std::vector<ValidateIssue> issues;
  std::string log;
};

nlohmann::ordered_json to_json(const ValidateResult& r);

// How long each deep-check child may run before its process group is ended.
constexpr std::chrono::minutes kDeepCheckLimit{5};

// Never throws: every problem is a row or an issue.
ValidateResult lint_project(std::string_view dir, bool deep,
                            std::chrono::milliseconds limit = kDeepCheckLimit);

// One line of the compiler's plain output ("file(line,col): error TSx: …"),
// or nothing when the line is no diagnostic.
std::optional<ValidateIssue> parse_tsc_line(std::string_view line);
// One line of ESLint's unix format ("file:line:col: text [Error/rule]").
std::optional<ValidateIssue> parse_eslint_line(std::string_view line);

// Number text in its shortest form (1920, 0.5).
std::string number_text(double v);

}  // namespace tavik::stage_project
