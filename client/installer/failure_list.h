// The failures of the parts of one operation, joined into one error.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv::installer {

// Failures of the parts of one operation in the order they happened, and
// one error for all of them: its text names each, and the first one's kind
// and record stay with it for the explanation the user gets.
class FailureList {
 public:
  void add(std::string label, Error e);

  // "<label>、<label>没有完成：<text>\n<text>" (without labels, only the
  // texts); none when nothing failed.
  Status joined(bool labelled) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> labels_;
  std::vector<Error> errors_;
};

}  // namespace qv::installer
