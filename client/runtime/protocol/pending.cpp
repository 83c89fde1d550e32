// Operations of App whose full form is not in this build yet. Each gives the
// answer that is true without it; remove an entry here when its real
// definition lands.
#include "runtime/app/app.h"
#include "runtime/protocol/errors.h"

namespace qv::runtime {

}  // namespace qv::runtime
