#include "decode_mode.hpp"

#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "decode_data.hpp"
#include "directories.hpp"
#include "file_status.hpp"
#include "input.hpp"
#include "output_file.hpp"
#include "paths.hpp"
#include "stdio.hpp"
#include "target_checks.hpp"

namespace morvane::cli {
namespace {

// Where one input's decoded data goes: nothing for standard output, else the
// path. Standard input goes where --output says, else to standard output
// (--output-dir, which has no name to work with for it, was refused before).
std::optional<std::string> choose_target(const Cli& cli, const std::string& input) {
  if (cli.output) {
    if (same_path(*cli.output, kStdinArgument)) return std::nullopt;
    return *cli.output;
  }
  if (input == kStdinArgument) return std::nullopt;
  if (cli.output_dir) {
    auto name = file_name(input);
    return join_path(*cli.output_dir, default_output(name ? *name : std::string_view(input)));
  }
  return default_output(input);
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::io(IoError::last_os_error()));
  return {};
}

Result<void> decode_to_stdout(const Cli& cli, const std::string& argument, decode::DecodeOptions options) {
  // `morvane -o - --rm a.bz2 >> a.bz2` would append to the input and then remove it.
  if (auto checked = check_stdout_not_input(argument); !checked) return checked;
  auto input = load_input(argument);
  if (!input) return fail(std::move(input.error()));
  StdoutWriter out;
  auto decoded = decode_data(*input, out, options, cli.max_output, cli.quiet);
  if (!decoded) return decoded;
  if (cli.remove_input && argument != kStdinArgument) return remove_file(argument);
  return {};
}

// The outputs this run has written, by identity, so that a later input whose
// target is one of them (two inputs of one name under -C, or an output name
// that is another input's output) cannot replace it and lose its data.
using WrittenFiles = std::set<FileId>;

// Refuses a target that exists (without --force), is not a regular file, or
// was written earlier in this run.
Result<void> check_target(const Cli& cli, const std::string& target, const WrittenFiles& written) {
  if (!cli.force && path_exists(target)) return fail(already_exists(target));
  if (auto replaceable = check_replaceable(target); !replaceable) return replaceable;
  if (auto id = file_id(target); id && written.contains(*id)) {
    return fail(Error::invalid_configuration(display_path(target) + " is the output of an earlier input"));
  }
  return {};
}

// `argument` is a named input or "-": standard input, read only once the
// target is known to be neither skipped nor refused and its temporary file
// exists (a refusal must not wait for a long stream to end, nor read it into
// memory), and never removed. A named input is opened before the target is
// checked, so that a missing input is reported even when its target exists.
Result<void> decode_to_file(const Cli& cli, const std::string& argument, const std::string& target,
                            decode::DecodeOptions options, WrittenFiles& written) {
  const bool from_stdin = argument == kStdinArgument;
  if (auto checked = check_not_input(argument, target); !checked) return checked;
  if (cli.skip_existing && path_exists(target)) {
    skip_notice(target, cli.quiet);
    return {};
  }
  std::optional<Input> input;
  const auto load = [&]() -> Result<void> {
    auto loaded = load_input(argument);
    if (!loaded) return fail(std::move(loaded.error()));
    input.emplace(std::move(*loaded));
    return {};
  };
  if (!from_stdin) {
    if (auto loaded = load(); !loaded) return loaded;
  }
  if (auto checked = check_target(cli, target, written); !checked) return checked;

  auto temp = TempFile::create_in(parent_dir(target));
  if (!temp) return fail(Error::io(std::move(temp.error())));
  if (from_stdin) {
    if (auto loaded = load(); !loaded) return loaded;  // the temporary file is removed with `temp`
  }
  // The progress line ends before any error line and before the move.
  auto decoded = decode_data(*input, *temp, options, cli.max_output, cli.quiet);
  if (!decoded) return decoded;  // the temporary file is removed with `temp`

  // Checked again: a special file may have taken the name during the decode.
  if (auto replaceable = check_replaceable(target); !replaceable) return replaceable;
  // Without --force the move refuses to replace a target that appeared meanwhile.
  auto moved = temp->persist(target, cli.force);
  if (!moved) return fail(Error::io(std::move(moved.error())));
  // Through the still-open descriptor: a link swapped in at the target's name
  // after the move cannot redirect the input's time and mode to another file.
  // Standard input has no time or mode to give: the output gets a new file's mode.
  auto copied = from_stdin ? give_new_file_mode(moved->get()) : copy_time_and_mode(moved->get(), argument);
  if (!copied) return fail(Error::io(std::move(copied.error())));
  if (auto id = file_id(moved->get())) written.insert(*id);
  // A write that failed only at close leaves the output incomplete: it is
  // removed and the input is kept.
  if (auto closed = moved->close(); !closed) return fail(Error::io(std::move(closed.error())));
  if (cli.remove_input && !from_stdin) return remove_file(argument);
  return {};
}

}  // namespace

Result<void> run_decode(const Cli& cli, decode::DecodeOptions options) {
  // The folder first, so that the targets are compared with the inputs as the
  // files they will be: "nd/.." is the current folder only once nd exists.
  if (cli.output_dir) {
    if (auto made = create_dir_all(*cli.output_dir); !made) return fail(Error::io(std::move(made.error())));
  }
  std::vector<std::optional<std::string>> targets;
  for (const std::string& input : cli.inputs) targets.push_back(choose_target(cli, input));
  if (auto checked = check_no_target_is_another_input(cli.inputs, targets); !checked) return checked;
  WrittenFiles written;
  for (std::size_t i = 0; i < cli.inputs.size(); ++i) {
    const std::string& input = cli.inputs[i];
    auto done = targets[i] ? decode_to_file(cli, input, *targets[i], options, written)
                           : decode_to_stdout(cli, input, options);
    if (!done) return done;
  }
  return {};
}

}  // namespace morvane::cli
