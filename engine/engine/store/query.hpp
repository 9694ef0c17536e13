#pragma once
// Short forms of the store's one-statement operations: take the kept
// statement of a pooled connection, bind text arguments in order, then run,
// read the first row or read every row. For the store's own sources.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine/store/sql.hpp"

namespace tavik::store::query {

inline void bind_all(Statement& st, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) st.bind(static_cast<int>(i + 1), args[i]);
}

template <class F>
auto collect(Pool& pool, const std::string& sql, const std::vector<std::string>& args, F decode) {
  auto c = pool.acquire();
  auto st = c->reuse(sql);
  bind_all(*st, args);
  std::vector<decltype(decode(*st))> out;
  while (st->step()) out.push_back(decode(*st));
  return out;
}

template <class F>
auto first(Pool& pool, const std::string& sql, const std::vector<std::string>& args, F decode)
    -> std::optional<decltype(decode(std::declval<Statement&>()))> {
  auto c = pool.acquire();
  auto st = c->reuse(sql);
  bind_all(*st, args);
  if (!st->step()) return std::nullopt;
  return decode(*st);
}

inline void run(Pool& pool, const std::string& sql, const std::vector<std::string>& args) {
  auto c = pool.acquire();
  auto st = c->reuse(sql);
  bind_all(*st, args);
  st->run();
}

}  // namespace tavik::store::query
