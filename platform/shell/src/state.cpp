/*
 * Renders a std::type_info as a readable type name and, for a type the state store already
 * manages, prints the kAlreadyManaged text with that name to stderr and aborts.
 */
#include "veltaro/shell/state.hpp"

#include <cxxabi.h>

#include "veltaro/support/text.hpp"

namespace veltaro::shell {

std::string demangled_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // A failed demangle falls back to the raw mangled name.
  std::string out = (status == 0 && name) ? name : type.name();
  std::free(name);
  return out;
}

void StateStore::already_managed(const std::type_info& type) {
  auto text = support::format_text(kAlreadyManaged, {demangled_name(type)});
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

}  // namespace veltaro::shell
