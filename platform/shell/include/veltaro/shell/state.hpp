#pragma once
// Managed state: one value per type for the life of the application.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace veltaro::shell {

// The type's full name, e.g. "veltaro::core::native_files::NativeFileBroker".
std::string demangled_name(const std::type_info& type);

inline constexpr const char* kAlreadyManaged = "state for type '{}' is already being managed";

class StateStore {
 public:
  // Registers the value; a second value of the same type is a broken
  // invariant and stops the program with the shell's message.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    if (!try_manage(std::move(value))) already_managed(typeid(T));
  }
  // Registers the value unless one of the type is already managed.
  template <class T>
  bool try_manage(std::shared_ptr<T> value) {
    std::lock_guard g(mutex_);
    return values_
        .emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
        .second;
  }
  // Replaces (or adds) the value of the type; for test doubles only.
  template <class T>
  void replace(std::shared_ptr<T> value) {
    std::lock_guard g(mutex_);
    values_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard g(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  template <class T>
  bool has() const {
    return get<T>() != nullptr;
  }

 private:
  [[noreturn]] static void already_managed(const std::type_info& type);
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace veltaro::shell
