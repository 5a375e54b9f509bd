#pragma once
// Template definitions for shell.h.
#include <future>
#include <type_traits>

namespace murlo {

template <typename F>
auto run_on_ui_thread_and_wait(Shell& shell, F&& work) -> Result<decltype(work())> {
  using T = decltype(work());
  if (shell.is_ui_thread()) {
    if constexpr (std::is_void_v<T>) {
      work();
      return {};
    } else {
      return work();
    }
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto posted = shell.post_to_ui_thread([promise, &work]() {
    if constexpr (std::is_void_v<T>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  if (!posted) return std::unexpected(posted.error());
  if constexpr (std::is_void_v<T>) {
    future.get();
    return {};
  } else {
    return future.get();
  }
}

}  // namespace murlo
