// `Overloaded`: one visitor made of several lambdas, for `std::visit`.
//
//   std::visit(common::Overloaded{
//                  [](const A& a) { ... },
//                  [](const B& b) { ... },
//              },
//              value);
//
// Header only; no state, safe from any thread.
#pragma once

namespace common {

template <typename... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
// Clang 14 does not deduce an aggregate's template arguments by itself.
template <typename... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

}  // namespace common
