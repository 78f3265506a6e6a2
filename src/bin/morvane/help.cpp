/*
 * Builds the help text for a CLI::App. make_help sorts every option into a positional or a named
 * row, gives each a left-column label and a description, and pads all labels to one shared width.
 * It then joins the app description, the usage line, both tables and the closing notes.
 */
#include "help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace morvane::cli {
namespace {

// Shown after the option list: what the modes do, for a first-time reader.
constexpr std::string_view kAfterHelp =
    "Without --test, --index or --list, each input is decompressed beside itself\n"
    "(a.bz2 -> a, anything else -> NAME.out). Standard input (-) is read whole\n"
    "into memory, then decompressed to standard output, or into FILE with -o FILE\n"
    "(-C needs named inputs). Sizes take a B, K, M, G or T suffix (powers of 1024,\n"
    "e.g. 512M).\n";

// "  -o, --output <OUTPUT>" / "      --test": the left column of one option.
std::string option_label(const CLI::Option* opt) {
  std::string label = "  ";
  const auto& shorts = opt->get_snames();
  // An option without a short name gets four spaces, so "  -o, " and "      " both take six
  // columns and the long names line up.
  label += shorts.empty() ? "    " : "-" + shorts.front() + ", ";
  label += "--" + opt->get_lnames().front();
  // A flag, which takes no value, shows no type placeholder.
  if (opt->get_items_expected_max() > 0) label += " <" + opt->get_type_name() + ">";
  return label;
}

std::string positional_label(const CLI::Option* opt) { return "  <" + opt->get_type_name() + ">..."; }

std::string description(const CLI::Option* opt) {
  std::string text = opt->get_description();
  if (!opt->get_default_str().empty()) text += " [default: " + opt->get_default_str() + "]";
  return text;
}

std::string table(const std::vector<std::pair<std::string, std::string>>& rows, std::size_t width) {
  std::string out;
  for (const auto& [label, text] : rows) {
    out += label;
    // The width is the longest label of either table, so this never underflows. Two spaces always
    // separate the columns: with width 22, "  --test" (8 columns) gets 16 spaces.
    out += std::string(width + 2 - label.size(), ' ');
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::string usage = "Usage: " + name + " [OPTIONS]";
  // Only positional arguments appear in the usage line; every named option is covered by
  // [OPTIONS].
  for (const CLI::Option* opt : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    usage += " <" + opt->get_type_name() + ">...";
  }
  return usage + "\n";
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const {
  std::vector<std::pair<std::string, std::string>> positionals, options;
  for (const CLI::Option* opt : app->get_options()) {
    if (opt->get_positional()) {
      positionals.emplace_back(positional_label(opt), description(opt));
    } else {
      options.emplace_back(option_label(opt), description(opt));
    }
  }
  std::size_t width = 0;
  // A single width for both tables keeps the descriptions of Arguments and Options in one column.
  for (const auto* rows : {&positionals, &options}) {
    for (const auto& row : *rows) width = std::max(width, row.first.size());
  }
  std::string out = app->get_description() + "\n\n" + make_usage(app, name) + "\n";
  out += "Arguments:\n" + table(positionals, width) + "\n";
  out += "Options:\n" + table(options, width) + "\n";
  out += kAfterHelp;
  return out;
}

}  // namespace morvane::cli
