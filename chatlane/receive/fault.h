// What the guards around stanza handling log of a fault that escaped the
// work they guard: the fault's text, and for its place the exception's
// type (C++ keeps no trace of where it was thrown). A guard catches every
// fault, of any type, so that the stanza still gets its answer.
//
// Thread safety: keeps no state.
//
// Library: chatlane_receive (linked as part of chatlane).
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "kit/format.h"

namespace chatlane::receive {

struct FaultDescription {
  std::string what;   // the fault's text
  std::string where;  // what is known of its origin
};

inline FaultDescription DescribeFault(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return {e.what(), kit::Sprintf("exception %s", kit::fmt_detail::Demangle(typeid(e).name()))};
  } catch (...) {
    return {"unknown exception", "exception of a type that is not a std::exception"};
  }
}

}  // namespace chatlane::receive
