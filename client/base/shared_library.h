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

  // Opens the library and fills a table of its functions, a struct declared
  // by QV_LIBRARY_TABLE below.
  template <class Table>
  static Result<Table> load(const std::string& soname) {
    QV_ASSIGN_OR_RETURN(SharedLibrary lib, open(soname));
    Table table;
    QV_TRY(Table::bindAll(lib, table));
    return table;
  }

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

// A table of a library's functions. LIST(X, P) calls X(P, name) for each
// function the library calls P##name, so
//   QV_LIBRARY_TABLE(Curl, curl_, QV_CURL_FUNCTIONS)
// declares struct Curl with a member global_init of curl_global_init's type,
// and so on, for SharedLibrary::load<Curl> to fill.
#define QV_LIBRARY_MEMBER_(prefix, name) decltype(&::prefix##name) name = nullptr;
#define QV_LIBRARY_BIND_(prefix, name) QV_TRY(lib.bind(#prefix #name, table.name));
#define QV_LIBRARY_TABLE(Type, prefix, LIST)                                   \
  struct Type {                                                                \
    LIST(QV_LIBRARY_MEMBER_, prefix)                                           \
    static ::qv::Status bindAll(const ::qv::SharedLibrary& lib, Type& table) { \
      LIST(QV_LIBRARY_BIND_, prefix)                                           \
      return ::qv::ok();                                                       \
    }                                                                          \
  }
