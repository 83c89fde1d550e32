/*
 * Collects errors under a mutex, each at the same index as its label, and joins them into one
 * error that keeps the first one's kind and detail record.
 */
#include "installer/failure_list.h"

namespace qv::installer {

void FailureList::add(std::string label, Error e) {
  std::lock_guard lock(mu_);
  labels_.push_back(std::move(label));
  errors_.push_back(std::move(e));
}

Status FailureList::joined(bool labelled) const {
  std::lock_guard lock(mu_);
  if (errors_.empty()) return ok();
  std::string text;
  if (labelled) {
    for (std::size_t i = 0; i < labels_.size(); ++i) text += (i ? "、" : "") + labels_[i];
    text += "没有完成：";
  }
  for (std::size_t i = 0; i < errors_.size(); ++i) text += (i ? "\n" : "") + errors_[i].message();
  // front() is valid here because an empty list has already returned.
  const Error& first = errors_.front();
  return fail(Error(text, first.kind()).withDetail(first.detailRecord()));
}

}  // namespace qv::installer
