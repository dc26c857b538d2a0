/*
 * Turns the output's name and the source's state into the rules by which claim() takes the file.
 */
#include "frontend/output_file.h"

#include <fcntl.h>

#include "frontend/claim.h"

Failure create_output(const char* name, const struct stat& source, OwnedFile& output) {
  ClaimRules rules;
  rules.role = Role::output;
  rules.name = name;
  rules.follow = true;
  rules.access = O_WRONLY;
  // Only read and write bits pass: a 0755 source gives 0644.
  rules.mode = source.st_mode & 0666;
  rules.refused = Failure::output_cannot_open;
  RunFiles files;
  files.source = &source;
  return claim(rules, files, output);
}
