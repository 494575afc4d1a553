#pragma once
// Starting a runtime task from a test thread and collecting its result.
#include <future>
#include <memory>

#include "veltaro/runtime/runtime.hpp"

namespace veltaro::testing::bridge {

template <class T>
std::future<T> start_task(rt::Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  rt::spawn([p, t = std::move(task)]() mutable -> rt::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        p->set_value();
      } else {
        p->set_value(co_await std::move(t));
      }
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  });
  return f;
}

}  // namespace veltaro::testing::bridge
