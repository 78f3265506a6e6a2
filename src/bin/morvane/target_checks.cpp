/*
 * Decides whether a mode may write a given target. The checks compare the input and the target
 * both as paths and as files, and they reach standard input and output through their descriptors.
 * Each check returns either an invalid-configuration or I/O error, or success. The helpers at the
 * end give the shared wording of the skip notice and the already-exists error.
 */
#include "target_checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "file_status.hpp"
#include "input.hpp"
#include "paths.hpp"
#include "stdio.hpp"

namespace morvane::cli {
namespace {

Error same_as_input(std::string_view name) {
  return Error::invalid_configuration("input and output are both " + std::string(name));
}

}  // namespace

Result<void> check_not_input(const std::string& input, const std::string& target) {
  if (input == kStdinArgument) {
    // Standard input has no path to compare, so only its file identity is used. If it yields no
    // identity, the target is let through.
    const auto in = regular_file_id(STDIN_FILENO);
    if (in && in == file_id(target)) return fail(same_as_input(kStdinName));
    return {};
  }
  // Both tests are needed. The path test works even when neither name exists yet, and the file
  // test catches two different names for the same file.
  if (same_path(input, target) || same_file(input, target)) {
    return fail(same_as_input(display_path(input)));
  }
  return {};
}

Result<void> check_no_target_is_another_input(std::span<const std::string> inputs,
                                              std::span<const std::optional<std::string>> targets) {
  // Which inputs each path and each file is, so every target is looked up once.
  std::map<std::string, std::vector<std::size_t>> by_path;
  std::map<FileId, std::vector<std::size_t>> by_file;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Each input's index is recorded under its key, so an input that is listed twice has both of
    // its indexes under one key.
    by_path[normal_path(inputs[i])].push_back(i);
    if (auto id = file_id(inputs[i])) by_file[*id].push_back(i);
  }
  // Only an owner other than input i counts. For inputs {"a", "b"} where input 0 targets "b", the
  // owners of "b" are {1}, so the run is refused. A target equal to its own input is left to
  // check_not_input.
  auto another = [](const auto& owners, const auto& key, std::size_t i) {
    auto found = owners.find(key);
    return found != owners.end() && std::ranges::any_of(found->second, [i](std::size_t j) { return j != i; });
  };
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // A target on standard output writes no file, so it cannot replace an input.
    if (!targets[i]) continue;
    const std::string& target = *targets[i];
    auto id = file_id(target);
    if (another(by_path, normal_path(target), i) || (id && another(by_file, *id, i))) {
      return fail(Error::invalid_configuration(display_path(target) + " is both an input and the output of " +
                                               display_path(inputs[i])));
    }
  }
  return {};
}

Result<void> check_stdout_not_input(const std::string& input) {
  const auto out = regular_file_id(STDOUT_FILENO);
  // A standard output that is not a regular file cannot overwrite the input, so it passes.
  if (!out) return {};
  const bool is_stdin = input == kStdinArgument;
  // An input without an identity gives an empty optional, which never equals the standard output's
  // identity, so such an input passes.
  if (out == (is_stdin ? regular_file_id(STDIN_FILENO) : file_id(input))) {
    return fail(same_as_input(is_stdin ? std::string(kStdinName) : display_path(input)));
  }
  return {};
}

Result<void> check_replaceable(const std::string& target) {
  if (is_special_file(target)) {
    return fail(Error::io(IoError::custom(IoKind::InvalidInput, display_path(target) + " is not a regular file")));
  }
  return {};
}

void skip_notice(const std::string& target, bool quiet) {
  if (!quiet) write_stderr("morvane: skipping existing " + display_path(target) + "\n");
}

Error already_exists(const std::string& target) {
  return Error::io(IoError::custom(IoKind::AlreadyExists, display_path(target) + " already exists (use --force)"));
}

}  // namespace morvane::cli
