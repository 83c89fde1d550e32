#include "runtime/service/service_errors.h"

namespace qv::runtime {

const Sentinel errExpired{"expired"};
const Sentinel errNetwork{"network"};
const Sentinel errOther{"other"};
const Sentinel errCLI{"cli"};

Error kindError(const Sentinel& kind) { return Error(kind.name, &kind); }

}  // namespace qv::runtime
