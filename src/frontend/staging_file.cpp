#include "frontend/staging_file.h"

#include <fcntl.h>

#include "frontend/claim.h"
#include "io/file_identity.h"

bool is_staging_file(const struct stat& st) { return name_leads_to(kStagingName, st); }

Failure StagingFile::open() {
  ClaimRules rules;
  rules.role = Role::staging;
  rules.name = kStagingName;
  // Nothing is ever opened through a symbolic link planted at the name.
  rules.follow = false;
  rules.access = O_RDWR;
  rules.mode = 0600;
  rules.private_scratch = true;
  rules.refused = Failure::staging_create;
  RunFiles files;
  if (spared_) {
    files.source = &source_;
    files.output = &output_;
  }
  return claim(rules, files, file_);
}
