// The skill library of this build is empty: listing gives nothing,
// clearing has nothing to remove, and every change refuses honestly.
#include "extensions/skills.h"

namespace qv::extensions {
namespace {

template <class T>
Result<T> refuse() {
  return fail(kStoreMissing, &errNotBuilt);
}

}  // namespace

Result<SkillList> ListSkills(const std::string&) { return SkillList{}; }
Result<SkillList> ImportSkill(const std::string&, const std::string&) {
  return refuse<SkillList>();
}
Result<SkillList> ImportSkillZipWithName(const std::string&, const std::string&,
                                         const std::string&) {
  return refuse<SkillList>();
}
Result<SkillList> SetSkillEnabled(const std::string&, const std::string&, bool) {
  return refuse<SkillList>();
}
Result<SkillList> DeleteSkill(const std::string&, const std::string&) {
  return refuse<SkillList>();
}
Status clearSkills() { return ok(); }

}  // namespace qv::extensions
