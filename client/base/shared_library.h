// A shared library opened while the program runs, when it is first needed,
// instead of by the dynamic loader before main. The engine's first state
// line needs neither libcurl nor libarchive, and loading them with the
// thirty-odd libraries they bring in was about half of its start.
#pragma once

#include <string>

#include "base/result.h"

namespace qv {

class SharedLibrary {
 public:
  // Opens the library the dynamic loader knows by soname. Its functions are
  // bound at once (a missing one fails here, not at a later call) and its
  // names stay its own. A library opened here stays open until the process
  // ends, so the functions taken from it stay valid.
  static Result<SharedLibrary> open(const std::string& soname);

  // Sets fn to the library's function of that name, or fails naming it.
  template <class F>
  Status bind(const char* name, F*& fn) const {
    void* found = symbol(name);
    if (found == nullptr) return fail(soname_ + " has no " + name);
    fn = reinterpret_cast<F*>(found);
    return ok();
  }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}
  void* symbol(const char* name) const;

  void* handle_;
  std::string soname_;
};

}  // namespace qv
