#pragma once
// Template definitions for shell.h.
#include <exception>
#include <future>
#include <string>
#include <type_traits>

namespace murlo {

namespace detail {

// The work's answer, or its exception turned into an error value: nothing that the work throws
// may reach the waiting thread (or the UI thread's event loop) as an exception.
template <typename F>
auto answer_of(F& work) -> Result<decltype(work())> {
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      return {};
    } else {
      return work();
    }
  } catch (const std::exception& e) {
    return fail(std::string("the work on the UI thread failed: ") + e.what());
  } catch (...) {
    return fail("the work on the UI thread failed");
  }
}

}  // namespace detail

template <typename F>
auto run_on_ui_thread_and_wait(Shell& shell, F&& work) -> Result<decltype(work())> {
  using Answer = Result<decltype(work())>;
  if (shell.is_ui_thread()) return detail::answer_of(work);
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto posted =
      shell.post_to_ui_thread([promise, &work]() { promise->set_value(detail::answer_of(work)); });
  if (!posted) return std::unexpected(posted.error());
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The shell dropped the closure without running it (it was stopping).
    return fail("the UI thread dropped the work");
  }
}

}  // namespace murlo
